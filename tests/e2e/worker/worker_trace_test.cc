// The trace lines of the worker binary, run as the host runs it against a real local server: what
// each event holds, that the trace changes nothing when it is not asked for, and the message of a
// run that ends without a result.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/protocol/messages.h>
#include "protocol/json_writer.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

using testing::ScratchDirectory;

// Builds the worker's input document with the `trace` key spliced in as raw JSON text, so a test
// can give values the encoder would not write, such as `"true"` or the key twice. An empty
// `traceValue` leaves the document without the added key. The size 11 is the length of `hello
// notes`, which the fixture writes to the file, so the two must change together.
std::string fileRunInput(const std::string& script, const std::filesystem::path& file, std::string_view traceValue) {
  WorkerInput input;
  input.script = script;
  input.file = WorkerFileInfo{file.string(), "notes.txt", "text/plain", 11, "file", std::nullopt};
  std::string document = encodeWorkerInput(input);
  if (!traceValue.empty()) {
    // The text goes in just before the document's last character, which must be the closing brace.
    // With `false`, a document ending in `}` comes to end in `,"trace":false}`. The leading comma
    // needs at least one key before it.
    document.insert(document.size() - 1, R"(,"trace":)" + std::string(traceValue));
  }
  return document;
}

// Finds the event of that name after skipping `occurrence` earlier ones, counting from 0, and
// gives null when there are too few. The pointer leads into `events`, so the run that holds them
// must outlive it.
const TraceEvent* findEvent(const std::vector<TraceEvent>& events, std::string_view name, int occurrence = 0) {
  for (const TraceEvent& event : events) {
    // The count goes down only on a matching name, because && stops before it otherwise. For
    // occurrence 1, the first match compares 1 with 0 and fails, leaving 0 for the second match to
    // meet.
    if (event.event == name && occurrence-- == 0) {
      return &event;
    }
  }
  return nullptr;
}

// Gives the first field whose name matches exactly, case included, so a lookup must use the
// spelling that the trace shows. An event without headers is treated as one with an empty list.
// The value is returned as a copy because the list may be a temporary.
std::optional<std::string> headerValue(const TraceEvent& event, std::string_view name) {
  for (const auto& [field, value] : event.headers.value_or(TraceEvent::HeaderList{})) {
    if (field == name) {
      return value;
    }
  }
  return std::nullopt;
}

// Starts a fresh directory, upload routes and server for each test. The member order matters:
// `file_` is written through `directory_`, and `server_` takes its routes from `uploads_`, so each
// must be built after what it uses, and the server is destroyed before the routes. The members are
// public because the case functions, which are no members, read `file_` and `server_`.
class WorkerTraceTest : public ::testing::Test {
 public:
  // Runs the script in a worker process with tracing on unless told otherwise; pass an empty
  // `traceValue` to leave the key out.
  testing::WorkerRun run(const std::string& script, std::string_view traceValue = "true") {
    return testing::runAndReadWorker(fileRunInput(script, file_, traceValue));
  }
  // The result already carries its quotes, so it goes into a script as a complete string literal.
  // Expected values use `server_.url` instead, which is the bare address.
  std::string url(std::string_view path) const { return jsonQuoted(server_.url(path)); }

  ScratchDirectory directory_;
  std::filesystem::path file_ = directory_.writeFile("notes.txt", "hello notes");
  testing::UploadRoutes uploads_;
  testing::TestServer server_{uploads_.adder()};
};

// One script and the checks on its run. Both are functions that take the fixture, since the table
// is built before any fixture exists and the server's address is known only once a test has
// started.
struct TraceCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::function<std::string(const WorkerTraceTest&)> script;
  std::function<void(const testing::WorkerRun&, const WorkerTraceTest&)> check;
};

// GoogleTest finds this by argument lookup and prints the name in its messages instead of the
// bytes of the object.
void PrintTo(const TraceCase& c, std::ostream* stream) { *stream << c.name; }

// Readable names for the parameterised cases.
std::string caseName(const ::testing::TestParamInfo<TraceCase>& info) { return info.param.name; }

class WorkerTraceEventsTest : public WorkerTraceTest, public ::testing::WithParamInterface<TraceCase> {};

// Checks what holds for each case in the table before handing over to its own check: every output
// line decodes, and exactly one result line comes, after all the traces. The assertion on the
// result stops here if there is none, so the case checks may use `run.result->` without testing
// it.
TEST_P(WorkerTraceEventsTest, WritesTheEventsBeforeTheResult) {
  const testing::WorkerRun result = run(GetParam().script(*this));
  EXPECT_EQ(result.undecodedLines, 0) << result.process.standardOutput;
  EXPECT_EQ(result.resultLines, 1);
  EXPECT_TRUE(result.resultLast) << result.process.standardOutput;
  ASSERT_TRUE(result.result);
  GetParam().check(result, *this);
}

const std::vector<TraceCase> kTraceCases = {
    {"ConsoleLinesAsTheyAreLoggedAndInTheLogs",
     [](const WorkerTraceTest&) {
       // Several arguments are joined by a space, and an object is turned into text as String()
       // would do it, not as JSON. The same two texts must appear in the result's logs.
       return "function uploadFile(f) { console.log('first', 1); console.log({a: 1}); return 'https://x.test/'; }";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       ASSERT_EQ(run.traces.size(), 2u);
       EXPECT_EQ(run.traces[0], (TraceEvent{.event = "console", .text = "first 1"}));
       EXPECT_EQ(run.traces[1].text, "[object Object]");
       EXPECT_EQ(run.result->logs, (std::vector<std::string>{"first 1", "[object Object]"}));
       EXPECT_EQ(run.result->url, "https://x.test/");
     }},
    {"RequestAndResponseWithCredentialValuesHidden",
     [](const WorkerTraceTest& test) {
       // The method is given in lower case and the header names in mixed case, to show that the
       // event carries the method as POST and that credential names are recognised whatever their
       // case.
       return "function uploadFile(f) { return new Promise(function (resolve) {"
              "  nativeHTTPRequest(" +
              test.url("/echo") +
              ", 'post', {Authorization: 'Bearer abc',"
              "    'Proxy-Authorization': 'x', cookie: 'a=1', 'X-Api-Key': 'k\u00e9y', 'x-auth-TOKEN': 't',"
              "    'Client-Secret': 's', Accept: 'text/plain'}, 'twelve bytes',"
              "    function (e, s, b) { resolve('https://x.test/' + s); }); }); }";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       const TraceEvent* request = findEvent(run.traces, "request");
       const TraceEvent* response = findEvent(run.traces, "response");
       ASSERT_TRUE(request && response);
       // The response repeats the number of its request, which is how the two events are paired;
       // the first request of a run has number 1.
       EXPECT_EQ(request->id, 1);
       EXPECT_EQ(request->method, "POST");
       EXPECT_TRUE(request->url->ends_with("/echo"));
       EXPECT_EQ(request->bodyBytes, 12);
       // The name stays readable and the value is replaced by its length: `Bearer abc` is 6
       // letters, a space and 3 letters, so 10.
       EXPECT_EQ(headerValue(*request, "Authorization"), "(hidden, 10 characters)");
       EXPECT_EQ(headerValue(*request, "Proxy-Authorization"), "(hidden, 1 characters)");
       EXPECT_EQ(headerValue(*request, "cookie"), "(hidden, 3 characters)");
       // Characters are counted, not bytes: the value has three characters, though the accented
       // one takes two bytes in UTF-8.
       EXPECT_EQ(headerValue(*request, "X-Api-Key"), "(hidden, 3 characters)");
       EXPECT_EQ(headerValue(*request, "x-auth-TOKEN"), "(hidden, 1 characters)");
       EXPECT_EQ(headerValue(*request, "Client-Secret"), "(hidden, 1 characters)");
       // A field that is no credential keeps its value, so hiding is by name and not applied to
       // the whole list.
       EXPECT_EQ(headerValue(*request, "Accept"), "text/plain");
       EXPECT_EQ(request->path, std::nullopt);
       EXPECT_EQ(response->id, 1);
       EXPECT_EQ(response->status, 200);
       EXPECT_EQ(response->url, request->url);
       EXPECT_TRUE(headerValue(*response, "Content-Type")) << "the response's header fields";
       ASSERT_TRUE(response->body && response->bodyBytes);
       // The reply is short enough for the preview to hold all of it, so both sizes agree. The
       // case with the 10000 character body covers a reply where they differ.
       EXPECT_EQ(static_cast<std::int64_t>(response->body->size()), *response->bodyBytes);
       EXPECT_NE(response->body->find("twelve bytes"), std::string::npos);
       // The fallback of -1 makes an event without a duration fail, while a duration of 0 passes.
       EXPECT_GE(response->seconds.value_or(-1), 0);
       EXPECT_EQ(run.result->url, "https://x.test/200");
     }},
    {"RedirectHopsWithTheMethodSentNext",
     [](const WorkerTraceTest& test) {
       return "function uploadFile(f) { return new Promise(function (resolve) {"
              "  nativeHTTPRequest(" +
              test.url("/redirect/302?to=/redirect/307") +
              ", 'POST', {}, 'b',"
              "    function (e, s, b) { resolve('https://x.test/' + s); }); }); }";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest& test) {
       const TraceEvent* first = findEvent(run.traces, "redirect");
       const TraceEvent* second = findEvent(run.traces, "redirect", 1);
       ASSERT_TRUE(first && second);
       EXPECT_EQ(first->status, 302);
       // A redirect event describes the request that follows it. After a 302 a POST is repeated as
       // a GET, so the method is GET here although the script sent POST, and the address is the
       // target rather than the one that answered.
       EXPECT_EQ(first->method, "GET");
       EXPECT_EQ(first->url, test.server_.url("/redirect/307"));
       EXPECT_EQ(second->status, 307);
       EXPECT_EQ(second->url, test.server_.url("/echo"));
       // There is a single response event for the whole chain, carrying the address that finally
       // answered.
       EXPECT_EQ(findEvent(run.traces, "response")->url, test.server_.url("/echo"));
     }},
    {"ATransportErrorAsTheSentenceTheScriptReceives",
     [](const WorkerTraceTest&) {
       return "function uploadFile(f) { return new Promise(function (resolve) {"
              "  nativeHTTPRequest('http://127.0.0.1:" +
              std::to_string(testing::unusedLoopbackPort()) +
              "/', 'GET', {}, null, function (e) { resolve('https://x.test/'); "
              "}); }); }";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       const TraceEvent* response = findEvent(run.traces, "response");
       ASSERT_TRUE(response);
       ASSERT_TRUE(response->error);
       EXPECT_NE(response->error->find("127.0.0.1"), std::string::npos) << *response->error;
       // No answer arrived, so the event has an error in place of a status and a body.
       EXPECT_EQ(response->status, std::nullopt);
       EXPECT_EQ(response->body, std::nullopt);
     }},
    {"ABodyBeyondThePreviewIsCountedNotShown",
     [](const WorkerTraceTest& test) {
       return "function uploadFile(f) { return new Promise(function (resolve) {"
              "  nativeHTTPRequest(" +
              test.url("/echo") +
              ", 'POST', {}, 'x'.repeat(10000),"
              "    function (e, s, b) { resolve('https://x.test/' + b.length); }); }); }";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       const TraceEvent* response = findEvent(run.traces, "response");
       ASSERT_TRUE(response && response->body);
       // The preview stops at 4096 bytes while `bodyBytes` still counts the whole reply. The
       // script receives the reply uncut, which the next check shows by its `b.length`. That
       // equals the byte count only because the reply is plain ASCII.
       EXPECT_EQ(response->body->size(), 4096u);
       EXPECT_EQ(run.result->url, "https://x.test/" + std::to_string(*response->bodyBytes));
     }},
    {"AMultipartUploadNamesItsFileAndFields",
     [](const WorkerTraceTest& test) {
       return "function uploadFile(f) { return new Promise(function (resolve) {"
              "  nativeUploadFile(" +
              test.url("/upload") +
              ", 'POST', {}, f.path,"
              "    {field: 'document', fields: {b: '2', a: '1'}}, function (e, s, b) { resolve(b); }); }); }";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest& test) {
       const TraceEvent* request = findEvent(run.traces, "request");
       ASSERT_TRUE(request);
       EXPECT_EQ(request->path, test.file_.string());
       EXPECT_EQ(request->upload, "multipart");
       EXPECT_EQ(request->field, "document");
       // Only the names of the form fields are traced, not their values, and in sorted order: the
       // script gives b before a.
       EXPECT_EQ(request->fields, (std::vector<std::string>{"a", "b"}));
       // The count covers the complete multipart body with its boundaries and fields, so it must
       // equal Content-Length and not the 11 bytes of the file.
       EXPECT_EQ(std::to_string(request->bodyBytes.value_or(0)), headerValue(*request, "Content-Length"));
       EXPECT_TRUE(headerValue(*request, "Content-Type")->starts_with("multipart/form-data; boundary="));
       // The script resolves with the reply itself, so the traced body and the run's URL are the
       // same text.
       EXPECT_EQ(findEvent(run.traces, "response")->body, run.result->url);
     }},
    {"ARawUploadCountsTheFile",
     [](const WorkerTraceTest& test) {
       return "function uploadFile(f) { return new Promise(function (resolve) {"
              "  nativeUploadFile(" +
              test.url("/upload") +
              ", 'PUT', {}, f.path, {multipart: false},"
              "    function (e, s, b) { resolve(b); }); }); }";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       const TraceEvent* request = findEvent(run.traces, "request");
       ASSERT_TRUE(request);
       EXPECT_EQ(request->upload, "raw");
       // Without multipart framing the body is the file alone, the 11 bytes of `hello notes`.
       // There is no form, hence no field name either.
       EXPECT_EQ(request->bodyBytes, 11);
       EXPECT_EQ(request->field, std::nullopt);
     }},
    {"AnExceptionInACallbackWithItsPlaceAndTheStuckRunMessage",
     [](const WorkerTraceTest& test) {
       return "function uploadFile(f) {\n"
              "  nativeHTTPRequest(" +
              test.url("/echo") +
              ", 'GET', {}, null, function (e, s, b) {\n"
              "    var reply = JSON.parse(b);\n"
              "    reply.missing.link;\n"
              "  });\n"
              "  return new Promise(function () {});\n"
              "}\n";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       const TraceEvent* exception = findEvent(run.traces, "exception");
       ASSERT_TRUE(exception);
       // The wording is the script engine's own, so this text depends on the engine in use.
       EXPECT_EQ(exception->text, "TypeError: undefined is not an object (evaluating 'reply.missing.link')");
       EXPECT_EQ(exception->line, 4);
       EXPECT_GT(exception->column.value_or(0), 0);
       EXPECT_EQ(run.result->errorKind, "runtimeError");
       EXPECT_EQ(
           run.result->errorMessage,
           "The upload script finished without producing a result. The last uncaught exception: " + *exception->text);
     }},
    // An async function's throw reaches the host as a rejection, never as an exception: traced
    // all the same, with the place its error carries, and its text is the result's message.
    {"AnAsyncFunctionsThrowWithItsPlace",
     [](const WorkerTraceTest&) {
       return "async function uploadFile(f) {\n"
              "  var reply = {status: 413};\n"
              "  throw new Error('The service answered with status ' + reply.status + '.');\n"
              "}\n";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       ASSERT_EQ(run.traces.size(), 1u);
       EXPECT_EQ(run.traces[0].event, "exception");
       EXPECT_EQ(run.traces[0].line, 3);
       // Places count from 1. In `  throw new Error(` the two spaces, `throw`, a space, `new`, a
       // space and `Error` fill columns 1 to 17, so 18 is the opening parenthesis of the
       // constructor call.
       EXPECT_EQ(run.traces[0].column, 18);
       EXPECT_TRUE(run.traces[0].stack && run.traces[0].stack->starts_with("uploadFile@")) << *run.traces[0].stack;
       EXPECT_EQ(run.result->errorKind, "runtimeError");
       EXPECT_EQ(run.result->errorMessage, "Error: The service answered with status 413.");
       EXPECT_EQ(run.traces[0].text, run.result->errorMessage);
     }},
    // The place is where the error was made, not where the promise was rejected with it.
    {"AnErrorRejectedInACallbackWithThePlaceWhereItWasMade",
     [](const WorkerTraceTest& test) {
       return "function failure(status) {\n"
              "  return new TypeError('status ' + status);\n"
              "}\n"
              "function uploadFile(f) { return new Promise(function (resolve, reject) {\n"
              "  nativeHTTPRequest(" +
              test.url("/status/404") +
              ", 'GET', {}, null, function (e, s) {\n"
              "    reject(failure(s)); }); }); }\n";
     },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       const TraceEvent* exception = findEvent(run.traces, "exception");
       ASSERT_TRUE(exception);
       EXPECT_EQ(exception->line, 2);
       EXPECT_EQ(exception->text, "TypeError: status 404");
       EXPECT_EQ(run.result->errorMessage, exception->text);
     }},
    // A reason that is no error has no place: the message as it was, and no exception event.
    {"APlainRejectionIsNoException",
     [](const WorkerTraceTest&) { return "async function uploadFile(f) { throw 'denied'; }"; },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       EXPECT_TRUE(run.traces.empty());
       EXPECT_EQ(run.result->errorMessage, "denied");
     }},
    {"ASyntaxErrorWithItsLine",
     [](const WorkerTraceTest&) { return "var a = 1;\nvar b = 2;\nfunction uploadFile(f) { {{ }\n"; },
     [](const testing::WorkerRun& run, const WorkerTraceTest&) {
       ASSERT_EQ(run.traces.size(), 1u);
       EXPECT_EQ(run.traces[0].event, "exception");
       EXPECT_EQ(run.traces[0].text, run.result->errorMessage);
       EXPECT_EQ(run.traces[0].line, 4);
       EXPECT_EQ(run.result->errorKind, "syntaxError");
     }},
};

// Makes one test for each entry, named by `caseName` instead of by its index.
INSTANTIATE_TEST_SUITE_P(Events, WorkerTraceEventsTest, ::testing::ValuesIn(kTraceCases), caseName);

// Each kind of answer that is not a URL, and what the returned event shows of it.
TEST_F(WorkerTraceTest, AnInvalidAnswerIsPreviewedWithItsType) {
  struct AnswerCase {
    std::string name;
    std::string body;  // of uploadFile
    std::string valueType;
    std::optional<std::string> preview;
  };
  const std::string longLink = std::string(300, 'l');
  // A string is previewed in its JSON form, so blanks show between quotes, and an object that
  // cannot be written as JSON falls back to its plain text form. `undefined` and `null` have a
  // type but no preview. A promise is judged by what it resolves to, hence `number` for the
  // promise of 42.
  const std::vector<AnswerCase> cases = {
      {"nothing", "", "undefined", std::nullopt},
      {"an object", "return {link: 'https://x.test/a'};", "object", R"({"link":"https://x.test/a"})"},
      {"blank text", "return '   ';", "string", R"("   ")"},
      {"a misspelt property", "var reply = {link: 'https://x'}; return reply.lnik;", "undefined", std::nullopt},
      {"a promise of a number", "return Promise.resolve(42);", "number", "42"},
      {"null", "return null;", "null", std::nullopt},
      {"an object without a JSON form", "var o = {}; o.self = o; return o;", "object", "[object Object]"},
      {"a long text, cut", "return {t: '" + longLink + "'};", "object", R"({"t":")" + std::string(193, 'l') + "\u2026"},
      {"from inside a callback",
       "return new Promise(function (resolve) { nativeHTTPRequest(" + url("/echo") +
           ", 'GET', {}, null, function () { resolve(); }); });",
       "undefined", std::nullopt},
  };
  for (const AnswerCase& answer : cases) {
    SCOPED_TRACE(answer.name);
    // Each answer gets its own worker process, so nothing carries over from one to the next.
    const testing::WorkerRun result = run("function uploadFile(f) { " + answer.body + " }");
    ASSERT_TRUE(result.result);
    EXPECT_EQ(result.result->errorKind, "invalidReturnValue");
    const TraceEvent* returned = findEvent(result.traces, "returned");
    ASSERT_TRUE(returned) << result.process.standardOutput;
    EXPECT_EQ(returned->valueType, answer.valueType);
    EXPECT_EQ(returned->preview, answer.preview);
    EXPECT_TRUE(result.resultLast);
  }
}

// Credentials in a URL's query are hidden wherever the trace shows them: the request, the redirect
// and the response; a header field refused for its name is refused before anything is traced.
TEST_F(WorkerTraceTest, HidesCredentialsInQueriesAndTracesNoRefusedHeaderField) {
  // The target is encoded so that its own `?` and `&` stay inside `to`; otherwise `n=1` would
  // become a parameter of the first address. The second request starts in the first one's
  // callback, and its header name ends in a space, which gets it refused.
  const testing::WorkerRun result =
      run("function uploadFile(f) { return new Promise(function (resolve) {"
          "  nativeHTTPRequest(" +
          url("/redirect/302") +
          " + '?to=' + encodeURIComponent('/echo?api_key=SEKRIT-KEY-123&n=1')"
          "    + '&Signature=SIGN-VALUE-9', 'GET', {}, null, function (e, s) {"
          "    nativeHTTPRequest(" +
          url("/echo") +
          ", 'GET', {'Authorization ': 'Bearer REFUSED-TOKEN'}, null,"
          "      function (e2) { resolve('https://x.test/' + s + ' ' + e2); }); }); }); }");
  ASSERT_TRUE(result.result);
  // The 200 shows that the redirect was followed, and the rest is the refusal handed to the inner
  // callback. The space at the end belongs to the refused name.
  EXPECT_EQ(result.result->url, "https://x.test/200 Invalid header field: Authorization ");
  // (The redirect's target travels inside the first URL's query, as a value of its own.)
  for (const char* secret : {"SIGN-VALUE", "REFUSED-TOKEN"}) {
    // The raw output is searched instead of chosen event fields, so a value that slips out
    // anywhere, the result line included, is found.
    EXPECT_EQ(result.process.standardOutput.find(secret), std::string::npos) << secret << "\n"
                                                                             << result.process.standardOutput;
  }
  const TraceEvent* request = findEvent(result.traces, "request");
  const TraceEvent* redirect = findEvent(result.traces, "redirect");
  const TraceEvent* response = findEvent(result.traces, "response");
  ASSERT_TRUE(request && redirect && response) << result.process.standardOutput;
  // Occurrence 1 would be the second request, so null means that the refused one left no event.
  EXPECT_FALSE(findEvent(result.traces, "request", 1)) << result.process.standardOutput;
  EXPECT_TRUE(request->url->ends_with("&Signature=(hidden, 12 characters)")) << *request->url;
  // Only the value of the credential parameter is replaced, with its length of 14, and `n=1` stays
  // as it was.
  EXPECT_TRUE(redirect->url->ends_with("/echo?api_key=(hidden, 14 characters)&n=1")) << *redirect->url;
  EXPECT_EQ(response->url, redirect->url);
}

// Without "trace": true the output is exactly what it is without the key, for runs of every kind.
TEST_F(WorkerTraceTest, AnythingButTrueLeavesTheOutputByteForByteAsItWas) {
  // The scripts end in different ways: a URL, an invalid answer, a syntax error, a URL after a
  // request, and a stuck run with an uncaught exception. Each gives at least one event when
  // traced, which the last checks of the loop rely on.
  const std::vector<std::string> scripts = {
      "function uploadFile(f) { console.log('a'); return 'https://x.test/'; }",
      "function uploadFile(f) { return {}; }",
      "function uploadFile(f) { {{ ",
      "function uploadFile(f) { return new Promise(function (resolve) { nativeHTTPRequest(" + url("/status/404") +
          ", 'GET', {Authorization: 'a'}, null, function (e, s, b) { console.log(s, b); resolve('https://x.test/' + "
          "s); "
          "}); }); }",
      "function uploadFile(f) { nativeHTTPRequest(" + url("/echo") +
          ", 'GET', {}, null, function () { throw new Error('late'); }); return new Promise(function () {}); }",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    const testing::WorkerRun plain = run(script, "");
    ASSERT_TRUE(plain.result);
    EXPECT_TRUE(plain.traces.empty());
    // Only the JSON value true turns the trace on, not a string, number or container that
    // resembles it. The last entry writes the key twice, first true and then false, and the later
    // one counts.
    for (std::string_view value : {"false", "null", "1", R"("true")", "{}", "[true]", "true,\"trace\":false"}) {
      SCOPED_TRACE(value);
      const testing::WorkerRun other = run(script, value);
      EXPECT_EQ(other.process.exitStatus, 0);
      EXPECT_EQ(other.process.standardOutput, plain.process.standardOutput);
    }
    // Shows that the comparison above means something: the same script does give events once
    // asked, and its result is still the same.
    const testing::WorkerRun traced = run(script, "true");
    EXPECT_FALSE(traced.traces.empty());
    EXPECT_EQ(traced.result, plain.result);
  }
}

// The stuck-run message is the worker's own, with or without the trace; an exception that the
// entry function's own call reports is the run's failure instead, and never named there.
TEST_F(WorkerTraceTest, TheStuckRunMessageNamesOnlyExceptionsAfterTheEntryFunctionReturned) {
  // The outer callback starts the second request before it throws, so `second` is thrown later and
  // replaces `first` as the last exception. A thrown string is quoted as it is, with no `Error: `
  // before it. The empty `traceValue` shows that the message does not depend on tracing.
  const testing::WorkerRun late = run("function uploadFile(f) { nativeHTTPRequest(" + url("/echo") +
                                          ", 'GET', {}, null, function () {"
                                          " nativeHTTPRequest(" +
                                          url("/echo") +
                                          ", 'GET', {}, null, function () { throw 'second'; });"
                                          " throw new Error('first'); });"
                                          " return new Promise(function () {}); }",
                                      "");
  ASSERT_TRUE(late.result);
  EXPECT_EQ(late.result->errorMessage,
            "The upload script finished without producing a result. The last uncaught exception: second");

  // An exception that the script catches itself is not an uncaught one, so the message ends after
  // its first sentence.
  const testing::WorkerRun quiet = run("function uploadFile(f) { try { null.x; } catch (e) {} "
                                       "return new Promise(function () {}); }",
                                       "");
  ASSERT_TRUE(quiet.result);
  EXPECT_EQ(quiet.result->errorMessage, "The upload script finished without producing a result.");
}

}  // namespace
}  // namespace tessary
