#include "run/trace.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace tessary {
namespace {

// The body and the preview are cut after the mask: a value the cut would split is not shown in
// part, and without settings the cut is what it always was.
TEST(TraceRedaction, CutsTheBodyAndThePreviewAfterMasking) {
  const auto mask = std::make_shared<const SettingsMask>(std::map<std::string, std::string>{{"pw", "p\u00e4ssw\u00f6rd"}});
  const std::string body = std::string(kTraceBodyPreviewBytes - 6, 'x') + "p\u00e4ssw\u00f6rd tail";
  const std::string answer = "\"" + std::string(191, 'x') + "p\u00e4ssw\u00f6rd\"";
  auto redacted = [&](std::shared_ptr<const SettingsMask> settings) {
    TraceEvent event{.bodyBytes = static_cast<std::int64_t>(body.size()), .body = traceBodyPreview(body), .preview = answer};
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

}  // namespace
}  // namespace tessary
