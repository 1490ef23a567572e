// Item bookkeeping: releasing held camera references and pruning old items.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "CanonAdapter.h"

namespace ebbrin {

namespace {

constexpr std::size_t kPruneLimit = 1500;

}  // namespace

void CanonAdapter::releaseAllItemRefs(bool cancelTransfers) {
  for (auto& [id, item] : items) {
    if (cancelTransfers && item.transferRef && !item.resolved) EdsDownloadCancel(item.transferRef);
    for (EdsDirectoryItemRef ref : item.refs) EdsRelease(ref);
    item.refs.clear();
    item.transferRef = nullptr;
  }
  items.clear();
  bundles.clear();
}

void CanonAdapter::releaseListed() {
  for (auto& [id, ref] : listed) EdsRelease(ref);
  listed.clear();
  listedItems.clear();
  listDirty = true;
  lastListScan = TimePoint::distantPast();
}

void CanonAdapter::pruneResolvedItems() {
  if (items.size() <= kPruneLimit) return;

  std::vector<std::pair<TimePoint, std::string>> candidates;
  for (const auto& [id, item] : items) {
    if (item.resolved && item.refs.empty()) candidates.emplace_back(item.arrived, id);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  const std::size_t n = std::min(candidates.size(), items.size() - kPruneLimit);
  for (std::size_t i = 0; i < n; ++i) items.erase(candidates[i].second);
}

}  // namespace ebbrin
