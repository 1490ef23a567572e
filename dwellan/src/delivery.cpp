// Captured files through the spool directory: intake from the SDK, listing,
// download, and the SDK's warnings, errors and property notices.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "dwellan.h"
#include "state.h"
#include "wire.h"

namespace dwellan {

namespace {

long writeFd(int fd, const void* data, unsigned long size) {
  return static_cast<long>(::write(fd, data, size));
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
  return !real.empty() && !g_spoolDirResolved.empty() && real == g_spoolDirResolved;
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
  static FileOps ops{&::rename, &writeFd};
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
  std::string line = R"({"type":"event","event":"itemAdded","deviceId":")";
  line += jsonEscape(deviceId);
  line += R"(","item":)";
  line += itemRecord(base, "jpeg", size);
  line += '}';
  emitLine(line);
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
  if (itemId.empty() || itemId == "." || itemId == ".." || itemId.find('/') != std::string::npos) {
    replyFail(id, "bad itemId", "INTERNAL");
    return;
  }
  const std::string source = g_spoolDir + "/" + itemId;
  const std::string dest = destDir + "/" + itemId;
  (void)::mkdir(destDir.c_str(), 0755);

  if (fileOps().rename(source.c_str(), dest.c_str()) != 0) {
    // Across file systems: copy into a temporary file beside the destination
    // and move it into place only once complete, so a failure leaves neither
    // a partial file nor a damaged earlier one; the spooled file stays until
    // the copy is in place.
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      replyFail(id, "no such item: " + itemId, "ITEM_NOT_FOUND");
      return;
    }
    std::string temp = destDir + "/." + itemId.substr(0, 200) + ".partial-XXXXXX";
    int out = ::mkstemp(temp.data());
    if (out < 0) {
      ::close(in);
      replyFail(id, "cannot write to destDir", "IO_ERROR");
      return;
    }
    (void)::fchmod(out, 0644);
    bool ok = copyAll(in, out);
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), dest.c_str()) != 0) ok = false;
    if (!ok) {
      (void)::unlink(temp.c_str());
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
      g_reconnectingSinceMs = 0;
      g_needResetup = true;
      break;
    case SCRSDK::CrWarning_Connect_Reconnecting:
      wireLog("warn", "camera connection dropped; SDK reconnecting");
      (void)markReconnecting(clock().nowMs());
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
