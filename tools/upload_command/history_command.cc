#include "upload_command/history_command.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <variant>

#include "base/ascii_case.h"
#include "base/secret_matcher.h"
#include "base/terminal_text.h"
#include "client/child_process.h"
#include "files/user_config.h"
#include "files/user_directories.h"
#include "history/history_store.h"
#include "protocol/worker_records.h"
#include "upload_command/destination_command.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

const char kHistoryHelp[] =
    "usage: tessary-upload history [-n N] [--json] [--search TEXT]\n"
    "       tessary-upload history --forget ID\n"
    "\n"
    "Every upload that answered with a URL is written to the history, one line each, in\n"
    "$XDG_STATE_HOME/tessary-upload/history.jsonl (default ~/.local/state/tessary-upload), readable\n"
    "by you alone: an ID, the time (UTC), the destination (or the SCRIPT.js or CONFIG.sxcu that ran),\n"
    "the file's name, size and SHA-256, the URL, and the thumbnail and deletion links and the\n"
    "details for deleting that the script reported. Settings and secrets are never written there.\n"
    "--no-history on a run, or {\"history\": false} in $XDG_CONFIG_HOME/tessary-upload/config.json,\n"
    "writes nothing.\n"
    "\n"
    "history prints the uploads newest first, one line each: ID, time, destination, file, URL, and\n"
    "(deleted) for one deleted with tessary-upload delete. Lines of the file that cannot be read\n"
    "(the end of a write cut short) are skipped, left in the file, and counted on standard error.\n"
    "\n"
    "options:\n"
    "  -n N           the newest N only\n"
    "  --search TEXT  only the uploads whose ID, destination, file name or links hold TEXT, in any\n"
    "                 letter case\n"
    "  --json         one JSON object per line, as stored, with \"deleted\": TIME once deleted\n"
    "  --forget ID    remove the upload ID from the history, and nothing from its host\n"
    "\n"
    "exit status: 0 on success, 1 when the history cannot be read or written, 2 on a usage error or\n"
    "an unknown ID.\n";

const char kDeleteHelp[] =
    "usage: tessary-upload delete ID|URL [--open] [--set NAME=VALUE]... [--settings FILE] [-v]\n"
    "\n"
    "Deletes an upload of the history (its ID, or its URL for the newest of that URL) from its host:\n"
    "the destination's script runs again, with its kept settings and secrets, and its deleteUpload\n"
    "function is given the upload's URL, thumbnail and deletion links and the details the script\n"
    "reported for it. An upload of an explicit SCRIPT.js or CONFIG.sxcu runs that file again; give\n"
    "its settings with --set or --settings, as for the upload. Once the script answered, the upload\n"
    "is marked (deleted) in the history. A .sxcu host deletes by its deletion link, so an upload\n"
    "without one cannot be deleted from here.\n"
    "\n"
    "options:\n"
    "  --open            open the upload's deletion link in the browser (xdg-open) instead, for\n"
    "                    hosts whose link is a page that asks to confirm; the history is not\n"
    "                    marked (forget the entry with history --forget ID once it is deleted)\n"
    "  --set NAME=VALUE  a setting for the script, over the destination's own\n"
    "  --settings FILE   settings from FILE, a JSON object of strings; --set wins over it\n"
    "  --worker PATH     the worker to run\n"
    "  -v, --verbose     print every step of the run on standard error\n"
    "\n"
    "exit status: 0 when the upload was deleted (or its link opened), 1 when the deletion failed\n"
    "(the script's reason is printed) or the history cannot be read or written, 2 on a usage error,\n"
    "an unknown or already deleted upload, or a destination that cannot delete it.\n";

// How long xdg-open may take to hand the link to the browser before it is killed.
constexpr std::chrono::seconds kOpenWait{10};

// Messages name entries and links a history file holds, which anyone who could write it chose.
void complain(const std::string& message) {
  std::fprintf(stderr, "tessary-upload: %s\n", terminalSafeText(message).c_str());
}

int usage(const std::string& message, const char* command) {
  complain(message + " (see tessary-upload " + command + " --help)");
  return kExitUsage;
}

Result<HistoryStore> openHistory() {
  auto directory = stateDirectory();
  if (!directory.ok()) return Status::ioError("cannot find the state directory: " + directory.status().message());
  return HistoryStore(*directory);
}

// The history's entries, the count of lines skipped said on standard error.
Result<std::vector<HistoryEntry>> readHistory(const HistoryStore& store) {
  auto read = store.read();
  if (!read.ok()) return read.status();
  if (read->skippedLines) {
    const bool one = read->skippedLines == 1;
    complain(std::to_string(read->skippedLines) + (one ? " line" : " lines") + " of " + store.file().string() +
             (one ? " could not be read and was" : " could not be read and were") +
             " skipped (left in the file as they are)");
  }
  return std::move(read->entries);
}

bool matches(const HistoryEntry& entry, const std::string& lowered) {
  for (const std::optional<std::string>& field :
       {std::optional<std::string>(entry.id), std::optional<std::string>(entry.ranWhat()),
        std::optional<std::string>(entry.fileName), std::optional<std::string>(entry.url), entry.thumbnailURL,
        entry.deletionURL}) {
    if (field && asciiLowered(*field).find(lowered) != std::string::npos) return true;
  }
  return false;
}

// Whether what the script reported beside the upload holds the value of a secret setting, in any
// form the worker's own messages would hide it in.
bool holdsSecret(const WorkerOutput& output, const std::vector<std::string>& secretValues) {
  std::vector<SecretValue> secrets;
  for (const std::string& value : secretValues) secrets.push_back(SecretValue{value, ""});
  const SecretMatcher matcher(secrets);
  std::vector<std::string_view> reported = {*output.url};
  if (output.thumbnailURL) reported.push_back(*output.thumbnailURL);
  if (output.deletionURL) reported.push_back(*output.deletionURL);
  if (output.deleteWith) {
    for (const auto& [name, value] : *output.deleteWith) {
      reported.push_back(name);
      reported.push_back(value);
    }
  }
  return std::any_of(reported.begin(), reported.end(), [&](std::string_view text) { return matcher.holdsAny(text); });
}

int listHistory(const std::vector<HistoryEntry>& entries, std::optional<std::size_t> newest, bool json,
                const std::optional<std::string>& search) {
  const std::string lowered = search ? asciiLowered(*search) : "";
  std::size_t shown = 0;
  for (auto entry = entries.rbegin(); entry != entries.rend() && (!newest || shown < *newest); ++entry) {
    if (search && !matches(*entry, lowered)) continue;
    ++shown;
    std::string line;
    if (json) {
      line = terminalSafeTextOn(STDOUT_FILENO, encodeHistoryEntry(*entry));
    } else {
      // Names and links others chose: no control character reaches a terminal, nor a line feed
      // splits an entry.
      line = terminalSafeText(entry->id + "  " + entry->time + "  " + entry->ranWhat() + "  " + entry->fileName + "  " +
                              entry->url + (entry->deleted ? "  (deleted)" : ""));
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
}

// Opens `url` with xdg-open, waiting kOpenWait at most.
int openInBrowser(const std::string& url) {
  // Only a web link: xdg-open would run whatever handles another scheme, or read an option.
  if (!looksLikeUrl(url)) {
    complain("the deletion link is no http:// or https:// URL, so it is not opened: " + terminalSafeText(url));
    return kExitUsage;
  }
  ChildProcessOptions options;
  options.arguments = {url};
  options.errors = ErrorStream::capture;
  auto started = ChildProcess::start("xdg-open", std::move(options));
  if (!started.ok()) {
    complain("cannot run xdg-open: " + started.status().message());
    return kExitFailure;
  }
  ChildProcess& process = **started;
  const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
  while (!process.step(std::chrono::milliseconds(100))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      complain("xdg-open did not finish within " + std::to_string(kOpenWait.count()) + " seconds and was killed");
      return kExitFailure;
    }
  }
  if (process.end()->exitCode != 0 || process.end()->signal != 0) {
    complain("xdg-open " + process.end()->description() + " and did not open the deletion link");
    return kExitFailure;
  }
  return kExitSuccess;
}

struct DeleteArguments {
  std::string target;  // ID or URL
  bool open = false;
  UploadCommandOptions run;
};

std::variant<DeleteArguments, UsageError, HelpRequested> parseDeleteArguments(
    const std::vector<std::string>& arguments) {
  DeleteArguments parsed;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      positional.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h") {
      return HelpRequested{};
    } else if (argument == "--open") {
      parsed.open = true;
    } else if (argument == "-v" || argument == "--verbose") {
      parsed.run.verbose = true;
    } else if (argument == "--set" || argument == "--settings" || argument == "--worker") {
      if (i + 1 >= arguments.size()) return UsageError{argument + " needs a value"};
      const std::string& value = arguments[++i];
      if (argument == "--settings") {
        parsed.run.settingsPath = value;
      } else if (argument == "--worker") {
        parsed.run.workerPath = value;
      } else if (auto error = addSetting(value, parsed.run.settings)) {
        return *error;
      }
    } else {
      return UsageError{"unknown option " + argument.substr(0, argument.find('=')) + " for delete"};
    }
  }
  if (positional.size() != 1) return UsageError{"delete takes one ID or URL"};
  parsed.target = positional[0];
  return parsed;
}

}  // namespace

const char* historyCommandHelp() { return kHistoryHelp; }
const char* deleteCommandHelp() { return kDeleteHelp; }

void recordUpload(const UploadCommandOptions& options, const WorkerOutput& output, const UploadedBytes& uploaded,
                  const std::vector<std::string>& secretValues) {
  if (holdsSecret(output, secretValues)) {
    complain("the upload is not written to the history: what the script reported beside it holds the value of a "
             "secret setting");
    return;
  }
  // Without a home there is nowhere to keep it, as there are no destinations.
  auto directory = stateDirectory();
  if (!directory.ok()) return;
  HistoryStore store(*directory);
  HistoryEntry entry;
  entry.id = newHistoryId();
  entry.time = utcTimestamp(std::chrono::system_clock::now());
  if (options.destination) {
    entry.destination = options.destination;
  } else {
    (options.sxcuPath ? entry.sxcu : entry.script) =
        fs::absolute(options.sxcuPath ? *options.sxcuPath : options.scriptPath).lexically_normal().string();
  }
  entry.fileName = uploaded.fileName;
  entry.size = uploaded.size;
  entry.sha256 = uploaded.sha256;
  entry.url = *output.url;
  entry.thumbnailURL = output.thumbnailURL;
  entry.deletionURL = output.deletionURL;
  entry.deleteWith = output.deleteWith;
  if (Status appended = store.append(entry); !appended.ok()) {
    complain("the upload is not written to the history: " + appended.message());
  }
}

bool historyByDefault() {
  const Result<bool>& history = UserConfig::ofThisUser().history;
  if (!history.ok()) {
    complain(terminalSafeText(history.status().message()) + "; the history is kept");
    return true;
  }
  return *history;
}

int runHistoryCommand(const std::vector<std::string>& arguments) {
  std::optional<std::size_t> newest;
  std::optional<std::string> search;
  std::optional<std::string> forget;
  bool json = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kHistoryHelp, stdout);
      return kExitSuccess;
    }
    if (argument == "--json") {
      json = true;
      continue;
    }
    if (argument != "-n" && argument != "--search" && argument != "--forget") {
      return usage(argument.starts_with("-") ? "unknown option " + argument + " for history"
                                             : "history takes no arguments but its options",
                   "history");
    }
    if (i + 1 >= arguments.size()) return usage(argument + " needs a value", "history");
    const std::string& value = arguments[++i];
    if (argument == "-n") {
      std::size_t count = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
      if (error != std::errc() || end != value.data() + value.size()) {
        return usage("-n takes a number of uploads", "history");
      }
      newest = count;
    } else {
      (argument == "--search" ? search : forget) = value;
    }
  }
  if (forget && (newest || search || json)) return usage("--forget ID goes alone", "history");
  auto store = openHistory();
  if (!store.ok()) {
    complain(store.status().message());
    return kExitFailure;
  }
  if (forget) {
    if (Status forgotten = store->forget(*forget); !forgotten.ok()) {
      complain(terminalSafeText(forgotten.message()));
      return forgotten.code() == StatusCode::invalidArgument ? kExitUsage : kExitFailure;
    }
    return kExitSuccess;
  }
  auto entries = readHistory(*store);
  if (!entries.ok()) {
    complain(entries.status().message());
    return kExitFailure;
  }
  return listHistory(*entries, newest, json, search);
}

int runDeleteCommand(const std::vector<std::string>& arguments) {
  auto parsed = parseDeleteArguments(arguments);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs(kDeleteHelp, stdout);
    return kExitSuccess;
  }
  if (auto* error = std::get_if<UsageError>(&parsed)) return usage(error->message, "delete");
  DeleteArguments& command = std::get<DeleteArguments>(parsed);
  auto store = openHistory();
  if (!store.ok()) {
    complain(store.status().message());
    return kExitFailure;
  }
  auto entries = readHistory(*store);
  if (!entries.ok()) {
    complain(entries.status().message());
    return kExitFailure;
  }
  // An ID, else the newest upload of that URL.
  auto found = std::find_if(entries->rbegin(), entries->rend(),
                            [&](const HistoryEntry& entry) { return entry.id == command.target; });
  if (found == entries->rend()) {
    found = std::find_if(entries->rbegin(), entries->rend(),
                         [&](const HistoryEntry& entry) { return entry.url == command.target; });
  }
  if (found == entries->rend()) {
    return usage("the history holds no upload " + terminalSafeText(command.target), "delete");
  }
  const HistoryEntry& entry = *found;
  if (entry.deleted) {
    complain(entry.id + " was deleted already, at " + entry.deleted.value());
    return kExitUsage;
  }
  if (command.open) {
    if (!entry.deletionURL) {
      complain(terminalSafeText(entry.ranWhat()) + " gave no deletion link for " + entry.id +
               ", so none can be opened");
      return kExitUsage;
    }
    const int status = openInBrowser(*entry.deletionURL);
    if (status == kExitSuccess) {
      complain("the deletion link of " + entry.id + " was opened in the browser; once it is deleted there, " +
               "tessary-upload history --forget " + entry.id + " drops it from the history");
    }
    return status;
  }

  UploadCommandOptions run = std::move(command.run);
  if (entry.destination) {
    run.destination = entry.destination;
    auto made = destinationRun(std::move(run));
    if (auto* status = std::get_if<int>(&made)) return *status;
    run = std::get<UploadCommandOptions>(std::move(made));
  } else if (entry.sxcu) {
    run.sxcuPath = entry.sxcu;
  } else {
    run.scriptPath = *entry.script;
  }
  // What a .sxcu host publishes for deleting is its deletion link, and nothing else.
  if (run.sxcuPath && !entry.deletionURL) {
    complain(terminalSafeText(entry.ranWhat()) + " gave no deletion link for " + entry.id +
             ", so it cannot be deleted from here");
    return kExitUsage;
  }
  WorkerDeleteRequest request{entry.url, entry.thumbnailURL, entry.deletionURL, entry.deleteWith};
  const int status = runDeletionCommand(run, request);
  if (status != kExitSuccess) return status;
  if (Status marked = store->markDeleted(entry.id, std::chrono::system_clock::now()); !marked.ok()) {
    complain(entry.url + " was deleted, but the history could not be marked: " + marked.message());
    return kExitFailure;
  }
  const std::string line = "deleted " + terminalSafeText(entry.url) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace tessary
