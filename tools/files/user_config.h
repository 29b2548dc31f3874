#pragma once

// A person's switches for every run of tessary-upload: config.json in the configuration directory,
// {"notify": true, "history": false}, and what a run does to an image and its link by default. The file is read once,
// and each switch answers alone: a switch of the wrong type spoils only itself, a file that is no JSON object (or that
// others could change) every switch.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tessary/base/status.h>

namespace tessary {

// The boolean and text members of a small JSON object in a file of the person's, read once:
// config.json, or a destination's options.json.
class SwitchFile {
 public:
  // Never fails: what went wrong is answered by each switch asked for.
  static SwitchFile read(const std::filesystem::path& file);

  // The member `key`: `absent` when the file or the member is missing; an invalidArgument naming
  // the file when it is no JSON object or not safe to use (checkPrivatePlace), or naming the
  // member when it is no boolean.
  Result<bool> boolean(std::string_view key, bool absent) const;
  // The member `key` as text: a string's value, or a whole number's digits; none when the file or
  // the member is missing; an invalidArgument as above, or naming the member when it is neither.
  Result<std::optional<std::string>> text(std::string_view key) const;

 private:
  struct Member {
    std::optional<bool> flag;          // none for a member that is no boolean
    std::optional<std::string> words;  // none for a member that is no string or whole number
  };
  std::filesystem::path file_;
  Status refused_;  // the whole file's failure
  std::map<std::string, Member, std::less<>> members_;
};

// What a run does to an image and to its link unless its options say otherwise, by their keys in
// config.json and in a destination's options.json: {"metadata": "strip-all", "convert": "webp",
// "maxSize": 2048, "quality": 85, "convertAbove": 2000000, "copyAs": "markdown"}. Their values are
// checked where they are used.
inline constexpr std::array<std::string_view, 6> kShapingKeys = {"metadata", "convert",      "maxSize",
                                                                 "quality",  "convertAbove", "copyAs"};
// Each key of kShapingKeys that the file holds, with its text or why it cannot be read.
using ShapingDefaults = std::vector<std::pair<std::string, Result<std::string>>>;
ShapingDefaults shapingDefaultsOf(const SwitchFile& file);

struct UserConfig {
  // Every run notifies as if --notify were given: false unless set.
  Result<bool> notify = false;
  // Runs are written to the history: true unless set false.
  Result<bool> history = true;
  ShapingDefaults shaping;

  // config.json in `configDirectory`, read once for all of them.
  static UserConfig read(const std::filesystem::path& configDirectory);
};

}  // namespace tessary
