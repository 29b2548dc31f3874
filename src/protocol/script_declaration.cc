/*
 * Reads what a script declares about itself in the // comments at its top, a destination and a
 * list of settings, and works with the result. DeclarationReader walks the lines until the first
 * one that is neither blank nor a // comment, hands each tagged line to its handler, and gives up
 * with a status naming the line at the first one refused. The free functions then take the
 * finished declaration to fill in defaults, list required settings without a value, or encode it
 * as JSON.
 */
#include <tessary/protocol/script_declaration.h>

#include <algorithm>

#include "protocol/json_writer.h"

namespace tessary {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDestinationTag = "@destination";
constexpr std::string_view kSettingTag = "@setting";
constexpr std::string_view kDefaultPrefix = "default=";

std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(kBlanks);
  // Text made only of blanks must leave here, since substr throws when its start is npos.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// The rest of `text` after `tag`, when it begins with the tag as a word of its own.
std::optional<std::string_view> afterTag(std::string_view text, std::string_view tag) {
  if (!text.starts_with(tag)) return std::nullopt;
  const std::string_view rest = text.substr(tag.size());
  // The tag must end at a blank or at the end of the text, so "@settings x" leaves "s x" and is
  // not taken as @setting.
  if (!rest.empty() && kBlanks.find(rest.front()) == std::string_view::npos) return std::nullopt;
  return trimmed(rest);
}

// The next word of `text`, taken off its front.
std::string_view takeWord(std::string_view& text) {
  // The last word has no blank after it; clamping npos to the size makes the second substr give an
  // empty rest instead of throwing. The text must not start with a blank, or the word comes out
  // empty.
  const std::size_t end = std::min(text.find_first_of(kBlanks), text.size());
  const std::string_view word = text.substr(0, end);
  text = trimmed(text.substr(end));
  return word;
}

bool isSeparator(std::string_view word) { return word == "\xE2\x80\x94" || word == "-"; }

// ASCII ranges are spelled out so that the result does not depend on the locale. The empty check
// comes first because front() and begin() + 1 need a character.
bool isSettingName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto inner = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
  return !name.empty() && letter(name.front()) && std::all_of(name.begin() + 1, name.end(), inner);
}

// Serves one script only: read() moves the declaration out of the member.
class DeclarationReader {
 public:
  Result<ScriptDeclaration> read(std::string_view script) {
    // With the mark left in place, the first line would not start with // and the loop would stop
    // there.
    if (script.starts_with(kByteOrderMark)) script.remove_prefix(kByteOrderMark.size());
    std::size_t lineNumber = 0;
    // A last line without a newline has end at size, so start becomes size + 1 and the loop ends.
    // For "//\n" the passes start at 0 and 3, the second seeing an empty line.
    for (std::size_t start = 0; start <= script.size();) {
      std::size_t end = std::min(script.find('\n', start), script.size());
      std::string_view line = script.substr(start, end - start);
      // Must come before trimming, which removes only spaces and tabs.
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = end + 1;
      ++lineNumber;
      line = trimmed(line);
      if (line.empty()) continue;
      if (!line.starts_with("//")) break;
      const std::string_view text = trimmed(line.substr(2));
      Status status;
      if (auto rest = afterTag(text, kDestinationTag)) {
        status = destination(*rest, lineNumber);
      } else if (auto rest = afterTag(text, kSettingTag)) {
        status = setting(*rest, lineNumber);
      }
      if (!status.ok()) return status;
    }
    return std::move(declaration_);
  }

 private:
  static Status refuse(std::size_t line, const std::string& why) {
    return Status::invalidArgument("line " + std::to_string(line) + ": " + why);
  }

  // The whole rest of the line is the name, so it may contain blanks.
  Status destination(std::string_view name, std::size_t line) {
    if (name.empty()) return refuse(line, "@destination needs the destination's name");
    if (declaration_.destination) {
      return refuse(line, "a second @destination (the first is on line " + std::to_string(destinationLine_) + ")");
    }
    declaration_.destination = std::string(name);
    destinationLine_ = line;
    return Status();
  }

  // Expects a name, then option words in any order, a separator and a description, as in "limit
  // default=5 - Rows to fetch". The setting is built locally and stored only after every check.
  Status setting(std::string_view rest, std::size_t line) {
    DeclaredSetting setting;
    const std::string_view name = takeWord(rest);
    if (name.empty() || isSeparator(name)) return refuse(line, "@setting needs a name");
    if (!isSettingName(name)) {
      return refuse(line, "@setting " + jsonQuoted(name) +
                              ": a name is ASCII letters, digits, _, - and ., starting with a letter or _");
    }
    // From here on the name holds only permitted characters, so messages use it unquoted.
    if (!scriptCanReadSetting(name))
      return refuse(line, "@setting " + std::string(name) + ": " + std::string(kUnreadableSettingPhrase));
    setting.name = std::string(name);
    const std::string label = "@setting " + setting.name;
    for (const DeclaredSetting& earlier : declaration_.settings) {
      if (earlier.name == setting.name) {
        // The element's distance from data() is its index, which finds its line in settingLines_.
        return refuse(line, label + " is declared twice (first on line " +
                                std::to_string(settingLines_[&earlier - declaration_.settings.data()]) + ")");
      }
    }
    bool separated = false;
    // Stops at the first separator, so later dashes belong to the description.
    while (!rest.empty() && !separated) {
      const std::string_view word = takeWord(rest);
      if (isSeparator(word)) {
        separated = true;
      } else if (word == "required" || word == "secret") {
        bool& flag = word == "required" ? setting.required : setting.secret;
        if (flag) return refuse(line, label + " says " + std::string(word) + " twice");
        flag = true;
      } else if (word.starts_with(kDefaultPrefix)) {
        // A default cannot contain blanks: "default=a b" gives "a", and "b" is then refused as an
        // unknown word.
        if (setting.defaultValue) return refuse(line, label + " gives default= twice");
        if (word.size() == kDefaultPrefix.size()) return refuse(line, label + ": default= needs a value");
        setting.defaultValue = std::string(word.substr(kDefaultPrefix.size()));
      } else {
        return refuse(line, label + ": unknown word " + jsonQuoted(word) +
                                " (before \xE2\x80\x94 come only required, secret and default=VALUE)");
      }
    }
    if (!separated || rest.empty()) return refuse(line, label + " needs \xE2\x80\x94 and a one-line description");
    if (setting.defaultValue && setting.required) return refuse(line, label + ": a required setting takes no default");
    if (setting.defaultValue && setting.secret) {
      return refuse(line, label + ": a secret takes no default (everyone who reads the script would know it)");
    }
    setting.description = std::string(rest);
    // Both vectors must grow together, as the duplicate check uses one index for both.
    declaration_.settings.push_back(std::move(setting));
    settingLines_.push_back(line);
    return Status();
  }

  ScriptDeclaration declaration_;
  std::size_t destinationLine_ = 0;
  std::vector<std::size_t> settingLines_;  // beside declaration_.settings
};

}  // namespace

// The pointer refers into settings, so changing that vector can invalidate it.
const DeclaredSetting* ScriptDeclaration::find(std::string_view name) const {
  auto found = std::find_if(settings.begin(), settings.end(), [&](const auto& s) { return s.name == name; });
  return found == settings.end() ? nullptr : &*found;
}

// An undeclared name also gives false.
bool ScriptDeclaration::showsValueOf(std::string_view name) const {
  const DeclaredSetting* setting = find(name);
  return setting && !setting->secret;
}

// The name would pass isSettingName, as underscores are allowed. In JavaScript, assigning to it on
// an ordinary object sets the prototype instead of adding an entry.
bool scriptCanReadSetting(std::string_view name) { return name != "__proto__"; }

Result<ScriptDeclaration> readScriptDeclaration(std::string_view script) { return DeclarationReader().read(script); }

std::optional<std::map<std::string, std::string>> settingsForScript(
    const ScriptDeclaration& declaration, const std::optional<std::map<std::string, std::string>>& given) {
  // Without declared settings the input passes through unchanged, even when it has no map;
  // otherwise the result always holds one.
  if (declaration.settings.empty()) return given;
  std::map<std::string, std::string> settings = given.value_or(std::map<std::string, std::string>{});
  for (const DeclaredSetting& setting : declaration.settings) {
    // try_emplace keeps a given value, even an empty one, over the default.
    if (setting.defaultValue) settings.try_emplace(setting.name, *setting.defaultValue);
  }
  return settings;
}

std::vector<std::string> missingRequiredSettings(const ScriptDeclaration& declaration,
                                                 const std::optional<std::map<std::string, std::string>>& given) {
  std::vector<std::string> missing;
  for (const DeclaredSetting& setting : declaration.settings) {
    if (!setting.required) continue;
    // An empty value counts as missing, just like an absent name or no map.
    const bool present = given && given->contains(setting.name) && !given->at(setting.name).empty();
    if (!present) missing.push_back(setting.name);
  }
  return missing;
}

std::string encodeScriptDeclaration(const ScriptDeclaration& declaration) {
  std::string out;
  JsonObjectWriter document(out);
  if (declaration.destination) {
    document.text("destination", *declaration.destination);
  } else {
    document.nested("destination") += "null";
  }
  std::string& list = document.nested("settings");
  list.push_back('[');
  for (const DeclaredSetting& setting : declaration.settings) {
    // Comparing addresses recognises the first element, which takes no comma before it.
    if (&setting != declaration.settings.data()) list.push_back(',');
    JsonObjectWriter entry(list);
    entry.text("name", setting.name);
    entry.boolean("required", setting.required);
    entry.boolean("secret", setting.secret);
    entry.text("description", setting.description);
    if (setting.defaultValue) {
      entry.text("default", *setting.defaultValue);
    } else {
      // An explicit null keeps the key present in every entry.
      entry.nested("default") += "null";
    }
    entry.close();
  }
  list.push_back(']');
  document.close();
  return out;
}

}  // namespace tessary
