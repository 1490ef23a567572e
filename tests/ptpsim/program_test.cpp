// The gphoto2 program (Debian's) against tether-ptpip, the way a developer
// on libgphoto2 uses the simulated bodies: no camera, a world file, a port
// path, and the control socket to press the body's buttons.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "helper_process.h"
#include "ptp_world.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the gphoto2 program as a child process against a simulated body served by a second process,
// and judges it by exit status, printed lines and saved files. For each test SetUp() writes the
// world file, starts the server and takes the port path from its first output line; gphoto2()
// passes that path on and returns a Ran. Meanwhile control() reaches the same body over its
// socket, to change it or to ask what it saw. The server has to be up before either is used, and
// it is expected to exit with 0 on SIGTERM.
struct Ran {
  int status = -1;
  std::vector<std::string> lines;  // standard output and error together
};

// Compares whole lines, so leading white space counts: the storage type line matches only with its
// tab.
bool has(const Ran& r, const std::string& line) {
  return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

std::string dump(const Ran& r) {
  std::string out;
  for (const auto& l : r.lines) out += l + "\n";
  return out;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeJsonFile(dir_.file("world.json"), ptptest::canonWorld());
    testsupport::SpawnOptions o;
    o.binary = TETHER_PTPIP_BIN;
    o.env = {{"TETHER_SIM_WORLD", dir_.file("world.json")},
             {"TETHER_SIM_CONTROL", dir_.file("control")},
             {"TETHER_SIM_REPORT", dir_.file("report.json")},
             {"HOME", dir_.path()}};
    ASSERT_TRUE(server_.start(o));
    // Waiting for this line also makes sure the server has come up before the control socket is
    // connected.
    auto line = server_.readLine(10s);
    ASSERT_TRUE(line) << server_.stderrText();
    path_ = *line;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(path_.rfind("ptpip:127.0.0.1:", 0), 0u) << path_;
    ASSERT_TRUE(control_.connect(dir_.file("control")));
  }

  void TearDown() override {
    control_.close();
    // A test may have stopped the server itself to read its report; then there is nothing left to
    // signal.
    if (server_.running()) {
      server_.sendSignal(SIGTERM);
      EXPECT_EQ(server_.waitExit(10s), 0);
    }
  }

  Ran gphoto2(const std::string& args) {
    // Running inside the temporary directory puts saved photos where the tests look for them, and
    // the private HOME keeps gphoto2's settings from carrying over between tests. The arguments go
    // through the shell unquoted, so one string can hold several options.
    const std::string command = "cd '" + dir_.path() + "' && HOME='" + dir_.path() + "' gphoto2 --port " +
                                path_ + " --camera 'PTP/IP Camera' " + args + " 2>&1";
    Ran r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    const int st = ::pclose(p);
    // An abnormal end gives -1, which no exit code from 0 to 255 can equal. A failed popen()
    // leaves the same value, with no lines.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      r.lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    // Keeps a last line that has no newline: "a\nb" gives "a" and "b", while "a\n" gives just "a".
    if (start < text.size()) r.lines.push_back(text.substr(start));
    return r;
  }

  // Without an answer this is a null value, so a check such as ["ok"] == true fails in the test
  // instead of throwing.
  json control(const json& req) { return control_.request(req).value_or(json()); }

  testsupport::TempDir dir_;
  testsupport::HelperProcess server_;
  testsupport::ControlClient control_;
  std::string path_;
};

TEST_F(Program, Summary) {
  Ran r = gphoto2("--summary");
  EXPECT_EQ(r.status, 0) << dump(r);
  EXPECT_TRUE(has(r, "Manufacturer: Canon Inc.")) << dump(r);
  EXPECT_TRUE(has(r, "Model: Canon EOS R6")) << dump(r);
  EXPECT_TRUE(has(r, "Vendor Extension ID: 0xb (1.0)")) << dump(r);
  EXPECT_TRUE(has(r, "\tStorage Type: Removable RAM (memory card)")) << dump(r);
}

TEST_F(Program, CaptureImageAndDownload) {
  Ran r = gphoto2("--capture-image-and-download");
  EXPECT_EQ(r.status, 0) << dump(r);
  EXPECT_TRUE(has(r, "New file is in location /capt0000.jpg on the camera")) << dump(r);
  EXPECT_TRUE(has(r, "Saving file as capt0000.jpg")) << dump(r);
  json release = control({{"op", "release"}});
  ASSERT_EQ(release["files"].size(), 1u) << release.dump();
  json file = control({{"op", "file"}, {"path", release["files"][0]["path"]}});
  EXPECT_EQ(testsupport::readFile(dir_.file("capt0000.jpg")), testsupport::fromBase64(file.value("data", "")));
}

TEST_F(Program, GetConfigIso) {
  Ran r = gphoto2("--get-config iso");
  EXPECT_EQ(r.status, 0) << dump(r);
  // This world sets no choices of its own, so the body offers its full ISO list; the first two
  // entries and number 31 are sampled.
  for (const char* line : {"Label: ISO Speed", "Readonly: 0", "Type: RADIO", "Current: 100", "Choice: 0 Auto",
                           "Choice: 1 100", "Choice: 31 102400"})
    EXPECT_TRUE(has(r, line)) << line << "\n" << dump(r);
  // ISO starts at 0x48, shown as 100; 0x60 is shown as 800. The next run of the program opens a
  // new session and so reads the changed value.
  ASSERT_EQ(control({{"op", "set"}, {"prop", "0x402"}, {"value", "0x60"}})["ok"], true);
  EXPECT_TRUE(has(gphoto2("--get-config iso"), "Current: 800"));
}

TEST_F(Program, CapturePreview) {
  Ran r = gphoto2("--capture-preview");
  EXPECT_EQ(r.status, 0) << dump(r);
  EXPECT_TRUE(has(r, "Saving file as capture_preview.jpg")) << dump(r);
  EXPECT_EQ(testsupport::readFile(dir_.file("capture_preview.jpg")).substr(0, 2), "\xFF\xD8");
}

TEST_F(Program, AnUnpluggedBodyFailsToOpenUntilPluggedBack) {
  ASSERT_EQ(control({{"op", "unplug"}})["ok"], true);
  Ran lost = gphoto2("--summary");
  EXPECT_EQ(lost.status, 1) << dump(lost);
  EXPECT_TRUE(has(lost, "An error occurred in the io-library ('Unspecified error'): No error description available"))
      << dump(lost);
  ASSERT_EQ(control({{"op", "plug"}, {"body", ptptest::canonBody()}})["ok"], true);
  EXPECT_EQ(gphoto2("--summary").status, 0);
}

TEST_F(Program, StatsAndTheFinalReportCountWhatTheHostDid) {
  ASSERT_EQ(gphoto2("--summary").status, 0);
  json stats = control({{"op", "stats"}});
  EXPECT_EQ(stats["ok"], true);
  EXPECT_EQ(stats["calls"]["OpenSession"], 1);
  EXPECT_EQ(stats["ptpipConnections"], 1);
  // The final report is read after the server has exited, and it is there that the end of the
  // session shows: one CloseSession and no connection left open.
  control_.close();
  server_.sendSignal(SIGTERM);
  ASSERT_EQ(server_.waitExit(10s), 0);
  json report = json::parse(testsupport::readFile(dir_.file("report.json")));
  EXPECT_EQ(report["calls"]["CloseSession"], 1);
  EXPECT_EQ(report["ptpipOpen"], 0);
}

}  // namespace
