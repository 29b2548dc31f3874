#pragma once

// Comparison without regard to ASCII letter case, as HTTP field names and methods are compared.

#include <algorithm>
#include <string>
#include <string_view>

namespace tessary {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The text with its ASCII letters in lower (upper) case; every other byte, UTF-8 included, kept.
inline std::string asciiLowered(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
  return lower;
}
inline std::string asciiUppered(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), asciiUpper);
  return upper;
}

// True when the texts differ at most in the case of ASCII letters. Pure; safe from any thread.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace tessary
