// Item bookkeeping: releasing held camera references and pruning old items.
#include "CanonAdapter.h"

namespace ebbrin {

void CanonAdapter::releaseAllItemRefs(bool) {}

void CanonAdapter::releaseListed() {}

void CanonAdapter::pruneResolvedItems() {}

}  // namespace ebbrin
