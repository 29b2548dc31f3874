#pragma once

// Whether a text holds a secret, and the text with each one replaced: the one rule for both, shared
// by the worker (which keeps the host's settings out of its own messages) and tessary-upload (which
// keeps secrets out of what it writes down).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary {

// Whether a text ends where it was written, or was cut there from a longer one.
enum class TextEnd { complete, cut };

// A secret's value and what stands for it in a replaced text.
struct SecretValue {
  std::string value;
  std::string replacement;
};

// Finds each non-empty secret value in a text.
//
// A value is found in every form a message may carry it in: as it is, percent-encoded (any subset
// of its bytes, hex digits in either case, once or more as in "%25C3", a space also as "+"), and
// JSON-escaped once or twice (\" \\ \/, the control escapes, \uXXXX in either case, a surrogate
// pair beyond U+FFFF), these forms mixed freely. A value shorter than kWholeWordCharacters
// characters is found only as a whole word: the characters on both sides are not ASCII letters or
// digits. The beginning of a value that is kPieceCharacters characters or longer, at least that
// long and followed by no ASCII letter or digit, is found too: it is how an engine quotes part of
// a value, or how a cut shows one. A text that was cut (TextEnd::cut) loses any beginning of a
// value at its end.
//
// Where values overlap, the one covering the most text at the earliest position is replaced, the
// longer value on a tie; a replacement is never searched again. The work is linear in the text
// for values of bounded length. Immutable after construction, so safe to use from any thread.
class SecretMatcher {
 public:
  static constexpr std::size_t kWholeWordCharacters = 6;
  static constexpr std::size_t kPieceCharacters = 8;

  SecretMatcher() = default;
  explicit SecretMatcher(const std::vector<SecretValue>& secrets);

  // The text with each value found replaced by its replacement.
  std::string replace(std::string_view text, TextEnd end = TextEnd::complete) const;
  // Whether some value is found in the text.
  bool holdsAny(std::string_view text) const;

 private:
  struct Value {
    std::string text;
    std::string replacement;
    std::vector<std::size_t> codePointStarts;  // byte offsets, text.size() last
    bool wholeWordOnly = false;
  };
  // What a value covers at one position: text [start, end), to be replaced, or dropped when the
  // text was cut inside the value.
  struct Match {
    std::size_t end = 0;
    bool dropped = false;
  };
  // The earliest match at or after a position.
  struct Found {
    std::size_t start = 0;
    const Value* value = nullptr;
    Match match;
  };

  using Offsets = std::vector<std::size_t>;

  // The match of `value` at text[start], if any; `reached` and `next` are scratch space.
  bool matchAt(const Value& value, std::string_view text, std::size_t start, TextEnd end, Match& match,
               Offsets& reached, Offsets& next) const;
  std::optional<Found> findFrom(std::string_view text, std::size_t from, TextEnd end, Offsets& reached,
                                Offsets& next) const;

  std::vector<Value> values_;         // the longest value first
  std::array<bool, 256> mayStart_{};  // the bytes that may begin some value's form
};

}  // namespace tessary
