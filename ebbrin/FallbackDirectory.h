// The directory that takes the files no host asked for in time.
#pragma once

#include <string>

namespace ebbrin {

// With a directory given ("--download-dir", or TMPDIR's "tessaly-canon"),
// files go there as it stands. Otherwise they go to "tessaly-canon" in a
// directory private to this user (mode 0700, owned by the user, not a
// symbolic link) under the shared temporary directory:
//   "<sharedTmp>/tessaly-<uid>", or, when something we must not use holds
//   that name, an earlier private "<sharedTmp>/tessaly-<uid>-XXXXXX" of ours
//   or a fresh one, and if none can be made, "$HOME/.tessaly-canon".
// Nothing is made on disk until a file needs the directory, and a private
// directory removed while we run is made again, private.
class FallbackDirectory {
 public:
  // `dir`: where files go. `privateDefault`: `dir` is the usual
  // "<sharedTmp>/tessaly-<uid>/tessaly-canon" of the chain above.
  FallbackDirectory(std::string dir, bool privateDefault);

  // Where files go now; it may not exist yet.
  const std::string& path() const { return dir_; }
  // Makes the private directory of the chain ready (when it applies) and
  // returns where files go. The directory given as it stands is left to the
  // copy, which makes it as it makes any destination.
  const std::string& prepare();

 private:
  bool ready(const std::string& parent);

  std::string dir_;
  bool privateDefault_;
  std::string usualParent_;
};

// The usual private fallback directory under `sharedTmp`:
// "<sharedTmp>/tessaly-<uid>/tessaly-canon". Makes nothing.
std::string usualFallbackDirectory(const std::string& sharedTmp = "/tmp");

}  // namespace ebbrin
