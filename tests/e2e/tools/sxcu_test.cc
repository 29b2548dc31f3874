// Custom uploader files converted and run through tessary-upload and the real worker against the
// test server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <tessary/protocol/messages.h>
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/worker_process.h"
#include "sxcu/sxcu_conversion.h"
#include "sxcu/sxcu_template.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Served at /json. The id has 19 digits and lies above 2^53, so a reader that turned it into a
// double would change its last digits, and the template case that prints it would notice. "none"
// is there to be told apart from a missing key: both are expected to give no text.
constexpr std::string_view kJsonReply =
    R"({"files":[{"url":"https://f.test/1","thumb":"https://f.test/t1"}],"n":3,"ok":true,"none":null,"id":1234567890123456789,)"
    R"("key with space":{"v":"spaced"},"list":[1,2]})";
// Long integers among look-alikes: in strings, in nested arrays, a repeated name (the last wins);
// served after a deeply nested value.
constexpr std::string_view kLongIntegersReply =
    R"({"s": "\"id\": 1, ]} [", "id": 1, "deep": [ {"x": [0, 9007199254740993]} ], "id" : -98765432109876543210 })";
constexpr std::string_view kXmlReply =
    R"(<?xml version="1.0"?><!-- reply --><rsp stat="ok"><image id="7"><link>https://f.test/x&amp;y</link></image>)"
    R"(<image id="8"><link><![CDATA[https://f.test/2]]></link></image></rsp>)";

// Gives each test a fresh HTTP server, a sample file and a run of the real command. A test writes
// a config, runs it, then compares the process's output with what the server recorded. Requests
// and uploads pile up over the runs of one test, so later checks count from the earlier ones. The
// order of the fields matters: file_ is written through directory_, and the server's handlers use
// uploads_, so the server is built last and destroyed first.
class SxcuTest : public ::testing::Test {
 protected:
  // Runs tessary-upload --sxcu with the config (BASE replaced by the server's address) and the
  // arguments that follow it, the temporary directory a scratch one of the test's own.
  ProcessResult run(const std::string& config, const std::vector<std::string>& arguments) {
    // Each run overwrites the same config.sxcu. The marker is replaced wherever it stands in the
    // config, so a config must not contain BASE in capitals for any other purpose; the lower-case
    // base64 function is not affected.
    const fs::path path = directory_.writeFile("config.sxcu", replaceAll(config, "BASE", server_.url("")));
    std::vector<std::string> all = {"--sxcu", path.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // TMPDIR points at a directory that holds nothing else, so a test can prove that a run removed
    // its temporary files by finding it empty. The time limit keeps a hanging run from holding up
    // the whole suite.
    return runProcess(TESSARY_UPLOAD_COMMAND, all, "", std::chrono::seconds(30),
                      {"TMPDIR=" + temporary_.path().string()});
  }

  ProcessResult runWithFile(const std::string& config) { return run(config, {file_.string()}); }

  // The last request to `path`, which must have come.
  RecordedRequest last(std::string_view path) {
    auto request = server_.lastRequest(path);
    // ASSERT_TRUE cannot stand here, since it returns without a value and this method returns one.
    // A missing request is therefore reported and replaced by an empty one, so that the caller's
    // comparisons fail instead of reading an empty optional.
    EXPECT_TRUE(request.has_value()) << path;
    return request.value_or(RecordedRequest{});
  }

  ScratchDirectory directory_;
  // Kept apart from directory_, where the config and the sample file live, because those would
  // make the check for leftover temporary files fail.
  ScratchDirectory temporary_;
  // The space in the name makes the encodings visible: %20 in a URL, + in a form field, and
  // unchanged in a multipart file name. The contents are 10 bytes long, the size the tests state
  // when they describe this file to the worker themselves.
  const fs::path file_ = directory_.writeFile("my photo.png", "\x89PNG bytes");
  UploadRoutes uploads_;
  // The upload routes are added first, then the fixed replies below. The handlers reach uploads_
  // through `this`, so they depend on the fixture outliving the server.
  TestServer server_{[this](httplib::Server& server, TestServer& self) {
    uploads_.adder()(server, self);
    auto reply = [](std::string body, std::string type) {
      // The handler captures the body and type by value, because it is called long after reply()
      // has returned. X-Delete goes out with every one of these replies, for the templates that
      // read a response header.
      return [body, type](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Delete", "https://f.test/delete/1");
        response.set_content(body, type);
      };
    };
    // Each body is a std::string so that the tuples share one type, as the braced list requires.
    // The long-integers body puts its nested value first and then drops the opening brace of the
    // constant with substr(1), giving one object: {"nest": [[...]], "s": ...}. At 200000 levels, a
    // reader that recursed once per level would be likely to exhaust its stack.
    for (auto [path, body, type] :
         {std::tuple{"/json", std::string(kJsonReply), "application/json"},
          std::tuple{"/xml", std::string(kXmlReply), "application/xml"},
          std::tuple{"/long-integers",
                     R"({"nest": )" + std::string(200000, '[') + std::string(200000, ']') + "," +
                         std::string(kLongIntegersReply.substr(1)),
                     "application/json"},
          std::tuple{"/deep-json", repeated("[", 200000) + repeated("]", 200000), "application/json"},
          std::tuple{"/deep-xml", repeated("<a>", 200000) + "https://f.test/x" + repeated("</a>", 200000),
                     "application/xml"},
          std::tuple{"/text", std::string("id=abc123 del=zz9 id=second"), "text/plain"}}) {
      // The same reply answers all five methods, so a case can choose its RequestMethod freely and
      // still expect the same output.
      server.Get(path, reply(body, type)).Post(path, reply(body, type)).Put(path, reply(body, type));
      server.Patch(path, reply(body, type)).Delete(path, reply(body, type));
    }
    // Answers with the status and the body its query names.
    auto said = [](const httplib::Request& request, httplib::Response& response) {
      // The query must carry a numeric status: std::stoi throws on an empty or non-numeric value.
      // The parameters arrive percent-decoded, so body=%20%0A produces a reply of a space and a
      // line feed.
      response.status = std::stoi(request.get_param_value("status"));
      response.set_content(request.get_param_value("body"), "text/plain");
    };
    // Both methods are needed: the upload cases post here, while a deletion link is requested with
    // GET.
    server.Get("/said", said).Post("/said", said);
    server.Post("/refuse", [](const httplib::Request&, httplib::Response& response) {
      response.status = 413;
      response.set_content(R"({"error":"The file is too large."})", "application/json");
    });
  }};
};

// Two ways of sending nothing are compared: a config that cannot be converted, here because of its
// select function, and a valid one that is only printed. Both runs use the same server, so its
// list of requests must still be empty after the second.
TEST_F(SxcuTest, ARefusedConfigExitsWithTwoAndOneLineAndSendsNothing) {
  ProcessResult refused = runWithFile(R"({"Version": "14.0.0", "RequestURL": "BASE/json", "URL": "{select:a|b}"})");
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.standardOutput, "");
  // The first line feed being the last character means there is exactly one line. Empty output
  // would pass as well, since npos equals 0 - 1 in std::size_t; the search for "cannot convert"
  // below rules that out.
  EXPECT_EQ(refused.standardError.find('\n'), refused.standardError.size() - 1) << refused.standardError;
  EXPECT_NE(refused.standardError.find("cannot convert"), std::string::npos) << refused.standardError;
  EXPECT_TRUE(server_.requests().empty());

  ProcessResult printed = run(R"({"RequestURL": "BASE/json"})", {"--print-script"});
  EXPECT_EQ(printed.exitStatus, 0) << printed.standardError;
  EXPECT_NE(printed.standardOutput.find("function uploadFile(file)"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty()) << "--print-script uploads nothing";
}

// One config and the request it must cause. The method, query and body are compared whole, but
// contentType is only a prefix, so a parameter such as a charset may follow it and an empty string
// accepts any type.
struct RequestCase {
  std::string name;
  std::string config;
  std::string method;
  std::string query;
  std::string contentType;
  std::string body;
};

TEST_F(SxcuTest, EachBodyKindSendsItsExactRequest) {
  // In the first case the parameter b takes the place of b=url inside the URL's own query, and the
  // new names follow at the end. The URL's {filename} becomes my%20photo.png, while parameter
  // values use form encoding: "a+b&c=d é" becomes a%2Bb%26c%3Dd+%C3%A9. An empty value leaves the
  // bare name, flag. The blanks around RequestURL are trimmed.
  const std::vector<RequestCase> cases = {
      {"None with parameters merged into the URL's query",
       R"({"Version": "14.0.0", "RequestMethod": "GET", "RequestURL": " BASE/text?b=url&keep=1&f={filename}\n",
           "Parameters": {"b": "param wins", "q": "a+b&c=d é", "flag": ""}, "Headers": {"X-Name": "{filename}"}})",
       "GET", "b=param+wins&keep=1&f=my%20photo.png&q=a%2Bb%26c%3Dd+%C3%A9&flag", "", ""},
      {"FormURLEncoded", R"({"Version": "14.0.0", "RequestURL": "BASE/text", "Body": "FormURLEncoded",
           "Arguments": {"name": "{filename}", "empty": null, "n": 5}})",
       "POST", "", "application/x-www-form-urlencoded", "name=my+photo.png&empty=&n=5"},
      {"JSON with only input and filename replaced, escaped",
       R"({"Version": "14.0.0", "RequestMethod": "put", "RequestURL": "BASE/text", "Body": "JSON",
           "Data": "{\"text\": \"{INPUT}\", \"file\": \"{filename}\", \"keep\": \"{json:a} $input$\"}"})",
       "PUT", "", "application/json",
       R"({"text": "say \"hi\"\n\\", "file": "my photo.png", "keep": "{json:a} $input$"})"},
      {"JSON of a legacy file, whose $input$ and $filename$ are replaced too",
       R"({"Version": "13.7.1", "RequestURL": "BASE/text", "Body": "JSON",
           "Data": "{\"url\": \"$Input$\", \"name\": \"{filename}/$FILENAME$\", \"keep\": \"$5 $input\"}"})",
       "POST", "", "application/json",
       R"({"url": "say \"hi\"\n\\", "name": "my photo.png/my photo.png", "keep": "$5 $input"})"},
      {"XML with entities", R"({"Version": "14.0.0", "RequestURL": "BASE/text", "Body": "XML",
           "Headers": {"content-type": "text/xml"}, "Data": "<t>{input}</t>"})",
       "POST", "", "text/xml", "<t>say &quot;hi&quot;\n\\</t>"},
      {"Binary", R"({"Version": "14.0.0", "RequestMethod": "PATCH", "RequestURL": "BASE/text", "Body": "Binary"})",
       "PATCH", "", "image/png", "\x89PNG bytes"},
  };
  for (const RequestCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The text has a double quote, a line feed and a backslash, which each format treats
    // differently: JSON escapes all three, while XML turns only the quotes into &quot; and keeps
    // the other two as they are. The file is passed too, because {filename} and the Binary body
    // need it.
    ProcessResult result = run(testCase.config, {file_.string(), "--text", "say \"hi\"\n\\"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    // None of these configs has a URL template, so the reply's body is printed as the result.
    EXPECT_EQ(result.standardOutput, "id=abc123 del=zz9 id=second\n");
    RecordedRequest request = last("/text");
    EXPECT_EQ(request.method, testCase.method);
    EXPECT_EQ(request.query, testCase.query);
    // rfind with position 0 can match only at the start, which makes this a prefix test that does
    // not search the rest of the header.
    EXPECT_EQ(request.header("Content-Type").value_or("").rfind(testCase.contentType, 0), 0u)
        << request.header("Content-Type").value_or("(none)");
    EXPECT_EQ(request.body, testCase.body);
  }
}

TEST_F(SxcuTest, AMultipartFormSendsTheFileUnderFileFormNameWithTheArguments) {
  // No Version: the legacy syntax, and a POST without Body is a multipart form.
  ProcessResult result = runWithFile(R"({"RequestURL": "BASE/upload", "FileFormName": "image",
      "Arguments": {"key": "secret", "title": "$filename$"}})");
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "https://files.example.test/my photo.png\n");
  // The list grows with every upload in this test, so the sizes expected below are 1, 2 and 3, and
  // each run is checked at its own index.
  std::vector<ReceivedUpload> received = uploads_.uploads();
  ASSERT_EQ(received.size(), 1u);
  // The arguments come first, in the order of the config, and the file last. The size is asserted
  // before the parts are indexed, since a shorter list would be read out of bounds.
  ASSERT_EQ(received[0].parts.size(), 3u);
  EXPECT_EQ(received[0].parts[0].name, "key");
  EXPECT_EQ(received[0].parts[0].content, "secret");
  EXPECT_EQ(received[0].parts[1].content, "my photo.png");
  EXPECT_EQ(received[0].parts[2].name, "image");
  EXPECT_EQ(received[0].parts[2].fileName, "my photo.png");
  EXPECT_EQ(received[0].parts[2].contentType, "image/png");
  EXPECT_EQ(received[0].parts[2].content, "\x89PNG bytes");

  // A screenshot goes the same way, as the temporary PNG file the worker makes of it.
  const fs::path shot = directory_.writeFile("shot.png", "\x89PNG\r\n\x1a\n screen");
  ProcessResult screenshot =
      run(R"({"RequestURL": "BASE/upload", "FileFormName": "image"})", {"--screenshot", shot.string()});
  EXPECT_EQ(screenshot.exitStatus, 0) << screenshot.standardError;
  received = uploads_.uploads();
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(received[1].parts.size(), 1u);
  EXPECT_EQ(received[1].parts[0].fileName, "shot.png");
  EXPECT_EQ(received[1].parts[0].contentType, "image/png");
  EXPECT_EQ(received[1].parts[0].content, "\x89PNG\r\n\x1a\n screen");

  // Without FileFormName the form holds the fields only, in file order, framed and named as the
  // worker's own forms are.
  const std::string fieldsOnlyForm = R"({"RequestURL": "BASE/upload",
      "Arguments": {"z": "$filename$", "q\"x\r\n": "two\r\nlines"}})";
  ProcessResult fieldsOnly = runWithFile(fieldsOnlyForm);
  EXPECT_EQ(fieldsOnly.exitStatus, 0) << fieldsOnly.standardError;
  received = uploads_.uploads();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_TRUE(received[2].complete);
  ASSERT_EQ(received[2].parts.size(), 2u);
  EXPECT_EQ(received[2].parts[0].name, "z");
  EXPECT_EQ(received[2].parts[0].fileName, "");
  EXPECT_EQ(received[2].parts[0].content, "my photo.png");
  // The name was q"x followed by CR LF. A bare quote would end the name attribute and a line break
  // would start another header line, so the quote becomes %22 and the break is dropped. Values
  // need no such treatment: "two\r\nlines" is expected unchanged in the raw body below.
  EXPECT_EQ(received[2].parts[1].name, "q%22x");
  const std::string contentType = last("/upload").header("Content-Type").value_or("");
  EXPECT_TRUE(contentType.starts_with("multipart/form-data; boundary=TessaryBoundary-")) << contentType;
  // Its bytes, under a Content-Type of the file's own (which the server does not parse as a form).
  ProcessResult bytes = runWithFile(replaceAll(replaceAll(fieldsOnlyForm, "/upload", "/text"), R"("Arguments")",
                                               R"("Headers": {"content-type": "text/x-form"}, "Arguments")"));
  EXPECT_EQ(bytes.exitStatus, 0) << bytes.standardError;
  RecordedRequest form = last("/text");
  EXPECT_EQ(form.header("Content-Type"), "text/x-form");
  // The body begins with two dashes, the boundary and CR LF. For "--TessaryBoundary-1\r\n" the CR
  // is at index 19, so 17 characters are taken from index 2: TessaryBoundary-1. Reading it from
  // the body lets the whole form be compared without knowing the boundary beforehand.
  const std::string boundary = form.body.substr(2, form.body.find('\r') - 2);
  EXPECT_TRUE(boundary.starts_with("TessaryBoundary-")) << form.body;
  EXPECT_EQ(form.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\nmy photo.png\r\n--" +
                           boundary + "\r\nContent-Disposition: form-data; name=\"q%22x\"\r\n\r\ntwo\r\nlines\r\n--" +
                           boundary + "--\r\n");
}

TEST_F(SxcuTest, ResponseTemplatesGiveTheUrl) {
  // Selects the current syntax, with functions in braces. The two legacy cases at the end of the
  // table leave this prefix out and use dollar signs instead.
  const std::string current = R"("Version": "15.0.0", "RequestMethod": "GET", )";
  // Most templates end in a full stop or put separators between calls, so that a call giving no
  // text still shows. In the long-integers case the last "id" wins, and 9007199254740993 is 2^53 +
  // 1, which a double cannot hold. Random chooses between two equal words to stay predictable; é:x
  // is the bytes C3 A9 3A 78, in base64 w6k6eA==, which also shows that a colon inside an argument
  // is kept. In the legacy case {x} stays as written and \$ gives a plain dollar sign.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"json index and key", current + R"("RequestURL": "BASE/json", "URL": "{json:files[0].url}")",
       "https://f.test/1"},
      {"json quoted key, number, boolean, missing",
       current +
           R"("RequestURL": "BASE/json", "URL": "{json:$['key with space'].v}/{json:n}/{json:ok}/{json:gone}{json:none}/{json:id}")",
       "spaced/3/true//1234567890123456789"},
      {"json long integers keep their digits",
       current + R"("RequestURL": "BASE/long-integers", "URL": "{json:id}/{json:deep[0].x[1]}/{json:deep[0].x[1].y}.")",
       "-98765432109876543210/9007199254740993/."},
      {"json of a nested call's text",
       current + R"("RequestURL": "BASE/json", "URL": "{json:{response}|files[0]['thumb']}")", "https://f.test/t1"},
      {"escapes", current + R"("RequestURL": "BASE/json", "URL": "a\\{b\\}\\|\\\\{json:n}")", "a{b}|\\3"},
      {"regex by number and by name",
       current +
           R"("RequestURL": "BASE/text", "URL": "{regex:id=(\\w+)|1}-{regex:(?<=del=)(?<d>z+)\\d|d}-{regex:nothing}.")",
       "abc123-zz-."},
      {"regex on given text", current + R"("RequestURL": "BASE/text", "URL": "{regex:{header:x-delete}|/(\\d+)$|1}")",
       "1"},
      {"regex with a pattern from the response",
       current + R"("RequestURL": "BASE/text", "URL": "{regex:xabc123|{regex:id=(\\w+)|1}|0}")", "abc123"},
      {"xml",
       current +
           R"("RequestURL": "BASE/xml", "URL": "{xml:/rsp/image/link}|{xml://image[2]/link}|{xml://image[2]/@id}|{xml:/rsp/@stat}|{xml:/none}.")",
       "https://f.test/x&y|https://f.test/2|8|ok|."},
      {"header and responseurl after a redirect",
       current +
           R"("RequestURL": "BASE/redirect/302?to=/json", "URL": "{responseurl}|{HEADER:X-Delete}|{header:none}.")",
       "BASE/json|https://f.test/delete/1|."},
      {"random and base64", current + R"("RequestURL": "BASE/text", "URL": "{random:a|a}{base64:é:x}")", "aw6k6eA=="},
      {"an empty URL is the body", current + R"("RequestURL": "BASE/text", "URL": "")", "id=abc123 del=zz9 id=second"},
      {"legacy syntax with RegexList", R"j("Version": "13.7.1", "RequestMethod": "GET", "RequestURL": "BASE/text",
           "RegexList": ["id=(\\w+)", "del=(?<d>\\w+)"], "URL": "$regex:1$|$regex:1|1$|$regex:2,d$|{x}|\\$")j",
       "id=abc123|abc123|zz9|{x}|$"},
      {"legacy json, xml and response",
       R"("RequestMethod": "GET", "RequestURL": "BASE/json", "URL": "$json:files[0].url$")", "https://f.test/1"},
  };
  for (const auto& [name, fields, expected] : cases) {
    SCOPED_TRACE(name);
    // The table holds only the config's members, so the braces are added here.
    ProcessResult result = runWithFile("{" + fields + "}");
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    // The expected text may contain BASE as well: after the redirect, {responseurl} must give the
    // address of /json on this server, not the one first requested.
    EXPECT_EQ(result.standardOutput, replaceAll(expected, "BASE", server_.url("")) + "\n") << result.standardError;
  }
}

// Names that are also properties of every JavaScript object are names like any other.
TEST_F(SxcuTest, ObjectPropertyNamesAreOrdinaryNames) {
  // In a JavaScript object, assigning to __proto__ changes the prototype instead of adding a
  // member, and reading constructor or toString finds an inherited function. The config therefore
  // uses such names in its headers, parameters and arguments, and also looks them up in the
  // response.
  ProcessResult result = runWithFile(R"({"Version": "15.0.0", "RequestURL": "BASE/upload", "FileFormName": "f",
      "Body": "MultipartFormData", "Headers": {"__proto__": "h", "constructor": "c"}, "Parameters": {"__proto__": "p"},
      "Arguments": {"__proto__": "a"}, "URL": "{header:constructor}|{header:__proto__}|{header:toString}."})");
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  // The reply has no headers of these names, so all three calls give no text and only the
  // separators remain. An inherited function would have been printed between them.
  EXPECT_EQ(result.standardOutput, "||.\n");
  RecordedRequest request = last("/upload");
  EXPECT_EQ(request.header("__proto__"), "h");
  EXPECT_EQ(request.header("constructor"), "c");
  EXPECT_EQ(request.query, "__proto__=p");
  std::vector<ReceivedUpload> received = uploads_.uploads();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].parts.size(), 2u);
  EXPECT_EQ(received[0].parts[0].name, "__proto__");
  EXPECT_EQ(received[0].parts[0].content, "a");
}

TEST_F(SxcuTest, InputAndFilenameArePercentEncodedInTheUrlOnly) {
  ProcessResult result = run(R"({"Version": "15.0.0", "RequestMethod": "GET",
      "RequestURL": "BASE/json?t={input}&[YOUR ID]=x y", "Headers": {"X-Text": "{input}"}, "Parameters": {"p": "{input}"},
      "URL": "https://short.test/{input}"})",
                             {"--text", "a b&c/é"});
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "https://short.test/a%20b%26c%2F%C3%A9\n");
  RecordedRequest request = last("/json");
  // The same text, "a b&c/é", is encoded according to its place. In the address its space becomes
  // %20 and its & and / are escaped, so it cannot split the query. As a parameter its space
  // becomes +. Characters written in the config that a URL does not allow, the brackets and spaces
  // of [YOUR ID]=x y, are escaped as well, while its & and = keep their meaning.
  EXPECT_EQ(request.query, "t=a%20b%26c%2F%C3%A9&%5BYOUR%20ID%5D=x%20y&p=a+b%26c%2F%C3%A9");
  // A header gets the text unencoded; \xc3\xa9 is é in UTF-8.
  EXPECT_EQ(request.header("X-Text"), "a b&c/\xc3\xa9");
  // The text went as a temporary .txt file, gone now.
  EXPECT_TRUE(fs::is_empty(temporary_.path()));

  // The address is put together from the port because BASE would bring its own scheme, and this
  // case needs a RequestURL without one.
  ProcessResult noScheme =
      run(R"({"RequestMethod": "GET", "RequestURL": "127.0.0.1:)" + std::to_string(server_.port()) + R"(/json"})",
          {file_.string()});
  // https:// was put in front: a secure connection was tried with the plain server.
  EXPECT_NE(noScheme.standardError.find("Could not make a secure connection"), std::string::npos)
      << noScheme.standardError;
}

// With no file given, the text has two roles: {input} puts it in a form field, and it is also sent
// as the file itself. Both parts must hold the same words.
TEST_F(SxcuTest, TheTextOfATextRunIsItsFileWithCaptureTypeText) {
  ProcessResult result = run(R"({"Version": "15.0.0", "RequestURL": "BASE/upload", "Body": "MultipartFormData",
      "FileFormName": "file", "Arguments": {"text": "{input}"}})",
                             {"--text", "pasted words"});
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  auto received = uploads_.uploads();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].parts.size(), 2u);
  EXPECT_EQ(received[0].parts[0].content, "pasted words");
  EXPECT_EQ(received[0].parts[1].content, "pasted words");
  EXPECT_EQ(received[0].parts[1].contentType, "text/plain");
  // Only the extension is compared, as the rest of a temporary file's name is not something to
  // rely on.
  EXPECT_EQ(fs::path(received[0].parts[1].fileName).extension(), ".txt");
  EXPECT_TRUE(fs::is_empty(temporary_.path()));
}

TEST_F(SxcuTest, FailuresSayTheStatusAndTheServicesMessageOrNameTheFunctionAndKey) {
  // Each message is searched for as a substring, so entries ending in a line feed also prove that
  // nothing follows on that line. An ErrorMessage that gives no text falls back to quoting the
  // body, trimmed and escaped. The quote is cut at 200 characters: the escape sequence and DEL
  // make 6, then come 193 x and the ellipsis. A body with a NUL byte or with only blanks is not
  // quoted at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Version": "15.0.0", "RequestURL": "BASE/refuse", "Body": "None", "ErrorMessage": "{json:error}"})",
       "The server answered with status 413. The file is too large."},
      {R"({"Version": "15.0.0", "RequestURL": "BASE/refuse", "Body": "None", "ErrorMessage": "{json:missing}"})",
       R"(The server answered with status 413: "{\"error\":\"The file is too large.\"}".)"},
      {R"({"Version": "15.0.0", "Body": "None", "RequestURL": "BASE/said?status=401&body=%20Invalid%20API%20key%0D%0ATry%20again%0A"})",
       R"(The server answered with status 401: "Invalid API key\r\nTry again".)"},
      {R"({"Version": "15.0.0", "Body": "None", "RequestURL": "BASE/said?status=502&body=%1B[31m%7F)" +
           std::string(300, 'x') + R"("})",
       R"(The server answered with status 502: "\u001b[31m\u007f)" + std::string(193, 'x') + "\u2026\".\n"},
      {R"({"Version": "15.0.0", "Body": "None", "RequestURL": "BASE/said?status=500&body=GIF89a%00%01"})",
       "The server answered with status 500.\n"},
      {R"({"Version": "15.0.0", "Body": "None", "RequestURL": "BASE/said?status=500&body=%20%0A"})",
       "The server answered with status 500.\n"},
      {R"({"Version": "15.0.0", "RequestURL": "BASE/text", "Body": "None", "URL": "{json:url}"})",
       R"(The json function in URL failed: the text is not JSON; it begins "id=abc123 del=zz9 id=second".)"},
      {R"({"Version": "15.0.0", "RequestURL": "BASE/text", "Body": "None", "URL": "{json:{header:none}|url}"})",
       "The json function in URL failed: the text is not JSON; it is empty."},
      {R"({"Version": "15.0.0", "RequestURL": "BASE/json", "Body": "None", "URL": "{xml:/a}"})",
       R"(The xml function in URL failed: the text is not XML; it begins "{\"files\":[{\"url\":\"https://f.test/1\",)"},
      {R"({"Version": "15.0.0", "RequestURL": "BASE/json", "Body": "None", "URL": "{json:files}"})",
       "The json function in URL failed: the path \"files\" gives an array, not text."},
  };
  for (const auto& [config, message] : cases) {
    ProcessResult result = runWithFile(config);
    // Status 1 means that the config was converted and its run failed; a config that cannot be
    // converted ends with 2.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("the upload failed: " + message), std::string::npos) << result.standardError;
  }
}

// The engine's own regular expressions are read by the script, so it checks every pattern it can
// before the request: the person learns of a broken file before uploading, not after.
TEST_F(SxcuTest, APatternTheEngineCannotReadFailsTheRunBeforeAnythingIsSent) {
  const std::string current = R"("Version": "15.0.0", "RequestURL": "BASE/text", )";
  const std::string cannotWork = "The regex function in ";
  // An unescaped | separates arguments, so a/(jpg|png)/b|1 is read as the text a/(jpg, the pattern
  // png)/b and the group 1, and the pattern has a stray parenthesis. With two arguments the first
  // is the pattern, which is why "jpg" is said to have no group "png". Patterns made from {input}
  // are covered too, since that text is known before the request.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {current + R"("URL": "{regex:(unclosed\n}")",
       cannotWork +
           R"(URL cannot work, so nothing was sent: "(unclosed\n" is not a regular expression this engine reads)"},
      {current + R"("URL": "{regex:a/(jpg|png)/b|1}")",
       cannotWork + R"(URL cannot work, so nothing was sent: "png)/b" is not a regular expression this engine reads)"},
      {current + R"("DeletionURL": "{regex:jpg|png}")",
       cannotWork + R"(DeletionURL cannot work, so nothing was sent: "jpg" has no group named "png"; a | that belongs )"
                    R"(to a pattern is written \|.)"},
      {current + R"("Headers": {"X-Id": "{regex:{filename}|photo(\\d|1}"})",
       cannotWork + R"(Headers (X-Id) cannot work, so nothing was sent: "photo(\\d" is not a regular expression)"},
      {current + R"("ErrorMessage": "{regex:{input}|2}")",
       cannotWork + R"(ErrorMessage cannot work, so nothing was sent: "a(b" is not a regular expression)"},
      {R"j("RequestURL": "BASE/text", "RegexList": ["id=(\\w+"], "URL": "$regex:1|1$")j",
       cannotWork + R"(URL cannot work, so nothing was sent: "id=(\\w+" is not a regular expression this engine )"
                    R"(reads (Invalid regular expression: missing )).)"},
  };
  for (const auto& [fields, message] : cases) {
    SCOPED_TRACE(fields);
    // The text a(b is there for the ErrorMessage case, whose pattern is {input} itself: its
    // parenthesis is never closed. The other cases do not use it.
    ProcessResult result = run("{" + fields + "}", {file_.string(), "--text", "a(b"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(contains(result.standardError, "the upload failed: " + message)) << result.standardError;
    EXPECT_TRUE(server_.requests().empty());
  }
}

TEST_F(SxcuTest, ThumbnailAndDeletionUrlsAreReportedBesideTheURL) {
  // The object is left open so that each case can append its links, which begin with a comma,
  // before the closing brace is added.
  const std::string fields =
      R"("Version": "15.0.0", "RequestURL": "BASE/json", "Body": "None", "URL": "{json:files[0].url}")";
  // The result lines are compared as text, so the order of the keys counts and a link without text
  // must leave out its key, not give an empty string. The blank DeletionURL includes U+0085, which
  // JavaScript's trim() does not remove, so the case needs more than trim() to be seen as blank.
  const struct {
    std::string name;
    std::string links;
    std::string resultLine;
  } cases[] = {
      {"both", R"(, "ThumbnailURL": "{json:files[0].thumb}", "DeletionURL": "{header:x-delete}")",
       R"({"url":"https://f.test/1","logs":[],"thumbnailURL":"https://f.test/t1","deletionURL":"https://f.test/delete/1"})"},
      // Links that give no text are left out, and the result is what it is without them.
      {"blank", R"(, "ThumbnailURL": "{json:none}", "DeletionURL": " \u0085")",
       R"({"url":"https://f.test/1","logs":[]})"},
      {"none", "", R"({"url":"https://f.test/1","logs":[]})"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The printed script is given straight to the worker, since the exact result line can be read
    // there. The command itself is run afterwards with the same config, to see what a person is
    // shown.
    ProcessResult printed = run("{" + fields + testCase.links + "}", {"--print-script"});
    ASSERT_EQ(printed.exitStatus, 0) << printed.standardError;
    WorkerInput input;
    input.script = printed.standardOutput;
    input.file = WorkerFileInfo{file_.string(), "my photo.png", "image/png", 10, "file", std::nullopt};
    const WorkerRun upload = runAndReadWorker(encodeWorkerInput(input));
    const std::vector<std::string> lines = upload.process.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"type":"result","result":)" + testCase.resultLine + "}");

    // tessary-upload shows them under the URL, on standard error.
    ProcessResult shown = run("{" + fields + testCase.links + "}", {file_.string()});
    ASSERT_EQ(shown.exitStatus, 0) << shown.standardError;
    EXPECT_EQ(shown.standardOutput, "https://f.test/1\n");
    // Only the first case gives links; for the other two the lines below must be absent, which is
    // why contains() is compared with a flag.
    const bool links = testCase.name == "both";
    EXPECT_EQ(contains(shown.standardError, "Thumbnail URL: https://f.test/t1\n"), links) << shown.standardError;
    EXPECT_EQ(contains(shown.standardError, "Deletion URL: https://f.test/delete/1\n"), links) << shown.standardError;
  }
}

// The file's own header fields that carry credentials go to the file's server only: a redirect to
// another host leaves them behind, and -v says so.
TEST_F(SxcuTest, CredentialHeadersDoNotFollowARedirectToAnotherHost) {
  // A second server on another loopback address counts as another host, with no need for a real
  // one. It accepts POST alone because a 307 redirect keeps the method.
  TestServer other(
      [](httplib::Server& server, TestServer&) {
        server.Post("/json", [](const httplib::Request&, httplib::Response& response) {
          response.set_content(R"({"url":"https://f.test/elsewhere"})", "application/json");
        });
      },
      "127.0.0.2");
  const ProcessResult shown =
      run(R"({"Version": "15.0.0", "RequestURL": "BASE/redirect/307?to=)" + other.url("/json") +
              R"(", "Body": "Binary", "Headers": {"X-API-Key": "k3y-of-the-file", "X-Note": "n"},
      "URL": "{json:url}"})",
          {"-v", file_.string()});
  ASSERT_EQ(shown.exitStatus, 0) << shown.standardError;
  const std::optional<RecordedRequest> elsewhere = other.lastRequest("/json");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->header("X-API-Key").has_value());
  EXPECT_EQ(elsewhere->header("X-Note"), "n");
  // The key did reach the first server. Without this check, its absence from the second could also
  // mean that it was never sent.
  EXPECT_EQ(last("/redirect/307").header("X-API-Key"), "k3y-of-the-file");
  EXPECT_TRUE(contains(shown.standardError, "redirect #1: 307 to " + other.url("/json") +
                                                ", POST next, without X-API-Key (another server)\n"))
      << shown.standardError;
  // The verbose output may name the header it left behind, but must not reveal its value.
  EXPECT_FALSE(contains(shown.standardError, "k3y-of-the-file"));
}

// An upload of a .sxcu file is not safe to send twice (it may store the file twice): a 503 is the
// answer, after one request.
TEST_F(SxcuTest, AnUploadIsNeverSentAgain) {
  const ProcessResult shown = run(R"({"Version": "15.0.0", "RequestURL": "BASE/said?status=503&body=busy",
      "Body": "MultipartFormData", "FileFormName": "file"})",
                                  {file_.string()});
  EXPECT_EQ(shown.exitStatus, 1) << shown.standardError;
  // The requests are counted because last() shows only the newest one and could not tell a single
  // request from a repeated one.
  std::size_t sent = 0;
  for (const RecordedRequest& request : server_.requests()) sent += request.path == "/said" ? 1 : 0;
  EXPECT_EQ(sent, 1u);
}

// A deletion requests the DeletionURL with GET, as a browser's visit of the link does, without the
// file's headers.
TEST_F(SxcuTest, DeletingRequestsTheDeletionLink) {
  // n is 3 in the JSON reply, so {json:n}00 becomes 300 and the deletion link asks for that
  // status. The Authorization header is there to show later that a deletion does not carry it.
  ProcessResult printed = run(R"({"Version": "15.0.0", "RequestURL": "BASE/json", "Headers": {"Authorization": "key"},
      "URL": "{json:files[0].url}", "DeletionURL": "BASE/said?status={json:n}00&body=gone"})",
                              {"--print-script"});
  ASSERT_EQ(printed.exitStatus, 0) << printed.standardError;
  WorkerInput input;
  input.script = printed.standardOutput;
  input.file = WorkerFileInfo{file_.string(), "my photo.png", "image/png", 10, "file", std::nullopt};
  const WorkerRun upload = runAndReadWorker(encodeWorkerInput(input));
  ASSERT_TRUE(upload.result.has_value()) << upload.process.standardOutput;
  ASSERT_EQ(upload.result->deletionURL, server_.url("/said?status=300&body=gone"));

  // Runs the same script as the upload, on a copy of its input with the file taken out and a
  // delete request put in. Passing std::nullopt stands for an upload that recorded no deletion
  // link.
  const auto deletion = [&](std::optional<std::string> link) {
    WorkerInput deleting = input;
    deleting.file.reset();
    deleting.deleteRequest = WorkerDeleteRequest{"https://f.test/1", std::nullopt, std::move(link)};
    return runAndReadWorker(encodeWorkerInput(deleting));
  };
  // A status of 200 or 204 gives back the upload's URL and no error. Anything else here gives only
  // a message: the 300, reached through the link that the upload itself reported, is no success
  // either, and the 404's text is trimmed before it is quoted.
  const struct {
    std::string link;
    std::optional<std::string> url;
    std::optional<std::string> errorMessage;
  } cases[] = {
      {server_.url("/said?status=200&body=gone"), "https://f.test/1", std::nullopt},
      {server_.url("/said?status=204&body="), "https://f.test/1", std::nullopt},
      {*upload.result->deletionURL, std::nullopt, R"(The deletion link answered with status 300: "gone".)"},
      {server_.url("/said?status=404&body=%20No%20such%20image%0A"), std::nullopt,
       R"(The deletion link answered with status 404: "No such image".)"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.link);
    const WorkerRun run = deletion(testCase.link);
    // A refused deletion is still a result, one that carries an errorMessage, so it must be
    // present in every case.
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_EQ(run.result->url, testCase.url);
    EXPECT_EQ(run.result->errorMessage, testCase.errorMessage);
    const RecordedRequest request = last("/said");
    EXPECT_EQ(request.method, "GET");
    // The part after the question mark is compared undecoded, which shows that the link was
    // requested exactly as it was recorded.
    EXPECT_EQ(request.query, testCase.link.substr(testCase.link.find('?') + 1));
    EXPECT_FALSE(request.header("Authorization").has_value()) << "the file's headers went to the deletion link";
  }

  // Taken just before the run without a link, so that the equal count afterwards proves the
  // refusal was made without any request.
  const std::size_t requests = server_.requests().size();
  const WorkerRun withoutLink = deletion(std::nullopt);
  ASSERT_TRUE(withoutLink.result.has_value()) << withoutLink.process.standardOutput;
  EXPECT_EQ(withoutLink.result->errorMessage,
            "The upload has no deletion link (the file's DeletionURL gave none), so it cannot be deleted from here.");
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(SxcuTest, HostileNestingInAFileEndsWithTwoAndOneLine) {
  // The first template closes all its calls and the second closes none. Both must be refused for
  // their depth, so the limit has to be noticed while the calls are being opened, before a missing
  // brace could be reported.
  for (const std::string& url :
       {repeated("{base64:", 20000) + "a" + std::string(20000, '}'), repeated("{base64:", 200000)}) {
    ProcessResult result = runWithFile(R"({"Version": "15.0.0", "RequestURL": "BASE/text", "URL": ")" + url + R"("})");
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardError.find('\n'), result.standardError.size() - 1) << result.standardError;
    EXPECT_NE(result.standardError.find("its calls nest more than 100 deep"), std::string::npos)
        << result.standardError;
  }
  EXPECT_TRUE(server_.requests().empty());

  // The deepest file accepted runs.
  ProcessResult deepest = runWithFile(R"({"Version": "15.0.0", "RequestURL": "BASE/text", "URL": ")" +
                                      repeated("{random:", kMostCallNesting) + "https://f.test/r" +
                                      std::string(kMostCallNesting, '}') + R"("})");
  EXPECT_EQ(deepest.exitStatus, 0) << deepest.standardError;
  // Random with a single choice returns that choice, so the address passes unchanged through all
  // kMostCallNesting levels.
  EXPECT_EQ(deepest.standardOutput, "https://f.test/r\n");
}

TEST_F(SxcuTest, DeeplyNestedRepliesEndInOneResultLine) {
  // An empty third field marks a case that succeeds. Asking an array for the key "a" gives no text
  // and so no URL, while an index path that ends at another array is an error that names the path.
  // {json:{response}|[0]} reads the same body as given text. The XML queries must find the one
  // text, which lies 200000 elements deep.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/deep-json", "{json:a}", "the upload failed: The server's response gave no URL."},
      {"/deep-json", "{json:[0][0][0]}",
       "the upload failed: The json function in URL failed: the path \"[0][0][0]\" gives an array, not text."},
      {"/deep-json", "{json:{response}|[0]}",
       "the upload failed: The json function in URL failed: the path \"[0]\" gives an array, not text."},
      {"/deep-xml", "{xml://b}", "the upload failed: The server's response gave no URL."},
      {"/deep-xml", "{xml:/a}", ""},
      {"/deep-xml", "{xml://a[1]/text()}", ""},
      {"/deep-xml", "{xml://a//a/text()}", ""},
  };
  for (const auto& [path, url, failure] : cases) {
    SCOPED_TRACE(path + " " + url);
    const std::string config = R"({"Version": "15.0.0", "RequestMethod": "GET", "RequestURL": "BASE)" + path +
                               R"(", "URL": ")" + url + R"("})";
    ProcessResult result = runWithFile(config);
    if (failure.empty()) {
      EXPECT_EQ(result.exitStatus, 0) << result.standardError;
      EXPECT_EQ(result.standardOutput, "https://f.test/x\n");
    } else {
      EXPECT_EQ(result.exitStatus, 1);
      // The whole of standard error is compared, so a crash report or a second line would fail the
      // case.
      EXPECT_EQ(result.standardError, "tessary-upload: error (runtimeError): " + failure + "\n");
    }
    ProcessResult passed = run(config, {file_.string(), "--json"});
    const std::vector<std::string> lines = passed.lines();
    // With --json the lines are passed on, and exactly one of them may be a result, whether the
    // run succeeded or failed.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with(R"({"type":"result")"); }),
              1)
        << passed.standardError;
  }
}

}  // namespace
}  // namespace tessary::testing
