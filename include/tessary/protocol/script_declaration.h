#pragma once

// What an upload script declares about itself in the comment at its top: the destination's name
// and each setting it reads (see docs/scripting.md, Settings), read without the engine so that a
// host can draw a form from it, and the worker can tell a secret from an address:
//
//   // @destination S3-compatible storage
//   // @setting bucket required — the bucket to upload into
//   // @setting secretAccessKey required secret — the access key's secret
//   // @setting addressing default=path — path or virtual
//
// Pure functions on values: safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/base/status.h>

namespace tessary {

struct DeclaredSetting {
  std::string name;
  bool required = false;
  bool secret = false;
  std::string description;
  std::optional<std::string> defaultValue;  // given to the script when the host gives none
};

struct ScriptDeclaration {
  std::optional<std::string> destination;
  std::vector<DeclaredSetting> settings;  // in the script's order

  const DeclaredSetting* find(std::string_view name) const;
  // Whether the worker's own messages may show the setting's value: only when it is declared and
  // not as a secret. A script that declares nothing has every value hidden.
  bool showsValueOf(std::string_view name) const;
};

// Whether a script can read a setting of this name as settings.NAME. Every name can but
// "__proto__": given to the settings object it sets the object's prototype, and is lost.
bool scriptCanReadSetting(std::string_view name);

// Why such a name is refused, for a sentence of the worker's, a declaration's or a command's.
inline constexpr std::string_view kUnreadableSettingPhrase =
    "a script cannot read a setting named __proto__ (settings.__proto__ is the object's prototype)";

// The declaration in the script's leading comment: the lines from the top that are blank or line
// comments, up to the first other line. A script without one declares nothing (no destination,
// no settings). A malformed @destination or @setting line is an invalidArgument whose message is
// one line naming it, such as "line 4: @setting bucket: unknown word \"optional\"". A name
// no script can read is refused so.
Result<ScriptDeclaration> readScriptDeclaration(std::string_view script);

// The settings the script receives: the host's, and the declared default of each declared setting
// the host did not give. None when the host gave none and the script declares no setting; a script
// that declares settings always receives them, an empty object at the least.
std::optional<std::map<std::string, std::string>> settingsForScript(
    const ScriptDeclaration& declaration, const std::optional<std::map<std::string, std::string>>& given);

// The required settings that `given` lacks or gives empty, in the declaration's order.
std::vector<std::string> missingRequiredSettings(const ScriptDeclaration& declaration,
                                                 const std::optional<std::map<std::string, std::string>>& given);

// The declaration as one compact JSON document: {"destination": NAME or null, "settings": [{"name",
// "required", "secret", "description", "default" (null when none)}, ...]}.
std::string encodeScriptDeclaration(const ScriptDeclaration& declaration);

}  // namespace tessary
