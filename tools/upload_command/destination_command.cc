#include "upload_command/destination_command.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/ascii_case.h"
#include "base/file_text.h"
#include "base/terminal_text.h"
#include "destinations/destination_store.h"
#include "destinations/secret_store.h"
#include "files/user_config.h"
#include "files/user_directories.h"
#include "protocol/script_declaration.h"
#include "sxcu/sxcu_conversion.h"
#include "upload_command/interrupt_signals.h"
#include "upload_command/sftp_host_key.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

const char kHelp[] =
    "usage: tessary-upload destination add NAME SOURCE [--set NAME=VALUE]... [--secret NAME]... [--notify]\n"
    "                                        [--require-keyring]\n"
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
    "list prints the names, the default marked (default). show prints a destination's source and\n"
    "settings, and of each secret only whether it is set. remove forgets a destination and its\n"
    "secrets. default makes NAME the one a run without --to uses.\n"
    "\n"
    "Files live in $XDG_CONFIG_HOME/tessary-upload (default ~/.config/tessary-upload), readable by\n"
    "you alone; a directory or file there that others can write or another user owns is refused.\n"
    "On a terminal, add and default say in one line what they did.\n"
    "\n"
    "exit status: 0 on success, 1 when a file or the keyring failed, 2 on a usage error, an unknown\n"
    "destination or source, or no keyring with --require-keyring.\n";

void complain(const std::string& message) {
  std::fprintf(stderr, "tessary-upload: %s\n", terminalSafeTextOn(STDERR_FILENO, message).c_str());
}

int usage(const std::string& message) {
  complain(message + " (see tessary-upload destination --help)");
  return kExitUsage;
}

// The configuration directory, checked; none when it is unknown or refused, which is said once.
std::optional<fs::path> configurationDirectory() {
  auto directory = configDirectory();
  if (directory.ok()) return std::move(directory).value();
  static bool said = false;
  if (!std::exchange(said, true)) {
    complain(directory.status().code() == StatusCode::invalidArgument
                 ? directory.status().message()
                 : "cannot find the configuration directory: " + directory.status().message());
  }
  return std::nullopt;
}

struct DestinationArguments {
  std::string action;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> settings;  // --set, in order
  std::vector<std::string> secrets;                           // --secret, in order
  bool requireKeyring = false;
  bool notify = false;
  bool help = false;
};

std::variant<DestinationArguments, UsageError> parseDestinationArguments(const std::vector<std::string>& arguments) {
  DestinationArguments parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      (parsed.action.empty() ? parsed.action : parsed.positional.emplace_back()) = argument;
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h") {
      parsed.help = true;
    } else if (argument == "--require-keyring") {
      parsed.requireKeyring = true;
    } else if (argument == "--notify") {
      parsed.notify = true;
    } else if (argument == "--set" || argument == "--secret") {
      if (i + 1 >= arguments.size()) return UsageError{argument + " needs a value"};
      const std::string& value = arguments[++i];
      if (argument == "--secret") {
        parsed.secrets.push_back(value);
        continue;
      }
      if (auto error = addSetting(value, parsed.settings)) return *error;
    } else {
      return UsageError{"unknown option " + argument.substr(0, argument.find('=')) + " for destination"};
    }
  }
  return parsed;
}

// Where the shipped destinations are: beside the installed program's data, and the source tree's
// examples for a program run from its build tree.
std::vector<fs::path> shippedDirectories() {
  std::vector<fs::path> directories;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return directories;
  directories.push_back(program.parent_path().parent_path() / "share" / "tessary-upload" / "destinations");
#if defined(TESSARY_EXAMPLE_SCRIPTS) && defined(TESSARY_EXAMPLE_SXCU) && defined(TESSARY_BUILD_PROGRAM_DIR)
  if (fs::equivalent(program.parent_path(), TESSARY_BUILD_PROGRAM_DIR, error)) {
    directories.push_back(TESSARY_EXAMPLE_SCRIPTS);
    directories.push_back(TESSARY_EXAMPLE_SXCU);
  }
#endif
  return directories;
}

// Whether SOURCE names a file: by a path (a '/' in it) or by the ending of a script or a custom
// uploader file. Anything else is a shipped destination's name, whatever the current directory holds.
bool namesAFile(const std::string& source) {
  return source.find('/') != std::string::npos || equalsIgnoringCase(fs::path(source).extension().string(), ".js") ||
         isSxcuFileName(source);
}

std::optional<fs::path> shippedDestinationFile(const std::string& name) {
  std::error_code error;
  for (const fs::path& directory : shippedDirectories()) {
    for (const char* extension : {".js", ".sxcu"}) {
      fs::path candidate = directory / (name + extension);
      if (fs::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

// The declaration of a kept or given source; a .sxcu file declares none.
Result<ScriptDeclaration> declarationOf(const fs::path& file, const std::string& text) {
  if (isSxcuFileName(file)) return ScriptDeclaration{};
  return readScriptDeclaration(text);
}

// Forgets every secret kept under `name`, in `keyring` (none when no keyring answered) and in
// secrets.json, where it may have gone while no keyring answered. Call with the lock held.
Status forgetSecrets(const DestinationStore& store, const std::string& name, SecretStore* keyring) {
  if (keyring) {
    if (Status removed = keyring->removeAll(name); !removed.ok()) {
      return Status::ioError("cannot forget the earlier secrets of " + name + " in the keyring: " + removed.message());
    }
  }
  if (Status removed = fileSecretStore(store.secretsFile())->removeAll(name); !removed.ok()) {
    return Status::ioError("cannot forget the earlier secrets of " + name + ": " + removed.message());
  }
  return {};
}

// A destination's secrets, read where its add kept them; for one added before that was recorded,
// in secrets.json and then the keyring. The keyring is opened once, when first needed.
class KeptSecrets {
 public:
  KeptSecrets(const DestinationStore& store, const StoredDestination& destination, bool requireKeyring)
      : file_(fileSecretStore(store.secretsFile())), destination_(destination), requireKeyring_(requireKeyring) {}

  // None when it is not kept; an error naming the keyring when the secrets are there and it did
  // not answer (or with requireKeyring, when it did not answer at all).
  Result<std::optional<std::string>> lookup(const std::string& setting) {
    const SecretsPlace place = destination_.secretsIn;
    if (place == SecretsPlace::none) return std::optional<std::string>();
    if (place == SecretsPlace::file) return file_->lookup(destination_.name, setting);
    if (place == SecretsPlace::unrecorded) {
      auto value = file_->lookup(destination_.name, setting);
      if (!value.ok() || value->has_value()) return value;
    }
    if (!keyringTried_) {
      keyringTried_ = true;
      auto opened = openKeyringSecretStore();
      if (opened.ok()) {
        keyring_ = std::move(opened).value();
      } else {
        keyringFailure_ = opened.status().message();
      }
    }
    if (keyring_) return keyring_->lookup(destination_.name, setting);
    if (place == SecretsPlace::unrecorded && !requireKeyring_) return std::optional<std::string>();
    return Status::ioError("the secrets of " + destination_.name +
                           " are kept in the keyring, and no keyring answered (" + keyringFailure_ + ")");
  }

 private:
  std::unique_ptr<SecretStore> file_;
  std::unique_ptr<SecretStore> keyring_;
  bool keyringTried_ = false;
  std::string keyringFailure_;
  const StoredDestination& destination_;
  bool requireKeyring_;
};

// One line of standard input, its line feed dropped; none at its end.
std::optional<std::string> readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The terminal's echo turned off (a line feed still shown) until this goes.
class EchoOff {
 public:
  EchoOff() : saved_(), off_(tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!off_) return;
    termios silent = saved_;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  void restore() {
    if (off_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    off_ = false;
  }

 private:
  termios saved_;
  bool off_;
};

// Asks for `setting` on the terminal, without echo for a secret, and reads one line; none at the
// end of input. A signal (Ctrl-C) ends the process by that signal once the terminal is as it was.
std::optional<std::string> ask(const DeclaredSetting& setting) {
  std::string prompt = setting.name + (setting.description.empty() ? "" : " — " + setting.description) + ": ";
  std::fputs(terminalSafeText(prompt).c_str(), stderr);
  std::fflush(stderr);
  InterruptSignals signals;
  signals.watch();
  std::optional<EchoOff> echoOff;
  if (setting.secret) echoOff.emplace();
  std::string line;
  for (;;) {
    pollfd ready[] = {{STDIN_FILENO, POLLIN, 0}, {signals.descriptor(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return std::nullopt;
    if (signals.take()) {
      if (echoOff) echoOff->restore();
      std::fputc('\n', stderr);
      signals.endByReceivedSignal();
    }
    if (!(ready[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    line.append(buffer, static_cast<std::size_t>(n));
    if (const std::size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

// "a, b, c"
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

int addDestination(DestinationStore& store, const DestinationArguments& arguments) {
  if (arguments.positional.size() != 2) return usage("destination add takes NAME SOURCE");
  const std::string& name = arguments.positional[0];
  if (Status checked = checkDestinationName(name); !checked.ok()) return usage(checked.message());
  auto source = resolveDestinationSource(arguments.positional[1]);
  if (!source.ok()) return usage(source.status().message());
  const std::string shownSource = source->file.string();
  auto text = readWholeFile(source->file);
  if (!text.ok()) {
    complain("cannot read " + shownSource + ": " + text.status().message());
    return kExitFailure;
  }
  auto declaration = declarationOf(source->file, *text);
  if (!declaration.ok()) {
    return usage("the settings declaration of " + shownSource + " is malformed: " + declaration.status().message());
  }
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> secrets;
  for (const auto& [setting, value] : arguments.settings) {
    const DeclaredSetting* declared = declaration->find(setting);
    (declared && declared->secret ? secrets : plain)[setting] = value;
  }
  for (const std::string& setting : arguments.secrets) {
    const DeclaredSetting* declared = declaration->find(setting);
    if (!declared || !declared->secret) {
      return usage("--secret " + setting + ": " + shownSource + " declares no secret setting " + setting);
    }
  }
  for (const std::string& setting : arguments.secrets) {
    auto value = readLine();
    if (!value) return usage("--secret " + setting + ": standard input ended before its line");
    secrets[setting] = *value;
  }
  // On a terminal each secret and each required setting not given is asked for.
  if (isatty(STDIN_FILENO) == 1) {
    for (const DeclaredSetting& setting : declaration->settings) {
      auto& kept = setting.secret ? secrets : plain;
      if ((!setting.secret && !setting.required) || (kept.count(setting.name) && !kept[setting.name].empty())) continue;
      auto value = ask(setting);
      if (value && !value->empty()) {
        kept[setting.name] = *value;
      } else if (setting.required) {
        return usage(setting.name + " is required, so an empty answer is refused; nothing was added");
      }
    }
  }
  std::map<std::string, std::string> given = plain;
  given.insert(secrets.begin(), secrets.end());
  if (const auto missing = missingRequiredSettings(*declaration, given); !missing.empty()) {
    return usage(
        "destination " + name + " needs settings that were not given: " + joined(missing) +
        " (give them with --set NAME=VALUE, a secret with --secret NAME, or add it on a terminal to be asked)");
  }

  // The shipped sftp destination checks its server's host key before it is kept.
  if (source->shipped && arguments.positional[1] == "sftp") {
    if (int refused = confirmSftpHostKey(*declaration, plain); refused != kExitSuccess) return refused;
  }

  // The keyring is asked even without a secret to keep, to forget what an earlier destination kept.
  auto keyring = openKeyringSecretStore();
  if (!secrets.empty() && !keyring.ok() && arguments.requireKeyring) {
    complain("no keyring answered (" + keyring.status().message() + ") and --require-keyring was given");
    return kExitUsage;
  }
  SecretStore* inKeyring = keyring.ok() ? keyring->get() : nullptr;
  auto lock = store.lockChanges();
  if (!lock.ok()) {
    complain(lock.status().message());
    return kExitFailure;
  }
  const SecretsPlace place = secrets.empty() ? SecretsPlace::none
                             : inKeyring     ? SecretsPlace::keyring
                                             : SecretsPlace::file;
  // Made beside the old one, which stays whole, its secrets too, until the new one is complete.
  auto staged = store.stage(name, isSxcuFileName(source->file), *text, plain, arguments.notify, place);
  if (!staged.ok()) {
    complain(staged.status().message());
    return kExitFailure;
  }
  // A destination added before under this name gives none of its secrets to the new one.
  if (Status forgotten = forgetSecrets(store, name, inKeyring); !forgotten.ok()) {
    complain(forgotten.message());
    return kExitFailure;
  }
  std::unique_ptr<SecretStore> file;
  SecretStore* kept = inKeyring;
  if (place == SecretsPlace::file) {
    complain("no keyring answered (" + keyring.status().message() + "): secrets are kept in " +
             store.secretsFile().string());
    file = fileSecretStore(store.secretsFile());
    kept = file.get();
  }
  Status done;
  for (const auto& [setting, value] : secrets) {
    if (Status stored = kept->store(name, setting, value); !stored.ok()) {
      done = Status::ioError("cannot keep the secret " + setting + " in " + kept->where() + ": " + stored.message());
      break;
    }
  }
  if (done.ok()) done = staged->install();
  if (!done.ok()) {
    // The new secrets go with the destination that was not put in place.
    (void)forgetSecrets(store, name, inKeyring);
    complain(done.message());
    return kExitFailure;
  }
  if (isatty(STDOUT_FILENO) == 1) {
    std::string line =
        "added " + name + ": " +
        (source->shipped ? "the shipped destination " + arguments.positional[1] + " (" + shownSource + ")"
                         : shownSource);
    if (!secrets.empty()) line += ", its secrets in " + kept->where();
    std::printf("%s\n", terminalSafeText(line).c_str());
  }
  return kExitSuccess;
}

int showDestination(DestinationStore& store, const DestinationArguments& arguments) {
  if (arguments.positional.size() != 1) return usage("destination show takes NAME");
  auto destination = store.load(arguments.positional[0]);
  if (!destination.ok()) return usage(destination.status().message());
  auto text = readWholeFile(destination->source);
  auto declaration = declarationOf(destination->source, text.ok() ? *text : std::string());
  const ScriptDeclaration declared = declaration.ok() ? *declaration : ScriptDeclaration{};
  std::string out = destination->name + (store.defaultName() == destination->name ? " (default)" : "") + "\n";
  out += "  source: " + destination->source.string() + "\n";
  if (declared.destination) out += "  destination: " + *declared.destination + "\n";
  std::set<std::string> shown;
  KeptSecrets secrets(store, *destination, arguments.requireKeyring);
  for (const DeclaredSetting& setting : declared.settings) {
    shown.insert(setting.name);
    if (setting.secret) {
      auto value = secrets.lookup(setting.name);
      if (!value.ok()) {
        complain("cannot read the secret " + setting.name + ": " + value.status().message());
        return kExitFailure;
      }
      out += "  " + setting.name + ": secret, " + (value->has_value() ? "set" : "not set") + "\n";
      continue;
    }
    auto value = destination->settings.find(setting.name);
    out += "  " + setting.name +
           (value != destination->settings.end() ? " = " + value->second
            : setting.defaultValue               ? ": not set (default " + *setting.defaultValue + ")"
                                                 : ": not set") +
           "\n";
  }
  for (const auto& [setting, value] : destination->settings) {
    if (!shown.count(setting)) out += "  " + setting + " = " + value + "\n";
  }
  // Line by line, so that a terminal still sees the lines.
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = std::min(out.find('\n', start), out.size());
    const std::string line = terminalSafeTextOn(STDOUT_FILENO, std::string_view(out).substr(start, end - start)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    start = end + 1;
  }
  return kExitSuccess;
}

int removeDestination(DestinationStore& store, const DestinationArguments& arguments) {
  if (arguments.positional.size() != 1) return usage("destination remove takes NAME");
  const std::string& name = arguments.positional[0];
  if (auto destination = store.load(name); !destination.ok()) return usage(destination.status().message());
  auto keyring = openKeyringSecretStore();
  if (!keyring.ok() && arguments.requireKeyring) {
    complain("no keyring answered (" + keyring.status().message() + ") and --require-keyring was given");
    return kExitUsage;
  }
  auto lock = store.lockChanges();
  if (!lock.ok()) {
    complain(lock.status().message());
    return kExitFailure;
  }
  // Secrets first: a destination whose secrets could not be forgotten stays, to be removed again.
  if (Status forgotten = forgetSecrets(store, name, keyring.ok() ? keyring->get() : nullptr); !forgotten.ok()) {
    complain(forgotten.message());
    return kExitFailure;
  }
  if (Status removed = store.remove(name); !removed.ok()) {
    complain(removed.message());
    return removed.code() == StatusCode::invalidArgument ? kExitUsage : kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

const char* destinationCommandHelp() { return kHelp; }

Result<DestinationSource> resolveDestinationSource(const std::string& source) {
  if (namesAFile(source)) return DestinationSource{source, false};
  if (checkDestinationName(source).ok()) {
    if (auto shipped = shippedDestinationFile(source)) return DestinationSource{*shipped, true};
  }
  return Status::invalidArgument(source + " is no shipped destination (" + joined(shippedDestinationNames()) +
                                 "): name a file by its path (./" + source + ") or as SCRIPT.js or CONFIG.sxcu");
}

std::vector<std::string> shippedDestinationNames() {
  std::set<std::string> names;
  for (const fs::path& directory : shippedDirectories()) {
    std::error_code error;
    for (auto entry = fs::directory_iterator(directory, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
      const fs::path& file = entry->path();
      const std::string name = file.stem().string();
      if ((file.extension() == ".js" || isSxcuFileName(file)) && checkDestinationName(name).ok() &&
          entry->is_regular_file(error)) {
        names.insert(name);
      }
    }
  }
  return {names.begin(), names.end()};
}

std::optional<std::string> defaultDestinationName() {
  auto directory = configDirectory();
  if (!directory.ok()) {
    // A refused directory is said, since a run without a script would otherwise seem to lack one.
    if (directory.status().code() == StatusCode::invalidArgument) configurationDirectory();
    return std::nullopt;
  }
  return DestinationStore(*directory).defaultName();
}

int runDestinationCommand(const std::vector<std::string>& arguments) {
  auto parsed = parseDestinationArguments(arguments);
  if (auto* error = std::get_if<UsageError>(&parsed)) return usage(error->message);
  const DestinationArguments& command = std::get<DestinationArguments>(parsed);
  if (command.help) {
    std::fputs(kHelp, stdout);
    return kExitSuccess;
  }
  auto directory = configurationDirectory();
  if (!directory) return kExitFailure;
  DestinationStore store(*directory);
  const bool takesSettings = command.action == "add";
  if (!takesSettings && (!command.settings.empty() || !command.secrets.empty())) {
    return usage("--set and --secret go with destination add");
  }
  if (command.action == "add") return addDestination(store, command);
  if (command.action == "show") return showDestination(store, command);
  if (command.action == "remove") return removeDestination(store, command);
  if (command.action == "list" || command.action == "default") {
    if (command.positional.size() != (command.action == "list" ? 0u : 1u)) {
      return usage(command.action == "list" ? "destination list takes no arguments" : "destination default takes NAME");
    }
    if (command.action == "default") {
      auto lock = store.lockChanges();
      Status set = lock.ok() ? store.setDefault(command.positional[0]) : lock.status();
      if (!set.ok())
        return set.code() == StatusCode::invalidArgument ? usage(set.message())
                                                         : (complain(set.message()), kExitFailure);
      if (isatty(STDOUT_FILENO) == 1) std::printf("%s is the default destination now\n", command.positional[0].c_str());
      return kExitSuccess;
    }
    auto names = store.list();
    if (!names.ok()) {
      complain(names.status().message());
      return kExitFailure;
    }
    const std::optional<std::string> chosen = store.defaultName();
    for (const std::string& name : *names) std::printf("%s%s\n", name.c_str(), chosen == name ? " (default)" : "");
    return kExitSuccess;
  }
  if (command.action.empty()) return usage("destination needs a command: add, list, show, remove or default");
  return usage("unknown destination command " + command.action);
}

bool notifyByDefault() {
  const Result<bool>& notify = UserConfig::ofThisUser().notify;
  if (!notify.ok()) {
    complain(terminalSafeText(notify.status().message()) + "; no notification by default");
    return false;
  }
  return *notify;
}

std::variant<UploadCommandOptions, int> destinationRun(UploadCommandOptions options) {
  auto directory = configurationDirectory();
  if (!directory) return kExitFailure;
  DestinationStore store(*directory);
  if (auto destination = store.load(*options.destination); !destination.ok()) {
    complain(destination.status().message());
    return destination.status().code() == StatusCode::invalidArgument ? kExitUsage : kExitFailure;
  }
  // Read whole, between two changes of the destinations.
  auto lock = store.lockForReading();
  if (!lock.ok()) {
    complain(lock.status().message());
    return kExitFailure;
  }
  auto destination = store.load(*options.destination);
  if (!destination.ok()) {
    complain(destination.status().message());
    return kExitUsage;
  }
  auto text = readWholeFile(destination->source);
  if (!text.ok()) {
    complain("cannot read destination " + destination->name + ": " + text.status().message());
    return kExitFailure;
  }
  // A malformed declaration is said by the run itself.
  auto declaration = declarationOf(destination->source, *text);
  std::vector<std::pair<std::string, std::string>> settings(destination->settings.begin(), destination->settings.end());
  KeptSecrets secrets(store, *destination, false);
  for (const DeclaredSetting& setting : declaration.ok() ? declaration->settings : std::vector<DeclaredSetting>{}) {
    if (!setting.secret) continue;
    auto value = secrets.lookup(setting.name);
    if (!value.ok()) {
      complain("cannot read the secret " + setting.name + " of " + destination->name + ": " + value.status().message());
      return kExitFailure;
    }
    if (value->has_value()) settings.emplace_back(setting.name, **value);
  }
  options.destinationSettings = std::move(settings);
  options.notify = options.notify || destination->notify;
  (isSxcuFileName(destination->source) ? options.sxcuPath.emplace() : options.scriptPath) =
      destination->source.string();
  return options;
}

}  // namespace tessary
