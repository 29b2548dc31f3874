#pragma once

// A person's switches for every run of tessary-upload: config.json in the configuration directory,
// {"notify": true, "history": false}. The file is read once, and each switch answers alone: a
// switch of the wrong type spoils only itself, a file that is no JSON object (or that others could
// change) every switch.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tessary/base/status.h>

namespace tessary {

// The boolean members of a small JSON object in a file of the person's, read once: config.json,
// or a destination's options.json.
class SwitchFile {
 public:
  // Never fails: what went wrong is answered by each switch asked for.
  static SwitchFile read(const std::filesystem::path& file);

  // The member `key`: `absent` when the file or the member is missing; an invalidArgument naming
  // the file when it is no JSON object or not safe to use (checkPrivatePlace), or naming the
  // member when it is no boolean.
  Result<bool> boolean(std::string_view key, bool absent) const;

 private:
  std::filesystem::path file_;
  Status refused_;                                                   // the whole file's failure
  std::map<std::string, std::optional<bool>, std::less<>> members_;  // none for a member that is no boolean
};

struct UserConfig {
  // Every run notifies as if --notify were given: false unless set.
  Result<bool> notify = false;
  // Runs are written to the history: true unless set false.
  Result<bool> history = true;

  // config.json in `configDirectory`, read once for both switches.
  static UserConfig read(const std::filesystem::path& configDirectory);
};

}  // namespace tessary
