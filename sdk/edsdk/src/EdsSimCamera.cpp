// The camera's own operations: device info, sessions, properties, capacity,
// commands, and a shutter release making and announcing its files.
#include "EdsSimInternal.h"

using namespace edsim::detail;

namespace edsim::detail {

// With keepFiles set, the files of older releases leave the card and the
// record of files made, as if the card were swapped during a long shoot.
// Handles the helper still holds keep their files alive.
void forgetOldFiles(Body& b) {
  // A limit of 0 keeps everything. The limit counts files, not releases, so one release that makes
  // a CR3 and a JPG takes up two places.
  if (b.keepFiles == 0 || b.produced.size() <= b.keepFiles) return;
  // New files go to the back of the record, so the first entries are the oldest: with 10 files
  // made and a limit of 8, entries 0 and 1 go.
  const std::size_t drop = b.produced.size() - static_cast<std::size_t>(b.keepFiles);
  for (std::size_t i = 0; i < drop; ++i) {
    const auto& n = b.produced[i];
    if (auto folder = n->parent.lock()) {
      auto& c = folder->children;
      c.erase(std::remove(c.begin(), c.end(), n), c.end());
    }
    // The index entry goes only if it still points at this very node; another file that has taken
    // over the path must stay findable.
    if (auto vol = n->volume.lock()) {
      auto at = vol->index.find(n->path);
      if (at != vol->index.end() && at->second == n) vol->index.erase(at);
    }
    auto& h = b.hostOnly;
    h.erase(std::remove(h.begin(), h.end(), n), h.end());
  }
  // The record is trimmed last, because the loop reads it by position and n refers into it.
  b.produced.erase(b.produced.begin(), b.produced.begin() + static_cast<std::ptrdiff_t>(drop));
}

// One release: makes the files by image quality and delivers them by SaveTo.
EdsError release(Sim& s, const std::shared_ptr<Body>& b, bool fromHelper) {
  // A helper's release on a silent body reports success but makes no file, queues no event and
  // leaves lastRelease as it was.
  if (fromHelper && b->silentShutter) return EDS_ERR_OK;
  if (b->frames) b->frames->blackOut(sim::liveNow());
  // A body without an image-quality property shoots large fine JPEG.
  std::uint32_t quality = b->props.count(kEdsPropID_ImageQuality) ? b->props[kEdsPropID_ImageQuality]
                                                                  : 0x0013ff0fu;
  // A property set through edsim::setProperty is not range-checked, so an unknown destination is
  // brought back to 1 here. With Both, the two flags below are true together.
  std::uint32_t saveTo = b->props.count(kEdsPropID_SaveTo) ? b->props[kEdsPropID_SaveTo] : 1;
  if (saveTo < 1 || saveTo > 3) saveTo = 1;
  bool onCard = saveTo != kEdsSaveTo_Host;
  bool toHost = saveTo != kEdsSaveTo_Camera;

  std::vector<std::string> exts;
  // The quality word holds up to two image types, in bits 20-23 and bits 4-7. 0x0013ff0f gives 1
  // and 0, so a single JPG; 0x00640013 gives 6 and 1, so a CR3 and a JPG. Two images of the same
  // type yield one file, since both would get the same name.
  for (std::uint32_t f : {(quality >> 20) & 0xF, (quality >> 4) & 0xF}) {
    std::string e = f == 6 ? "CR3" : f == 1 ? "JPG" : f == 8 ? "HIF" : "";
    if (!e.empty() && std::find(exts.begin(), exts.end(), e) == exts.end()) exts.push_back(e);
  }
  if (onCard && b->volumes.empty()) return fromHelper ? EDS_ERR_TAKE_PICTURE_NO_CARD_NG : EDS_ERR_OK;
  b->lastRelease.clear();
  // A quality that names no known type ends here, before a file number or group is used up.
  if (exts.empty()) return EDS_ERR_OK;

  std::shared_ptr<Volume> vol = b->volumes.empty() ? nullptr : b->volumes.front();
  // The folder is set up even when the files go to the host only, because the numbering below
  // reads it.
  std::shared_ptr<Node> folder = vol ? ensureFolder(vol, {"DCIM", "100CANON"}) : nullptr;
  if (vol && !folder) return fromHelper ? EDS_ERR_TAKE_PICTURE_CARD_NG : EDS_ERR_OK;
  // The next number is one above the larger of the body's last number and the highest IMG number
  // in the folder. With a last number of 12 and IMG_0040.JPG on the card, the release gets 41.
  // Host-only files count through lastNumber, as they are not in the folder.
  std::uint32_t number = b->lastNumber;
  if (folder)
    for (const auto& c : folder->children)
      if (auto n = imgNumber(c->name)) number = std::max(number, *n);
  b->lastNumber = ++number;
  std::uint32_t group = 0;
  // All files of one release share a group. When the counter wraps it restarts at 1, because 0
  // marks files made without group ids.
  if (b->groupIds) {
    group = b->nextGroup++;
    if (b->nextGroup == 0) b->nextGroup = 1;
  }
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  char base[32];
  std::snprintf(base, sizeof base, "IMG_%04u", number);

  for (const auto& ext : exts) {
    auto n = std::make_shared<Node>();
    n->name = std::string(base) + "." + ext;
    n->path = "DCIM/100CANON/" + n->name;
    n->parent = folder;
    n->volume = vol;
    n->group = group;
    n->format = formatFor(n->name);
    n->time = now;
    // The frame and time must be set before pictureOf is called below, which copies both into the
    // picture.
    n->frame = number;
    n->onCard = onCard;
    n->transferPending = toHost;
    if (ext == "JPG") {
      // The picture has to be complete before bytesOf runs, because that call renders the JPEG
      // from it and caches the result. The size is then the real length of those bytes, not an
      // estimate.
      n->picture = pictureOf(*b, *n, 640, 480);
      if (b->jpegBytes) sim::fitTo(*n->picture, b->jpegBytes);
      n->size = bytesOf(s, *b, n)->size();
    } else {
      n->size = ext == "CR3" ? kRawBytes : kHeifBytes;
    }
    // A card file must be in both the folder's children, which listings walk, and the volume's
    // index, which path lookups use. A host-only file may still point to a folder and volume but
    // is in neither.
    if (onCard) {
      folder->children.push_back(n);
      vol->index[n->path] = n;
    } else {
      b->hostOnly.push_back(n);
    }
    b->produced.push_back(n);
    b->lastRelease.push_back(n);
    // Each file gets its own event. A file saved to both places is announced as a transfer
    // request, not as created.
    enqueue(s, Event{Event::Kind::Object, b,
                     toHost ? static_cast<std::uint32_t>(kEdsObjectEvent_DirItemRequestTransfer)
                            : static_cast<std::uint32_t>(kEdsObjectEvent_DirItemCreated),
                     0, vol, n});
  }
  // Trimming comes after the new files are recorded, so they count towards the limit.
  forgetOldFiles(*b);
  return EDS_ERR_OK;
}

// The caller must hold the simulation lock. The value is stored unchecked, a missing property is
// added, and the change event is queued even when the value stays the same.
void setPropertyLocked(Sim& s, const std::shared_ptr<Body>& b, std::uint32_t id,
                       std::uint32_t value) {
  // The live view output has to be read before the write, since evfOutputChanged needs the earlier
  // state.
  const std::uint32_t evfBefore = evfOutput(*b);
  b->props[id] = value;
  evfOutputChanged(*b, evfBefore);
  enqueue(s, Event{Event::Kind::Property, b, kEdsPropertyEvent_PropertyChanged, id, nullptr, nullptr});
}

}  // namespace edsim::detail

extern "C" {

EdsError EdsGetDeviceInfo(EdsCameraRef ref, EdsDeviceInfo* info) {
  return cameraCall("EdsGetDeviceInfo", ref, false, info != nullptr, [&](Body& b) -> EdsError {
    std::memset(info, 0, sizeof *info);
    copyText(info->szPortName, sizeof info->szPortName, b.port);
    copyText(info->szDeviceDescription, sizeof info->szDeviceDescription, b.description);
    info->deviceSubType = 1;
    return EDS_ERR_OK;
  });
}

EdsError EdsOpenSession(EdsCameraRef ref) {
  return cameraCall("EdsOpenSession", ref, false, true, [](Body& b) -> EdsError {
    // Opening an open session succeeds: a helper that dropped a body without
    // closing its session (a link it took for lost) can open it again.
    b.session = true;
    return EDS_ERR_OK;
  });
}

EdsError EdsCloseSession(EdsCameraRef ref) {
  return cameraCall("EdsCloseSession", ref, true, true, [](Body& b) -> EdsError {
    b.session = false;
    return EDS_ERR_OK;
  });
}

EdsError EdsGetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32, EdsUInt32 size,
                            EdsVoid* out) {
  return cameraCall("EdsGetPropertyData", ref, true, true, [&](Body& b) -> EdsError {
    if (!out || size == 0) return EDS_ERR_INVALID_PARAMETER;
    // These three texts live in their own optional fields, not in props, and an unset one is
    // reported as unavailable.
    const std::optional<std::string>* text = id == kEdsPropID_ProductName      ? &b.productName
                                             : id == kEdsPropID_FirmwareVersion ? &b.firmware
                                             : id == kEdsPropID_BodyIDEx        ? &b.serial
                                                                                : nullptr;
    if (text) {
      if (!*text) return EDS_ERR_PROPERTIES_UNAVAILABLE;
      // Zero-padded; a text of `size` bytes or more fills the buffer without a NUL.
      std::memset(out, 0, size);
      std::memcpy(out, (*text)->data(), std::min<std::size_t>((*text)->size(), size));
      return EDS_ERR_OK;
    }
    auto it = b.props.find(id);
    if (it == b.props.end()) return EDS_ERR_PROPERTIES_UNAVAILABLE;
    // Numbers need room for four bytes, while a text is cut to fit any size above 0. Bytes past
    // the first four are left untouched.
    if (size < sizeof(EdsUInt32)) return EDS_ERR_INVALID_PARAMETER;
    std::memcpy(out, &it->second, sizeof(EdsUInt32));
    return EDS_ERR_OK;
  });
}

// The steps are done here so that the outcome can be logged with the value: calls on a plugged
// body end up in its writes, refused ones included, except when the camera lookup itself fails
// without an injected fault.
EdsError EdsSetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32, EdsUInt32 size,
                            const EdsVoid* data) {
  EdsError fault = enter("EdsSetPropertyData");
  Sim& s = S();
  Lock lk(s.m);
  std::shared_ptr<Body> b;
  EdsError e = camera(s, ref, true, b);
  std::uint32_t value = 0;
  // Missing or short data leaves the value at 0, and that 0 is what the log shows.
  if (data && size >= sizeof value) std::memcpy(&value, data, sizeof value);
  auto record = [&](EdsError r) {
    if (b && b->plugged) b->writes.push_back({id, value, r});
    return r;
  };
  // A fault takes precedence over a lookup error, but is returned only after the lookup so that it
  // can be logged. The body may be null here, which record allows for.
  if (fault) return record(fault);
  if (e) return e;
  if (!data || size < sizeof value) return record(EDS_ERR_INVALID_PARAMETER);
  if (id == kEdsPropID_ProductName || id == kEdsPropID_FirmwareVersion || id == kEdsPropID_BodyIDEx)
    return record(EDS_ERR_NOT_SUPPORTED);
  // Unlike edsim::setProperty, a helper cannot add a property the body does not have.
  if (!b->props.count(id)) return record(EDS_ERR_PROPERTIES_UNAVAILABLE);
  if (id == kEdsPropID_SaveTo && (value < kEdsSaveTo_Camera || value > kEdsSaveTo_Both))
    return record(EDS_ERR_INVALID_PARAMETER);
  // Any bit other than TFT and PC is rejected; 0, meaning no output, passes.
  if (id == kEdsPropID_Evf_OutputDevice && (value & ~EdsUInt32{kEdsEvfOutputDevice_TFT | kEdsEvfOutputDevice_PC}))
    return record(EDS_ERR_INVALID_PARAMETER);
  if (EdsError refused = refusal(*b, id, value)) return record(refused);
  setPropertyLocked(s, b, id, value);
  return record(EDS_ERR_OK);
}

EdsError EdsSetCapacity(EdsCameraRef ref, EdsCapacity capacity) {
  return cameraCall("EdsSetCapacity", ref, true, true, [&](Body& b) -> EdsError {
    // Zero free clusters is a valid report of a full disk, but a sector size must be positive.
    // Reports are appended, so earlier ones stay on record.
    if (capacity.bytesPerSector <= 0 || capacity.numberOfFreeClusters < 0)
      return EDS_ERR_INVALID_PARAMETER;
    b.capacities.push_back(
        {capacity.numberOfFreeClusters, capacity.bytesPerSector, capacity.reset != 0});
    return EDS_ERR_OK;
  });
}

// Logging works as in EdsSetPropertyData: faults and refused commands are recorded with their
// result, a plain lookup error is not.
EdsError EdsSendCommand(EdsCameraRef ref, EdsCameraCommand command, EdsInt32 param) {
  EdsError fault = enter("EdsSendCommand");
  Sim& s = S();
  Lock lk(s.m);
  std::shared_ptr<Body> b;
  EdsError e = camera(s, ref, true, b);
  auto record = [&](EdsError r) {
    if (b && b->plugged) b->commands.push_back({command, param, r});
    return r;
  };
  if (fault) return record(fault);
  if (e) return e;
  if (command == kEdsCameraCommand_ExtendShutDownTimer) return record(EDS_ERR_OK);
  if (command != kEdsCameraCommand_PressShutterButton) return record(EDS_ERR_INVALID_PARAMETER);
  switch (static_cast<std::uint32_t>(param)) {
    case kEdsCameraCommand_ShutterButton_OFF:
    case kEdsCameraCommand_ShutterButton_Halfway:
    case kEdsCameraCommand_ShutterButton_Halfway_NonAF:
      return record(EDS_ERR_OK);
    case kEdsCameraCommand_ShutterButton_Completely:
      // A focus failure stops the press before release runs, so live view does not black out and
      // no number is used. The NonAF press below ignores the setting.
      if (b->afFails) return record(EDS_ERR_TAKE_PICTURE_AF_NG);
      return record(release(s, b, true));
    case kEdsCameraCommand_ShutterButton_Completely_NonAF:
      return record(release(s, b, true));
    default:
      return record(EDS_ERR_INVALID_PARAMETER);
  }
}

}  // extern "C"

namespace edsim {

// This release does not come from the helper, so neither silentShutter nor afFails holds it back,
// and it is not logged among the commands.
std::vector<File> shutter(const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return {};
  release(s, b, false);
  return files(b->lastRelease);
}

// This stands for a change made on the body itself: it skips the range checks and refusal that a
// helper's write goes through and is not logged in writes, but the change event is still queued.
bool setProperty(std::uint32_t id, std::uint32_t value, const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  setPropertyLocked(s, b, id, value);
  return true;
}

}  // namespace edsim
