// The spool directory: where the SDK writes captured files until the host
// downloads them. It holds guests' photos, so it must be private to the user.
#pragma once

#include <string>

namespace dwellan {

// "<TMPDIR or /tmp>/tessaly-sony-spool-<pid>"; TMPDIR counts when set, even
// to the empty string, and no separator normalisation is done.
std::string spoolDirPath(const char* tmpdir, long pid);

enum class SpoolStatus {
  created,   // made fresh, mode 0700
  adopted,   // an existing private directory of this user (mode tightened to 0700)
  missing,   // could not be made (e.g. the parent does not exist); ignored by the caller
  unsafe,    // the path exists but is a symbolic link, not a directory, or not the user's
};

// Creates the directory with mode 0700, or adopts an existing one only when
// it is a real directory (not a symbolic link) owned by the effective user.
SpoolStatus prepareSpoolDir(const std::string& path);

}  // namespace dwellan
