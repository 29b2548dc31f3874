#include "destinations/destination_store.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/file_text.h"
#include "protocol/json_writer.h"
#include "protocol/messages.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLongestName = 64;
constexpr std::string_view kDestinations = "destinations";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kDefaultFile = "default";
constexpr std::string_view kOptionsFile = "options.json";  // a destination's {"notify": true}
constexpr std::string_view kConfigFile = "config.json";    // the global {"notify": true, "history": false}

// The boolean `key` of the JSON object in `file`: `absent` when the file or the member is missing.
Result<bool> readBooleanOption(const fs::path& file, const char* key, bool absent) {
  auto document = readWholeFile(file);
  if (!document.ok()) return absent;
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(*document).get_object().get(root) != simdjson::SUCCESS) {
    return Status::invalidArgument(file.string() + " is no JSON object");
  }
  simdjson::dom::element member;
  if (root[key].get(member) != simdjson::SUCCESS) return absent;
  bool value = false;
  if (member.get_bool().get(value) != simdjson::SUCCESS) {
    std::string message = "\"";  // built by appends: GCC 12 at -O3 misreads a chain of + here (-Wrestrict)
    message.append(key).append("\" in ").append(file.string()).append(" is no true or false");
    return Status::invalidArgument(std::move(message));
  }
  return value;
}

// $`variable`/tessary-upload when the variable holds an absolute path, else
// $HOME/`fallback`/tessary-upload, as the XDG base directories have it.
Result<fs::path> xdgDirectory(const char* variable, const fs::path& fallback) {
  const char* chosen = std::getenv(variable);
  if (chosen && fs::path(chosen).is_absolute()) return fs::path(chosen) / "tessary-upload";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Status::ioError("neither " + std::string(variable) + " nor HOME is set");
  return fs::path(home) / fallback / "tessary-upload";
}

}  // namespace

Result<fs::path> destinationsConfigDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> stateDirectory() { return xdgDirectory("XDG_STATE_HOME", fs::path(".local") / "state"); }

Status fileSystemError(std::string_view what, const fs::path& path, int error) {
  return Status::ioError("cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

Status makePrivateDirectories(const fs::path& directory) {
  std::error_code error;
  if (fs::is_directory(directory, error)) return {};
  if (directory.has_parent_path() && directory.parent_path() != directory) {
    if (Status made = makePrivateDirectories(directory.parent_path()); !made.ok()) return made;
  }
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return fileSystemError("make the directory", directory);
  return {};
}

Status writePrivateFile(const fs::path& file, std::string_view content) {
  if (Status made = makePrivateDirectories(file.parent_path()); !made.ok()) return made;
  fs::path temporary = file;
  temporary += ".XXXXXX";
  std::string pattern = temporary.string();
  // mkstemp makes the file 0600.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return fileSystemError("make a temporary file beside", file);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status failed = fileSystemError("write", pattern);
      close(fd);
      unlink(pattern.c_str());
      return failed;
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    Status failed = fileSystemError("sync", pattern);
    unlink(pattern.c_str());
    return failed;
  }
  if (rename(pattern.c_str(), file.c_str()) != 0) {
    Status failed = fileSystemError("replace", file);
    unlink(pattern.c_str());
    return failed;
  }
  // The rename itself lasts once the directory is synced.
  if (const int directory = open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY); directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return {};
}

Status checkDestinationName(std::string_view name) {
  if (name.empty()) return Status::invalidArgument("a destination's name cannot be empty");
  if (name.size() > kLongestName) {
    return Status::invalidArgument("a destination's name has at most " + std::to_string(kLongestName) + " characters");
  }
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (!allowed || name[0] == '.') {
    return Status::invalidArgument("\"" + std::string(name) +
                                   "\" is no destination name: use letters, digits, '.', '_' and '-', not "
                                   "starting with '.'");
  }
  return {};
}

fs::path DestinationStore::folder(std::string_view name) const { return directory_ / kDestinations / name; }

Status DestinationStore::add(std::string_view name, bool sxcu, std::string_view source,
                             const std::map<std::string, std::string>& settings, bool notify) {
  if (Status checked = checkDestinationName(name); !checked.ok()) return checked;
  const fs::path here = folder(name);
  std::error_code error;
  // A destination replaced from a script by a .sxcu file keeps no stale source beside the new one.
  fs::remove(here / (sxcu ? "source.js" : "source.sxcu"), error);
  if (Status written = writePrivateFile(here / (sxcu ? "source.sxcu" : "source.js"), source); !written.ok()) {
    return written;
  }
  std::string document;
  JsonObjectWriter writer(document);
  for (const auto& [setting, value] : settings) writer.text(setting, value);
  writer.close();
  document.push_back('\n');
  if (Status written = writePrivateFile(here / kSettingsFile, document); !written.ok()) return written;
  if (notify) return writePrivateFile(here / kOptionsFile, "{\"notify\": true}\n");
  fs::remove(here / kOptionsFile, error);
  if (error) return Status::ioError("cannot remove " + (here / kOptionsFile).string() + ": " + error.message());
  return {};
}

Result<StoredDestination> DestinationStore::load(std::string_view name) const {
  if (Status checked = checkDestinationName(name); !checked.ok()) return checked;
  StoredDestination destination{std::string(name), {}, {}};
  const fs::path here = folder(name);
  std::error_code error;
  for (const char* file : {"source.js", "source.sxcu"}) {
    if (fs::is_regular_file(here / file, error)) destination.source = here / file;
  }
  if (destination.source.empty()) {
    return Status::invalidArgument("there is no destination named " + std::string(name));
  }
  if (auto document = readWholeFile(here / kSettingsFile); document.ok()) {
    auto settings = decodeSettings(*document);
    if (!settings.ok()) {
      return Status::invalidArgument("the settings " + (here / kSettingsFile).string() + " are " +
                                     settings.status().message());
    }
    destination.settings = std::move(settings).value();
  }
  auto notify = readBooleanOption(here / kOptionsFile, "notify", false);
  if (!notify.ok()) return notify.status();
  destination.notify = *notify;
  return destination;
}

Result<std::vector<std::string>> DestinationStore::list() const {
  std::vector<std::string> names;
  std::error_code error;
  const fs::path all = directory_ / kDestinations;
  if (!fs::exists(all, error)) return names;
  for (const auto& entry : fs::directory_iterator(all, error)) {
    const std::string name = entry.path().filename().string();
    if (checkDestinationName(name).ok() && load(name).ok()) names.push_back(name);
  }
  if (error) return Status::ioError("cannot list " + all.string() + ": " + error.message());
  std::sort(names.begin(), names.end());
  return names;
}

Status DestinationStore::remove(std::string_view name) {
  if (auto loaded = load(name); !loaded.ok()) return loaded.status();
  std::error_code error;
  fs::remove_all(folder(name), error);
  if (error) return Status::ioError("cannot remove " + folder(name).string() + ": " + error.message());
  if (defaultName() == name) {
    fs::remove(directory_ / kDefaultFile, error);
    if (error) return Status::ioError("cannot remove " + (directory_ / kDefaultFile).string() + ": " + error.message());
  }
  return {};
}

Status DestinationStore::setDefault(std::string_view name) {
  if (auto loaded = load(name); !loaded.ok()) return loaded.status();
  return writePrivateFile(directory_ / kDefaultFile, std::string(name) + "\n");
}

std::optional<std::string> DestinationStore::defaultName() const {
  auto text = readWholeFile(directory_ / kDefaultFile);
  if (!text.ok()) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  std::error_code error;
  if (!checkDestinationName(*text).ok() || !fs::is_directory(folder(*text), error)) return std::nullopt;
  return std::move(text).value();
}

Result<bool> DestinationStore::notifyByDefault() const {
  return readBooleanOption(directory_ / kConfigFile, "notify", false);
}

Result<bool> DestinationStore::historyByDefault() const {
  return readBooleanOption(directory_ / kConfigFile, "history", true);
}

}  // namespace tessary
