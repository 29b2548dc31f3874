/*
 * Deletes one upload recorded in the history from its host, or opens its deletion link in the
 * browser. The words are parsed through an option table into one struct, the target is looked up
 * as an ID or a URL, and the entry found decides what runs: its destination, its .sxcu file or its
 * script. The history is marked only after that run reported success. With --open the command
 * returns before any run is set up, and the entry stays unmarked.
 */
#include "upload_command/delete_command.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include <tessary/client/child_process.h>
#include <tessary/protocol/worker_records.h>
#include "base/terminal_text.h"
#include "files/user_directories.h"
#include "history/history_store.h"
#include "upload_command/command.h"
#include "upload_command/destination_resolution.h"
#include "upload_command/exit_status.h"
#include "upload_command/history_record.h"
#include "upload_command/interrupt_signals.h"
#include "upload_command/reporter.h"
#include "upload_command/run_steps.h"

namespace tessary {
namespace {

const char kHelpHead[] =
    "usage: tessary-upload delete ID|URL [--open] [--set NAME=VALUE]... [--settings FILE] [-v]\n"
    "\n"
    "Deletes an upload of the history (its ID, or its URL for the newest of that URL) from its host:\n"
    "the destination's script runs again, with its kept settings and secrets, and its deleteUpload\n"
    "function is given the upload's URL, thumbnail and deletion links and the details the script\n"
    "reported for it. An upload of an explicit SCRIPT.js or CONFIG.sxcu runs that file again; give\n"
    "its settings with --set or --settings, as for the upload. Once the script answered, the upload\n"
    "is marked (deleted) in the history. A .sxcu host deletes by its deletion link, so an upload\n"
    "without one cannot be deleted from here.\n"
    "\n";

const char kHelpTail[] =
    "exit status: 0 when the upload was deleted (or its link opened), 1 when the deletion failed\n"
    "(the script's reason is printed) or the history cannot be read or written, 2 on a usage error,\n"
    "an unknown or already deleted upload, or a destination that cannot delete it.\n";

// How long xdg-open may take to hand the link to the browser before it is killed.
constexpr std::chrono::seconds kOpenWait{10};

// Filled by the rows of kOptions, except target, which is the one positional word. run holds just
// what the command line gave until the entry found adds the destination, script or .sxcu file.
struct DeleteArguments {
  std::string target;  // ID or URL
  bool open = false;
  bool help = false;
  UploadCommandOptions run;
};

// Each row joins what help and completion show to the function that stores the value. The size is
// written out: a row too many does not compile, while a size too large leaves an empty row at the
// end.
const std::array<Option<DeleteArguments>, 6> kOptions = {{
    {{"--open", 0, "",
      "open the upload's deletion link in the browser (xdg-open) instead, for\nhosts whose link is a page that asks to "
      "confirm; the history is not\nmarked (forget the entry with history --forget ID once it is deleted)"},
     [](DeleteArguments& parsed, std::string_view) {
       parsed.open = true;
       return Status();
     }},
    {{"--set", 0, "NAME=VALUE", "a setting for the script, over the destination's own"},
     [](DeleteArguments& parsed, std::string_view value) { return addSetting(value, parsed.run.settings); }},
    {{"--settings", 0, "FILE", "settings from FILE, a JSON object of strings; --set wins over it",
      ValueCompletion::file},
     [](DeleteArguments& parsed, std::string_view value) {
       parsed.run.settingsPath = std::string(value);
       return Status();
     }},
    {{"--worker", 0, "PATH", "the worker to run", ValueCompletion::file},
     [](DeleteArguments& parsed, std::string_view value) {
       parsed.run.workerPath = std::string(value);
       return Status();
     }},
    {{"--verbose", 'v', "", "print every step of the run on standard error"},
     [](DeleteArguments& parsed, std::string_view) {
       parsed.run.verbose = true;
       return Status();
     }},
    {{"--help", 'h', "", "show this text", ValueCompletion::none, true},
     [](DeleteArguments& parsed, std::string_view) {
       parsed.help = true;
       return Status();
     }},
}};

// Messages name entries and links a history file holds, which anyone who could write it chose.
void complain(Reporter& reporter, const std::string& message) { reporter.failure(terminalSafeText(message)); }

// Opens `url` with xdg-open, waiting kOpenWait at most.
int openInBrowser(const std::string& url, Reporter& reporter) {
  // Only a web link: xdg-open would run whatever handles another scheme, or read an option.
  if (!looksLikeUrl(url)) {
    complain(reporter,
             "the deletion link is no http:// or https:// URL, so it is not opened: " + terminalSafeText(url));
    return kExitUsage;
  }
  ChildProcessOptions options;
  options.arguments = {url};
  options.errors = ErrorStream::capture;
  auto started = ChildProcess::start("xdg-open", std::move(options));
  if (!started.ok()) {
    complain(reporter, "cannot run xdg-open: " + started.status().message());
    return kExitFailure;
  }
  ChildProcess& process = **started;
  const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
  // The deadline is looked at only after a step that left xdg-open unfinished, so an end seen by
  // the last step still counts even if the ten seconds are over by then.
  while (!process.step(std::chrono::milliseconds(100))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      complain(reporter,
               "xdg-open did not finish within " + std::to_string(kOpenWait.count()) + " seconds and was killed");
      return kExitFailure;
    }
  }
  // end() is read only once step has returned true. Both numbers must be zero, because a process
  // ended by a signal has no exit code of its own to judge by.
  if (process.end()->exitCode != 0 || process.end()->signal != 0) {
    complain(reporter, "xdg-open " + process.end()->description() + " and did not open the deletion link");
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

// The middle part is made from kOptions, so a new row appears by itself, while the usage line in
// kHelpHead has to be changed by hand.
std::string deleteCommandHelp() {
  return kHelpHead + std::string("options:\n") + optionsHelp(infosOf(kOptions)) + "\n" + kHelpTail;
}

std::vector<OptionInfo> deleteCommandOptions() { return infosOf(kOptions); }

int runDeleteCommand(const std::vector<std::string>& arguments, std::span<const Command>) {
  Reporter reporter;
  DeleteArguments command;
  auto positional = parseOptions(kOptions, arguments, "delete", command);
  if (!positional.ok()) return reporter.usage(positional.status().message(), "delete");
  // Answered before the positional words are counted, so `delete --help` works without an ID.
  if (command.help) {
    std::fputs(deleteCommandHelp().c_str(), stdout);
    return kExitSuccess;
  }
  if (positional->size() != 1) return reporter.usage("delete takes one ID or URL", "delete");
  command.target = positional->front();
  // Opened only once the words are in order, so a usage error does not touch the history.
  auto store = openHistory();
  if (!store.ok()) return reporter.failed(store.status());
  // An ID, else the newest upload of that URL; only the lines that hold the text are read.
  std::optional<HistoryEntry> byId;
  std::optional<HistoryEntry> byUrl;
  auto skipped = store->visitNewestFirst(
      [&](HistoryEntry&& entry) {
        // An ID match ends the walk at once. A URL match does not, because an older entry may
        // still have the target as its ID, and the ID wins.
        if (entry.id == command.target) {
          byId = std::move(entry);
          return false;
        }
        // The walk goes from newest to oldest, so the first match is the newest: if two entries
        // hold the same URL, the later upload is kept and the earlier one passed over. Nothing
        // reads entry after the move.
        if (!byUrl && entry.url == command.target) byUrl = std::move(entry);
        return true;
      },
      HistoryLineFilter{command.target, false});
  if (!skipped.ok()) {
    complain(reporter, skipped.status().message());
    return kExitFailure;
  }
  sayLinesSkipped(*store, *skipped, reporter);
  if (!byId && !byUrl) {
    return reporter.usage("the history holds no upload " + terminalSafeText(command.target), "delete");
  }
  // Refers into byId or byUrl, so neither may be moved from or reset while entry is in use, which
  // is until markDeleted at the end.
  const HistoryEntry& entry = byId ? *byId : *byUrl;
  // Stands before the --open branch, so the link of an upload already marked deleted is not opened
  // either.
  if (entry.deleted) {
    complain(reporter, entry.id + " was deleted already, at " + entry.deleted.value());
    return kExitUsage;
  }
  if (command.open) {
    if (!entry.deletionURL) {
      complain(reporter, terminalSafeText(entry.uploadedThrough()) + " gave no deletion link for " + entry.id +
                             ", so none can be opened");
      return kExitUsage;
    }
    const int status = openInBrowser(*entry.deletionURL, reporter);
    if (status == kExitSuccess) {
      // A notice rather than an error: the status returned stays 0. It names the --forget command
      // because this path leaves the entry as it is.
      complain(reporter, "the deletion link of " + entry.id + " was opened in the browser; once it is deleted there, " +
                             "tessary-upload history --forget " + entry.id + " drops it from the history");
    }
    return status;
  }

  UploadCommandOptions run = std::move(command.run);
  if (entry.destination) {
    run.destination = entry.destination;
    auto configuration = configDirectory();
    if (!configuration.ok()) {
      // Rebuilt as an ioError whatever the first code was, since reporter.failed picks the exit
      // status by the code. An invalidArgument message is passed on as it stands; others first get
      // words saying what was looked for.
      return reporter.failed(
          Status::ioError(configuration.status().code() == StatusCode::invalidArgument
                              ? configuration.status().message()
                              : "cannot find the configuration directory: " + configuration.status().message()));
    }
    // run is moved away here and holds nothing dependable until the resolved one is assigned back
    // below.
    auto resolved = resolveDestinationRun(*configuration, std::move(run));
    if (!resolved.ok()) return reporter.failed(resolved.status());
    run = std::move(resolved).value();
  } else if (entry.sxcu) {
    run.sxcuPath = entry.sxcu;
  } else {
    // The last of the three kinds: an entry that reaches this line has to hold a script.
    run.scriptPath = *entry.script;
  }
  // What a .sxcu host publishes for deleting is its deletion link, and nothing else.
  if (run.sxcuPath && !entry.deletionURL) {
    complain(reporter, terminalSafeText(entry.uploadedThrough()) + " gave no deletion link for " + entry.id +
                           ", so it cannot be deleted from here");
    return kExitUsage;
  }
  WorkerDeleteRequest request{entry.url, entry.thumbnailURL, entry.deletionURL, entry.deleteWith};
  InterruptSignals signals;
  const RunOutcome outcome = runDeletion(run, request, signals);
  const int status = reporter.deletionEnded(outcome, runSubject(run));
  // The outcome is reported first; then a signal received during the run ends the process here,
  // before the history is marked. Without a signal the function goes on.
  signals.endByReceivedSignal();
  if (status != kExitSuccess) return status;
  // Marked by ID, not by URL, because several entries may share a URL and only this one was
  // deleted. A failure here gives exit status 1 although the host has already dropped the upload.
  if (Status marked = store->markDeleted(entry.id, std::chrono::system_clock::now()); !marked.ok()) {
    complain(reporter, entry.url + " was deleted, but the history could not be marked: " + marked.message());
    return kExitFailure;
  }
  const std::string line = "deleted " + terminalSafeText(entry.url) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output is buffered, so a full disk or a closed pipe may show only at the flush; the status is
  // then 1 even though the upload is deleted and marked.
  return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace tessary
