/*
 * Scans the bytes once, copying ordinary ones and spelling control characters out as visible
 * escapes; a wrapper does so only for a terminal.
 */
#include "base/terminal_text.h"

#include <unistd.h>

namespace tessary {

std::string terminalSafeText(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    const bool c0OrDel = (byte < 0x20 && byte != '\t') || byte == 0x7f;
    const bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (!c0OrDel && !c1) {
      safe += text[i];
      continue;
    }
    // The increment consumes the second byte, which would otherwise be copied after the escape.
    if (c1) byte = static_cast<unsigned char>(text[++i]);
    safe += "\\u00";
    safe += kHexDigits[byte >> 4];
    safe += kHexDigits[byte & 0xf];
  }
  return safe;
}

std::string terminalSafeTextOn(int descriptor, std::string_view text) {
  return isatty(descriptor) == 1 ? terminalSafeText(text) : std::string(text);
}

}  // namespace tessary
