/*
 * Makes a random UUID and returns its 36 characters of upper-case text.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace tessary {

std::string randomUuidText() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

}  // namespace tessary
