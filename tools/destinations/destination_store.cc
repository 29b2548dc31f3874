/*
 * Writes, replaces, reads and removes destination folders, relying on one naming rule: a
 * destination's name cannot start with a dot, so work in progress lives in dot-named folders
 * beside the real ones. stage() fills such a folder and install() renames it into place; remove()
 * goes the other way, renaming the destination to a dot name before deleting it. Whatever is left
 * under a dot name is cleared by the next stage() or remove(). None of these takes the lock
 * itself, so the caller holds lockChanges() from stage() until install() returns, and around
 * remove().
 */
#include "destinations/destination_store.h"

#include <fcntl.h>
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

#include <tessary/protocol/messages.h>
#include "base/file_text.h"
#include "files/private_file.h"
#include "files/user_config.h"
#include "files/user_directories.h"
#include "protocol/json_writer.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLongestName = 64;
constexpr std::string_view kDestinations = "destinations";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kDefaultFile = "default";
constexpr std::string_view kOptionsFile =
    "options.json";  // a destination's {"notify": true, "copyAs": ..., "then": ...}
constexpr std::string_view kLockFile = "destinations.lock";
constexpr std::string_view kSecretsInFile = "secrets-in";  // a destination's SecretsPlace, one word
// The members of options.json naming the destinations its runs go on to (FollowingDestinations).
constexpr std::string_view kThenKey = "then";
constexpr std::string_view kFallbackKey = "fallback";

// Read both ways: stage() looks up the word for a place, load() the place for a word. `unrecorded`
// has no row, so stage() writes no secrets-in for it.
constexpr std::pair<SecretsPlace, std::string_view> kSecretsPlaces[] = {
    {SecretsPlace::none, "none"}, {SecretsPlace::keyring, "keyring"}, {SecretsPlace::file, "file"}};

// Removes what changes cut short left in `all`: the folders whose names start with a dot, which no
// destination's name does.
void removeLeftovers(const fs::path& all) {
  std::error_code error;
  for (auto entry = fs::directory_iterator(all, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    // Kept apart from `error`, which ends the loop, so that one folder that cannot be removed does
    // not keep the others from being tried.
    std::error_code ignored;
    // is_directory() follows links, so the symlink test is what leaves a link to a directory
    // alone.
    if (entry->path().filename().string().starts_with('.') && entry->is_directory(ignored) &&
        !entry->is_symlink(ignored)) {
      fs::remove_all(entry->path(), ignored);
    }
  }
}

// An empty private folder in `all` whose name cannot be a destination's, for `name`.
Result<fs::path> makeFolderBeside(const fs::path& all, std::string_view name) {
  // mkdtemp() fills in the X's within `pattern` and makes the folder for the owner alone: "host"
  // gives ".host." and six characters. Being in `all`, the folder can be renamed to a
  // destination's name without crossing file systems.
  std::string pattern = (all / ("." + std::string(name) + ".XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return fileSystemError("make a folder in", all);
  return fs::path(pattern);
}

// Flushes the directory's entries, so that a rename made in it outlasts a power loss. It reports
// no failure, as the rename has already taken effect by then.
void syncDirectory(const fs::path& directory) {
  if (const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// The file systems that cannot exchange two names in one rename say so with these.
bool exchangeUnsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

// `folder_` is empty after install() and after a move, so only the object still holding an
// uninstalled folder removes it.
StagedDestination::~StagedDestination() {
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

// On a failure `folder_` stays set, so the destructor still removes the staged folder.
Status StagedDestination::install() {
  const fs::path all = target_.parent_path();
  struct stat status {};
  // lstat() does not follow links, so a link at the target counts as something to replace even
  // when it points nowhere.
  const bool replacing = ::lstat(target_.c_str(), &status) == 0;
  fs::path old;  // where the replaced destination is once the new one is in place
  if (!replacing) {
    if (::rename(folder_.c_str(), target_.c_str()) != 0) return fileSystemError("put in place", target_);
  } else if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    // After the exchange the staged folder's name holds the old destination.
    old = folder_;
  } else if (!exchangeUnsupported(errno)) {
    return fileSystemError("replace", target_);
  } else {
    // Two renames where one cannot exchange them: the old one aside, the new one in, or the old one back.
    auto aside = makeFolderBeside(all, target_.filename().string());
    if (!aside.ok()) return aside.status();
    // The folder made just above is empty, and rename() lets a directory take the place of an
    // empty one. Until the second rename the name has no folder; a reader holding lockForReading()
    // does not see that gap.
    if (::rename(target_.c_str(), aside->c_str()) != 0) {
      // The status is made before the cleanup, whose own calls could change errno.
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
  // From here the new destination is in place and the destructor must leave it alone. The
  // directory is synced before the old files are deleted, so that the switch reaches the disk
  // first.
  folder_.clear();
  syncDirectory(all);
  std::error_code ignored;
  // A failure here is ignored: the old folder has a dot name by now, and the next
  // removeLeftovers() tries it again.
  if (!old.empty()) fs::remove_all(old, ignored);
  return {};
}

// The name becomes one component of a path, so '/' and ".." must not get through. The explicit
// ranges do not depend on the locale and refuse bytes outside ASCII. The empty name is refused
// first, which makes reading name[0] below valid.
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

// The directory is made first because the lock file lies in it, and on a first run neither exists.
Result<FileLock> DestinationStore::lockChanges() const {
  if (Status made = makePrivateDirectories(directory_); !made.ok()) return made;
  return FileLock::take(directory_ / kLockFile, LOCK_EX);
}

// Shared locks can be held together but not beside the exclusive one of lockChanges(). Even a
// reader may create the directory here.
Result<FileLock> DestinationStore::lockForReading() const {
  if (Status made = makePrivateDirectories(directory_); !made.ok()) return made;
  return FileLock::take(directory_ / kLockFile, LOCK_SH);
}

Result<StagedDestination> DestinationStore::stage(std::string_view name, bool sxcu, std::string_view source,
                                                  const std::map<std::string, std::string>& settings, bool notify,
                                                  SecretsPlace secretsIn,
                                                  const std::map<std::string, std::string>& shaping,
                                                  const FollowingDestinations& following) {
  if (Status checked = checkDestinationName(name); !checked.ok()) return checked;
  // Only the form of the names is checked, not that such destinations exist, so two destinations
  // naming each other can be added in either order.
  for (const std::optional<std::string>& next : {following.then, following.fallback}) {
    if (!next) continue;
    if (Status checked = checkDestinationName(*next); !checked.ok()) return checked;
  }
  const fs::path all = directory_ / kDestinations;
  if (Status made = makePrivateDirectories(all); !made.ok()) return made;
  // A folder staged but not yet installed looks like a leftover too: staging again before
  // install() removes the earlier one, whatever its name.
  removeLeftovers(all);
  auto made = makeFolderBeside(all, name);
  if (!made.ok()) return made.status();
  // Takes over the folder at once, so that each early return below removes the half-written one.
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
  // With `unrecorded` no row matches and no file is written, which load() reads back as
  // unrecorded.
  for (const auto& [place, word] : kSecretsPlaces) {
    if (place != secretsIn) continue;
    if (Status written = writePrivateFile(*made / kSecretsInFile, std::string(word) + "\n"); !written.ok()) {
      return written;
    }
  }
  // With nothing to record the file is left out, and load() falls back to defaults, such as false
  // for notify.
  if (notify || !shaping.empty() || following.then || following.fallback) {
    std::string options;
    JsonObjectWriter writer(options);
    if (notify) writer.boolean("notify", true);
    for (const auto& [key, value] : shaping) writer.text(key, value);
    if (following.then) writer.text(kThenKey, *following.then);
    if (following.fallback) writer.text(kFallbackKey, *following.fallback);
    writer.close();
    options.push_back('\n');
    if (Status written = writePrivateFile(*made / kOptionsFile, options); !written.ok()) return written;
  }
  return staged;
}

Status DestinationStore::add(std::string_view name, bool sxcu, std::string_view source,
                             const std::map<std::string, std::string>& settings, bool notify, SecretsPlace secretsIn) {
  // No shaping or following destinations are passed on, and the folder is replaced whole, so those
  // of an earlier destination of this name are dropped.
  auto staged = stage(name, sxcu, source, settings, notify, secretsIn);
  if (!staged.ok()) return staged.status();
  return staged->install();
}

Result<StoredDestination> DestinationStore::load(std::string_view name) const {
  if (Status checked = checkDestinationName(name); !checked.ok()) return checked;
  StoredDestination destination;
  destination.name = std::string(name);
  const fs::path here = folder(name);
  std::error_code error;
  // Both names are tried without stopping, so source.sxcu would win if a folder held both.
  for (const char* file : {"source.js", "source.sxcu"}) {
    if (fs::is_regular_file(here / file, error)) destination.source = here / file;
  }
  // The source decides whether a destination exists: a folder without one counts as none.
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
    // The newline stage() writes is part of the comparison: "file" followed by one newline
    // matches, "file" alone does not.
    const auto known = std::find_if(std::begin(kSecretsPlaces), std::end(kSecretsPlaces),
                                    [&](const auto& each) { return std::string(each.second) + "\n" == *place; });
    if (known == std::end(kSecretsPlaces)) {
      return Status::invalidArgument((here / kSecretsInFile).string() + " names no place of secrets");
    }
    destination.secretsIn = known->first;
  }
  const SwitchFile options = SwitchFile::read(here / kOptionsFile);
  auto notify = options.boolean("notify", false);
  if (!notify.ok()) return notify.status();
  destination.notify = *notify;
  destination.shaping = shapingDefaultsOf(options);
  // Pairs each key with the member it fills, so both go through the same checks. A key that is
  // absent leaves its member empty; a name that breaks the naming rule fails the whole load.
  for (const auto& [key, next] :
       {std::pair{kThenKey, &destination.following.then}, std::pair{kFallbackKey, &destination.following.fallback}}) {
    auto named = options.text(key);
    if (!named.ok()) return named.status();
    if (*named && !checkDestinationName(**named).ok()) {
      return Status::invalidArgument((here / kOptionsFile).string() + ": " + std::string(key) +
                                     " names no destination");
    }
    *next = std::move(*named);
  }
  return destination;
}

Result<std::vector<std::string>> DestinationStore::list() const {
  std::vector<std::string> names;
  std::error_code error;
  const fs::path all = directory_ / kDestinations;
  // Before the first add there is no such directory, and that is an empty list, not an error.
  if (!fs::exists(all, error)) return names;
  for (const auto& entry : fs::directory_iterator(all, error)) {
    const std::string name = entry.path().filename().string();
    // Dot-named folders fail the name check. A destination that does not load is left out without
    // failing the list.
    if (checkDestinationName(name).ok() && load(name).ok()) names.push_back(name);
  }
  if (error) return Status::ioError("cannot list " + all.string() + ": " + error.message());
  std::sort(names.begin(), names.end());
  return names;
}

Status DestinationStore::remove(std::string_view name) {
  // A destination that does not load is not removed; the caller gets the error of load().
  if (auto loaded = load(name); !loaded.ok()) return loaded.status();
  // Asked before the rename, because defaultName() gives none once the folder is gone.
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
  // The destination has already left its name, so a failure here is not reported; the next
  // removeLeftovers() tries the rest again.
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
  // The name is checked before folder() joins it to a path, so text such as "../x" is not looked
  // up. Only the folder's presence is tested, so a default that no longer loads is still returned.
  if (!checkDestinationName(*text).ok() || !fs::is_directory(folder(*text), error)) return std::nullopt;
  return std::move(text).value();
}

}  // namespace tessary
