/*
 * Runs decoders, encoders and converters on arbitrary bytes and compares each outcome with a
 * second reading, such as a grammar written here or the JavaScript engine's JSON.parse. A check
 * returns none when its properties hold, and otherwise a sentence naming the first that failed.
 * Checks that need several values cut their input at NUL bytes, so one corpus file can hold a
 * whole form or headers object. The checks that need the engine share one context for the life of
 * the process, and fuzzTargets pairs each check with the name it runs under.
 */
#include "fuzz_checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <simdjson.h>
#include <tessary/protocol/messages.h>
#include "base/ascii_case.h"
#include "base/base64.h"
#include "bridges/bridge_conventions.h"
#include "platform/js_engine.h"
#include "platform/url_loading.h"
#include "protocol/json_writer.h"
#include "script_host/screenshot.h"
#include "sxcu/sxcu_conversion.h"
#include "upload/multipart.h"

namespace tessary::fuzz {

namespace {

// A boundary of the real length, fixed so that every run of an input takes the same path.
constexpr std::string_view kFixedBoundary = "TessaryBoundary-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Keeps empty pieces, and empty data still gives one empty piece, so callers may read pieces[0]
// without a test. The views point into `data` and must not outlive it.
std::vector<std::string_view> splitAtNul(std::string_view data) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t end; (end = data.find('\0', start)) != std::string_view::npos; start = end + 1) {
    pieces.push_back(data.substr(start, end - start));
  }
  pieces.push_back(data.substr(start));
  return pieces;
}

// Reads a multipart head back, as a strict receiver would, against what it should hold.
class HeadReader {
 public:
  explicit HeadReader(std::string_view head) : rest_(head) {}

  // Moves on only after a match. When fewer bytes remain than the literal has, substr gives the
  // shorter rest, which compares unequal, so the end of the head needs no separate test.
  std::optional<std::string> expect(std::string_view literal, std::string_view where) {
    if (rest_.substr(0, literal.size()) != literal) {
      return "expected \"" + std::string(literal) + "\" at " + std::string(where);
    }
    rest_.remove_prefix(literal.size());
    return std::nullopt;
  }

  // A quoted parameter: the text up to the next quotation mark, which must not hold CR or LF.
  std::optional<std::string> expectQuoted(std::string_view expected, std::string_view where) {
    const std::size_t close = rest_.find('"');
    if (close == std::string_view::npos) {
      return "unterminated quoted parameter at " + std::string(where);
    }
    const std::string_view value = rest_.substr(0, close);
    // Must come before the comparison: `expected` is the output of the same escaping, so a line
    // break that escaping let through would be equal on both sides and pass.
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      return "line break inside the quoted parameter at " + std::string(where);
    }
    if (value != expected) {
      return "quoted parameter differs from its escaped text at " + std::string(where);
    }
    rest_.remove_prefix(close + 1);
    return std::nullopt;
  }

  // The rest of a header line up to CR LF, which must be `expected` exactly.
  std::optional<std::string> expectLineRest(std::string_view expected, std::string_view where) {
    // The first CR LF ends the line, so `expected` can hold none itself. An empty `expected`
    // demands that the line end right here, as after a closing quotation mark.
    const std::size_t end = rest_.find("\r\n");
    if (end == std::string_view::npos || rest_.substr(0, end) != expected) {
      return "header line does not end where it should at " + std::string(where);
    }
    rest_.remove_prefix(end + 2);
    return std::nullopt;
  }

  // A field's value may itself hold quotation marks, CR LF or text like a delimiter, so it is
  // matched by its known length and not by a search for its end.
  std::optional<std::string> expectBytes(std::string_view bytes, std::string_view where) {
    if (rest_.substr(0, bytes.size()) != bytes) {
      return "field value not copied unchanged at " + std::string(where);
    }
    rest_.remove_prefix(bytes.size());
    return std::nullopt;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A character's position is its six-bit value: 'A' is 0, 'a' 26, '0' 52 and '/' 63. Since '=' is
// absent, misplaced padding is refused as an unknown character.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The standard library's regular expressions recurse once per character matched, so the header
// is compared with them only in texts short enough for the stack.
constexpr std::size_t kRegexCheckLimit = 1024;

// The length of the data URL header that starts the text, 22 for "data:image/png;base64,", or 0
// without one. A subtype such as "svg+xml" does not match, because \w takes no plus sign.
std::size_t headerLengthByRegex(std::string_view text) {
  static const std::regex kHeader("^data:image/\\w+;base64,");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, kHeader, std::regex_constants::match_continuous)) {
    return 0;
  }
  return static_cast<std::size_t>(match.length(0));
}

struct Base64Reading {
  std::vector<std::uint8_t> bytes;
  bool leftoverBitsZero = true;  // RFC 4648 lets a decoder refuse text whose unused bits are set
};

// Strict base64 by its grammar, six bits at a time: none for any other text.
std::optional<Base64Reading> readBase64ByGrammar(std::string_view text) {
  // Empty text passes and reads as no bytes; "TQ", its padding cut off, stops here.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  // At most two '=' count as padding. In "A===" the third stays in the text and is refused by the
  // alphabet lookup.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  Base64Reading reading;
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (char c : text.substr(0, text.size() - padding)) {
    const std::size_t value = kBase64Alphabet.find(c);
    if (value == std::string_view::npos) {
      return std::nullopt;
    }
    // For "TQ==", 'T' is 19 and 'Q' is 16, so `bits` becomes 19 * 64 + 16 = 1232 with 12 bits
    // held. The upper eight give 1232 >> 4 = 77, and the mask keeps the lower four, here 0. That
    // mask also keeps `bits` from growing past 12 bits.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      reading.bytes.push_back(static_cast<std::uint8_t>(bits >> bitCount));
      bits &= (1u << bitCount) - 1;
    }
  }
  // "TR==" spells the same byte 77 as "TQ==" but leaves the bits 0001 over, so it is marked and
  // the caller lets a decoder refuse it.
  reading.leftoverBitsZero = bits == 0;
  return reading;
}

// The oracle's own encoder: like every rule in this file it is written again, on purpose, apart
// from the code under check, so that a fault shared by both cannot hide.
std::string encodeBase64Independently(std::string_view bytes) {
  std::string text;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: without them a byte of 0x80 or more would spread its
    // sign bits over the whole group.
    const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 | static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) {
      text += kBase64Alphabet[(group >> shift) & 63];
    }
  }
  if (bytes.size() - i == 1) {
    // One byte left over: 'M' is 77, so the first character is 77 >> 2 = 19, 'T', and the second
    // is the low two bits moved up by four, 16, 'Q', which gives "TQ==".
    const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes fill 16 of the 18 bits that three characters carry, so the third character ends in
    // two zero bits and a single '=' completes the four.
    const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1])
                                                                                << 8;
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += kBase64Alphabet[(group >> 6) & 63];
    text += '=';
  }
  return text;
}

// The text with every byte that does not belong to a well-formed UTF-8 sequence replaced by '?',
// so that it reaches the engine unchanged. Written apart from base/utf8.h on purpose: the oracle
// does not share the rules it checks.
std::string wellFormedUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // C0 and C1 could begin only overlong forms, F5 and above would pass U+10FFFF, and 80 to BF
    // are continuation bytes. Length 0 marks them as no lead at all.
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    // Limits that the lead byte alone cannot show: E0 and F0 must not begin overlong forms, ED
    // must not spell the surrogates U+D800 to U+DFFF, and F4 must not pass U+10FFFF.
    if (valid && length >= 3) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F) &&
              !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);
    }
    if (valid) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      // Gives up one byte and not the whole sequence, so the bytes after it are judged afresh: E2
      // 28 becomes "?(" and keeps its parenthesis.
      text += '?';
      ++i;
    }
  }
  return text;
}

// The two characters \0 stand for a NUL byte, which the data cannot hold inside a piece.
std::string withNulEscapes(std::string text) {
  // Ends because each replacement shortens the text and cannot form a new pair: a backslash and
  // two zeros become a NUL and the digit 0.
  for (std::size_t at; (at = text.find("\\0")) != std::string::npos;) {
    text.replace(at, 2, 1, '\0');
  }
  return text;
}

// What HTTP allows in no field: the C0 controls but horizontal tab, and DEL.
bool holdsForbiddenFieldByte(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes of 0x80 and above are negative, and the lower bound keeps them
    // from counting as controls. Text beyond ASCII is therefore allowed in a value.
    if ((c >= '\0' && c < ' ' && c != '\t') || c == '\x7f') return true;
  }
  return false;
}

// What a field name must be: one or more letters, digits and !#$%&'*+-.^_`|~.
bool isTokenName(std::string_view name) {
  return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                 "!#$%&'*+-.^_`|~") == std::string_view::npos;
}

// One engine context for the whole process: making one per input would cost more than the check.
JsContext& sharedContext() {
  // A context that cannot be made says nothing about the input, so this aborts and does not report
  // a broken property.
  static JsContext context = [] {
    std::optional<JsContext> created = JsContext::create();
    if (!created) {
      std::abort();
    }
    created->setExceptionHandler([](const std::optional<JsValue>&) {});
    return *created;
  }();
  return context;
}

// The engine's own reading of a document that decoded: whether its "trace" is the literal true (a
// repeated key: the last one).
bool engineReadsTraceOn(std::string_view document) {
  JsContext& context = sharedContext();
  // Evaluated once and kept for later inputs. The strict comparison means that 1 or "true" does
  // not count as on, and a call that yields no value counts as off.
  static const std::optional<JsValue> traceOf =
      context.evaluate("(function (text) { return JSON.parse(text).trace === true; })");
  if (!traceOf) {
    std::abort();
  }
  const std::optional<JsValue> on = traceOf->call({std::string(document)});
  return on && on->booleanValue();
}

// The engine's own reading of the "settings" of a document that decoded: none when absent or null,
// the object's properties when it is an object whose values are all strings, and "not an object of
// strings" in place of the map otherwise.
std::variant<std::monostate, std::map<std::string, std::string>, std::string> engineReadsSettings(
    std::string_view document) {
  JsContext& context = sharedContext();
  // The script's three outcomes differ in type: null or undefined, the object, or a string.
  // Settings that are themselves a string also become the refusal text, so a string result cannot
  // be mistaken for data. An empty object passes `every` and gives an empty map, which differs
  // from absent settings.
  static const std::optional<JsValue> settingsOf =
      context.evaluate("(function (text) { var s = JSON.parse(text).settings;"
                       "  return s === null || s === undefined || (typeof s === 'object' && !Array.isArray(s) &&"
                       "    Object.keys(s).every(function (k) { return typeof s[k] === 'string'; })) ? s : 'not an "
                       "object of strings'; })");
  if (!settingsOf) {
    std::abort();
  }
  const std::optional<JsValue> settings = settingsOf->call({std::string(document)});
  if (!settings || settings->isUndefined() || settings->isNull()) {
    return std::monostate{};
  }
  if (settings->isString()) {
    return settings->toString().value_or("");
  }
  std::map<std::string, std::string> read;
  for (const auto& [name, value] : settings->toDictionary().value_or(std::vector<std::pair<std::string, JsValue>>{})) {
    read[name] = value.toString().value_or("");
  }
  return read;
}

bool holdsLineBreakOrQuote(std::string_view text) { return text.find_first_of("\"\r\n") != std::string_view::npos; }

}  // namespace

// Decodes the input in three ways that must agree, holds the result against the engine's reading,
// then sends it through encoding and back. A document that all three refuse passes. The same bytes
// are then tried as a WorkerMessage, whatever came of the first part.
std::optional<std::string> checkWorkerInput(std::string_view data) {
  const std::string plain(data);
  const std::optional<WorkerInput> decoded = decodeWorkerInput(plain);

  // The same document with spare capacity full of JSON punctuation: decoded in place.
  static constexpr std::string_view kGarbage = "\"\\[{:,";
  std::string padded;
  padded.reserve(data.size() + kDecodePadding);
  padded.assign(data);
  for (std::size_t i = 0; i < kDecodePadding; ++i) {
    padded.push_back(kGarbage[i % kGarbage.size()]);
  }
  // Shrinking does not release the capacity. The terminator overwrites the first byte of garbage,
  // but the rest stays in memory, where a decoder that reads past the size would meet it.
  padded.resize(data.size());
  if (decodeWorkerInput(padded) != decoded) {
    return "decodeWorkerInput depends on the bytes after the document";
  }
  // The worker's own path, which may keep a large imageBase64 where it lies.
  if (decodeOwnedWorkerInput(std::move(padded)) != decoded) {
    return "decodeOwnedWorkerInput and decodeWorkerInput disagree";
  }

  if (decoded && decoded->trace != engineReadsTraceOn(data)) {
    return "the trace is on without \"trace\": true, or off with it";
  }
  if (decoded) {
    const auto settings = engineReadsSettings(data);
    if (std::holds_alternative<std::string>(settings)) {
      return "settings that are not an object of strings decoded";
    }
    const auto* read = std::get_if<std::map<std::string, std::string>>(&settings);
    // Absent or null settings must decode to none and {} to an empty map; the two do not compare
    // equal.
    if (decoded->settings != (read ? std::optional(*read) : std::nullopt)) {
      return "the decoded settings differ from the engine's reading of them";
    }
  }

  if (decoded) {
    const std::optional<WorkerInput> again = decodeWorkerInput(encodeWorkerInput(*decoded));
    if (!again) {
      return "an encoded WorkerInput does not decode";
    }
    if (*again != *decoded) {
      return "a WorkerInput changes on its way through encoding and decoding";
    }
  }

  if (const std::optional<WorkerMessage> message = decodeWorkerMessage(data)) {
    // A message that decodes but has no encoding is not a failure; it just has no round trip to
    // check.
    if (const std::optional<std::string> line = encodeWorkerMessage(*message)) {
      const std::optional<WorkerMessage> again = decodeWorkerMessage(*line);
      if (!again) {
        return "an encoded WorkerMessage does not decode";
      }
      if (*again != *message) {
        return "a WorkerMessage changes on its way through encoding and decoding";
      }
    }
  }
  return std::nullopt;
}

// The pieces are the file field's name, the file name and the content type, then names and values
// of further fields in turn. Missing pieces count as empty, so "a" alone is a form with one
// nameless file in field a.
std::optional<std::string> checkMultipartHead(std::string_view data) {
  const std::vector<std::string_view> pieces = splitAtNul(data);
  const std::string_view field = pieces[0];
  const std::string_view fileName = pieces.size() > 1 ? pieces[1] : std::string_view();
  const std::string_view mimeType = pieces.size() > 2 ? pieces[2] : std::string_view();
  MultipartFields fields;
  for (std::size_t i = 3; i < pieces.size(); i += 2) {
    fields.emplace_back(pieces[i], i + 1 < pieces.size() ? pieces[i + 1] : std::string_view());
  }

  // The further fields' names are not tried here; expectQuoted finds a quotation mark or line
  // break in them when the head is read back.
  for (std::string_view text : {field, fileName}) {
    if (holdsLineBreakOrQuote(escapeDispositionParameter(text))) {
      return "an escaped parameter holds a quotation mark or a line break";
    }
  }
  if (headerSafeMimeType(mimeType).find_first_of("\r\n") != std::string::npos) {
    return "the content type keeps a line break";
  }

  const std::string head = multipartHead(kFixedBoundary, fields, field, fileName, mimeType);
  // The file part's fixed text is 128 bytes: the delimiter 56 (a boundary of 52, two hyphens, CR
  // LF), the disposition up to the name 38, its closing quote 1, the file name's opening 12 and
  // closing quote 1, CR LF 2, "Content-Type: " 14, and two more CR LF 4.
  std::size_t expectedSize = 128 + escapeDispositionParameter(field).size() +
                             escapeDispositionParameter(fileName).size() + headerSafeMimeType(mimeType).size();
  for (const auto& [name, value] : fields) {
    // Here the fixed text is 56 + 38 + 1 and three CR LF, after the name, for the blank line and
    // after the value: 101.
    expectedSize += 101 + escapeDispositionParameter(name).size() + value.size();
  }
  if (head.size() != expectedSize) {
    return "the head's size is not the sum of its parts";
  }

  const std::string delimiter = "--" + std::string(kFixedBoundary) + "\r\n";
  HeadReader reader(head);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string where = "field part " + std::to_string(i);
    const auto& [name, value] = fields[i];
    const std::string escapedName = escapeDispositionParameter(name);
    // A braced list is evaluated from left to right, so the reads follow the order of the head.
    // They all run before the loop sees a result; the first failure is returned, and later ones
    // that merely follow from it are dropped.
    for (std::optional<std::string> failure :
         {reader.expect(delimiter, where), reader.expect("Content-Disposition: form-data; name=\"", where),
          reader.expectQuoted(escapedName, where), reader.expectLineRest("", where), reader.expect("\r\n", where),
          reader.expectBytes(value, where), reader.expect("\r\n", where)}) {
      if (failure) {
        return failure;
      }
    }
  }
  const std::string where = "file part header";
  for (std::optional<std::string> failure :
       {reader.expect(delimiter, where), reader.expect("Content-Disposition: form-data; name=\"", where),
        reader.expectQuoted(escapeDispositionParameter(field), where), reader.expect("; filename=\"", where),
        reader.expectQuoted(escapeDispositionParameter(fileName), where), reader.expectLineRest("", where),
        reader.expect("Content-Type: ", where), reader.expectLineRest(headerSafeMimeType(mimeType), where),
        reader.expect("\r\n", where)}) {
    if (failure) {
      return failure;
    }
  }
  if (!reader.atEnd()) {
    return "bytes after the file part header";
  }

  const std::string tail = multipartTail(kFixedBoundary);
  // The 60 bytes are CR LF, two hyphens, the boundary of 52, two hyphens and CR LF.
  if (tail != "\r\n--" + std::string(kFixedBoundary) + "--\r\n" || tail.size() != 60) {
    return "the tail is not the closing delimiter";
  }
  return std::nullopt;
}

std::optional<std::string> checkScreenshotDecoding(std::string_view data) {
  const std::string_view body = withoutDataUrlHeader(data);
  // The size test comes first because the unsigned subtraction would wrap if the body were longer
  // than the input.
  if (body.size() > data.size() || data.substr(data.size() - body.size()) != body) {
    return "the text after the header is not the end of the input";
  }
  if (data.size() <= kRegexCheckLimit && data.size() - body.size() != headerLengthByRegex(data)) {
    return "the header removed is not the one that the regular expression matches";
  }

  const std::optional<std::vector<std::uint8_t>> decoded = decodeBase64Strict(body);
  const std::optional<Base64Reading> expected = readBase64ByGrammar(body);
  // Three cases: text outside the grammar must be refused, text with leftover bits set may be
  // refused or decoded, and other text must decode. Whatever decodes must give the grammar's
  // bytes.
  if (!expected) {
    if (decoded) {
      return "text that is not strict base64 decodes";
    }
  } else if (!decoded) {
    if (expected->leftoverBitsZero) {
      return "strict base64 does not decode";
    }
  } else if (*decoded != expected->bytes) {
    return "base64 decodes to other bytes than it spells";
  }

  // Encodes the whole input, header included, so that even input which is no base64 itself tests a
  // successful decoding.
  const std::optional<std::vector<std::uint8_t>> roundTrip = decodeBase64Strict(encodeBase64Independently(data));
  if (!roundTrip || !std::equal(roundTrip->begin(), roundTrip->end(), data.begin(), data.end(),
                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return "encoded bytes do not decode back to themselves";
  }
  return std::nullopt;
}

// Input that starts with '!' is passed on as a plain string, which must set nothing. Other input
// is read as names and values in turn, made into an object by the engine and applied to the
// request; a last name without a value is ignored.
std::optional<std::string> checkHeaderConversion(std::string_view data) {
  JsContext& context = sharedContext();
  const std::optional<Url> url = Url::parse("http://127.0.0.1/");
  if (!url) {
    return "harness: the request URL does not parse";
  }
  UrlRequest request(*url, 30);

  if (data.starts_with('!')) {
    const JsValue text = context.makeValue(wellFormedUtf8(data.substr(1)));
    if (applyHeaderFields(text, request) || !request.headerFields.empty()) {
      return "a headers value that is a string sets fields or replies";
    }
    return std::nullopt;
  }

  // The headers object as JSON.parse makes it: a repeated name keeps its last value.
  struct Property {
    std::string text;              // the value's text, for a string
    std::optional<double> number;  // the value, for a number
  };
  std::map<std::string, Property> properties;
  std::string json = "{";
  const std::vector<std::string_view> pieces = splitAtNul(data);
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const std::string name = withNulEscapes(wellFormedUtf8(pieces[i]));
    const std::string value = withNulEscapes(wellFormedUtf8(pieces[i + 1]));
    if (json.size() > 1) {
      json += ',';
    }
    json += jsonQuoted(name);
    json += ':';
    std::int64_t number = 0;
    const char* digitsEnd = value.data() + value.size();
    // "#007" becomes the number 7. A lone "#" and digits too large for 64 bits stay strings, the
    // '#' included.
    const bool isNumber = value.size() > 1 && value[0] == '#' &&
                          value.find_first_not_of("0123456789", 1) == std::string::npos &&
                          std::from_chars(value.data() + 1, digitsEnd, number).ec == std::errc();
    if (isNumber) {
      json += std::to_string(number);  // JSON has no leading zeros
      properties[name] = Property{std::string(), static_cast<double>(number)};
    } else {
      json += jsonQuoted(value);
      properties[name] = Property{value, std::nullopt};
    }
  }
  json += '}';
  const std::optional<JsValue> headers = context.global("JSON").invokeMethod("parse", {json});
  if (!headers || !headers->isObject()) {
    return "harness: JSON.parse refused the headers object";
  }

  const std::optional<BridgeReply> reply = applyHeaderFields(*headers, request);
  std::vector<std::string> badNames;
  for (const auto& [name, property] : properties) {
    // A number's `text` is empty, so only its name can make it invalid.
    if (!isTokenName(name) || holdsForbiddenFieldByte(property.text)) {
      badNames.push_back(name);
    }
  }
  if (!badNames.empty()) {
    if (!reply) {
      return "a field with a name that is not a token or a value with a control character is accepted";
    }
    if (!request.headerFields.empty()) {
      return "fields are set although the reply refuses the headers";
    }
    constexpr std::string_view kPrefix = "Invalid header field: ";
    // With several invalid fields the reply may name any one of them, since `properties` is sorted
    // by name and need not match the order in which the object is read.
    if (reply->status != 0 || !reply->body.empty() || !reply->error || !reply->error->starts_with(kPrefix) ||
        std::find(badNames.begin(), badNames.end(), reply->error->substr(kPrefix.size())) == badNames.end()) {
      return "the refusal does not name a field that is not valid";
    }
    return std::nullopt;
  }
  if (reply) {
    return "valid fields are refused";
  }

  // Names that differ only in letter case leave one field, with the value of one of them.
  std::map<std::string, std::vector<const Property*>> byLowerCaseName;
  for (const auto& [name, property] : properties) {
    byLowerCaseName[asciiLowered(name)].push_back(&property);
  }
  // {"A": "1", "a": "2"} has two properties but must leave one field, whose value may be "1" or
  // "2".
  if (request.headerFields.size() != byLowerCaseName.size()) {
    return "the request holds another number of fields than the object has names";
  }
  for (const auto& [name, property] : properties) {
    const std::optional<std::string> field = request.headerField(name);
    if (!field) {
      return "a property sets no field";
    }
    // Numbers are compared by value, so their spelling is left open, but text after the number, as
    // in "7x", is refused.
    const auto matches = [&field](const Property* candidate) {
      if (!candidate->number) {
        return *field == candidate->text;
      }
      char* end = nullptr;
      const double parsed = std::strtod(field->c_str(), &end);
      return end == field->c_str() + field->size() && parsed == *candidate->number;
    };
    const std::vector<const Property*>& candidates = byLowerCaseName[asciiLowered(name)];
    if (std::none_of(candidates.begin(), candidates.end(), matches)) {
      return "a field's value is not the text of its property";
    }
  }
  return std::nullopt;
}

// A refusal needs a reason without control characters. A script must end with its config data, the
// end of that statement and the runner, in this order; what comes before the config is not
// checked.
std::optional<std::string> checkSxcuConversion(std::string_view data) {
  const auto converted = scriptFromSxcu(data);
  if (!converted.ok()) {
    const std::string& reason = converted.status().message();
    bool control = false;
    for (std::size_t i = 0; i < reason.size(); ++i) {
      const auto byte = static_cast<unsigned char>(reason[i]);
      const auto next = i + 1 < reason.size() ? static_cast<unsigned char>(reason[i + 1]) : 0;
      // The pair C2 80 to C2 9F is the UTF-8 form of the controls U+0080 to U+009F, which a test
      // of single bytes would miss.
      control = control || byte < 0x20 || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f);
    }
    if (reason.empty() || control) {
      return "a refusal is not one line of plain text";
    }
    return std::nullopt;
  }
  const std::string& script = *converted;
  constexpr std::string_view kConfigStart = "var sxcuConfig = ";
  constexpr std::string_view kConfigEnd = ";\n";
  const std::string_view runner = sxcuRunnerSource();
  const std::size_t start = script.find(kConfigStart);
  // The size test also guards the subtractions below, which are unsigned and would wrap if the
  // config's start lay inside the runner.
  if (start == std::string::npos || !std::string_view(script).ends_with(runner) ||
      script.size() < start + kConfigStart.size() + runner.size() + kConfigEnd.size()) {
    return "the script is not the config's data followed by the runner";
  }
  const std::size_t dataStart = start + kConfigStart.size();
  const std::string_view configData =
      std::string_view(script).substr(dataStart, script.size() - runner.size() - kConfigEnd.size() - dataStart);
  if (!std::string_view(script).substr(script.size() - runner.size() - kConfigEnd.size()).starts_with(kConfigEnd)) {
    return "the config's data does not end its statement";
  }
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  // The parser accepts a single document, so data such as {};x fails here, and a config cannot
  // bring in a statement of its own.
  if (parser.parse(configData.data(), configData.size()).get_object().get(object)) {
    return "the config's data is not one JSON object";
  }
  return std::nullopt;
}

// The array is static, so the span stays valid after the return. The corpus replay test uses each
// name as a corpus directory and as a test name, so a new entry needs a directory with at least
// one input and a name of letters, digits and underscores.
std::span<const FuzzTarget> fuzzTargets() {
  static constexpr std::array kTargets = {
      FuzzTarget{"worker_input", checkWorkerInput},
      FuzzTarget{"multipart_head", checkMultipartHead},
      FuzzTarget{"screenshot_decoding", checkScreenshotDecoding},
      FuzzTarget{"header_conversion", checkHeaderConversion},
      FuzzTarget{"sxcu_conversion", checkSxcuConversion},
  };
  return kTargets;
}

}  // namespace tessary::fuzz
