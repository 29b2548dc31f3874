/*
 * Turns a URL and a file name into text ready to paste, escaping each part for the markup around
 * it. The URL is percent-encoded with a set of characters chosen per format, while the name is
 * first reduced to one line and then escaped by that format's own rules. Nothing is shared between
 * calls.
 */
#include "shaping/link_formats.h"

#include <array>
#include <cstdio>

namespace tessary {

namespace {

// Percent-encodes each byte of `url` found in `special`, and every byte below a space.
std::string encodeInURL(std::string_view url, std::string_view special) {
  std::string encoded;
  encoded.reserve(url.size());
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // A percent sign is not encoded unless the caller lists it, so an escape already in the URL,
    // such as %20, is not encoded twice. Bytes from 0x80 up also pass through.
    if (byte < 0x20 || byte == 0x7f || special.find(c) != std::string_view::npos) {
      // Room for the percent sign, two hex digits and the terminating null: '(' becomes "%28".
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// A name on one line: each line break or other control character a space.
std::string oneLine(std::string_view name) {
  std::string line(name);
  for (char& c : line) {
    // Without the cast, UTF-8 bytes above 0x7f would be negative where char is signed, and would
    // be replaced as if they were control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

// Puts a backslash before each character that Markdown could read as markup, after line breaks are
// gone: "x](" becomes "x\]\(".
std::string markdownText(std::string_view name) {
  std::string text;
  for (const char c : oneLine(name)) {
    if (std::string_view("\\[]()*_`<>!#|").find(c) != std::string_view::npos) text += '\\';
    text += c;
  }
  return text;
}

// Works in a single pass, so the ampersands it writes are not escaped again. Both kinds of quote
// are covered, which lets the result stand in an attribute as well as in text.
std::string htmlEscaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// BBCode has no escape: brackets in a name become parentheses, so that no tag can begin.
std::string bbcodeText(std::string_view name) {
  std::string text = oneLine(name);
  for (char& c : text) {
    if (c == '[') c = '(';
    if (c == ']') c = ')';
  }
  return text;
}

}  // namespace

std::optional<LinkFormat> linkFormatNamed(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, LinkFormat>, 4> kNames = {{
      {"url", LinkFormat::url},
      {"markdown", LinkFormat::markdown},
      {"html", LinkFormat::html},
      {"bbcode", LinkFormat::bbcode},
  }};
  for (const auto& [known, format] : kNames) {
    if (known == name) return format;
  }
  return std::nullopt;
}

std::string formatLink(LinkFormat format, std::string_view url, std::string_view name, bool isImage) {
  switch (format) {
    case LinkFormat::url:
      return std::string(url);
    case LinkFormat::markdown: {
      const std::string target = encodeInURL(url, " ()<>");
      return (isImage ? "![" : "[") + markdownText(name) + "](" + target + ")";
    }
    case LinkFormat::html: {
      // The space is percent-encoded first and the result is then escaped for the attribute, so "a
      // b&c" becomes "a%20b&amp;c".
      const std::string target = htmlEscaped(encodeInURL(url, " "));
      if (isImage) return "<img src=\"" + target + "\" alt=\"" + htmlEscaped(oneLine(name)) + "\">";
      return "<a href=\"" + target + "\">" + htmlEscaped(oneLine(name)) + "</a>";
    }
    case LinkFormat::bbcode: {
      const std::string target = encodeInURL(url, " []\"");
      // The image form has no place for a name, so it is dropped here.
      if (isImage) return "[img]" + target + "[/img]";
      return "[url=" + target + "]" + bbcodeText(name) + "[/url]";
    }
  }
  // Reached only with a value outside the four enumerators, since each case above returns.
  return std::string(url);
}

}  // namespace tessary
