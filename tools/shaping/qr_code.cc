/*
 * Encodes a text with libqrencode and draws the modules two rows to a line of terminal text.
 */
#include "shaping/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace tessary {

namespace {

constexpr int kQuietZone = 2;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> qrCodeForTerminal(std::string_view text) {
  // The encoder wants a null-terminated string, which a string_view does not promise.
  const std::string bytes(text);
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeString8bit(bytes.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return Status::invalidArgument("the link is too long for a QR code");
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  // Takes coordinates that include the quiet zone; anything outside the symbol is light. The loop
  // relies on this: a 21-module code gives 25 rows, so the last line asks for row 25.
  const auto dark = [&](int row, int column) {
    row -= kQuietZone;
    column -= kQuietZone;
    if (row < 0 || column < 0 || row >= width || column >= width) return false;
    return (code->data[row * width + column] & 1) != 0;
  };
  std::string drawing;
  for (int row = 0; row < size; row += 2) {
    drawing += "\x1b[30;107m";
    for (int column = 0; column < size; ++column) {
      const bool top = dark(row, column);
      const bool bottom = dark(row + 1, column);
      drawing += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    drawing += "\x1b[0m\n";
  }
  return drawing;
}

}  // namespace tessary
