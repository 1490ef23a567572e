// Start-up, state, tick and command dispatch of the adapter, in process.
#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

class SpineTest : public AdapterFixture {};

TEST_F(SpineTest, StartWritesReadyThenDiscovering) {
  ASSERT_TRUE(startAdapter(emptyWorld()));
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"driver":"edsdk","helperVersion":"mac-canon-0.1.0","platform":"darwin","protocol":2,"type":"ready"})",
                R"({"detail":"Looking for a Canon body over USB.","event":"state","state":"discovering","type":"event"})"}));
}

}  // namespace
}  // namespace ebbrin::testing
