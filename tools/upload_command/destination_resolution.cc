/*
 * Turns the word a person typed for a destination or its source into something a run can use. A
 * source is taken as a file path or looked up among the shipped files, and the same directories
 * supply the list of names shown when that lookup fails. A stored destination takes a longer path:
 * under the store's read lock its record and source are read, the source's declaration says which
 * settings are secret, and the stored values are then merged into the options from the command
 * line.
 */
#include "upload_command/destination_resolution.h"

#include <set>
#include <utility>

#include "base/ascii_case.h"
#include "base/file_text.h"
#include "destinations/destination_store.h"
#include "destinations/secret_store.h"
#include "sxcu/sxcu_conversion.h"
#include "upload_command/shaping_defaults.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;

// Where the shipped destinations are: beside the installed program's data, and the source tree's
// examples for a program run from its build tree.
std::vector<fs::path> shippedDirectories() {
  std::vector<fs::path> directories;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  // If the link cannot be read the list stays empty, so no shipped name resolves, while sources
  // given as files still work.
  if (error) return directories;
  // Two parents up from the program: /opt/t/bin/tessary-upload gives
  // /opt/t/share/tessary-upload/destinations.
  directories.push_back(program.parent_path().parent_path() / "share" / "tessary-upload" / "destinations");
#if defined(TESSARY_EXAMPLE_SCRIPTS) && defined(TESSARY_EXAMPLE_SXCU) && defined(TESSARY_BUILD_PROGRAM_DIR)
  // Compares the directories themselves, not their spelling. If the build directory does not
  // exist, the call sets the error and returns false, so the examples are left out.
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
    // Order decides between equal names: an earlier directory wins, and within one directory
    // demo.js is taken before demo.sxcu.
    for (const char* extension : {".js", ".sxcu"}) {
      fs::path candidate = directory / (name + extension);
      if (fs::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ScriptDeclaration> declarationOf(const fs::path& file, const std::string& text) {
  // The empty declaration names no secret settings, so resolveDestinationRun looks up no secrets
  // for such a file.
  if (isSxcuFileName(file)) return ScriptDeclaration{};
  return readScriptDeclaration(text);
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

Result<DestinationSource> resolveDestinationSource(const std::string& source) {
  if (namesAFile(source)) return DestinationSource{source, false};
  // The name becomes part of a path below, so it must pass the name check first. One that fails
  // gets the same error as an unknown name.
  if (checkDestinationName(source).ok()) {
    if (auto shipped = shippedDestinationFile(source)) return DestinationSource{*shipped, true};
  }
  return Status::invalidArgument(source + " is no shipped destination (" + joinedNames(shippedDestinationNames()) +
                                 "): name a file by its path (./" + source + ") or as SCRIPT.js or CONFIG.sxcu");
}

std::vector<std::string> shippedDestinationNames() {
  // The set sorts the names and merges repeats: demo.js and demo.sxcu, or one name in two
  // directories, appear once.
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

Result<UploadCommandOptions> resolveDestinationRun(const fs::path& configuration, UploadCommandOptions options) {
  DestinationStore store(configuration);
  // An unknown destination is answered here, before the lock is asked for. The record is loaded
  // again under the lock because it may have changed or gone in between, and only that second copy
  // is used.
  if (auto destination = store.load(*options.destination); !destination.ok()) return std::move(destination).status();
  // Read whole, between two changes of the destinations.
  auto lock = store.lockForReading();
  if (!lock.ok()) return Status::ioError(lock.status().message());
  auto destination = store.load(*options.destination);
  if (!destination.ok()) return Status::invalidArgument(destination.status().message());
  auto text = readWholeFile(destination->source);
  if (!text.ok())
    return Status::ioError("cannot read destination " + destination->name + ": " + text.status().message());
  // A malformed declaration is said by the run itself.
  auto declaration = declarationOf(destination->source, *text);
  std::vector<std::pair<std::string, std::string>> settings(destination->settings.begin(), destination->settings.end());
  SecretStore secrets(store);
  // A declaration that cannot be read gives an empty list here, so the run goes on without
  // secrets.
  for (const DeclaredSetting& setting : declaration.ok() ? declaration->settings : std::vector<DeclaredSetting>{}) {
    if (!setting.secret) continue;
    auto value = secrets.lookup(*destination, setting.name);
    if (!value.ok()) {
      return Status::ioError("cannot read the secret " + setting.name + " of " + destination->name + ": " +
                             value.status().message());
    }
    // A secret with no stored value is left out and is no error; only a failed lookup stops the
    // run.
    if (value->has_value()) settings.emplace_back(setting.name, **value);
  }
  options.destinationSettings = std::move(settings);
  options.notify = options.notify || destination->notify;
  // A follow-up given on the command line wins; the destination's own fills in only where none was
  // given.
  if (!options.then) options.then = destination->following.then;
  if (!options.fallback) options.fallback = destination->following.fallback;
  // Checked when it was added: a value refused now was changed by hand, and the run stops on it.
  if (auto refused = applyShapingDefaults(options, destination->shaping, "destination " + destination->name);
      !refused.empty()) {
    return Status::invalidArgument(refused.front());
  }
  (isSxcuFileName(destination->source) ? options.sxcuPath.emplace() : options.scriptPath) =
      destination->source.string();
  return options;
}

}  // namespace tessary
