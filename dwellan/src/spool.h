// The spool directory: where the SDK writes captured files until the host
// downloads them. It holds guests' photos, so it must be private to the user.
#pragma once

#include <string>
#include <vector>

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

// What was taken over from one spool directory of an earlier process.
struct AdoptedSpool {
  long pid = 0;
  std::vector<std::string> files;  // names, now in our own spool
};

// Takes over the photos that earlier Dwellan processes of this user left in
// their spool directories beside ours (in `parent`, the TMPDIR value or
// /tmp): a directory counts when it carries our naming with another process
// id, is a real directory (not a symbolic link), is owned by the effective
// user, is private (no access for group or others) and its process no longer
// runs. Its JPEG regular files move into `ownDir` (never replacing a file
// there); the directory is removed once empty. Nothing else in it is touched.
// `running` tells whether a process id is alive.
std::vector<AdoptedSpool> adoptOrphanedSpools(const std::string& parent, const std::string& ownDir,
                                              long ownPid, bool (*running)(long pid));
bool processRunning(long pid);

// Renames `from` (in directory fd `fromDir`, or AT_FDCWD) to `to` unless
// something is already there (EEXIST): never replaces a file. Where neither
// the system nor the file system can refuse, fails with ENOTSUP (or EINVAL).
int renameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to);
// Whether a hard link failed because the file system offers none here.
bool noHardLinks(int err);

}  // namespace dwellan
