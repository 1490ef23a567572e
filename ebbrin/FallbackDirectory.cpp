// The fallback download directory and its private parent.
#include "FallbackDirectory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ebbrin {

namespace {

constexpr const char* kLeaf = "/tessaly-canon";

// True when `path` is a real directory (not a symbolic link) owned by this
// user that nobody else can write to or enter. One that was ever open to
// others may hold something planted there, so it is not trusted.
bool privateDirectory(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// An earlier "<usual>-XXXXXX" of ours that is still private, or "".
std::string earlierFresh(const std::string& usual) {
  const std::string shared = parentOf(usual);
  const std::string prefix = usual.substr(shared.size() + 1) + "-";
  DIR* d = opendir(shared.c_str());
  if (!d) return {};
  std::string found;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (privateDirectory(shared + "/" + name)) {
      found = shared + "/" + name;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::string usualFallbackDirectory(const std::string& sharedTmp) {
  return sharedTmp + "/tessaly-" + std::to_string(geteuid()) + kLeaf;
}

FallbackDirectory::FallbackDirectory(std::string dir, bool privateDefault)
    : dir_(std::move(dir)), privateDefault_(privateDefault), usualParent_(parentOf(dir_)) {}

// Makes `parent` (private) and the leaf in it when missing; true when the
// parent is private and the leaf is a directory.
bool FallbackDirectory::ready(const std::string& parent) {
  if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!privateDirectory(parent)) return false;
  const std::string leaf = parent + kLeaf;
  if (mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) return false;
  dir_ = leaf;
  return true;
}

const std::string& FallbackDirectory::prepare() {
  if (!privateDefault_) return dir_;
  // The one in use, then the usual one, then one made earlier, then a fresh one.
  if (ready(parentOf(dir_)) || ready(usualParent_)) return dir_;
  const std::string earlier = earlierFresh(usualParent_);
  if (!earlier.empty() && ready(earlier)) return dir_;
  std::string fresh = usualParent_ + "-XXXXXX";
  if (mkdtemp(fresh.data()) && ready(fresh)) return dir_;
  // No private directory can be made under the shared one: the home directory.
  const char* home = std::getenv("HOME");
  ready(std::string(home && *home ? home : ".") + "/.tessaly-canon");
  return dir_;
}

}  // namespace ebbrin
