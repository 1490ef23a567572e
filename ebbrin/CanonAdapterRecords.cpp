// Device and item records: the JSON objects that describe a camera and a file.
#include <cstdio>

#include "CanonAdapter.h"
#include "Eds.h"
#include "Exposure.h"

namespace ebbrin {

const char* const kRawOnlyBlockingIssue =
    "This camera is set to RAW only, so Tessaly has no JPEG to send. Change image quality to "
    "JPEG, or RAW+JPEG, then take a test shot.";

namespace {

// An empty optional becomes JSON null, so its key stays in the record.
Json orNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The format must hold exactly one conversion for an unsigned value. "0x%08X" yields ten
// characters, which fit the buffer; snprintf would cut anything longer.
std::string hex(const char* format, std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// The blocking issue needs RAW to be known as transferable and JPEG not. With both flags false, as
// when the image quality was never read, it is null.
Json Capabilities::dictionary() const {
  return Json{{"canTriggerFromApp", canTriggerFromApp},
              {"canTriggerFromBody", canTriggerFromBody},
              {"canTransferJPEG", canTransferJPEG},
              {"canTransferRAW", canTransferRAW},
              {"canSaveToCardAndHost", canSaveToCardAndHost},
              {"bodyTriggerObserved", bodyTriggerObserved},
              {"blockingIssue", canTransferRAW && !canTransferJPEG ? Json(kRawOnlyBlockingIssue)
                                                                  : Json(nullptr)}};
}

Json CameraEntry::dictionary() const {
  Json d{{"id", id},
         {"name", name},
         {"make", "Canon"},
         {"model", orNull(model)},
         {"serial", orNull(serial)},
         {"transport", transport},
         {"hasOpenSession", hasOpenSession},
         {"canTakePicture", caps.canTriggerFromApp},
         {"canUsePhysicalShutter", caps.canTriggerFromBody},
         {"driver", Eds::driver().name},
         {"firmware", orNull(firmware)}};
  // The capability keys are merged into the top level, not nested. canTakePicture and
  // canUsePhysicalShutter repeat two of them under other names.
  d.update(caps.dictionary());
  // From here on, values that were not read leave their key out instead of writing null, and
  // settings is omitted when it would be empty.
  if (saveTo) d["saveTo"] = *saveTo;
  if (imageQuality) d["imageQuality"] = hex("0x%08X", *imageQuality);
  Json settings = Json::object();
  if (iso) settings["iso"] = Exposure::isoLabel(*iso);
  if (shutter) settings["shutter"] = Exposure::shutterLabel(*shutter);
  if (aperture) settings["aperture"] = Exposure::apertureLabel(*aperture);
  if (whiteBalance) settings["whiteBalance"] = Exposure::whiteBalanceLabel(*whiteBalance);
  if (aeMode) settings["mode"] = Exposure::modeLabel(*aeMode);
  if (!settings.empty()) d["settings"] = settings;
  return d;
}

// The keys match those walk writes for files on the card, because listItems sends both kinds in
// one array. A change to one needs the same change in the other.
Json PendingItem::dictionary() const {
  return Json{{"id", id},
              {"name", name},
              {"kind", kind},
              {"sizeBytes", sizeBytes},
              {"createdAt", orNull(createdAt)},
              {"captureId", captureId},
              {"groupId", groupID},
              {"format", hex("0x%04X", format)}};
}

}  // namespace ebbrin
