// Every protocol example in the README runs against the real helpers, so the
// documentation cannot drift from what they write.
//
// An example is a fenced block right after a line
// "<!-- example: <helper> [args] [world=<json without spaces>] -->".
// In the block: "> line" is written to the helper, "< line" must be written by
// it (whole line; other lines may come between; a line written before the one
// expected just above it also counts, since threads race), "! tether-sim ..."
// runs the control tool against the helper's simulated bodies, "= exit N"
// waits for the helper to end with status N, and other lines are prose.
// In an expected line, "…", {…} or […] as a whole JSON value matches any one
// value; … inside a string matches any text of that string, and … elsewhere
// any members or values. The folder /tmp/tessaly-photos is
// replaced by a fresh temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>

#include "helper_process.h"

using namespace std::chrono_literals;

namespace {

struct Example {
  int line = 0;  // where it starts in the README
  std::string helper;
  std::vector<std::string> args;
  std::string world;  // "world=<json>" in the marker: a world of its own instead of the default one
  std::vector<std::string> body;
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.helper << " example at README line " << e.line; }

std::vector<Example> readExamples() {
  std::ifstream in(README_PATH);
  std::vector<Example> out;
  std::string line;
  int n = 0;
  const std::string marker = "<!-- example:";
  while (std::getline(in, line)) {
    ++n;
    if (line.rfind(marker, 0) != 0) continue;
    Example ex;
    ex.line = n;
    std::istringstream words(line.substr(marker.size(), line.rfind("-->") - marker.size()));
    words >> ex.helper;
    for (std::string w; words >> w;) {
      if (w.rfind("world=", 0) == 0)
        ex.world = w.substr(6);
      else
        ex.args.push_back(w);
    }
    std::getline(in, line), ++n;  // the opening fence
    while (std::getline(in, line) && (++n, line.rfind("```", 0) != 0)) ex.body.push_back(line);
    out.push_back(ex);
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

std::regex lineRegex(const std::string& expected) {
  static const std::string ellipsis = "\u2026";
  std::string rx;
  bool inString = false;
  for (std::size_t i = 0; i < expected.size();) {
    bool wholeValue = false;
    for (const char* wrap : {"\"\"", "{}", "[]"})
      if (expected.compare(i, 1, wrap, 1) == 0 && expected.compare(i + 1, ellipsis.size(), ellipsis) == 0 &&
          expected.compare(i + 1 + ellipsis.size(), 1, wrap + 1, 1) == 0)
        wholeValue = true;
    if (wholeValue) {  // "…", {…} or […]: any one JSON value
      rx += ".*?";
      i += ellipsis.size() + 2;
    } else if (expected.compare(i, ellipsis.size(), ellipsis) == 0) {
      rx += inString ? R"((?:[^"\\]|\\.)*)" : ".*?";
      i += ellipsis.size();
    } else {
      char c = expected[i++];
      if (c == '\\' && i < expected.size()) {  // an escaped character stays inside its string
        rx += "\\\\";
        c = expected[i++];
      } else if (c == '"') {
        inString = !inString;
      }
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) rx += '\\';
      rx += c;
    }
  }
  return std::regex(rx);
}

class ReadmeExample : public ::testing::TestWithParam<Example> {};

TEST_P(ReadmeExample, RunsAsWritten) {
  const Example& ex = GetParam();
  testsupport::TempDir dir;
  std::string photos = dir.file("photos");
  std::string control = dir.file("ctl.sock");
  auto localise = [&](std::string s) {
    s = replaceAll(s, R"(\/tmp\/tessaly-photos)", replaceAll(photos, "/", R"(\/)"));
    return replaceAll(s, "/tmp/tessaly-photos", photos);
  };

  testsupport::HelperProcess p;
  testsupport::SpawnOptions opt;
  opt.args = ex.args;
  opt.env = {{"TETHER_SIM_CONTROL", control}, {"TMPDIR", dir.path()}};
  if (ex.helper == "ebbrin" || ex.helper == "dwellan") {
    opt.binary = ex.helper == "ebbrin" ? EBBRIN_BIN : DWELLAN_BIN;
  } else {
    // The libgphoto2 programs reach the world's bodies through the stand-in
    // libusb; libgphoto2 keeps its settings under HOME.
#if defined(EBBRIN_GPHOTO2_BIN) && defined(DWELLAN_GPHOTO2_BIN)
    opt.binary = ex.helper == "ebbrin-gphoto2" ? EBBRIN_GPHOTO2_BIN : DWELLAN_GPHOTO2_BIN;
    opt.env["LD_LIBRARY_PATH"] = SIMUSB_DIR;
    opt.env["HOME"] = dir.path();
#else
    GTEST_SKIP() << "built without libgphoto2";
#endif
  }
  if (ex.world.empty()) {
    opt.unsetEnv = {"TETHER_SIM_WORLD"};
  } else {
    std::ofstream(dir.file("world.json")) << ex.world;
    opt.env["TETHER_SIM_WORLD"] = dir.file("world.json");
  }
  ASSERT_TRUE(p.start(opt));

  std::vector<std::string> seen;
  std::deque<std::string> skipped;
  bool exited = false;
  for (const std::string& raw : ex.body) {
    std::string line = localise(raw);
    if (line.rfind("> ", 0) == 0) {
      ASSERT_TRUE(p.writeLine(line.substr(2))) << "README line: " << raw;
    } else if (line.rfind("< ", 0) == 0) {
      std::regex want = lineRegex(line.substr(2));
      // Lines from different threads (a result and a camera event) may come in
      // either order, so a line read earlier and passed over still counts.
      bool found = false;
      for (auto it = skipped.begin(); it != skipped.end() && !found; ++it)
        if (std::regex_match(*it, want)) {
          skipped.erase(it);
          found = true;
          break;
        }
      while (!found) {
        auto got = p.readLine(20s);
        if (!got) break;
        seen.push_back(*got);
        if (std::regex_match(*got, want))
          found = true;
        else
          skipped.push_back(*got);
      }
      ASSERT_TRUE(found) << "README example at line " << ex.line << " expects:\n  " << raw << "\nthe helper wrote:\n  "
                         << ::testing::PrintToString(seen);
    } else if (line.rfind("! tether-sim ", 0) == 0) {
      std::string cmd = std::string(TETHER_SIM_BIN) + " --socket '" + control + "' " + line.substr(13) + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << "README line: " << raw;
    } else if (line.rfind("= exit ", 0) == 0) {
      auto status = p.waitExit(40s);
      ASSERT_TRUE(status.has_value()) << "the helper did not end";
      EXPECT_EQ(*status, std::atoi(line.c_str() + 7));
      exited = true;
    }
  }
  if (!exited) {
    p.closeStdin();
    auto status = p.waitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(readExamples()),
                         [](const ::testing::TestParamInfo<Example>& info) {
                           std::string name = info.param.helper;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + "_line" + std::to_string(info.param.line);
                         });

}  // namespace

// An empty README section must not make the suite fail to instantiate.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReadmeExample);
