// Capture command, object intake and shot bundling.
#include <algorithm>
#include <string>
#include <vector>

#include "CanonAdapter.h"
#include "Eds.h"

namespace ebbrin {

namespace {

// Fires the shutter on command, takes in the files the camera announces and groups those of one
// exposure into a single shot event. A successful press stores a capture token with its device and
// deadline, and the first bundle opened for that device in time consumes it. ingest owns the
// reference it is given and files each accepted object under device and path. A bundle gathers
// item ids until closeDueBundles finds its window over and emitShot looks the items up. A lost
// link can drop entries mid-call, so they are looked up again afterwards.
constexpr EdsError kAfFailed = EDS_ERR_TAKE_PICTURE_AF_NG;
constexpr const char* kEmDash = "\xE2\x80\x94";

}  // namespace

// ---- Capture command ----

void CanonAdapter::takePicture(std::int64_t commandId, const std::string& deviceId) {
  CameraEntry* const found = sessionEntryOrFail(commandId, deviceId);
  if (!found) return;
  CameraEntry& entry = *found;
  // Both are checked because they can part: when the active body is lost during another body's
  // capture, the state moves to recovering while the token stays set.
  if (state == AdapterState::capturing || captureToken) {
    Wire::fail(commandId, "a capture is already in flight", "DEVICE_BUSY");
    return;
  }

  // The number is used up even when the shutter command fails.
  ++captureCounter;
  // With the counter at 4 before the call, this attempt is cap-5; if it fails, the next one is
  // cap-6, so a token never names two attempts.
  const std::string token = "cap-" + std::to_string(captureCounter);

  EdsError result = press(entry, kEdsCameraCommand_ShutterButton_Completely);
  // Only a failed autofocus earns a second press. Its result replaces the first, so the checks
  // below judge the last press alone.
  if (result == kAfFailed) {
    Wire::log("warn", "AF did not lock; retrying without autofocus");
    result = press(entry, kEdsCameraCommand_ShutterButton_Completely_NonAF);
  }

  if (result != EDS_ERR_OK) {
    if (Eds::isLinkLost(result)) {
      // Drops the entry: `entry` must not be used after this.
      handleDeviceLost(deviceId, "The camera disconnected during capture.");
    } else if (result == EDS_ERR_UNIMPLEMENTED || result == EDS_ERR_NOT_SUPPORTED) {
      // The body has no remote shutter command, so its capability is withdrawn and announced
      // before the command itself is answered.
      entry.caps.canTriggerFromApp = false;
      Wire::event("deviceChanged", {{"device", entry.dictionary()}});
    }
    // Uses only the command id and the result, which outlive an entry dropped above.
    Wire::fail(commandId, "shutter command failed: " + Eds::name(result), Eds::helperCode(result));
    return;
  }

  // The token is stored only after a successful press. A link lost during the press therefore
  // finds no token in failCaptureOf, and the client gets the command's failure without a
  // captureFailed event as well.
  captureToken = token;
  captureDeviceId = deviceId;
  captureDeadline = now().plusMs(config.captureTimeoutMs);
  setState(AdapterState::capturing, "Shutter released from the app.");
  Wire::ok(commandId, {{"captureToken", token}});
}

// Presses and releases as a pair and returns the answer to the press. A failed release is only
// logged, since the exposure may already have been made.
EdsError CanonAdapter::press(CameraEntry& entry, std::uint32_t shutter) {
  const EdsError pressed = EdsSendCommand(entry.ref, kEdsCameraCommand_PressShutterButton,
                                          static_cast<EdsInt32>(shutter));
  // The button is always let go again, whatever the press answered.
  const EdsError released = EdsSendCommand(entry.ref, kEdsCameraCommand_PressShutterButton,
                                           kEdsCameraCommand_ShutterButton_OFF);
  if (released != EDS_ERR_OK) debug("shutter release (OFF) returned " + Eds::name(released));
  return pressed;
}

// Ends the capture in flight if it belongs to this body; with no token, or another body's, nothing
// changes. The token, device and deadline are cleared together before the event goes out, so a new
// capture isn't held up by the old token.
void CanonAdapter::failCaptureOf(const std::string& deviceId, const std::string& error,
                                 const char* code) {
  if (!captureToken || captureDeviceId != deviceId) return;
  // Copied first, because the reset below destroys the stored string that the event still needs.
  const std::string token = *captureToken;
  captureToken.reset();
  captureDeviceId.clear();
  captureDeadline = TimePoint::distantFuture();
  Wire::event("captureFailed", Json{{"deviceId", deviceId},
                                    {"captureToken", token},
                                    {"error", error},
                                    {"code", code}});
  if (state != AdapterState::capturing) return;
  if (activeDeviceId == deviceId) {
    // Assigned directly rather than through setState, so that ready isn't announced just before,
    // for example, handleDeviceLost reports recovering.
    state = AdapterState::ready;  // the caller announces what the active body's end leads to
  } else {
    setState(AdapterState::ready, "Capture failed; the camera is still connected.");
  }
}

// ---- Object intake ----

namespace {

// Whether an announced file is the very file an item already stands for:
// the same path is not enough (a swapped card, a restarted numbering).
bool sameFile(const PendingItem& item, const EdsDirectoryItemInfo& info) {
  return item.sizeBytes == info.size && item.groupID == info.groupID &&
         item.format == info.format && item.createdAt == CanonAdapter::isoDate(info.dateTime);
}

}  // namespace

// Takes over the reference: each way out either releases it or leaves it in an item's refs.
// requiresTransfer means the camera is waiting for the file to be fetched or cancelled.
void CanonAdapter::ingest(const std::string& deviceId, EdsBaseRef ref, bool requiresTransfer) {
  if (!ref) return;

  // Declines the object: a requested transfer is cancelled, the reference released.
  const auto decline = [&] {
    // The cancel needs a live reference, so it comes before the release.
    if (requiresTransfer) EdsDownloadCancel(ref);
    EdsRelease(ref);
  };

  // Only a body with an open session takes files in, each under its own id.
  const auto body = devices.find(deviceId);
  if (body == devices.end() || !body->second.hasOpenSession) {
    if (requiresTransfer) {
      // Read only to give the warning a file name; a failed read doesn't stop the decline.
      EdsDirectoryItemInfo info{};
      const std::string name = EdsGetDirectoryItemInfo(ref, &info) == EDS_ERR_OK
                                   ? Eds::textField(info.szFileName, sizeof info.szFileName)
                                   : std::string("an unreadable file");
      Wire::log("warn", "declined the transfer of " + name + " from " + deviceId +
                            ": no session is open with it");
    }
    decline();
    return;
  }

  EdsDirectoryItemInfo info{};
  if (EdsGetDirectoryItemInfo(ref, &info) != EDS_ERR_OK) {
    Wire::log("warn", "EdsGetDirectoryItemInfo failed for an incoming object");
    decline();
    return;
  }
  if (info.isFolder) {
    listDirty = true;
    EdsRelease(ref);
    return;
  }

  const std::string name = Eds::textField(info.szFileName, sizeof info.szFileName);
  const std::string id = itemPath(ref, name);
  // The device is part of the key, so the same path on two bodies stands for two separate items.
  const ItemKey key{deviceId, id};

  if (auto known = items.find(key); known != items.end() && !sameFile(known->second, info)) {
    // A new file on a path an earlier one had: the earlier item makes way.
    // Should the camera still wait for the earlier file, it is delivered
    // first, as the backstop would.
    PendingItem& earlier = known->second;
    debug("a new file reuses the path " + id);
    if (!earlier.resolved && earlier.transferRef) {
      performDownload(earlier, fallback.prepare(), std::nullopt);
    }
    // performDownload can end in a lost link, which erases items and devices, so the earlier
    // iterator and reference are no longer used from here on.
    known = items.find(key);  // a lost link may have dropped the body's items
    if (!devices.count(deviceId)) {
      decline();
      return;
    }
    if (known != items.end()) {
      // transferRef is always one of refs as well, so releasing the list covers it and it must not
      // be released a second time.
      for (EdsDirectoryItemRef held : known->second.refs) EdsRelease(held);
      items.erase(known);
    }
  }

  // The same file is announced again, for instance as created and then as a transfer request. A
  // request for a resolved item is cancelled; the first request for an unresolved one is adopted
  // as its transferRef; any other repeat just gives its reference back. No second item or event
  // arises.
  if (const auto known = items.find(key); known != items.end()) {
    PendingItem& existing = known->second;
    if (requiresTransfer && existing.resolved) {
      EdsDownloadCancel(ref);
      EdsRelease(ref);
      debug("cancelled a duplicate transfer request for " + name);
    } else if (requiresTransfer && !existing.transferRef) {
      existing.transferRef = ref;
      existing.refs.push_back(ref);
    } else {
      EdsRelease(ref);
    }
    return;
  }

  listDirty = true;
  const std::string kind = ItemKind::classify(name);

  // RAW files leave before an item or bundle exists, so they neither consume the capture token nor
  // open a shot. The first one seen still switches canTransferRAW on and announces it; later ones
  // find the flag set and send no event.
  if (kind == "raw") {
    decline();
    debug("declined " + name + ": RAW stays on the card, Tessaly delivers the JPEG");
    if (const auto cam = devices.find(deviceId); cam != devices.end() &&
                                                 !cam->second.caps.canTransferRAW) {
      cam->second.caps.canTransferRAW = true;
      Wire::event("deviceChanged", {{"device", cam->second.dictionary()}});
    }
    return;
  }

  PendingItem item;
  item.deviceId = deviceId;
  item.id = id;
  item.name = name;
  item.kind = kind;
  item.sizeBytes = info.size;
  item.createdAt = isoDate(info.dateTime);
  item.groupID = info.groupID;
  item.format = info.format;
  item.captureId = captureId(deviceId, info.groupID, name);
  item.arrived = now();
  item.refs = {ref};
  item.transferRef = requiresTransfer ? ref : nullptr;

  // The key is known to be absent here, so emplace does insert and the returned element is this
  // item. The moved-from local must not be read afterwards.
  PendingItem& stored = items.emplace(key, std::move(item)).first->second;
  attachToBundle(stored, deviceId);

  if (kind == "jpeg") {
    if (const auto cam = devices.find(deviceId); cam != devices.end() &&
                                                 !cam->second.caps.canTransferJPEG) {
      cam->second.caps.canTransferJPEG = true;
      Wire::event("deviceChanged", {{"device", cam->second.dictionary()}});
    }
  }

  Wire::event("itemAdded", {{"deviceId", deviceId}, {"item", stored.dictionary()}});
}

// ---- Shot bundling ----

void CanonAdapter::attachToBundle(PendingItem& item, const std::string& deviceId) {
  // A further file of an open shot only adds its id. The trigger, the ambiguity mark and the
  // opening time stay as the first file set them.
  if (const auto open = bundles.find(item.captureId);
      open != bundles.end() && !open->second.emitted) {
    open->second.itemIds.push_back(item.id);
    return;
  }

  const TimePoint t = now();
  std::string trigger;
  // The first file of a new shot settles who fired it. The token is used up here, so the next shot
  // from the same body counts as body-triggered unless another capture is started. A file arriving
  // exactly at the deadline still belongs to the app.
  if (captureToken && captureDeviceId == deviceId && t <= captureDeadline) {
    const std::string token = *captureToken;
    captureToken.reset();
    captureDeviceId.clear();
    captureDeadline = TimePoint::distantFuture();
    if (state == AdapterState::capturing) setState(AdapterState::ready, "Capture complete.");
    debug("bundle " + item.captureId + " attributed to " + token);
    trigger = "app";
  } else {
    if (const auto cam = devices.find(deviceId); cam != devices.end() &&
                                                 !cam->second.caps.bodyTriggerObserved) {
      cam->second.caps.bodyTriggerObserved = true;
      Wire::event("deviceChanged", {{"device", cam->second.dictionary()}});
      Wire::log("info", "body shutter confirmed working on " + cam->second.name);
    }
    trigger = "body";
  }

  bool ambiguous = false;
  // A timed-out capture overrides the trigger chosen above, as the frame could be its late result.
  // One record is spent per new bundle: with two records for this body, the next two bundles are
  // marked ambiguous.
  const auto unresolved =
      std::find_if(unresolvedCaptures.begin(), unresolvedCaptures.end(),
                   [&](const UnresolvedCapture& c) { return c.deviceId == deviceId; });
  if (unresolved != unresolvedCaptures.end()) {
    unresolvedCaptures.erase(unresolved);
    Wire::log("warn", "frame " + item.name + " arrived after a timed-out capture " + kEmDash +
                          " marked ambiguous");
    trigger = "unknown";
    ambiguous = true;
  }

  ShotBundle bundle;
  bundle.captureId = item.captureId;
  bundle.deviceId = deviceId;
  bundle.opened = t;
  bundle.itemIds = {item.id};
  bundle.trigger = trigger;
  bundle.ambiguous = ambiguous;
  bundles.insert_or_assign(item.captureId, std::move(bundle));
}

// Closes bundles by age since their first file; later files don't extend the window. With a window
// of 1500 ms, a bundle opened at 10000 is due from 11500 on. Ids are collected first because
// erasing inside the loop over the map would invalidate its iterator.
void CanonAdapter::closeDueBundles(TimePoint now) {
  std::vector<std::string> due;
  for (const auto& [captureId, bundle] : bundles) {
    if (!bundle.emitted && now.msSince(bundle.opened) >= config.bundleWindowMs) {
      due.push_back(captureId);
    }
  }
  for (const auto& captureId : due) {
    const auto found = bundles.find(captureId);
    if (found == bundles.end()) continue;
    found->second.emitted = true;
    // Copied before the erase, since emitShot reads it once the map element is gone.
    const ShotBundle bundle = found->second;
    bundles.erase(found);
    emitShot(bundle);
  }
}

// Reports the bundle's items that still exist; ids whose items were dropped meanwhile are skipped,
// and a bundle with none left sends nothing.
void CanonAdapter::emitShot(const ShotBundle& bundle) {
  std::vector<const PendingItem*> members;
  for (const auto& id : bundle.itemIds) {
    if (const auto found = items.find(ItemKey{bundle.deviceId, id}); found != items.end()) {
      members.push_back(&found->second);
    }
  }
  if (members.empty()) return;

  // The first member stands in until a JPEG turns up, and then the first JPEG keeps the role.
  // Members other, jpeg A, jpeg B give A as primary and the other two as extra.
  const PendingItem* primary = members.front();
  bool hasJPEG = false;
  for (const auto* member : members) {
    if (member->kind != "jpeg") continue;
    if (!hasJPEG) primary = member;
    hasJPEG = true;
  }

  Json records = Json::array();
  for (const auto* member : members) {
    Json record = member->dictionary();
    record["role"] = member->id == primary->id ? "primary" : "extra";
    records.push_back(std::move(record));
  }

  Wire::event("shot", {{"deviceId", bundle.deviceId},
                       {"captureId", bundle.captureId},
                       {"trigger", bundle.trigger},
                       {"ambiguous", bundle.ambiguous},
                       {"hasJPEG", hasJPEG},
                       {"hasRAW", false},
                       {"primaryItemId", primary->id},
                       {"masterItemId", nullptr},
                       {"items", std::move(records)},
                       {"note", nullptr}});
}

}  // namespace ebbrin
