#pragma once

#include <string>

namespace tessary {

// A new random UUID in its canonical upper-case form (36 characters). Safe from any thread.
std::string randomUuidText();

}  // namespace tessary
