// Captured files through the spool directory: intake from the SDK, listing,
// download, and the SDK's warnings, errors and property notices.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "dwellan.h"
#include "spool.h"
#include "state.h"
#include "wire.h"

namespace dwellan {

namespace {

long writeFd(int fd, const void* data, unsigned long size) {
  return static_cast<long>(::write(fd, data, size));
}

// Flushes a file or directory to the disk itself where the system can.
int syncFd(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

// Makes the copy's directory entry durable; a file system that cannot
// flush a directory has nothing more to do.
bool syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fileOps().sync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
  ::close(fd);
  return ok;
}

// A new file beside the destination, created as any new file would be
// (0666 less the umask); its name is returned in `temp`.
int createTemp(const std::string& destDir, const std::string& itemId, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = destDir + "/." + itemId.substr(0, 200) + ".partial-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

std::string itemRecord(const std::string& name, const char* kind, long long size) {
  std::string escaped = jsonEscape(name);
  std::string r = R"({"id":")";
  r += escaped;
  r += R"(","name":")";
  r += escaped;
  r += R"(","kind":")";
  r += kind;
  r += R"(","sizeBytes":)";
  r += std::to_string(size);
  r += R"(,"createdAt":null})";
  return r;
}

long long sizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// The SDK reports a file by bare name or by path. Only an entry directly
// inside the spool directory may be deleted or announced.
bool insideSpool(const std::string& name, const std::string& base) {
  if (base.empty() || base == "." || base == "..") return false;
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return true;
  std::string dir = slash == 0 ? std::string("/") : name.substr(0, slash);
  std::string real = resolved(dir);
  std::lock_guard<std::mutex> lock(g_m);
  return !real.empty() && !g_spoolDirResolved.empty() && real == g_spoolDirResolved;
}

void emitItemAdded(const std::string& deviceId, const std::string& name, long long size) {
  std::string line = R"({"type":"event","event":"itemAdded","deviceId":")";
  line += jsonEscape(deviceId);
  line += R"(","item":)";
  line += itemRecord(name, "jpeg", size);
  line += '}';
  emitLine(line);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool copyAll(int in, int out) {
  std::vector<char> buf(65536);  // the copy goes in blocks of 64 KiB
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      long put = fileOps().write(out, buf.data() + done, static_cast<unsigned long>(got) - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
  }
}

}  // namespace

FileOps& fileOps() {
  static FileOps ops{&::rename, &writeFd, &syncFd};
  return ops;
}

bool isJpegName(std::string_view name) {
  if (name.size() <= 4) return false;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto endsWith = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() &&
           lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return endsWith(".jpg") || endsWith(".jpeg");
}

void onCompleteDownload(const char* filename) {
  if (filename == nullptr) return;
  std::string name(filename);
  std::size_t slash = name.rfind('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string path = slash == std::string::npos ? g_spoolDir + "/" + name : name;

  if (!insideSpool(name, base)) {
    wireLog("warn", "ignored capture file outside the spool directory: " + name);
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    wireLog("warn", "ignored capture file that is not a regular file: " + base);
    return;
  }
  if (!isJpegName(base)) {
    (void)::unlink(path.c_str());
    wireLog("info", "declined non-JPEG capture file: " + base);
    return;
  }
  long long size = sizeOf(path);
  std::string deviceId;
  {
    std::lock_guard<std::mutex> lock(g_m);
    deviceId = g_deviceId;
  }
  emitItemAdded(deviceId, base, size);
}

SpoolStatus useSpoolDir(const std::string& path) {
  g_spoolDir = path;
  SpoolStatus status = prepareSpoolDir(path);
  std::lock_guard<std::mutex> lock(g_m);
  g_spoolReady = status == SpoolStatus::created || status == SpoolStatus::adopted;
  g_spoolDirResolved = g_spoolReady ? resolved(path) : std::string();
  return status;
}

bool ensureSpoolDir() {
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_spoolReady) return true;
  }
  SpoolStatus status = prepareSpoolDir(g_spoolDir);
  if (status != SpoolStatus::created && status != SpoolStatus::adopted) return false;
  std::string real = resolved(g_spoolDir);
  {
    std::lock_guard<std::mutex> lock(g_m);
    g_spoolReady = true;
    g_spoolDirResolved = real;
  }
  wireLog("info", "created the spool directory " + g_spoolDir);
  return true;
}

void adoptEarlierSpools(const std::string& parent) {
  auto adopted = adoptOrphanedSpools(parent, g_spoolDir, static_cast<long>(::getpid()), &processRunning);
  for (const auto& spool : adopted) {
    {
      std::lock_guard<std::mutex> lock(g_m);
      g_adopted.insert(g_adopted.end(), spool.files.begin(), spool.files.end());
    }
    wireLog("info", format("took over %zu photo%s left by an earlier helper (pid %ld)", spool.files.size(),
                           spool.files.size() == 1 ? "" : "s", spool.pid));
  }
}

void announceAdopted() {
  std::vector<std::string> names;
  std::string deviceId;
  {
    std::lock_guard<std::mutex> lock(g_m);
    names.swap(g_adopted);
    deviceId = g_deviceId;
  }
  for (const auto& name : names) {
    const std::string path = g_spoolDir + "/" + name;
    if (isRegularFile(path)) emitItemAdded(deviceId, name, sizeOf(path));
  }
}

void listItems(std::int64_t id) {
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_phase != kConnected) {
      replyFail(id, "session not open", "NO_SESSION");
      return;
    }
  }
  std::string records;
  if (DIR* dir = ::opendir(g_spoolDir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;
      if (!records.empty()) records += ',';
      records += itemRecord(name, isJpegName(name) ? "jpeg" : "other", sizeOf(g_spoolDir + "/" + name));
    }
    ::closedir(dir);
  }
  replyOk(id, "\"items\":[" + records + "]");
}

void download(std::int64_t id, const std::string& line) {
  std::string itemId, destDir;
  if (!jsonStr(line, "itemId", itemId) || !jsonStr(line, "destDir", destDir)) {
    replyFail(id, "itemId and destDir required", "INTERNAL");
    return;
  }
  // A NUL would cut the path short where the system reads it.
  if (itemId.empty() || itemId == "." || itemId == ".." ||
      itemId.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    replyFail(id, "bad itemId", "INTERNAL");
    return;
  }
  if (destDir.find('\0') != std::string::npos) {
    replyFail(id, "cannot write to destDir", "IO_ERROR");
    return;
  }
  const std::string source = g_spoolDir + "/" + itemId;
  const std::string dest = destDir + "/" + itemId;
  // Only a regular file directly inside the spool is an item.
  if (!isRegularFile(source)) {
    replyFail(id, "no such item: " + itemId, "ITEM_NOT_FOUND");
    return;
  }
  (void)::mkdir(destDir.c_str(), 0755);

  if (fileOps().rename(source.c_str(), dest.c_str()) != 0) {
    // Across file systems: copy into a temporary file beside the destination
    // and move it into place only once complete, so a failure leaves neither
    // a partial file nor a damaged earlier one; the spooled file stays until
    // the copy is in place.
    int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
      replyFail(id, "no such item: " + itemId, "ITEM_NOT_FOUND");
      return;
    }
    std::string temp;
    int out = createTemp(destDir, itemId, temp);
    if (out < 0) {
      ::close(in);
      replyFail(id, "cannot write to destDir", "IO_ERROR");
      return;
    }
    // The copy is on the disk, under its name, before the spooled file goes.
    bool ok = copyAll(in, out) && fileOps().sync(out) == 0;
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), dest.c_str()) != 0) ok = false;
    if (!ok) (void)::unlink(temp.c_str());
    if (!ok || !syncDir(destDir)) {
      replyFail(id, "cannot write to destDir", "IO_ERROR");
      return;
    }
    (void)::unlink(source.c_str());
  }
  std::string payload = R"("path":")";
  payload += jsonEscape(dest);
  payload += R"(","bytes":)";
  payload += std::to_string(sizeOf(dest));
  replyOk(id, payload);
}

void onWarning(std::uint32_t code) {
  switch (code) {
    case SCRSDK::CrWarning_Connect_Reconnected:
      wireLog("info", "camera reconnected");
      {
        // A late notice of a session already torn down marks nothing.
        std::lock_guard<std::mutex> lock(g_m);
        if (g_handle != 0) {
          g_reconnectingSinceMs = 0;
          g_heartbeatMarked = false;
          g_needResetup = true;
        }
      }
      break;
    case SCRSDK::CrWarning_Connect_Reconnecting:
      wireLog("warn", "camera connection dropped; SDK reconnecting");
      {
        std::lock_guard<std::mutex> lock(g_m);
        if (g_handle != 0) (void)markReconnecting(clock().nowMs());
      }
      break;
    case SCRSDK::CrWarning_ShutterFired:
      wireLog("info", "shutter fired (capture event)");
      break;
    default:
      wireLog("warn", format("camera warning 0x%x", code));
  }
}

void onError(std::uint32_t code) { wireLog("error", format("camera error 0x%x", code)); }

void onPropertyChanged() { g_propsDirty = true; }

}  // namespace dwellan
