// The host's settings as the script sees them, through the real worker binary.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/protocol/messages.h>
#include "protocol/json_writer.h"
#include "support/server_process.h"
#include "support/test_server.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

// A screenshot run of `script` with `settings`, or without the key.
std::string inputWith(const std::string& script, std::optional<std::map<std::string, std::string>> settings) {
  WorkerInput input{script, "", "shot.png", std::nullopt};
  input.settings = std::move(settings);
  return encodeWorkerInput(input);
}

const std::string kMalformedInputLine =
    R"({"type":"result","result":{"errorKind":"runtimeError","errorMessage":"Worker received malformed input.","logs":[]}})"
    "\n";

// What the script sees of `settings`, and whether it can change it, in sloppy and in strict code.
constexpr const char* kInspectingScript = R"(
function uploadImage() {
  if (typeof settings === "undefined") return "no settings";
  settings.token = "changed"; settings.added = "x"; delete settings.region;
  var strict = (function () { "use strict"; try { settings.token = "y"; return "writable"; } catch (e) { return e.name; } })();
  return JSON.stringify([Object.keys(settings), settings.token, settings.region, Object.isFrozen(settings), strict]);
})";

TEST(WorkerSettings, BecomeAFrozenGlobalOnlyWhenTheKeyIsPresent) {
  struct Case {
    std::string name;
    std::string input;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"present",
       inputWith(kInspectingScript, std::map<std::string, std::string>{{"token", "t0k\"en\n"}, {"region", "eu-1"}}),
       R"([["region","token"],"t0k\"en\n","eu-1",true,"TypeError"])"},
      {"empty", inputWith(kInspectingScript, std::map<std::string, std::string>{}),
       R"([[],null,null,true,"TypeError"])"},
      {"absent", inputWith(kInspectingScript, std::nullopt), "no settings"},
      {"null", R"({"script":)" + jsonQuoted(kInspectingScript) + R"(,"imageBase64":"","fileName":"","settings":null})",
       "no settings"},
      {"the script's own var wins",
       inputWith("var settings = {token: 'own'}; function uploadImage() { return settings.token; }",
                 {{{"token", "host"}}}),
       "own"},
      {"the script's own let wins",
       inputWith("let settings = 'own'; function uploadImage() { return settings; }", {{{"token", "host"}}}), "own"},
      {"the script's own function wins",
       inputWith("function settings() {} function uploadImage() { return typeof settings; }", {{{"token", "host"}}}),
       "function"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const testing::WorkerRun run = testing::runAndReadWorker(testCase.input);
    EXPECT_EQ(run.process.exitStatus, 0);
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_EQ(run.result->errorMessage, std::nullopt);
    EXPECT_EQ(run.result->url, testCase.url);
  }
}

TEST(WorkerSettings, NotAnObjectOfStringsIsMalformedInput) {
  for (const std::string settings :
       {R"(["a"])", R"("token=x")", "7", R"({"a":1})", R"({"a":"x","b":null})", R"({"a":{}})"}) {
    SCOPED_TRACE(settings);
    const testing::ProcessResult result = testing::runWorker(
        R"({"script":"function uploadImage() { return 'u'; }","imageBase64":"","fileName":"","settings":)" + settings +
        "}");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, kMalformedInputLine);
  }
}

TEST(WorkerSettings, NoValueAppearsInTheWorkersOwnErrorSentences) {
  const std::string script = R"(
function uploadImage() {
  return new Promise(function (resolve) {
    nativeHTTPRequest("http://exa mple/hook?key=" + settings.key, "GET", {}, null, function (error) { resolve(error); });
  });
})";
  const testing::WorkerRun run = testing::runAndReadWorker(inputWith(script, {{{"key", "s3cr3t"}, {"unused", ""}}}));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->url, "Invalid URL: http://exa mple/hook?key=(setting key)");
}

// The engine quotes the text that JSON.parse refused; the stuck-run sentence quotes the exception.
TEST(WorkerSettings, NoValueAppearsInTheStuckRunSentence) {
  const std::string script = R"(
function uploadImage() {
  return new Promise(function () {
    nativeHTTPRequest("http://127.0.0.1:9/", "GET", {}, null, function () { JSON.parse(settings.config); });
  });
})";
  const testing::WorkerRun run = testing::runAndReadWorker(inputWith(script, {{{"config", "hunter2"}}}));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  ASSERT_TRUE(run.result->errorMessage.has_value());
  EXPECT_TRUE(run.result->errorMessage->starts_with("The upload script finished without producing a result."))
      << *run.result->errorMessage;
  EXPECT_NE(run.result->errorMessage->find("(setting config)"), std::string::npos) << *run.result->errorMessage;
  EXPECT_EQ(run.result->errorMessage->find("hunter2"), std::string::npos) << *run.result->errorMessage;
}

// The value goes out in the URL, a header and the body, and comes back in the echoed body: the
// trace shows the setting's name in each place instead.
TEST(WorkerSettings, NoValueAppearsInTheTrace) {
  testing::TestServer server;
  const std::string script = "function uploadImage() { return new Promise(function (resolve) {"
                             "  console.log('account ' + settings.account);"
                             "  nativeHTTPRequest(" +
                             jsonQuoted(server.url("/echo")) +
                             " + '?account=' + settings.account,"
                             "    'POST', {'X-Account': settings.account}, 'account=' + settings.account,"
                             "    function (error, status, body) { resolve('done ' + status); });"
                             "}); }";
  WorkerInput input{script, "", "shot.png", std::nullopt};
  input.settings = std::map<std::string, std::string>{{"account", "acct-7f3e9"}};
  input.trace = true;
  const testing::WorkerRun run = testing::runAndReadWorker(encodeWorkerInput(input));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->url, "done 200");
  // The console line in the result is the script's own; the trace's copy of it is the worker's.
  EXPECT_EQ(run.result->logs, std::vector<std::string>{"account acct-7f3e9"});
  std::string traceLines;
  for (const std::string& line : run.process.lines()) {
    if (!line.starts_with(R"({"type":"result")")) traceLines += line + "\n";
  }
  EXPECT_EQ(traceLines.find("7f3e9"), std::string::npos) << traceLines;
  for (const char* shown : {R"t("text":"account (setting account)")t", "?account=(setting account)",
                            R"t(["X-Account","(setting account)"])t"}) {
    EXPECT_NE(traceLines.find(shown), std::string::npos) << shown << "\n" << traceLines;
  }
  // The echoed body preview holds the header and the body sent.
  EXPECT_NE(traceLines.find(R"t(\"body\":\"account=(setting account)\")t"), std::string::npos) << traceLines;
}

// The values a script declares as plain settings show in the trace; a secret, a setting the
// script does not declare, and every value of a script that declares nothing stay hidden. A
// declared default reaches the script and shows too.
TEST(WorkerSettings, TheTraceShowsOnlyWhatTheScriptDeclaresNotSecret) {
  testing::TestServer server;
  const std::string declaration = "// @destination A test service\n"
                                  "// @setting account required \xE2\x80\x94 the account's name\n"
                                  "// @setting token secret \xE2\x80\x94 the account's key\n"
                                  "// @setting mode default=quick-mode \xE2\x80\x94 how to upload\n";
  const std::string body = "function uploadImage() { return new Promise(function (resolve) {"
                           "  nativeHTTPRequest(" +
                           jsonQuoted(server.url("/echo")) +
                           " + '?a=' + settings.account + '&t=' + settings.token + '&x=' + settings.extra"
                           "    + '&m=' + settings.mode, 'GET', {}, '',"
                           "    function (error, status) { resolve('done ' + status); });"
                           "}); }";
  const std::map<std::string, std::string> given = {
      {"account", "acct-7f3e9"}, {"token", "tok-51d2a8"}, {"extra", "xtra-9c4b1"}};
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const std::vector<Case> cases = {
      {"declared",
       declaration + body,
       {"a=acct-7f3e9&t=(setting token)&x=(setting extra)&m=quick-mode"},
       {"51d2a8", "9c4b1"}},
      {"undeclared",
       body,
       {"a=(setting account)&t=(setting token)&x=(setting extra)&m=undefined"},
       {"7f3e9", "51d2a8", "9c4b1"}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    WorkerInput input{testCase.script, "", "shot.png", std::nullopt};
    input.settings = given;
    input.trace = true;
    const testing::WorkerRun run = testing::runAndReadWorker(encodeWorkerInput(input));
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_EQ(run.result->url, "done 200");
    for (const std::string& text : testCase.shown) {
      EXPECT_NE(run.process.standardOutput.find(text), std::string::npos) << text << "\n" << run.process.standardOutput;
    }
    for (const std::string& text : testCase.hidden) {
      EXPECT_EQ(run.process.standardOutput.find(text), std::string::npos) << text << "\n" << run.process.standardOutput;
    }
  }
}

// A declaration the worker cannot read ends the run before the script runs, naming the line.
TEST(WorkerSettings, AMalformedDeclarationIsASyntaxError) {
  const testing::WorkerRun run = testing::runAndReadWorker(inputWith(
      "// @setting token secret default=x \xE2\x80\x94 key\nfunction uploadImage() { return 'u'; }", std::nullopt));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->errorKind, "syntaxError");
  EXPECT_EQ(run.result->errorMessage,
            "The settings declaration is malformed: line 1: @setting token: a secret takes no default (everyone who "
            "reads the script would know it)");
}

// Each name that Object.prototype has is the script's own setting, read as given; "__proto__",
// which would set the object's prototype instead, is refused before the script runs.
TEST(WorkerSettings, EveryNameButProtoIsAnOwnSetting) {
  const std::vector<std::string> names = {
      "constructor", "hasOwnProperty",   "isPrototypeOf",    "propertyIsEnumerable", "toLocaleString",  "toString",
      "valueOf",     "__defineGetter__", "__defineSetter__", "__lookupGetter__",     "__lookupSetter__"};
  std::map<std::string, std::string> given;
  for (const std::string& name : names) given[name] = "v-" + name;
  const testing::WorkerRun run = testing::runAndReadWorker(inputWith(R"(
function uploadImage() {
  return JSON.stringify(Object.getOwnPropertyNames(settings).map(function (n) { return n + "=" + settings[n]; }));
})",
                                                                     given));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  std::string expected;
  for (const auto& [name, value] : given)
    expected += std::string(expected.empty() ? "[" : ",") + jsonQuoted(name + "=" + value);
  EXPECT_EQ(run.result->url, expected + "]");

  const std::string why =
      "a script cannot read a setting named __proto__ (settings.__proto__ is the object's prototype)";
  const testing::WorkerRun proto = testing::runAndReadWorker(
      inputWith("function uploadImage() { return 'ran'; }", {{{"a", "b"}, {"__proto__", "hunter2"}}}));
  ASSERT_TRUE(proto.result.has_value()) << proto.process.standardOutput;
  EXPECT_EQ(proto.result->url, std::nullopt);
  EXPECT_EQ(proto.result->errorKind, "runtimeError");
  EXPECT_EQ(proto.result->errorMessage, "The settings are refused: " + why + ".");
  EXPECT_EQ(proto.process.standardOutput.find("hunter2"), std::string::npos);

  const testing::WorkerRun declared = testing::runAndReadWorker(
      inputWith("// @setting __proto__ - x\nfunction uploadImage() { return 'ran'; }", std::nullopt));
  ASSERT_TRUE(declared.result.has_value()) << declared.process.standardOutput;
  EXPECT_EQ(declared.result->errorKind, "syntaxError");
  EXPECT_EQ(declared.result->errorMessage, "The settings declaration is malformed: line 1: @setting __proto__: " + why);
}

// Secret values of the kinds that escaped a mask of exact bytes: one the worker percent-encodes
// in a URL, one with a quote and a backslash, one the engine quotes only in part.
const std::map<std::string, std::string> kSecrets = {
    {"pw", "p\u00e4ssw\u00f6rd!42"}, {"quoted", "q\"uo\\te/d-9x"}, {"parsed", "Tr0ub4dor&3"}};

std::string percentEncoded(std::string_view text, const char* hexDigits) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += c;
    } else {
      encoded += {'%', hexDigits[byte >> 4], hexDigits[byte & 0xF]};
    }
  }
  return encoded;
}

std::string jsonEscaped(std::string_view text) {
  const std::string quoted = jsonQuoted(text);
  return quoted.substr(1, quoted.size() - 2);
}

// What standard output must not hold of `value`: its first four characters as they are,
// percent-encoded in either letter case (and twice, as a URL inside a query is) and JSON-escaped,
// each as a line of JSON writes it.
std::vector<std::string> revealingForms(std::string_view value) {
  std::size_t start = 0;
  for (int characters = 0; characters < 4; ++characters) {
    do ++start;
    while (start < value.size() && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80);
  }
  const std::string_view beginning = value.substr(0, start);
  const std::string upper = percentEncoded(beginning, "0123456789ABCDEF");
  return {jsonEscaped(beginning), jsonEscaped(percentEncoded(beginning, "0123456789abcdef")), jsonEscaped(upper),
          jsonEscaped(percentEncoded(upper, "0123456789ABCDEF")), jsonEscaped(jsonEscaped(beginning))};
}

// A route that answers with the request's body.
testing::TestServer::RouteAdder mirrorRoute() {
  return [](httplib::Server& server, testing::TestServer&) {
    server.Post("/mirror", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, "text/plain");
    });
  };
}

// Each way a value reached a trace line or the result through the worker's own texts: percent-
// encoded by the worker and by the script, JSON-escaped once and twice, cut by the body preview
// and by the answer's preview, quoted in part by the engine, in the stuck-run sentence and in the
// failure of the entry function.
TEST(WorkerSettings, NoFormOfAValueAppearsInATracedRun) {
  testing::TestServer server(mirrorRoute());
  struct Case {
    std::string name;
    std::string uploadImage;         // the body of the entry function
    std::vector<std::string> shown;  // in standard output, so the case did reach its texts
  };
  const std::string query = "'?raw=' + settings.pw + '&enc=' + encodeURIComponent(settings.pw) + "
                            "'&q=' + encodeURIComponent(settings.quoted)";
  const std::vector<Case> cases = {
      {"requests, a redirect and the replies",
       "var query = " + query +
           ";"
           "return new Promise(function (resolve) {"
           "  nativeHTTPRequest(" +
           jsonQuoted(server.url("/echo")) +
           " + query, 'POST', {'X-Quoted': settings.quoted},"
           "    JSON.stringify({quoted: settings.quoted, pw: settings.pw}), function (e, s) {"
           "    nativeHTTPRequest(" +
           jsonQuoted(server.url("/redirect/302?to=")) +
           " + encodeURIComponent('/echo' + query),"
           "      'GET', {}, null, function (e2, s2) {"
           "      nativeHTTPRequest(" +
           jsonQuoted(server.url("/mirror")) +
           ", 'POST', {},"
           "        'x'.repeat(4096 - 6) + settings.pw + ' tail', function (e3, s3, body) {"
           "        resolve('https://x.test/' + s + s2 + s3 + body.length); }); }); }); });",
       {"https://x.test/200200200", R"("event":"redirect")", R"t(["X-Quoted","(setting quoted)"])t", "(setting pw)"}},
      {"the engine quoting part of a value in a callback",
       "return new Promise(function () { nativeHTTPRequest(" + jsonQuoted(server.url("/echo")) +
           ", 'GET', {}, null, function () { JSON.parse(settings.parsed); }); });",
       {"The last uncaught exception: ", "(setting parsed)"}},
      {"the entry function's own exception",
       "JSON.parse(settings.parsed);",
       {R"("errorKind":"runtimeError")", "(setting parsed)"}},
      {"a rejection",
       "return Promise.reject(new Error('refused ' + encodeURIComponent(settings.pw)));",
       {R"t("errorMessage":"Error: refused (setting pw)")t"}},
      {"an answer that is not a URL, cut",
       "return {quoted: settings.quoted, long: 'x'.repeat(155) + settings.pw};",
       {R"("event":"returned")", R"t({\"quoted\":\"(setting quoted)\")t"}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    WorkerInput input{"function uploadImage() { " + testCase.uploadImage + " }", "", "shot.png", std::nullopt};
    input.settings = kSecrets;
    input.trace = true;
    const testing::WorkerRun run = testing::runAndReadWorker(encodeWorkerInput(input));
    const std::string& output = run.process.standardOutput;
    ASSERT_TRUE(run.result.has_value()) << output;
    for (const std::string& shown : testCase.shown)
      EXPECT_NE(output.find(shown), std::string::npos) << shown << "\n" << output;
    for (const auto& [name, value] : kSecrets) {
      for (const std::string& form : revealingForms(value)) {
        EXPECT_EQ(output.find(form), std::string::npos) << name << ": " << form << "\n" << output;
      }
    }
  }
}

// A one-letter user name and password are masked where they stand alone, and leave the words of
// the worker's sentences alone.
TEST(WorkerSettings, AShortValueIsMaskedOnlyAsAWholeWord) {
  const std::string script = R"(
function uploadImage() {
  return new Promise(function (resolve) {
    nativeHTTPRequest("http://" + USER + ":" + PASS + "@127.0.0.1:PORT/", "GET", {}, null, function (error) { resolve(error); });
  });
})";
  const std::string port = std::to_string(testing::unusedLoopbackPort());
  auto runWith = [&](const std::string& user, const std::string& pass,
                     std::optional<std::map<std::string, std::string>> settings) {
    std::string text = script;
    text.replace(text.find("USER"), 4, user);
    text.replace(text.find("PASS"), 4, pass);
    text.replace(text.find("PORT"), 4, port);
    WorkerInput input{text, "", "shot.png", std::nullopt};
    input.settings = std::move(settings);
    input.trace = true;
    return testing::runAndReadWorker(encodeWorkerInput(input));
  };
  const testing::WorkerRun plain = runWith("'u'", "'p'", std::nullopt);
  const testing::WorkerRun masked = runWith("settings.user", "settings.pass", {{{"user", "u"}, {"pass", "p"}}});
  ASSERT_TRUE(plain.result && masked.result) << masked.process.standardOutput;
  ASSERT_TRUE(plain.result->url.has_value());
  EXPECT_NE(plain.result->url->find("connect"), std::string::npos) << *plain.result->url;
  EXPECT_EQ(masked.result->url, plain.result->url);
  ASSERT_FALSE(masked.traces.empty());
  EXPECT_EQ(masked.traces.front().url, "http://(setting user):(setting pass)@127.0.0.1:" + port + "/");
}

// Settings that the script does not read leave the output byte for byte as it is without them.
TEST(WorkerSettings, LeaveTheOutputOfAScriptThatIgnoresThemUnchanged) {
  const std::string script = "function uploadImage(image, name) { console.log('up', name, typeof nativeUploadFile); "
                             "return 'https://x.test/' + name; }";
  const std::string expected =
      R"({"type":"result","result":{"url":"https://x.test/shot.png","logs":["up shot.png function"]}})"
      "\n";
  EXPECT_EQ(testing::runWorker(inputWith(script, std::nullopt)).standardOutput, expected);
  EXPECT_EQ(testing::runWorker(inputWith(script, {{{"name", "shot.png"}}})).standardOutput, expected);
}

}  // namespace
}  // namespace tessary
