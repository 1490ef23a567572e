// libFuzzer entry point for the ebbrin_options harness (see harness.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "harness.h"

// A failed check becomes an abort, which libFuzzer treats as a crash and saves the input for; an
// input that passes returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto outcome =
      tether_fuzz::runEbbrinOptions(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!outcome.problem.empty()) {
    std::fprintf(stderr, "ebbrin_options: %s\n", outcome.problem.c_str());
    std::abort();
  }
  return 0;
}
