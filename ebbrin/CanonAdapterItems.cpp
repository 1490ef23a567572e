// Item bookkeeping: releasing held camera references and pruning old items.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "CanonAdapter.h"

namespace ebbrin {

namespace {

// This is a soft ceiling: pruneResolvedItems may leave the map larger when too few entries qualify
// for removal.
constexpr std::size_t kPruneLimit = 1500;

}  // namespace

void CanonAdapter::releaseAllItemRefs(bool cancelTransfers,
                                      const std::optional<std::string>& deviceId) {
  // The loop advances by hand on the skip path, and erase supplies the next iterator after a
  // removal.
  for (auto it = items.begin(); it != items.end();) {
    PendingItem& item = it->second;
    if (deviceId && item.deviceId != *deviceId) {
      ++it;
      continue;
    }
    // The cancel needs a reference that is still held, so it comes before the releases.
    if (cancelTransfers && item.transferRef && !item.resolved) EdsDownloadCancel(item.transferRef);
    for (EdsDirectoryItemRef ref : item.refs) EdsRelease(ref);
    it = items.erase(it);
  }
  std::erase_if(bundles, [&](const auto& entry) {
    return !deviceId || entry.second.deviceId == *deviceId;
  });
}

void CanonAdapter::releaseListed(const std::optional<std::string>& deviceId) {
  // An empty listing passes this test whatever its id, so the reset below still happens.
  if (deviceId && !listed.empty() && listedDeviceId != *deviceId) return;
  for (auto& [key, ref] : listed) EdsRelease(ref);
  listed.clear();
  listedItems.clear();
  listedDeviceId.clear();
  listDirty = true;
  lastListScan = TimePoint::distantPast();
}

void CanonAdapter::pruneResolvedItems() {
  if (items.size() <= kPruneLimit) return;

  std::vector<std::pair<TimePoint, ItemKey>> candidates;
  for (const auto& [key, item] : items) {
    if (item.resolved && item.refs.empty()) candidates.emplace_back(item.arrived, key);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // The size check at the top keeps this subtraction from wrapping. With 1510 entries and 30
  // candidates, the 10 oldest go; with 4 candidates, those 4 go and 1506 entries remain.
  const std::size_t n = std::min(candidates.size(), items.size() - kPruneLimit);
  for (std::size_t i = 0; i < n; ++i) items.erase(candidates[i].second);
}

}  // namespace ebbrin
