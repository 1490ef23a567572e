// libFuzzer entry point for the ptpip_packets harness (see harness.h). With
// TETHER_FUZZ_SHOW set, the packets the body answered with go to standard
// error: replay a kept input that way to see them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto outcome =
      tether_fuzz::runPtpIpPackets(std::string_view(reinterpret_cast<const char*>(data), size));
  if (std::getenv("TETHER_FUZZ_SHOW")) {
    for (const auto& line : outcome.lines) std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!outcome.problem.empty()) {
    std::fprintf(stderr, "ptpip_packets: %s\n", outcome.problem.c_str());
    std::abort();
  }
  return 0;
}
