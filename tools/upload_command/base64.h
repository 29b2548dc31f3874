#pragma once

#include <string>
#include <string_view>

namespace tessary {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks): the form the worker decodes.
std::string encodeBase64(std::string_view bytes);

}  // namespace tessary
