// The libFuzzer entry of one target: the check that TESSARY_FUZZ_CHECK names, which ends the run
// with the broken property's description.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto failure = tessary::fuzz::TESSARY_FUZZ_CHECK(bytes)) {
    std::fprintf(stderr, "broken property: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
