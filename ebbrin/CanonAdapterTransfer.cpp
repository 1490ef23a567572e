// Transfers to disk: the download command, the copy and the transfer backstop.
#include "CanonAdapter.h"

namespace ebbrin {

void CanonAdapter::download(std::int64_t commandId, const std::string&, const std::string&,
                            const std::string&) {
  Wire::fail(commandId, "download is not available yet", "INTERNAL");
}

bool CanonAdapter::performDownload(PendingItem&, const std::string&, CommandId commandId) {
  if (commandId) Wire::fail(*commandId, "download is not available yet", "INTERNAL");
  return false;
}

CopyOutcome CanonAdapter::copyToDisk(EdsDirectoryItemRef, const std::string&, std::uint64_t,
                                     const std::string&, bool) {
  return DownloadError{"not available yet", "INTERNAL", false};
}

void CanonAdapter::runTransferBackstop(TimePoint) {}

}  // namespace ebbrin
