// Transfers: file streams, downloads and the end of a transfer.
#include "EdsSimInternal.h"

using namespace edsim::detail;

namespace edsim::detail {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the first `n` bytes of a file's content to `fd`, filler in chunks.
bool writeContent(Sim& s, int fd, const Body& b, const std::shared_ptr<Node>& node, std::uint64_t n) {
  if (auto bytes = bytesOf(s, b, node)) return writeAll(fd, bytes->data(), static_cast<std::size_t>(n));
  constexpr std::uint64_t kChunk = 1u << 20;
  std::string seed = fillerSeed(b, *node);
  for (std::uint64_t at = 0; at < n; at += kChunk) {
    std::string chunk = filler(seed, at, static_cast<std::size_t>(std::min(kChunk, n - at)));
    if (!writeAll(fd, chunk.data(), chunk.size())) return false;
  }
  return true;
}

// Ends the pending transfer of a file item and notes its path in the body's `record`.
EdsError endTransfer(const char* name, EdsBaseRef ref, std::vector<std::string> Body::*record) {
  if (EdsError f = enter(name)) return f;
  Sim& s = S();
  Lock lk(s.m);
  Handle* item = nullptr;
  if (EdsError e = fileItem(s, ref, item)) return e;
  item->node->transferPending = false;
  ((*item->body).*record).push_back(item->node->path);
  return EDS_ERR_OK;
}

}  // namespace edsim::detail

extern "C" {

EdsError EdsCreateFileStream(const EdsChar* path, EdsFileCreateDisposition disposition,
                             EdsAccess access, EdsStreamRef* out) {
  if (EdsError f = enter("EdsCreateFileStream")) return f;
  return edscommon::createFileStream<Handle>(S(), path, disposition, access, out);
}

EdsError EdsDownload(EdsDirectoryItemRef ref, EdsUInt64 size, EdsStreamRef stream) {
  EdsError fault = enter("EdsDownload");
  Sim& s = S();
  Lock lk(s.m);
  Handle* item = nullptr;
  EdsError e = fileItem(s, ref, item);
  Handle* out = lookup(s, stream);
  bool usable = !e && out && out->kind == Kind::Stream && size <= item->node->size;
  if (fault) {
    // A fault in the middle of a transfer: half of the bytes are written.
    if (usable) writeContent(s, out->fd, *item->body, item->node, size / 2);
    return fault;
  }
  if (e) return e;
  if (!out) return EDS_ERR_INVALID_HANDLE;
  if (!usable) return EDS_ERR_INVALID_PARAMETER;
  return writeContent(s, out->fd, *item->body, item->node, size) ? EDS_ERR_OK
                                                                : EDS_ERR_FILE_WRITE_ERROR;
}

EdsError EdsDownloadComplete(EdsDirectoryItemRef ref) {
  return endTransfer("EdsDownloadComplete", ref, &Body::completes);
}

EdsError EdsDownloadCancel(EdsDirectoryItemRef ref) {
  return endTransfer("EdsDownloadCancel", ref, &Body::cancels);
}

}  // extern "C"
