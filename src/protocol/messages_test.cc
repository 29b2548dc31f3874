/*
 * Pins the JSON that the message encoders write, byte for byte, and what the decoders accept or
 * refuse. The helpers at the top build documents and the matching records from the same values, so
 * a case can change one key and leave the rest valid. The input decoders run side by side, from a
 * view and from an owned string, and have to agree. Encoded records are compared with literal
 * lines and decoded again to compare with the record they came from. Where an independent reading
 * is wanted, simdjson parses the output directly.
 */
#include <tessary/protocol/messages.h>
#include "base/base64.h"
#include "protocol/json_writer.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tessary {
namespace {

// The values here have to stay equal to the ones in fileWith, since tests compare this record with
// the decoded form of that JSON. The default of no text matches a JSON object without the text
// key.
WorkerFileInfo fileInfo(std::optional<std::string> text = std::nullopt) {
  return WorkerFileInfo{"/tmp/a b.png", "a b.png", "image/png", 12, "screenshot", std::move(text)};
}

// The JSON of fileInfo() with `key` set to `value` (added at the end when new), or left out when
// `value` is empty.
std::string fileWith(const std::string& key, const std::string& value) {
  // The fields are a list and not a map because their order is the order that the encoder writes,
  // and kFileJson is also compared with encoded output.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"path", R"("/tmp/a b.png")"},      {"fileName", R"("a b.png")"}, {"mimeType", R"("image/png")"}, {"size", "12"},
      {"captureType", R"("screenshot")"},
  };
  bool replaced = false;
  for (auto& field : fields) {
    if (field.first == key) {
      field.second = value;
      replaced = true;
    }
  }
  // A key outside the five defaults, such as text, goes to the end, which is also where the
  // encoder puts it.
  if (!replaced) {
    fields.emplace_back(key, value);
  }
  std::string out;
  for (const auto& [name, json] : fields) {
    // An empty value drops the key. The separator depends on what has been written so far and not
    // on the position in the list, so leaving out path still gives a well-formed object that opens
    // with fileName.
    if (!json.empty()) {
      out += (out.empty() ? "{\"" : ",\"") + name + "\":" + json;
    }
  }
  return out + "}";
}

// Sets path to the value it already has, so this is the plain five-key object that fileInfo()
// describes.
const std::string kFileJson = fileWith("path", R"("/tmp/a b.png")");

// A document with `fileJson` as the value of `file`.
std::string withFile(const std::string& fileJson) {
  // The inner object is pasted in as raw JSON, so a case can also pass an array, a string or null
  // as the file.
  return R"({"script":"s","imageBase64":"","fileName":"","file":)" + fileJson + "}";
}

// decodeOwnedWorkerInput of `document`, given spare capacity for reading in place or none.
std::optional<WorkerInput> decodeOwned(const std::string& document, bool spareCapacity = true) {
  std::string owned;
  if (spareCapacity) {
    // The reservation comes before the assignment, which then reuses the larger buffer. That
    // leaves at least kDecodePadding bytes past the end, the least that decodeOwnedWorkerInput
    // needs to look for an image text it can keep in place.
    owned.reserve(document.size() + kDecodePadding);
  }
  owned = document;
  // Moving hands over the buffer together with its spare capacity. A copy could arrive with a
  // tighter one and take the other path.
  return decodeOwnedWorkerInput(std::move(owned));
}

// An empty map and no map are different records: the first is written as an empty object, the
// second leaves the key out.
WorkerInput withSettings(std::map<std::string, std::string> settings) {
  WorkerInput input{"s", "", "", std::nullopt};
  input.settings = std::move(settings);
  return input;
}

// The JSON counterpart of withSettings: the other three keys hold the same values, so only the
// settings differ between cases.
std::string withSettingsJson(const std::string& settingsJson) {
  return R"({"script":"s","imageBase64":"","fileName":"","settings":)" + settingsJson + "}";
}

// One accepted document and the record it must decode to. The name appears only in the trace of a
// failure.
struct InputCase {
  std::string name;
  std::string document;
  WorkerInput expected;
};

TEST(DecodeWorkerInput, ReadsValidDocuments) {
  // The three keys are required, but their texts may be empty, so this is a valid record and not a
  // missing one.
  const WorkerInput emptyScreenshot{"", "", "", std::nullopt};
  const WorkerInput fileUpload{"s", "", "", fileInfo()};
  const std::vector<InputCase> cases = {
      {"empty screenshot run", R"({"script":"","imageBase64":"","fileName":""})", emptyScreenshot},
      {"screenshot",
       R"({"script":"function uploadImage(){}","imageBase64":"data:image/png;base64,iVBO","fileName":"x.png"})",
       {"function uploadImage(){}", "data:image/png;base64,iVBO", "x.png", std::nullopt}},
      {"surrounding whitespace, no line feed", " \n\t{\"script\":\"\",\"imageBase64\":\"\",\"fileName\":\"\"}\r\n ",
       emptyScreenshot},
      {"file null as absent", R"({"script":"","imageBase64":"","fileName":"","file":null})", emptyScreenshot},
      {"file upload", withFile(kFileJson), fileUpload},
      {"text null", withFile(fileWith("text", "null")), fileUpload},
      {"text", withFile(fileWith("text", R"("hello")")), {"s", "", "", fileInfo("hello")}},
      {"empty text", withFile(fileWith("text", R"("")")), {"s", "", "", fileInfo("")}},
      {"unknown keys at every level",
       R"({"v":2,"script":"s","extra":{"script":1,"deep":[null,{"a":[]}]},"imageBase64":"","fileName":"","file":{"path":"/tmp/a b.png","fileName":"a b.png","mimeType":"image/png","size":12,"captureType":"screenshot","unknown":[1,2.5,"x"],"more":{"size":"12"}}})",
       fileUpload},
      {"escapes and raw UTF-8",
       R"({"script":"a\nb\t\"q\"\\ \/ \u00e9 \ud83d\ude00 é","imageBase64":"","fileName":"\u0000"})",
       {"a\nb\t\"q\"\\ / \xC3\xA9 \xF0\x9F\x98\x80 \xC3\xA9", "", std::string(1, '\0'), std::nullopt}},
      {"largest size",
       withFile(fileWith("size", "9223372036854775807")),
       {"s", "", "", WorkerFileInfo{"/tmp/a b.png", "a b.png", "image/png", INT64_MAX, "screenshot", {}}}},
      {"smallest size",
       withFile(fileWith("size", "-9223372036854775808")),
       {"s", "", "", WorkerFileInfo{"/tmp/a b.png", "a b.png", "image/png", INT64_MIN, "screenshot", {}}}},
      {"repeated key: the last wins",
       R"({"script":"a","imageBase64":"","fileName":"","script":"b"})",
       {"b", "", "", std::nullopt}},
      {"settings", R"({"script":"s","imageBase64":"","fileName":"","settings":{"b":"2","a":"\u00e9","":""}})",
       withSettings({{"a", "\xC3\xA9"}, {"b", "2"}, {"", ""}})},
      {"empty settings", R"({"script":"s","imageBase64":"","fileName":"","settings":{}})", withSettings({})},
      {"settings null as absent",
       R"({"script":"s","imageBase64":"","fileName":"","settings":null})",
       {"s", "", "", std::nullopt}},
      {"repeated setting: the last wins",
       R"({"script":"s","imageBase64":"","fileName":"","settings":{"a":"1","a":"2"}})", withSettings({{"a", "2"}})},
      {"repeated file: the last null wins",
       R"({"script":"s","imageBase64":"","fileName":"","file":)" + kFileJson + R"(,"file":null})",
       {"s", "", "", std::nullopt}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::optional<WorkerInput> decoded = decodeWorkerInput(testCase.document);
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, testCase.expected);
    // The images here are shorter than the rest of their documents, so the owned read hands the
    // whole text to the full read. With spare capacity that parses the buffer where it lies;
    // without it, the parser copies first.
    EXPECT_EQ(decodeOwned(testCase.document), decoded);
    EXPECT_EQ(decodeOwned(testCase.document, false), decoded);
  }
}

TEST(DecodeWorkerInput, RefusesMalformedDocumentsWhole) {
  // Complete by itself, so the cases that append to it fail only because something follows the end
  // of the object.
  const std::string valid = R"({"script":"","imageBase64":"","fileName":""})";
  // The groups follow the order in which a read can fail. First come texts that are not one JSON
  // object, then missing required keys, then values of the wrong type. A wrong type fails the read
  // even if an earlier occurrence of the key was good, as with script "" and then 1. Bad UTF-8
  // under an unknown key also counts, because the parser checks the whole text before a key is
  // looked at. The size 9223372036854775808 is one above the int64 maximum, and 1e3 is refused
  // because it parses as a double. The 5000 nested arrays exceed simdjson's default depth of 1024.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"whitespace only", " \n"},
      {"not JSON", "script"},
      {"an array", "[]"},
      {"a string", R"("{}")"},
      {"null", "null"},
      {"truncated", R"({"script":"","imageBase64":"","fileName":"")"},
      {"trailing garbage", valid + " x"},
      {"two documents", valid + valid},
      {"single quotes", "{'script':'','imageBase64':'','fileName':''}"},
      {"trailing comma", R"({"script":"","imageBase64":"","fileName":"",})"},
      {"raw control character in text", "{\"script\":\"a\x01\",\"imageBase64\":\"\",\"fileName\":\"\"}"},
      {"invalid UTF-8 in text", "{\"script\":\"\xFF\",\"imageBase64\":\"\",\"fileName\":\"\"}"},
      {"invalid UTF-8 in an unknown key",
       "{\"script\":\"\",\"imageBase64\":\"\",\"fileName\":\"\",\"x\":\"\xC0\xAF\"}"},
      {"lone surrogate escape", R"({"script":"\ud800","imageBase64":"","fileName":""})"},
      {"missing script", R"({"imageBase64":"","fileName":""})"},
      {"missing imageBase64", R"({"script":"","fileName":""})"},
      {"missing fileName", R"({"script":"","imageBase64":""})"},
      {"null script", R"({"script":null,"imageBase64":"","fileName":""})"},
      {"number as script", R"({"script":1,"imageBase64":"","fileName":""})"},
      {"array as fileName", R"({"script":"","imageBase64":"","fileName":["x"]})"},
      {"object as imageBase64", R"({"script":"","imageBase64":{},"fileName":""})"},
      {"a repeated key with a wrong type", R"({"script":"","imageBase64":"","fileName":"","script":1})"},
      {"file without imageBase64", R"({"script":"","fileName":"","file":)" + kFileJson + "}"},
      {"file without fileName", R"({"script":"","imageBase64":"","file":)" + kFileJson + "}"},
      {"file as text", withFile(R"("/tmp/a.png")")},
      {"file as array", withFile("[]")},
      {"file without path", withFile(fileWith("path", ""))},
      {"file without fileName", withFile(fileWith("fileName", ""))},
      {"file without mimeType", withFile(fileWith("mimeType", ""))},
      {"file without size", withFile(fileWith("size", ""))},
      {"file without captureType", withFile(fileWith("captureType", ""))},
      {"null path", withFile(fileWith("path", "null"))},
      {"fractional size", withFile(fileWith("size", "12.5"))},
      {"size as text", withFile(fileWith("size", R"("12")"))},
      {"null size", withFile(fileWith("size", "null"))},
      {"size with an exponent", withFile(fileWith("size", "1e3"))},
      {"size above int64", withFile(fileWith("size", "9223372036854775808"))},
      {"size below int64", withFile(fileWith("size", "-9223372036854775809"))},
      {"size beyond uint64", withFile(fileWith("size", "18446744073709551616"))},
      {"size as boolean", withFile(fileWith("size", "true"))},
      {"text as number", withFile(fileWith("text", "5"))},
      {"text as array", withFile(fileWith("text", R"(["a"])"))},
      {"settings as array", withSettingsJson(R"(["a"])")},
      {"settings as text", withSettingsJson(R"("a=1")")},
      {"a setting as number", withSettingsJson(R"({"a":1})")},
      {"a setting as null", withSettingsJson(R"({"a":null})")},
      {"a setting as object", withSettingsJson(R"({"a":{"b":"c"}})")},
      {"a setting as boolean", withSettingsJson(R"({"a":"x","b":true})")},
      {"nesting deeper than the reader allows",
       R"({"script":"","imageBase64":"","fileName":"","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}"},
  };
  for (const auto& [name, document] : cases) {
    // These checks are not fatal, so one run reports every document that is wrongly accepted.
    EXPECT_FALSE(decodeWorkerInput(document).has_value()) << name;
    EXPECT_FALSE(decodeOwned(document).has_value()) << name;
  }
}

TEST(DecodeWorkerInput, ParsesInPlaceWhatTheSpareBytesDoNotChange) {
  // Ends exactly at its closing brace, so the first spare byte directly follows a finished object.
  const std::string document = R"({"script":"x","imageBase64":"QUJD","fileName":"a.png"})";
  // Spare bytes that would change the document if the reader took them for a part of it.
  for (const std::string& spare : {std::string(kDecodePadding, '"'), std::string(kDecodePadding, '\0'),
                                   ",\"script\":1}" + std::string(kDecodePadding, ' ')}) {
    // The view ends where the document does, while the buffer goes on for at least kDecodePadding
    // bytes. That count lets decodeWorkerInput skip its copy, so the parser really sees the spare
    // bytes behind the text.
    const std::string buffer = document + spare;
    const std::string_view view(buffer.data(), document.size());
    std::optional<WorkerInput> inPlace = decodeWorkerInput(view, buffer.size() - document.size());
    ASSERT_TRUE(inPlace.has_value());
    EXPECT_EQ(*inPlace, (WorkerInput{"x", "QUJD", "a.png", std::nullopt}));
    // The same view without a count of readable bytes has to give the same record, so in-place
    // reading changes only the cost.
    EXPECT_EQ(decodeWorkerInput(view), inPlace);
    // Copies the document and the spare bytes together, and then shrinks the string. Shrinking
    // leaves the capacity alone, so the owned read finds enough room past the end to parse in
    // place.
    std::string owned = buffer;
    owned.resize(document.size());  // the spare bytes keep their values
    EXPECT_EQ(decodeOwnedWorkerInput(std::move(owned)), inPlace);
    // A cut-off document stays cut off whatever follows it.
    EXPECT_FALSE(decodeWorkerInput(view.substr(0, view.size() - 1), buffer.size() - document.size() + 1));
  }
}

// The owned read takes a plain imageBase64 that outweighs the rest of the document where it lies;
// every other text, and every document that the full read refuses, must come out as the full read
// has it.
TEST(DecodeOwnedWorkerInput, ReadsImageBase64AsTheFullReadDoes) {
  // The two other required keys without braces, so a case can put them before or after the image.
  const std::string script = R"("script":"s","fileName":"f")";
  // The image text is kept in place only when it is at least as long as everything else. In the
  // first case it has 300 + 4 = 304 bytes against 46 for the rest, so the padding is what brings
  // these cases onto that path.
  const std::string pad(300, 'A');
  // The argument is pasted in as JSON source, not as text: a case that wants a quote in the image
  // has to pass it with its backslash.
  const auto image = [&pad](std::string_view json) { return "\"imageBase64\":\"" + pad + std::string(json) + "\""; };
  // Deeper than the parser allows. The case that uses it has a 20300-byte image, so that the image
  // still outweighs these 10000 brackets.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"{" + image("QUJD") + "," + script + "}", pad + "QUJD"},
      {"{" + script + "," + image("QUJD") + "}", pad + "QUJD"},
      {"{" + script + ",\"imageBase64\"  :\n \"" + pad + "QU JD\" \t\n}", pad + "QU JD"},
      {"{" + image("QUJD") + "," + script + R"(,"file":)" + kFileJson + "}", pad + "QUJD"},
      {R"({"imageBase64":"",)" + script + "}", ""},
      {"{" + image(R"(a\"b\\c\/d\n)") + "," + script + "}", pad + "a\"b\\c/d\n"},
      {"{" + image(R"(\\)") + "," + script + "}", pad + "\\"},
      {"{" + image(R"(\u0041)") + "," + script + "}", pad + "A"},
      {"{" + image("\xC3\xA9\x7F") + "," + script + "}", pad + "\xC3\xA9\x7F"},
      {R"({"imageBase64":"first",)" + script + "," + image("last") + "}", pad + "last"},
      {"{" + image("first") + "," + script + R"(,"imageBase64":"last"})", "last"},
      {R"({"imageBase64":"first",)" + script + R"(,"image\u0042ase64":")" + pad + "escaped key\"}",
       pad + "escaped key"},
      {"{" + image("top") + "," + script + R"(,"x":{"imageBase64":"nested"},"y":["imageBase64","z"]})", pad + "top"},
      {R"({"imageBase64":"a\"b",)" + script + "," + image("plain") + "}", pad + "plain"},
      {R"({"imageBase64":1,)" + script + "," + image("plain") + "}", std::nullopt},
      {"{" + image("plain") + "," + script + R"(,"imageBase64":null})", std::nullopt},
      {"{" + image("plain") + "," + script + R"(,"x":tru})", std::nullopt},
      {"{" + image("plain") + "," + script + R"(,"x":123456789012345678901234567890})", std::nullopt},
      {"{" + image("plain") + "," + script + "} {}", std::nullopt},
      {"{" + image("plain") + "," + script, std::nullopt},
      {"{\"imageBase64\":\"" + pad + "plain", std::nullopt},
      {"{" + image("a\x01") + "," + script + "}", std::nullopt},
      {"{" + image("a\tb") + "," + script + "}", std::nullopt},
      {"{" + image("\xFF") + "," + script + "}", std::nullopt},
      {"{" + image("\xED\xA0\x80") + "," + script + "}", std::nullopt},
      {"{" + image("\xE2\x82") + "," + script + "}", std::nullopt},
      {"{" + image(std::string(20000, 'A')) + "," + script + R"(,"x":)" + deep + "}", std::nullopt},
  };
  for (const auto& [document, imageBase64] : cases) {
    // The full read is the reference. It is checked against the table first, so agreement below
    // cannot mean that both reads are wrong in the same way.
    const std::optional<WorkerInput> full = decodeWorkerInput(document);
    // Fatal, because the checks on the text below dereference the expected value whenever the full
    // read succeeds.
    ASSERT_EQ(full.has_value(), imageBase64.has_value()) << document;
    if (full) {
      EXPECT_EQ(full->imageBase64, *imageBase64) << document;
      EXPECT_EQ(full->script, "s") << document;
    }
    EXPECT_EQ(decodeOwned(document), full) << document;
    // Without the reservation the string may lack the padding, which sends the owned read to the
    // full read before it looks for the image.
    EXPECT_EQ(decodeOwned(document, false), full) << document;
  }
}

TEST(DecodeWorkerInput, ReadsATwentyMegabyteScreenshot) {
  // 20 << 20 is 20971520 characters, far more than the rest of the document, so the owned read
  // below keeps the image in the document's own buffer.
  WorkerInput input{"function uploadImage(){}", std::string(20 << 20, 'A'), "big.png", std::nullopt};
  // 4093 leaves 1 when divided by 6, so successive steps go through the six characters in turn:
  // index 0 gets '+', 4093 gets '/', 8186 gets '0'. The marks make a shifted or cut text compare
  // unequal, which a run of one letter might hide. None of them needs an escape, so the text stays
  // plain.
  for (std::size_t i = 0; i < input.imageBase64.size(); i += 4093) {
    input.imageBase64[i] = "+/09az"[i % 6];
  }
  std::string document = encodeWorkerInput(input);
  // The room is added after encoding, since the encoder reserves for its own output and not for
  // the parser's padding.
  document.reserve(document.size() + kDecodePadding);
  std::optional<WorkerInput> decoded = decodeWorkerInput(document, document.capacity() - document.size());
  ASSERT_TRUE(decoded.has_value());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both twenty-megabyte records on a
  // failure.
  EXPECT_TRUE(*decoded == input);
  // Comes last because it gives the document away; the view read above still needed it.
  std::optional<WorkerInput> owned = decodeOwnedWorkerInput(std::move(document));
  ASSERT_TRUE(owned.has_value());
  EXPECT_TRUE(*owned == input);
}

// ---- Writing ---------------------------------------------------------------------------------

// The keys of the object that `json` holds at `pointer` ("" for the root), read with simdjson.
std::set<std::string> keysAt(const std::string& json, const std::string& pointer = "") {
  // The keys that the loop sees are views into this parser's memory, so they are copied into the
  // set before it goes out of scope.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_EQ(parser.parse(json).get(root), simdjson::SUCCESS) << json;
  std::set<std::string> keys;
  simdjson::dom::object object;
  // A pointer that leads nowhere, or to something other than an object, gives an empty set, which
  // then differs from the expected keys in the calling test. Being a set, the result says nothing
  // about order or repeats; the literal lines elsewhere pin those.
  if (root.at_pointer(pointer).get_object().get(object) == simdjson::SUCCESS) {
    for (auto field : object) {
      keys.emplace(field.key);
    }
  }
  return keys;
}

// The expected text is the complete line, so key order and the absence of white space are checked
// too.
struct MessageCase {
  std::string name;
  WorkerMessage message;
  std::string expected;
};

TEST(EncodeWorkerMessage, WritesTheTwoShapesCompactly) {
  // The braces fill url, errorKind, errorMessage and logs in that order. An empty pair of braces
  // is a text that is absent and leaves no key, while "" is present and is written as an empty
  // string. The list of logs has no absent state, so it appears as [] even when nothing was
  // logged.
  const std::vector<MessageCase> cases = {
      {"progress", WorkerMessage::progress(0.25), R"({"type":"progress","fraction":0.25})"},
      {"progress of zero", WorkerMessage::progress(0), R"({"type":"progress","fraction":0})"},
      {"progress of one", WorkerMessage::progress(1), R"({"type":"progress","fraction":1})"},
      {"success", WorkerMessage::resultOf({"https://example.test/x.png", {}, {}, {"a", "b"}}),
       R"({"type":"result","result":{"url":"https://example.test/x.png","logs":["a","b"]}})"},
      {"failure without a message", WorkerMessage::resultOf({{}, "missingFunction", {}, {}}),
       R"({"type":"result","result":{"errorKind":"missingFunction","logs":[]}})"},
      {"malformed input", WorkerMessage::resultOf({{}, "runtimeError", "Worker received malformed input.", {}}),
       R"({"type":"result","result":{"errorKind":"runtimeError","errorMessage":"Worker received malformed input.","logs":[]}})"},
      {"empty texts are written", WorkerMessage::resultOf({"", "", "", {""}}),
       R"({"type":"result","result":{"url":"","errorKind":"","errorMessage":"","logs":[""]}})"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::optional<std::string> encoded = encodeWorkerMessage(testCase.message);
    // Encoding can return none, so this has to hold before the text is dereferenced.
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, testCase.expected);
    // Also shows that a fraction written as 0 or 1, an integer in JSON, reads back as a double.
    EXPECT_EQ(decodeWorkerMessage(*encoded), testCase.message);
  }
}

TEST(EncodeWorkerMessage, LeavesOutWhatHoldsNone) {
  // Dereferenced unchecked, here and below, because only a number that is not finite makes the
  // encoder return none.
  const std::string progress = *encodeWorkerMessage(WorkerMessage::progress(0.5));
  EXPECT_EQ(keysAt(progress), (std::set<std::string>{"type", "fraction"}));

  const std::string success = *encodeWorkerMessage(WorkerMessage::resultOf({"u", {}, {}, {}}));
  EXPECT_EQ(keysAt(success), (std::set<std::string>{"type", "result"}));
  // The two error keys are missing entirely and not written as null.
  EXPECT_EQ(keysAt(success, "/result"), (std::set<std::string>{"url", "logs"}));

  const std::string failure = *encodeWorkerMessage(WorkerMessage::resultOf({{}, "syntaxError", "m", {"a"}}));
  EXPECT_EQ(keysAt(failure, "/result"), (std::set<std::string>{"errorKind", "errorMessage", "logs"}));

  // The encoder does not tie the type to a payload: a message named result that carries none is
  // written with its type alone.
  const std::string bare = *encodeWorkerMessage(WorkerMessage{"result", std::nullopt, std::nullopt});
  EXPECT_EQ(bare, R"({"type":"result"})");
}

TEST(EncodeWorkerMessage, RefusesAFractionThatIsNotFinite) {
  for (double fraction : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
    // The writer's refusal of the number travels up through the field loop and turns the whole
    // message into none, so no line with a gap in it comes out.
    EXPECT_FALSE(encodeWorkerMessage(WorkerMessage::progress(fraction)).has_value()) << fraction;
  }
}

TEST(EncodeWorkerMessage, WritesEachFractionAsTheShortestTextThatReadsBackExactly) {
  // The exponent has at least two digits, as std::to_chars writes it, hence 1e-07. At the size of
  // -92233720368547758080.25 neighbouring doubles lie 16384 apart, so the .25 is lost before
  // encoding and the .0 in the expected text comes from the writer. 9223372036854775808.0 is 2^63,
  // the first magnitude that gets this suffix, whereas 2^53 stays a plain integer. The maximum
  // double has an exponent and needs no suffix.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      // Integral doubles beyond 64 bits keep a fraction part, or readers take them for integers.
      {-92233720368547758080.25, "-92233720368547758080.0"},
      {9223372036854775808.0, "9223372036854775808.0"},
      {9007199254740992.0, "9007199254740992"},
  };
  simdjson::dom::parser parser;
  for (const auto& [fraction, text] : cases) {
    const std::string line = *encodeWorkerMessage(WorkerMessage::progress(fraction));
    EXPECT_EQ(line, R"({"type":"progress","fraction":)" + text + "}");
    double readBack = 0;
    // Read with simdjson's own accessor and not with decodeWorkerMessage, so the check does not
    // lean on the code that belongs to the encoder. A text taken for an oversized integer would
    // fail right here.
    ASSERT_EQ(parser.parse(line)["fraction"].get_double().get(readBack), simdjson::SUCCESS) << line;
    // Exact equality is meant: the shortest text must lead back to the very same double, not to
    // one close by.
    EXPECT_EQ(readBack, fraction);
  }
}

TEST(EncodeWorkerMessage, EscapesTextSoThatEveryLineReadsBack) {
  // The last two members differ where an escape is undone by reading. For ill-formed UTF-8 they
  // are equal, since the replacement character is itself written raw and the original bytes are
  // gone.
  struct TextCase {
    std::string name;
    std::string text;
    std::string escaped;   // as written between the quotes
    std::string readBack;  // as simdjson reads it
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // The ill-formed cases pin how many replacements come out. The bytes E2 82 could begin a valid
  // sequence, so together they give one. ED A0 80 and F4 90 80 80 go wrong at their second byte,
  // so each of their bytes gets its own, three and four in all. The control characters are built
  // with an explicit length because the first is a zero byte that would end the literal.
  const std::vector<TextCase> cases = {
      {"quote and backslash", R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)", R"(say "hi" \ bye)"},
      {"short escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {"other control characters", std::string("\x00\x01\x1F", 3), R"(\u0000\u0001\u001f)",
       std::string("\x00\x01\x1F", 3)},
      {"delete and slash stay raw", "\x7F/", "\x7F/", "\x7F/"},
      {"multi-byte UTF-8 stays raw", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a stray byte", "a\xFFz", "a" + replacement + "z", "a" + replacement + "z"},
      {"an overlong form", "\xC0\xAF", replacement + replacement, replacement + replacement},
      {"an encoded surrogate", "\xED\xA0\x80", replacement + replacement + replacement,
       replacement + replacement + replacement},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement,
       replacement + replacement + replacement + replacement},
      {"a sequence cut short", "\xE2\x82z", replacement + "z", replacement + "z"},
  };
  simdjson::dom::parser parser;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The text travels as a log line, so it passes through the list writer, inside a nested
    // object, on its way to the escaping.
    const std::string line = *encodeWorkerMessage(WorkerMessage::resultOf({{}, "runtimeError", {}, {testCase.text}}));
    EXPECT_EQ(line, R"({"type":"result","result":{"errorKind":"runtimeError","logs":[")" + testCase.escaped + "\"]}}");
    // A raw line feed would break the message in two for a reader that takes one message per line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The free function must escape exactly as the record encoder does, since programs can use it
    // to write JSON of their own.
    EXPECT_EQ(jsonQuoted(testCase.text), "\"" + testCase.escaped + "\"");
    // A view into the parser's buffer, good only until the next parse, so it is compared within
    // the same turn of the loop.
    std::string_view readBack;
    ASSERT_EQ(parser.parse(line).at_pointer("/result/logs/0").get_string().get(readBack), simdjson::SUCCESS);
    EXPECT_EQ(readBack, testCase.readBack);
  }
}

// ---- Both directions -----------------------------------------------------------------------------

// Every field of every record set, each to a value unlike its default, so that a field the tables
// leave out or read into another member comes back different; the lines written are pinned, since
// hosts read them byte for byte.
TEST(Records, EveryFieldOfEachRecordRoundTripsInItsOrder) {
  // The largest int64 as the size and a quote in the file name make the round trip cover the range
  // and the escaping as well.
  WorkerInput input{"function uploadImage() {}", "aGk=", "a \"b\".png",
                    WorkerFileInfo{"/tmp/a", "a", "image/png", INT64_MAX, "screenshot", "t\n"}};
  input.settings = std::map<std::string, std::string>{{"k", "v"}};
  // Has to be true: false is not written at all and would read back as the default, so a lost
  // field would go unnoticed.
  input.trace = true;
  input.deleteRequest = WorkerDeleteRequest{"https://u", "https://t", "https://d", {{{"key", "k1"}}}};
  input.resume = std::map<std::string, std::string>{{"location", "/files/1"}};
  const std::string document = encodeWorkerInput(input);
  // The member deleteRequest appears under the key delete, and its inner map under deleteWith. The
  // keys come in the order of the field tables, so moving an entry there changes this line.
  EXPECT_EQ(document, R"({"script":"function uploadImage() {}","imageBase64":"aGk=","fileName":"a \"b\".png",)"
                      R"("file":{"path":"/tmp/a","fileName":"a","mimeType":"image/png","size":9223372036854775807,)"
                      R"("captureType":"screenshot","text":"t\n"},"settings":{"k":"v"},"trace":true,)"
                      R"("delete":{"url":"https://u","thumbnailURL":"https://t","deletionURL":"https://d",)"
                      R"("deleteWith":{"key":"k1"}},"resume":{"location":"/files/1"}})");
  EXPECT_EQ(decodeWorkerInput(document), input);

  // Designated initialisers must follow the order in which the members are declared, so a new
  // member belongs at its place in this list and not simply at the end. The integers all differ,
  // which exposes two number fields that are swapped.
  const TraceEvent event{.event = "e",
                         .id = 1,
                         .text = "t",
                         .method = "m",
                         .url = "u",
                         .status = 2,
                         .headers = TraceEvent::HeaderList{{"h", "v"}},
                         .bodyBytes = 3,
                         .path = "p",
                         .upload = "up",
                         .field = "f",
                         .fields = std::vector<std::string>{"f1", "f2"},
                         .offset = 5,
                         .length = 6,
                         .progressTotal = 7,
                         .body = "b",
                         .seconds = 0.1,
                         .error = "err",
                         .line = 4,
                         .column = INT64_MIN,
                         .stack = "s",
                         .valueType = "vt",
                         .preview = "pv"};
  // The result's braces fill its seven members in order, with the thumbnail, the deletion address
  // and the deletion fields after the logs. In the trace line the event's fields stand beside type
  // in one flat object; there is no nested trace key.
  const std::vector<std::pair<WorkerMessage, std::string>> messages = {
      {WorkerMessage::progress(0.5), R"({"type":"progress","fraction":0.5})"},
      {WorkerMessage::resultOf(
           {"https://u", "runtimeError", "m", {"l1", "l2"}, "https://t", "https://d", {{{"key", "k1"}}}}),
       R"({"type":"result","result":{"url":"https://u","errorKind":"runtimeError","errorMessage":"m",)"
       R"("logs":["l1","l2"],"thumbnailURL":"https://t","deletionURL":"https://d","deleteWith":{"key":"k1"}}})"},
      {WorkerMessage::resumeOf({{"location", "/files/1"}}), R"({"type":"resume","resume":{"location":"/files/1"}})"},
      {WorkerMessage::traceOf(event),
       R"({"type":"trace","event":"e","id":1,"text":"t","method":"m","url":"u","status":2,"headers":[["h","v"]],)"
       R"("bodyBytes":3,"path":"p","upload":"up","field":"f","fields":["f1","f2"],"offset":5,"length":6,)"
       R"("progressTotal":7,"body":"b","seconds":0.1,)"
       R"("error":"err","line":4,"column":-9223372036854775808,"stack":"s","valueType":"vt","preview":"pv"})"},
  };
  for (const auto& [message, line] : messages) {
    const std::optional<std::string> written = encodeWorkerMessage(message);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, line);
    // For the trace message the decoder goes over the same object twice, once for the message's
    // own keys and once for the event's, and each pass skips the keys of the other.
    EXPECT_EQ(decodeWorkerMessage(*written), message) << *written;
  }
}

// ---- The host's side ---------------------------------------------------------------------------

TEST(EncodeWorkerInput, RoundTripsThroughTheWorkersRead) {
  // Pairs that are easy to confuse are kept apart: a file with no text and one with an empty text,
  // and no settings and empty settings. The values with quotes, backslashes, line feeds and
  // non-ASCII letters check that escaping is undone exactly, in setting names as well as in
  // values.
  const std::vector<WorkerInput> inputs = {
      {"", "", "", std::nullopt},
      {"function uploadImage(b, n) {\n\treturn \"u\";\n}", "data:image/png;base64,iVBORw0KGgo=", "Shot 1.png",
       std::nullopt},
      {"s", "", "", fileInfo()},
      {"s", "", "", fileInfo("caption \"quoted\"\n\xC3\xA9")},
      {"s", "", "", WorkerFileInfo{"/p", "f", "m", INT64_MIN, "c", ""}},
      withSettings({}),
      withSettings({{"secretAccessKey", "a\"b\\c\n"}, {"region", "eu-1"}, {"\xC3\xA9", ""}}),
  };
  for (const auto& input : inputs) {
    const std::string document = encodeWorkerInput(input);
    // The second script contains line feeds, which must come out as escapes so that the document
    // stays on one line.
    EXPECT_EQ(document.find('\n'), std::string::npos) << document;
    EXPECT_EQ(decodeWorkerInput(document), input) << document;
  }
  // Absent optionals and a trace flag that is off leave no key behind, so the smallest document
  // has just the three required keys.
  EXPECT_EQ(encodeWorkerInput({"s", "i", "n", std::nullopt}), R"({"script":"s","imageBase64":"i","fileName":"n"})");
  EXPECT_EQ(encodeWorkerInput({"", "", "", fileInfo()}),
            R"({"script":"","imageBase64":"","fileName":"","file":)" + kFileJson + "}");
  // The settings are written in the map's sorted order: given b and then a, the document has a
  // first.
  EXPECT_EQ(encodeWorkerInput(withSettings({{"b", "2"}, {"a", "1"}})),
            R"({"script":"s","imageBase64":"","fileName":"","settings":{"a":"1","b":"2"}})");
  // Shows the one key that the comparison with kFileJson above cannot, since that file has no
  // text.
  EXPECT_EQ(keysAt(encodeWorkerInput({"", "", "", fileInfo("t")}), "/file"),
            (std::set<std::string>{"path", "fileName", "mimeType", "size", "captureType", "text"}));
}

// An image in pieces of any sizes makes the document that its text in one piece makes: the pieces'
// bytes carried across their edges, padding only at the end.
TEST(EncodeWorkerInput, AnImageInPiecesMakesTheSameDocumentAsItsText) {
  // The sizes are chosen around groups of three. For a, b, c, d the encoder holds back a and then
  // ab, completes abc as YWJj, and pads only the d, giving ZA==. For abcd, an empty piece and ef,
  // the d waits through the empty piece and becomes def. In the last split 3001 bytes make 1000
  // groups with one byte over, which q joins in the final padded group.
  const std::vector<std::vector<std::string>> splits = {
      {},
      {""},
      {"a"},
      {"ab", "c"},
      {"a", "b", "c", "d"},
      {"abcd", "", "ef"},
      {"\x89PNG\r\n\x1a\n", "\0\xff", "xyz"},
      {std::string(3 * 1000 + 1, '\xfe'), "q"},
  };
  for (const auto& pieces : splits) {
    // The file name, settings and trace flag are written after the image, so the document is right
    // only if the encoded pieces go in at exactly the place left for them. The quotes and the line
    // feed make the written lengths differ from the lengths in memory.
    WorkerInput input{"function uploadImage() {\n}", "", "shot \"1\".png", std::nullopt};
    input.settings = std::map<std::string, std::string>{{"k", "v"}};
    input.trace = true;
    std::string bytes;
    // Joined into one string, the pieces give the reference encoding, in which no edge can matter.
    for (const std::string& piece : pieces) bytes += piece;
    WorkerInput whole = input;
    whole.imageBase64 = encodeBase64(bytes);
    // The text in the record must not reach the output, because the pieces take its place. With an
    // empty string here, a leak would not show.
    input.imageBase64 = "ignored";
    EXPECT_EQ(encodeWorkerInputWithImage(input, pieces), encodeWorkerInput(whole)) << bytes.size();
  }
}

TEST(DecodeWorkerMessage, ReadsWhatAWorkerWrites) {
  // A line may end in a line feed, and its keys may come in any order. Null reads as none for
  // optional fields. Unknown keys are skipped at each level, and an unfamiliar event name is kept
  // as plain text, so lines with additions still read. The two headers named A both survive
  // because headers are a list of pairs and not a map.
  const std::vector<std::pair<std::string, WorkerMessage>> cases = {
      {"{\"type\":\"progress\",\"fraction\":0.42}\n", WorkerMessage::progress(0.42)},
      {R"({"fraction":1,"type":"progress"})", WorkerMessage::progress(1)},
      {R"({"type":"progress","fraction":null,"result":null})", WorkerMessage{"progress", {}, {}}},
      {R"({"result":{"logs":["a","b"],"url":"u","extra":[{}]},"type":"result","v":1})",
       WorkerMessage::resultOf({"u", {}, {}, {"a", "b"}})},
      {R"({"type":"result","result":{"url":null,"errorKind":"k","errorMessage":null,"logs":[]}})",
       WorkerMessage::resultOf({{}, "k", {}, {}})},
      {R"({"type":"trace","event":"response","id":2,"status":200,"headers":[["A","1"],["A","2"]],"bodyBytes":3,)"
       R"("body":"abc","seconds":0.5,"fields":null,"later":{"key":1}})",
       WorkerMessage::traceOf({.event = "response",
                               .id = 2,
                               .status = 200,
                               .headers = TraceEvent::HeaderList{{"A", "1"}, {"A", "2"}},
                               .bodyBytes = 3,
                               .body = "abc",
                               .seconds = 0.5})},
      {R"({"type":"trace","event":"a later kind","text":"t"})",
       WorkerMessage::traceOf({.event = "a later kind", .text = "t"})},
  };
  for (const auto& [line, expected] : cases) {
    // The decoder's optional is compared with a plain message, so a refused line fails here
    // without a separate check.
    EXPECT_EQ(decodeWorkerMessage(line), expected) << line;
  }
}

TEST(DecodeWorkerMessage, RefusesMalformedLines) {
  // A result without logs is refused because logs is required, and null does not stand in for it.
  // A trace line without event passes as a message and then fails in the second pass, which reads
  // the event. A header must have exactly two texts, so ["A","1","2"] is refused, and so are two
  // messages in one string.
  for (const char* line : {
           "",
           "progress",
           R"({"fraction":0.5})",
           R"({"type":1})",
           R"({"type":"progress","fraction":"0.5"})",
           R"({"type":"result","result":{"url":"u"}})",
           R"({"type":"result","result":{"logs":null}})",
           R"({"type":"result","result":{"logs":"a"}})",
           R"({"type":"result","result":{"logs":["a",1]}})",
           R"({"type":"result","result":{"errorKind":5,"logs":[]}})",
           R"({"type":"result","result":[]})",
           "{\"type\":\"progress\"}\n{\"type\":\"progress\"}\n",
           R"({"type":"trace","text":"no event"})",
           R"({"type":"trace","event":"request","headers":[["A","1","2"]]})",
           R"({"type":"trace","event":"request","headers":{"A":"1"}})",
           R"({"type":"trace","event":"request","id":1.5})",
           R"({"type":"trace","event":"console","text":7})",
       }) {
    EXPECT_FALSE(decodeWorkerMessage(line).has_value()) << line;
  }
}

// The phrases themselves are the command's, checked where it prints them.
TEST(DecodeSettings, AnObjectOfStringsReadsElseItIsAnInvalidArgument) {
  // Unlike the other decoders, this one returns a Result, so a refusal carries a message for a
  // person.
  const Result<std::map<std::string, std::string>> read = decodeSettings(R"({"user": "b\u00e9b", "empty": ""})");
  ASSERT_TRUE(read.ok()) << read.status().message();
  // The literal is split because a hex escape takes as many hex digits as follow: with the b
  // directly behind it, \xa9b would be read as one escape.
  EXPECT_EQ(*read, (std::map<std::string, std::string>{{"user", "b\xc3\xa9"
                                                                "b"},
                                                       {"empty", ""}}));
  // No setting is required, so an empty object is a valid document.
  EXPECT_TRUE(decodeSettings("{}").ok());

  // The refusals come from different stages: the empty text and the trailing comma fail in the
  // parser, null and the array parse but are not objects, and the last kind is an object with a
  // value that is not a string. A null value is refused here, whereas the record reader takes null
  // as none for an optional field.
  for (const char* refused : {"", "null", R"(["a"])", R"({"port": 8080})", R"({"a": "b",})", R"({"a": null})"}) {
    const Result<std::map<std::string, std::string>> refusal = decodeSettings(refused);
    // Fatal, because the lines below examine the status of a refusal.
    ASSERT_FALSE(refusal.ok()) << refused;
    EXPECT_EQ(refusal.status().code(), StatusCode::invalidArgument) << refused;
    // Only the presence of a message is required, so its wording can change without touching this
    // test.
    EXPECT_FALSE(refusal.status().message().empty()) << refused;
  }
}

}  // namespace
}  // namespace tessary
