#pragma once

// What tessary-upload says of its own: every "tessary-upload: ..." line on standard error, the URL
// on standard output, and the notification of a run. The steps of a command return values; one
// Reporter turns them into lines. Used from one thread.

#include <optional>
#include <string>
#include <string_view>

#include <tessary/base/status.h>
#include "upload_command/clipboard.h"
#include "upload_command/desktop_notification.h"
#include "upload_command/run_steps.h"

namespace tessary {

class Reporter {
 public:
  // "tessary-upload: MESSAGE" on standard error, its control characters escaped on a terminal.
  // A failure is kept as the reason the run's notification gives.
  void failure(std::string_view message);
  // A line that is no failure (a warning, what a run did): the notification still tells the failure.
  void note(std::string_view message);
  // A failed step's line; returns the exit status the Status stands for.
  int failed(const Status& status);
  // A usage error's line, "MESSAGE (see tessary-upload [COMMAND] --help)"; returns kExitUsage.
  int usage(std::string_view message, std::string_view command = {});

  // The last failure's line, for the notification; empty when none was said.
  const std::string& lastFailure() const { return lastFailure_; }
  // Keeps `message` as the failure without printing it (with --json the lines said it already).
  void keepFailure(std::string message) { lastFailure_ = std::move(message); }

  // What an upload run ended with, said: the URL alone on standard output (byte for byte to a
  // pipe, escaped on a terminal) with the links the script reported on standard error, or the
  // failure, the cancellation or the empty capture in one line, and whether the same command
  // resumes it. With --json the worker's lines said it all. Returns the exit status.
  int uploadEnded(const RunOutcome& outcome, const UploadCommandOptions& options);
  // What a deletion run ended with; `subject` names what ran. Returns the exit status.
  int deletionEnded(const RunOutcome& outcome, std::string_view subject);
  // What --copy did with the URL; returns the exit status the run ends with after it.
  int copyEnded(const CopyOutcome& copy, const std::optional<int>& signal);
  // "interrupted by SIGINT: WHAT", and the status a shell reports for it (the signal then ends the
  // process).
  int interrupted(int signal, std::string_view what);

  // The notification of an upload run that ended with `exitStatus`: its URL and what became of its
  // copy, or the last failure's line.
  DesktopNotification notificationOf(int exitStatus, const RunOutcome& outcome,
                                     const std::optional<CopyOutcome>& copy) const;

 private:
  std::string lastFailure_;
};

// True when `answer` reads as a URL: it starts with http:// or https:// and holds no white space
// and no control character. The worker never checks; the command warns, and copies or opens only a
// URL.
bool looksLikeUrl(std::string_view answer);

// A text that a script, a server or a file chose, for a line on standard error: escaped when that
// is a terminal.
std::string forStandardError(std::string_view text);

}  // namespace tessary
