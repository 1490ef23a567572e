// The shutter and the photos: libgphoto2 fetches a Sony photo inside its
// event wait; the layer copies it into the spool under a name of its own,
// flushed, then raises OnCompleteDownload as the stand-in delivers.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "layer.h"
#include "objects.h"
#include "worker.h"

namespace crgp::detail {

namespace {

// Writes a photo into the spool: a hidden file first, named for good once
// its content (and so its extension) is known. Keeps its own error, which
// libgphoto2 may ignore.
class SpoolWriter {
 public:
  SpoolWriter(std::string dir, std::string base) : dir_(std::move(dir)), base_(std::move(base)) {
    temp_ = dir_ + "/." + base_ + ".part";
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) error_ = errno;
  }
  ~SpoolWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  static CameraFileHandler* handler() {
    static CameraFileHandler h = {&SpoolWriter::size, &SpoolWriter::read, &SpoolWriter::write};
    return &h;
  }

  int error() const { return error_; }

  // Flushes the file, gives it its name (never one in use) and returns its
  // path; empty on failure.
  std::string finish() {
    if (error_ || fd_ < 0) return {};
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      error_ = errno;
      fd_ = -1;
      return {};
    }
    fd_ = -1;
    const std::string ext = extension();
    for (int k = 0; k < 1000; ++k) {
      std::string path = dir_;
      path.append("/").append(base_);
      if (k) path.append("_").append(std::to_string(k));
      path.append(ext);
      if (::link(temp_.c_str(), path.c_str()) == 0) {
        ::unlink(temp_.c_str());
        temp_.clear();
        syncDir();
        return path;
      }
      if (errno != EEXIST) break;
    }
    error_ = errno ? errno : EEXIST;
    return {};
  }

 private:
  static int size(void* priv, std::uint64_t* size) {
    *size = static_cast<SpoolWriter*>(priv)->written_;
    return GP_OK;
  }
  static int read(void*, unsigned char*, std::uint64_t*) { return GP_ERROR_NOT_SUPPORTED; }
  static int write(void* priv, unsigned char* data, std::uint64_t* len) {
    auto* w = static_cast<SpoolWriter*>(priv);
    if (w->fd_ < 0 || w->error_) return GP_ERROR_OS_FAILURE;
    if (w->written_ == 0) w->head_.assign(reinterpret_cast<const char*>(data), std::min<std::uint64_t>(*len, 16));
    std::uint64_t done = 0;
    while (done < *len) {
      ssize_t n = ::write(w->fd_, data + done, *len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        w->error_ = n < 0 ? errno : ENOSPC;
        return w->error_ == ENOSPC ? GP_ERROR_NO_SPACE : GP_ERROR_OS_FAILURE;
      }
      done += static_cast<std::uint64_t>(n);
    }
    w->written_ += done;
    return GP_OK;
  }

  // By the first bytes: JPEG, HEIF, else Sony RAW.
  std::string extension() const {
    if (head_.size() >= 3 && head_.compare(0, 3, "\xFF\xD8\xFF") == 0) return ".JPG";
    if (head_.size() >= 12 && head_.compare(4, 4, "ftyp") == 0) return ".HIF";
    return ".ARW";
  }

  void syncDir() const {
    int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    (void)::fsync(d);
    ::close(d);
  }

  std::string dir_, base_, temp_, head_;
  int fd_ = -1;
  int error_ = 0;
  std::uint64_t written_ = 0;
};

// A photo libgphoto2 has fetched: into the spool when the session has one,
// and libgphoto2's copy freed whatever happens. False when the body is gone.
// `fetchMs`: the event wait that brought it (libgphoto2 reads the whole
// photo inside it).
bool deliver(Body& body, const CameraFilePath& path, long fetchMs) {
  Layer& L = Layer::get();
  const CrDeviceHandle handle = body.session;
  auto session = sessionOf(handle);
  std::string dir, base;
  {
    std::lock_guard<std::mutex> g(L.m);
    if (session && session->state == SessionState::Connected && session->saveInfo) {
      char number[16];
      std::snprintf(number, sizeof number, "%04u", ++session->photos);
      dir = session->saveDir;
      base = (session->prefix.empty() ? std::string("DSC") : session->prefix) + "_" + session->stamp + "_" + number;
    }
  }
  if (!body.releaseOpen) {
    body.releaseOpen = true;
    if (!dir.empty()) raise(handle, [](IDeviceCallback* cb) { cb->OnWarning(CrWarning_ShutterFired); });
  }
  std::string written;
  int r = GP_OK;
  if (!dir.empty()) {
    SpoolWriter writer(dir, base);
    const auto t0 = std::chrono::steady_clock::now();
    if (CameraFile* file = makeFile(SpoolWriter::handler(), &writer)) {
      noteImageCall();
      r = GP(gp_camera_file_get(body.camera, path.folder, path.name, GP_FILE_TYPE_NORMAL, file, L.ctx));
      dropFile(file);
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (r >= GP_OK && !writer.error()) written = writer.finish();
    if (written.empty()) {
      logLine(("could not write " + std::string(path.name) + " into the spool: " +
               (writer.error() ? std::strerror(writer.error()) : gp_result_as_string(r)))
                  .c_str());
    } else {
      logLine(("photo " + std::string(path.name) + " into " + written).c_str());
      // Where a photo's time goes, for --verbose.
      const auto ms = [](auto d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
      logLine(("photo " + std::string(path.name) + ": fetched in " + std::to_string(fetchMs) + " ms, copied in " +
               ms(t1 - t0) + " ms, flushed in " + ms(std::chrono::steady_clock::now() - t1) + " ms")
                  .c_str());
    }
  }
  const int deleted = GP(gp_camera_file_delete(body.camera, path.folder, path.name, L.ctx));
  const int failure = isLinkError(r) ? r : isLinkError(deleted) ? deleted : 0;
  if (!written.empty())
    raise(handle, [&written](IDeviceCallback* cb) {
      std::string p = written;
      cb->OnCompleteDownload(p.data(), 0);
    });
  if (failure) {
    afterFailure(body, failure);
    return bodyOfSession(handle) != nullptr;
  }
  return true;
}

// One event wait; false when the pump should stop (nothing more, or the body
// is gone).
bool oneEvent(Body& body, int waitMs) {
  Layer& L = Layer::get();
  CameraEventType type = GP_EVENT_TIMEOUT;
  void* data = nullptr;
  noteImageCall();
  const auto t0 = std::chrono::steady_clock::now();
  const int r = GP(gp_camera_wait_for_event(body.camera, waitMs, &type, &data, L.ctx));
  const long waitedMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  if (r < GP_OK) {
    logLine(("event wait failed: " + std::string(gp_result_as_string(r))).c_str());
    if (isLinkError(r)) afterFailure(body, r);
    return false;
  }
  noteEventData(data);
  bool more = true;
  switch (type) {
    case GP_EVENT_FILE_ADDED:
      more = deliver(body, *static_cast<CameraFilePath*>(data), waitedMs);
      break;
    case GP_EVENT_CAPTURE_COMPLETE:
      body.releaseOpen = false;
      break;
    case GP_EVENT_UNKNOWN:
      // "PTP Property d21e changed, ...": read the properties again soon.
      if (data && std::strstr(static_cast<const char*>(data), "PTP Property") != nullptr) L.snapshotDue = true;
      break;
    case GP_EVENT_TIMEOUT:
      more = false;
      break;
    default:
      break;
  }
  dropEventData(data);
  return more;
}

}  // namespace

bool pumpEvents(Body& body, int waitMs) {
  const CrDeviceHandle handle = body.session;
  int events = 0;
  for (; events < 32 && oneEvent(body, waitMs); ++events) {
    if (handle && !bodyOfSession(handle)) break;
  }
  return events > 0;
}

void drainEvents(Body& body) {
  // Until libgphoto2 has nothing queued; photos still go where they belong
  // (the session is closed, so no callback is raised).
  for (int i = 0; i < 64 && oneEvent(body, kEventWaitMs); ++i) {
  }
}

namespace {

int toggle(Body& body, const char* name, int on) {
  Layer& L = Layer::get();
  int r = GP_OK;
  CameraWidget* w = readWidget(body.camera, L.ctx, name, &r);
  if (!w) return r;
  r = GP(gp_widget_set_value(w, &on));
  if (r >= GP_OK) r = GP(gp_camera_set_single_config(body.camera, name, w, L.ctx));
  dropWidget(w);
  return r;
}

CrError errorOf(int r) {
  if (r >= GP_OK) return CrError_None;
  if (r == GP_ERROR_CAMERA_BUSY) return CrError_Connect_Busy;
  return CrError_Generic;
}

}  // namespace

CrError sendCommand(CrDeviceHandle handle, std::uint32_t command, std::uint32_t param) {
  if (command != CrCommandId_Release) return CrError_NotSupported;
  if (param != CrCommandParam_Down && param != CrCommandParam_Up) return CrError_InvalidParameter;
  auto session = sessionOf(handle);
  if (!session) return CrError_InvalidHandle;
  auto result = std::make_shared<std::atomic<CrError>>(CrError_Generic);
  const bool answered = worker().call(
      [handle, param, result] {
        Body* body = bodyOfSession(handle);
        if (!body) {
          *result = CrError_Connect_Disconnected;
          return;
        }
        const LogWatch watch;
        int r;
        if (param == CrCommandParam_Down) {
          r = toggle(*body, "autofocus", 1);
          if (r >= GP_OK) r = toggle(*body, "capture", 1);
        } else {
          // Both, always: a button left held keeps firing.
          const int full = toggle(*body, "capture", 0);
          const int half = toggle(*body, "autofocus", 0);
          r = full < GP_OK ? full : half;
        }
        *result = errorOf(r);
        if (isLinkError(r)) {
          afterFailure(*body, r);
          if (!bodyOfSession(handle)) *result = CrError_Connect_Disconnected;
        }
      },
      kCallWaitMs);
  return answered ? result->load() : CrError_Generic;
}

CrError setSaveInfo(CrDeviceHandle handle, const char* path, const char* prefix) {
  if (!path) return CrError_InvalidParameter;
  auto session = sessionOf(handle);
  if (!session) return CrError_InvalidHandle;
  Layer& L = Layer::get();
  std::lock_guard<std::mutex> g(L.m);
  if (session->state != SessionState::Connected) return CrError_Connect_Disconnected;
  session->saveInfo = true;
  session->saveDir = path;
  while (session->saveDir.size() > 1 && session->saveDir.back() == '/') session->saveDir.pop_back();
  session->prefix = prefix ? prefix : "";
  return CrError_None;
}

}  // namespace crgp::detail
