// The system's file operations behind FileOps.
#include "FileOps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2, renamex_np

namespace ebbrin {

namespace {

int syncToDisk(int fd) {
#ifdef F_FULLFSYNC
  // The drive's own cache too. Only a file system that does not offer it
  // falls back to fsync: a failing flush is never hidden behind a lesser one.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) return -1;
#endif
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

int linkFile(const char* from, const char* to) { return ::link(from, to); }

int renameExclusive(const char* from, const char* to) {
#if defined(__APPLE__) && defined(RENAME_EXCL)
  return ::renamex_np(from, to, RENAME_EXCL);
#elif defined(RENAME_NOREPLACE)
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  // No rename here can refuse to replace a file: none is made.
  (void)from;
  (void)to;
  errno = ENOTSUP;
  return -1;
#endif
}

}  // namespace

FileOps systemFileOps() { return FileOps{&syncToDisk, &linkFile, &renameExclusive}; }

}  // namespace ebbrin
