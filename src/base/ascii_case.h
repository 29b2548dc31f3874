#pragma once

// Comparison without regard to ASCII letter case, as HTTP field names and methods are compared.

#include <algorithm>
#include <string_view>

namespace tessary {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the texts differ at most in the case of ASCII letters. Pure; safe from any thread.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace tessary
