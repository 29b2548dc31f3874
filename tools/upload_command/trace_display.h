#pragma once

// What tessary-upload makes of a run's trace events: console lines printed the moment they are
// logged, every event as one readable line with -v, and what the final report needs of them (the
// place of the exception behind a failure, the invalid answer, the size of the upload under way).
// Used from one thread only.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tessary/protocol/worker_records.h>

namespace tessary {

class TraceDisplay {
 public:
  // Lines go to `output`; on a terminal with control characters shown visibly. `beforeLine` runs
  // before each line is written (so that a progress bar can make room); `scriptName` names the
  // script in places ("upload.js:4:7").
  TraceDisplay(std::FILE* output, bool toTerminal, bool verbose, std::string scriptName,
               std::function<void()> beforeLine = {});

  void show(const TraceEvent& event);

  // How many console lines have been printed live; the result's logs beyond them have not.
  std::size_t consoleLinesShown() const { return consoleLinesShown_; }
  // `message` with "SCRIPT:LINE:COLUMN: " inserted before the text of the latest exception that
  // ends it; the message unchanged when none does or the engine gave no line.
  std::string withExceptionPlace(const std::string& message) const;
  // What the entry function answered when it was not a URL ("undefined", "object {…}"); none when
  // no returned event came.
  const std::optional<std::string>& returned() const { return returned_; }
  // The size of the latest upload's body, or the progress total it gave: what progress fractions
  // are fractions of.
  std::optional<std::int64_t> uploadBytes() const { return uploadBytes_; }

  // The readable line of an event as -v shows it, without a line feed.
  std::string describe(const TraceEvent& event) const;

 private:
  std::string place(const TraceEvent& exception) const;
  void writeLine(std::string_view text);

  std::FILE* output_;
  bool toTerminal_;
  bool verbose_;
  std::string scriptName_;
  std::function<void()> beforeLine_;
  std::size_t consoleLinesShown_ = 0;
  std::optional<TraceEvent> lastException_;
  std::optional<std::string> returned_;
  std::optional<std::int64_t> uploadBytes_;
};

}  // namespace tessary
