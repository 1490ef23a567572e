// The SCRSDK entry points on libgphoto2: start and stop of the layer's
// thread, its periodic work, and libgphoto2's log.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstring>

#include "crsdk/CrSdk.h"
#include "layer.h"
#include "objects.h"
#include "worker.h"

namespace crgp::detail {

namespace {

constexpr std::uint32_t kVersion = 0x01000000;  // 1.00.00
constexpr int kStartWaitMs = 20000;
constexpr auto kPollIdle = std::chrono::milliseconds(1000);
constexpr auto kPollInSession = std::chrono::milliseconds(2000);
constexpr auto kSnapshotEvery = std::chrono::milliseconds(1000);
// A body counts as watched for this long after the last liveViewImage call, which stamps
// liveViewAsked. A host that asks less often gets frames pulled only in the ticks that follow a
// request.
constexpr auto kLiveViewKeep = std::chrono::milliseconds(100);

// libgphoto2's log function, registered only while a LogWatch lives and
// the host reads the lines; image calls made while one was registered.
int g_logId = -1;
// Watches may nest; only the outermost one adds and removes the log function.
int g_logWatches = 0;
// Atomic, as accounting() reads it from whichever thread calls it, without L.m.
std::atomic<long> g_imageCallsLogged{0};

void onGphotoLog(GPLogLevel, const char* domain, const char* text, void*) {
  std::string line = domain ? domain : "";
  line += ": ";
  line += text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  logLine(line.c_str());
}

// The layer's periodic work; how long the thread may sleep afterwards.
int tick() {
  Layer& L = Layer::get();
  // The thread starts ticking before startOnThread has run, and without a context there is nothing
  // to work with yet.
  if (!L.ctx) return 50;
  const auto now = std::chrono::steady_clock::now();
  // Handles are collected, not Body pointers: the calls below may drop a body, so each step looks
  // its own up again.
  std::vector<CrDeviceHandle> open;
  for (auto& b : L.bodies)
    if (b->camera && b->session) open.push_back(b->session);
  if (now >= L.nextPoll) {
    // Loading the camera drivers' abilities takes a while: it is the first
    // tick's work, not Init's.
    if (!L.abilities) L.abilities = makeAbilities();
    pollBodies();
    L.nextPoll = now + (open.empty() ? kPollIdle : kPollInSession);
  }
  const bool snapshot = L.snapshotDue || now >= L.nextSnapshot;
  bool busy = false;  // events came: no rest
  // The longest rest allowed; a watched body shortens it below to the time its next frame is due.
  auto rest = std::chrono::milliseconds(open.empty() ? 50 : kEventRestMs);
  for (CrDeviceHandle h : open) {
    auto s = sessionOf(h);
    bool watched = false;
    if (s) {
      std::lock_guard<std::mutex> g(L.m);
      // Read under the lock because callers write liveViewAsked. A refused live view is not pulled
      // again, however often the host asks.
      watched = !s->liveViewRefused && now - s->liveViewAsked < kLiveViewKeep;
    }
    if (Body* b = bodyOfSession(h)) busy |= pumpEvents(*b, watched ? kWatchedEventWaitMs : kIdleEventWaitMs);
    if (Body* b = bodyOfSession(h); b && snapshot) refreshSnapshot(*b);
    if (Body* b = bodyOfSession(h); b && watched) {
      const auto at = std::chrono::steady_clock::now();
      if (at >= b->nextFrame) {
        pullFrame(*b);
        // In step with the last pull; a pull late by a whole interval
        // starts the step again.
        b = bodyOfSession(h);
        // With an interval of 40 ms, say, and a frame due at 100, a pull at 110 sets the next to
        // 140, so small delays do not add up. A pull at 150 sets 190, not a time already past.
        if (b) b->nextFrame = b->nextFrame + kFrameInterval > at ? b->nextFrame + kFrameInterval : at + kFrameInterval;
      }
      if (b) {
        // Rounded up, so the thread does not wake a fraction of a millisecond early and find the
        // frame not yet due. A frame already due gives a negative time, which is raised to 0.
        const auto due = std::chrono::ceil<std::chrono::milliseconds>(b->nextFrame - std::chrono::steady_clock::now());
        rest = std::min(rest, std::max(due, std::chrono::milliseconds(0)));
      }
    }
  }
  // Marked done after all open bodies were read, so one due time serves them all.
  if (snapshot) {
    L.snapshotDue = false;
    L.nextSnapshot = now + kSnapshotEvery;
  }
  return busy ? 0 : static_cast<int>(rest.count());
}

void startOnThread() {
  Layer& L = Layer::get();
  L.ctx = makeContext();
  // The first detection comes with the first tick, so that Init (and the
  // host's ready line) does not wait for bodies to open.
  L.nextPoll = std::chrono::steady_clock::now();
}

// Bodies go first, from the back, as closing a camera still needs the context. Null pointers are
// fine for the drop functions, so this also works after a start that never finished.
void stopOnThread() {
  Layer& L = Layer::get();
  while (!L.bodies.empty()) {
    Body& b = *L.bodies.back();
    if (b.session && b.camera) drainEvents(b);
    // drainEvents may already have removed this body, so it is dropped only if it is still the
    // last one.
    if (!L.bodies.empty() && &b == L.bodies.back().get()) dropBody(b);
  }
  dropAbilities(L.abilities);
  dropContext(L.ctx);
  L.abilities = nullptr;
  L.ctx = nullptr;
}

}  // namespace

// Not deleted, so the thread and late callers can still use it while the process exits.
Layer& Layer::get() {
  static Layer& l = *new Layer;
  return l;
}

std::uint32_t layerVersion() { return kVersion; }

LogWatch::LogWatch() {
  if (g_logWatches++ > 0) return;
  Layer& L = Layer::get();
  bool sink;
  {
    // The lock covers only the read of the sink: onGphotoLog takes L.m itself through logLine.
    std::lock_guard<std::mutex> g(L.m);
    sink = L.logSink != nullptr;
  }
  if (sink) g_logId = GP(gp_log_add_func(GP_LOG_DEBUG, onGphotoLog, nullptr));
}

LogWatch::~LogWatch() {
  if (--g_logWatches > 0) return;
  if (g_logId >= 0) (void)GP(gp_log_remove_func(g_logId));
  g_logId = -1;
}

void noteImageCall() {
  if (g_logId >= 0) ++g_imageCallsLogged;
}

long imageCallsLogged() { return g_imageCallsLogged.load(); }

// Makes sure descriptor 0 is taken, and returns true only if it was closed. Otherwise the next
// file or socket opened would get number 0 and pass for standard input.
bool restoreInput() {
  if (::fcntl(0, F_GETFD) != -1 || errno != EBADF) return false;
  // open gives the lowest free number, normally 0 here; if another thread took 0 meanwhile, dup2
  // puts /dev/null there.
  int fd = ::open("/dev/null", O_RDONLY);
  if (fd > 0) {
    ::dup2(fd, 0);
    ::close(fd);
  }
  return true;
}

// The handler is copied under the lock and called without it, so it may itself call SetLogHandler.
void logLine(const char* text) {
  Layer& L = Layer::get();
  void (*sink)(const char*, void*) = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> g(L.m);
    sink = L.logSink;
    context = L.logContext;
  }
  if (sink) sink(text, context);
}

}  // namespace crgp::detail

namespace SCRSDK {

using namespace crgp::detail;

bool Init(std::uint32_t) {
  Layer& L = Layer::get();
  {
    std::lock_guard<std::mutex> g(L.m);
    if (L.up) return true;
  }
  // libgphoto2's labels and number formats are read in the C locale.
  const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
  // decimal() prints with "%g", which follows the locale: with a decimal comma, 2.8 would be
  // written as "2,8". The locale is only checked, as changing it would affect the whole process.
  if (numeric && std::strcmp(numeric, "C") != 0 && std::strcmp(numeric, "POSIX") != 0) return false;
  (void)restoreInput();
  if (!worker().start(tick)) return false;
  // If the start fails or takes too long, the thread is stopped again and `up` stays false, so
  // Init can be called anew.
  if (!worker().call(startOnThread, kStartWaitMs)) {
    worker().stop(stopOnThread);
    return false;
  }
  std::lock_guard<std::mutex> g(L.m);
  L.up = true;
  return true;
}

bool Release() {
  Layer& L = Layer::get();
  {
    // Sessions are closed first, so callers get a disconnected error from here on. The lock must
    // be free before the stop, as the thread's last work may need it.
    std::lock_guard<std::mutex> g(L.m);
    if (!L.up) return false;
    L.up = false;
    for (auto& [h, s] : L.sessions) s->state = SessionState::Closed;
  }
  worker().stop(stopOnThread);
  // Declared before the lock, so the arrays not yet released by the host are freed after it is let
  // go.
  std::map<const void*, std::unique_ptr<Owned>> owned;
  std::lock_guard<std::mutex> g(L.m);
  L.entries.clear();
  L.sessions.clear();
  owned.swap(L.owned);
  return true;
}

std::uint32_t GetSDKVersion() { return kVersion; }

const char* GetPlatformName() {
  static const std::string name = [] {
    struct utsname u {};
    std::string n = ::uname(&u) == 0 ? u.sysname : "unknown";
    // The cast to unsigned char is needed, as tolower is undefined for negative char values.
    // "Linux" becomes "linux".
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
  }();
  return name.c_str();
}

void SetLogHandler(void (*handler)(const char* text, void* context), void* context) {
  Layer& L = Layer::get();
  // Handler and context change together under the lock, so logLine cannot pair one with the
  // other's predecessor. A null handler turns logging off.
  std::lock_guard<std::mutex> g(L.m);
  L.logSink = handler;
  L.logContext = context;
}

CrError AddNetworkCamera(const char* address) {
  if (!address || !*address) return CrError_InvalidParameter;
  std::string host = address, port = "15740";
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  // The order matters: stoul is reached only with one to five digits, so it neither throws nor
  // overflows. "cam:15741" becomes "ptpip:cam:15741:15741", "cam" gets the default port, and
  // "cam:" is refused.
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) == 0 || std::stoul(port) > 65535)
    return CrError_InvalidParameter;
  Layer& L = Layer::get();
  std::lock_guard<std::mutex> g(L.m);
  // One port for both channels.
  L.networkCameras.push_back("ptpip:" + host + ":" + port + ":" + port);
  return CrError_None;
}

CrError EnumCameraObjects(ICrEnumCameraObjectInfo** list, std::uint8_t) { return enumerate(list); }

ICrCameraObjectInfo* CreateCameraObjectInfo(const char* name, const char* model, std::uint16_t usbPid,
                                            const std::uint8_t* id, std::uint32_t idSize, std::uint32_t idType,
                                            std::uint32_t connectionStatus, const char* adaptorName,
                                            std::uint32_t pairingNecessity, std::uint32_t sshSupport) {
  return createInfo(name, model, usbPid, id, idSize, idType, connectionStatus, adaptorName, pairingNecessity,
                    sshSupport);
}

CrError Connect(ICrCameraObjectInfo* info, IDeviceCallback* callback, CrDeviceHandle* handle, std::uint32_t,
                std::uint32_t, const char*, const char*, const char*, std::uint32_t) {
  return connect(info, callback, handle);
}

CrError Disconnect(CrDeviceHandle handle) { return disconnect(handle); }
CrError ReleaseDevice(CrDeviceHandle handle) { return releaseDevice(handle); }

CrError GetSelectDeviceProperties(CrDeviceHandle handle, std::uint32_t codeCount, const std::uint32_t* codes,
                                  CrDeviceProperty** properties, std::int32_t* count) {
  return getProperties(handle, codeCount, codes, properties, count);
}

// The handle is not needed: the array is found by its address, so it can be released after its
// session has ended.
CrError ReleaseDeviceProperties(CrDeviceHandle, CrDeviceProperty* properties) {
  return releaseProperties(properties);
}

CrError SetDeviceProperty(CrDeviceHandle handle, CrDeviceProperty* property) {
  return setProperty(handle, property);
}

CrError GetLiveViewImageInfo(CrDeviceHandle handle, CrImageInfo* info) { return liveViewInfo(handle, info); }
CrError GetLiveViewImage(CrDeviceHandle handle, CrImageDataBlock* block) { return liveViewImage(handle, block); }

CrError SendCommand(CrDeviceHandle handle, std::uint32_t commandId, std::uint32_t param) {
  return sendCommand(handle, commandId, param);
}

CrError SetSaveInfo(CrDeviceHandle handle, const char* path, const char* prefix, std::int32_t) {
  return setSaveInfo(handle, path, prefix);
}

}  // namespace SCRSDK
