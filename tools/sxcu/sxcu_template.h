#pragma once

// The template syntax of custom uploader files, parsed once at conversion into a small tree that
// the generated script only evaluates. Two syntaxes exist: the current one, `{name}` and
// `{name:arg|arg}` with calls nesting in arguments, and the legacy one of older files, `$name$`
// and `$name:rest$`, without nesting.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary {

struct TemplatePart;
// Literal text and calls, in order.
using Template = std::vector<TemplatePart>;

// Literal text when `function` is empty; otherwise a call of `function` (lower case) with its
// arguments, each a template of its own.
struct TemplatePart {
  std::string text;
  std::string function;
  std::vector<Template> arguments;
};

enum class TemplateSyntax { current, legacy };

// How deep calls may nest in a template of the current syntax. Real files nest two or three
// calls; the parser, the call checker, the JSON writer and the runner's evaluation all recurse once
// per level, so a hostile file is refused here before it can exhaust a stack.
inline constexpr std::size_t kMostCallNesting = 100;

struct TemplateError {
  std::string message;  // says what is malformed, without naming the key
};

// Parses `text`; calls nested deeper than kMostCallNesting are an error. In the legacy syntax `$regex:N$` and
// `$regex:N|G$` (or `N,G`) refer to `regexList[N - 1]` and become a regex call with that pattern as text, so that both
// syntaxes evaluate the same calls.
std::variant<Template, TemplateError> parseTemplate(std::string_view text, TemplateSyntax syntax,
                                                    const std::vector<std::string>& regexList);

// The tree as JSON (of a tree parseTemplate gave, so of bounded depth): an array of strings (literal text) and {"f":
// name, "a": [template, ...]}.
std::string templateJson(const Template& parsed);

// A file's own text in a message, in quotation marks: escaped as a JSON string, with DEL and the C1
// controls escaped too (terminalSafeText), so that a message stays one line of plain text on a
// terminal.
std::string quotedForMessage(std::string_view text);

}  // namespace tessary
