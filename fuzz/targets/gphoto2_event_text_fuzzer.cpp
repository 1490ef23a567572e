// libFuzzer entry point for the gphoto2_event_text harness (see harness.h).
// With TETHER_FUZZ_SHOW set, every line the input produced goes to standard
// error: replay a kept input that way to see what the helper wrote.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto outcome =
      tether_fuzz::runGphoto2EventText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (std::getenv("TETHER_FUZZ_SHOW")) {
    for (const auto& line : outcome.lines) std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!outcome.problem.empty()) {
    std::fprintf(stderr, "gphoto2_event_text: %s\n", outcome.problem.c_str());
    std::abort();
  }
  return 0;
}
