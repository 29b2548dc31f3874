#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), in both directions. Decoding
// is strict: it refuses any byte outside the alphabet (white space and line breaks included),
// missing or misplaced padding, and a length that is not a multiple of four. Every function is
// pure and safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

std::string encodeBase64(std::string_view bytes);
// Appends the text of `bytes` to `out`. Pieces appended one after another make the text of their
// concatenation when every piece but the last holds a multiple of three bytes.
void appendBase64(std::string& out, std::string_view bytes);
// Turns the first `bytes` bytes of `buffer` into their text where they lie: it fills
// base64EncodedSize(bytes) characters from the start, which the buffer must hold.
void encodeBase64InPlace(char* buffer, std::size_t bytes);
// The length of the text of `bytes` bytes.
std::size_t base64EncodedSize(std::size_t bytes);

// The decoded bytes; none when the text is not strict base64.
std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text);

// The number of bytes the text decodes to, judged by its length and padding alone; none when the
// length is not a multiple of four. Says nothing about the characters.
std::optional<std::size_t> base64DecodedSize(std::string_view text);

// Whether the text is strict base64, checked without keeping what it decodes to.
bool isStrictBase64(std::string_view text);

// At most this many bytes are handed to a chunk sink at once: 96 KiB, decoded from 128 KiB of
// text, which stay in the cache between their decoding and the sink's use of them.
inline constexpr std::size_t kBase64ChunkBytes = 96 * 1024;

// Receives the next piece of the decoded bytes; false stops the decoding.
using Base64ChunkSink = std::function<bool(const std::uint8_t* bytes, std::size_t size)>;

enum class ChunkedDecoding { decoded, notBase64, stopped };

// Decodes the text a chunk at a time, so that a large text never needs a buffer of its decoded
// size, handing each chunk to `sink` in order. notBase64 as soon as a chunk does not decode (the
// chunks before it have been handed over); stopped when the sink returned false.
ChunkedDecoding decodeBase64StrictInChunks(std::string_view text, const Base64ChunkSink& sink);

}  // namespace tessary
