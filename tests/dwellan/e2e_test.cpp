// The real dwellan program, started as the host starts it, against the
// SDK stand-in configured through its world file and control socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <map>
#include <set>
#include <thread>

#include "e2e_support.h"
#include "helper_process.h"

using namespace testsupport;
using nlohmann::json;
using Lines = std::vector<std::string>;
using SteadyTime = std::chrono::steady_clock;

namespace {

using dwellan_e2e::addBuildEnv;
using dwellan_e2e::onGphoto2;
using dwellan_e2e::sonyBody;

json world(std::vector<json> bodies, bool initOk = true) {
  return json{{"sony", {{"initOk", initOk}, {"version", "0x02010300"}, {"bodies", bodies}}}};
}

class Dwellan : public ::testing::Test {
 protected:
  // Starts the program in `d` with `w` as its world; reads the ready and version lines.
  static void launchIn(HelperProcess& p, const TempDir& d, const json& w, bool expectReady = true) {
    writeJsonFile(d.file("world.json"), w);
    SpawnOptions o;
    o.env = {{"TETHER_SIM_WORLD", d.file("world.json")},
             {"TETHER_SIM_CONTROL", d.file("control.sock")},
             {"TETHER_SIM_REPORT", d.file("report.json")},
             {"TMPDIR", d.path()}};
    addBuildEnv(o, d);
    ASSERT_TRUE(p.start(o));
    if (!expectReady) return;
    EXPECT_EQ(p.readLine(), dwellan_e2e::readyLine());
    EXPECT_EQ(p.readLine(), dwellan_e2e::versionLine(p.pid()));
  }
  void launch(const json& w, bool expectReady = true) { launchIn(proc, dir, w, expectReady); }

  std::string spoolDir() { return dir.path() + "/tessaly-sony-spool-" + std::to_string(proc.pid()); }

  // Every handle the stand-in gave out came back exactly once.
  static void expectCleanReport(const TempDir& d) { dwellan_e2e::expectCleanReport(d.file("report.json")); }
  void expectCleanReport() { expectCleanReport(dir); }

  // Sends a command and returns the lines up to and including its result.
  Lines command(const std::string& line, std::int64_t id, std::chrono::milliseconds timeout = 10000ms) {
    Lines seen;
    proc.writeLine(line);
    proc.readUntil(R"({"type":"result","id":)" + std::to_string(id) + ",", timeout, &seen);
    return seen;
  }

  TempDir dir;
  HelperProcess proc;
};

}  // namespace

TEST_F(Dwellan, AnswersTheHostProtocolAndEndsOnShutdown) {
  launch(world({}));
  struct stat st {};
  ASSERT_EQ(::lstat(spoolDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::pair<std::string, Lines> exchanges[] = {
      {R"({"id":7,"cmd":"listDevices"})", {R"({"type":"result","id":7,"ok":true,"devices":[]})"}},
      {R"({"cmd":"listDevices","id":"7"})", {R"({"type":"result","id":0,"ok":true,"devices":[]})"}},
      {R"({"id":7,"cmd": "listDevices"})", {R"({"type":"log","level":"error","msg":"unparseable command line"})"}},
      {R"({"cmd":"listDevices"})", {R"({"type":"log","level":"error","msg":"unparseable command line"})"}},
      {R"({"id":3,"cmd":"ListDevices"})",
       {R"({"type":"result","id":3,"ok":false,"error":"unknown command: ListDevices","code":"UNSUPPORTED"})"}},
      {R"({"id":4,"cmd":"list\u0044evices"})",
       {R"({"type":"result","id":4,"ok":false,"error":"unknown command: listu0044evices","code":"UNSUPPORTED"})"}},
      {R"({"id":5,"cmd":"takePicture","deviceId":"sony-x"})",
       {R"({"type":"result","id":5,"ok":false,"error":"session not open","code":"NO_SESSION"})"}},
      {R"({"id":6,"cmd":"closeSession"})", {R"({"type":"result","id":6,"ok":true})"}},
      {R"({"id":8,"cmd":"getState"})",
       {R"({"type":"result","id":8,"ok":false,"error":"unknown command: getState","code":"UNSUPPORTED"})"}},
      {R"({"id":9,"cmd":"keepAwake"})",
       {R"({"type":"result","id":9,"ok":false,"error":"unknown command: keepAwake","code":"UNSUPPORTED"})"}},
      {"{\"id\":10,\"cmd\":\"\x01\x07\\\"\xc3\xa9\"}",
       {"{\"type\":\"result\",\"id\":10,\"ok\":false,\"error\":\"unknown command: \\u0001\\u0007\\\"\xc3\xa9\",\"code\":\"UNSUPPORTED\"}"}},
  };
  proc.writeLine("");  // no answer at all
  for (const auto& [in, out] : exchanges) {
    proc.writeLine(in);
    Lines got;
    for (std::size_t i = 0; i < out.size(); ++i) got.push_back(proc.readLine().value_or("<none>"));
    EXPECT_EQ(got, out) << in;
  }
  proc.writeLine(R"({"id":11,"cmd":"shutdown"})");
  EXPECT_EQ(proc.readLine(), R"({"type":"result","id":11,"ok":true})");
  EXPECT_EQ(proc.waitExit(), 0);
  EXPECT_EQ(proc.readAll(1000ms), Lines{});
  expectCleanReport();
}

TEST_F(Dwellan, EndOfInputAndTerminationSignalsEndWithStatusZero) {
  for (int how : {0, SIGTERM, SIGHUP, SIGINT}) {
    TempDir d;
    HelperProcess p;
    launchIn(p, d, world({sonyBody()}));
    if (how == 0) {
      p.closeStdin();
    } else {
      p.sendSignal(how);
    }
    EXPECT_EQ(p.waitExit(6000ms), 0) << how;
    expectCleanReport(d);
  }
}

TEST_F(Dwellan, FailedInitWritesOneLineAndEndsWithStatusOne) {
  SKIP_ON_GPHOTO2("a failing Init is the SDK's own fault");
  const std::string only = R"({"type":"log","level":"error","msg":"Sony SDK failed to initialise"})";
  launch(world({}, /*initOk=*/false), false);
  EXPECT_EQ(proc.readAll(5000ms), Lines{only});
  EXPECT_EQ(proc.waitExit(), 1);

  HelperProcess unreadable;
  SpawnOptions o;
  o.binary = DWELLAN_BIN;
  o.env = {{"TETHER_SIM_WORLD", dir.file("missing.json")}, {"TMPDIR", dir.path()}};
  ASSERT_TRUE(unreadable.start(o));
  EXPECT_EQ(unreadable.readAll(5000ms), Lines{only});
  EXPECT_EQ(unreadable.waitExit(), 1);
}

TEST_F(Dwellan, BodyIsAnnouncedAboutThreeSecondsAfterReady) {
  launch(world({sonyBody()}));
  auto t0 = SteadyTime::now();
  auto added = proc.readLine(6000ms);
  auto elapsed = SteadyTime::now() - t0;
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->rfind(R"({"type":"event","event":"deviceAdded","device":{"id":"sony-D12345678",)", 0), 0u);
  EXPECT_GT(elapsed, 2500ms);
  EXPECT_LT(elapsed, 5000ms);
  proc.closeStdin();
  EXPECT_EQ(proc.waitExit(), 0);
  expectCleanReport();
}

TEST_F(Dwellan, RefusedConnectionEndsWithStatusThree) {
  SKIP_ON_GPHOTO2("a refused Connect is the SDK's own fault (the layer opens the body at enumeration)");
  launch(world({sonyBody({{"connect", {{"error", "0x8202"}}}})}));
  ASSERT_TRUE(proc.readUntil("deviceAdded", 20000ms));
  proc.writeLine(R"({"id":1,"cmd":"openSession","deviceId":"sony-D12345678"})");
  EXPECT_EQ(proc.readAll(5000ms),
            (Lines{R"j({"type":"result","id":1,"ok":false,"error":"connect failed (0x8202)","code":"IO_ERROR"})j",
                   R"j({"type":"log","level":"warn","msg":"connect failed; exiting for a clean SDK state (host restarts us)"})j"}));
  EXPECT_EQ(proc.waitExit(), 3);
}

// When the host dies, Dwellan ends itself with status 2 within about half a
// second. The test process stands in for the system's reaper of orphans.
TEST_F(Dwellan, EndsWithStatusTwoWhenTheHostDies) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  writeJsonFile(dir.file("world.json"), world({}));
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    if (::fork() == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("TETHER_SIM_WORLD", dir.file("world.json").c_str(), 1);
      ::setenv("TMPDIR", dir.path().c_str(), 1);
      if (onGphoto2()) {
        ::setenv("LD_LIBRARY_PATH", SIMUSB_DIR, 1);
        ::setenv("HOME", dir.path().c_str(), 1);
      }
      const std::string program = dwellan_e2e::dwellanProgram();
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (;;) ::pause();
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string got;
  char buf[4096];
  while (got.find("CrSDK") == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(host, SIGKILL);
  ASSERT_EQ(::waitpid(host, nullptr, 0), host);
  auto t0 = SteadyTime::now();
  int status = 0;
  pid_t ended = 0;
  while (ended == 0 && SteadyTime::now() - t0 < 5s) {
    ended = ::waitpid(-1, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  auto elapsed = SteadyTime::now() - t0;
  ::close(in[1]);
  ::close(out[0]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(ended, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // One 500 ms tick notices it; the rest is room for a sanitizer build on a
  // busy machine (ThreadSanitizer under parallel tests has taken 1.5 s).
  EXPECT_LT(elapsed, 3000ms);
}

// Every photo reaches the host: 50 releases fired by the host and 50 by the
// body's own button, each JPEG downloaded from its itemAdded event, byte for
// byte as the SDK spooled it, leaving the spool empty.
TEST_F(Dwellan, NoPhotoIsLost) {
  launch(world({sonyBody()}));
  ControlClient control;
  ASSERT_TRUE(control.connect(dir.file("control.sock")));
  ASSERT_TRUE(proc.readUntil("deviceAdded", 20000ms));
  Lines opened = command(R"({"id":1,"cmd":"openSession","deviceId":"sony-D12345678"})", 1);
  ASSERT_EQ(opened.back(), R"({"type":"result","id":1,"ok":true})");

  const std::string dest = dir.file("photos");
  std::set<std::string> downloaded;
  std::vector<std::string> pending;
  std::int64_t id = 100;
  auto downloadAnnounced = [&](const std::string& line) {
    json j = parse(line);
    if (j.value("event", "") != "itemAdded") return;
    std::string name = j["item"]["id"];
    std::string spooled = readFile(spoolDir() + "/" + name);
    ASSERT_EQ(spooled.size(), j["item"]["sizeBytes"].get<std::size_t>()) << name;
    std::int64_t myId = ++id;
    Lines seen = command(R"({"id":)" + std::to_string(myId) + R"(,"cmd":"download","itemId":")" + name +
                             R"(","destDir":")" + dest + "\"}",
                         myId);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), R"({"type":"result","id":)" + std::to_string(myId) + R"(,"ok":true,"path":")" +
                               dest + "/" + name + R"(","bytes":)" + std::to_string(spooled.size()) + "}");
    std::string bytes = readFile(dest + "/" + name);
    EXPECT_EQ(bytes, spooled) << name;
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
    EXPECT_TRUE(downloaded.insert(name).second) << name;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      // itemAdded events that arrived while downloading
      if (seen[i].find("\"itemAdded\"") != std::string::npos) pending.push_back(seen[i]);
    }
  };

  for (int i = 0; i < 50; ++i) {
    std::int64_t shot = 10000 + i;
    proc.writeLine(R"({"id":)" + std::to_string(shot) + R"(,"cmd":"takePicture"})");
    auto answer = control.request({{"op", "shutter"}});  // the body's own button, meanwhile
    ASSERT_TRUE(answer && (*answer)["ok"] == true);
    Lines seen;
    ASSERT_TRUE(proc.readUntil(R"({"type":"result","id":)" + std::to_string(shot) + R"(,"ok":true})", 10000ms, &seen));
    for (auto& l : seen)
      if (l.find("\"itemAdded\"") != std::string::npos) pending.push_back(l);
  }
  // Collect the announcements still on their way, then fetch everything.
  while (downloaded.size() + pending.size() < 100) {
    auto line = proc.readLine(5000ms);
    ASSERT_TRUE(line.has_value()) << downloaded.size() << " + " << pending.size();
    if (line->find("\"itemAdded\"") != std::string::npos) pending.push_back(*line);
  }
  while (!pending.empty()) {
    std::string next = pending.front();
    pending.erase(pending.begin());
    downloadAnnounced(next);
  }
  EXPECT_EQ(downloaded.size(), 100u);

  std::size_t left = 0;
  if (DIR* d = ::opendir(spoolDir().c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++left;
    ::closedir(d);
  }
  EXPECT_EQ(left, 0u);

  auto stats = control.request({{"op", "stats"}});
  ASSERT_TRUE(stats);
  control.close();
  proc.writeLine(R"({"id":2,"cmd":"shutdown"})");
  EXPECT_TRUE(proc.readUntil(R"({"type":"result","id":2,"ok":true})"));
  EXPECT_EQ(proc.waitExit(), 0);
  expectCleanReport();
}

namespace {

// The world's body, ready for a session: deviceAdded read, openSession answered ok.
void openOn(HelperProcess& p, std::int64_t id = 1) {
  ASSERT_TRUE(p.readUntil("deviceAdded", 20000ms));
  p.writeLine(R"({"id":)" + std::to_string(id) + R"(,"cmd":"openSession","deviceId":"sony-D12345678"})");
  ASSERT_EQ(p.readUntil(R"({"type":"result","id":)" + std::to_string(id) + ",", 10000ms),
            R"({"type":"result","id":)" + std::to_string(id) + R"(,"ok":true})");
}

std::string itemName(const std::string& itemAdded) { return parse(itemAdded)["item"]["id"]; }

}  // namespace

// Photos announced by a process that ended before the host fetched them are
// taken over by the next process: listed, announced once its session is
// open, and downloaded byte for byte. The ended process's folder goes.
TEST_F(Dwellan, PhotosLeftByAnEndedProcessAreTakenOver) {
  launch(world({sonyBody()}));
  ControlClient control;
  ASSERT_TRUE(control.connect(dir.file("control.sock")));
  openOn(proc);
  std::map<std::string, std::string> left;  // name -> bytes
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(control.request({{"op", "shutter"}}));
    auto added = proc.readUntil("itemAdded", 5000ms);
    ASSERT_TRUE(added);
    left[itemName(*added)] = readFile(spoolDir() + "/" + itemName(*added));
  }
  control.close();
  const std::string oldSpool = spoolDir();
  const pid_t oldPid = proc.pid();
  proc.sendSignal(SIGKILL);  // ends as abruptly as a restart exit, with no clean-up
  ASSERT_TRUE(proc.waitExit());

  HelperProcess next;
  launchIn(next, dir, world({sonyBody()}));
  EXPECT_EQ(next.readLine(), R"({"type":"log","level":"info","msg":"took over 2 photos left by an earlier helper (pid )" +
                                 std::to_string(oldPid) + ")\"}");
  struct stat st {};
  EXPECT_NE(::lstat(oldSpool.c_str(), &st), 0);
  ASSERT_TRUE(next.readUntil("deviceAdded", 20000ms));
  next.writeLine(R"({"id":1,"cmd":"openSession"})");
  Lines seen;
  ASSERT_TRUE(next.readUntil(R"({"type":"result","id":1,)", 10000ms, &seen));
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.back(), R"({"type":"result","id":1,"ok":true})");
  std::set<std::string> announced;
  for (const auto& line : seen) {
    if (line.find("\"itemAdded\"") == std::string::npos) continue;
    const std::string name = itemName(line);
    EXPECT_EQ(line, R"({"type":"event","event":"itemAdded","deviceId":"sony-D12345678","item":{"id":")" + name +
                        R"(","name":")" + name + R"(","kind":"jpeg","sizeBytes":)" +
                        std::to_string(left[name].size()) + R"(,"createdAt":null}})");
    announced.insert(name);
  }
  EXPECT_EQ(announced.size(), 2u);
  next.writeLine(R"({"id":2,"cmd":"listItems"})");
  auto listing = next.readUntil(R"({"type":"result","id":2,)");
  ASSERT_TRUE(listing);
  EXPECT_EQ(parse(*listing)["items"].size(), 2u);
  std::int64_t id = 3;
  for (const auto& [name, bytes] : left) {
    next.writeLine(R"({"id":)" + std::to_string(id) + R"(,"cmd":"download","itemId":")" + name +
                   R"(","destDir":")" + dir.file("photos") + "\"}");
    auto r = next.readUntil(R"({"type":"result","id":)" + std::to_string(id++) + ",");
    ASSERT_TRUE(r && parse(*r)["ok"] == true) << r.value_or("");
    EXPECT_EQ(readFile(dir.file("photos") + "/" + name), bytes) << name;
  }
  next.closeStdin();
  EXPECT_EQ(next.waitExit(), 0);
  expectCleanReport();
}

// A shutter command that fails is a failed takePicture, naming the SDK code.
TEST_F(Dwellan, FailedShutterPressAnswersIoError) {
  launch(world({sonyBody()}));
  ControlClient control;
  ASSERT_TRUE(control.connect(dir.file("control.sock")));
  openOn(proc);
  // On libgphoto2 the body refuses the half press (General Error), which the
  // layer answers as a generic failure.
  if (onGphoto2()) {
    ASSERT_TRUE(control.request({{"op", "fail"}, {"call", "SetControlDeviceB"}, {"code", "0x2002"}}));
  } else {
    ASSERT_TRUE(control.request({{"op", "fail"}, {"call", "SendCommand"}, {"code", "0x8201"}}));
  }
  EXPECT_EQ(command(R"({"id":2,"cmd":"takePicture"})", 2).back(),
            std::string(R"j({"type":"result","id":2,"ok":false,"error":"shutter press failed ()j") +
                (onGphoto2() ? "0x8000" : "0x8201") + R"j()","code":"IO_ERROR"})j");
  control.close();
  proc.closeStdin();
  EXPECT_EQ(proc.waitExit(), 0);
  expectCleanReport();
}

// With nowhere for photos to go, the record says so and the shutter is
// refused: a spool folder that cannot be made, or a save folder the camera
// did not take.
TEST_F(Dwellan, PhotosWithNowhereToGoBlockTheShutter) {
  const std::string noSpool =
      "Tessaly has no folder to receive this camera's photos, so no photo can reach Tessaly. Check that the "
      "computer's temporary folder exists and can be written to, then open the camera again.";
  const std::string noSaveFolder =
      "The camera has not accepted the folder for its photos, so no photo can reach Tessaly yet. Tessaly keeps "
      "trying; if this stays, unplug the camera and plug it in again.";
  for (bool missingSpool : {true, false}) {
    // A save folder refused is the SDK's own fault.
    if (!missingSpool && onGphoto2()) continue;
    TempDir d;
    HelperProcess p;
    writeJsonFile(d.file("world.json"), world({sonyBody()}));
    SpawnOptions o;
    const std::string tmpdir = missingSpool ? d.file("gone") : d.path();
    o.env = {{"TETHER_SIM_WORLD", d.file("world.json")},
             {"TETHER_SIM_CONTROL", d.file("control.sock")},
             {"TETHER_SIM_REPORT", d.file("report.json")},
             {"TMPDIR", tmpdir}};
    addBuildEnv(o, d);
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.readUntil("CrSDK"));
    if (missingSpool) {
      EXPECT_EQ(p.readLine(), R"({"type":"log","level":"error","msg":"cannot create the spool directory )" + tmpdir +
                                  "/tessaly-sony-spool-" + std::to_string(p.pid()) +
                                  R"(; no photo can reach the host until it exists"})");
    } else {
      ControlClient control;
      ASSERT_TRUE(control.connect(d.file("control.sock")));
      ASSERT_TRUE(control.request({{"op", "fail"}, {"call", "SetSaveInfo"}, {"code", "0x8201"}, {"times", 1000}}));
    }
    ASSERT_TRUE(p.readUntil("deviceAdded", 20000ms));
    p.writeLine(R"({"id":1,"cmd":"openSession"})");
    Lines seen;
    ASSERT_TRUE(p.readUntil(R"({"type":"result","id":1,"ok":true})", 10000ms, &seen));
    const std::string& issue = missingSpool ? noSpool : noSaveFolder;
    int logged = 0, changed = 0;
    for (const auto& line : seen) {
      if (line == R"({"type":"log","level":"warn","msg":"SetSaveInfo failed; captures may not reach the host"})") ++logged;
      if (line.find("\"deviceChanged\"") == std::string::npos) continue;
      ++changed;
      json device = parse(line)["device"];
      EXPECT_EQ(device["blockingIssue"], issue);
      EXPECT_EQ(device["canTransferJPEG"], false);
    }
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(logged, missingSpool ? 0 : 1);
    p.writeLine(R"({"id":2,"cmd":"takePicture"})");
    EXPECT_EQ(p.readUntil(R"({"type":"result","id":2,)"),
              R"({"type":"result","id":2,"ok":false,"error":")" + issue + R"(","code":"IO_ERROR"})");
    p.closeStdin();
    EXPECT_EQ(p.waitExit(), 0);
    expectCleanReport(d);
  }
}

// A NUL byte in itemId or destDir is refused; it never moves the spool
// folder itself, and later photos still arrive.
TEST_F(Dwellan, NulBytesInDownloadArgumentsAreRefused) {
  launch(world({sonyBody()}));
  ControlClient control;
  ASSERT_TRUE(control.connect(dir.file("control.sock")));
  openOn(proc);
  ASSERT_TRUE(control.request({{"op", "shutter"}}));
  auto added = proc.readUntil("itemAdded", 5000ms);
  ASSERT_TRUE(added);
  const std::string name = itemName(*added);
  const std::string dest = dir.file("photos");
  const std::pair<std::string, std::string> refused[] = {
      {R"({"id":2,"cmd":"download","itemId":")" + std::string(1, '\0') + R"(","destDir":")" + dest + "\"}\n",
       R"({"type":"result","id":2,"ok":false,"error":"bad itemId","code":"INTERNAL"})"},
      {"{\"id\":3,\"cmd\":\"download\",\"itemId\":\"" + name + "\",\"destDir\":\"" + dest + std::string("\0", 1) +
           "/x\"}\n",
       R"({"type":"result","id":3,"ok":false,"error":"cannot write to destDir","code":"IO_ERROR"})"},
  };
  for (const auto& [raw, answer] : refused) {
    ASSERT_TRUE(proc.writeRaw(raw));
    EXPECT_EQ(proc.readLine(), answer);
  }
  struct stat st {};
  EXPECT_EQ(::lstat((spoolDir() + "/" + name).c_str(), &st), 0);
  EXPECT_NE(::lstat((dest + "/tessaly-sony-spool-" + std::to_string(proc.pid())).c_str(), &st), 0);

  ASSERT_TRUE(control.request({{"op", "shutter"}}));
  auto second = proc.readUntil("itemAdded", 5000ms);
  ASSERT_TRUE(second);
  for (std::int64_t id = 4; id <= 5; ++id) {
    const std::string item = id == 4 ? name : itemName(*second);
    EXPECT_EQ(command(R"({"id":)" + std::to_string(id) + R"(,"cmd":"download","itemId":")" + item +
                          R"(","destDir":")" + dest + "\"}",
                      id)
                  .back()
                  .rfind(R"({"type":"result","id":)" + std::to_string(id) + R"(,"ok":true,)", 0),
              0u);
  }
  control.close();
  proc.closeStdin();
  EXPECT_EQ(proc.waitExit(), 0);
  expectCleanReport();
}

// However the process ends while the SDK is slow to let go of the camera,
// nothing follows the end (no camera found again, no line after the
// shutdown result), and Release comes only after every call on the handle
// returned: every handle comes back.
TEST_F(Dwellan, EndsCleanlyWhileTheSdkIsSlowToLetGo) {
  enum How { Shutdown, EndOfInput, Signal, SignalDuringClose };
  // Long enough for discovery (every 3 s while no camera is known) to come
  // round during the teardown.
  // On libgphoto2 the body's CloseSession, which ends the layer's Disconnect,
  // is the slow call.
  const char* slowCall = onGphoto2() ? "CloseSession" : "Disconnect";
  for (How how : {Shutdown, EndOfInput, Signal, SignalDuringClose}) {
    const int slowMs = how == SignalDuringClose ? 1500 : 3500;
    TempDir d;
    HelperProcess p;
    launchIn(p, d, world({sonyBody()}));
    ControlClient control;
    ASSERT_TRUE(control.connect(d.file("control.sock")));
    openOn(p);
    ASSERT_TRUE(control.request({{"op", "slow"}, {"call", slowCall}, {"ms", slowMs}}));
    switch (how) {
      case Shutdown:
        p.writeLine(R"({"id":2,"cmd":"shutdown"})");
        EXPECT_EQ(p.readLine(), R"({"type":"result","id":2,"ok":true})");
        break;
      case EndOfInput:
        p.closeStdin();
        break;
      case Signal:
        p.sendSignal(SIGTERM);
        break;
      case SignalDuringClose: {
        p.writeLine(R"({"id":2,"cmd":"closeSession"})");
        for (int i = 0; i < 200; ++i) {
          auto stats = control.request({{"op", "stats"}});
          if (stats && (*stats)["calls"].value(slowCall, 0) > 0) break;
          std::this_thread::sleep_for(10ms);
        }
        p.sendSignal(SIGTERM);
        break;
      }
    }
    Lines after = p.readAll(6000ms);
    if (how == SignalDuringClose) {
      // The close may still answer before the end.
      after.erase(std::remove(after.begin(), after.end(), R"({"type":"result","id":2,"ok":true})"), after.end());
    }
    EXPECT_EQ(after, Lines{}) << how;
    EXPECT_EQ(p.waitExit(), 0) << how;
    control.close();
    if (onGphoto2()) {
      expectCleanReport(d);
      continue;
    }
    json report = parse(readFile(d.file("report.json")));
    EXPECT_EQ(report["liveRefs"], 0) << how << " " << report.dump();
    EXPECT_EQ(report["badReleases"], 0) << how;
    EXPECT_EQ(report["calls"].value("ReleaseDevice", 0), 1) << how;
  }
}

// Two sessions whose bodies both number a photo DSC00005.JPG (a new card, a
// counter reset, a second body) deliver into one folder: the first guest's
// photo stays, the second goes beside it under a free name that its result
// reports, both byte for byte as the bodies made them.
TEST(DwellanDelivery, SameNameFromTwoSessionsKeepsBothPhotos) {
  SKIP_ON_GPHOTO2("the camera's own file names are not known on libgphoto2");
  TempDir photos;
  const std::string dest = photos.file("guests");
  const std::string names[] = {"DSC00005.JPG", "DSC00005-2.JPG"};
  std::string made[2];
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    dwellan_e2e::SessionDriver s;
    // Bodies of different sizes of photo, so that the two files differ.
    s.launch(sonyWorld({sonyBody({{"nextFrame", 5}, {"jpegBytes", 20000 + 10000 * session}})}));
    if (::testing::Test::HasFatalFailure()) return;
    s.op({{"op", "shutter"}});
    const std::string added = s.next("itemAdded");
    ASSERT_NE(added, "<none>");
    ASSERT_EQ(itemName(added), "DSC00005.JPG");
    made[session] = readFile(s.dir.path() + "/tessaly-sony-spool-" + std::to_string(s.proc.pid()) + "/DSC00005.JPG");
    ASSERT_FALSE(made[session].empty());
    EXPECT_EQ(s.result(R"({"id":2,"cmd":"download","itemId":"DSC00005.JPG","destDir":")" + dest + "\"}", 2),
              dwellan_e2e::resultOk(2, R"("path":")" + dest + "/" + names[session] + R"(","bytes":)" +
                                           std::to_string(made[session].size())));
    s.shutdownClean();
  }
  EXPECT_TRUE(made[0] != made[1]);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(readFile(dest + "/" + names[i]) == made[i]) << names[i];
}

// A Sony body on the network, named by --network-camera and served over
// PTP/IP by tether-ptpip: its record says "ptpip", and a session opened,
// closed and opened again works. libgphoto2 closes descriptor 0 whenever it
// ends a PTP/IP link; the helper still reads every command after that.
TEST_F(Dwellan, NetworkBodyIsOpenedClosedAndOpenedAgain) {
  if (!onGphoto2()) GTEST_SKIP() << "network bodies are the libgphoto2 build's";
  writeJsonFile(dir.file("network.json"), world({sonyBody()}));
  HelperProcess server;
  SpawnOptions s;
  s.binary = TETHER_PTPIP_BIN;
  s.env = {{"TETHER_SIM_WORLD", dir.file("network.json")}, {"TETHER_SIM_CONTROL", dir.file("ptpip.sock")}};
  ASSERT_TRUE(server.start(s));
  auto listening = server.readLine(5000ms);
  ASSERT_TRUE(listening && listening->rfind("ptpip:127.0.0.1:", 0) == 0) << listening.value_or("<none>");
  const std::string port = listening->substr(listening->rfind(':') + 1);

  // No body on the bus: the one body is the network's.
  writeJsonFile(dir.file("world.json"), world({}));
  SpawnOptions o;
  o.args = {"--network-camera", "127.0.0.1:" + port};
  o.env = {{"TETHER_SIM_WORLD", dir.file("world.json")},
           {"TETHER_SIM_CONTROL", dir.file("control.sock")},
           {"TETHER_SIM_REPORT", dir.file("report.json")},
           {"TMPDIR", dir.path()}};
  addBuildEnv(o, dir);
  ASSERT_TRUE(proc.start(o));
  auto added = proc.readUntil("deviceAdded", 10000ms);
  ASSERT_TRUE(added);
  EXPECT_EQ(parse(*added)["device"]["transport"], "ptpip") << *added;
  for (std::int64_t id = 1; id <= 3; id += 2) {
    EXPECT_EQ(command(R"({"id":)" + std::to_string(id) + R"(,"cmd":"openSession"})", id, 15000ms).back(),
              R"({"type":"result","id":)" + std::to_string(id) + R"(,"ok":true})");
    EXPECT_EQ(command(R"({"id":)" + std::to_string(id + 1) + R"(,"cmd":"closeSession"})", id + 1).back(),
              R"({"type":"result","id":)" + std::to_string(id + 1) + R"(,"ok":true})");
    ASSERT_TRUE(proc.readUntil("deviceAdded", 10000ms)) << id;
  }
  EXPECT_EQ(command(R"({"id":9,"cmd":"shutdown"})", 9).back(), R"({"type":"result","id":9,"ok":true})");
  EXPECT_EQ(proc.waitExit(), 0);
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitExit(), 0);
}

// A body whose USB Connection is not PC Remote (libgphoto2 sees it under
// Sony's MTP product id, without capture; the SDK refuses Connect with
// 0x8204) is not a reason to restart: the record says what to change on the
// camera, openSession is refused with that text, and once the body is in PC
// Remote a new openSession opens the session and the record loses the issue.
class DwellanNotRemote : public dwellan_e2e::DwellanSession {};

TEST_F(DwellanNotRemote, BodyOutsidePcRemoteGetsABlockingIssueAndOpensOnceSwitched) {
  const std::string text =
      "This camera is not in PC Remote mode, so Tessaly cannot take pictures with it. On the camera: set USB "
      "Connection to PC Remote, then open the camera again.";
  const std::string refused = dwellan_e2e::resultFail(1, text, "UNSUPPORTED");
  launch(world({sonyBody({{"usbMode", "mtp"}})}), false);
  // On the SDK stand-in, the refusal its Connect gives such a body.
  if (!onGphoto2()) op({{"op", "fail"}, {"call", "Connect"}, {"code", 0x8204}, {"times", 2}});

  EXPECT_EQ(command(R"({"id":1,"cmd":"openSession"})", 1),
            (Lines{R"j({"type":"log","level":"warn","msg":"connect refused: the camera is not in PC Remote mode (0x8204)"})j",
                   R"({"type":"event","event":"deviceChanged","device":{"id":"sony-D12345678","name":"ILCE-7M4","make":"Sony","model":"ILCE-7M4","serial":"D12345678","transport":"usb","hasOpenSession":false,"canTakePicture":true,"canUsePhysicalShutter":true,"canTransferJPEG":false,"canTransferRAW":false,"blockingIssue":")" +
                       text + "\"}}",
                   refused}));
  // Asked again before anything changed: the same answer, the record as it was.
  EXPECT_EQ(command(R"({"id":2,"cmd":"openSession"})", 2),
            (Lines{dwellan_e2e::resultFail(2, text, "UNSUPPORTED")}));
  EXPECT_EQ(result(R"({"id":3,"cmd":"takePicture"})", 3),
            dwellan_e2e::resultFail(3, "session not open", "NO_SESSION"));

  if (onGphoto2()) {
    // The user sets PC Remote: the body leaves the bus and comes back under
    // its PC Control product id, detected again by the layer's poll.
    op({{"op", "unplug"}});
    std::this_thread::sleep_for(2500ms);
    op({{"op", "plug"}, {"body", sonyBody({{"usbMode", "pcRemote"}})}});
    std::this_thread::sleep_for(2500ms);
  }
  Lines opened = command(R"({"id":4,"cmd":"openSession"})", 4);
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), dwellan_e2e::resultOk(4));
  EXPECT_EQ(among(opened, "\"deviceChanged\""),
            dwellan_e2e::deviceChanged(
                R"("canTransferJPEG":true,"canTransferRAW":false,"settings":{"mode":"M","shutter":"1/125","aperture":"2.8","iso":"100","whiteBalance":"Auto"})"));
  shutdownClean();
}
