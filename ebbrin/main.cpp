// Ebbrin's entry: options, signals, the input reader and the main loop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "CanonAdapter.h"
#include "Options.h"

using namespace ebbrin;

namespace {

// Process-wide; kept until the process exits (the reader may still be blocked
// on standard input when the main thread returns).
CanonAdapter* g_adapter = nullptr;
StopFlag* g_stopFlag = nullptr;

void requestStop() {
  g_stopFlag->set();
  g_adapter->wakeup.notify();
}

// Takes SIGINT and SIGTERM (blocked in every thread) off the process and
// turns each into a stop request.
void signalWatcher(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) requestStop();
  }
}

void queueLine(std::string line, std::vector<std::string>& lines) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.empty()) lines.push_back(std::move(line));
}

// Reads standard input; every complete line already received is queued
// before the main loop is woken. End of input or a read error stops the helper.
void inputReader() {
  std::string pending;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      queueLine(pending.substr(start, nl - start), lines);
    }
    pending.erase(0, start);
    g_adapter->enqueueCommands(std::move(lines));
  }
  std::vector<std::string> last;
  queueLine(std::move(pending), last);  // a final line without its LF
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

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  g_adapter = new CanonAdapter(parseArguments(args, std::cerr));
  g_stopFlag = new StopFlag();

  // Block the stop signals in this thread before any other thread exists, so
  // every thread inherits the mask and only the watcher receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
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
