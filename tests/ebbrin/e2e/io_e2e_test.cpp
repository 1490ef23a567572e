// The binary's standard streams under pressure: a non-blocking output, over-
// long input lines, a flood of commands, and ids that only round to integers.
#include <gtest/gtest.h>

#include <thread>

#include "CanonWorld.h"
#include "Driver.h"
#include "helper_process.h"

namespace {

using ebbrin::testing::emptyWorld;
using ebbrin::testing::kDiscovering;
using ebbrin::testing::kReady;
using nlohmann::json;
using testsupport::HelperProcess;
using testsupport::TempDir;
using namespace std::chrono_literals;

constexpr const char* kUnparseable = R"({"level":"error","msg":"unparseable command line","type":"log"})";

// {"id":id,"cmd":"listDevices","pad":"xx..."}, `size` bytes long.
std::string paddedListDevices(std::int64_t id, std::size_t size) {
  std::string line = json{{"id", id}, {"cmd", "listDevices"}, {"pad", ""}}.dump();
  line.insert(line.size() - 2, size - line.size(), 'x');
  return line;
}

std::string devicesResult(std::int64_t id) {
  return R"({"devices":[],"id":)" + std::to_string(id) + R"(,"ok":true,"type":"result"})";
}

std::string stateResult(std::int64_t id) {
  return R"({"deviceId":null,"id":)" + std::to_string(id) +
         R"(,"ok":true,"openBundles":0,"pendingItems":0,"state":"discovering","type":"result","unresolvedCaptures":0})";
}

class EbbrinStreams : public ::testing::Test {
 protected:
  void start(bool nonBlockingStdout = false) {
    testsupport::SpawnOptions o;
    ebbrin::testing::useDriver(o, dir_);
    o.env["TETHER_SIM_WORLD"] = testsupport::writeJsonFile(dir_.file("world.json"), emptyWorld());
    o.env["TMPDIR"] = dir_.path();
    o.unsetEnv = {"TETHER_SIM_CONTROL", "TETHER_SIM_REPORT"};
    o.nonBlockingStdout = nonBlockingStdout;
    ASSERT_TRUE(p_.start(o));
    ASSERT_EQ(p_.readLine(), kReady);
    ASSERT_EQ(p_.readLine(), kDiscovering);
  }

  TempDir dir_;
  HelperProcess p_;
};

// A host that made our output non-blocking and reads it late still gets
// every line, whole and in order, long and short.
TEST_F(EbbrinStreams, ANonBlockingOutputGetsEveryLineWhole) {
  start(/*nonBlockingStdout=*/true);
  constexpr int kCommands = 1500;  // answers far beyond what a pipe holds
  std::string input;
  for (int id = 1; id <= kCommands; ++id) {
    input += json{{"id", id}, {"cmd", id % 2 ? "getState" : "listDevices"}}.dump() + "\n";
  }
  ASSERT_TRUE(p_.writeRaw(input));
  // Nothing is read until the output pipe is full and the helper has had
  // time to find it so.
  for (int i = 0; i < 200 && p_.unreadOutput() < 60000; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(p_.unreadOutput(), 60000u);
  std::this_thread::sleep_for(300ms);
  for (int id = 1; id <= kCommands; ++id) {
    ASSERT_EQ(p_.readLine(), id % 2 ? stateResult(id) : devicesResult(id));
  }
  p_.closeStdin();
  EXPECT_EQ(p_.readAll(), std::vector<std::string>{});
  EXPECT_EQ(p_.waitExit(), 0);
}

// A line longer than 1 MiB is dropped as it arrives and logged as
// unparseable; the lines around it are answered.
TEST_F(EbbrinStreams, LinesLongerThanOneMebibyteAreDiscarded) {
  constexpr std::size_t kMax = 1u << 20;
  struct Case {
    const char* what;
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      {"exactly 1 MiB", paddedListDevices(1, kMax) + "\n", devicesResult(1)},
      {"exactly 1 MiB before CR LF", paddedListDevices(2, kMax) + "\r\n", devicesResult(2)},
      {"one byte more", paddedListDevices(3, kMax + 1) + "\n", kUnparseable},
      {"one byte more before CR LF", paddedListDevices(4, kMax + 1) + "\r\n", kUnparseable},
      {"8 MiB", paddedListDevices(5, 8 * kMax) + "\n", kUnparseable},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In pieces that split it anywhere, with a command after it.
    const std::string bytes = c.bytes + R"({"id":99,"cmd":"listDevices"})" + "\n";
    for (std::size_t at = 0; at < bytes.size(); at += 100003) {
      ASSERT_TRUE(p_.writeRaw(bytes.substr(at, 100003)));
    }
    EXPECT_EQ(p_.readLine(), c.answer);
    EXPECT_EQ(p_.readLine(), devicesResult(99));
  }
  p_.closeStdin();
  EXPECT_EQ(p_.waitExit(), 0);
}

// A host that sends far faster than it reads: the helper stops reading its
// input while its queue is full instead of holding everything, and answers
// every command once the host reads again.
TEST_F(EbbrinStreams, AFloodOfCommandsWaitsAndLosesNothing) {
  constexpr std::size_t kFlood = 16u << 20;
  constexpr std::size_t kLine = 1024;
  std::string input;
  while (input.size() < kFlood) input += paddedListDevices(input.size() / kLine + 1, kLine - 1) + "\n";
  start();
  std::size_t taken = p_.writeUntilStalled(input, 1500ms);
  // A bounded queue, the batch in hand and the pipes; not the whole flood.
  EXPECT_LT(taken, kFlood / 2);

  // The line cut short is completed; every line sent is answered, in order.
  const std::size_t end = input.find('\n', taken);
  std::thread rest([&] { p_.writeRaw(input.substr(taken, end + 1 - taken)); });
  for (std::size_t id = 1; id <= (end + 1) / kLine; ++id) ASSERT_EQ(p_.readLine(20s), devicesResult(id));
  rest.join();
  p_.closeStdin();
  EXPECT_EQ(p_.readAll(), std::vector<std::string>{});
  EXPECT_EQ(p_.waitExit(), 0);
}

// An id is answered as written or the line is unparseable; a number that
// only rounds to an integer is never answered under that integer.
TEST_F(EbbrinStreams, IdsAreAnsweredExactlyAsSent) {
  struct Case {
    const char* id;
    const char* answered;  // nullptr: unparseable
  };
  const Case cases[] = {
      {"9007199254740993.0", "9007199254740993"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775809", nullptr},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775808.0", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775807.0", "9223372036854775807"},
      {"9223372036854775808", nullptr},
      {"9.223372036854775807e18", "9223372036854775807"},
      {"1.0000000000000000001", nullptr},
      {"0.99999999999999999999", nullptr},
      {"12.5e1", "125"},
      {"1250e-1", "125"},
      {"1E0", "1"},
      {"-0.0", "0"},
      {"1e19", nullptr},
      {"1e-400", nullptr},
      {"7.5", nullptr},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(p_.writeLine(std::string(R"({"cmd":"listDevices","id":)") + c.id + "}"));
    EXPECT_EQ(p_.readLine(), c.answered ? R"({"devices":[],"id":)" + std::string(c.answered) +
                                              R"(,"ok":true,"type":"result"})"
                                        : std::string(kUnparseable));
  }
  // The last "id" of the line counts, as in every other member.
  ASSERT_TRUE(p_.writeLine(R"({"id":2,"cmd":"listDevices","id":9007199254740993.0})"));
  EXPECT_EQ(p_.readLine(), devicesResult(9007199254740993));
  ASSERT_TRUE(p_.writeLine(R"({"id":2,"cmd":"listDevices","id":9007199254740993.5})"));
  EXPECT_EQ(p_.readLine(), kUnparseable);
  ASSERT_TRUE(p_.writeLine(R"({"id":9007199254740993.0,"cmd":"listDevices","x":{"id":1},"id":3.0})"));
  EXPECT_EQ(p_.readLine(), devicesResult(3));
  p_.closeStdin();
  EXPECT_EQ(p_.waitExit(), 0);
}

}  // namespace
