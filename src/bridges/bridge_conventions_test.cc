/*
 * Checks the argument, header and reply rules that the natives share, without sending a request.
 * Where engine values are needed, a test evaluates a small script, hands the result to the
 * function under test, and then looks at the returned C++ value or at what a script callback
 * recorded. The callbacks store their arguments as JSON in a script global, and a later evaluate
 * reads it back, so argument count, order and null are compared as one text. The fixture also
 * records exceptions that reach the context's handler, which lets a test show that a conversion
 * raised none.
 */
#include "bridges/bridge_conventions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessary {
namespace {

// GoogleTest builds a new fixture object for each test, so script globals such as `seen` and
// `last` and the recorded exceptions do not carry over from one test to the next.
class BridgeConventionsTest : public ::testing::Test {
 protected:
  // The context is made here and not in a constructor because ASSERT_TRUE returns from the
  // function it stands in. A fatal failure in SetUp also keeps the test body from running, so no
  // test dereferences an empty context_.
  void SetUp() override {
    auto created = JsContext::create();
    ASSERT_TRUE(created);
    context_.emplace(*created);
    // An exception that is missing or cannot be turned into text is still recorded, as "?", so
    // exceptions_ is empty only when the handler was not called.
    context_->setExceptionHandler([this](const std::optional<JsValue>& exception) {
      exceptions_.push_back(exception ? exception->toString().value_or("?") : "?");
    });
  }

  // Runs a script and gives its completion value. EXPECT_TRUE is used because ASSERT_TRUE cannot
  // stand in a function that returns a value; after a failed script the test is marked as failed
  // and goes on with undefined.
  JsValue evaluate(const std::string& script) {
    auto value = context_->evaluate(script);
    EXPECT_TRUE(value) << script;
    return value ? *value : context_->global("undefined");
  }

  std::optional<JsContext> context_;
  std::vector<std::string> exceptions_;
};

TEST_F(BridgeConventionsTest, MethodRuleUpperCasesOrDefaults) {
  struct Case {
    std::string text, expected;
  };
  // The literal is split before "e" because a hex escape takes in every hex digit that follows:
  // "\x9fe" would be one escape. The sharp s shows that one character may become two letters (SS),
  // so the mapping cannot be done character for character in place.
  for (const auto& [text, expected] : {Case{"", "GET"}, Case{"post", "POST"}, Case{"Patch", "PATCH"},
                                       Case{"delete", "DELETE"}, Case{"M-search_1", "M-SEARCH_1"},
                                       Case{"stra\xc3\x9f"
                                            "e",
                                            "STRASSE"},
                                       Case{"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"}}) {
    EXPECT_EQ(requestMethod(text, "GET", *context_), expected) << text;
  }
  EXPECT_EQ(requestMethod("", "POST", *context_), "POST");
}

TEST_F(BridgeConventionsTest, HeaderConversionSetsTextFormsOrNothing) {
  UrlRequest request(*Url::parse("http://example.test/"), 30);
  EXPECT_FALSE(
      applyHeaderFields(evaluate("({'X-Count': 5, 'X-Ratio': 1.5, 'Accept': 'text/plain', 'X-On': true})"), request));
  // Numbers arrive as their shortest decimal text: 5 gives "5", not "5.0". The lookup of "accept"
  // below finds the field set as "Accept", as field names are compared without regard to case.
  EXPECT_EQ(request.headerField("X-Count"), "5");
  EXPECT_EQ(request.headerField("X-Ratio"), "1.5");
  EXPECT_EQ(request.headerField("accept"), "text/plain");
  EXPECT_EQ(request.headerField("X-On"), "true");

  // A string is not an object even when it reads like a header line, so 'X-A: b' sets nothing and
  // is not refused either.
  for (const char* notAnObject : {"'X-A: b'", "42", "null", "undefined"}) {
    UrlRequest untouched(*Url::parse("http://example.test/"), 30);
    EXPECT_FALSE(applyHeaderFields(evaluate(notAnObject), untouched)) << notAnObject;
    EXPECT_TRUE(untouched.headerFields.empty()) << notAnObject;
  }
  UrlRequest missing(*Url::parse("http://example.test/"), 30);
  EXPECT_FALSE(applyHeaderFields(std::nullopt, missing));
  EXPECT_TRUE(missing.headerFields.empty());
  EXPECT_TRUE(exceptions_.empty());
}

// A name that is not a token, or a value with a control character but tab: one refusal, no field.
TEST_F(BridgeConventionsTest, AFieldHoldingAControlCharacterSendsNoFieldAtAll) {
  struct Case {
    const char* headers;
    std::string name;
  };
  // The doubled backslashes leave the escape to the script engine. A real line break would end the
  // script's string literal early, and a real NUL would end the const char* itself. The expected
  // names hold the actual character, since the refusal repeats the name unescaped.
  for (const auto& [headers, name] :
       {Case{"({'A': 'ok', 'X-Split': 'a\\r\\nInjected: yes'})", "X-Split"},
        Case{"({'A': 'ok', 'X-New\\nLine': 'v'})", "X-New\nLine"}, Case{"({'X-Nul': 'a\\u0000b', 'B': 'ok'})", "X-Nul"},
        Case{"({'X-Vt': 'a\\u000bb'})", "X-Vt"}, Case{"({'A': 'ok', 'X-Del': 'a\\u007f'})", "X-Del"},
        Case{"({'A': 'ok', 'Authorization ': 'Bearer t'})", "Authorization "},
        Case{"({'X:Colon': 'v', 'B': 'ok'})", "X:Colon"}, Case{"({'': 'v'})", ""},
        Case{"({'X-Caf\u00e9': 'v'})", "X-Caf\xc3\xa9"}}) {
    UrlRequest request(*Url::parse("http://example.test/"), 30);
    auto reply = applyHeaderFields(evaluate(headers), request);
    ASSERT_TRUE(reply) << headers;
    EXPECT_EQ(reply->error, "Invalid header field: " + name);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->body, "");
    // In several cases the valid field 'A' comes before the bad one and must still be missing, so
    // fields cannot be set one by one while they are being checked.
    EXPECT_TRUE(request.headerFields.empty()) << headers;
  }
  // Horizontal tab is allowed inside a field value.
  UrlRequest tabbed(*Url::parse("http://example.test/"), 30);
  EXPECT_FALSE(applyHeaderFields(evaluate("({'X-Tab': 'a\\tb'})"), tabbed));
  EXPECT_EQ(tabbed.headerField("X-Tab"), "a\tb");
}

TEST_F(BridgeConventionsTest, BodiesDecodeStrictlyAsUtf8) {
  const Url requested = *Url::parse("http://127.0.0.1:1/asked");
  // C3 A9 is one complete two-byte character. In the next check the C3 stands alone, and the whole
  // body becomes "", not the readable part "caf".
  EXPECT_EQ(BridgeReply::fromOutcome(std::nullopt, HttpResponse{200, {}, ""}, "caf\xc3\xa9", requested).body,
            "caf\xc3\xa9");
  EXPECT_EQ(BridgeReply::fromOutcome(std::nullopt, HttpResponse{200, {}, ""}, "caf\xc3", requested).body, "");
  // An error and a response can come together: the reply then carries the error text and still
  // reports status 200 and the URL that answered. The byte FF occurs nowhere in valid UTF-8, so
  // the body is "".
  BridgeReply ended = BridgeReply::fromOutcome(UrlError{UrlErrorCode::cancelled, "Cancelled."},
                                               HttpResponse{200, {}, "http://127.0.0.1:1/answered"}, "\xff", requested);
  EXPECT_EQ(ended.error, "Cancelled.");
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.body, "");
  EXPECT_EQ(ended.metadata->url, "http://127.0.0.1:1/answered");
  // Without a response the status is 0 and the metadata falls back to the requested URL, hence
  // "/asked" here and "/answered" above.
  BridgeReply unanswered = BridgeReply::fromOutcome(std::nullopt, std::nullopt, "gone", requested);
  EXPECT_FALSE(unanswered.error);
  EXPECT_EQ(unanswered.status, 0);
  EXPECT_EQ(unanswered.metadata->url, "http://127.0.0.1:1/asked");
}

TEST_F(BridgeConventionsTest, TheReplyIsExactlyThreeArgumentsWithNullForNoError) {
  // Array.from is needed because JSON.stringify would write the arguments object as {"0":...} and
  // not as a list. `seen` is a global, so each call adds to it and the later scripts can read it.
  JsValue callback = evaluate("var seen = []; (function () { seen.push(JSON.stringify(Array.from(arguments))); })");
  const SettingsMask noSettings;
  deliverReply(callback, BridgeReply{std::nullopt, 404, "Not here.", std::nullopt}, noSettings);
  deliverReply(callback, BridgeReply::invalidUrl(""), noSettings);
  deliverReply(callback, BridgeReply::invalidUrl("http://exa mple/"), noSettings);
  EXPECT_EQ(evaluate("seen.join('|')").toString(),
            "[null,404,\"Not here.\"]|[\"Invalid URL: \",0,\"\"]|[\"Invalid URL: http://exa mple/\",0,\"\"]");

  // Three replies are in `seen` by now. "before" becomes the fourth, tryFinish ends the run, and
  // "after" is dropped, so the length stays at 4.
  FinishOnceBox finishOnce;
  deliverReplyUnlessFinished(finishOnce, callback, BridgeReply::early("before"), noSettings);
  ASSERT_TRUE(finishOnce.tryFinish());
  deliverReplyUnlessFinished(finishOnce, callback, BridgeReply::early("after"), noSettings);
  EXPECT_EQ(evaluate("seen.length").toString(), "4");
}

// The error sentence is the worker's own: it never shows a settings value. The body is the
// server's, and the script's to judge.
TEST_F(BridgeConventionsTest, TheErrorSentenceShowsNoSettingsValue) {
  JsValue callback = evaluate("var last; (function () { last = JSON.stringify(Array.from(arguments)); })");
  // The same value stands in the error and in the body. Only the error has it replaced, by the
  // name of its setting; the body reaches the callback unchanged.
  deliverReply(callback, BridgeReply{"Invalid URL: https://h.test/hook?key=s3cr3t", 0, "s3cr3t", std::nullopt},
               SettingsMask(std::map<std::string, std::string>{{"webhookKey", "s3cr3t"}}));
  EXPECT_EQ(evaluate("last").toString(),
            R"js(["Invalid URL: https://h.test/hook?key=(setting webhookKey)",0,"s3cr3t"])js");
}

TEST_F(BridgeConventionsTest, TheMetadataArgumentHasLowerCaseNamesWithRepeatsJoinedInOrder) {
  JsValue callback = evaluate("var last; (function () { last = JSON.stringify(Array.from(arguments)); })");
  // Set-Cookie and set-COOKIE differ only in case, so they fold into one key with "a=1, b=2". The
  // expected text is compared whole and has set-cookie before x-id although X-Id was received
  // first, so it also depends on the order in which the names are written.
  deliverReply(
      callback,
      BridgeReply{std::nullopt, 200, "ok",
                  ReplyMetadata{"https://x.test/final", {{"X-Id", "7"}, {"Set-Cookie", "a=1"}, {"set-COOKIE", "b=2"}}}},
      SettingsMask());
  EXPECT_EQ(evaluate("last").toString(),
            R"([null,200,"ok",{"url":"https://x.test/final","headers":{"set-cookie":"a=1, b=2","x-id":"7"}}])");
}

TEST_F(BridgeConventionsTest, ArgumentsBeyondThoseGivenAreAbsent) {
  // Two arguments are given and three positions are read. Null counts as absent for isAbsent, yet
  // textArgument still converts it to the text "null", so a caller that wants a default for null
  // has to ask isAbsent first.
  JsArguments arguments{evaluate("({ toString() { return 'converted'; } })"), evaluate("null")};
  EXPECT_EQ(textArgument(arguments, 0), "converted");
  EXPECT_EQ(textArgument(arguments, 1), "null");
  EXPECT_EQ(textArgument(arguments, 2), "undefined");
  EXPECT_FALSE(isAbsent(argumentAt(arguments, 0)));
  EXPECT_TRUE(isAbsent(argumentAt(arguments, 1)));
  EXPECT_TRUE(isAbsent(argumentAt(arguments, 2)));
}

}  // namespace
}  // namespace tessary
