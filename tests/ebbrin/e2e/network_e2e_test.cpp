// A Canon body on the network (--network-camera), served over PTP/IP by
// tether-ptpip: found, opened, closed and opened again by the libgphoto2
// program, which keeps reading its commands although libgphoto2 closes
// descriptor 0 whenever it ends a PTP/IP connection.
#include <gtest/gtest.h>

#include <string>

#include "CanonWorld.h"
#include "Driver.h"
#include "helper_process.h"
#include "host_session.h"

namespace ebbrin::testing {
namespace {

using namespace std::chrono_literals;

// Runs two processes: a server that offers one simulated body on a loopback port, and the helper,
// which is pointed at that port and driven through HostSession. The server's first output line
// supplies the port, so it must be up before the helper's arguments can be built. The session is
// then opened and closed repeatedly, and a final getState shows that commands still reach the
// helper after the connections have ended. The test is skipped on the simulated SDK and in builds
// without the server.
TEST(NetworkE2E, ANetworkBodyIsOpenedClosedAndOpenedAgainAndCommandsStillArrive) {
  if (!onGphoto2()) GTEST_SKIP() << "the simulated SDK has no network bodies";
#ifndef TETHER_PTPIP_BIN
  GTEST_SKIP() << "no tether-ptpip in this build";
#else
  testsupport::TempDir tmp;
  testsupport::HelperProcess server;
  testsupport::SpawnOptions serverOptions;
  serverOptions.binary = TETHER_PTPIP_BIN;
  // This world, with the body in it, belongs to the server; the helper gets an empty one below, so
  // the body it announces can only have come over the network.
  serverOptions.env = {{"TETHER_SIM_WORLD", testsupport::writeJsonFile(tmp.file("body.json"), worldWith({body()}))},
                       {"TETHER_SIM_CONTROL", tmp.file("ptpip.sock")},
                       {"TETHER_SIM_REPORT", tmp.file("ptpip-report.json")}};
  ASSERT_TRUE(server.start(serverOptions));
  const auto served = server.readLine(10s);
  // The optional is tested before it is dereferenced, so a server that printed nothing fails with
  // "nothing" as the message.
  ASSERT_TRUE(served && served->rfind("ptpip:127.0.0.1:", 0) == 0) << served.value_or("nothing");
  const std::string port = served->substr(served->rfind(':') + 1);
  const std::string id = "canon-ptpip:127.0.0.1:" + port + ":" + port;

  testsupport::HostSession host;
  testsupport::SpawnOptions options;
  options.args = {"--network-camera", "localhost:" + port, "--download-dir", tmp.file("fallback")};
  options.env = {{"TETHER_SIM_WORLD", testsupport::writeJsonFile(tmp.file("usb.json"), emptyWorld())},
                 {"TETHER_SIM_REPORT", tmp.file("report.json")}};
  options.unsetEnv = {"TETHER_SIM_CONTROL"};
  useDriver(options, tmp);
  ASSERT_TRUE(host.start(options)) << host.error();
  const auto added = host.event("deviceAdded");
  ASSERT_TRUE(added) << host.error();
  EXPECT_EQ((*added)["device"]["id"], id);
  EXPECT_EQ((*added)["device"]["transport"], "ptpip");

  // Two full open and close rounds and a last open, so connections have ended twice before
  // getState, and the state must then be "ready".
  for (const char* cmd : {"openSession", "closeSession", "openSession", "closeSession", "openSession"}) {
    SCOPED_TRACE(cmd);
    const auto result = host.command({{"cmd", cmd}, {"deviceId", id}});
    ASSERT_TRUE(result) << host.error();
    EXPECT_EQ((*result)["ok"], true) << result->dump();
  }
  const auto state = host.command({{"cmd", "getState"}});
  ASSERT_TRUE(state) << "the helper no longer reads its commands: " << host.error();
  EXPECT_EQ((*state)["state"], "ready") << state->dump();
  // The helper has to exit before its report is checked on the next line.
  EXPECT_EQ(host.shutdown(), std::optional<int>(0)) << host.error();
  expectLayerClean(tmp, tmp.file("report.json"));
#endif
}

}  // namespace
}  // namespace ebbrin::testing
