#include "upload_command/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace tessary {
namespace {

// A run without progress lines (plain HTTP only) shows the bar after this long, so a terminal
// still sees that something is going on.
constexpr auto kQuietRunBarDelay = std::chrono::milliseconds(500);
// The rate needs this much sending behind it before the time left means anything.
constexpr double kShortestRateSeconds = 0.2;

int terminalColumns(std::FILE* output) {
  winsize size{};
  if (ioctl(fileno(output), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int percentOf(double fraction) { return static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0)); }

std::string clockText(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* output, bool terminal, Clock::time_point start)
    : output_(output), terminal_(terminal), start_(start) {}

std::string ProgressDisplay::sizeText(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, unit >= 3 ? "%.2f %s" : "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::string ProgressDisplay::barText(const Reading& reading, int columns) {
  const double fraction = std::clamp(reading.fraction, 0.0, 1.0);
  const double elapsed = std::chrono::duration<double>(reading.elapsed).count();
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", percentOf(fraction));
  std::string tail = std::string("] ") + percent;
  if (reading.totalBytes && *reading.totalBytes > 0) {
    const double total = static_cast<double>(*reading.totalBytes);
    if (fraction >= 1.0) {
      tail += "  " + sizeText(total) + (reading.ended ? " in " : "  waiting for the server's answer  ") +
              clockText(elapsed);
    } else {
      const double sent = fraction * total;
      tail += "  " + sizeText(sent) + " / " + sizeText(total);
      if (!reading.ended && reading.sendingSeconds && *reading.sendingSeconds >= kShortestRateSeconds && sent > 0) {
        const double rate = sent / *reading.sendingSeconds;
        tail += "  " + sizeText(rate) + "/s  " + clockText((total - sent) / rate) + " left";
      } else {
        tail += "  " + clockText(elapsed);
      }
    }
  } else {
    tail += "  " + clockText(elapsed);
  }
  const int width = std::clamp(columns - 1 - static_cast<int>(tail.size()) - 1, 10, 60);
  const int filled = static_cast<int>(std::lround(fraction * width));
  std::string bar;
  bar.reserve(static_cast<std::size_t>(width) + tail.size() + 1);
  bar += '[';
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '.');
  bar += tail;
  return bar;
}

void ProgressDisplay::setTotalBytes(std::optional<std::int64_t> totalBytes) {
  if (totalBytes != totalBytes_) firstProgress_.reset();
  totalBytes_ = totalBytes;
}

void ProgressDisplay::update(double fraction) {
  if (finished_) return;
  fraction_ = fraction;
  if (!firstProgress_) firstProgress_ = Clock::now();
  if (terminal_) {
    draw();
    return;
  }
  int percent = percentOf(fraction);
  if (percent == lastPercentPrinted_) return;
  lastPercentPrinted_ = percent;
  auto elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  std::fprintf(output_, "tessary-upload: progress %d%% after %.1f s\n", percent, elapsed);
  std::fflush(output_);
}

void ProgressDisplay::tick() {
  if (!terminal_ || finished_) return;
  if (drawn_ || Clock::now() - start_ >= kQuietRunBarDelay) draw();
}

void ProgressDisplay::interrupt() {
  if (!onScreen_) return;
  std::fputs("\r\x1b[K", output_);
  std::fflush(output_);
  onScreen_ = false;
}

void ProgressDisplay::draw() {
  const auto now = Clock::now();
  Reading reading{fraction_.value_or(0.0), now - start_, totalBytes_, std::nullopt, finished_};
  if (firstProgress_) reading.sendingSeconds = std::chrono::duration<double>(now - *firstProgress_).count();
  const std::string bar = barText(reading, terminalColumns(output_));
  // Carriage return and erase-line: the bar is redrawn in place.
  std::fprintf(output_, "\r\x1b[K%s", bar.c_str());
  std::fflush(output_);
  drawn_ = true;
  onScreen_ = true;
}

void ProgressDisplay::finish() {
  if (finished_) return;
  finished_ = true;
  if (drawn_) {
    draw();
    std::fputc('\n', output_);
    std::fflush(output_);
  }
}

}  // namespace tessary
