#pragma once

// The properties that the fuzz targets check, one function per target. Each takes any bytes and
// answers with a description of the first property that they break, or none. The libFuzzer
// entry points (*_fuzzer.cc) abort on a broken property; the corpus replay test runs the same
// functions over the committed corpora in every test build. Safe to call from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessary::fuzz {

using FuzzCheck = std::optional<std::string> (*)(std::string_view data);

struct FuzzTarget {
  std::string_view name;  // also the corpus directory's name under fuzz/corpus/
  FuzzCheck check;
};

// decodeWorkerInput never fails in any way but an answer of none; what it decodes encodes and
// decodes again to the same record, whatever lies in the padding after the document; its trace is
// on exactly when the engine's JSON.parse reads "trace" as true. The host's decodeWorkerMessage
// (trace lines included) is held to the same round trip.
std::optional<std::string> checkWorkerInput(std::string_view data);

// The data, split at NUL bytes, gives the file field, the file name, the content type and then
// (name, value) pairs. The multipart head read back part by part has one part per field and the
// file part, each Content-Disposition and Content-Type line whole on its own line, the escaped
// names, and the exact size.
std::optional<std::string> checkMultipartHead(std::string_view data);

// The screenshot's text as prepareScreenshotFile reads it: the data-URL header that the regular
// expression ^data:image/\w+;base64, matches, and only that, is removed; the rest decodes exactly
// when it is strict base64, to the bytes that it spells. Any bytes, encoded, decode back to
// themselves.
std::optional<std::string> checkScreenshotDecoding(std::string_view data);

// The header conversion of the natives, in one engine context kept for the whole process. The
// data, split at NUL bytes, gives (name, value) pairs of a headers object (a value "#" and digits
// is a number; the two characters \0 stand for a NUL); data that starts with "!" is a string
// instead of an object. A name that is not a token, or a value with CR, LF or NUL, sets no field
// at all and gives the "Invalid header field: " reply; otherwise every property sets the field of its name to its text,
// and nothing else is set.
std::optional<std::string> checkHeaderConversion(std::string_view data);

// A custom uploader file's conversion: a refusal is one line of plain text (no C0 or C1 control
// character, no DEL);
// a script is the config's data, one JSON object that ends its statement, followed by the runner
// unchanged, so that nothing in a file can reach the script as code.
std::optional<std::string> checkSxcuConversion(std::string_view data);

// Every target, for the corpus replay.
std::span<const FuzzTarget> fuzzTargets();

}  // namespace tessary::fuzz
