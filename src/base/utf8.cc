/*
 * Validation, counting and cutting walk the text through decodeUtf8Step, which reads one code
 * point or one ill-formed piece and says how many bytes it took. A step is at least one byte long,
 * so the loops that add it up advance on any input. appendUtf8 goes the other way and encodes.
 */
#include "base/utf8.h"

#include <algorithm>

namespace tessary {

namespace {

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

// Byte 0 is read without a check, so callers must test for the end of the text first.
Utf8Step decodeUtf8Step(std::string_view text) {
  const auto byteAt = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80) {
    return Utf8Step{lead, 1, true};
  }
  // The well-formed ranges: the second byte's range depends on the lead (no overlong form, no
  // surrogate, nothing beyond U+10FFFF); every later byte is 80..BF.
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  char32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F;
    // E0 followed by a byte below A0 would be overlong; ED followed by one above 9F would be a
    // surrogate.
    secondLow = lead == 0xE0 ? 0xA0 : 0x80;
    secondHigh = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07;
    // F0 followed by a byte below 90 would be overlong; F4 followed by one above 8F would pass
    // U+10FFFF.
    secondLow = lead == 0xF0 ? 0x90 : 0x80;
    secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    // 80 to C1 and F5 to FF cannot start a sequence; the default step turns that one byte into a
    // replacement.
    return Utf8Step{};
  }
  // The maximal subpart ends before the first byte that cannot continue the sequence.
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      return Utf8Step{kReplacementCharacter, i, false};
    }
    const unsigned char byte = byteAt(i);
    const bool fits = i == 1 ? byte >= secondLow && byte <= secondHigh : isContinuation(byte);
    // The byte that does not fit stays out of the length, as it may start the next sequence: E2 82
    // 7A gives length 2, and the 7A is then decoded as 'z'.
    if (!fits) {
      return Utf8Step{kReplacementCharacter, i, false};
    }
    // Each later byte adds six bits: for E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
    codePoint = (codePoint << 6) | (byte & 0x3F);
  }
  return Utf8Step{codePoint, length, true};
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decodeUtf8Step(bytes.substr(i));
    if (!step.wellFormed) {
      return false;
    }
    i += step.length;
  }
  return true;
}

std::string utf8TextOrEmpty(std::string_view bytes) { return isValidUtf8(bytes) ? std::string(bytes) : std::string(); }

std::size_t utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += decodeUtf8Step(text.substr(i)).length) {
    ++count;
  }
  return count;
}

std::string lineAndColumnOf(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t lineStart = before.rfind('\n') + 1;  // npos + 1 is 0: the first line
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  // For "a\nbc" at offset 2, the text before is "a\n" and lineStart is 2, so the rest is empty and
  // the column is 1.
  return "line " + std::to_string(line) + ", column " + std::to_string(1 + utf8Length(before.substr(lineStart)));
}

std::size_t utf8PrefixBytes(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (; end < text.size() && count > 0; --count) {
    end += decodeUtf8Step(text.substr(end)).length;
  }
  return end;
}

std::size_t utf8BoundaryAtOrBefore(std::string_view text, std::size_t n) {
  if (n >= text.size()) {
    return text.size();
  }
  std::size_t boundary = 0;
  while (true) {
    // boundary stays at or below n, which is less than text.size(), so the decoder has a byte to
    // read. For "caf" plus C3 A9 with n = 4, boundary reaches 3, next is 5, and 3 is returned.
    const std::size_t next = boundary + decodeUtf8Step(text.substr(boundary)).length;
    if (next > n) {
      return boundary;
    }
    boundary = next;
  }
}

// The range picks the length, the lead byte takes the top bits and each later byte six more.
// Surrogates and values beyond U+10FFFF are not checked for, so the caller must rule them out.
void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace tessary
