#include "upload_command/reporter.h"

#include <unistd.h>

#include <string.h>

#include <cstdio>

#include "base/terminal_text.h"
#include "upload_command/exit_status.h"

namespace tessary {

namespace {

void writeLine(std::string_view message) {
  const std::string line = "tessary-upload: " + terminalSafeTextOn(STDERR_FILENO, message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void Reporter::failure(std::string_view message) {
  lastFailure_ = std::string(message);
  writeLine(message);
}

void Reporter::note(std::string_view message) { writeLine(message); }

int Reporter::failed(const Status& status) {
  failure(status.message());
  return exitStatusOf(status);
}

int Reporter::usage(std::string_view message, std::string_view command) {
  failure(std::string(message) + " (see tessary-upload " + (command.empty() ? "" : std::string(command) + " ") +
          "--help)");
  return kExitUsage;
}

int Reporter::interrupted(int signal, std::string_view what) {
  const char* name = sigabbrev_np(signal);
  failure("interrupted by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(signal)) + ": " +
          std::string(what));
  return 128 + signal;
}

int Reporter::uploadEnded(const RunOutcome& outcome, const UploadCommandOptions& options) {
  if (outcome.signal) {
    return interrupted(*outcome.signal, outcome.resumable ? "the upload was cancelled; the same command resumes it"
                                                          : "the upload was cancelled");
  }
  if (outcome.nothingToUpload) {
    failure(outcome.failure.message());
    return kExitNothingToUpload;
  }
  if (!outcome.failure.ok() || !outcome.output) {
    const int status = failed(outcome.failure);
    if (outcome.resumable) note("the same command resumes the upload");
    return status;
  }
  if (!outcome.answered()) {
    if (options.json) {
      keepFailure(outcome.scriptFailure);
    } else {
      failure(outcome.scriptFailure);
    }
    if (outcome.resumable) note("the same command resumes the upload");
    return kExitFailure;
  }
  if (options.json) return kExitSuccess;
  const WorkerOutput& output = *outcome.output;
  if (!looksLikeUrl(*output.url)) {
    failure("warning: the answer does not look like a URL (http:// or https:// at its start, no white space or "
            "control character), but the script gave it");
  }
  // The answer as the server chose it, to a pipe; a terminal gets its control characters escaped.
  const std::string shown = terminalSafeTextOn(STDOUT_FILENO, *output.url) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
  // The links a script reported beside the URL, for the person; the history keeps them too.
  for (const auto& [label, link] :
       {std::pair{"Thumbnail URL: ", &output.thumbnailURL}, std::pair{"Deletion URL: ", &output.deletionURL}}) {
    if (!*link) continue;
    const std::string text = label + forStandardError(**link) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  return kExitSuccess;
}

int Reporter::deletionEnded(const RunOutcome& outcome, std::string_view subject) {
  if (outcome.signal) {
    return interrupted(*outcome.signal, outcome.workerStarted ? "the deletion was cancelled" : "nothing was deleted");
  }
  if (!outcome.failure.ok() || !outcome.output) return failed(outcome.failure);
  const WorkerOutput& output = *outcome.output;
  if (!output.errorKind) return kExitSuccess;
  if (*output.errorKind == errorKindName(ErrorKind::missingDeleteFunction)) {
    failure(std::string(subject) + " cannot delete: it defines no deleteUpload function");
    return kExitUsage;
  }
  failure(outcome.scriptFailure);
  return kExitFailure;
}

int Reporter::copyEnded(const CopyOutcome& copy, const std::optional<int>& signal) {
  if (signal) return interrupted(*signal, "the URL was not copied");
  failure(copy.sentence);
  return copy.copied ? kExitSuccess : kExitNotCopied;
}

DesktopNotification Reporter::notificationOf(int exitStatus, const RunOutcome& outcome,
                                             const std::optional<CopyOutcome>& copy) const {
  if (!outcome.answered()) return {"Upload failed", terminalSafeText(lastFailure_)};
  const std::string& url = *outcome.output->url;
  if (!copy) return {"Uploaded", url};
  if (exitStatus == kExitNotCopied) return {"Uploaded, not copied", url + "\n" + copy->sentence};
  return {"Uploaded and copied", url};
}

bool looksLikeUrl(std::string_view answer) {
  const bool scheme = answer.starts_with("http://") || answer.starts_with("https://");
  // terminalSafeText changes exactly the control characters.
  return scheme && answer.find(' ') == std::string_view::npos && terminalSafeText(answer).size() == answer.size() &&
         answer.find('\t') == std::string_view::npos;
}

std::string forStandardError(std::string_view text) { return terminalSafeTextOn(STDERR_FILENO, text); }

}  // namespace tessary
