// The ebbrin binary end to end: start-up, commands, the ways it stops, and the
// stand-in's handle report after teardown.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "CanonWorld.h"
#include "Driver.h"
#include "helper_process.h"

// POSIX leaves this declaration to the program. It stands outside the unnamed namespace, where the
// name would get internal linkage and no longer mean the C library's variable.
extern char** environ;

namespace {

using ebbrin::testing::emptyWorld;
using ebbrin::testing::kDiscovering;
using ebbrin::testing::kReady;
using ebbrin::testing::worldWith;
using nlohmann::json;
using testsupport::HelperProcess;
using testsupport::TempDir;
using namespace std::chrono_literals;

// The default body with two properties only and no card.
json body() {
  // The qualified name is needed: a plain body would find this function, which takes no arguments.
  return ebbrin::testing::body(
      {{"props", {{"0xB", 1}, {"0x100", "0x00100000"}}}, {"card", json::array()}});
}

class EbbrinProcess : public ::testing::Test {
 protected:
  // Starts the binary on `world` with `args`; the stand-in reports to report().
  void start(const json& world, std::vector<std::string> args = {}) {
    testsupport::SpawnOptions o;
    o.args = std::move(args);
    o.env["TETHER_SIM_WORLD"] = testsupport::writeJsonFile(dir_.file("world.json"), world);
    o.env["TETHER_SIM_REPORT"] = report();
    o.env["TMPDIR"] = dir_.path();
    // A control socket set in the environment of the test run is not passed on to the helper.
    o.unsetEnv = {"TETHER_SIM_CONTROL"};
    ebbrin::testing::useDriver(o, dir_);
    // A failed assertion returns from start() only, so the calling test carries on and fails at
    // its own next check.
    ASSERT_TRUE(p_.start(o));
  }
  std::string report() const { return dir_.file("report.json"); }
  // How often the session was closed: the SDK call, or on libgphoto2 the
  // body's CloseSession operation.
  static json closeSessionCalls(const json& s) {
    // s must be a JSON object, since value() throws on other types. A call that was never counted
    // gives null, which fails a comparison with 1 instead of throwing.
    const json calls = s.value("calls", json::object());
    return calls.value(ebbrin::testing::onGphoto2() ? "CloseSession" : "EdsCloseSession", json());
  }
  // The stand-in's final stats, written when the SDK was terminated.
  json stats() const { return testsupport::parse(testsupport::readFile(report())); }
  void expectNoHandleLeft() const {
    const json s = stats();
    // Guards the subscripts below: s is const, so operator[] cannot add a missing key and needs an
    // object that has it.
    ASSERT_TRUE(s.is_object()) << "no report";
    EXPECT_EQ(s["liveRefs"], 0);
    EXPECT_EQ(s["badReleases"], 0);
    ebbrin::testing::expectLayerClean(dir_, report());
  }

  // Declared before p_ and so destroyed after it: the directory outlasts the process object that
  // works in it.
  TempDir dir_;
  HelperProcess p_;
};

TEST_F(EbbrinProcess, ReadyLineGetStateAndShutdownFollowedByListDevices) {
  start(emptyWorld());
  EXPECT_EQ(p_.readLine(), kReady);
  EXPECT_EQ(p_.readLine(), kDiscovering);
  ASSERT_TRUE(p_.writeLine(R"({"id":5,"cmd":"getState"})"));
  EXPECT_EQ(p_.readLine(),
            R"({"deviceId":null,"id":5,"ok":true,"openBundles":0,"pendingItems":0,"state":"discovering","type":"result","unresolvedCaptures":0})");
  // One write puts both lines in the input together, so listDevices is already waiting when
  // shutdown is handled. It must still get its answer, after that of shutdown.
  ASSERT_TRUE(p_.writeRaw("{\"id\":6,\"cmd\":\"shutdown\"}\n{\"id\":7,\"cmd\":\"listDevices\"}\n"));
  EXPECT_EQ(p_.readLine(), R"({"id":6,"ok":true,"type":"result"})");
  EXPECT_EQ(p_.readLine(), R"({"devices":[],"id":7,"ok":true,"type":"result"})");
  EXPECT_EQ(p_.waitExit(), 0);
  // The exact reads above and this empty rest together fix the whole output; a stray line after
  // the last answer would fail here.
  EXPECT_EQ(p_.readAll(1000ms), std::vector<std::string>{});
  expectNoHandleLeft();
}

TEST_F(EbbrinProcess, InputLinesAreFramedAndCheckedOneByOne) {
  start(emptyWorld());
  // Takes the start-up lines out of the way, so that the next readLine() returns the first
  // reaction to the input below.
  ASSERT_TRUE(p_.readUntil("discovering"));
  // Empty lines give nothing; CR LF is a terminator; unparseable lines are
  // logged without a result; a line may arrive in pieces.
  ASSERT_TRUE(p_.writeRaw("\n\r\n[1,2]\r\n{\"id\":1,\"cmd\":\"Shutdown\"}\n{\"id\":2,"));
  // The two empty lines gave nothing. This line answers [1,2], which is valid JSON but not an
  // object and so has no id to reply to.
  EXPECT_EQ(p_.readLine(), R"({"level":"error","msg":"unparseable command line","type":"log"})");
  EXPECT_EQ(p_.readLine(),
            R"({"code":"UNSUPPORTED","error":"unknown command: Shutdown","id":1,"ok":false,"type":"result"})");
  // The last write ended inside the command with id 2. Without its newline it must neither run nor
  // be logged as unparseable.
  EXPECT_TRUE(p_.quietFor(200ms));
  // Completes the line begun above; the unknown member "extra" does not stop the command.
  ASSERT_TRUE(p_.writeRaw("\"cmd\":\"listDevices\",\"extra\":[{}]}\n"));
  EXPECT_EQ(p_.readLine(), R"({"devices":[],"id":2,"ok":true,"type":"result"})");
  p_.closeStdin();
  EXPECT_EQ(p_.waitExit(), 0);
}

TEST_F(EbbrinProcess, SdkInitialisationFailure) {
  EBBRIN_E2E_SIMULATED_SDK_ONLY("the failure is the simulated SDK's own (initError)");
  json world = emptyWorld();
  world["canon"]["initError"] = 2;
  start(world);
  ASSERT_TRUE(p_.writeLine(R"({"id":1,"cmd":"getState"})"));  // never read
  // The whole output is compared, so a result for the getState sent above would fail the test.
  EXPECT_EQ(p_.readAll(5000ms),
            (std::vector<std::string>{
                kReady, R"({"level":"error","msg":"EdsInitializeSDK failed: INTERNAL_ERROR","type":"log"})",
                R"J({"code":"INTERNAL","error":"Canon EDSDK failed to initialise (INTERNAL_ERROR)","event":"error","fatal":true,"type":"event"})J"}));
  EXPECT_EQ(p_.waitExit(), 1);
}

TEST_F(EbbrinProcess, ClosingInputRightAfterACommandStillAnswersIt) {
  start(worldWith({body()}));
  ASSERT_TRUE(p_.writeLine(R"({"id":9,"cmd":"getState"})"));
  p_.closeStdin();
  // The helper runs without --auto, so the body is left unopened: the state stays discovering and
  // deviceId is null.
  EXPECT_EQ(p_.readUntil(R"("id":9)"),
            R"({"deviceId":null,"id":9,"ok":true,"openBundles":0,"pendingItems":0,"state":"discovering","type":"result","unresolvedCaptures":0})");
  EXPECT_EQ(p_.waitExit(), 0);
  expectNoHandleLeft();
}

TEST_F(EbbrinProcess, StopSignalsEndAfterTeardown) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Each signal gets a new process but shares dir_. The old report is therefore unlinked before
    // the start, or stats() could read the previous signal's counts.
    HelperProcess p;
    testsupport::SpawnOptions o;
    ebbrin::testing::useDriver(o, dir_);
    o.args = {"--auto"};
    o.env["TETHER_SIM_WORLD"] =
        testsupport::writeJsonFile(dir_.file("world.json"), worldWith({body()}));
    o.env["TETHER_SIM_REPORT"] = report();
    o.env["TMPDIR"] = dir_.path();
    ::unlink(report().c_str());
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.readUntil(R"("state":"ready")"));  // a session is open
    p.sendSignal(sig);
    // An exit status of 0 means the signal was handled and teardown ran, where the default action
    // would have killed the process.
    EXPECT_EQ(p.waitExit(), 0);
    const json s = stats();
    expectNoHandleLeft();
    EXPECT_EQ(closeSessionCalls(s), 1);
    // EdsTerminateSDK is an EDSDK call, so its count is checked only when the helper is not on
    // libgphoto2.
    if (!ebbrin::testing::onGphoto2()) {
      EXPECT_EQ(s["calls"]["EdsTerminateSDK"], 1);
    }
  }
}

TEST_F(EbbrinProcess, OptionWarningsGoToStandardError) {
  start(emptyWorld(), {"--download-dir", "", "--auto=1", "--capture-timeout-ms", "abc", "--download-dir"});
  EXPECT_EQ(p_.readLine(), kReady);
  ASSERT_TRUE(p_.writeLine(R"({"id":1,"cmd":"shutdown"})"));
  EXPECT_TRUE(p_.readUntil(R"("id":1)"));
  EXPECT_EQ(p_.waitExit(), 0);
  // The four arguments at fault give three lines: the empty value, the unknown --auto=1 and the
  // last option with nothing after it. The "abc" given to --capture-timeout-ms is passed over
  // without a message.
  EXPECT_EQ(p_.stderrText(),
            "--download-dir needs a value\nignoring unknown argument --auto=1\n--download-dir needs a value\n");
}

// The host closes its end of our output, then its end of our input: writes
// fail quietly and the end of input still ends the helper after teardown.
TEST_F(EbbrinProcess, AHostThatGoesAwayDoesNotKillTheHelper) {
  testsupport::writeJsonFile(dir_.file("world.json"), worldWith({body()}));
  // The pipes are made by hand because the test must close the helper's output and its input at
  // different moments.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must drop its copies of the host's ends. Holding in[1], it would never see the end
  // of its own input; holding out[0], its output would still have a reader after the host closed
  // its end.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string worldVar = "TETHER_SIM_WORLD=" + dir_.file("world.json");
  const std::string reportVar = "TETHER_SIM_REPORT=" + report();
  const std::string tmpVar = "TMPDIR=" + dir_.path();
  testsupport::SpawnOptions driver;
  ebbrin::testing::useDriver(driver, dir_);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    // Compares the name before '='. Variables the driver sets anew are left out, since a duplicate
    // name would leave it open which value the helper finds.
    const bool replaced = driver.env.count(std::string(var.substr(0, var.find('='))));
    if (var.rfind("TETHER_SIM_", 0) != 0 && !replaced) env.push_back(*e);
  }
  std::vector<std::string> driverVars;
  // This vector is filled before pointers into it are taken. A later push_back could reallocate it
  // and leave env pointing at strings that have moved.
  for (const auto& [name, value] : driver.env) driverVars.push_back(name + "=" + value);
  for (const std::string* v : {&worldVar, &reportVar, &tmpVar}) env.push_back(const_cast<char*>(v->c_str()));
  for (const std::string& v : driverVars) env.push_back(const_cast<char*>(v.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(driver.binary.c_str()), const_cast<char*>("--auto"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, driver.binary.c_str(), &fa, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With this copy still open, the read below would block for good if the helper ended without
  // writing anything.
  close(out[1]);

  char buf[256];
  ASSERT_GT(read(out[0], buf, sizeof buf), 0);  // it is up
  // From here on the output has no reader, so a write raises SIGPIPE or fails with EPIPE. The two
  // commands below make the helper write into it.
  close(out[0]);
  const std::string lines = "{\"id\":1,\"cmd\":\"getState\"}\n{\"id\":2,\"cmd\":\"listDevices\"}\n";
  ASSERT_EQ(write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // The first scan has opened the session by now (libgphoto2 takes longer
  // to open a body, more so under a sanitizer).
  usleep((ebbrin::testing::onGphoto2() ? 3000 : 1000) * 1000);
  close(in[1]);

  int status = 0;
  // Polls for up to 100 times 50 ms, about five seconds, so that a helper that hangs cannot hang
  // the test.
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50 * 1000);
  // If the loop has already reaped the child, this call returns -1, not 0, and the branch is
  // skipped.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "still running";
  }
  // Tells an ordinary exit from death by a signal, which is how an unhandled SIGPIPE would show.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expectNoHandleLeft();
  EXPECT_EQ(closeSessionCalls(stats()), 1);
}

}  // namespace
