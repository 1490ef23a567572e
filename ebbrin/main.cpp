// Ebbrin's entry: options, signals, the input reader and the main loop.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CanonAdapter.h"
#include "LineReader.h"
#include "Options.h"

using namespace ebbrin;

namespace {

// Process-wide; kept until the process exits (the reader may still be blocked
// on standard input when the main thread returns).
CanonAdapter* g_adapter = nullptr;
StopFlag* g_stopFlag = nullptr;
// Where commands are read from: standard input, moved off descriptor 0.
int g_input = STDIN_FILENO;

// A driver library may close descriptor 0 behind our back (libgphoto2 does
// when it ends a network connection). The command stream is moved to a
// descriptor of its own and 0 is left pointing at /dev/null, so such a close
// can never cut it; the SDK layer puts /dev/null back if 0 goes.
int moveStandardInput() {
  const int moved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return STDIN_FILENO;
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) {
    ::close(moved);
    return STDIN_FILENO;
  }
  if (null != STDIN_FILENO) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  return moved;
}

void requestStop() {
  g_stopFlag->set();
  g_adapter->wakeup.notify();
}

// Bounds the way out after a stop signal, whatever the main thread is blocked on.
void onAlarm(int) { ::_exit(0); }

// Takes SIGINT, SIGTERM and SIGHUP (blocked in every thread) off the process
// and turns each into a stop request. The teardown that follows has about
// 5 s; a write to a host that stopped reading can hold it up no longer.
void signalWatcher(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) {
      ::alarm(5);
      requestStop();
    }
  }
}

// Reads standard input; every complete line already received is queued
// before the main loop is woken. While the command queue is full nothing more
// is read, so a host that sends faster than commands are answered waits.
// End of input or a read error stops the helper.
void inputReader() {
  LineFramer framer;
  char chunk[64 * 1024];
  for (;;) {
    g_adapter->waitForCommandRoom();
    const ssize_t n = ::read(g_input, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::vector<std::string> lines;
    framer.feed(std::string_view(chunk, static_cast<std::size_t>(n)), lines);
    g_adapter->enqueueCommands(std::move(lines));
  }
  std::vector<std::string> last;
  framer.finish(last);
  g_adapter->enqueueCommands(std::move(last));
  requestStop();
}

void pump() {
  if (g_adapter->sdkLoaded) EdsGetEvent();
  g_adapter->drainCallbacks();
  g_adapter->drainCommands();
  g_adapter->tick();
}

}  // namespace

int main(int argc, char** argv) {
  // A host that goes away must not kill us before teardown: writes to a
  // closed pipe fail with EPIPE instead of raising SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  g_input = moveStandardInput();

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  g_adapter = new CanonAdapter(parseArguments(args, std::cerr));
  g_stopFlag = new StopFlag();

  // Block the stop signals in this thread before any other thread exists, so
  // every thread inherits the mask and only the watcher receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  struct sigaction alarmAction {};
  alarmAction.sa_handler = onAlarm;
  sigemptyset(&alarmAction.sa_mask);
  sigaction(SIGALRM, &alarmAction, nullptr);
  std::thread(signalWatcher, stopSignals).detach();

  if (!g_adapter->start()) {
    g_adapter->teardown();
    return 1;
  }

  std::thread(inputReader).detach();

  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  for (;;) {
    g_adapter->wakeup.waitFor(g_adapter->loopWait(std::chrono::milliseconds(50)));
    pump();
    if (g_adapter->shouldExit) break;
    if (g_stopFlag->isSet()) {
      pump();
      break;
    }
  }

  g_adapter->teardown();
  return 0;
}
