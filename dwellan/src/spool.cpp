#include "spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "dwellan.h"

namespace dwellan {

namespace {

constexpr std::string_view kSpoolPrefix = "tessaly-sony-spool-";

// The process id in a spool directory's name; 0 when the name is not one.
long spoolPid(std::string_view name) {
  if (name.substr(0, kSpoolPrefix.size()) != kSpoolPrefix) return 0;
  std::string_view digits = name.substr(kSpoolPrefix.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Names of a directory's entries, read through its own descriptor.
std::vector<std::string> entriesOf(int dirFd) {
  std::vector<std::string> names;
  int fd = ::dup(dirFd);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

// Moves `name` from one directory to another unless the other already
// holds that name.
bool moveNoReplaceAt(int fromDir, int toDir, const std::string& name) {
  if (::linkat(fromDir, name.c_str(), toDir, name.c_str(), 0) == 0) {
    // Until the old name goes the file is in both; it is never in neither.
    (void)::unlinkat(fromDir, name.c_str(), 0);
    return true;
  }
  return noHardLinks(errno) && renameNoReplaceAt(fromDir, name.c_str(), toDir, name.c_str()) == 0;
}

// Moves the JPEG regular files of one orphaned spool into ours; a name we
// already hold stays where it is.
std::vector<std::string> takeOver(int oldFd, int ownFd) {
  std::vector<std::string> moved;
  for (const auto& name : entriesOf(oldFd)) {
    if (name.empty() || name[0] == '.' || !isJpegName(name)) continue;
    struct stat st {};
    if (::fstatat(oldFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (moveNoReplaceAt(oldFd, ownFd, name)) moved.push_back(name);
  }
  return moved;
}

}  // namespace

std::string spoolDirPath(const char* tmpdir, long pid) {
  std::string path = tmpdir ? tmpdir : "/tmp";
  path += "/tessaly-sony-spool-";
  path += std::to_string(pid);
  return path;
}

SpoolStatus prepareSpoolDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return SpoolStatus::created;
  if (errno != EEXIST) return SpoolStatus::missing;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SpoolStatus::unsafe;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return SpoolStatus::unsafe;
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return SpoolStatus::unsafe;
  return SpoolStatus::adopted;
}

int renameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to) {
#if defined(__APPLE__)
  return ::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL);
#elif defined(RENAME_NOREPLACE)
  return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
#else
  (void)fromDir;
  (void)from;
  (void)toDir;
  (void)to;
  errno = ENOTSUP;
  return -1;
#endif
}

bool noHardLinks(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK; }

bool processRunning(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<AdoptedSpool> adoptOrphanedSpools(const std::string& parent, const std::string& ownDir,
                                              long ownPid, bool (*running)(long pid)) {
  std::vector<AdoptedSpool> adopted;
  const std::string parentPath = parent.empty() ? "/" : parent;
  int parentFd = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return adopted;
  int ownFd = ::open(ownDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (ownFd < 0) {
    ::close(parentFd);
    return adopted;
  }
  for (const auto& name : entriesOf(parentFd)) {
    long pid = spoolPid(name);
    if (pid == 0 || pid == ownPid) continue;
    int oldFd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (oldFd < 0) continue;  // not a directory, or a symbolic link
    struct stat st {};
    bool ours = ::fstat(oldFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & 077) == 0;
    if (ours && !running(pid)) {
      AdoptedSpool spool;
      spool.pid = pid;
      spool.files = takeOver(oldFd, ownFd);
      (void)::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);  // only when emptied
      if (!spool.files.empty()) adopted.push_back(std::move(spool));
    }
    ::close(oldFd);
  }
  ::close(ownFd);
  ::close(parentFd);
  return adopted;
}

}  // namespace dwellan
