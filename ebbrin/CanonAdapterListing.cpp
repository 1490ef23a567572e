// Card listing: the listItems command and the walk over volumes and folders.
#include "CanonAdapter.h"

namespace ebbrin {

void CanonAdapter::listItems(std::int64_t commandId, const std::string&) {
  Wire::fail(commandId, "listItems is not available yet", "INTERNAL");
}

void CanonAdapter::enumerateCard(CameraEntry&) {}

void CanonAdapter::walk(EdsBaseRef, const std::string&, std::vector<Json>&, int) {}

}  // namespace ebbrin
