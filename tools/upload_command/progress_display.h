#pragma once

// Shows a run's progress on standard error: a bar redrawn in place on a terminal, otherwise a plain
// line whenever the whole percent of a fraction the worker reported has risen (so that logs stay
// readable). Used from one thread only.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tessary {

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  // `terminal` selects the bar; `output` is where it is drawn.
  ProgressDisplay(std::FILE* output, bool terminal, Clock::time_point start);

  // The size of the body under way, when known: the bar then counts bytes, the rate and the time
  // left.
  void setTotalBytes(std::optional<std::int64_t> totalBytes);
  // A progress fraction from the worker.
  void update(double fraction);
  // Called now and then while the run goes on, so the elapsed time keeps moving on a terminal.
  void tick();
  // Clears the bar's line so that another line can be written; the next update or tick draws it
  // again below.
  void interrupt();
  // Draws the bar a last time as a run that has ended and ends its line, before other text is
  // written. Nothing more is drawn afterwards.
  void finish();

  // What the bar shows besides itself.
  struct Reading {
    double fraction = 0;
    Clock::duration elapsed{};
    std::optional<std::int64_t> totalBytes;
    // Seconds that sending has taken so far, from the first progress line; the rate's base.
    std::optional<double> sendingSeconds;
    // The run is over: nothing is waited for any more, and no time is left.
    bool ended = false;
  };
  // The bar as drawn, `columns` wide at most: "[#####.....]  50%  0:03" with a known size
  // "[###......]  30%  3.0 MiB / 10.0 MiB  1.5 MiB/s  0:04 left", and once all is sent
  // "[##########] 100%  10.0 MiB  waiting for the server's answer  0:07"; once the run has ended
  // "[##########] 100%  10.0 MiB in 0:08" (or "[###.......]  30%  3.0 MiB / 10.0 MiB  0:08").
  static std::string barText(const Reading& reading, int columns);
  // "512 B", "1.5 KiB", "3.0 MiB", "2.00 GiB".
  static std::string sizeText(double bytes);

 private:
  void draw();

  std::FILE* output_;
  bool terminal_;
  Clock::time_point start_;
  std::optional<double> fraction_;
  std::optional<std::int64_t> totalBytes_;
  std::optional<Clock::time_point> firstProgress_;
  int lastPercentPrinted_ = -1;
  bool drawn_ = false;
  bool onScreen_ = false;  // the bar's line is the cursor's line
  bool finished_ = false;
};

}  // namespace tessary
