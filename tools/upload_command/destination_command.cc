/*
 * Sets up, lists, shows and removes named destinations and chooses the default one.
 * runDestinationCommand parses the words into one DestinationArguments, opens the store in the
 * configuration directory and passes both to the function that kActions holds for the action. The
 * three actions that change something do so under the store's lock; add takes it only after its
 * prompts, so a slow answer at the terminal does not hold up others. Secrets are kept apart from
 * the destination through SecretStore, which is why add and remove depend on the order of their
 * steps.
 */
#include "upload_command/destination_command.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <tessary/protocol/script_declaration.h>
#include "base/file_text.h"
#include "base/terminal_text.h"
#include "destinations/destination_store.h"
#include "destinations/secret_store.h"
#include "files/user_directories.h"
#include "sxcu/sxcu_conversion.h"
#include "upload_command/command.h"
#include "upload_command/destination_resolution.h"
#include "upload_command/exit_status.h"
#include "upload_command/option_table.h"
#include "upload_command/reporter.h"
#include "upload_command/sftp_host_key.h"
#include "upload_command/shaping_defaults.h"
#include "upload_command/terminal_prompt.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

const char kHelpHead[] =
    "usage: tessary-upload destination add NAME SOURCE [--set NAME=VALUE]... [--secret NAME]... [--notify]\n"
    "                                        [--strip-metadata | --keep-metadata] [--convert FORMAT]\n"
    "                                        [--max-size PIXELS] [--quality N] [--copy-as FORMAT]\n"
    "                                        [--then NAME] [--fallback NAME] [--require-keyring]\n"
    "       tessary-upload destination list\n"
    "       tessary-upload destination show NAME [--require-keyring]\n"
    "       tessary-upload destination remove NAME [--require-keyring]\n"
    "       tessary-upload destination default NAME\n"
    "\n"
    "A destination is an upload script or a .sxcu file set up once under a NAME, with its settings;\n"
    "then `tessary-upload --to NAME FILE` (or --screenshot PNG, or --text TEXT) runs it, and without\n"
    "--to the default destination runs. --settings and --set on such a run win over kept settings.\n"
    "\n"
    "add keeps a copy of SOURCE, a SCRIPT.js, a CONFIG.sxcu or the name of a shipped destination\n"
    "(s3, webdav, tus, sftp, demo-host: such a name always means the shipped one; name a file as ./s3), and\n"
    "the settings given with --set, replacing a destination of NAME whole and forgetting its\n"
    "secrets. The settings the script declares secret go to the keyring (the Secret Service on the\n"
    "session bus); when none answers, that is said once and they are kept in secrets.json beside\n"
    "the destinations, or, with --require-keyring, refused. A required setting not given is refused;\n"
    "on a terminal, each required setting and each declared secret not given is asked for, a secret\n"
    "without echo (an empty answer to a required one is refused); --secret NAME reads a secret as one\n"
    "line of standard input instead, for scripts of your own. With --notify, each run of the\n"
    "destination posts a desktop notification as if --notify were given (--no-notify on a run: none).\n"
    "--strip-metadata, --keep-metadata, --convert, --max-size, --quality and --copy-as are the\n"
    "defaults of its runs, as the same options of a run (which win over them) describe. With\n"
    "--then NAME, each uploaded link goes on to the destination NAME (a URL shortener), and with\n"
    "--fallback NAME, an upload that fails goes to NAME, as if --then or --fallback were given\n"
    "(those given on a run win).\n"
    "list prints the names, the default marked (default). show prints a destination's source and\n"
    "settings, and of each secret only whether it is set. remove forgets a destination and its\n"
    "secrets. default makes NAME the one a run without --to uses.\n"
    "\n";

const char kHelpTail[] =
    "Files live in $XDG_CONFIG_HOME/tessary-upload (default ~/.config/tessary-upload), readable by\n"
    "you alone; a directory or file there that others can write or another user owns is refused.\n"
    "On a terminal, add and default say in one line what they did.\n"
    "\n"
    "exit status: 0 on success, 1 when a file or the keyring failed, 2 on a usage error, an unknown\n"
    "destination or source, or no keyring with --require-keyring.\n";

// One struct serves all five actions, since they share one option table. action and positional are
// filled after parsing from the words that are no options: `add mine s3` gives the action add and
// the positional words mine and s3.
struct DestinationArguments {
  std::string action;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> settings;  // --set, in order
  std::vector<std::string> secrets;                           // --secret, in order
  bool requireKeyring = false;
  bool notify = false;
  std::map<std::string, std::string> shaping;  // the runs' defaults of kShapingKeys, checked
  FollowingDestinations following;
  bool help = false;
};

// A row that keeps the default `key` of the destination's runs, checked as a run reads it.
template <const char* key>
Status keepShaping(DestinationArguments& parsed, std::string_view value) {
  // Checked while the words are parsed, so a bad value is refused before anything is stored, not
  // at the first upload that would use it. Given twice, the option keeps its last value.
  if (Status checked = checkShapingDefault(key, value); !checked.ok()) return checked;
  parsed.shaping[key] = std::string(value);
  return {};
}

// The metadata rows, which give the value themselves.
template <const char* policy>
Status keepMetadata(DestinationArguments& parsed, std::string_view) {
  // The two options write the same key, so the second would silently replace the first. The same
  // option given twice is accepted, because the value found equals its own policy.
  const auto kept = parsed.shaping.find("metadata");
  if (kept != parsed.shaping.end() && kept->second != policy) {
    return Status::invalidArgument("--strip-metadata and --keep-metadata do not go together");
  }
  parsed.shaping["metadata"] = policy;
  return {};
}

// Named arrays, because a string literal cannot be a template argument. The first four are the
// keys under which the runs' defaults are kept, so changing one here alone would part it from the
// code that reads it; the last two are values of the metadata key.
constexpr char kConvertKey[] = "convert";
constexpr char kMaxSizeKey[] = "maxSize";
constexpr char kQualityKey[] = "quality";
constexpr char kCopyAsKey[] = "copyAs";
constexpr char kStripAll[] = "strip-all";
constexpr char kKeep[] = "keep";

int usage(Reporter& reporter, const std::string& message) { return reporter.usage(message, "destination"); }

// Completion offers the options in this order, and its test compares the whole list, so a row
// added or moved here has to be followed there. The rows that say (add) are still parsed for the
// other actions, as the action is not known until parsing is over.
const std::array<Option<DestinationArguments>, 13> kOptions = {{
    {{"--set", 0, "NAME=VALUE", "a setting to keep with the destination (add); repeat it for more"},
     [](DestinationArguments& parsed, std::string_view value) { return addSetting(value, parsed.settings); }},
    {{"--secret", 0, "NAME", "read the secret setting NAME as one line of standard input (add)"},
     [](DestinationArguments& parsed, std::string_view value) {
       parsed.secrets.emplace_back(value);
       return Status();
     }},
    {{"--notify", 0, "", "each run of the destination posts a desktop notification (add)"},
     [](DestinationArguments& parsed, std::string_view) {
       parsed.notify = true;
       return Status();
     }},
    {{"--strip-metadata", 0, "",
      "its runs remove all of an image's metadata but orientation and\ncolour profile (add)"},
     &keepMetadata<kStripAll>},
    {{"--keep-metadata", 0, "", "its runs upload an image's metadata as it is (add)"}, &keepMetadata<kKeep>},
    {{"--convert", 0, "FORMAT", "its runs convert an image to FORMAT (add)", ValueCompletion::choices, false,
      kImageFormatChoices},
     &keepShaping<kConvertKey>},
    {{"--max-size", 0, "PIXELS", "its runs make an image's longest side at most PIXELS (add)"},
     &keepShaping<kMaxSizeKey>},
    {{"--quality", 0, "N", "its runs write a converted image at quality N (add)"}, &keepShaping<kQualityKey>},
    {{"--copy-as", 0, "FORMAT", "its runs' --copy puts the link in FORMAT (add)", ValueCompletion::choices, false,
      kLinkFormatChoices},
     &keepShaping<kCopyAsKey>},
    {{"--then", 0, "NAME", "each uploaded link goes on to the destination NAME (add)", ValueCompletion::destination},
     [](DestinationArguments& parsed, std::string_view value) {
       parsed.following.then = std::string(value);
       // Only the name itself can be checked here, since the store is not open while the words are
       // parsed. The value stored just before does no harm if it is refused, because parsing then
       // fails as a whole.
       return checkDestinationName(value);
     }},
    {{"--fallback", 0, "NAME", "an upload that fails goes to the destination NAME (add)", ValueCompletion::destination},
     [](DestinationArguments& parsed, std::string_view value) {
       parsed.following.fallback = std::string(value);
       return checkDestinationName(value);
     }},
    {{"--require-keyring", 0, "", "refuse to keep or read secrets anywhere but in the keyring"},
     [](DestinationArguments& parsed, std::string_view) {
       parsed.requireKeyring = true;
       return Status();
     }},
    {{"--help", 'h', "", "show this text", ValueCompletion::none, true},
     [](DestinationArguments& parsed, std::string_view) {
       parsed.help = true;
       return Status();
     }},
}};

// What can be refused on account of the words, the source file or the answers is refused before
// the lock is taken, so up to then the store is unchanged. After that the steps are stage, forget
// the old secrets, keep the new ones, install.
int addDestination(DestinationStore& store, const DestinationArguments& arguments, Reporter& reporter) {
  if (arguments.positional.size() != 2) return usage(reporter, "destination add takes NAME SOURCE");
  const std::string& name = arguments.positional[0];
  if (Status checked = checkDestinationName(name); !checked.ok()) return usage(reporter, checked.message());
  auto source = resolveDestinationSource(arguments.positional[1]);
  if (!source.ok()) return usage(reporter, source.status().message());
  const std::string shownSource = source->file.string();
  auto text = readWholeFile(source->file);
  if (!text.ok()) {
    reporter.failure("cannot read " + shownSource + ": " + text.status().message());
    return kExitFailure;
  }
  auto declaration = declarationOf(source->file, *text);
  if (!declaration.ok()) {
    return usage(reporter,
                 "the settings declaration of " + shownSource + " is malformed: " + declaration.status().message());
  }
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> secrets;
  // The declaration decides where a value goes: a setting declared secret goes to secrets, and one
  // that is declared plain or not declared at all goes to plain. If a name is repeated, the last
  // value stays.
  for (const auto& [setting, value] : arguments.settings) {
    const DeclaredSetting* declared = declaration->find(setting);
    (declared && declared->secret ? secrets : plain)[setting] = value;
  }
  // A loop of its own ahead of the reading one, so that a misspelled name is refused before any
  // line of standard input has been consumed.
  for (const std::string& setting : arguments.secrets) {
    const DeclaredSetting* declared = declaration->find(setting);
    if (!declared || !declared->secret) {
      return usage(reporter, "--secret " + setting + ": " + shownSource + " declares no secret setting " + setting);
    }
  }
  // Lines are matched to names by the order of the options: `--secret key --secret token` takes
  // the first line for key and the second for token. A line read here replaces a value given for
  // the same name with --set.
  for (const std::string& setting : arguments.secrets) {
    auto value = readLine();
    if (!value) return usage(reporter, "--secret " + setting + ": standard input ended before its line");
    secrets[setting] = *value;
  }
  // On a terminal each secret and each required setting not given is asked for.
  if (isatty(STDIN_FILENO) == 1) {
    for (const DeclaredSetting& setting : declaration->settings) {
      auto& kept = setting.secret ? secrets : plain;
      // Skips an optional plain setting, which is not asked for, and whatever already has a value.
      // A value given as empty counts as not given, so `--set bucket=` for a required bucket still
      // brings up the question. The count check comes first so that the lookup after it does not
      // add an entry.
      if ((!setting.secret && !setting.required) || (kept.count(setting.name) && !kept[setting.name].empty())) continue;
      auto value = ask(setting);
      // No answer and an empty one are treated alike: a required setting ends the command, an
      // optional secret is passed over.
      if (value && !value->empty()) {
        kept[setting.name] = *value;
      } else if (setting.required) {
        return usage(reporter, setting.name + " is required, so an empty answer is refused; nothing was added");
      }
    }
  }
  // Joined for this check alone, as a required setting may lie in either map. Without a terminal
  // nothing was asked, so it is this check that refuses an incomplete destination.
  std::map<std::string, std::string> given = plain;
  given.insert(secrets.begin(), secrets.end());
  if (const auto missing = missingRequiredSettings(*declaration, given); !missing.empty()) {
    return usage(
        reporter,
        "destination " + name + " needs settings that were not given: " + joinedNames(missing) +
            " (give them with --set NAME=VALUE, a secret with --secret NAME, or add it on a terminal to be asked)");
  }

  // The shipped sftp destination checks its server's host key before it is kept.
  if (source->shipped && arguments.positional[1] == "sftp") {
    // Comes after the prompts because it works from the settings gathered there. A status other
    // than kExitSuccess is returned as the command's own. A file named as ./sftp is a different
    // word and does not pass through here.
    if (int refused = confirmSftpHostKey(*declaration, plain); refused != kExitSuccess) return refused;
  }

  // The keyring is asked even without a secret to keep, to forget what an earlier destination kept.
  SecretStore kept(store);
  // A failure is held rather than returned, because it matters only if there are secrets to keep;
  // its message is used again further down.
  const Status keyring = kept.openKeyring();
  // With no secret to keep, a missing keyring is not refused here even under --require-keyring.
  if (!secrets.empty() && !keyring.ok() && arguments.requireKeyring) {
    reporter.failure("no keyring answered (" + keyring.message() + ") and --require-keyring was given");
    return kExitUsage;
  }
  // Held through this object until the function returns, so staging, the change of secrets and the
  // installation are one change to others who take the lock.
  auto lock = store.lockChanges();
  if (!lock.ok()) {
    reporter.failure(lock.status().message());
    return kExitFailure;
  }
  // This one value is both recorded in the staged destination and used to keep the secrets. They
  // have to agree, or a later run would look for the secrets in the wrong place.
  const SecretsPlace place = kept.placeFor(!secrets.empty());
  // Made beside the old one, which stays whole, its secrets too, until the new one is complete.
  auto staged = store.stage(name, isSxcuFileName(source->file), *text, plain, arguments.notify, place,
                            arguments.shaping, arguments.following);
  if (!staged.ok()) {
    reporter.failure(staged.status().message());
    return kExitFailure;
  }
  // A destination added before under this name gives none of its secrets to the new one.
  if (Status forgotten = kept.forget(name); !forgotten.ok()) {
    reporter.failure(forgotten.message());
    return kExitFailure;
  }
  if (place == SecretsPlace::file) {
    // Reported through the failure channel, yet only a notice: the command goes on and can still
    // end with 0.
    reporter.failure("no keyring answered (" + keyring.message() + "): secrets are kept in " + kept.where(place));
  }
  // Has to follow forget, which goes by name and would take the new secrets along with the old. It
  // comes before install so that a destination put in place already has its secrets.
  Status done = kept.keep(name, place, secrets);
  if (done.ok()) done = staged->install();
  if (!done.ok()) {
    // The new secrets go with the destination that was not put in place.
    (void)kept.forget(name);
    // Reports the step that failed first; the result of the clean-up is dropped so that it cannot
    // hide that reason.
    reporter.failure(done.message());
    return kExitFailure;
  }
  // Said only to a person at a terminal, so a script that captures the output gets nothing from a
  // successful add.
  if (isatty(STDOUT_FILENO) == 1) {
    std::string line =
        "added " + name + ": " +
        (source->shipped ? "the shipped destination " + arguments.positional[1] + " (" + shownSource + ")"
                         : shownSource);
    if (!secrets.empty()) line += ", its secrets in " + kept.where(place);
    std::printf("%s\n", terminalSafeText(line).c_str());
  }
  return kExitSuccess;
}

// The text is gathered in out and written only at the end, so a secret that cannot be looked up
// ends the command before anything is printed.
int showDestination(DestinationStore& store, const DestinationArguments& arguments, Reporter& reporter) {
  if (arguments.positional.size() != 1) return usage(reporter, "destination show takes NAME");
  auto destination = store.load(arguments.positional[0]);
  if (!destination.ok()) return usage(reporter, destination.status().message());
  auto text = readWholeFile(destination->source);
  // A source that cannot be read or is malformed does not stop show. An unreadable one is taken as
  // empty text and a failed declaration as an empty one, and the settings kept in the destination
  // are still printed by the second loop.
  auto declaration = declarationOf(destination->source, text.ok() ? *text : std::string());
  const ScriptDeclaration declared = declaration.ok() ? *declaration : ScriptDeclaration{};
  std::string out = destination->name + (store.defaultName() == destination->name ? " (default)" : "") + "\n";
  out += "  source: " + destination->source.string() + "\n";
  if (declared.destination) out += "  destination: " + *declared.destination + "\n";
  std::set<std::string> shown;
  SecretStore secrets(store);
  for (const DeclaredSetting& setting : declared.settings) {
    shown.insert(setting.name);
    if (setting.secret) {
      // Tells a failed lookup from a secret that is not there: the first ends the command, the
      // second is shown as not set. The value is only tested for presence and does not go into
      // out.
      auto value = secrets.lookup(*destination, setting.name, arguments.requireKeyring);
      if (!value.ok()) {
        reporter.failure("cannot read the secret " + setting.name + ": " + value.status().message());
        return kExitFailure;
      }
      out += "  " + setting.name + ": secret, " + (value->has_value() ? "set" : "not set") + "\n";
      continue;
    }
    auto value = destination->settings.find(setting.name);
    // Three cases in turn. A kept region of eu gives "region = eu"; with nothing kept and a
    // declared default of us it gives "region: not set (default us)"; with neither it gives
    // "region: not set".
    out += "  " + setting.name +
           (value != destination->settings.end() ? " = " + value->second
            : setting.defaultValue               ? ": not set (default " + *setting.defaultValue + ")"
                                                 : ": not set") +
           "\n";
  }
  // Settings that were given with --set although the script does not declare them. shown keeps the
  // declared ones from being printed twice.
  for (const auto& [setting, value] : destination->settings) {
    if (!shown.count(setting)) out += "  " + setting + " = " + value + "\n";
  }
  if (destination->following.then) out += "  then: " + *destination->following.then + "\n";
  if (destination->following.fallback) out += "  fallback: " + *destination->following.fallback + "\n";
  // Line by line, so that a terminal still sees the lines.
  for (std::size_t start = 0; start < out.size();) {
    // The minimum turns a missing last newline into the end of the text. For "a\nb\n", of size 4,
    // the lines are 0 to 1 and 2 to 3, then start is 4 and the loop ends, so the final newline
    // gives no empty line.
    const std::size_t end = std::min(out.find('\n', start), out.size());
    const std::string line = terminalSafeTextOn(STDOUT_FILENO, std::string_view(out).substr(start, end - start)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    start = end + 1;
  }
  return kExitSuccess;
}

int removeDestination(DestinationStore& store, const DestinationArguments& arguments, Reporter& reporter) {
  if (arguments.positional.size() != 1) return usage(reporter, "destination remove takes NAME");
  const std::string& name = arguments.positional[0];
  if (auto destination = store.load(name); !destination.ok()) return usage(reporter, destination.status().message());
  SecretStore secrets(store);
  const Status keyring = secrets.openKeyring();
  // Refused whether or not the destination has secrets, unlike in add. Without --require-keyring a
  // missing keyring does not stop the command here, and forget below decides whether it can do its
  // work.
  if (!keyring.ok() && arguments.requireKeyring) {
    reporter.failure("no keyring answered (" + keyring.message() + ") and --require-keyring was given");
    return kExitUsage;
  }
  auto lock = store.lockChanges();
  if (!lock.ok()) {
    reporter.failure(lock.status().message());
    return kExitFailure;
  }
  // Secrets first: a destination whose secrets could not be forgotten stays, to be removed again.
  if (Status forgotten = secrets.forget(name); !forgotten.ok()) {
    reporter.failure(forgotten.message());
    return kExitFailure;
  }
  if (Status removed = store.remove(name); !removed.ok()) {
    reporter.failure(removed.message());
    // The name was found before the lock was taken, so the destination can be gone by now. An
    // invalidArgument gives the same exit status 2 as an unknown name does above.
    return removed.code() == StatusCode::invalidArgument ? kExitUsage : kExitFailure;
  }
  return kExitSuccess;
}

int listDestinations(DestinationStore& store, const DestinationArguments& arguments, Reporter& reporter) {
  if (!arguments.positional.empty()) return usage(reporter, "destination list takes no arguments");
  auto names = store.list();
  if (!names.ok()) return reporter.failed(Status::ioError(names.status().message()));
  // Empty when no default is chosen, and an empty optional equals no name, so no line is marked
  // then.
  const std::optional<std::string> chosen = store.defaultName();
  for (const std::string& name : *names) std::printf("%s%s\n", name.c_str(), chosen == name ? " (default)" : "");
  return kExitSuccess;
}

int chooseDefault(DestinationStore& store, const DestinationArguments& arguments, Reporter& reporter) {
  if (arguments.positional.size() != 1) return usage(reporter, "destination default takes NAME");
  auto lock = store.lockChanges();
  // A lock that was not obtained and a default that was not set end up in one status, judged once
  // below. lock is declared outside this expression so that it is still held while setDefault
  // writes.
  Status set = lock.ok() ? store.setDefault(arguments.positional[0]) : lock.status();
  if (!set.ok())
    return set.code() == StatusCode::invalidArgument ? usage(reporter, set.message()) : reporter.failed(set);
  if (isatty(STDOUT_FILENO) == 1) std::printf("%s is the default destination now\n", arguments.positional[0].c_str());
  return kExitSuccess;
}

// The words after "destination", in the order the usage lists them; completion offers them too.
struct DestinationAction {
  std::string_view name;
  // The functions get the store already opened and the words already parsed, check the number of
  // their own positional words, and return the exit status.
  int (*run)(DestinationStore& store, const DestinationArguments& arguments, Reporter& reporter);
};

// Completion offers the names in this order, which its test compares. kHelpHead and the message
// for a missing action in runDestinationCommand list them by hand, so a new row has to be added
// there as well.
const std::array<DestinationAction, 5> kActions = {{
    {"add", addDestination},
    {"list", listDestinations},
    {"show", showDestination},
    {"remove", removeDestination},
    {"default", chooseDefault},
}};

}  // namespace

std::vector<std::string> destinationActions() {
  std::vector<std::string> names;
  for (const DestinationAction& action : kActions) names.emplace_back(action.name);
  return names;
}

std::string destinationCommandHelp() {
  return kHelpHead + std::string("options:\n") + optionsHelp(infosOf(kOptions)) + "\n" + kHelpTail;
}

std::vector<OptionInfo> destinationCommandOptions() { return infosOf(kOptions); }

// The table of commands goes unnamed because no action needs it; the parameter is there for the
// handler signature the commands share.
int runDestinationCommand(const std::vector<std::string>& arguments, std::span<const Command>) {
  Reporter reporter;
  DestinationArguments command;
  auto positional = parseOptions(kOptions, arguments, "destination", command);
  if (!positional.ok()) return usage(reporter, positional.status().message());
  // Answered before the configuration directory is looked for, so the help can be read even where
  // that directory cannot be found.
  if (command.help) {
    const std::string help = destinationCommandHelp();
    std::fputs(help.c_str(), stdout);
    return kExitSuccess;
  }
  // Guards the begin() + 1 below, which needs at least one word. With none, action stays empty and
  // the message for a missing command is reached after the loop.
  if (!positional->empty()) {
    command.action = positional->front();
    command.positional.assign(positional->begin() + 1, positional->end());
  }
  auto directory = configDirectory();
  if (!directory.ok()) {
    return reporter.failed(
        Status::ioError(directory.status().code() == StatusCode::invalidArgument
                            ? directory.status().message()
                            : "cannot find the configuration directory: " + directory.status().message()));
  }
  DestinationStore store(*directory);
  const bool takesSettings = command.action == "add";
  // An unknown action counts as not being add, and this check comes before the lookup:
  // `destination lst --set a=b` is told about --set, not about lst.
  if (!takesSettings && (!command.settings.empty() || !command.secrets.empty())) {
    return usage(reporter, "--set and --secret go with destination add");
  }
  for (const DestinationAction& action : kActions) {
    if (command.action == action.name) return action.run(store, command, reporter);
  }
  // No row has an empty name, so a missing action falls through the loop to here and gets the list
  // of choices instead of being called unknown.
  if (command.action.empty()) return usage(reporter, "destination needs a command: add, list, show, remove or default");
  return usage(reporter, "unknown destination command " + command.action);
}

}  // namespace tessary
