#include "platform/js_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"

namespace tessary {
namespace {

// A context whose handler records the text of every exception, with the thread that reported it.
class EngineTest : public ::testing::Test {
 protected:
  struct Reported {
    std::optional<std::string> text;
    std::thread::id thread;
  };

  void SetUp() override {
    auto created = JsContext::create();
    ASSERT_TRUE(created);
    context_.emplace(*created);
    context_->setExceptionHandler([reported = reported_, lock = lock_](const std::optional<JsValue>& exception) {
      Reported entry{exception ? exception->toString() : std::nullopt, std::this_thread::get_id()};
      std::lock_guard guard(*lock);
      reported->push_back(entry);
    });
  }

  std::vector<Reported> reported() const {
    std::lock_guard guard(*lock_);
    return *reported_;
  }

  std::vector<std::string> reportedTexts() const {
    std::vector<std::string> texts;
    for (const auto& entry : reported()) {
      texts.push_back(entry.text.value_or("<no text>"));
    }
    return texts;
  }

  std::string evaluateToText(const std::string& script) {
    auto value = context_->evaluate(script);
    if (!value) {
      return "<no value>";
    }
    return value->toString().value_or("<no text>");
  }

  std::optional<JsContext> context_;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();  // guards reported_
  std::shared_ptr<std::vector<Reported>> reported_ = std::make_shared<std::vector<Reported>>();
};

TEST_F(EngineTest, TextCrossesWholeInBothDirections) {
  using namespace std::string_literals;
  // A script holding U+0000 inside a literal: cut at it, the literal would be unterminated.
  EXPECT_EQ(evaluateToText("'a\0b' + 'c' + ('a\0b').length"s), "a\0bc3"s);
  EXPECT_TRUE(reported().empty());

  ASSERT_TRUE(context_->evaluate("function identity(x) { return x; }"));
  const std::string texts[] = {"", "plain", "nul \0 inside"s, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"};
  for (const auto& text : texts) {
    auto echoed = context_->global("identity").call({text});
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->isString());
    EXPECT_EQ(echoed->toString(), text);
  }
  auto length = context_->evaluate("'\xF0\x9F\x98\x80'.length");
  ASSERT_TRUE(length);
  EXPECT_EQ(length->toString(), "2");
  // A lone surrogate has no UTF-8 form; it becomes U+FFFD rather than emptying the text.
  EXPECT_EQ(evaluateToText("'x\\uD800y'"), "x\xEF\xBF\xBDy");
  // Ill-formed UTF-8 reaching the engine becomes U+FFFD too, one for each maximal subpart.
  const std::string r = "\xEF\xBF\xBD";
  for (const auto& [bytes, expected] : std::vector<std::pair<std::string, std::string>>{
           {"a\xFFz", "a" + r + "z"}, {"\xC0\x80", r + r}, {"\xED\xA0\x80", r + r + r}, {"\xE2\x82z", r + "z"}}) {
    EXPECT_EQ(context_->global("identity").call({bytes})->toString(), expected) << bytes;
  }
}

TEST_F(EngineTest, EvaluationExceptionsReachTheHandler) {
  EXPECT_FALSE(context_->evaluate("throw new Error('boom')"));
  EXPECT_FALSE(context_->evaluate("throw 'bare'"));
  EXPECT_FALSE(context_->evaluate("function ("));
  auto texts = reportedTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Error: boom");
  EXPECT_EQ(texts[1], "bare");
  EXPECT_EQ(texts[2].rfind("SyntaxError", 0), 0u) << texts[2];
}

TEST_F(EngineTest, ConversionInsideANativeReportsAndTheScriptGoesOn) {
  auto seen = std::make_shared<std::vector<std::string>>();
  context_->setGlobal("record", NativeFunction([seen](const JsArguments& arguments) {
                        for (const auto& argument : arguments) {
                          seen->push_back(argument.toString().value_or("<no text>"));
                        }
                      }));
  auto result = context_->evaluate("record(1, { toString() { throw new Error('inside'); } }, 'after'); 'finished'");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->toString(), "finished");
  EXPECT_EQ(*seen, (std::vector<std::string>{"1", "<no text>", "after"}));
  EXPECT_EQ(reportedTexts(), std::vector<std::string>{"Error: inside"});
}

TEST_F(EngineTest, AnExceptionWhoseTextThrowsIsReportedOnce) {
  EXPECT_FALSE(context_->evaluate("throw { toString() { throw new Error('again'); } }"));
  auto entries = reported();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].text);
}

TEST_F(EngineTest, CallingWhatIsNotCallableRaisesTheEnginesTypeError) {
  auto five = context_->makeValue(std::int64_t{5});
  EXPECT_FALSE(five.call({}));
  auto thenable = context_->evaluate("({ then: 5 })");
  ASSERT_TRUE(thenable);
  EXPECT_FALSE(thenable->invokeMethod("then", {std::string("x")}));
  EXPECT_FALSE(thenable->invokeMethod("missing", {}));
  auto undefinedValue = context_->global("nothingHere");
  EXPECT_TRUE(undefinedValue.isUndefined());
  EXPECT_FALSE(undefinedValue.invokeMethod("then", {}));
  auto texts = reportedTexts();
  ASSERT_EQ(texts.size(), 4u);
  for (const auto& text : texts) {
    EXPECT_EQ(text.rfind("TypeError: ", 0), 0u) << text;
  }
  EXPECT_NE(texts[0].find("5 is not a function"), std::string::npos) << texts[0];

  // A script that replaced Function.prototype.call still gets a TypeError.
  ASSERT_TRUE(context_->evaluate("Function.prototype.call = function() { return 1; };"));
  EXPECT_FALSE(five.call({}));
  texts = reportedTexts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[4].rfind("TypeError: ", 0), 0u) << texts[4];
}

TEST_F(EngineTest, CallsAndMethodsSeeTheirArgumentsAndThis) {
  ASSERT_TRUE(
      context_->evaluate("var marker = 'global';"
                         "function describe() { 'use strict'; return [this.marker].concat(Array.from(arguments).map("
                         "  a => a === null ? 'null' : typeof a + ':' + a)).join(' '); }"
                         "var object = { marker: 'object', describe: describe };"));
  auto called = context_->global("describe").call({std::string("t"), std::int64_t{9007199254740993LL}, JsNull{}});
  ASSERT_TRUE(called);
  // The integer arrives as the nearest double.
  EXPECT_EQ(called->toString(), "global string:t number:9007199254740992 null");
  auto invoked = context_->global("object").invokeMethod("describe", {std::int64_t{-3}});
  ASSERT_TRUE(invoked);
  EXPECT_EQ(invoked->toString(), "object number:-3");

  EXPECT_FALSE(context_->evaluate("function thrower() { throw new TypeError('nope'); }; thrower.call()"));
  EXPECT_FALSE(context_->global("thrower").call({}));
  EXPECT_EQ(reportedTexts(), (std::vector<std::string>{"TypeError: nope", "TypeError: nope"}));
}

TEST_F(EngineTest, HostValuesBecomeScriptValues) {
  ASSERT_TRUE(
      context_->evaluate("function shape(v) { return v === null ? 'null' : typeof v + ':' + JSON.stringify(v); }"));
  auto shape = context_->global("shape");
  HostDictionary info{{"path", std::string("/tmp/x")}, {"size", std::int64_t{12}}};
  EXPECT_EQ(shape.call({info})->toString(), "object:{\"path\":\"/tmp/x\",\"size\":12}");
  EXPECT_EQ(shape.call({JsNull{}})->toString(), "null");
  EXPECT_EQ(shape.call({std::string("s")})->toString(), "string:\"s\"");

  auto native = context_->makeValue(NativeFunction([](const JsArguments&) {}));
  EXPECT_TRUE(native.isObject());
  EXPECT_EQ(shape.call({native})->toString(), "function:undefined");
  auto passed = context_->makeValue(std::string("itself"));
  EXPECT_EQ(shape.call({passed})->toString(), "string:\"itself\"");
}

// makeString gives the string that makeValue gives, whichever way the adapter takes: plain base64
// of 64 KiB and more, after a head up to a comma or not, is decoded where it lies and encoded again
// by the engine (the copy of toBase64 that the context began with, not the script's), and text that
// turns out to be anything else, a fault in a later chunk included, comes back whole to be made the
// ordinary way. A string so made reads back from its bytes once, and the ordinary way after.
TEST_F(EngineTest, AStringTakenOverIsTheTextItWasGiven) {
  using namespace std::string_literals;
  ASSERT_TRUE(context_->evaluate("Uint8Array.prototype.toBase64 = function () { return 'replaced'; };"
                                 "function same(a, b) { return typeof a === 'string' && a === b; }"));
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto base64Of = [&bytes](std::size_t size) { return encodeBase64(std::string_view(bytes).substr(0, size)); };
  constexpr std::size_t kRouteBytes = 64 * 1024 / 4 * 3;  // the bytes of 64 KiB of text
  const auto changed = [](std::string text, std::size_t at, char byte) {
    text[at] = byte;
    return text;
  };
  // "xx==" with a bit set that no byte uses: strict decoding takes it, encoding would not write it.
  std::string unusedBitSet = base64Of(kRouteBytes + 1);
  unusedBitSet[unusedBitSet.size() - 3] = unusedBitSet[unusedBitSet.size() - 3] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(isStrictBase64(unusedBitSet));
  ASSERT_NE(unusedBitSet, base64Of(kRouteBytes + 1));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"short base64", base64Of(4)},
      {"short non-ASCII", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"base64 just below the route", base64Of(kRouteBytes - 3)},
      {"base64 at the route", base64Of(kRouteBytes)},
      {"ending in xx==", base64Of(kRouteBytes + 1)},
      {"ending in xxx=", base64Of(kRouteBytes + 2)},
      {"one decoding chunk and a quantum", base64Of(kBase64ChunkBytes + 3)},
      {"several chunks", base64Of(bytes.size())},
      {"a fault in the first chunk", changed(base64Of(bytes.size()), 10, '-')},
      {"a fault in a later chunk", changed(base64Of(bytes.size()), 350'000, '*')},
      {"a line break", changed(base64Of(bytes.size()), 200'000, '\n')},
      {"U+0000 inside", changed(base64Of(bytes.size()), 100'000, '\0')},
      {"a bit that encoding would not write", unusedBitSet},
      {"a data-URL header", "data:image/png;base64," + base64Of(bytes.size())},
      {"a head with non-ASCII and U+0000", "d\xC3\xA4t\0a:,x,"s + base64Of(bytes.size())},
      {"a head alone before short base64", "data:image/png;base64," + base64Of(kRouteBytes - 3)},
      {"a comma past the longest head", std::string(300, 'A') + "," + base64Of(bytes.size())},
      {"a fault after a head", "data:image/png;base64," + changed(base64Of(bytes.size()), 350'000, '*')},
      {"a comma at the start", "," + base64Of(bytes.size())},
      {"non-ASCII after base64", base64Of(bytes.size()) + "\xE2\x82\xAC"},
      {"a length not a multiple of four", base64Of(bytes.size()) + "A"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::string given = text;
    const JsValue made = context_->makeString(std::move(given));
    EXPECT_TRUE(made.isString());
    EXPECT_EQ(made.toString(), text);
    // Read again once the first reading has taken the decoded bytes' buffer.
    EXPECT_EQ(made.toString(), text);
    EXPECT_TRUE(context_->global("same").call({made, text})->booleanValue());
  }
  EXPECT_TRUE(reported().empty());
}

// A string of 64 Ki characters or more is read back through the engine's UTF-8 conversion when
// it is ASCII, and as a shorter one is otherwise: each case on both sides of that length.
TEST_F(EngineTest, LongStringsReadBackAsShortOnesDo) {
  using namespace std::string_literals;
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string tail;      // script text appended to a run of 'A's
    std::string expected;  // what the tail reads back as
  };
  const std::vector<Case> cases = {
      {"ASCII", "'z'", "z"},
      {"U+0000", "'\\0z'", "\0z"s},
      {"Latin-1", "'\\u00E9'", "\xC3\xA9"},
      {"a surrogate pair", "'\\uD83D\\uDE00'", "\xF0\x9F\x98\x80"},
      {"a lone high surrogate", "'\\uD800'", replacement},
      {"a lone low surrogate and more", "'\\uDC00z'", replacement + "z"},
  };
  for (const std::size_t run : {std::size_t{64 * 1024 - 3}, std::size_t{64 * 1024}, std::size_t{200'000}}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name + " after " + std::to_string(run));
      EXPECT_EQ(evaluateToText("'A'.repeat(" + std::to_string(run) + ") + " + test.tail),
                std::string(run, 'A') + test.expected);
      // The unusual character first, then the run.
      EXPECT_EQ(evaluateToText(test.tail + " + 'A'.repeat(" + std::to_string(run) + ")"),
                test.expected + std::string(run, 'A'));
    }
  }
  EXPECT_TRUE(reported().empty());
}

TEST_F(EngineTest, NativesWorkThroughApplyCallAndBind) {
  auto lines = std::make_shared<std::vector<std::string>>();
  context_->setGlobal("collect", NativeFunction([lines](const JsArguments& arguments) {
                        std::string line;
                        for (const auto& argument : arguments) {
                          line += argument.toString().value_or("?") + ";";
                        }
                        lines->push_back(line);
                      }));
  auto result =
      context_->evaluate("collect.apply(null, [1, 'two']); collect.call(null, true); collect.bind(null, 'b')('c');"
                         "(function() { collect.apply(null, arguments); })(null, undefined); collect();"
                         "typeof collect + ':' + String(collect())");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->toString(), "function:undefined");
  EXPECT_EQ(*lines, (std::vector<std::string>{"1;two;", "true;", "b;c;", "null;undefined;", "", ""}));
  EXPECT_TRUE(reported().empty());
}

TEST_F(EngineTest, ValueTestsPropertiesAndDictionaries) {
  auto value = context_->evaluate("({ text: 'a', number: 2, flag: true, none: null, nested: { k: 'v' },"
                                  "   get broken() { throw new Error('getter'); } })");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->property("text").isString());
  EXPECT_TRUE(value->property("number").isNumber());
  EXPECT_TRUE(value->property("flag").isBoolean());
  EXPECT_TRUE(value->property("flag").booleanValue());
  EXPECT_FALSE(value->property("number").booleanValue());
  EXPECT_TRUE(value->property("none").isNull());
  EXPECT_TRUE(value->property("absent").isUndefined());
  EXPECT_TRUE(value->property("text").property("length").isUndefined());

  auto dictionary = value->toDictionary();
  ASSERT_TRUE(dictionary);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : *dictionary) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "number", "flag", "none", "nested", "broken"}));
  EXPECT_TRUE(dictionary->back().second.isUndefined());
  EXPECT_EQ((*dictionary)[4].second.toDictionary()->at(0).second.toString(), "v");
  EXPECT_FALSE(value->property("text").toDictionary());
  EXPECT_EQ(reportedTexts(), std::vector<std::string>{"Error: getter"});
}

TEST(EngineLifetime, TeardownDestroysNativesAndValuesOutliveTheirHandle) {
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watched = capture;
  std::optional<JsValue> kept;
  {
    auto context = JsContext::create();
    ASSERT_TRUE(context);
    context->setGlobal("native", NativeFunction([capture](const JsArguments&) { ++*capture; }));
    capture.reset();
    kept = context->evaluate("native(); native(); ({ answer: 42 })");
    ASSERT_TRUE(kept);
  }
  // The value keeps its context, natives included, alive; released on another thread it takes
  // them with it.
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(*watched.lock(), 2);
  std::thread([value = std::move(kept)]() mutable {
    EXPECT_EQ(value->property("answer").toString(), "42");
    value.reset();
  }).join();
  EXPECT_TRUE(watched.expired());
}

TEST_F(EngineTest, AReactionRunsOnTheThreadWhoseCallEnds) {
  auto reactionThread = std::make_shared<std::atomic<std::thread::id>>();
  context_->setGlobal("reaction", NativeFunction([reactionThread](const JsArguments&) {
                        reactionThread->store(std::this_thread::get_id());
                      }));
  ASSERT_TRUE(context_->evaluate("var resolveIt; new Promise(r => { resolveIt = r; }).then(reaction);"));
  EXPECT_EQ(reactionThread->load(), std::thread::id());
  auto resolve = context_->global("resolveIt");
  std::thread::id caller;
  std::thread::id seenRightAfterTheCall;
  std::thread([&] {
    caller = std::this_thread::get_id();
    resolve.call({std::string("done")});
    seenRightAfterTheCall = reactionThread->load();
  }).join();
  EXPECT_EQ(seenRightAfterTheCall, caller);
}

TEST_F(EngineTest, ExceptionsAreReportedOnTheThreadThatRaisedThem) {
  ASSERT_TRUE(context_->evaluate("function fail() { throw new Error('elsewhere'); }"));
  auto fail = context_->global("fail");
  std::thread::id other;
  std::thread([&] {
    other = std::this_thread::get_id();
    EXPECT_FALSE(fail.call({}));
  }).join();
  auto entries = reported();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Error: elsewhere");
  EXPECT_EQ(entries[0].thread, other);
}

// Fifty threads enter one context at once, each logging through a native and resolving a promise
// whose reaction calls back into a native. Entries are serialised, so nothing is lost, and each
// reaction runs on the thread that resolved its promise even while other threads wait to enter
// (the engine alone drops its lock inside natives and lets reactions run on another thread).
TEST_F(EngineTest, FiftyThreadsCallingAtOnceLoseNothing) {
  constexpr int kThreads = 50;
  struct Collected {
    std::mutex lock;  // guards logged, resolved and reactionThreads
    std::multiset<std::string> logged;
    std::multiset<std::string> resolved;
    std::map<int, std::thread::id> reactionThreads;
  };
  auto collected = std::make_shared<Collected>();
  context_->setGlobal("log", NativeFunction([collected](const JsArguments& arguments) {
                        auto text = arguments.at(0).toString().value_or("?");
                        std::lock_guard guard(collected->lock);
                        collected->logged.insert(text);
                      }));
  context_->setGlobal("resolved", NativeFunction([collected](const JsArguments& arguments) {
                        auto text = arguments.at(0).toString().value_or("?");
                        auto index = std::stoi(arguments.at(1).toString().value_or("-1"));
                        std::lock_guard guard(collected->lock);
                        collected->resolved.insert(text);
                        collected->reactionThreads[index] = std::this_thread::get_id();
                      }));
  ASSERT_TRUE(context_->evaluate(
      "var resolvers = [];"
      "for (let i = 0; i < 50; ++i) new Promise(r => { resolvers[i] = r; }).then(v => resolved('r' + v, v));"
      "function work(i) { log('w' + i); resolvers[i](i); }"
      "function churn() { var garbage = []; for (let k = 0; k < 2000; ++k) garbage.push({ k }); return garbage; }"));
  auto work = context_->global("work");
  auto churn = context_->global("churn");
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::thread::id> workThreads(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      workThreads[i] = std::this_thread::get_id();
      start.arrive_and_wait();
      // Allocation from many threads at once makes the collector scan every thread's stack while
      // values are held, created and released on all of them.
      for (int k = 0; k < 5; ++k) {
        auto garbage = churn.call({});
        EXPECT_TRUE(garbage && garbage->isObject());
      }
      EXPECT_TRUE(work.call({std::int64_t{i}}));
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::multiset<std::string> expectedLogged, expectedResolved;
  std::map<int, std::thread::id> expectedReactionThreads;
  for (int i = 0; i < kThreads; ++i) {
    expectedLogged.insert("w" + std::to_string(i));
    expectedResolved.insert("r" + std::to_string(i));
    expectedReactionThreads[i] = workThreads[i];
  }
  std::lock_guard guard(collected->lock);
  EXPECT_EQ(collected->logged, expectedLogged);
  EXPECT_EQ(collected->resolved, expectedResolved);
  EXPECT_EQ(collected->reactionThreads, expectedReactionThreads);
  EXPECT_TRUE(reported().empty());
}

}  // namespace
}  // namespace tessary
