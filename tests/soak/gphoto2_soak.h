// The checks both soaks on libgphoto2 make: after every helper process, and
// at the end of the shoot.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "soak_support.h"

namespace soak {

// What a helper process on the stand-in libusb leaves once it has ended: its
// bus report (the file `busReport`) shows no device left open but the
// `pulled` ones, standard error holds no sanitizer report, and every line it
// wrote kept to the protocol. `where` names the place in the run.
inline void expectCleanExit(Host& host, const std::string& busReport, int pulled, const std::string& where) {
  const json bus = testsupport::parse(testsupport::readFile(busReport));
  EXPECT_EQ(busLeftovers(bus, pulled), "") << where;
  EXPECT_FALSE(hasSanitizerReport(host.stderrText())) << host.stderrText() << where;
  for (const auto& line : host.protocolErrors()) ADD_FAILURE() << "protocol: " << line << " " << where;
}

// The end of a shoot: the photos counted into `tally` (its releases and
// restarts set) and printed with the time per release over `runs` ("3
// processes"); the target reached, and every photo the body made in a session
// delivered or explained.
inline void expectEveryPhotoDeliveredOrExplained(Tally& tally, const Ledger& ledger, const std::string& helper,
                                                 std::uint64_t seed, int target, std::int64_t ms,
                                                 const std::string& runs) {
  ledger.count(tally);
  std::cout << tally.summary(helper, seed) << "  " << ms / std::max<std::uint64_t>(tally.releases, 1)
            << " ms per release over " << runs << "\n";
  EXPECT_GE(tally.releases, static_cast<std::uint64_t>(target));
  EXPECT_GT(tally.delivered, 0u);
  for (const auto& photo : tally.unexplained) ADD_FAILURE() << "neither delivered nor explained: " << photo;
}

}  // namespace soak
