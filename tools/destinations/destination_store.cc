#include "destinations/destination_store.h"

#include <fcntl.h>
#include <simdjson.h>
#include <stdio.h>
#include <sys/file.h>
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
#include <tessary/protocol/messages.h>

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLongestName = 64;
constexpr std::string_view kDestinations = "destinations";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kDefaultFile = "default";
constexpr std::string_view kOptionsFile = "options.json";  // a destination's {"notify": true}
constexpr std::string_view kConfigFile = "config.json";    // the global {"notify": true, "history": false}
constexpr std::string_view kLockFile = "destinations.lock";
constexpr std::string_view kSecretsInFile = "secrets-in";  // a destination's SecretsPlace, one word

constexpr std::pair<SecretsPlace, std::string_view> kSecretsPlaces[] = {
    {SecretsPlace::none, "none"}, {SecretsPlace::keyring, "keyring"}, {SecretsPlace::file, "file"}};

// Why the file or directory at `path`, of status `status`, is not safe to use; none when it is.
// Only the place itself (`own`) must be closed to others even when sticky: others could make
// files in it.
std::optional<std::string> unsafeBecause(const fs::path& path, const struct stat& status, bool own) {
  if (status.st_uid != geteuid() && status.st_uid != 0) {
    return path.string() + " belongs to another user (uid " + std::to_string(status.st_uid) +
           "), who could change what tessary-upload runs and reads there: make it yours (chown), or move it away";
  }
  const bool sticky = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || !sticky)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return path.string() + " can be written by other users (mode " + mode +
           "), who could change what tessary-upload runs and reads there: make it yours alone with chmod go-w " +
           path.string();
  }
  return std::nullopt;
}

// Removes what changes cut short left in `all`: the folders whose names start with a dot, which no
// destination's name does.
void removeLeftovers(const fs::path& all) {
  std::error_code error;
  for (auto entry = fs::directory_iterator(all, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    std::error_code ignored;
    if (entry->path().filename().string().starts_with('.') && entry->is_directory(ignored) &&
        !entry->is_symlink(ignored)) {
      fs::remove_all(entry->path(), ignored);
    }
  }
}

// An empty private folder in `all` whose name cannot be a destination's, for `name`.
Result<fs::path> makeFolderBeside(const fs::path& all, std::string_view name) {
  std::string pattern = (all / ("." + std::string(name) + ".XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return fileSystemError("make a folder in", all);
  return fs::path(pattern);
}

void syncDirectory(const fs::path& directory) {
  if (const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// The file systems that cannot exchange two names in one rename say so with these.
bool exchangeUnsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// The boolean `key` of the JSON object in `file`: `absent` when the file or the member is missing.
Result<bool> readBooleanOption(const fs::path& file, const char* key, bool absent) {
  auto document = readWholeFile(file);
  if (!document.ok()) return absent;
  if (Status safe = checkPrivatePlace(file); !safe.ok()) return safe;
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
  const char* home = std::getenv("HOME");
  fs::path directory;
  if (chosen && fs::path(chosen).is_absolute()) {
    directory = fs::path(chosen) / "tessary-upload";
  } else if (home && *home) {
    directory = fs::path(home) / fallback / "tessary-upload";
  } else {
    return Status::ioError("neither " + std::string(variable) + " nor HOME is set");
  }
  if (Status safe = checkPrivatePlace(directory); !safe.ok()) return safe;
  return directory;
}

}  // namespace

Result<fs::path> destinationsConfigDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> stateDirectory() { return xdgDirectory("XDG_STATE_HOME", fs::path(".local") / "state"); }

Status checkPrivatePlace(const fs::path& path) {
  std::error_code error;
  fs::path existing = fs::absolute(path, error);
  if (error) return fileSystemError("find", path, error.value());
  struct stat status {};
  bool own = true;  // the place itself, not a directory above it
  while (::lstat(existing.c_str(), &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fileSystemError("inspect", existing);
    if (existing == existing.parent_path()) return {};
    existing = existing.parent_path();
    own = false;
  }
  // Each directory the path names, and each one its links lead through.
  const fs::path resolved = fs::canonical(existing, error);
  if (error) return fileSystemError("find", existing, error.value());
  for (const fs::path& chain : {existing, resolved}) {
    bool first = own;
    for (fs::path place = chain;; place = place.parent_path()) {
      if (::lstat(place.c_str(), &status) != 0) return fileSystemError("inspect", place);
      // A link's own mode means nothing; the directory holding it is checked next.
      if (!S_ISLNK(status.st_mode)) {
        if (auto why = unsafeBecause(place, status, first)) return Status::invalidArgument(std::move(*why));
      }
      first = false;
      if (place == place.parent_path()) break;
    }
  }
  return {};
}

Result<FileLock> FileLock::take(const fs::path& file, int operation) {
  // Never through a link, never waiting on a FIFO's other end.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid() && errno == ELOOP) {
    return Status::invalidArgument(file.string() + " is a link, not a lock file: remove it");
  }
  if (!fd.valid()) return fileSystemError("open", file);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fileSystemError("inspect", file);
  if (!S_ISREG(status.st_mode)) {
    return Status::invalidArgument(file.string() + " is not a regular file, so it cannot be a lock file: remove it");
  }
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return fileSystemError("lock", file);
  }
  return FileLock(std::move(fd));
}

StagedDestination::~StagedDestination() {
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

Status StagedDestination::install() {
  const fs::path all = target_.parent_path();
  struct stat status {};
  const bool replacing = ::lstat(target_.c_str(), &status) == 0;
  fs::path old;  // where the replaced destination is once the new one is in place
  if (!replacing) {
    if (::rename(folder_.c_str(), target_.c_str()) != 0) return fileSystemError("put in place", target_);
  } else if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    old = folder_;
  } else if (!exchangeUnsupported(errno)) {
    return fileSystemError("replace", target_);
  } else {
    // Two renames where one cannot exchange them: the old one aside, the new one in, or the old one back.
    auto aside = makeFolderBeside(all, target_.filename().string());
    if (!aside.ok()) return aside.status();
    if (::rename(target_.c_str(), aside->c_str()) != 0) {
      Status failed = fileSystemError("replace", target_);
      ::rmdir(aside->c_str());
      return failed;
    }
    if (::rename(folder_.c_str(), target_.c_str()) != 0) {
      Status failed = fileSystemError("replace", target_);
      ::rename(aside->c_str(), target_.c_str());
      return failed;
    }
    old = *aside;
  }
  folder_.clear();
  syncDirectory(all);
  std::error_code ignored;
  if (!old.empty()) fs::remove_all(old, ignored);
  return {};
}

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

Result<FileLock> DestinationStore::lockChanges() const {
  if (Status made = makePrivateDirectories(directory_); !made.ok()) return made;
  return FileLock::take(directory_ / kLockFile, LOCK_EX);
}

Result<FileLock> DestinationStore::lockForReading() const {
  if (Status made = makePrivateDirectories(directory_); !made.ok()) return made;
  return FileLock::take(directory_ / kLockFile, LOCK_SH);
}

Result<StagedDestination> DestinationStore::stage(std::string_view name, bool sxcu, std::string_view source,
                                                  const std::map<std::string, std::string>& settings, bool notify,
                                                  SecretsPlace secretsIn) {
  if (Status checked = checkDestinationName(name); !checked.ok()) return checked;
  const fs::path all = directory_ / kDestinations;
  if (Status made = makePrivateDirectories(all); !made.ok()) return made;
  removeLeftovers(all);
  auto made = makeFolderBeside(all, name);
  if (!made.ok()) return made.status();
  StagedDestination staged(*made, folder(name));
  if (Status written = writePrivateFile(*made / (sxcu ? "source.sxcu" : "source.js"), source); !written.ok()) {
    return written;
  }
  std::string document;
  JsonObjectWriter writer(document);
  for (const auto& [setting, value] : settings) writer.text(setting, value);
  writer.close();
  document.push_back('\n');
  if (Status written = writePrivateFile(*made / kSettingsFile, document); !written.ok()) return written;
  for (const auto& [place, word] : kSecretsPlaces) {
    if (place != secretsIn) continue;
    if (Status written = writePrivateFile(*made / kSecretsInFile, std::string(word) + "\n"); !written.ok()) {
      return written;
    }
  }
  if (notify) {
    if (Status written = writePrivateFile(*made / kOptionsFile, "{\"notify\": true}\n"); !written.ok()) return written;
  }
  return staged;
}

Status DestinationStore::add(std::string_view name, bool sxcu, std::string_view source,
                             const std::map<std::string, std::string>& settings, bool notify, SecretsPlace secretsIn) {
  auto staged = stage(name, sxcu, source, settings, notify, secretsIn);
  if (!staged.ok()) return staged.status();
  return staged->install();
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
  for (const fs::path& file : {destination.source, here / kSettingsFile}) {
    if (Status safe = checkPrivatePlace(file); !safe.ok()) return safe;
  }
  if (auto document = readWholeFile(here / kSettingsFile); document.ok()) {
    auto settings = decodeSettings(*document);
    if (!settings.ok()) {
      return Status::invalidArgument("the settings " + (here / kSettingsFile).string() + " are " +
                                     settings.status().message());
    }
    destination.settings = std::move(settings).value();
  }
  if (auto place = readWholeFile(here / kSecretsInFile); place.ok()) {
    if (Status safe = checkPrivatePlace(here / kSecretsInFile); !safe.ok()) return safe;
    const auto known = std::find_if(std::begin(kSecretsPlaces), std::end(kSecretsPlaces),
                                    [&](const auto& each) { return std::string(each.second) + "\n" == *place; });
    if (known == std::end(kSecretsPlaces)) {
      return Status::invalidArgument((here / kSecretsInFile).string() + " names no place of secrets");
    }
    destination.secretsIn = known->first;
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
  const bool wasDefault = defaultName() == name;
  const fs::path all = directory_ / kDestinations;
  removeLeftovers(all);
  auto aside = makeFolderBeside(all, name);
  if (!aside.ok()) return aside.status();
  // Renamed over the empty folder, so that the destination goes at once and whole.
  if (::rename(folder(name).c_str(), aside->c_str()) != 0) {
    Status failed = fileSystemError("remove", folder(name));
    ::rmdir(aside->c_str());
    return failed;
  }
  syncDirectory(all);
  std::error_code error;
  fs::remove_all(*aside, error);
  if (wasDefault) {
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
  if (!text.ok() || !checkPrivatePlace(directory_ / kDefaultFile).ok()) return std::nullopt;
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
