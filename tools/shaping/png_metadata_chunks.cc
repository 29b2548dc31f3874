#include "shaping/png_metadata_chunks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace tessary {

namespace {

constexpr std::size_t kSignatureBytes = 8;
constexpr std::array<std::string_view, 4> kMetadataChunks = {"eXIf", "tEXt", "zTXt", "iTXt"};

// Reads bytes at increasing offsets of pieces taken as one buffer.
class PieceReader {
 public:
  explicit PieceReader(std::span<const std::string> pieces) : pieces_(pieces) {}

  // The `count` bytes at `offset` (not before the last read's) into `out`; false past the end.
  bool read(std::uint64_t offset, char* out, std::size_t count) {
    while (count > 0) {
      while (index_ < pieces_.size() && offset >= start_ + pieces_[index_].size()) {
        start_ += pieces_[index_].size();
        ++index_;
      }
      if (index_ == pieces_.size()) return false;
      const std::string& piece = pieces_[index_];
      const std::size_t at = static_cast<std::size_t>(offset - start_);
      const std::size_t taken = std::min(count, piece.size() - at);
      std::copy_n(piece.data() + at, taken, out);
      out += taken;
      offset += taken;
      count -= taken;
    }
    return true;
  }

 private:
  std::span<const std::string> pieces_;
  std::size_t index_ = 0;
  std::uint64_t start_ = 0;  // the offset of pieces_[index_]
};

}  // namespace

bool pngMayHoldMetadata(std::span<const std::string> pieces) {
  PieceReader reader(pieces);
  std::uint64_t offset = kSignatureBytes;
  for (;;) {
    char header[8];
    if (!reader.read(offset, header, sizeof header)) return true;
    const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                                 (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                                 (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                                 std::uint32_t{static_cast<unsigned char>(header[3])};
    const std::string_view type(header + 4, 4);
    if (std::find(kMetadataChunks.begin(), kMetadataChunks.end(), type) != kMetadataChunks.end()) return true;
    if (type == "IEND") return false;
    // The length, the type, the data and the CRC.
    offset += 12 + std::uint64_t{length};
  }
}

}  // namespace tessary
