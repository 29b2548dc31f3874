/*
 * Judges names and values byte by byte or by substring, without changing them. Empty text is no
 * token, but the other two tests find nothing in it and answer false.
 */
#include "base/http_field.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/ascii_case.h"

namespace tessary {

bool isHttpToken(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [kMarks](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

bool namesCredential(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kCredentialWords = {"auth", "cookie", "credential", "key", "pass",
                                                                        "pwd",  "secret", "session",    "sig", "token"};
  const std::string lower = asciiLowered(name);
  // A word counts anywhere in the name, so "monkey" matches through "key".
  return std::any_of(kCredentialWords.begin(), kCredentialWords.end(),
                     [&lower](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool holdsFieldControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace tessary
