// Start-up, the command loop on the main thread, the signal path and the
// process's ends.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dwellan.h"
#include "spool.h"
#include "state.h"
#include "wire.h"

namespace dwellan {

namespace {

std::atomic<bool> g_sdkUp{false};
std::atomic<long> g_startParent{0};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

// Bounds the teardown after a termination signal.
void onAlarm(int) { ::_exit(0); }

// The one thread that receives SIGTERM, SIGHUP and SIGINT (blocked in every
// other thread), so the teardown runs outside signal context.
void onSignalThread() {
  sigset_t set = terminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  ::alarm(5);
  if (g_sdkUp.load()) {
    endProcess();
  } else {
    closeOutput();
  }
  exitNow(0);
}

void startDetached(void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (...) {
    exitNow(1);
  }
}

void sdkLogLine(const char* text, void*) { wireLog("debug", text ? text : ""); }

// Commands are read from a copy of descriptor 0, which then holds /dev/null:
// an SDK that closes descriptor 0 (libgphoto2 2.5.30 does on ending a PTP/IP
// link) cannot cut the command stream, nor hand its number to another file.
std::FILE* commandInput() {
  int in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return stdin;
  int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nul < 0 || ::dup2(nul, 0) < 0) {
    if (nul >= 0) ::close(nul);
    ::close(in);
    return stdin;
  }
  ::close(nul);
  std::FILE* input = ::fdopen(in, "r");
  return input ? input : stdin;
}

}  // namespace

void releaseSdk() {
  if (closeSdkUse()) {
    g_sdkUp = false;
    (void)SCRSDK::Release();
  }
}

void endProcess(std::string_view lastLine) {
  g_ending = true;
  // The host hears of live view's end before the last line.
  (void)endLiveView(kLiveViewExitReason);
  closeOutput(lastLine);
  teardownAndRelease();
  releaseSdk();
}

void setStartParent(long ppid) { g_startParent = ppid; }

bool hostGone(long startParent, long parent) {
  if (startParent < 0) return false;
  // Orphans are adopted by init, or on Linux by the nearest subreaper; a
  // host that is process 1 itself (as in a container) is still there.
  if (startParent != 0 && parent != startParent) return true;
  return parent == 1 && startParent != 1;
}

bool parentGone() { return hostGone(g_startParent.load(), static_cast<long>(::getppid())); }

void exitNow(int status) {
  (void)endLiveView(kLiveViewExitReason);
  std::fflush(stdout);
  ::_exit(status);
}

int runMain(int argc, char** argv) {
  bool verbose = false;
  std::vector<std::string> networkCameras;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verbose") verbose = true;
    else if (arg == "--network-camera" && i + 1 < argc) networkCameras.emplace_back(argv[++i]);
  }

  // 1. Termination signals: blocked here, before any other thread exists
  //    (the SDK's included), and awaited by one thread of their own.
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction alarmAction {};
  alarmAction.sa_handler = onAlarm;
  sigemptyset(&alarmAction.sa_mask);
  sigaction(SIGALRM, &alarmAction, nullptr);
  // A host that closed our output must not kill us on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  startDetached(onSignalThread);

  // 2.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // 3. The spool directory, private to the user.
  const char* tmpdir = std::getenv("TMPDIR");
  const SpoolStatus spool = useSpoolDir(spoolDirPath(tmpdir, static_cast<long>(::getpid())));
  if (spool == SpoolStatus::unsafe) {
    wireLog("error", "spool directory " + g_spoolDir +
                         " exists and is not a private directory of this user; refusing to use it");
    return 1;
  }
  setStartParent(static_cast<long>(::getppid()));

  std::FILE* input = commandInput();
  if (verbose) SCRSDK::SetLogHandler(sdkLogLine, nullptr);
  std::vector<std::string> refusedCameras;
  for (const auto& address : networkCameras)
    if (SCRSDK::AddNetworkCamera(address.c_str()) != 0) refusedCameras.push_back(address);

  // 4.-6.
  if (!SCRSDK::Init(0)) {
    emitLine(kInitFailedLine);
    return 1;
  }
  g_sdkUp = true;
  emitLine(readyLine(SCRSDK::GetPlatformName()));
  std::uint32_t v = SCRSDK::GetSDKVersion();
  wireLog("info", format("CrSDK %u.%02u.%02u (helper pid %d)", v >> 24, (v >> 16) & 0xFFu,
                         (v >> 8) & 0xFFu, static_cast<int>(::getpid())));
  for (const auto& address : refusedCameras)
    wireLog("warn", "network camera " + address + " cannot be used by this build");
  if (spool == SpoolStatus::missing) {
    wireLog("error", "cannot create the spool directory " + g_spoolDir +
                         "; no photo can reach the host until it exists");
  } else {
    // Photos an earlier process announced but the host never fetched.
    adoptEarlierSpools(tmpdir ? tmpdir : "/tmp");
  }

  // 7.
  startDetached(maintenanceLoop);
  startDetached(ptpcameradSuppressor);

  // 8. One command at a time, each run to completion.
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t got;
  while ((got = ::getline(&buf, &cap, input)) >= 0) {
    std::string line(buf, static_cast<std::size_t>(got));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (auto status = handleLine(line)) {
      std::free(buf);
      // shutdown has already torn down and released; the other statuses end at once.
      exitNow(*status);
    }
  }
  std::free(buf);
  endProcess();
  // The maintenance and suppressor threads are detached and still running:
  // end here rather than return, so that no global they use is destroyed
  // under their feet.
  exitNow(0);
}

}  // namespace dwellan
