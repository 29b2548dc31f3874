#pragma once

// UTF-8: strict validation, and decoding that replaces ill-formed input by one rule, Unicode's
// "maximal subpart" substitution (the rule of the engine's TextDecoder and of WHATWG): each
// maximal subpart of an ill-formed sequence becomes one U+FFFD. So "\xC0\x80" gives two, a
// sequence cut short ("\xE2\x82") one, an encoded surrogate ("\xED\xA0\x80") three.
// Every function is pure and safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The first code point of `text` (not empty) and the bytes it takes: a well-formed sequence, or
// the maximal subpart of an ill-formed one (at least one byte), which decodes to U+FFFD.
struct Utf8Step {
  char32_t codePoint = kReplacementCharacter;
  std::size_t length = 1;
  bool wellFormed = false;
};
Utf8Step decodeUtf8Step(std::string_view text);

// True when every byte belongs to a well-formed sequence (no overlong form, no surrogate, nothing
// beyond U+10FFFF, nothing cut short).
bool isValidUtf8(std::string_view bytes);

// Strict decoding: the bytes when they are valid UTF-8, "" otherwise.
std::string utf8TextOrEmpty(std::string_view bytes);

// Counting and cutting by code points, with each maximal subpart of an ill-formed sequence
// counted as the one U+FFFD it decodes to.
// The number of code points of `text`.
std::size_t utf8Length(std::string_view text);
// The bytes the first `count` code points of `text` take: all of it when it holds fewer.
std::size_t utf8PrefixBytes(std::string_view text, std::size_t count);
// The greatest length of at most `n` bytes that does not cut a code point of `text` in two:
// text.size() when n reaches it.
std::size_t utf8BoundaryAtOrBefore(std::string_view text, std::size_t n);

// "line L, column C" of a byte offset into `text` (clamped to its end), both counted from 1 and
// the column in code points, as an editor shows them.
std::string lineAndColumnOf(std::string_view text, std::size_t offset);

// Appends the UTF-8 form of `codePoint` (a Unicode scalar value) to `out`.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace tessary
