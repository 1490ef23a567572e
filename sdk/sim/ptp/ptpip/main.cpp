// tether-ptpip: serves the simulated bodies of a world file over PTP/IP on
// 127.0.0.1, one port per body, until SIGINT or SIGTERM.
//
//   tether-ptpip [--port N]
//
// The world, control socket and report come from TETHER_SIM_WORLD,
// TETHER_SIM_CONTROL and TETHER_SIM_REPORT, as for the SDK stand-ins. For
// each body one line goes to standard output, "ptpip:127.0.0.1:PORT:PORT",
// as soon as it listens (a body plugged later through the control socket
// gets its line then). --port N: the first body on N, the next on N+1, ...;
// without it the system picks free ports.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ptpsim/ptpip.h"
#include "ptpsim/ptpsim.h"

int main(int argc, char** argv) {
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (!end || *end || port > 65535) {
        std::fprintf(stderr, "tether-ptpip: bad port %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: tether-ptpip [--port N]\n");
      return 2;
    }
  }
  // Signals are taken by sigwait below; a host closing its socket must not end us.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string error;
  auto rig = ptpsim::Rig::fromEnvironment(&error);
  if (!rig) {
    std::fprintf(stderr, "tether-ptpip: %s\n", error.c_str());
    return 1;
  }
  std::mutex out;
  ptpsim::PtpIpServer server(*rig);
  rig->setTransportStats([&server] { return server.stats(); });
  if (!server.start(static_cast<std::uint16_t>(port), &error, [&out](const std::string&, const std::string& path) {
        std::lock_guard<std::mutex> g(out);
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
      })) {
    std::fprintf(stderr, "tether-ptpip: %s\n", error.c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  rig.reset();  // writes the report, the server's figures with it
  return 0;
}
