#include "upload_command/option_table.h"

#include <algorithm>
#include <optional>

namespace tessary {

namespace {

std::string shown(const OptionInfo& option) {
  std::string text;
  if (option.shortName) text += std::string("-") + option.shortName + (option.name.empty() ? "" : ", ");
  text += option.name;
  if (option.takesValue()) text += " " + std::string(option.value);
  return text;
}

const OptionInfo* findLong(std::span<const OptionInfo> options, std::string_view name, std::size_t& row) {
  for (row = 0; row < options.size(); ++row) {
    if (!options[row].name.empty() && options[row].name == name) return &options[row];
  }
  return nullptr;
}

const OptionInfo* findShort(std::span<const OptionInfo> options, char name, std::size_t& row) {
  for (row = 0; row < options.size(); ++row) {
    if (options[row].shortName == name) return &options[row];
  }
  return nullptr;
}

}  // namespace

Result<std::vector<std::string>> parseOptionInfos(
    std::span<const OptionInfo> options, const std::vector<std::string>& arguments, std::string_view command,
    const std::function<Status(std::size_t row, std::string_view value)>& apply) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      positional.insert(positional.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
      break;
    }
    if (argument.size() < 2 || argument[0] != '-') {
      positional.push_back(argument);
      continue;
    }
    std::size_t row = 0;
    const OptionInfo* option = nullptr;
    std::string_view spelled;               // as the person wrote it, for the sentence
    std::optional<std::string_view> value;  // given in the same word
    if (argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      spelled = std::string_view(argument).substr(0, equals);
      option = findLong(options, spelled, row);
      if (equals != std::string::npos) value = std::string_view(argument).substr(equals + 1);
    } else {
      spelled = std::string_view(argument).substr(0, 2);
      option = findShort(options, argument[1], row);
      if (argument.size() > 2) value = std::string_view(argument).substr(2);
    }
    if (!option) {
      return Status::invalidArgument("unknown option " + std::string(spelled) +
                                     (command.empty() ? "" : " for " + std::string(command)));
    }
    if (!option->takesValue()) {
      if (value) return Status::invalidArgument(std::string(spelled) + " takes no value");
    } else if (!value) {
      if (i + 1 == arguments.size()) return Status::invalidArgument(std::string(spelled) + " needs a value");
      value = arguments[++i];
    }
    if (Status applied = apply(row, value.value_or("")); !applied.ok()) return applied;
    if (option->endsOptions) break;
  }
  return positional;
}

std::string optionsHelp(std::span<const OptionInfo> options) {
  std::size_t width = 0;
  for (const OptionInfo& option : options) width = std::max(width, shown(option).size());
  const std::size_t column = 2 + width + 2;
  std::string help;
  for (const OptionInfo& option : options) {
    std::string line = "  " + shown(option);
    std::string_view text = option.help;
    do {
      const std::size_t end = std::min(text.find('\n'), text.size());
      line.resize(column, ' ');
      line += text.substr(0, end);
      help += line + "\n";
      line.clear();
      text.remove_prefix(std::min(end + 1, text.size()));
    } while (!text.empty());
  }
  return help;
}

}  // namespace tessary
