#pragma once

// The rules for the names in a multipart/form-data form that every writer of a form here shares:
// the upload layer, which streams forms from disk, and the .sxcu converter, whose generated script
// writes a form of text fields only. Pure and safe from any thread.

#include <string>
#include <string_view>

namespace tessary {

// Every boundary starts so; what follows is random.
inline constexpr std::string_view kBoundaryPrefix = "TessaryBoundary-";

// Quotation marks become %22, then CR and LF are removed; nothing else changes (a % stays, bytes
// outside ASCII stay). For names and file names inside the Content-Disposition quotes.
std::string escapeDispositionParameter(std::string_view text);

}  // namespace tessary
