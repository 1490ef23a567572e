// Card listing: the listItems command and the walk over volumes and folders.
#include <cstdio>
#include <string>
#include <vector>

#include "CanonAdapter.h"
#include "Eds.h"

namespace ebbrin {

namespace {

// walk gives a volume's root depth 0, so folders down to seven levels below the root are read. A
// folder at depth 8 returns before its children are counted.
constexpr int kDeepestFolderLevel = 7;

std::string formatCode(std::uint32_t format) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", format);
  return text;
}

}  // namespace

void CanonAdapter::listItems(std::int64_t commandId, const std::string& deviceId) {
  CameraEntry* const entry = sessionEntryOrFail(commandId, deviceId);
  if (!entry) return;

  // The cached listing is reused while it is for the same device, not marked dirty and younger
  // than listRescanMs. With a setting of 0 the card is walked on each call.
  if (listDirty || listedDeviceId != deviceId ||
      now().msSince(lastListScan) >= config.listRescanMs) {
    enumerateCard(*entry);
    // These two follow the walk because enumerateCard calls releaseListed, which marks the listing
    // dirty and moves the scan time to the distant past. Set earlier, they would be undone and the
    // cache would never be used.
    listDirty = false;
    lastListScan = now();
  }

  // Items the host has heard of that the card walk did not find (host-only
  // transfers, files removed since) follow the card's own.
  std::vector<std::string> elsewhere;
  for (const auto& [key, item] : items) {
    if (key.first != deviceId || listed.count(key)) continue;
    std::string text;
    if (Wire::serialise(item.dictionary(), text)) elsewhere.push_back(std::move(text));
  }
  Wire::okWithArray(commandId, "items", {listedItems, elsewhere});
}

void CanonAdapter::enumerateCard(CameraEntry& entry) {
  // The previous walk's references go back before the map is refilled. This also clears
  // listedDeviceId, so the id is assigned afterwards; walk builds its keys from it.
  releaseListed();
  listedDeviceId = entry.id;

  const auto limit = config.maxListItems;
  // The limit is compared as a signed number, so zero or a negative value counts as full at once
  // and no volume is opened.
  const auto full = [&](const std::vector<std::string>& list) {
    return static_cast<std::int64_t>(list.size()) >= limit;
  };

  std::vector<std::string> list;
  EdsUInt32 volumes = 0;
  if (EdsGetChildCount(entry.ref, &volumes) != EDS_ERR_OK) volumes = 0;
  for (EdsUInt32 i = 0; i < volumes && !full(list); ++i) {
    EdsVolumeRef volume = nullptr;
    if (EdsGetChildAtIndex(entry.ref, static_cast<EdsInt32>(i), &volume) != EDS_ERR_OK ||
        !volume) {
      continue;
    }
    EdsVolumeInfo info{};
    const std::string volumeName =
        EdsGetVolumeInfo(volume, &info) == EDS_ERR_OK
            ? Eds::textField(info.szVolumeLabel, sizeof info.szVolumeLabel)
            : "volume" + std::to_string(i);
    walk(volume, "/" + volumeName, list, 0);
    // The volume reference is needed just for the walk. References to the files found stay in
    // listed until releaseListed.
    EdsRelease(volume);
  }

  if (full(list)) {
    Wire::log("warn", "card enumeration truncated at " + std::to_string(limit) + " items");
  }
  listedItems = std::move(list);
}

void CanonAdapter::walk(EdsBaseRef ref, const std::string& prefix, std::vector<std::string>& list,
                        int depth) {
  const auto full = [&] {
    return static_cast<std::int64_t>(list.size()) >= config.maxListItems;
  };
  // The recursion shares one list, so the limit covers the whole card and not each folder.
  if (depth > kDeepestFolderLevel || full()) return;

  EdsUInt32 count = 0;
  if (EdsGetChildCount(ref, &count) != EDS_ERR_OK) count = 0;
  for (EdsUInt32 i = 0; i < count && !full(); ++i) {
    EdsDirectoryItemRef child = nullptr;
    if (EdsGetChildAtIndex(ref, static_cast<EdsInt32>(i), &child) != EDS_ERR_OK || !child) {
      continue;
    }
    EdsDirectoryItemInfo info{};
    if (EdsGetDirectoryItemInfo(child, &info) != EDS_ERR_OK) {
      EdsRelease(child);
      continue;
    }
    const std::string name = Eds::textField(info.szFileName, sizeof info.szFileName);
    const std::string path = prefix + "/" + name;

    if (info.isFolder) {
      // The folder's own reference has to outlive the walk through its children.
      walk(child, path, list, depth + 1);
      EdsRelease(child);
      continue;
    }

    const std::string kind = ItemKind::classify(name);
    if (kind != "jpeg" && kind != "raw" && kind != "video") {
      EdsRelease(child);
      continue;
    }

    const ItemKey key{listedDeviceId, path};
    // From here listed owns the child reference. If the same path turns up twice, the older
    // reference is released before it is overwritten; otherwise it would leak.
    if (const auto older = listed.find(key); older != listed.end()) {
      EdsRelease(older->second);
      older->second = child;
    } else {
      listed.emplace(key, child);
    }

    const auto created = isoDate(info.dateTime);
    std::string text;
    const bool serialised = Wire::serialise(Json{
        {"id", path},
        {"name", name},
        {"kind", kind},
        {"sizeBytes", info.size},
        {"createdAt", created ? Json(*created) : Json(nullptr)},
        {"captureId", captureId(prefix, info.groupID, name)},
        {"groupId", info.groupID},
        {"format", formatCode(info.format)},
    }, text);
    if (serialised) list.push_back(std::move(text));
  }
}

}  // namespace ebbrin
