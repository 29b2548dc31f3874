#include "run/trace.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessary {
namespace {

TEST(TraceRedaction, HidesTheValuesOfQueryParametersNamedAsCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://x.test/up?api_key=SEKRIT-KEY-123&name=cat",
       "https://x.test/up?api_key=(hidden, 14 characters)&name=cat"},
      {"https://x.test/?X-Amz-Signature=abc&X-Amz-Credential=k%2Fz&ACCESS_TOKEN=t",
       "https://x.test/?X-Amz-Signature=(hidden, 3 characters)&X-Amz-Credential=(hidden, 5 characters)"
       "&ACCESS_TOKEN=(hidden, 1 characters)"},
      {"https://x.test/?password=&pwd=p%C3%A4&auth",
       "https://x.test/?password=(hidden, 0 characters)&pwd=(hidden, 7 characters)&auth"},
      // The fragment is not the query, and a "?" inside it starts none.
      {"https://x.test/?token=t#token=f", "https://x.test/?token=(hidden, 1 characters)#token=f"},
      {"https://x.test/a#b?token=f", "https://x.test/a#b?token=f"},
      {"https://x.test/key?q=key&&", "https://x.test/key?q=key&&"},
      {"https://x.test/", "https://x.test/"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(TraceRedaction::hideQueryCredentials(url), shown) << url;
  EXPECT_EQ(TraceRedaction::hideQueryCredentialsInText(
                "The request to https://x.test/?key=k1 timed out, then http://y.test/?a=1&token=t2."),
            "The request to https://x.test/?key=(hidden, 2 characters) timed out, then "
            "http://y.test/?a=1&token=(hidden, 2 characters).");
}

// The credential rule of header fields and query parameters is base's (namesCredential); a header
// that no field can be named is refused by the URL layer, and never shown either.
TEST(TraceRedaction, HidesTheValuesOfCredentialsAndOfNamesNoFieldCanHave) {
  for (const char* name : {"Authorization", "Cookie", "X-Api-Key", "SessionId"}) {
    EXPECT_TRUE(TraceRedaction::hidesHeaderValue(name)) << name;
  }
  for (const char* name : {"Accept", "Content-Type", "Keep-Alive"}) {
    EXPECT_FALSE(TraceRedaction::hidesHeaderValue(name)) << name;
  }
  for (const char* name : {"Authorization ", " Authorization", "Authorization\t", "X-Note:", "X Note", ""}) {
    EXPECT_TRUE(TraceRedaction::hidesHeaderValue(name)) << '"' << name << '"';
  }
}

// The body and the preview are cut after the mask: a value the cut would split is not shown in
// part, and without settings the cut is what it always was.
TEST(TraceRedaction, CutsTheBodyAndThePreviewAfterMasking) {
  const auto mask =
      std::make_shared<const SettingsMask>(std::map<std::string, std::string>{{"pw", "p\u00e4ssw\u00f6rd"}});
  const std::string body = std::string(kTraceBodyPreviewBytes - 6, 'x') + "p\u00e4ssw\u00f6rd tail";
  const std::string answer = "\"" + std::string(191, 'x') + "p\u00e4ssw\u00f6rd\"";
  auto redacted = [&](std::shared_ptr<const SettingsMask> settings) {
    TraceEvent event{
        .bodyBytes = static_cast<std::int64_t>(body.size()), .body = traceBodyPreview(body), .preview = answer};
    TraceRedaction(std::move(settings)).apply(event);
    return event;
  };
  const TraceEvent masked = redacted(mask);
  EXPECT_EQ(masked.body, std::string(kTraceBodyPreviewBytes - 6, 'x'));
  EXPECT_EQ(masked.preview, "\"" + std::string(191, 'x') + "(settin\u2026");
  const TraceEvent plain = redacted(nullptr);
  EXPECT_EQ(plain.body, body.substr(0, kTraceBodyPreviewBytes));
  EXPECT_EQ(plain.preview, "\"" + std::string(191, 'x') + "p\u00e4ssw\u00f6r\u2026");
}

// Each text field takes its rule: URLs and error sentences lose their credential query values,
// credential headers their values, every other text only the settings values; numbers stay.
TEST(TraceRedaction, AppliesToEveryTextFieldOfAnEvent) {
  const std::string secret = "Zq8vLmN3pR";
  const std::string setting = "(setting token)";
  TraceEvent event{
      .event = "request",
      .id = 7,
      .text = "log " + secret,
      .method = secret,
      .url = "https://x.test/u/" + secret + "?sig=abc&n=1",
      .status = 200,
      .headers = TraceEvent::HeaderList{{"Authorization", "Bearer " + secret},
                                        {"Location", "https://y.test/?token=abc&to=" + secret},
                                        {"X-" + secret, "v " + secret}},
      .bodyBytes = 3,
      .path = "/tmp/" + secret,
      .upload = secret,
      .field = secret,
      .fields = std::vector<std::string>{secret, "caption"},
      .error = "The request to https://x.test/?key=k1 failed: " + secret + ".",
      .stack = "at " + secret,
      .valueType = secret,
  };
  const TraceEvent original = event;
  TraceRedaction(std::make_shared<const SettingsMask>(std::map<std::string, std::string>{{"token", secret}}))
      .apply(event);
  const TraceEvent expected{
      .event = "request",
      .id = 7,
      .text = "log " + setting,
      .method = setting,
      .url = "https://x.test/u/" + setting + "?sig=(hidden, 3 characters)&n=1",
      .status = 200,
      .headers = TraceEvent::HeaderList{{"Authorization", "(hidden, 17 characters)"},
                                        {"Location", "https://y.test/?token=(hidden, 3 characters)&to=" + setting},
                                        {"X-" + setting, "v " + setting}},
      .bodyBytes = 3,
      .path = "/tmp/" + setting,
      .upload = setting,
      .field = setting,
      .fields = std::vector<std::string>{setting, "caption"},
      .error = "The request to https://x.test/?key=(hidden, 2 characters) failed: " + setting + ".",
      .stack = "at " + setting,
      .valueType = setting,
  };
  auto texts = [](const TraceEvent& e) {
    return std::vector<std::optional<std::string>>{e.text,  e.method, e.url,   e.path,     e.upload,
                                                   e.field, e.error,  e.stack, e.valueType};
  };
  EXPECT_EQ(texts(event), texts(expected));
  EXPECT_EQ(event.headers, expected.headers);
  EXPECT_EQ(event.fields, expected.fields);
  EXPECT_EQ(event, expected);  // the numbers too

  // Without settings only the credentials go.
  TraceEvent plain = original;
  TraceRedaction().apply(plain);
  EXPECT_EQ(plain.text, original.text);
  EXPECT_EQ(plain.url, "https://x.test/u/" + secret + "?sig=(hidden, 3 characters)&n=1");
  EXPECT_EQ((*plain.headers)[0].second, "(hidden, 17 characters)");
  EXPECT_EQ((*plain.headers)[2], (*original.headers)[2]);
}

TEST(TruncatedPreview, KeepsUpToTheLimitInCodePointsAndEndsACutWithAnEllipsis) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc", "abc"},
      {"abcde", "abcde"},
      {"abcdef", "abcd\u2026"},
      // Code points are counted, not bytes, and none is split.
      {"\u00e4\u00f6\u00fc\u00df\u00e9", "\u00e4\u00f6\u00fc\u00df\u00e9"},
      {"\u00e4\u00f6\u00fc\u00df\u00e9x", "\u00e4\u00f6\u00fc\u00df\u2026"},
      {"a\U0001F600b\U0001F600cd", "a\U0001F600b\U0001F600\u2026"},
  };
  for (const auto& [text, preview] : cases) EXPECT_EQ(truncatedPreview(text, 5), preview) << text;
  EXPECT_EQ(truncatedPreview("ab", 1), "\u2026");
}

// Calls `visit(text)` for each text the event holds, found by the types of its fields: a text, a
// list of texts, a header's name and value. The event's name is the worker's own word and is left
// out. With `fill`, each text is first made present: one per text field, two per list, one header.
template <typename Visit>
void forEachText(TraceEvent& event, bool fill, Visit visit) {
  forEachField<TraceEvent>([&](const auto& field) {
    auto& member = event.*field.member;
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
      if (fill) member.emplace();
      if (member) visit(*member);
    } else if constexpr (std::is_same_v<Member, std::optional<std::vector<std::string>>>) {
      if (fill) member.emplace(2);
      if (member) {
        for (std::string& text : *member) visit(text);
      }
    } else if constexpr (std::is_same_v<Member, std::optional<TraceEvent::HeaderList>>) {
      if (fill) member.emplace(1);
      if (member) {
        for (auto& [name, value] : *member) {
          visit(name);
          visit(value);
        }
      }
    }
  });
}

// Whatever field a settings value stands in, the trace shows the setting's name in its place.
TEST(TraceRedaction, MasksASettingsValueInEveryTextOfAnEvent) {
  const std::string secret = "Sekr3tValue42";
  TraceEvent event{.event = kTraceResponse};
  std::size_t filled = 0;
  forEachText(event, true, [&](std::string& text) {
    text = "at-" + secret + "-end";
    ++filled;
  });
  TraceRedaction(std::make_shared<const SettingsMask>(std::map<std::string, std::string>{{"pw", secret}})).apply(event);
  std::size_t shown = 0;
  forEachText(event, false, [&](const std::string& text) {
    EXPECT_EQ(text, "at-(setting pw)-end");
    ++shown;
  });
  EXPECT_EQ(shown, filled);
}

}  // namespace
}  // namespace tessary
