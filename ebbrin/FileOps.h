// The file operations a transfer to disk depends on for its durability and
// for never replacing a file, gathered so that tests can watch their order
// or make one fail. Each returns 0, or -1 with errno set, as the system call
// it stands for.
#pragma once

#include <functional>

namespace ebbrin {

struct FileOps {
  // Flushes an open file's data, or an open folder's entries, to the disk
  // itself: F_FULLFSYNC where the file system offers it, else fsync.
  std::function<int(int fd)> sync;
  // A second name for a file (link(2)); never replaces one.
  std::function<int(const char* from, const char* to)> link;
  // A rename that fails with EEXIST rather than replace a file at `to`; it
  // fails (ENOTSUP, EINVAL) where the system or file system cannot promise that.
  std::function<int(const char* from, const char* to)> renameNoReplace;
};

// The system's own operations.
FileOps systemFileOps();

}  // namespace ebbrin
