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

int terminalColumns(std::FILE* output) {
  winsize size{};
  if (ioctl(fileno(output), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int percentOf(double fraction) {
  return static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0));
}

std::string elapsedText(std::chrono::steady_clock::duration elapsed) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* output, bool terminal, std::chrono::steady_clock::time_point start)
    : output_(output), terminal_(terminal), start_(start) {}

std::string ProgressDisplay::barText(double fraction, std::chrono::steady_clock::duration elapsed, int columns) {
  char tail[48];
  std::snprintf(tail, sizeof tail, "] %3d%%  %s", percentOf(fraction), elapsedText(elapsed).c_str());
  int width = std::clamp(columns - 1 - static_cast<int>(std::string_view(tail).size()) - 1, 10, 60);
  int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * width));
  std::string bar;
  bar.reserve(static_cast<std::size_t>(width) + sizeof tail);
  bar += '[';
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '.');
  bar += tail;
  return bar;
}

void ProgressDisplay::update(double fraction) {
  if (finished_) return;
  fraction_ = fraction;
  if (terminal_) {
    draw();
    return;
  }
  int percent = percentOf(fraction);
  if (percent == lastPercentPrinted_) return;
  lastPercentPrinted_ = percent;
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::fprintf(output_, "tessary-upload: progress %d%% after %.1f s\n", percent, elapsed);
  std::fflush(output_);
}

void ProgressDisplay::tick() {
  if (!terminal_ || finished_) return;
  if (drawn_ || std::chrono::steady_clock::now() - start_ >= kQuietRunBarDelay) draw();
}

void ProgressDisplay::draw() {
  std::string bar = barText(fraction_.value_or(0.0), std::chrono::steady_clock::now() - start_,
                            terminalColumns(output_));
  // Carriage return and erase-line: the bar is redrawn in place.
  std::fprintf(output_, "\r\x1b[K%s", bar.c_str());
  std::fflush(output_);
  drawn_ = true;
}

void ProgressDisplay::finish() {
  if (finished_) return;
  if (drawn_) {
    draw();
    std::fputc('\n', output_);
    std::fflush(output_);
  }
  finished_ = true;
}

}  // namespace tessary
