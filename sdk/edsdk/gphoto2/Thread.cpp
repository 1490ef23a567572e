// The layer's thread: its loop, the work Ebbrin's calls post to it, the
// counted libgphoto2 objects, libgphoto2's log, and SDK start and stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>

#include "Internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace edgp {

namespace {

std::thread::id g_threadId;

struct Objects {
  std::mutex m;
  std::array<long, kGpKinds> made{};
  std::array<long, kGpKinds> freed{};
  std::array<std::set<const void*>, kGpKinds> live;
  long badFrees = 0;
  long bulkCallsLogged = 0;
};

Objects& objects() {
  static Objects o;
  return o;
}

// The layer's thread only.
unsigned g_lastResponse = 0;
int g_watches = 0;  // ResponseWatch objects alive

// How long the loop rests when no body is open (a body in session is waited
// on inside libgphoto2 instead).
constexpr auto kIdleRest = std::chrono::milliseconds(100);

// "… (0x2019)" at the end of libgphoto2's error line.
void errorLine(GPLogLevel, const char*, const char* text, void*) {
  const char* open = std::strrchr(text, '(');
  unsigned code = 0;
  if (open && std::sscanf(open, "(0x%4x)", &code) == 1) g_lastResponse = code;
}

void debugLine(GPLogLevel, const char* domain, const char* text, void*) {
  forwardLog(std::string("gphoto2 ") + domain + ": " + text);
}

int g_errorFunc = -1;
int g_debugFunc = -1;

// The text of libgphoto2's last error message on the layer's context. Only a
// failed step sends one, so it costs nothing while data moves.
std::string g_contextError;

void contextError(GPContext*, const char* text, void*) { g_contextError = text ? text : ""; }

std::string temporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// One pass over the bodies in session: the events each has queued, polled
// once (libgphoto2 is never asked to wait: it would sleep and poll again
// inside, deaf to the calls posted meanwhile), and a live-view frame when
// one is due. When the next pass is due: a poll interval on, sooner when a
// frame is due before that.
Clock::time_point serviceBodies(Layer& l) {
  std::vector<std::shared_ptr<Body>> open;
  {
    Lock lk(l.m);
    for (const auto& b : l.bodies)
      if (b->camera) open.push_back(b);
  }
  const auto start = Clock::now();
  auto next = start + std::chrono::milliseconds(kEventWaitMs);
  for (const auto& b : open) {
    if (!b->camera) continue;
    if (!drainEvents(l, b)) continue;
    pullFrame(l, b);
    std::optional<Clock::time_point> frameDue;
    {
      Lock lk(l.m);
      if (b->evfWanted && b->session) frameDue = std::max(b->nextFrameAt, b->darkUntil);
    }
    next = std::min(next, start + std::chrono::milliseconds(eventWaitMs(start, frameDue)));
  }
  return next;
}

bool anyOpen(Layer& l) {
  for (const auto& b : l.bodies)
    if (b->camera) return true;
  return false;
}

void startLibrary(Layer& l) {
  l.context = GP(gp_context_new);
  made(GpKind::Context, l.context);
  GP(gp_context_set_error_func, l.context, contextError, nullptr);
  GP(gp_port_info_list_new, &l.ports);
  made(GpKind::PortList, l.ports);
  GP(gp_port_info_list_load, l.ports);
  GP(gp_abilities_list_new, &l.abilities);
  made(GpKind::Abilities, l.abilities);
  GP(gp_abilities_list_load, l.abilities, l.context);
  updateLogFunctions();
}

void stopLibrary(Layer& l) {
  std::vector<std::shared_ptr<Body>> bodies;
  {
    Lock lk(l.m);
    bodies = l.bodies;
  }
  for (const auto& b : bodies) {
    if (b->camera) closeCamera(l, *b);
    dropSpool(l, *b);
  }
  if (g_debugFunc >= 0) GP(gp_log_remove_func, g_debugFunc);
  g_debugFunc = -1;
  freed(GpKind::Abilities, l.abilities);
  GP(gp_abilities_list_free, l.abilities);
  freed(GpKind::PortList, l.ports);
  GP(gp_port_info_list_free, l.ports);
  freed(GpKind::Context, l.context);
  GP(gp_context_unref, l.context);
  l.abilities = nullptr;
  l.ports = nullptr;
  l.context = nullptr;
}

void loop() {
  Layer& l = L();
  g_threadId = std::this_thread::get_id();
#if defined(__SANITIZE_ADDRESS__)
  // libgphoto2 2.5.30 leaks on its own, in camera drivers and port modules
  // it unloads before the leak check could name them (a widget per setting
  // written, its USB device lists): what this thread allocates is not
  // leak-checked. The layer's own libgphoto2 objects are counted instead
  // (made and freed through Thread.cpp's wrappers, checked by the tests).
  __lsan_disable();
#endif
  startLibrary(l);
  Clock::time_point nextPass{};
  for (;;) {
    std::deque<std::function<void()>> work;
    bool detectNow = false;
    {
      Lock lk(l.m);
      // Rests until the next pass over the bodies in session (or a while
      // when none is open), woken at once by a posted call.
      const auto until = anyOpen(l) ? nextPass : Clock::now() + kIdleRest;
      l.cv.wait_until(lk, until, [&] { return l.stop || !l.tasks.empty() || l.detectWanted; });
      if (l.stop) break;
      work.swap(l.tasks);
      detectNow = l.detectWanted;
      l.detectWanted = false;
    }
    for (auto& fn : work) fn();
    if (detectNow) detect(l);
    if (Clock::now() >= nextPass) nextPass = serviceBodies(l);
  }
  // Work posted after the stop is still answered, so no caller waits for ever.
  std::deque<std::function<void()>> left;
  {
    Lock lk(l.m);
    left.swap(l.tasks);
  }
  for (auto& fn : left) fn();
  stopLibrary(l);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  g_threadId = std::thread::id();
}

}  // namespace

Layer& L() {
  static Layer layer;
  return layer;
}

const char* kindName(GpKind kind) {
  static const char* const names[kGpKinds] = {"camera", "file", "widget", "list",
                                              "context", "port list", "abilities"};
  return names[static_cast<std::size_t>(kind)];
}

void requireLayerThread(const char* call) {
  if (g_threadId != std::thread::id() && std::this_thread::get_id() == g_threadId) return;
  std::fprintf(stderr, "edsdk_gphoto2: %s called off the layer's thread\n", call);
  std::abort();
}

void made(GpKind kind, const void* object) {
  if (!object) return;
  Objects& o = objects();
  std::lock_guard<std::mutex> hold(o.m);
  const auto k = static_cast<std::size_t>(kind);
  ++o.made[k];
  o.live[k].insert(object);
}

void freed(GpKind kind, const void* object) {
  if (!object) return;
  Objects& o = objects();
  std::lock_guard<std::mutex> hold(o.m);
  const auto k = static_cast<std::size_t>(kind);
  if (o.live[k].erase(object) == 0) {
    ++o.badFrees;
    return;
  }
  ++o.freed[k];
}

Camera* newCamera() {
  Camera* camera = nullptr;
  if (GP(gp_camera_new, &camera) != GP_OK) return nullptr;
  made(GpKind::Camera, camera);
  return camera;
}

void freeCamera(Camera* camera) {
  if (!camera) return;
  freed(GpKind::Camera, camera);
  GP(gp_camera_free, camera);
  keepDescriptorZero();
}

CameraFile* newFile() {
  CameraFile* file = nullptr;
  if (GP(gp_file_new, &file) != GP_OK) return nullptr;
  made(GpKind::File, file);
  return file;
}

CameraFile* newFileFromHandler(CameraFileHandler* handler, void* priv) {
  CameraFile* file = nullptr;
  if (GP(gp_file_new_from_handler, &file, handler, priv) != GP_OK) return nullptr;
  made(GpKind::File, file);
  return file;
}

void freeFile(CameraFile* file) {
  if (!file) return;
  freed(GpKind::File, file);
  GP(gp_file_free, file);
}

CameraList* newList() {
  CameraList* list = nullptr;
  if (GP(gp_list_new, &list) != GP_OK) return nullptr;
  made(GpKind::List, list);
  return list;
}

void freeList(CameraList* list) {
  if (!list) return;
  freed(GpKind::List, list);
  GP(gp_list_free, list);
}

void freeWidget(CameraWidget* widget) {
  if (!widget) return;
  freed(GpKind::Widget, widget);
  GP(gp_widget_free, widget);
}

int readConfig(Camera* camera, CameraWidget** root) {
  *root = nullptr;
  const int r = GP(gp_camera_get_config, camera, root, L().context);
  if (r == GP_OK) made(GpKind::Widget, *root);
  return r;
}

ResponseWatch::ResponseWatch() {
  if (g_watches++ == 0) {
    g_lastResponse = 0;
    g_errorFunc = GP(gp_log_add_func, GP_LOG_ERROR, errorLine, nullptr);
  }
}

ResponseWatch::~ResponseWatch() {
  if (--g_watches > 0) return;
  if (g_errorFunc >= 0) GP(gp_log_remove_func, g_errorFunc);
  g_errorFunc = -1;
  g_lastResponse = 0;
}

unsigned lastResponse() { return g_lastResponse; }

std::string takeContextError() {
  std::string text;
  text.swap(g_contextError);
  return text;
}

void bulkCall() {
  if (g_errorFunc < 0 && g_debugFunc < 0) return;
  Objects& o = objects();
  std::lock_guard<std::mutex> hold(o.m);
  ++o.bulkCallsLogged;
}

void keepDescriptorZero() {
  if (::fcntl(0, F_GETFD) >= 0 || errno != EBADF) return;
  const int fd = ::open("/dev/null", O_RDONLY);
  if (fd > 0) {
    ::dup2(fd, 0);
    ::close(fd);
  }
}

void updateLogFunctions() {
  Layer& l = L();
  bool wanted;
  {
    Lock lk(l.m);
    wanted = l.log != nullptr;
  }
  if (wanted && g_debugFunc < 0) {
    g_debugFunc = GP(gp_log_add_func, GP_LOG_DEBUG, debugLine, nullptr);
  } else if (!wanted && g_debugFunc >= 0) {
    GP(gp_log_remove_func, g_debugFunc);
    g_debugFunc = -1;
  }
}

void forwardLog(const std::string& line) {
  Layer& l = L();
  EdsLogHandler fn;
  void* ctx;
  {
    Lock lk(l.m);
    fn = l.log;
    ctx = l.logCtx;
  }
  if (fn) fn(line.c_str(), ctx);
}

EdsError runOnThread(std::function<EdsError()> fn) {
  Layer& l = L();
  auto task = std::make_shared<std::packaged_task<EdsError()>>(std::move(fn));
  auto answer = task->get_future();
  {
    Lock lk(l.m);
    if (!l.initialized) return EDS_ERR_INTERNAL_ERROR;
    l.tasks.push_back([task] { (*task)(); });
    l.cv.notify_all();
  }
  return answer.get();
}

void post(std::function<void()> fn) {
  Layer& l = L();
  Lock lk(l.m);
  if (!l.initialized) return;
  l.tasks.push_back(std::move(fn));
  l.cv.notify_all();
}

Figures figures() {
  Figures f;
  {
    Layer& l = L();
    Lock lk(l.m);
    f.liveHandles = l.handles.size();
    f.badReleases = l.badReleases;
  }
  Objects& o = objects();
  std::lock_guard<std::mutex> hold(o.m);
  f.made = o.made;
  f.freed = o.freed;
  f.badFrees = o.badFrees;
  f.bulkCallsLogged = o.bulkCallsLogged;
  return f;
}

bool setNetworkCameras(const std::vector<std::string>& addresses) {
  std::vector<std::string> ports;
  for (const std::string& a : addresses) {
    std::string host = a;
    std::string port = "15740";
    if (const auto colon = a.rfind(':'); colon != std::string::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535)
      return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    // libgphoto2's PTP/IP path: the address, the command port, the event port.
    ports.push_back(std::string("ptpip:") + text + ":" + port + ":" + port);
  }
  Layer& l = L();
  Lock lk(l.m);
  l.network = std::move(ports);
  return true;
}

}  // namespace edgp

using namespace edgp;

extern "C" {

EdsError EdsInitializeSDK(void) {
  Layer& l = L();
  // libgphoto2's labels are read in the C locale (its "%g" labels and gettext).
  const char* locale = std::setlocale(LC_ALL, nullptr);
  if (locale && std::strcmp(locale, "C") != 0 && std::strcmp(locale, "POSIX") != 0)
    return EDS_ERR_NOT_SUPPORTED;
  Lock lk(l.m);
  if (l.initialized) return EDS_ERR_OK;
  l.initialized = true;
  l.stop = false;
  l.startedAt = static_cast<std::int64_t>(std::time(nullptr));
  l.spoolDir = temporaryFolder();
  l.detectWanted = true;
  l.thread = std::thread(loop);
  return EDS_ERR_OK;
}

// With TETHER_GPHOTO2_REPORT set, the layer's figures are written there when
// it stops: what an end-to-end run checks after the helper has gone.
static void writeReport() {
  const char* path = std::getenv("TETHER_GPHOTO2_REPORT");
  if (!path || !*path) return;
  const Figures f = figures();
  std::string made, freed;
  for (std::size_t k = 0; k < kGpKinds; ++k) {
    const char* sep = k ? "," : "";
    made += std::string(sep) + "\"" + kindName(static_cast<GpKind>(k)) + "\":" + std::to_string(f.made[k]);
    freed += std::string(sep) + "\"" + kindName(static_cast<GpKind>(k)) + "\":" + std::to_string(f.freed[k]);
  }
  if (FILE* out = std::fopen(path, "w")) {
    std::fprintf(out,
                 "{\"liveHandles\":%zu,\"badReleases\":%zu,\"badFrees\":%ld,\"made\":{%s},\"freed\":{%s}}\n",
                 f.liveHandles, f.badReleases, f.badFrees, made.c_str(), freed.c_str());
    std::fclose(out);
  }
}

EdsError EdsTerminateSDK(void) {
  Layer& l = L();
  std::thread worker;
  {
    Lock lk(l.m);
    if (!l.initialized) return EDS_ERR_INTERNAL_ERROR;
    l.stop = true;
    l.cv.notify_all();
    worker = std::move(l.thread);
  }
  worker.join();
  Lock lk(l.m);
  l.initialized = false;
  l.bodies.clear();
  l.canonPorts.clear();
  l.events.clear();
  l.added = {};
  l.log = nullptr;
  l.logCtx = nullptr;
  lk.unlock();
  writeReport();
  return EDS_ERR_OK;
}

EdsError EdsSetNetworkCameras(const EdsChar* const* addresses, EdsUInt32 count) {
  if (count > 0 && !addresses) return EDS_ERR_INVALID_PARAMETER;
  std::vector<std::string> list;
  for (EdsUInt32 i = 0; i < count; ++i) {
    if (!addresses[i]) return EDS_ERR_INVALID_PARAMETER;
    list.emplace_back(addresses[i]);
  }
  return setNetworkCameras(list) ? EDS_ERR_OK : EDS_ERR_INVALID_PARAMETER;
}

EdsError EdsSetLogHandler(EdsLogHandler handler, EdsVoid* ctx) {
  Layer& l = L();
  {
    Lock lk(l.m);
    l.log = handler;
    l.logCtx = handler ? ctx : nullptr;
  }
  post(updateLogFunctions);
  return EDS_ERR_OK;
}

EdsError EdsGetDriverInfo(EdsDriverInfo* out) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = EdsDriverInfo{};
  struct utsname system {};
  std::string platform = "linux";
  if (::uname(&system) == 0) {
    platform = system.sysname;
    for (char& c : platform) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  copyText(out->szDriver, sizeof out->szDriver, "gphoto2");
  copyText(out->szPlatform, sizeof out->szPlatform, platform);
  return EDS_ERR_OK;
}

}  // extern "C"
