#pragma once

// What the worker's own messages may show of the host's settings: none of their values. The
// settings are for the script, and may be secrets (a password, a signing key) that the host keeps
// out of the script's text on purpose.

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Whether a text ends where it was written, or was cut there from a longer one.
enum class TextEnd { complete, cut };

// Replaces each occurrence of a non-empty settings value in a text with "(setting NAME)".
//
// A value is found in every form a message may carry it in: as it is, percent-encoded (any subset
// of its bytes, hex digits in either case, once or more as in "%25C3", a space also as "+"), and
// JSON-escaped once or twice (\" \\ \/, the control escapes, \uXXXX in either case, a surrogate
// pair beyond U+FFFF), these forms mixed freely. A value shorter than kWholeWordCharacters characters is found only as
// a whole word: the characters on both sides are not ASCII letters or digits. The beginning of a value that is
// kPieceCharacters characters or longer, at least that long and followed by no ASCII letter or
// digit, is replaced too: it is how an engine quotes part of a value, or how a cut shows one.
// A text that was cut (TextEnd::cut) loses any beginning of a value at its end.
//
// Where values overlap, the one covering the most text at the earliest position is replaced, the
// longer value on a tie; a replacement is never searched again. The work is linear in the text
// for values of bounded length. Immutable after construction, so safe to use from any thread.
class SettingsMask {
 public:
  static constexpr std::size_t kWholeWordCharacters = 6;
  static constexpr std::size_t kPieceCharacters = 8;

  SettingsMask() = default;
  explicit SettingsMask(const std::map<std::string, std::string>& settings);

  std::string apply(std::string_view text, TextEnd end = TextEnd::complete) const;

 private:
  struct Value {
    std::string text;
    std::string replacement;                   // "(setting NAME)"
    std::vector<std::size_t> codePointStarts;  // byte offsets, text.size() last
    bool wholeWordOnly = false;
  };
  // What a value covers at one position: text [start, end), to be replaced, or dropped when the
  // text was cut inside the value.
  struct Match {
    std::size_t end = 0;
    bool dropped = false;
  };

  using Offsets = std::vector<std::size_t>;

  // The match of `value` at text[start], if any; `reached` and `next` are scratch space.
  bool matchAt(const Value& value, std::string_view text, std::size_t start, TextEnd end, Match& match,
               Offsets& reached, Offsets& next) const;

  std::vector<Value> values_;         // the longest value first
  std::array<bool, 256> mayStart_{};  // the bytes that may begin some value's form
};

}  // namespace tessary
