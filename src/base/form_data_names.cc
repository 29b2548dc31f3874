/*
 * Builds the escaped copy in a single pass, so a %22 it writes is never looked at again.
 */
#include "base/form_data_names.h"

namespace tessary {

std::string escapeDispositionParameter(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '"') {
      escaped += "%22";
    } else if (c != '\r' && c != '\n') {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace tessary
