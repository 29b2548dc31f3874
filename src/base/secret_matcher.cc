#include "base/secret_matcher.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"

namespace tessary {

namespace {

// The most bytes one code point's form takes: a surrogate pair of JSON escapes.
constexpr std::size_t kLongestFormBytes = 12;

bool isWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<unsigned> hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The number written by `digits` hex digits at text[at], when they are all there.
std::optional<unsigned> hexNumberAt(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  unsigned number = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const std::optional<unsigned> digit = hexValue(text[i]);
    if (!digit) return std::nullopt;
    number = number * 16 + *digit;
  }
  return number;
}

// The byte that "%XX" at text[at] stands for.
std::optional<char> percentByteAt(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '%') return std::nullopt;
  const std::optional<unsigned> number = hexNumberAt(text, at + 1, 2);
  return number ? std::optional<char>(static_cast<char>(*number)) : std::nullopt;
}

// Where the byte ends that a percent escape at text[at] writes as `byte` (not "%"), encoded once
// or more: "%C3", "%25C3", "%2525C3".
std::optional<std::size_t> percentEncodedByteEnd(std::string_view text, std::size_t at, char byte) {
  if (at >= text.size() || text[at] != '%') return std::nullopt;
  for (std::size_t digits = at + 1;; digits += 2) {
    const std::optional<unsigned> number = hexNumberAt(text, digits, 2);
    if (!number) return std::nullopt;
    if (static_cast<char>(*number) == byte) return digits + 2;
    if (*number != 0x25) return std::nullopt;
  }
}

// The JSON escape letter of a code point that has a short escape.
std::optional<char> shortEscape(char32_t codePoint) {
  switch (codePoint) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 0x08:
      return 'b';
    case 0x0C:
      return 'f';
    case 0x0A:
      return 'n';
    case 0x0D:
      return 'r';
    case 0x09:
      return 't';
    default:
      return std::nullopt;
  }
}

// The text inside a JSON string that writes `text`, as JSON.stringify writes it.
std::string jsonEscaped(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (const std::optional<char> letter = shortEscape(byte); letter && c != '/') {
      escaped += '\\';
      escaped += *letter;
    } else if (byte < 0x20) {
      escaped += "\\u00";
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// True when "\uXXXX" at text[at] writes `unit`.
bool unicodeEscapeAt(std::string_view text, std::size_t at, unsigned unit) {
  return at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u' && hexNumberAt(text, at + 2, 4) == unit;
}

// Adds to `ends` the end of every form of one code point of a value (its bytes `bytes`) that
// starts at text[at].
void addFormEnds(std::string_view bytes, std::string_view text, std::size_t at, std::vector<std::size_t>& ends) {
  // Byte by byte, each as it is or percent-encoded once or more ("%C3", "%25C3", "%2525C3": each
  // encoding writes the "%" before it as "%25"). Only "%" itself is ambiguous: "%", "%25", ...
  if (bytes == "%") {
    if (at < text.size() && text[at] == '%') {
      std::size_t position = at + 1;
      ends.push_back(position);
      for (; text.substr(position, 2) == "25"; position += 2) ends.push_back(position + 2);
    }
  } else {
    std::size_t position = at;
    bool byteWise = true;
    for (const char byte : bytes) {
      if (position < text.size() && text[position] == byte) {
        position += 1;
      } else if (const std::optional<std::size_t> end = percentEncodedByteEnd(text, position, byte)) {
        position = *end;
      } else if (byte == ' ' && position < text.size() && text[position] == '+') {
        position += 1;
      } else {
        byteWise = false;
        break;
      }
    }
    if (byteWise) ends.push_back(position);
  }

  if (at >= text.size() || text[at] != '\\') return;
  const Utf8Step step = decodeUtf8Step(bytes);
  if (!step.wellFormed) return;
  const char32_t codePoint = step.codePoint;
  if (bytes == "\\") ends.push_back(at + 1);
  if (const std::optional<char> letter = shortEscape(codePoint);
      letter && at + 1 < text.size() && text[at + 1] == *letter) {
    ends.push_back(at + 2);
  }
  if (codePoint <= 0xFFFF) {
    if (unicodeEscapeAt(text, at, codePoint)) ends.push_back(at + 6);
  } else {
    const unsigned offset = codePoint - 0x10000;
    if (unicodeEscapeAt(text, at, 0xD800 + (offset >> 10)) &&
        unicodeEscapeAt(text, at + 6, 0xDC00 + (offset & 0x3FF))) {
      ends.push_back(at + 12);
    }
  }
}

// Whether a word may begin at text[at]: the character before it, read through a percent or JSON
// escape, is no ASCII letter or digit.
bool beginsWord(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  if (at >= 3) {
    if (const std::optional<char> escaped = percentByteAt(text, at - 3)) return !isWordByte(*escaped);
  }
  if (at >= 2 && text[at - 2] == '\\' && std::string_view("bfnrt").find(text[at - 1]) != std::string_view::npos) {
    return true;
  }
  return !isWordByte(text[at - 1]);
}

// Whether text[at..] may be the start of a form of the code point `bytes`, cut short.
bool mayBeCutForm(std::string_view bytes, std::string_view text, std::size_t at) {
  if (text.size() - at >= kLongestFormBytes) return false;
  return at == text.size() || text[at] == '%' || text[at] == '\\' || text[at] == bytes.front();
}

// A quick test that some form of a value (its text `value`) may begin at text[at]: its first
// byte, a percent escape of it, or a backslash escape.
bool mayBeginAt(std::string_view value, std::string_view text, std::size_t at) {
  const char first = value.front();
  switch (text[at]) {
    case '%':
      return first == '%' || percentEncodedByteEnd(text, at, first).has_value();
    case '\\':
      return first == '\\' || (at + 1 < text.size() &&
                               (text[at + 1] == 'u' || shortEscape(static_cast<unsigned char>(first)) == text[at + 1]));
    case '+':
      return first == '+' || first == ' ';
    default:
      return text[at] == first;
  }
}

bool endsWord(std::string_view text, std::size_t at) { return at >= text.size() || !isWordByte(text[at]); }

}  // namespace

SecretMatcher::SecretMatcher(const std::vector<SecretValue>& secrets) {
  auto codePointOffsets = [](std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size(); at += decodeUtf8Step(text.substr(at)).length) starts.push_back(at);
    starts.push_back(text.size());
    return starts;
  };
  for (const auto& [text, replacement] : secrets) {
    if (text.empty()) continue;
    const bool wholeWordOnly = codePointOffsets(text).size() - 1 < kWholeWordCharacters;
    // The escaped text is searched as a value of its own, so that a value escaped twice (a JSON
    // text inside a JSON string) is found too.
    std::vector<std::string> forms{text};
    if (std::string escaped = jsonEscaped(text); escaped != text) forms.push_back(std::move(escaped));
    for (std::string& form : forms) {
      for (const char first : {form.front(), '%', '\\'}) mayStart_[static_cast<unsigned char>(first)] = true;
      if (form.front() == ' ') mayStart_['+'] = true;
      std::vector<std::size_t> starts = codePointOffsets(form);
      values_.push_back(Value{std::move(form), replacement, std::move(starts), wholeWordOnly});
    }
  }
  std::stable_sort(values_.begin(), values_.end(),
                   [](const Value& a, const Value& b) { return a.text.size() > b.text.size(); });
}

// Follows every way the text can spell the value from `start`, one code point of the value at a
// time; the offsets reached after each code point are few, so this stays linear in the value.
bool SecretMatcher::matchAt(const Value& value, std::string_view text, std::size_t start, TextEnd end, Match& match,
                            Offsets& reached, Offsets& next) const {
  if (value.wholeWordOnly && !beginsWord(text, start)) return false;
  const std::size_t codePoints = value.codePointStarts.size() - 1;
  bool found = false;
  auto consider = [&](std::size_t matchEnd, bool dropped) {
    if (!found || matchEnd > match.end || (matchEnd == match.end && match.dropped && !dropped)) {
      match = Match{matchEnd, dropped};
    }
    found = true;
  };
  reached.assign(1, start);
  for (std::size_t index = 0; !reached.empty(); ++index) {
    for (const std::size_t at : reached) {
      if (index == codePoints) {
        if (!value.wholeWordOnly || endsWord(text, at)) consider(at, false);
      } else if (index >= kPieceCharacters && endsWord(text, at)) {
        consider(at, false);
      }
    }
    if (index == codePoints) break;
    const std::size_t from = value.codePointStarts[index];
    const std::string_view bytes = std::string_view(value.text).substr(from, value.codePointStarts[index + 1] - from);
    next.clear();
    for (const std::size_t at : reached) {
      const std::size_t formsBefore = next.size();
      addFormEnds(bytes, text, at, next);
      if (end == TextEnd::cut && index > 0 && next.size() == formsBefore && mayBeCutForm(bytes, text, at)) {
        consider(text.size(), true);
      }
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    reached.swap(next);
  }
  return found;
}

std::optional<SecretMatcher::Found> SecretMatcher::findFrom(std::string_view text, std::size_t from, TextEnd end,
                                                            Offsets& reached, Offsets& next) const {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!mayStart_[static_cast<unsigned char>(text[i])]) continue;
    Found best{i, nullptr, {}};
    for (const Value& value : values_) {
      if (!mayBeginAt(value.text, text, i)) continue;
      Match match;
      if (matchAt(value, text, i, end, match, reached, next) && (best.value == nullptr || match.end > best.match.end)) {
        best.value = &value;
        best.match = match;
      }
    }
    if (best.value != nullptr) return best;
  }
  return std::nullopt;
}

std::string SecretMatcher::replace(std::string_view text, TextEnd end) const {
  if (values_.empty()) return std::string(text);
  std::string replaced;
  replaced.reserve(text.size());
  Offsets reached;
  Offsets next;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::optional<Found> found = findFrom(text, i, end, reached, next);
    if (!found) {
      replaced.append(text, i);
      break;
    }
    replaced.append(text, i, found->start - i);
    if (found->match.dropped) break;
    replaced += found->value->replacement;
    i = found->match.end;
  }
  return replaced;
}

bool SecretMatcher::holdsAny(std::string_view text) const {
  Offsets reached;
  Offsets next;
  return findFrom(text, 0, TextEnd::complete, reached, next).has_value();
}

}  // namespace tessary
