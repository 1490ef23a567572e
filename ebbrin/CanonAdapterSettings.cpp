// Remote settings: what the body lets the host set now, and setting it.
//
// The body describes each setting with a property descriptor: whether it may
// be written now (a shooting mode can lock the shutter speed, say) and the
// codes it accepts, in its own order. The host sees those codes as the labels
// of the device record; a label that two codes share (third-stop and
// half-stop speeds) means the one the body offers.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "CanonAdapter.h"
#include "Eds.h"
#include "Exposure.h"

namespace ebbrin {

namespace {

// One image of an image-quality code: its type (1 JPEG, 6 RAW, 8 HEIF,
// 0 none), size and compression. The primary image sits in bits 16-27, the
// secondary in bits 0-11, each as size, type, compression from the top.
struct QualityImage {
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  std::uint32_t compression = 0;
};

QualityImage primaryImage(std::uint32_t q) { return {(q >> 24) & 0xF, (q >> 20) & 0xF, (q >> 16) & 0xF}; }
QualityImage secondaryImage(std::uint32_t q) { return {(q >> 8) & 0xF, (q >> 4) & 0xF, q & 0xF}; }

constexpr std::uint32_t kRaw = 6;
constexpr std::uint32_t kJpeg = 1;
constexpr std::uint32_t kHeif = 8;

bool deliverable(const QualityImage& image) { return image.type == kJpeg || image.type == kHeif; }

// The images of a code that matter when switching format: the JPEG-class
// one and the RAW one, when present.
struct QualityParts {
  std::optional<QualityImage> picture;
  std::optional<QualityImage> raw;
};

QualityParts partsOf(std::uint32_t q) {
  QualityParts parts;
  for (const QualityImage& image : {primaryImage(q), secondaryImage(q)}) {
    if (deliverable(image) && !parts.picture) parts.picture = image;
    if (image.type == kRaw && !parts.raw) parts.raw = image;
  }
  return parts;
}

std::string hexQuality(std::uint32_t q) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(q));
  return buf;
}

// "jpeg", "raw+jpeg", "raw", "heif"; any other mix in the device record's
// "imageQuality" form.
std::string fileFormatLabel(std::uint32_t q) {
  const QualityParts parts = partsOf(q);
  if (parts.raw && !parts.picture) return "raw";
  if (parts.picture && parts.picture->type == kJpeg) return parts.raw ? "raw+jpeg" : "jpeg";
  if (parts.picture && !parts.raw) return "heif";
  return hexQuality(q);
}

// A setting the host may change: its name, the property behind it and the
// label of a code.
struct Setting {
  const char* name;
  EdsPropertyID property;
  std::string (*label)(std::uint32_t code);
};

const Setting kSettings[] = {
    {"iso", kEdsPropID_ISOSpeed, &Exposure::isoLabel},
    {"shutter", kEdsPropID_Tv, &Exposure::shutterLabel},
    {"aperture", kEdsPropID_Av, &Exposure::apertureLabel},
    {"whiteBalance", kEdsPropID_WhiteBalance,
     [](std::uint32_t code) { return Exposure::whiteBalanceLabel(static_cast<std::int32_t>(code)); }},
    {"exposureCompensation", kEdsPropID_ExposureCompensation, &Exposure::compensationLabel},
    {"fileFormat", kEdsPropID_ImageQuality, &fileFormatLabel},
};

const Setting* settingNamed(const std::string& name) {
  for (const Setting& setting : kSettings) {
    if (name == setting.name) return &setting;
  }
  return nullptr;
}

// A body without the property (or without descriptors for it) answers so.
bool lacksProperty(EdsError err) {
  return err == EDS_ERR_PROPERTIES_UNAVAILABLE || err == EDS_ERR_NOT_SUPPORTED || err == EDS_ERR_UNIMPLEMENTED;
}

// What the body accepts for a setting now.
struct Offer {
  EdsError error = EDS_ERR_OK;
  bool writable = false;
  std::vector<std::uint32_t> codes;  // in the body's order
};

Offer offerOf(EdsCameraRef camera, EdsPropertyID property) {
  Offer offer;
  EdsPropertyDesc desc{};
  offer.error = EdsGetPropertyDesc(camera, property, &desc);
  if (offer.error != EDS_ERR_OK) return offer;
  offer.writable = desc.access != 0;
  if (desc.form == 0) return offer;
  const int count = std::clamp<int>(desc.numElements, 0, static_cast<int>(std::size(desc.propDesc)));
  for (int i = 0; i < count; ++i) offer.codes.push_back(static_cast<std::uint32_t>(desc.propDesc[i]));
  return offer;
}

// The labels of the codes, each once, in the body's order.
std::vector<std::string> labelsOf(const Setting& setting, const std::vector<std::uint32_t>& codes) {
  std::vector<std::string> labels;
  for (const std::uint32_t code : codes) {
    std::string label = setting.label(code);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  return labels;
}

std::string joined(const std::vector<std::string>& labels) {
  std::string text;
  for (const auto& label : labels) text += (text.empty() ? "" : ", ") + label;
  return text;
}

std::optional<std::uint32_t> readUInt32(EdsCameraRef camera, EdsPropertyID id) {
  EdsUInt32 value = 0;
  if (EdsGetPropertyData(camera, id, 0, sizeof value, &value) != EDS_ERR_OK) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> CanonAdapter::qualityFor(const std::string& format, std::uint32_t current,
                                                      const std::vector<std::uint32_t>& offered) {
  const QualityParts now = partsOf(current);
  // The image whose size the body shoots at now: its JPEG-class one, else its RAW.
  const QualityImage* const shooting = now.picture ? &*now.picture : now.raw ? &*now.raw : nullptr;

  std::optional<std::uint32_t> best;
  std::tuple<bool, int, bool> bestScore{};
  for (const std::uint32_t code : offered) {
    if (fileFormatLabel(code) != format) continue;
    const QualityParts parts = partsOf(code);
    const QualityImage main = parts.picture ? *parts.picture : parts.raw.value_or(QualityImage{});
    // Same size first, then the finest compression (its code rises with
    // quality; 0xF means none), then the RAW kind kept; ties go to the body's order.
    const std::tuple<bool, int, bool> score{
        shooting && main.size == shooting->size,
        parts.picture && parts.picture->compression != 0xF ? static_cast<int>(parts.picture->compression) : -1,
        parts.raw && now.raw && parts.raw->compression == now.raw->compression};
    if (!best || score > bestScore) {
      best = code;
      bestScore = score;
    }
  }
  return best;
}

void CanonAdapter::getSettingChoices(std::int64_t commandId, const std::string& deviceId) {
  CameraEntry* const entry = sessionEntryOrFail(commandId, deviceId);
  if (!entry) return;

  Json choices = Json::object();
  for (const Setting& setting : kSettings) {
    const Offer offer = offerOf(entry->ref, setting.property);
    if (lacksProperty(offer.error)) continue;
    if (offer.error != EDS_ERR_OK) {
      const std::string id = entry->id;
      const std::string name = entry->name;
      Wire::fail(commandId, "could not read the choices for " + std::string(setting.name) + ": " +
                                Eds::name(offer.error),
                 Eds::helperCode(offer.error));
      if (Eds::isLinkLost(offer.error)) handleDeviceLost(id, lostLinkReason(name));
      return;
    }
    if (!offer.writable || offer.codes.empty()) continue;
    choices[setting.name] = labelsOf(setting, offer.codes);
  }
  Wire::ok(commandId, Json{{"choices", std::move(choices)}});
}

void CanonAdapter::setSetting(std::int64_t commandId, const std::string& deviceId, const std::string& settingName,
                              const std::string& value) {
  CameraEntry* const entry = sessionEntryOrFail(commandId, deviceId);
  if (!entry) return;
  const Setting* const setting = settingNamed(settingName);
  if (!setting) {
    Wire::fail(commandId, "unknown setting: " + settingName, "UNSUPPORTED");
    return;
  }
  const std::string id = entry->id;
  const std::string name = entry->name;
  // Failures of the body: the command fails with the mapped code, and a
  // lost link drops the body.
  const auto failWith = [&](const std::string& what, EdsError err) {
    Wire::fail(commandId, what + ": " + Eds::name(err), Eds::helperCode(err));
    if (Eds::isLinkLost(err)) handleDeviceLost(id, lostLinkReason(name));
  };

  const Offer offer = offerOf(entry->ref, setting->property);
  if (offer.error != EDS_ERR_OK) {
    failWith("could not read the choices for " + settingName, offer.error);
    return;
  }
  if (!offer.writable) {
    Wire::fail(commandId, "the camera does not let the host change " + settingName + " now", "UNSUPPORTED");
    return;
  }

  std::optional<std::uint32_t> code;
  if (setting->property == kEdsPropID_ImageQuality) {
    const std::uint32_t current =
        readUInt32(entry->ref, kEdsPropID_ImageQuality).value_or(entry->imageQuality.value_or(0));
    code = qualityFor(value, current, offer.codes);
  } else {
    for (const std::uint32_t offered : offer.codes) {
      if (setting->label(offered) == value) {
        code = offered;
        break;
      }
    }
  }
  if (!code) {
    Wire::fail(commandId,
               settingName + " cannot be " + value + "; the camera accepts " + joined(labelsOf(*setting, offer.codes)),
               "UNSUPPORTED");
    return;
  }

  const EdsUInt32 data = *code;
  const EdsError err = EdsSetPropertyData(entry->ref, setting->property, 0, sizeof data, &data);
  if (err != EDS_ERR_OK) {
    failWith("could not set " + settingName + " to " + value, err);
    return;
  }
  Wire::ok(commandId);
}

}  // namespace ebbrin
