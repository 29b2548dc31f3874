#pragma once

#include <string>
#include <string_view>

namespace tessary {

// The content type for a file name, from its extension (letter case ignored);
// "application/octet-stream" for an unknown or missing extension.
std::string mediaTypeForFileName(std::string_view fileName);

// The usual extension of a content type ("jpg" for image/jpeg), parameters and letter case
// ignored; "" for a type of none.
std::string extensionForMediaType(std::string_view type);

}  // namespace tessary
