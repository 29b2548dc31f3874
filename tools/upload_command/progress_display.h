#pragma once

// Shows a run's progress on standard error: a bar redrawn in place on a terminal, a plain line per
// percent step otherwise (so that logs stay readable). Used from one thread only.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace tessary {

class ProgressDisplay {
 public:
  // `terminal` selects the bar; `output` is where it is drawn.
  ProgressDisplay(std::FILE* output, bool terminal, std::chrono::steady_clock::time_point start);

  // A progress fraction from the worker.
  void update(double fraction);
  // Called now and then while the run goes on, so the elapsed time keeps moving on a terminal.
  void tick();
  // Ends the bar's line before other text is written. Nothing more is drawn afterwards.
  void finish();

  // The bar as drawn, `columns` wide at most: "[#####.....]  50%  0:03".
  static std::string barText(double fraction, std::chrono::steady_clock::duration elapsed, int columns);

 private:
  void draw();

  std::FILE* output_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  std::optional<double> fraction_;
  int lastPercentPrinted_ = -1;
  bool drawn_ = false;
  bool finished_ = false;
};

}  // namespace tessary
