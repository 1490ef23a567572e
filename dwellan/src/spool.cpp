#include "spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dwellan {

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

}  // namespace dwellan
