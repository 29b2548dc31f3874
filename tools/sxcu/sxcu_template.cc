/*
 * Turns a template's text into a list of literal pieces and function calls, and writes such a list
 * out as JSON. parseTemplate picks one of two parsers: the current syntax is read by a class whose
 * sequence and call invoke each other for nested arguments, the legacy one by a single function
 * without recursion. Both gather plain characters in a string and flush it just before they push a
 * call, so the parts keep the order of the text. A parse ends at its first error, which is
 * returned in place of the tree.
 */
#include "sxcu/sxcu_template.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ascii_case.h"
#include "base/terminal_text.h"
#include "protocol/json_writer.h"

namespace tessary {
namespace {

// Empty text adds no part, so an empty argument becomes an empty template: the first and last
// arguments of `{random:|a|}` are written as `[]`.
void appendLiteral(Template& parsed, std::string& literal) {
  if (literal.empty()) return;
  parsed.push_back(TemplatePart{std::move(literal), {}, {}});
  // A moved-from string has an unspecified value, so it is emptied before the caller appends to it
  // again.
  literal.clear();
}

Template literalTemplate(std::string text) {
  Template parsed;
  appendLiteral(parsed, text);
  return parsed;
}

// The current syntax: `{name}`, `{name:arg|arg}` (the first separator `:` or `|`), calls nested in
// arguments, and a backslash before `{ } | \` for the character itself (before any other character
// it stays, so that the patterns of regex calls keep theirs).
class CurrentSyntaxParser {
 public:
  explicit CurrentSyntaxParser(std::string_view text) : text_(text) {}

  std::optional<TemplateError> parse(Template& parsed) { return sequence(parsed, false); }

 private:
  // `:` is not among these: it separates only right after the function name, so in an argument it
  // needs no escape and `\:` keeps its backslash.
  static bool isSyntaxCharacter(char c) { return c == '{' || c == '}' || c == '|' || c == '\\'; }

  // Reads literal text and calls up to the end, or inside a call up to its next `|` or `}`.
  std::optional<TemplateError> sequence(Template& parsed, bool insideCall) {
    std::string literal;
    while (position_ < text_.size()) {
      const char c = text_[position_];
      // Escapes come before the test for `|` and `}`, or `\}` would end an argument. A backslash
      // that is the last character falls through and stays as text.
      if (c == '\\' && position_ + 1 < text_.size() && isSyntaxCharacter(text_[position_ + 1])) {
        literal += text_[position_ + 1];
        position_ += 2;
        continue;
      }
      // The `|` or `}` is left unread, because call() has to see which of the two ended the
      // argument.
      if (insideCall && (c == '|' || c == '}')) break;
      if (c == '{') {
        appendLiteral(parsed, literal);
        ++position_;
        TemplatePart part;
        if (auto error = call(part)) return error;
        parsed.push_back(std::move(part));
        continue;
      }
      literal += c;
      ++position_;
    }
    appendLiteral(parsed, literal);
    return std::nullopt;
  }

  // Reads a call after its `{`, up to and with its `}`.
  std::optional<TemplateError> call(TemplatePart& part) {
    // Counted on the way down, so the recursion stops at the bound. Both successful returns below
    // take the call off again; the error returns need not, since the whole parse ends with them.
    if (++depth_ > kMostCallNesting) {
      return TemplateError{"its calls nest more than " + std::to_string(kMostCallNesting) + " deep"};
    }
    const std::size_t start = position_;
    while (position_ < text_.size() && text_[position_] != ':' && text_[position_] != '|' && text_[position_] != '}') {
      if (text_[position_] == '{' || text_[position_] == '\\') {
        // The quoted piece runs up to and with the offending character: `{a{b}}` reports `a{`.
        return TemplateError{"the function name " + quotedForMessage(text_.substr(start, position_ - start + 1)) +
                             " is not a name"};
      }
      ++position_;
    }
    // Tested before the empty name, so a lone `{` is reported as unclosed, and so that the read of
    // text_[position_] below stays in range.
    if (position_ >= text_.size()) return unclosed(start);
    part.function = asciiLowered(text_.substr(start, position_ - start));
    if (part.function.empty()) return TemplateError{"a call names no function"};
    // A `}` here means a call without arguments. After a separator there is at least one argument,
    // so `{name:}` has one, an empty template.
    if (text_[position_++] == '}') {
      --depth_;
      return std::nullopt;
    }
    for (;;) {
      Template argument;
      if (auto error = sequence(argument, true)) return error;
      part.arguments.push_back(std::move(argument));
      // sequence() stops at the end, at `|` or at `}`. With the end ruled out, a character that is
      // not `}` is a `|`, and another argument follows.
      if (position_ >= text_.size()) return unclosed(start);
      if (text_[position_++] == '}') {
        --depth_;
        return std::nullopt;
      }
    }
  }

  TemplateError unclosed(std::size_t nameStart) const {
    return TemplateError{"the { before " + quotedForMessage(text_.substr(nameStart, 20)) + " has no closing }"};
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t depth_ = 0;  // calls open at position_
};

// `$regex:N$`, `$regex:N|G$` or `$regex:N,G$`: RegexList entry N's whole first match or its group G.
std::variant<TemplatePart, TemplateError> regexListCall(const std::string& reference,
                                                        const std::vector<std::string>& regexList) {
  // `2|d` gives the number `2` and the group `d`. Without a separator substr gets npos and takes
  // the whole reference.
  const std::size_t separator = reference.find_first_of("|,");
  const std::string number = reference.substr(0, separator);
  // Six digits at most keep std::stoul from throwing for a number out of range, and the digit test
  // keeps out the signs, spaces and trailing characters it would accept.
  if (number.empty() || number.size() > 6 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return TemplateError{"the regex call " + quotedForMessage("$regex:" + reference + "$") +
                         " does not start with the number of a RegexList entry"};
  }
  const std::size_t index = std::stoul(number);
  // Entries count from 1; refusing 0 also keeps `index - 1` below from wrapping around.
  if (index < 1 || index > regexList.size()) {
    return TemplateError{"the regex call " + quotedForMessage("$regex:" + reference + "$") +
                         " refers to RegexList entry " + number + ", and the file has " +
                         std::to_string(regexList.size())};
  }
  // The pattern goes in as literal text and is not parsed, so a `$`, `{` or backslash in it stays
  // as it is.
  TemplatePart part{{}, "regex", {literalTemplate(regexList[index - 1])}};
  if (separator != std::string::npos) part.arguments.push_back(literalTemplate(reference.substr(separator + 1)));
  return part;
}

// The legacy syntax: `$name$` or `$name:rest$`, a backslash before any character for the character
// itself, braces plain text; `rest` is one argument, split at `|` only for random, select and
// prompt.
std::variant<Template, TemplateError> parseLegacy(std::string_view text, const std::vector<std::string>& regexList) {
  Template parsed;
  std::string literal;
  std::size_t position = 0;
  while (position < text.size()) {
    const char c = text[position];
    if (c == '\\' && position + 1 < text.size()) {
      literal += text[position + 1];
      position += 2;
      continue;
    }
    if (c != '$') {
      literal += c;
      ++position;
      continue;
    }
    const std::size_t start = ++position;
    std::string name;
    std::optional<std::string> rest;  // after the first ':'
    // Filled side by side with rest, and the function name decides after the closing `$` which one
    // is used. `a|b\|c` gives the rest `a|b|c` and the pieces `a` and `b|c`.
    std::vector<std::string> pieces;  // rest split at unescaped '|'
    bool closed = false;
    while (position < text.size()) {
      char d = text[position++];
      bool escaped = false;
      if (d == '\\' && position < text.size()) {
        d = text[position++];
        escaped = true;
      }
      if (!escaped && d == '$') {
        closed = true;
        break;
      }
      if (!rest) {
        if (!escaped && d == ':') {
          rest.emplace();
          pieces.emplace_back();
        } else {
          name += d;
        }
        continue;
      }
      if (!escaped && d == '|')
        pieces.emplace_back();
      else
        pieces.back() += d;
      *rest += d;
    }
    if (!closed) {
      return TemplateError{"the $ before " + quotedForMessage(text.substr(start, 20)) + " has no closing $"};
    }
    TemplatePart part{{}, asciiLowered(name), {}};
    if (part.function.empty()) return TemplateError{"a $$ names no function"};
    // `$regex$` without a colon skips this and stays a call without arguments.
    if (part.function == "regex" && rest) {
      auto call = regexListCall(*rest, regexList);
      if (auto* error = std::get_if<TemplateError>(&call)) return *error;
      part = std::get<TemplatePart>(std::move(call));
    } else if (rest) {
      if (part.function == "random" || part.function == "select" || part.function == "prompt") {
        for (auto& piece : pieces) part.arguments.push_back(literalTemplate(std::move(piece)));
      } else {
        part.arguments.push_back(literalTemplate(std::move(*rest)));
      }
    }
    appendLiteral(parsed, literal);
    parsed.push_back(std::move(part));
  }
  appendLiteral(parsed, literal);
  return parsed;
}

void appendTemplateJson(std::string& out, const Template& parsed) {
  out += '[';
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (i > 0) out += ',';
    const TemplatePart& part = parsed[i];
    // An empty function can only mean literal text here, since both parsers refuse a call without
    // a name.
    if (part.function.empty()) {
      out += jsonQuoted(part.text);
      continue;
    }
    out += "{\"f\":" + jsonQuoted(part.function);
    if (!part.arguments.empty()) {
      out += ",\"a\":[";
      for (std::size_t j = 0; j < part.arguments.size(); ++j) {
        if (j > 0) out += ',';
        appendTemplateJson(out, part.arguments[j]);
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

std::string quotedForMessage(std::string_view text) { return terminalSafeText(jsonQuoted(text)); }

std::variant<Template, TemplateError> parseTemplate(std::string_view text, TemplateSyntax syntax,
                                                    const std::vector<std::string>& regexList) {
  if (syntax == TemplateSyntax::legacy) return parseLegacy(text, regexList);
  Template parsed;
  // The parser keeps its position and depth as members and does not reset them, so each text gets
  // a new one.
  if (auto error = CurrentSyntaxParser(text).parse(parsed)) return *error;
  return parsed;
}

std::string templateJson(const Template& parsed) {
  std::string out;
  appendTemplateJson(out, parsed);
  return out;
}

}  // namespace tessary
