// Transfers to disk: the download command, the copy and the transfer backstop.
//
// A file is written beside its final place under a hidden temporary name,
// made exclusively (never through a link, never over another file), and is
// given its final name only once it is complete: a transfer that fails
// part-way never leaves a truncated photo behind. The final name is the
// camera's own unless a file of that name is already there, in which case it
// is a free name beside it ("IMG_0001-2.JPG"): no download ever replaces a
// file. Nobody hears of a file before it would survive a power cut: its data
// is flushed to the disk, it gets its final name, and its folder's entries
// are flushed; only then is the camera told the transfer is complete and the
// host told where the file is. The flushes run on the main loop, which waits
// for them.
//
// A failure on the host's side (a directory, a full disk, a write, a flush,
// the placement) never resolves the item nor cancels the camera's transfer:
// the item keeps waiting for a later "download" or the backstop, which tries
// again at a growing interval. A copy fully received whose delivery failed is
// kept and delivered at the next attempt from where it stopped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "CanonAdapter.h"
#include "Eds.h"

namespace ebbrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";

// The backstop's first retry after a failure on the host's side, and its longest interval.
constexpr double kFirstRetryMs = 2000;
constexpr double kLongestRetryMs = 60000;

// Free names tried beside a taken one before giving up.
constexpr int kMostFreeNames = 10000;

// A camera-supplied name is joined to a directory: only a single plain path
// component may be, so nothing is ever written outside that directory.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A hidden name in `dir` for a file being written, that no one can guess
// ahead of time (it is created exclusively all the same).
std::string partialPath(const std::string& dir) {
  static std::mt19937_64 random{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return joinPath(dir, ".ebbrin-" + std::to_string(::getpid()) + "-" + suffix + ".part");
}

// Creates dir and its missing parents. On failure, `error` holds the reason.
bool makeDirectories(const std::string& dir, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  if (!fs::is_directory(dir, ec)) {
    error = std::make_error_code(std::errc::not_a_directory).message();
    return false;
  }
  return true;
}

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

std::string errnoText(int err) { return std::generic_category().message(err); }

// The size and identity of the file at path itself (a link is not followed).
std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
#ifdef __APPLE__
  const auto& modified = st.st_mtimespec;
#else
  const auto& modified = st.st_mtim;
#endif
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec};
}

// Whether the two paths name the same file (textually or on disk).
bool samePlace(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

// The n-th free name tried for `name`: the name itself, then "IMG_0001-2.JPG",
// "IMG_0001-3.JPG", ... (a leading dot does not start an extension).
std::string candidateName(const std::string& name, int n) {
  if (n == 1) return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "-" + std::to_string(n);
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

// Gives the complete file at `partial` its final name in `dir`: `name`, or the
// first free name beside it. Never replaces a file. On failure `partial` is
// left as it is and `error` holds the reason.
bool placeUnderFreeName(const FileOps& files, const std::string& partial, const std::string& dir,
                        const std::string& name, std::string& placed, std::string& error) {
  for (int n = 1; n <= kMostFreeNames; ++n) {
    const std::string target = joinPath(dir, candidateName(name, n));
    if (files.link(partial.c_str(), target.c_str()) == 0) {
      removeQuietly(partial);
      placed = target;
      return true;
    }
    int err = errno;
    if (err == EEXIST) continue;
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) {
      // A file system without hard links: a rename, one that refuses to
      // replace a file taken meanwhile (a file system that cannot promise
      // that gets no file).
      if (files.renameNoReplace(partial.c_str(), target.c_str()) == 0) {
        placed = target;
        return true;
      }
      err = errno;
      if (err == EEXIST) continue;
    }
    error = "cannot place " + target + ": " + errnoText(err);
    return false;
  }
  error = "cannot place " + name + " in " + dir + ": no free name";
  return false;
}

// Flushes the data of the file at `path` (not through a link) to the disk.
bool flushFile(const FileOps& files, const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const bool ok = fd >= 0 && files.sync(fd) == 0;
  if (!ok) error = "cannot flush " + path + ": " + errnoText(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

// Flushes the entries of the folder `dir` to the disk, so that a name given
// there lasts. A file system that cannot flush a folder has nothing more to do.
bool flushFolder(const FileOps& files, const std::string& dir, std::string& error) {
  const std::string folder = dir.empty() ? "." : dir;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok =
      fd >= 0 && (files.sync(fd) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP);
  if (!ok) error = "cannot flush " + folder + ": " + errnoText(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

// Copies the file at `from` (not through a link) into a new file at `to`,
// created exclusively, and flushes the copy's data. On failure `to` is
// removed and `error` holds the reason.
bool copyExclusive(const FileOps& files, const std::string& from, const std::string& to,
                   std::string& error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    error = errnoText(errno);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    error = errnoText(errno);
    ::close(in);
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (ok && files.sync(out) != 0) ok = false;
  if (!ok) error = errnoText(errno);
  if (::close(out) != 0 && ok) {
    error = errnoText(errno);
    ok = false;
  }
  ::close(in);
  if (!ok) removeQuietly(to);
  return ok;
}

// Codes of the SDK's file and directory operations: a download that fails
// with one of them failed on the host's side.
bool isHostSideCode(EdsError code) {
  return (code >= 0x20 && code <= 0x2F) || (code >= 0x40 && code <= 0x4F);
}

// A setting in milliseconds as a whole number, fraction dropped.
std::int64_t wholeMs(double ms) {
  if (std::isnan(ms)) return 0;
  constexpr double kMax = 9.2e18;
  if (ms >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

DownloadError hostSideError(std::string message,
                            std::optional<ReceivedCopy> received = std::nullopt) {
  return DownloadError{std::move(message), "IO_ERROR", false, true, std::move(received)};
}

// A failure on the host's side that keeps the copy received so far.
DownloadError keptCopyError(const std::string& reason, const ReceivedCopy& kept) {
  return hostSideError(reason + " (the received copy is kept at " + kept.path + ")", kept);
}

}  // namespace

CopyOutcome CanonAdapter::copyToDisk(EdsDirectoryItemRef ref, const std::string& name,
                                     std::uint64_t size, const std::string& destDir,
                                     bool completeTransfer,
                                     const std::optional<ReceivedCopy>& received) {
  std::string reason;
  if (!makeDirectories(destDir, reason)) {
    return hostSideError("cannot create " + destDir + ": " + reason);
  }

  if (!isPlainFileName(name)) {
    if (completeTransfer) EdsDownloadCancel(ref);
    return DownloadError{"declined the camera's file name \"" + name +
                             "\": it is not a plain file name",
                         "IO_ERROR", false, false, std::nullopt};
  }

  // A copy received in full at an earlier attempt is delivered without
  // asking the camera again, from where its delivery stopped.
  ReceivedCopy copy;
  std::optional<std::string> movedFrom;  // a kept copy brought here from another folder
  bool downloaded = false;
  if (received) {
    if (const auto kept = identityOf(received->path);
        kept && kept->bytes == static_cast<std::int64_t>(size)) {
      const auto slash = received->path.rfind('/');
      const std::string keptDir = slash == std::string::npos ? "." : received->path.substr(0, slash);
      if (samePlace(keptDir, destDir.empty() ? "." : destDir)) {
        copy = *received;
      } else {
        copy.path = partialPath(destDir);
        if (copyExclusive(files, received->path, copy.path, reason)) {
          copy.flushed = true;
          movedFrom = received->path;
        } else {
          copy.path.clear();
        }
      }
    }
  }
  if (copy.path.empty()) {
    copy.path = partialPath(destDir);
    EdsStreamRef stream = nullptr;
    EdsError result = EdsCreateFileStream(copy.path.c_str(), kEdsFileCreateDisposition_CreateNew,
                                          kEdsAccess_ReadWrite, &stream);
    if (result != EDS_ERR_OK || !stream) {
      if (stream) EdsRelease(stream);
      // A stream call that reports success without a stream still wrote nothing.
      if (result == EDS_ERR_OK) result = EDS_ERR_FILE_OPEN_ERROR;
      return hostSideError("cannot write in " + destDir + ": " + Eds::name(result));
    }
    result = EdsDownload(ref, size, stream);
    EdsRelease(stream);
    if (result != EDS_ERR_OK) {
      removeQuietly(copy.path);
      if (isHostSideCode(result)) return hostSideError(Eds::name(result));
      EdsDownloadCancel(ref);
      return DownloadError{Eds::name(result), Eds::helperCode(result), Eds::isLinkLost(result), false,
                           std::nullopt};
    }
    downloaded = true;
  }

  // On the disk before anyone is told: the data, then the final name, then
  // the folder's entries. A copy brought from another folder that does not
  // get that far is dropped; the kept one stays where it was.
  const auto keep = [&](const std::string& why) {
    if (!movedFrom) return keptCopyError(why, copy);
    removeQuietly(copy.path);
    return keptCopyError(why, *received);
  };
  if (!copy.flushed) {
    if (!flushFile(files, copy.path, reason)) return keep(reason);
    copy.flushed = true;
  }
  if (!copy.placed) {
    std::string placed;
    if (!placeUnderFreeName(files, copy.path, destDir, name, placed, reason)) return keep(reason);
    copy = ReceivedCopy{placed, true, true};
  }
  if (!flushFolder(files, destDir, reason)) return keep(reason);
  if (movedFrom) removeQuietly(*movedFrom);

  if (downloaded || completeTransfer) {
    const EdsError done = EdsDownloadComplete(ref);
    if (done != EDS_ERR_OK) Wire::log("warn", "EdsDownloadComplete for " + name + ": " + Eds::name(done));
  }

  const auto identity = identityOf(copy.path);
  const std::int64_t bytes = identity ? identity->bytes : static_cast<std::int64_t>(size);
  return CopyResult{copy.path, bytes, identity};
}

bool CanonAdapter::placeEarlierCopy(PendingItem& item, const std::string& destDir,
                                    CommandId commandId) {
  const std::string earlier = *item.localPath;
  const auto onDisk = identityOf(earlier);
  const bool stillThisPhoto =
      onDisk && (item.localIdentity ? *onDisk == *item.localIdentity
                                    : onDisk->bytes == item.localBytes.value_or(-1));
  const auto answer = [&](const std::string& path, std::int64_t bytes) {
    if (commandId) Wire::ok(*commandId, {{"path", path}, {"bytes", bytes}});
    return true;
  };
  const auto fail = [&](const std::string& message) {
    if (commandId) Wire::fail(*commandId, message, "IO_ERROR");
    return false;
  };

  if (stillThisPhoto) {
    const auto slash = earlier.rfind('/');
    const std::string base = slash == std::string::npos ? earlier : earlier.substr(slash + 1);
    if (samePlace(joinPath(destDir, base), earlier)) return answer(earlier, onDisk->bytes);

    std::string reason;
    std::string placed;
    if (makeDirectories(destDir, reason)) {
      const std::string partial = partialPath(destDir);
      if (copyExclusive(files, earlier, partial, reason)) {
        if (placeUnderFreeName(files, partial, destDir, item.name, placed, reason)) {
          if (flushFolder(files, destDir, reason)) return answer(placed, onDisk->bytes);
          // Not answered, so not left there: the earlier copy is still whole.
          removeQuietly(placed);
        } else {
          removeQuietly(partial);
        }
      }
    }
    return fail("could not place " + item.name + ": " + reason);
  }

  // The earlier copy is gone or is another file now: the camera's card copy,
  // when the last listing holds it, is fetched again.
  if (const auto card = listed.find(ItemKey{item.deviceId, item.id}); card != listed.end()) {
    const CopyOutcome outcome = copyToDisk(card->second, item.name, item.sizeBytes, destDir, false);
    if (const auto* copied = std::get_if<CopyResult>(&outcome)) {
      item.localPath = copied->path;
      item.localBytes = copied->bytes;
      item.localIdentity = copied->identity;
      return answer(copied->path, copied->bytes);
    }
    return fail("download failed for " + item.name + ": " +
                std::get<DownloadError>(outcome).message);
  }
  return fail("download failed for " + item.name + ": the earlier copy at " + earlier +
              (onDisk || fs::exists(fs::symlink_status(earlier)) ? " is no longer this photo"
                                                                 : " is gone"));
}

bool CanonAdapter::performDownload(PendingItem& item, const std::string& destDir,
                                   CommandId commandId, std::string* error) {
  if (item.localPath) {
    const bool placed = placeEarlierCopy(item, destDir, commandId);
    if (!placed && error) *error = "the earlier copy cannot be placed";
    return placed;
  }

  // First transfer from the camera.
  EdsDirectoryItemRef ref = item.transferRef;
  if (!ref && !item.refs.empty()) ref = item.refs.front();
  if (!ref) {
    if (commandId) {
      Wire::fail(*commandId, "no camera reference for " + item.name, "ITEM_NOT_FOUND");
    }
    if (error) *error = "no camera reference";
    return false;
  }

  const CopyOutcome outcome = copyToDisk(ref, item.name, item.sizeBytes, destDir,
                                         item.transferRef != nullptr, item.received);

  if (const auto* copied = std::get_if<CopyResult>(&outcome)) {
    for (EdsDirectoryItemRef held : item.refs) EdsRelease(held);
    item.refs.clear();
    item.transferRef = nullptr;
    item.resolved = true;
    item.received.reset();
    item.localPath = copied->path;
    item.localBytes = copied->bytes;
    item.localIdentity = copied->identity;
    Wire::event("itemTransferred", {{"deviceId", item.deviceId},
                                    {"itemId", item.id},
                                    {"captureId", item.captureId},
                                    {"path", copied->path},
                                    {"bytes", copied->bytes},
                                    {"kind", item.kind}});
    if (commandId) Wire::ok(*commandId, {{"path", copied->path}, {"bytes", copied->bytes}});
    return true;
  }

  const auto& failure = std::get<DownloadError>(outcome);
  if (error) *error = failure.message;
  if (failure.hostSide) {
    // The item keeps waiting; the backstop tries again later, at a growing interval.
    if (failure.received) item.received = failure.received;
    item.retryMs = item.retryMs > 0 ? std::min(item.retryMs * 2, kLongestRetryMs) : kFirstRetryMs;
    item.retryAt = now().plusMs(item.retryMs);
  } else {
    for (EdsDirectoryItemRef held : item.refs) EdsRelease(held);
    item.refs.clear();
    item.transferRef = nullptr;
    item.resolved = true;
  }

  if (commandId) {
    Wire::fail(*commandId, "download failed for " + item.name + ": " + failure.message,
               failure.code);
  } else if (!item.failureLogged) {
    item.failureLogged = true;
    Wire::log("error", "backstop download failed for " + item.name + ": " + failure.message);
  } else {
    debug("backstop download failed again for " + item.name + ": " + failure.message);
  }
  if (failure.fatalLink && devices.count(item.deviceId)) {
    // Empties this body's items: `item` must not be used after this.
    const std::string lost = item.deviceId;
    handleDeviceLost(lost, "The camera disconnected during a transfer.");
  }
  return false;
}

void CanonAdapter::download(std::int64_t commandId, const std::string& deviceId,
                            const std::string& itemId, const std::string& destDir) {
  if (!sessionEntryOrFail(commandId, deviceId)) return;
  const ItemKey key{deviceId, itemId};
  const auto listedRef = listed.find(key);

  if (const auto item = items.find(key); item != items.end()) {
    const PendingItem& found = item->second;
    // An item whose transfer failed for good is still on the card when the
    // listing shows it there: that copy stays downloadable.
    const bool spent = found.resolved && !found.localPath && found.refs.empty();
    if (!spent || listedRef == listed.end()) {
      performDownload(item->second, destDir, commandId);
      return;
    }
  }

  if (listedRef == listed.end()) {
    Wire::fail(commandId, "no such item: " + itemId, "ITEM_NOT_FOUND");
    return;
  }

  // A file found by the card listing: copied as it is, nothing resolved, no event.
  EdsDirectoryItemInfo info{};
  if (EdsGetDirectoryItemInfo(listedRef->second, &info) != EDS_ERR_OK) {
    Wire::fail(commandId, "cannot read info for " + itemId, "IO_ERROR");
    return;
  }
  const std::string name = Eds::textField(info.szFileName, sizeof info.szFileName);
  const CopyOutcome outcome = copyToDisk(listedRef->second, name, info.size, destDir, false);
  if (const auto* copied = std::get_if<CopyResult>(&outcome)) {
    Wire::ok(commandId, {{"path", copied->path}, {"bytes", copied->bytes}});
  } else {
    const auto& error = std::get<DownloadError>(outcome);
    Wire::fail(commandId, "download failed for " + name + ": " + error.message, error.code);
  }
}

void CanonAdapter::runTransferBackstop(TimePoint now) {
  std::vector<ItemKey> keys;
  for (const auto& [key, item] : items) {
    if (!item.resolved && item.transferRef && now.msSince(item.arrived) >= config.transferGraceMs &&
        now >= item.retryAt) {
      keys.push_back(key);
    }
  }
  for (const auto& key : keys) {
    // A lost link during an earlier transfer of this pass drops that body's items.
    const auto found = items.find(key);
    if (found == items.end() || found->second.resolved || !found->second.transferRef) continue;
    const std::string dir = fallback.prepare();
    if (!found->second.backstopWarned) {
      found->second.backstopWarned = true;
      Wire::log("warn", "no download request for " + found->second.name + " after " +
                            std::to_string(wholeMs(config.transferGraceMs)) + " ms " + kEmDash +
                            " transferring to " + dir + " so the camera is not left holding it");
    }
    performDownload(found->second, dir, std::nullopt);
  }
}

}  // namespace ebbrin
