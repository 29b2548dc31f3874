/*
 * Lists, searches or forgets entries of the upload history. One option table drives parsing, the
 * help text and the option list, and its handlers fill a single struct of parsed values. The
 * command checks those values for conflicts before it opens the store, then either removes one
 * entry or has the store visit entries newest first, printing each as it arrives and stopping once
 * enough are shown.
 */
#include "upload_command/history_command.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/ascii_case.h"
#include "base/terminal_text.h"
#include "history/history_store.h"
#include "upload_command/command.h"
#include "upload_command/exit_status.h"
#include "upload_command/history_record.h"
#include "upload_command/reporter.h"

namespace tessary {
namespace {

const char kHistoryHelpHead[] =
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
    "(deleted) for one deleted with tessary-upload delete. The file is read from its end, so -n N\n"
    "reads the last N entries only. Lines of the file that cannot be read (the end of a write cut\n"
    "short) are skipped, left in the file, and counted on standard error when they were read.\n"
    "\n";

// Kept apart from the head because historyCommandHelp puts the options, generated from kOptions,
// between the two.
const char kHistoryHelpTail[] =
    "exit status: 0 on success, 1 when the history cannot be read or written, 2 on a usage error or\n"
    "an unknown ID.\n";

// Optional fields tell an option that was not given from one given an empty or zero value: -n 0
// prints no entries, while no -n prints them without a limit.
struct HistoryArguments {
  std::optional<std::size_t> newest;
  std::optional<std::string> search;
  std::optional<std::string> forget;
  bool json = false;
  bool help = false;
};

// Each row pairs what the help shows with the handler that stores the value. The array size has to
// follow the number of rows: too small does not compile, too large leaves blank rows at the end.
const std::array<Option<HistoryArguments>, 5> kOptions = {{
    {{"", 'n', "N", "the newest N only"},
     [](HistoryArguments& parsed, std::string_view value) {
       std::size_t count = 0;
       const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
       // The whole value must be digits that fit the type. "12x" stops at the x, "-1" is refused
       // because the type is unsigned, and a number too large sets the error.
       if (error != std::errc() || end != value.data() + value.size() || value.empty()) {
         return Status::invalidArgument("-n takes a number of uploads");
       }
       parsed.newest = count;
       return Status();
     }},
    {{"--search", 0, "TEXT",
      "only the uploads whose ID, destination, file name or links hold TEXT, in any\nletter case"},
     [](HistoryArguments& parsed, std::string_view value) {
       parsed.search = std::string(value);
       return Status();
     }},
    {{"--json", 0, "", "one JSON object per line, as stored, with \"deleted\": TIME once deleted"},
     [](HistoryArguments& parsed, std::string_view) {
       parsed.json = true;
       return Status();
     }},
    {{"--forget", 0, "ID", "remove the upload ID from the history, and nothing from its host"},
     [](HistoryArguments& parsed, std::string_view value) {
       parsed.forget = std::string(value);
       return Status();
     }},
    {{"--help", 'h', "", "show this text", ValueCompletion::none, true},
     [](HistoryArguments& parsed, std::string_view) {
       parsed.help = true;
       return Status();
     }},
}};

// Messages name entries and links a history file holds, which anyone who could write it chose.
void complain(Reporter& reporter, const std::string& message) { reporter.failure(terminalSafeText(message)); }

// Prints the entries newest first as they are read, so that -n N reads the file's last lines
// only and --search holds one entry at a time.
int listHistory(const HistoryStore& store, const HistoryArguments& command, Reporter& reporter) {
  // Lowered once here, since historyEntryMatches lowers only the entry's fields and expects the
  // text in lower case already.
  const std::string lowered = command.search ? asciiLowered(*command.search) : "";
  const std::optional<std::size_t>& newest = command.newest;
  std::size_t shown = 0;
  // The callback returns true to go on to the next older entry and false to stop. The store also
  // gets a filter made from the search text, but the callback still decides by comparing the
  // entry's fields.
  auto skipped = store.visitNewestFirst(
      [&](HistoryEntry&& entry) {
        if (newest && shown >= *newest) return false;  // -n 0
        // An entry that does not match is passed over without being counted, so -n 2 with --search
        // prints the newest two matches, not the matches among the newest two entries.
        if (command.search && !historyEntryMatches(entry, lowered)) return true;
        ++shown;
        std::string line;
        if (command.json) {
          line = terminalSafeTextOn(STDOUT_FILENO, encodeHistoryEntry(entry));
        } else {
          // Names and links others chose: no control character reaches a terminal, nor a line
          // feed splits an entry.
          line = terminalSafeText(entry.id + "  " + entry.time + "  " + entry.uploadedThrough() + "  " +
                                  entry.fileName + "  " + entry.url + (entry.deleted ? "  (deleted)" : ""));
        }
        // Added after the text is made safe, so this is the line feed that ends the entry.
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Stops right after the last wanted entry, without visiting another: with -n 2 the first
        // entry leaves shown at 1 and goes on, the second makes it 2 and ends the visit.
        return !newest || shown < *newest;
      },
      command.search ? std::optional<HistoryLineFilter>(HistoryLineFilter{*command.search, true}) : std::nullopt);
  // Entries visited before the failure are already printed, so status 1 can follow partial output.
  if (!skipped.ok()) {
    complain(reporter, skipped.status().message());
    return kExitFailure;
  }
  sayLinesSkipped(store, *skipped, reporter);
  // Output may still sit in the stdio buffer; a write that fails at this flush turns the exit
  // status to 1.
  return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace

std::string historyCommandHelp() {
  return kHistoryHelpHead + std::string("options:\n") + optionsHelp(infosOf(kOptions)) + "\n" + kHistoryHelpTail;
}

std::vector<OptionInfo> historyCommandOptions() { return infosOf(kOptions); }

int runHistoryCommand(const std::vector<std::string>& arguments, std::span<const Command>) {
  Reporter reporter;
  HistoryArguments command;
  auto positional = parseOptions(kOptions, arguments, "history", command);
  if (!positional.ok()) return reporter.usage(positional.status().message(), "history");
  // Checked before the stray words and option conflicts below, so --help still prints the text
  // beside them, provided the options themselves parsed.
  if (command.help) {
    std::fputs(historyCommandHelp().c_str(), stdout);
    return kExitSuccess;
  }
  if (!positional->empty()) return reporter.usage("history takes no arguments but its options", "history");
  // Tests whether the options were given, not their values, so --forget with -n 0 is refused too.
  // This happens before the store is opened, so a refused combination removes nothing.
  if (command.forget && (command.newest || command.search || command.json)) {
    return reporter.usage("--forget ID goes alone", "history");
  }
  auto store = openHistory();
  if (!store.ok()) return reporter.failed(store.status());
  if (command.forget) {
    if (Status forgotten = store->forget(*command.forget); !forgotten.ok()) {
      complain(reporter, forgotten.message());
      // An invalidArgument from the store ends with status 2, another failure with 1.
      return exitStatusOf(forgotten);
    }
    return kExitSuccess;
  }
  return listHistory(*store, command, reporter);
}

}  // namespace tessary
