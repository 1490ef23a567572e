/*
 * Two helpers behind the templates in Handles.h: one fills a fixed-size text field, the other
 * turns the SDK's access and disposition values into open(2) flags and reports a failed open as an
 * SDK error.
 */
#include "edscommon/Handles.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace edscommon {

void copyText(char* out, std::size_t cap, const std::string& text) {
  std::memset(out, 0, cap);
  // Zeroing first makes the last byte the terminator: with cap 32, at most 31 bytes are copied.
  // cap must be at least 1, or cap - 1 wraps.
  std::memcpy(out, text.data(), std::min(text.size(), cap - 1));
}

EdsError openStreamFile(const EdsChar* path, EdsFileCreateDisposition disposition,
                        EdsAccess access, int& fd) {
  int flags = O_CLOEXEC;
  switch (access) {
    case kEdsAccess_Read: flags |= O_RDONLY; break;
    case kEdsAccess_Write: flags |= O_WRONLY; break;
    case kEdsAccess_ReadWrite: flags |= O_RDWR; break;
    default: return EDS_ERR_INVALID_PARAMETER;
  }
  switch (disposition) {
    case kEdsFileCreateDisposition_CreateNew: flags |= O_CREAT | O_EXCL; break;
    case kEdsFileCreateDisposition_CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case kEdsFileCreateDisposition_OpenExisting: break;
    default: return EDS_ERR_INVALID_PARAMETER;
  }
  fd = ::open(path, flags, 0644);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? EDS_ERR_DIR_NOT_FOUND : EDS_ERR_FILE_OPEN_ERROR;
  return EDS_ERR_OK;
}

}  // namespace edscommon
