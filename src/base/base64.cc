#include "base/base64.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>

namespace tessary {

namespace {

// One quantum at a time (the last few of a run, or all of them without SSSE3): every character is
// looked up in the table for its position, which holds its six bits already shifted into place,
// so that a quantum decodes to the OR of four lookups. A byte outside the alphabet ("=" included)
// sets bits above the 24 that a quantum fills.
constexpr std::uint32_t kNotBase64 = 0xFF000000;

template <unsigned Shift>
constexpr std::array<std::uint32_t, 256> makeBase64Table() {
  std::array<std::uint32_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint32_t>(i) << Shift;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kFirstSextet = makeBase64Table<18>();
constexpr std::array<std::uint32_t, 256> kSecondSextet = makeBase64Table<12>();
constexpr std::array<std::uint32_t, 256> kThirdSextet = makeBase64Table<6>();
constexpr std::array<std::uint32_t, 256> kFourthSextet = makeBase64Table<0>();

constexpr std::size_t kChunkQuantums = kBase64ChunkBytes / 3;

// Base64 text cut into its quantums without padding and the final quantum when that one holds
// padding. Nothing is known yet about the characters.
struct Base64Quantums {
  std::string_view whole;   // a multiple of four characters
  std::string_view padded;  // "xx==" or "xxx=", or empty
  std::size_t decodedSize = 0;
};

// None when the length is not a multiple of four.
std::optional<Base64Quantums> base64Quantums(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t wholeSize = padding == 0 ? text.size() : text.size() - 4;
  return Base64Quantums{text.substr(0, wholeSize), text.substr(wholeSize),
                        wholeSize / 4 * 3 + (padding == 0 ? 0 : 3 - padding)};
}

#if defined(__x86_64__)
// Sixteen characters at a time with SSSE3 (the method of Mula and Lemire): a character is in the
// alphabet when the table entries for its low and its high nibble share no bit; the offset that
// turns it into its six bits is looked up by its high nibble ("/" apart); multiply-adds pack the
// sextets into bytes. Decodes a multiple of four quantums and leaves at least two to the caller,
// so that each 16-byte store stays within the 12 bytes it fills and the next quantums' bytes.
// Returns the count decoded, or none when a character is outside the alphabet.
__attribute__((target("ssse3"))) std::optional<std::size_t> decodeQuantumsSsse3(const char* text, std::size_t count,
                                                                                std::uint8_t* out) {
  const __m128i lowNibbleClasses =
      _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i highNibbleClasses =
      _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i packPairs = _mm_set1_epi32(0x01400140);
  const __m128i packQuantums = _mm_set1_epi32(0x00011000);
  const __m128i gatherBytes = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  __m128i foreign = _mm_setzero_si128();
  std::size_t done = 0;
  for (; count - done >= 6; done += 4) {
    const __m128i characters = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + done * 4));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(characters, 4), nibble);
    const __m128i low = _mm_and_si128(characters, nibble);
    foreign = _mm_or_si128(
        foreign, _mm_and_si128(_mm_shuffle_epi8(lowNibbleClasses, low), _mm_shuffle_epi8(highNibbleClasses, high)));
    // "/" shares its high nibble with "+": its index is one less.
    const __m128i offset = _mm_shuffle_epi8(offsets, _mm_add_epi8(_mm_cmpeq_epi8(characters, slash), high));
    const __m128i sextets = _mm_add_epi8(characters, offset);
    const __m128i quantums = _mm_madd_epi16(_mm_maddubs_epi16(sextets, packPairs), packQuantums);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done * 3), _mm_shuffle_epi8(quantums, gatherBytes));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(foreign, _mm_setzero_si128())) != 0xFFFF) {
    return std::nullopt;
  }
  return done;
}
#endif

// Decodes `count` quantums of `text` into three bytes each at `out`. False when any character is
// outside the alphabet; `out` then holds garbage.
bool decodeQuantums(const char* text, std::size_t count, std::uint8_t* out) {
  std::size_t done = 0;
#if defined(__x86_64__)
  static const bool hasSsse3 = __builtin_cpu_supports("ssse3");
  if (hasSsse3) {
    const std::optional<std::size_t> decoded = decodeQuantumsSsse3(text, count, out);
    if (!decoded) {
      return false;
    }
    done = *decoded;
  }
#endif
  const auto* in = reinterpret_cast<const unsigned char*>(text) + done * 4;
  out += done * 3;
  std::uint32_t seen = 0;  // the OR of every quantum: one check at the end keeps the loop branch-free
  for (std::size_t i = done; i < count; ++i, in += 4, out += 3) {
    const std::uint32_t bits = kFirstSextet[in[0]] | kSecondSextet[in[1]] | kThirdSextet[in[2]] | kFourthSextet[in[3]];
    seen |= bits;
    out[0] = static_cast<std::uint8_t>(bits >> 16);
    out[1] = static_cast<std::uint8_t>(bits >> 8);
    out[2] = static_cast<std::uint8_t>(bits);
  }
  return (seen & kNotBase64) == 0;
}

#if defined(__x86_64__)
// The sixteen characters of the first twelve of the sixteen bytes loaded from `bytes`: the sextets
// are spread into bytes by two multiplications, and each is turned into its character by adding
// the offset of its range of the alphabet, found by a table lookup.
__attribute__((target("ssse3"))) inline __m128i encodeBlockSsse3(const unsigned char* bytes) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), spread);
  const __m128i firstAndThird =
      _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
  const __m128i secondAndFourth =
      _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
  const __m128i sextets = _mm_or_si128(firstAndThird, secondAndFourth);
  // 0 to 25 become range 13 ('A'), 26 to 51 range 0 ('a'), 52 to 61 ranges 1 to 10, '+' 11, '/' 12.
  __m128i range = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
  range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), sextets), _mm_set1_epi8(13)));
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), sextets);
}

// Encodes groups of twelve bytes into sixteen characters while at least sixteen bytes are left (a
// load reads four past its group); returns the number of groups done.
__attribute__((target("ssse3"))) std::size_t encodeGroupsSsse3(const unsigned char* bytes, std::size_t size,
                                                               char* text) {
  std::size_t done = 0;
  for (; done * 12 + 16 <= size; ++done) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + done * 16), encodeBlockSsse3(bytes + done * 12));
  }
  return done;
}

// Encodes `count` groups of twelve bytes where they lie, the last first: each group is loaded
// before its characters are stored, and those land at or after its own bytes.
__attribute__((target("ssse3"))) void encodeGroupsBackwardSsse3(const unsigned char* bytes, std::size_t count,
                                                                char* text) {
  for (std::size_t group = count; group > 0; --group) {
    const __m128i characters = encodeBlockSsse3(bytes + (group - 1) * 12);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + (group - 1) * 16), characters);
  }
}
#endif

// Decodes the final quantum "xx==" (one byte) or "xxx=" (two bytes) into `out`. The byte count,
// or none when a character before the padding is outside the alphabet.
std::optional<std::size_t> decodePaddedQuantum(std::string_view quantum, std::uint8_t* out) {
  const auto at = [quantum](std::size_t i) { return static_cast<unsigned char>(quantum[i]); };
  const bool twoBytes = quantum[2] != '=';
  const std::uint32_t bits = kFirstSextet[at(0)] | kSecondSextet[at(1)] | (twoBytes ? kThirdSextet[at(2)] : 0);
  if ((bits & kNotBase64) != 0) {
    return std::nullopt;
  }
  out[0] = static_cast<std::uint8_t>(bits >> 16);
  out[1] = static_cast<std::uint8_t>(bits >> 8);
  return twoBytes ? 2 : 1;
}

}  // namespace

std::size_t base64EncodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void appendBase64(std::string& out, std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  out.resize(start + base64EncodedSize(bytes.size()));
  char* text = out.data() + start;
  const auto at = [bytes](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
#if defined(__x86_64__)
  static const bool hasSsse3 = __builtin_cpu_supports("ssse3");
  if (hasSsse3) {
    const std::size_t groups =
        encodeGroupsSsse3(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text);
    i = groups * 12;
    text += groups * 16;
  }
#endif
  for (; i + 3 <= bytes.size(); i += 3, text += 4) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    text[0] = kAlphabet[group >> 18];
    text[1] = kAlphabet[(group >> 12) & 63];
    text[2] = kAlphabet[(group >> 6) & 63];
    text[3] = kAlphabet[group & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t group = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    text[0] = kAlphabet[group >> 18];
    text[1] = kAlphabet[(group >> 12) & 63];
    text[2] = left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    text[3] = '=';
  }
}

void encodeBase64InPlace(char* buffer, std::size_t bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* const in = reinterpret_cast<const unsigned char*>(buffer);
  const std::size_t quantums = bytes / 3;
  // From the end, as above: each quantum is read before its characters are written, and they land
  // at or after its own bytes, never on those of the quantums before it.
  if (const std::size_t left = bytes % 3; left > 0) {
    const std::uint32_t group = in[quantums * 3] << 16 | (left == 2 ? in[quantums * 3 + 1] << 8 : 0);
    char* text = buffer + quantums * 4;
    text[0] = kAlphabet[group >> 18];
    text[1] = kAlphabet[(group >> 12) & 63];
    text[2] = left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    text[3] = '=';
  }
  std::size_t vectorGroups = 0;  // of four quantums each, from the start
#if defined(__x86_64__)
  static const bool hasSsse3 = __builtin_cpu_supports("ssse3");
  // A group's load reads four bytes past it, which the buffer holds once a quantum follows it.
  if (hasSsse3 && quantums > 0) vectorGroups = (quantums - 1) / 4;
#endif
  for (std::size_t i = quantums; i > vectorGroups * 4; --i) {
    const std::size_t at = (i - 1) * 3;
    const std::uint32_t group = in[at] << 16 | in[at + 1] << 8 | in[at + 2];
    char* text = buffer + (i - 1) * 4;
    text[0] = kAlphabet[group >> 18];
    text[1] = kAlphabet[(group >> 12) & 63];
    text[2] = kAlphabet[(group >> 6) & 63];
    text[3] = kAlphabet[group & 63];
  }
#if defined(__x86_64__)
  if (vectorGroups > 0) encodeGroupsBackwardSsse3(in, vectorGroups, buffer);
#endif
}

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  appendBase64(text, bytes);
  return text;
}

std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text) {
  const std::optional<Base64Quantums> quantums = base64Quantums(text);
  if (!quantums) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(quantums->decodedSize);
  if (!decodeQuantums(quantums->whole.data(), quantums->whole.size() / 4, bytes.data())) {
    return std::nullopt;
  }
  if (!quantums->padded.empty()) {
    std::uint8_t last[2];
    const std::optional<std::size_t> count = decodePaddedQuantum(quantums->padded, last);
    if (!count) {
      return std::nullopt;
    }
    std::copy(last, last + *count, bytes.end() - static_cast<std::ptrdiff_t>(*count));
  }
  return bytes;
}

std::optional<std::size_t> base64DecodedSize(std::string_view text) {
  const std::optional<Base64Quantums> quantums = base64Quantums(text);
  return quantums ? std::optional<std::size_t>(quantums->decodedSize) : std::nullopt;
}

bool isStrictBase64(std::string_view text) {
  return decodeBase64StrictInChunks(text, [](const std::uint8_t*, std::size_t) { return true; }) ==
         ChunkedDecoding::decoded;
}

ChunkedDecoding decodeBase64StrictInChunks(std::string_view text, const Base64ChunkSink& sink) {
  const std::optional<Base64Quantums> quantums = base64Quantums(text);
  if (!quantums) {
    return ChunkedDecoding::notBase64;
  }
  std::vector<std::uint8_t> chunk(kChunkQuantums * 3);
  const std::size_t count = quantums->whole.size() / 4;
  for (std::size_t first = 0; first < count; first += kChunkQuantums) {
    const std::size_t quantumsNow = std::min(kChunkQuantums, count - first);
    if (!decodeQuantums(quantums->whole.data() + first * 4, quantumsNow, chunk.data())) {
      return ChunkedDecoding::notBase64;
    }
    if (!sink(chunk.data(), quantumsNow * 3)) {
      return ChunkedDecoding::stopped;
    }
  }
  if (!quantums->padded.empty()) {
    const std::optional<std::size_t> lastBytes = decodePaddedQuantum(quantums->padded, chunk.data());
    if (!lastBytes) {
      return ChunkedDecoding::notBase64;
    }
    if (!sink(chunk.data(), *lastBytes)) {
      return ChunkedDecoding::stopped;
    }
  }
  return ChunkedDecoding::decoded;
}

}  // namespace tessary
