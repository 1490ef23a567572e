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

int renameNoReplacePath(const char* from, const char* to) {
  return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

// Makes the folder's entries durable; a file system that cannot flush a
// directory has nothing more to do.
bool syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fileOps().syncDir(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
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

// Copies the whole of `in` (from its start) to `out`, in blocks of 64 KiB.
bool copyAll(int in, int out) {
  if (::lseek(in, 0, SEEK_SET) != 0) return false;
  std::vector<char> buf(65536);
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

// Free names tried beside a taken one before giving up.
constexpr int kMostFreeNames = 10000;

// The n-th name tried for a photo in the destination: its own, then
// "DSC00005-2.JPG", "DSC00005-3.JPG", ... (a leading dot does not start an
// extension).
std::string candidateName(const std::string& name, int n) {
  if (n == 1) return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "-" + std::to_string(n);
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `path` only while it still names `file`.
void removeIfStill(const std::string& path, const struct stat& file) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && sameFile(st, file)) (void)::unlink(path.c_str());
}

enum class Placement {
  linked,       // the file has its final name beside `from`
  moved,        // the file has its final name instead of `from`
  otherDevice,  // `from` and the destination lie on different file systems
  unsupported,  // the file system can neither link nor refuse to replace
  failed,
};

// Gives the complete file at `from` (which is `file`) its final name in
// destDir: `name` or the first free name beside it, returned in `path`. A
// name that already holds this very file (placed by an earlier attempt that
// did not finish) is taken as it is. Never replaces a file.
Placement placeUnderFreeName(const std::string& from, const struct stat& file, const std::string& destDir,
                             const std::string& name, std::string& path) {
  for (int n = 1; n <= kMostFreeNames; ++n) {
    path = destDir + "/" + candidateName(name, n);
    if (fileOps().link(from.c_str(), path.c_str()) == 0) return Placement::linked;
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && sameFile(st, file)) return Placement::linked;
      continue;
    }
    if (noHardLinks(err)) {
      if (fileOps().renameNoReplace(from.c_str(), path.c_str()) == 0) return Placement::moved;
      err = errno;
      if (err == EEXIST) continue;
      if (err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) return Placement::unsupported;
    }
    return err == EXDEV ? Placement::otherDevice : Placement::failed;
  }
  return Placement::failed;
}

// Where the file system can neither link nor refuse to replace, the final
// name itself is created exclusively and filled; the source stays.
bool copyUnderFreeName(int in, const std::string& destDir, const std::string& name, std::string& path,
                       struct stat& copy) {
  for (int n = 1; n <= kMostFreeNames; ++n) {
    path = destDir + "/" + candidateName(name, n);
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0 && errno == EEXIST) continue;
    if (out < 0) return false;
    bool ok = copyAll(in, out) && fileOps().syncFile(out) == 0 && ::fstat(out, &copy) == 0;
    if (::close(out) != 0) ok = false;
    if (!ok) (void)::unlink(path.c_str());
    return ok;
  }
  return false;
}

// A copy of `in` into a hidden file beside the destination, flushed, then
// given its final name; the source stays.
bool copyAndPlace(int in, const std::string& destDir, const std::string& name, std::string& path,
                  struct stat& copy) {
  std::string temp;
  int out = createTemp(destDir, name, temp);
  if (out < 0) return false;
  bool ok = copyAll(in, out) && fileOps().syncFile(out) == 0 && ::fstat(out, &copy) == 0;
  if (::close(out) != 0) ok = false;
  Placement placed = ok ? placeUnderFreeName(temp, copy, destDir, name, path) : Placement::failed;
  if (placed != Placement::moved) (void)::unlink(temp.c_str());
  if (placed == Placement::unsupported) return copyUnderFreeName(in, destDir, name, path, copy);
  return placed == Placement::linked || placed == Placement::moved;
}

// A copy in place: once the folder's entry is on the disk the spooled file
// goes; else the copy goes and the spooled file stays.
bool finishCopy(const std::string& source, const std::string& destDir, const std::string& path,
                const struct stat& copy) {
  if (!syncDir(destDir)) {
    removeIfStill(path, copy);
    return false;
  }
  (void)::unlink(source.c_str());
  return true;
}

// Puts the spooled photo `source` (open as `in`) into destDir under a free
// name, returned in `path`: its data on the disk, then its final name, then
// the folder's entry on the disk. Only then does it leave the spool. On
// failure the photo waits in the spool and nothing new is left in destDir.
bool deliver(int in, const std::string& source, const std::string& destDir, const std::string& name,
             std::string& path) {
  struct stat file {}, dir {}, spool {};
  if (::fstat(in, &file) != 0 || !S_ISREG(file.st_mode) || ::stat(destDir.c_str(), &dir) != 0 ||
      !S_ISDIR(dir.st_mode)) {
    return false;
  }
  if (::stat(g_spoolDir.c_str(), &spool) == 0 && sameFile(spool, dir)) {
    // Asked for the spool itself: the photo is there already and stays listed.
    path = destDir + "/" + name;
    return fileOps().syncFile(in) == 0 && syncDir(destDir);
  }
  if (file.st_dev == dir.st_dev) {
    // The spooled file itself takes its final name.
    if (fileOps().syncFile(in) != 0) return false;
    switch (placeUnderFreeName(source, file, destDir, name, path)) {
      case Placement::linked:
        if (!syncDir(destDir)) {
          removeIfStill(path, file);
          return false;
        }
        (void)::unlink(source.c_str());
        return true;
      case Placement::moved:
        if (!syncDir(destDir)) {
          // Back to the spool: the photo keeps waiting there.
          (void)fileOps().renameNoReplace(path.c_str(), source.c_str());
          return false;
        }
        return true;
      case Placement::otherDevice:  // a mount point in between: copied as below
        break;
      case Placement::unsupported: {
        struct stat copy {};
        return copyUnderFreeName(in, destDir, name, path, copy) && finishCopy(source, destDir, path, copy);
      }
      case Placement::failed:
        return false;
    }
  }
  // Another file system: the photo is copied, and the spooled file stays
  // until the copy is on the disk under its name.
  struct stat copy {};
  return copyAndPlace(in, destDir, name, path, copy) && finishCopy(source, destDir, path, copy);
}

}  // namespace

FileOps& fileOps() {
  static FileOps ops{&writeFd, &syncFd, &::link, &renameNoReplacePath, &syncFd};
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
  // Only a regular file directly inside the spool is an item.
  if (!isRegularFile(source)) {
    replyFail(id, "no such item: " + itemId, "ITEM_NOT_FOUND");
    return;
  }
  (void)::mkdir(destDir.c_str(), 0755);

  // The photo is reported only once it is on the disk under its final name;
  // until then it stays in the spool for a later download.
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    replyFail(id, "no such item: " + itemId, "ITEM_NOT_FOUND");
    return;
  }
  std::string dest;
  const bool delivered = deliver(in, source, destDir, itemId, dest);
  ::close(in);
  if (!delivered) {
    replyFail(id, "cannot write to destDir", "IO_ERROR");
    return;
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
