// Every seed of the fuzz corpora and every input kept in fuzz/regressions
// runs through its fuzz harness here, so an input that once broke a helper is
// checked on every build. Inputs under fuzz/regressions/<target>/open/ still
// break their helper and wait for a fix: they are listed but disabled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using tether_fuzz::Outcome;

struct Input {
  std::string target;
  fs::path path;
};

// Names the input by its file in test output.
void PrintTo(const Input& input, std::ostream* os) { *os << input.path.string(); }

Outcome runTarget(const std::string& target, std::string_view bytes) {
  if (target == "ebbrin_commands") return tether_fuzz::runEbbrinCommands(bytes);
  if (target == "dwellan_lines") return tether_fuzz::runDwellanLines(bytes);
  if (target == "liveview_requests") return tether_fuzz::runLiveViewRequest(bytes);
  if (target == "ptpip_packets") return tether_fuzz::runPtpIpPackets(bytes);
  if (target == "gphoto2_event_text") return tether_fuzz::runGphoto2EventText(bytes);
  return tether_fuzz::runEbbrinOptions(bytes);
}

// The inputs in fuzz/<area>/<target>/<sub> for every target, sorted by name.
std::vector<Input> inputs(const std::string& area, const std::string& sub = "") {
  std::vector<Input> found;
  for (const char* target : {"ebbrin_commands", "dwellan_lines", "ebbrin_options", "liveview_requests", "ptpip_packets",
                             "gphoto2_event_text"}) {
    const fs::path dir = (fs::path(TETHER_FUZZ_DIR) / area / target / sub).lexically_normal();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) found.push_back({target, it->path()});
    }
  }
  std::sort(found.begin(), found.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
  return found;
}

std::string caseName(const ::testing::TestParamInfo<Input>& info) {
  std::string name = info.param.target + "_" + info.param.path.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class Replay : public ::testing::TestWithParam<Input> {};

TEST_P(Replay, HoldsEveryCheck) {
  std::ifstream in(GetParam().path, std::ios::binary);
  ASSERT_TRUE(in) << GetParam().path;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Outcome outcome = runTarget(GetParam().target, bytes);
  EXPECT_EQ(outcome.problem, "") << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Replay, ::testing::ValuesIn(inputs("corpus")), caseName);
INSTANTIATE_TEST_SUITE_P(Fixed, Replay, ::testing::ValuesIn(inputs("regressions")), caseName);
INSTANTIATE_TEST_SUITE_P(DISABLED_Open, Replay, ::testing::ValuesIn(inputs("regressions", "open")),
                         caseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Replay);

// The harnesses drive the real entry points: the answers come out whole.
TEST(Harness, DrivesTheRealCommandPaths) {
  EXPECT_EQ(tether_fuzz::runDwellanLines("{\"id\":7,\"cmd\":\"listDevices\"}\n").lines,
            std::vector<std::string>{R"({"type":"result","id":7,"ok":true,"devices":[]})"});

  const Outcome ebbrin = tether_fuzz::runEbbrinCommands(R"({"id":5,"cmd":"getState"})");
  EXPECT_EQ(ebbrin.problem, "");
  EXPECT_NE(std::find(ebbrin.lines.begin(), ebbrin.lines.end(),
                      R"({"deviceId":null,"id":5,"ok":true,"openBundles":0,"pendingItems":0,"state":"discovering","type":"result","unresolvedCaptures":0})"),
            ebbrin.lines.end());

  // Init Command Request, OpenSession, GetDeviceInfo: an ack, a response, a data phase and its response.
  std::string session("\x22\0\0\0\x01\0\0\0" "0123456789abcdef" "f\0z\0\0\0\0\0\x01\0", 34);
  session += std::string("\x16\0\0\0\x06\0\0\0\x01\0\0\0\x02\x10\0\0\0\0\x01\0\0\0", 22);
  session += std::string("\x12\0\0\0\x06\0\0\0\x01\0\0\0\x01\x10\x01\0\0\0", 18);
  const Outcome ptp = tether_fuzz::runPtpIpPackets(session);
  EXPECT_EQ(ptp.problem, "");
  ASSERT_EQ(ptp.lines.size(), 5u);
  EXPECT_EQ(ptp.lines[1], "type 7 length 14");
  EXPECT_EQ(ptp.lines[2], "type 9 length 20");
  EXPECT_EQ(ptp.lines[4], "type 7 length 14");

  const Outcome options = tether_fuzz::runEbbrinOptions(std::string("--auto=1\0--list-rescan-ms", 25));
  EXPECT_EQ(options.lines, (std::vector<std::string>{"ignoring unknown argument --auto=1",
                                                     "--list-rescan-ms needs a value"}));
}

// Fuzzed downloads may only write below the harness's scratch directory.
TEST(Harness, KeepsDownloadsInsideTheSandbox) {
  const struct {
    const char* path;
    bool confined;
  } cases[] = {{"", true},          {"photos", true},      {"a/b/c", true},   {"a..b/..c", true},
               {"/tmp/x", false},   {"..", false},         {"a/../..", false}, {"a/..", false},
               {"../x", false},     {"//x", false}};
  for (const auto& c : cases) EXPECT_EQ(tether_fuzz::confinedPath(c.path), c.confined) << c.path;

  // A download outside it is not run at all: no answer is written.
  EXPECT_TRUE(tether_fuzz::runDwellanLines(
                  R"({"id":1,"cmd":"download","itemId":"x.JPG","destDir":"/tmp/elsewhere"})")
                  .lines.empty());
}

}  // namespace
