// Transfers to disk: the download command, the copy and the transfer backstop.
//
// A file is written beside its final place under a hidden temporary name and
// moved over the final name only once it is complete, so a transfer that
// fails part-way never leaves a truncated photo behind and never destroys a
// good file already there.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "CanonAdapter.h"
#include "Eds.h"

namespace ebbrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";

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

// A fresh hidden name in `dir` for a file being written.
std::string partialPath(const std::string& dir) {
  static std::atomic<std::uint64_t> sequence{0};
  return joinPath(dir, ".ebbrin-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++sequence) + ".part");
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

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether the two paths name the same file (textually or on disk).
bool samePlace(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

// A setting in milliseconds as a whole number, fraction dropped.
std::int64_t wholeMs(double ms) {
  if (std::isnan(ms)) return 0;
  constexpr double kMax = 9.2e18;
  if (ms >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace

CopyOutcome CanonAdapter::copyToDisk(EdsDirectoryItemRef ref, const std::string& name,
                                     std::uint64_t size, const std::string& destDir,
                                     bool completeTransfer) {
  if (!isPlainFileName(name)) {
    if (completeTransfer) EdsDownloadCancel(ref);
    return DownloadError{"declined the camera's file name \"" + name +
                             "\": it is not a plain file name",
                         "IO_ERROR", false};
  }

  std::string reason;
  if (!makeDirectories(destDir, reason)) {
    if (completeTransfer) EdsDownloadCancel(ref);
    return DownloadError{"cannot create " + destDir + ": " + reason, "IO_ERROR", false};
  }

  const std::string path = joinPath(destDir, name);
  const std::string partial = partialPath(destDir);

  EdsStreamRef stream = nullptr;
  EdsError result = EdsCreateFileStream(partial.c_str(), kEdsFileCreateDisposition_CreateAlways,
                                        kEdsAccess_ReadWrite, &stream);
  if (result != EDS_ERR_OK || !stream) {
    if (stream) EdsRelease(stream);
    if (completeTransfer) EdsDownloadCancel(ref);
    // A stream call that reports success without a stream still wrote nothing.
    if (result == EDS_ERR_OK) result = EDS_ERR_FILE_OPEN_ERROR;
  } else {
    result = EdsDownload(ref, size, stream);
    if (result != EDS_ERR_OK) {
      EdsDownloadCancel(ref);
    } else {
      result = EdsDownloadComplete(ref);
    }
    EdsRelease(stream);
  }

  if (result != EDS_ERR_OK) {
    removeQuietly(partial);
    return DownloadError{Eds::name(result), Eds::helperCode(result), Eds::isLinkLost(result)};
  }

  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) {
    removeQuietly(partial);
    return DownloadError{"cannot place " + path + ": " + ec.message(), "IO_ERROR", false};
  }

  const auto onDisk = fs::file_size(path, ec);
  const std::int64_t bytes = ec ? static_cast<std::int64_t>(size)
                                : static_cast<std::int64_t>(onDisk);
  return CopyResult{path, bytes};
}

bool CanonAdapter::performDownload(PendingItem& item, const std::string& destDir,
                                   CommandId commandId) {
  // Already transferred: place the earlier copy.
  if (item.localPath) {
    const std::string earlier = *item.localPath;
    const std::int64_t bytes = item.localBytes.value_or(0);
    if (!fileExists(earlier)) {
      if (commandId) {
        Wire::fail(*commandId,
                   "download failed for " + item.name + ": the earlier copy at " + earlier +
                       " is gone",
                   "IO_ERROR");
      }
      return false;
    }
    const std::string target = joinPath(destDir, item.name);
    if (samePlace(target, earlier)) {
      if (commandId) Wire::ok(*commandId, {{"path", earlier}, {"bytes", bytes}});
      return true;
    }

    std::string reason;
    bool placed = makeDirectories(destDir, reason);
    if (placed) {
      const std::string partial = partialPath(destDir);
      std::error_code ec;
      fs::copy_file(earlier, partial, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::rename(partial, target, ec);
      if (ec) {
        removeQuietly(partial);
        reason = ec.message();
        placed = false;
      }
    }
    if (!placed) {
      if (commandId) {
        Wire::fail(*commandId, "could not place " + item.name + ": " + reason, "IO_ERROR");
      }
      return false;
    }
    if (commandId) Wire::ok(*commandId, {{"path", target}, {"bytes", bytes}});
    return true;
  }

  // First transfer from the camera.
  EdsDirectoryItemRef ref = item.transferRef;
  if (!ref && !item.refs.empty()) ref = item.refs.front();
  if (!ref) {
    if (commandId) {
      Wire::fail(*commandId, "no camera reference for " + item.name, "ITEM_NOT_FOUND");
    }
    return false;
  }

  // A directory the host names and that cannot be made is the host's mistake:
  // fail before the camera is touched, and keep the item waiting so that a
  // later download, or the backstop, still delivers it.
  if (commandId) {
    std::string reason;
    if (!makeDirectories(destDir, reason)) {
      Wire::fail(*commandId,
                 "download failed for " + item.name + ": cannot create " + destDir + ": " + reason,
                 "IO_ERROR");
      return false;
    }
  }

  const CopyOutcome outcome =
      copyToDisk(ref, item.name, item.sizeBytes, destDir, item.transferRef != nullptr);

  for (EdsDirectoryItemRef held : item.refs) EdsRelease(held);
  item.refs.clear();
  item.transferRef = nullptr;
  item.resolved = true;

  if (const auto* copied = std::get_if<CopyResult>(&outcome)) {
    item.localPath = copied->path;
    item.localBytes = copied->bytes;
    Wire::event("itemTransferred",
                {{"deviceId", activeDeviceId ? Json(*activeDeviceId) : Json(nullptr)},
                 {"itemId", item.id},
                 {"captureId", item.captureId},
                 {"path", copied->path},
                 {"bytes", copied->bytes},
                 {"kind", item.kind}});
    if (commandId) Wire::ok(*commandId, {{"path", copied->path}, {"bytes", copied->bytes}});
    return true;
  }

  const auto& error = std::get<DownloadError>(outcome);
  if (!commandId) {
    Wire::log("error", "backstop download failed for " + item.name + ": " + error.message);
  } else {
    Wire::fail(*commandId, "download failed for " + item.name + ": " + error.message, error.code);
  }
  if (error.fatalLink && activeDeviceId) {
    // Empties `items`: `item` must not be used after this.
    const std::string lost = *activeDeviceId;
    handleDeviceLost(lost, "The camera disconnected during a transfer.");
  }
  return false;
}

void CanonAdapter::download(std::int64_t commandId, const std::string& deviceId,
                            const std::string& itemId, const std::string& destDir) {
  if (!sessionEntryOrFail(commandId, deviceId)) return;

  if (const auto item = items.find(itemId); item != items.end()) {
    performDownload(item->second, destDir, commandId);
    return;
  }

  const auto listedRef = listed.find(itemId);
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
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& [id, item] : items) {
    if (!item.resolved && item.transferRef && now.msSince(item.arrived) >= config.transferGraceMs) {
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    // A lost link during an earlier transfer of this pass empties `items`.
    const auto found = items.find(id);
    if (found == items.end() || found->second.resolved || !found->second.transferRef) continue;
    const std::string dir = fallback.prepare();
    Wire::log("warn", "no download request for " + found->second.name + " after " +
                          std::to_string(wholeMs(config.transferGraceMs)) + " ms " + kEmDash +
                          " transferring to " + dir + " so the camera is not left holding it");
    performDownload(found->second, dir, std::nullopt);
  }
}

}  // namespace ebbrin
