// tether-demo (the main job) and tether-sim (the control tool) against the
// real helpers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "host_session.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the two command-line tools as child processes and judges them by exit status, printed text
// and, for the demo, the pictures left on disk. Each tool command goes through run, and lines
// splits its output so that a test can insist on exactly one answer line. The control tool needs a
// live helper, so the parameterised test starts one on a socket in a temporary directory and
// checks through the helper's events that a command took effect.
struct Ran {
  int status;
  std::string output;  // standard output and error together
};

Ran run(const std::string& command) {
  Ran r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) r.output.append(buf, n);
  int st = ::pclose(p);
  // A child that did not exit normally gives -1, the same as a failed popen, so it cannot pass for
  // a real exit status.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string simctl(const std::string& socket, const std::string& args) {
  return std::string(TETHER_SIM_BIN) + " --socket '" + socket + "' " + args;
}

// A final newline adds no empty entry: "a\n" gives one line, "a\n\n" gives "a" and "", and empty
// text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

bool isJpeg(const std::string& path) {
  std::string bytes = testsupport::readFile(path);
  // Checks only the start and end markers, which catches a truncated file but does not decode the
  // picture.
  return bytes.size() > 4 && bytes.compare(0, 2, "\xFF\xD8") == 0 && bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
}

}  // namespace

TEST(MainJob, DeliversFourJpegsAndSaysSo) {
  testsupport::TempDir dir;
  Ran r = run(std::string(TETHER_DEMO_BIN) + " --quiet --ebbrin " + EBBRIN_BIN + " --dwellan " + DWELLAN_BIN +
              " --photos " + dir.file("photos"));
  ASSERT_EQ(r.status, 0) << r.output;
  auto out = lines(r.output);
  ASSERT_FALSE(out.empty());
  // rfind with position 0 can match only at the start, so this is a prefix test; the elapsed time
  // after it varies.
  EXPECT_EQ(out.back().rfind("demo: 4 photos delivered in ", 0), 0u) << out.back();
  int jpegs = 0;
  for (const char* maker : {"canon", "sony"})
    for (const auto& f : fs::directory_iterator(dir.file("photos") + "/" + maker)) {
      EXPECT_TRUE(isJpeg(f.path().string())) << f.path();
      ++jpegs;
    }
  // Two helpers with two pictures each, one fired by command and one by the body's shutter.
  EXPECT_EQ(jpegs, 4);
}

// The control tool drives a running helper of either maker.
class ControlTool : public ::testing::TestWithParam<const char*> {};

TEST_P(ControlTool, FiresTheBodyShutterOfARunningHelper) {
  bool canon = std::string(GetParam()) == "ebbrin";
  testsupport::TempDir dir;
  std::string socket = dir.file("ctl.sock");
  testsupport::HostSession host;
  testsupport::SpawnOptions opt{canon ? EBBRIN_BIN : DWELLAN_BIN, {}, {{"TETHER_SIM_CONTROL", socket}, {"TMPDIR", dir.path()}},
                                {"TETHER_SIM_WORLD"}};
  ASSERT_TRUE(host.start(opt)) << host.error();
  auto added = host.event("deviceAdded", 10s);
  ASSERT_TRUE(added) << host.error();
  auto opened = host.command({{"cmd", "openSession"}, {"deviceId", (*added)["device"]["id"]}}, 30s);
  // Testing opened first keeps a missing answer from being dereferenced; an answer without "ok"
  // counts as a refusal.
  ASSERT_TRUE(opened && opened->value("ok", false)) << host.error();

  Ran shot = run(simctl(socket, "shutter"));
  EXPECT_EQ(shot.status, 0) << shot.output;
  ASSERT_EQ(lines(shot.output).size(), 1u) << shot.output;  // the answer line, nothing else
  EXPECT_EQ(testsupport::parse(lines(shot.output)[0]).value("ok", false), true) << shot.output;
  // The tool's answer shows only that the op was accepted; this event shows that the picture
  // reached the helper.
  EXPECT_TRUE(host.event("itemAdded", 10s)) << host.error();

  Ran stats = run(simctl(socket, "stats"));
  EXPECT_EQ(stats.status, 0);
  EXPECT_NE(stats.output.find("\"liveRefs\":"), std::string::npos) << stats.output;

  // A change of setting reaches the helper as a device change.
  Ran iso = run(simctl(socket, canon ? "set prop=0x402 value=0x58" : "set prop=0x104 value=400"));
  EXPECT_EQ(iso.status, 0) << iso.output;
  EXPECT_TRUE(host.event("deviceChanged", 15s)) << host.error();

  // An op the simulated body refuses is one clear line and a failure status.
  Ran bad = run(simctl(socket, "unplug port=nowhere id=nowhere"));
  EXPECT_EQ(bad.status, 1);
  ASSERT_EQ(lines(bad.output).size(), 1u) << bad.output;
  EXPECT_EQ(bad.output.rfind("tether-sim: unplug failed: ", 0), 0u) << bad.output;

  // An empty result is not equal to 0 either, so a helper that gives no exit status fails here
  // too.
  EXPECT_EQ(host.shutdown(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothMakers, ControlTool, ::testing::Values("ebbrin", "dwellan"));

TEST(ControlTool, WrongUseIsOneClearLineAndAFailureStatus) {
  testsupport::TempDir dir;
  // No helper listens on none.sock, yet the last two cases expect the complaint about the
  // arguments, so the tool has to report those rather than the failed connection.
  struct Case {
    std::string args, firstWords;
  } cases[] = {
      {"--socket " + dir.file("none.sock") + " shutter", "tether-sim: cannot reach a helper at " + dir.file("none.sock")},
      {"--socket " + dir.file("none.sock") + " explode", "tether-sim: unknown op 'explode' (try --help)"},
      {"--socket " + dir.file("none.sock") + " set prop", "tether-sim: expected name=value, got 'prop'"},
  };
  for (const auto& c : cases) {
    Ran r = run(std::string(TETHER_SIM_BIN) + " " + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    ASSERT_EQ(lines(r.output).size(), 1u) << r.output;
    EXPECT_EQ(r.output.rfind(c.firstWords, 0), 0u) << r.output;
  }
  Ran help = run(std::string(TETHER_SIM_BIN) + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: tether-sim"), std::string::npos);
}
