#include "upload_command/destination_command.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

#include "base/file_text.h"
#include "base/terminal_text.h"
#include "destinations/destination_store.h"
#include "destinations/secret_store.h"
#include "protocol/script_declaration.h"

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
    "(s3, webdav, tus, demo-host), and the settings given with --set, replacing a destination of\n"
    "NAME. The settings the script declares secret go to the keyring (the Secret Service on the\n"
    "session bus); when none answers, that is said once and they are kept in secrets.json beside\n"
    "the destinations, or, with --require-keyring, refused. On a terminal, each declared secret not\n"
    "given is asked for without echo (an empty answer leaves it unset); --secret NAME reads it as one\n"
    "line of standard input instead, for scripts of your own. With --notify, each run of the\n"
    "destination posts a desktop notification as if --notify were given (--no-notify on a run: none).\n"
    "list prints the names, the default marked (default). show prints a destination's source and\n"
    "settings, and of each secret only whether it is set. remove forgets a destination and its\n"
    "secrets. default makes NAME the one a run without --to uses.\n"
    "\n"
    "Files live in $XDG_CONFIG_HOME/tessary-upload (default ~/.config/tessary-upload), readable by\n"
    "you alone.\n"
    "\n"
    "exit status: 0 on success, 1 when a file or the keyring failed, 2 on a usage error, an unknown\n"
    "destination or source, or no keyring with --require-keyring.\n";

constexpr std::string_view kSxcuExtension = ".sxcu";

void complain(const std::string& message) {
  std::fprintf(stderr, "tessary-upload: %s\n", terminalSafeTextOn(STDERR_FILENO, message).c_str());
}

int usage(const std::string& message) {
  complain(message + " (see tessary-upload destination --help)");
  return kExitUsage;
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

// SOURCE as a file: a path that exists, else a shipped destination's script (or .sxcu file).
std::optional<fs::path> findSource(const std::string& source) {
  std::error_code error;
  if (fs::is_regular_file(source, error)) return fs::path(source);
  if (source.find('/') != std::string::npos || !checkDestinationName(source).ok()) return std::nullopt;
  for (const fs::path& directory : shippedDirectories()) {
    for (const char* extension : {".js", ".sxcu"}) {
      fs::path candidate = directory / (source + extension);
      if (fs::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

bool isSxcu(const fs::path& file) { return file.extension() == kSxcuExtension; }

// The declaration of a kept or given source; a .sxcu file declares none.
Result<ScriptDeclaration> declarationOf(const fs::path& file, const std::string& text) {
  if (isSxcu(file)) return ScriptDeclaration{};
  return readScriptDeclaration(text);
}

// The keyring, else (said once) the file beside the destinations; none with --require-keyring.
std::unique_ptr<SecretStore> openSecretStore(const DestinationStore& store, bool requireKeyring) {
  auto keyring = openKeyringSecretStore();
  if (keyring.ok()) return std::move(keyring).value();
  if (requireKeyring) {
    complain("no keyring answered (" + keyring.status().message() + ") and --require-keyring was given");
    return nullptr;
  }
  complain("no keyring answered (" + keyring.status().message() + "): secrets are kept in " +
           store.secretsFile().string());
  return fileSecretStore(store.secretsFile());
}

// One line of standard input, its line feed dropped; none at its end.
std::optional<std::string> readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks for `setting` on the terminal without echo; none when the answer is empty.
std::optional<std::string> askSecret(const DeclaredSetting& setting) {
  std::string prompt = setting.name + (setting.description.empty() ? "" : " — " + setting.description) + ": ";
  std::fputs(terminalSafeText(prompt).c_str(), stderr);
  std::fflush(stderr);
  termios saved{};
  const bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  auto answer = readLine();
  if (quiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

int addDestination(DestinationStore& store, const DestinationArguments& arguments) {
  if (arguments.positional.size() != 2) return usage("destination add takes NAME SOURCE");
  const std::string& name = arguments.positional[0];
  if (Status checked = checkDestinationName(name); !checked.ok()) return usage(checked.message());
  auto source = findSource(arguments.positional[1]);
  if (!source) {
    return usage(arguments.positional[1] +
                 " is neither a file nor a shipped destination (s3, webdav, tus, demo-host, see destination --help)");
  }
  auto text = readWholeFile(*source);
  if (!text.ok()) {
    complain("cannot read " + source->string());
    return kExitFailure;
  }
  auto declaration = declarationOf(*source, *text);
  if (!declaration.ok()) {
    return usage("the settings declaration of " + source->string() +
                 " is malformed: " + terminalSafeText(declaration.status().message()));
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
      return usage("--secret " + setting + ": " + source->string() + " declares no secret setting " + setting);
    }
  }
  for (const std::string& setting : arguments.secrets) {
    auto value = readLine();
    if (!value) return usage("--secret " + setting + ": standard input ended before its line");
    secrets[setting] = *value;
  }
  if (isatty(STDIN_FILENO) == 1) {
    for (const DeclaredSetting& setting : declaration->settings) {
      if (!setting.secret || secrets.count(setting.name)) continue;
      if (auto value = askSecret(setting)) secrets[setting.name] = *value;
    }
  }

  std::unique_ptr<SecretStore> kept;
  if (!secrets.empty()) {
    kept = openSecretStore(store, arguments.requireKeyring);
    if (!kept) return kExitUsage;
  }
  if (Status added = store.add(name, isSxcu(*source), *text, plain, arguments.notify); !added.ok()) {
    complain(added.message());
    return kExitFailure;
  }
  if (kept) {
    // Secrets of a destination added before under this name are not carried over.
    if (Status removed = kept->removeAll(name); !removed.ok()) {
      complain("cannot forget the earlier secrets of " + name + ": " + removed.message());
      return kExitFailure;
    }
    for (const auto& [setting, value] : secrets) {
      if (Status stored = kept->store(name, setting, value); !stored.ok()) {
        complain("cannot keep the secret " + setting + " in " + kept->where() + ": " + stored.message());
        return kExitFailure;
      }
    }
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
  std::unique_ptr<SecretStore> secrets;
  for (const DeclaredSetting& setting : declared.settings) {
    shown.insert(setting.name);
    if (setting.secret) {
      if (!secrets && !(secrets = openSecretStore(store, arguments.requireKeyring))) return kExitUsage;
      auto value = secrets->lookup(destination->name, setting.name);
      if (!value.ok()) {
        complain("cannot read the secrets in " + secrets->where() + ": " + value.status().message());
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
  // Secrets first: a destination whose secrets could not be forgotten stays, to be removed again.
  auto secrets = openSecretStore(store, arguments.requireKeyring);
  if (!secrets) return kExitUsage;
  if (Status removed = secrets->removeAll(name); !removed.ok()) {
    complain("cannot forget the secrets of " + name + " in " + secrets->where() + ": " + removed.message());
    return kExitFailure;
  }
  // Secrets kept in the file while no keyring answered go too.
  if (secrets->where() != store.secretsFile().string()) {
    if (Status removed = fileSecretStore(store.secretsFile())->removeAll(name); !removed.ok()) {
      complain("cannot forget the secrets of " + name + ": " + removed.message());
      return kExitFailure;
    }
  }
  if (Status removed = store.remove(name); !removed.ok()) {
    complain(removed.message());
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

const char* destinationCommandHelp() { return kHelp; }

std::vector<std::string> shippedDestinationNames() {
  std::set<std::string> names;
  for (const fs::path& directory : shippedDirectories()) {
    std::error_code error;
    for (auto entry = fs::directory_iterator(directory, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
      const fs::path& file = entry->path();
      const std::string name = file.stem().string();
      if ((file.extension() == ".js" || isSxcu(file)) && checkDestinationName(name).ok() &&
          entry->is_regular_file(error)) {
        names.insert(name);
      }
    }
  }
  return {names.begin(), names.end()};
}

std::optional<std::string> defaultDestinationName() {
  auto directory = destinationsConfigDirectory();
  if (!directory.ok()) return std::nullopt;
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
  auto directory = destinationsConfigDirectory();
  if (!directory.ok()) {
    complain("cannot find the configuration directory: " + directory.status().message());
    return kExitFailure;
  }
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
      Status set = store.setDefault(command.positional[0]);
      if (!set.ok())
        return set.code() == StatusCode::invalidArgument ? usage(set.message())
                                                         : (complain(set.message()), kExitFailure);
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
  auto directory = destinationsConfigDirectory();
  if (!directory.ok()) return false;
  auto notify = DestinationStore(*directory).notifyByDefault();
  if (!notify.ok()) {
    complain(terminalSafeText(notify.status().message()) + "; no notification by default");
    return false;
  }
  return *notify;
}

std::variant<UploadCommandOptions, int> destinationRun(UploadCommandOptions options) {
  auto directory = destinationsConfigDirectory();
  if (!directory.ok()) {
    complain("cannot find the configuration directory: " + directory.status().message());
    return kExitFailure;
  }
  DestinationStore store(*directory);
  auto destination = store.load(*options.destination);
  if (!destination.ok()) {
    complain(destination.status().message());
    return kExitUsage;
  }
  auto text = readWholeFile(destination->source);
  if (!text.ok()) {
    complain("cannot read " + destination->source.string());
    return kExitFailure;
  }
  // A malformed declaration is said by the run itself.
  auto declaration = declarationOf(destination->source, *text);
  std::vector<std::pair<std::string, std::string>> settings(destination->settings.begin(), destination->settings.end());
  std::unique_ptr<SecretStore> secrets;
  for (const DeclaredSetting& setting : declaration.ok() ? declaration->settings : std::vector<DeclaredSetting>{}) {
    if (!setting.secret) continue;
    if (!secrets) secrets = openSecretStore(store, false);
    auto value = secrets->lookup(destination->name, setting.name);
    // Kept in the file while no keyring answered.
    if (value.ok() && !value->has_value() && secrets->where() != store.secretsFile().string()) {
      value = fileSecretStore(store.secretsFile())->lookup(destination->name, setting.name);
    }
    if (!value.ok()) {
      complain("cannot read the secret " + setting.name + " of " + destination->name + ": " + value.status().message());
      return kExitFailure;
    }
    if (value->has_value()) settings.emplace_back(setting.name, **value);
  }
  options.destinationSettings = std::move(settings);
  options.notify = options.notify || destination->notify;
  (isSxcu(destination->source) ? options.sxcuPath.emplace() : options.scriptPath) = destination->source.string();
  return options;
}

}  // namespace tessary
