#pragma once

// How GoogleTest prints a UrlError in a failed expectation: its sentence. For the tests of the
// layers that link the URL layer.

#include <ostream>

#include "platform/url_loading.h"

namespace tessary {

inline void PrintTo(const UrlError& error, std::ostream* out) { *out << error.description; }

}  // namespace tessary
