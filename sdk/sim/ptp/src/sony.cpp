// The Sony Alpha personality in PC remote mode: the SDIO handshake, the
// extension device info, every setting through one descriptor blob
// (GetAllDevicePropData), values written (SetControlDeviceA) or stepped along
// their lists (SetControlDeviceB), the shutter buttons as controls, the
// photos waiting in the body's memory as object FFFFC001 and live view as
// FFFFC002 (see sony_map.h for how the world's SDK properties become Sony
// PTP properties). A body whose USB Connection is MTP instead presents
// Sony's MTP product id and a plain MTP device: none of that.
//
// Laid out as the logs of real bodies in libgphoto2's and gphoto2's trackers
// show them (Alpha 5100, 6400, 7 III, 7R IV, 7C, 7 IV; see the README).
#include "sony.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "sim/control.h"
#include "sim/liveview.h"
#include "sim/world.h"
#include "sony_map.h"

namespace ptpsim::detail {

namespace {

constexpr std::uint16_t kSonyVendor = 0x054C;
constexpr std::uint16_t kGenericSonyProduct = 0x0FFE;
// "Sony PTP": libgphoto2 lists it without capture, as it lists every MTP id.
constexpr std::uint16_t kGenericSonyMtpProduct = 0x004E;
constexpr std::uint16_t kMtpVendor = 0x0006;
constexpr std::uint32_t kPhotoObject = 0xFFFFC001;  // the oldest photo waiting in memory
constexpr std::uint32_t kLiveObject = 0xFFFFC002;   // the newest live-view frame
constexpr std::uint16_t kObjectAdded = 0xC201;
constexpr std::uint16_t kPropertyChanged = 0xC203;
constexpr std::uint16_t kArw = 0xB101;
constexpr std::uint16_t kSonyHeif = 0xB110;
constexpr std::uint64_t kRawBytes = 1u << 20;
constexpr std::uint64_t kHeifBytes = 1u << 18;
constexpr std::size_t kKeptDelivered = 4;  // photos the host took, still known to the "file" op
constexpr std::size_t kMaxProcessing = 8;  // releases being developed; a body with a full buffer does not fire
// Photos in the body's memory (waiting for the host or being developed): an
// Alpha whose buffer is full does not fire rather than drop a photo.
constexpr std::size_t kMaxInMemory = kMaxHostObjects;
constexpr std::uint64_t kMaxFrame = 99999;
constexpr std::uint32_t kLiveHeader = 16;  // live-view data: offset, size, 8 bytes, then the JPEG

struct Config {
  std::string id;
  std::optional<std::string> name, model;
  std::map<std::uint32_t, std::uint64_t> props;
  std::map<std::uint32_t, std::vector<std::uint64_t>> choices;
  bool destinationSettable = true;
  bool mtp = false;  // USB Connection set to MTP, not PC Remote
  std::uint64_t jpegBytes = 0, nextFrame = 1;
  double linkMBps = 0;
  sim::LiveViewSpec liveView;
};

bool refuse(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Reads the fields of a Sony body entry into `c`; fields not given keep their
// value. The same fields and meanings as the Sony SDK stand-in's.
bool readSonyFields(const json& j, Config& c, std::string* error) {
  if (!j.is_object()) return refuse(error, "a Sony body must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    if (key == "id") {
      if (!v.is_string()) return refuse(error, "a PTP Sony body's \"id\" must be a string");
      c.id = v.get<std::string>();
    } else if (key == "name" || key == "model") {
      if (!v.is_null() && !v.is_string()) return refuse(error, "body " + key + " must be a string or null");
      auto& field = key == "name" ? c.name : c.model;
      field = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
    } else if (key == "props") {
      if (!v.is_object()) return refuse(error, "body props must be an object");
      for (auto p = v.begin(); p != v.end(); ++p) {
        auto code = sim::number(json(p.key()));
        auto value = sim::number(p.value());
        if (!code || *code > 0xFFFFFFFFu || !value) return refuse(error, "bad property " + p.key() + " in body props");
        c.props[static_cast<std::uint32_t>(*code)] = *value;
      }
    } else if (key == "choices") {
      if (!sim::parseChoices(v, ~std::uint64_t{0}, c.choices, error)) return false;
    } else if (key == "liveView") {
      if (!sim::parseLiveView(v, c.liveView, error)) return false;
    } else if (key == "destinationSettable") {
      if (!v.is_boolean()) return refuse(error, "body destinationSettable must be true or false");
      c.destinationSettable = v.get<bool>();
    } else if (key == "jpegBytes" || key == "nextFrame") {
      auto n = sim::number(v);
      if (!n || (key == "nextFrame" && (*n < 1 || *n > kMaxFrame))) return refuse(error, "bad body " + key);
      (key == "jpegBytes" ? c.jpegBytes : c.nextFrame) = *n;
    } else if (key == "usbMode") {
      if (v != "pcRemote" && v != "mtp") return refuse(error, "body usbMode must be \"pcRemote\" or \"mtp\"");
      c.mtp = v == "mtp";
    } else if (key == "linkMBps") {
      if (!v.is_number() || v.get<double>() < 0) return refuse(error, "\"linkMBps\" must be a number of at least 0");
      c.linkMBps = v.get<double>();
    }
  }
  return true;
}

// One descriptor of the GetAllDevicePropData blob.
struct Descriptor {
  std::uint16_t code = 0, type = dtc::UInt16;
  std::uint8_t getSet = 1;   // 1: the host may change it, 0: a status
  std::uint8_t enabled = 1;  // 1: enabled, 2: shown only (the mode fixes it now)
  std::uint64_t current = 0;
  enum class Form { None, Range, Enum } form = Form::Enum;
  std::vector<std::uint64_t> values;  // the enumeration, or minimum, maximum, step
};

void packValue(Packer& out, std::uint16_t type, std::uint64_t v) {
  switch (type) {
    case dtc::Int8:
    case dtc::UInt8: out.u8(static_cast<std::uint8_t>(v)); break;
    case dtc::Int16:
    case dtc::UInt16: out.u16(static_cast<std::uint16_t>(v)); break;
    default: out.u32(static_cast<std::uint32_t>(v)); break;
  }
}

std::size_t sizeOf(std::uint16_t type) {
  return type == dtc::Int8 || type == dtc::UInt8 ? 1 : type == dtc::Int16 || type == dtc::UInt16 ? 2 : 4;
}

std::uint64_t valueOf(std::string_view data, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(data[i]);
  return v;
}

// A setting the SDK does not carry, fixed as a body in PC remote mode shows it.
struct Fixed {
  std::uint16_t code, type;
  std::uint64_t value;
  std::vector<std::uint64_t> values;
};

const std::vector<Fixed>& fixedSettings() {
  static const std::vector<Fixed> fixed = {
      {sonyptp::FocusMode, dtc::UInt16, 0x0002, {0x0002, 0x8005, 0x8004, 0x8006, 0x0001}},  // AF-S .. MF
      {sonyptp::StillCaptureMode, dtc::UInt16, 0x0001, {0x0001, 0x8012, 0x8015, 0x0002}},  // single, continuous
      {sonyptp::ImageSize, dtc::UInt8, 0x01, {0x01, 0x02, 0x03}},                           // L, M, S
      {sonyptp::AspectRatio, dtc::UInt8, 0x01, {0x01, 0x02, 0x03, 0x04}},                   // 3:2 .. 1:1
      {sonyptp::PriorityMode, dtc::Int8, 0x00, {0x00, 0x01}},                               // camera, host
  };
  return fixed;
}

// The buttons: the second list of the extension device info.
constexpr std::uint16_t kControls[] = {sonyptp::HalfPress, sonyptp::FullPress, sonyptp::AfOn, sonyptp::MovieButton,
                                       0xD2C5, sonyptp::BulbButton};

// Exposure program modes a Sony body offers: M, P, A, S, Intelligent auto, Superior auto.
const std::vector<std::uint64_t> kModes = {1, 2, 3, 4, 0x8000, 0x8001};
const std::vector<std::uint64_t> kDestinations = {1, 2, 3};

// The 32-character serial number an Alpha reports, from the body's id.
std::string serialOf(const std::string& id) {
  return id.size() < 32 ? std::string(32 - id.size(), '0') + id : id.substr(0, 32);
}

class SonyBody final : public Engine {
 public:
  ~SonyBody() override { stopDeveloping(); }
  std::string maker() const override { return "sony"; }
  // A body plugged in again under its id keeps the fields its entry leaves
  // out, as the SDK stand-in's does.
  bool configure(const json& body, std::string* error) override {
    Lock lk(m_);
    Config c;
    c.liveView.width = 1024;
    c.liveView.height = 680;
    if (auto id = body.find("id"); !c_.id.empty() && id != body.end() && *id == c_.id) c = c_;
    if (!readSonyFields(body, c, error)) return false;
    install(std::move(c));
    return true;
  }

  std::optional<json> control(const std::string& op, const json& req) override;

 protected:
  bool receivesData(std::uint16_t code) const override { return code == 0x9205 || code == 0x9207; }
  std::string operationName(std::uint16_t code) const override;
  std::string deviceInfo() const override;
  void sessionChanged(bool open) override {
    halfPressed_ = fullPressed_ = false;
    focused_ = false;
    if (open) liveSince_ = sim::liveNow();
  }
  Reply run(const Operation& op, std::string_view data) override;

 private:
  void install(Config c);
  std::string model() const { return c_.model.value_or(c_.name.value_or("")); }
  std::vector<std::uint64_t> choicesOf(std::uint32_t sdk) const {
    if (auto it = c_.choices.find(sdk); it != c_.choices.end()) return it->second;
    if (sdk == 0x105) return kModes;
    if (sdk == 0x119) return kDestinations;
    return sim::sonyDefaultChoices(sdk);
  }
  bool writableNow(std::uint32_t sdk) const {
    auto mode = c_.props.find(0x105);
    return mode == c_.props.end() || sim::sonyWritableInMode(static_cast<std::uint32_t>(mode->second), sdk);
  }
  std::vector<Descriptor> descriptors() const;
  std::optional<Descriptor> descriptor(std::uint16_t code) const;
  std::string extDeviceInfo() const;
  std::string allPropData() const;
  Reply setValue(std::uint16_t code, std::string_view data);
  Reply step(std::uint16_t code, std::string_view data);
  Reply press(std::uint16_t code, std::uint64_t value);
  void setSdk(std::uint32_t sdk, std::uint64_t value);
  void changed(std::uint16_t ptp) { queueEvent(Event{kPropertyChanged, 0xFFFFFFFF, {ptp}}); }
  std::uint16_t inMemory() const {
    return hostObjects_.empty() ? 0 : static_cast<std::uint16_t>(0x8000 + hostObjects_.size());
  }
  // One release. Its photos are developed on the body's worker (see
  // develop()) and wait in memory from then on.
  void release();
  void delivered(std::uint32_t handle);
  Reply photo(const Operation& op, std::string_view data);
  Reply liveView(const Operation& op, std::string_view data);
  json fileJson(const Object& o) const {
    return {{"name", o.name}, {"size", o.size}, {"format", o.format}, {"time", o.time}};
  }

  Config c_;
  std::shared_ptr<sim::LiveFrames> frames_;
  sim::LiveClock::time_point liveSince_{};
  bool halfPressed_ = false, fullPressed_ = false, focused_ = false;
  std::map<std::uint16_t, std::uint64_t> fixed_;  // the settings the SDK does not carry
  std::deque<std::uint32_t> delivered_;
  std::vector<std::uint32_t> lastRelease_;
  std::size_t developing_ = 0;        // releases not yet developed
  std::size_t developingPhotos_ = 0;  // and their photos
};

void SonyBody::install(Config c) {
  c_ = std::move(c);
  name_ = c_.id;
  linkBps_ = c_.linkMBps * 1e6;
  frames_ = c_.liveView.enabled ? std::make_shared<sim::LiveFrames>(c_.liveView, c_.name.value_or("Sony camera"))
                                : nullptr;
  usb_.vendor = kSonyVendor;
  usb_.product = sonyProductId(model(), !c_.mtp);
  usb_.manufacturer = "Sony";
  usb_.productName = model().empty() ? std::string("Sony camera") : model();
  usb_.serial = serialOf(c_.id);
  usb_.bus = 1;
  usb_.address = 1;
  fixed_.clear();
  for (const auto& f : fixedSettings()) fixed_[f.code] = f.value;
  clearStore();
  delivered_.clear();
  lastRelease_.clear();
  developing_ = developingPhotos_ = 0;  // photos still being developed for the old link are dropped
}

void SonyBody::setSdk(std::uint32_t sdk, std::uint64_t value) {
  c_.props[sdk] = value;
  if (const SonyProperty* p = sonyBySdk(sdk)) changed(p->ptp);
}

std::vector<Descriptor> SonyBody::descriptors() const {
  std::vector<Descriptor> out;
  for (const auto& p : sonyProperties()) {
    auto at = c_.props.find(p.sdk);
    if (at == c_.props.end()) continue;
    Descriptor d;
    d.code = p.ptp;
    d.type = p.type;
    d.enabled = writableNow(p.sdk) ? 1 : 2;
    d.current = sonyToPtp(p.encoding, at->second).value_or(at->second);
    for (auto v : choicesOf(p.sdk))
      if (auto ptp = sonyToPtp(p.encoding, v)) d.values.push_back(*ptp);
    out.push_back(std::move(d));
  }
  for (const auto& f : fixedSettings()) {
    Descriptor d;
    d.code = f.code;
    d.type = f.type;
    d.current = fixed_.at(f.code);
    d.values = f.values;
    out.push_back(std::move(d));
  }
  auto status = [](std::uint16_t code, std::uint16_t type, std::uint64_t value) {
    Descriptor d;
    d.code = code;
    d.type = type;
    d.getSet = 0;
    d.current = value;
    d.form = Descriptor::Form::None;
    return d;
  };
  out.push_back(status(sonyptp::FocusFound, dtc::UInt8, focused_ ? 2 : 1));
  out.push_back(status(sonyptp::ObjectInMemory, dtc::UInt16, inMemory()));
  Descriptor battery = status(sonyptp::BatteryLevel, dtc::Int8, 100);
  battery.form = Descriptor::Form::Range;
  battery.values = {0xFF, 100, 1};  // -1 (unknown) to 100 %
  out.push_back(battery);
  for (auto code : kControls) {
    Descriptor d;
    d.code = code;
    d.current = 1;
    if (code == sonyptp::HalfPress) d.current = halfPressed_ ? 2 : 1;
    if (code == sonyptp::FullPress) d.current = fullPressed_ ? 2 : 1;
    d.values = {1, 2};
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Descriptor> SonyBody::descriptor(std::uint16_t code) const {
  for (auto& d : descriptors())
    if (d.code == code) return d;
  return std::nullopt;
}

std::string SonyBody::extDeviceInfo() const {
  // Version 200, then the readable properties, then the buttons, as an
  // Alpha answers GetSDIOGetExtDeviceInfo(0xC8).
  std::vector<std::uint16_t> props, controls(std::begin(kControls), std::end(kControls));
  for (const auto& d : descriptors())
    if (std::find(controls.begin(), controls.end(), d.code) == controls.end()) props.push_back(d.code);
  return Packer().u16(0x00C8).arr16(props).arr16(controls).take();
}

std::string SonyBody::allPropData() const {
  const auto all = descriptors();
  Packer out;
  out.u32(static_cast<std::uint32_t>(all.size())).u32(0);
  for (const auto& d : all) {
    out.u16(d.code).u16(d.type).u8(d.getSet).u8(d.enabled);
    packValue(out, d.type, d.current);  // factory default: what the body shows now
    packValue(out, d.type, d.current);
    if (d.form == Descriptor::Form::None) {
      out.u8(0);
    } else if (d.form == Descriptor::Form::Range) {
      out.u8(1);
      for (auto v : d.values) packValue(out, d.type, v);
    } else {
      out.u8(2).u16(static_cast<std::uint16_t>(d.values.size()));
      for (auto v : d.values) packValue(out, d.type, v);
    }
  }
  return out.take();
}

Reply SonyBody::setValue(std::uint16_t code, std::string_view data) {
  // libgphoto2 2.5.30 writes the capture target with no value at all: a body
  // answers OK and keeps its setting, as an Alpha 7 III does.
  if (data.empty()) return answer(rc::OK);
  if (std::find(std::begin(kControls), std::end(kControls), code) != std::end(kControls))
    return answer(rc::OK);  // libgphoto2 follows each button it pressed with a write of 0
  auto d = descriptor(code);
  if (!d) return answer(rc::DevicePropNotSupported);
  if (data.size() < sizeOf(d->type)) return answer(rc::InvalidDevicePropValue);
  const std::uint64_t value = valueOf(data, sizeOf(d->type));
  if (!d->getSet) return answer(rc::AccessDenied);
  if (auto f = fixed_.find(code); f != fixed_.end()) {
    if (std::find(d->values.begin(), d->values.end(), value) == d->values.end())
      return answer(rc::InvalidDevicePropValue);
    f->second = value;
    changed(code);
    return answer(rc::OK);
  }
  const SonyProperty* p = sonyByPtp(code);
  if (!p) return answer(rc::DevicePropNotSupported);
  // Shutter speed, aperture and ISO move only by steps; the value the host
  // writes after its steps leaves them where the steps put them.
  if (p->write == SonyWrite::Step || d->enabled != 1) return answer(rc::OK);
  if (p->sdk == 0x119 && !c_.destinationSettable) return answer(rc::AccessDenied);
  auto sdk = sonyFromPtp(p->encoding, value);
  if (!sdk || (!d->values.empty() && std::find(d->values.begin(), d->values.end(), value) == d->values.end()))
    return answer(rc::InvalidDevicePropValue);
  setSdk(p->sdk, *sdk);
  return answer(rc::OK);
}

Reply SonyBody::step(std::uint16_t code, std::string_view data) {
  if (data.empty()) return answer(rc::InvalidParameter);
  if (std::find(std::begin(kControls), std::end(kControls), code) != std::end(kControls))
    return press(code, valueOf(data, std::min<std::size_t>(data.size(), 2)));
  auto d = descriptor(code);
  if (!d) return answer(rc::DevicePropNotSupported);
  const SonyProperty* p = sonyByPtp(code);
  if (!p || d->form != Descriptor::Form::Enum || d->values.empty() || d->enabled != 1)
    return answer(rc::OK);  // nothing to step along: the dial does not move
  const auto by = static_cast<std::int8_t>(static_cast<std::uint8_t>(data[0]));
  auto at = std::find(d->values.begin(), d->values.end(), d->current);
  long pos = at == d->values.end() ? (by > 0 ? -1 : static_cast<long>(d->values.size())) : at - d->values.begin();
  pos = std::clamp<long>(pos + by, 0, static_cast<long>(d->values.size()) - 1);
  const std::uint64_t next = d->values[static_cast<std::size_t>(pos)];
  if (auto sdk = sonyFromPtp(p->encoding, next); sdk && next != d->current) setSdk(p->sdk, *sdk);
  return answer(rc::OK);
}

Reply SonyBody::press(std::uint16_t code, std::uint64_t value) {
  const bool down = value == 2;
  if (value != 1 && value != 2) return answer(rc::InvalidDevicePropValue);
  if (code == sonyptp::HalfPress) {
    if (down != halfPressed_) {
      halfPressed_ = down;
      // Focus is found at once on a half press, lost when it is let go.
      focused_ = down;
      changed(sonyptp::FocusFound);
    }
  } else if (code == sonyptp::FullPress) {
    if (down && !fullPressed_) release();
    fullPressed_ = down;
  }
  return answer(rc::OK);
}

void SonyBody::release() {
  lastRelease_.clear();
  if (developing_ >= kMaxProcessing) return;  // the buffer is full: the shutter does not fire
  auto prop = [&](std::uint32_t sdk, std::uint64_t fallback) {
    auto it = c_.props.find(sdk);
    return it == c_.props.end() ? fallback : it->second & 0xFFFF;
  };
  const std::uint64_t destination = prop(0x119, 1);
  // Card only: the photo stays on the card, which a host in PC remote mode
  // does not see. In MTP mode the body takes no orders and keeps every photo
  // on its card.
  const bool toHost = !c_.mtp && (destination == 1 || destination == 3);
  std::vector<std::string> exts;
  switch (prop(0x106, 1)) {
    case 2:
    case 4: exts = {"ARW"}; break;
    case 3: exts = {"JPG", "ARW"}; break;  // the JPEG comes first, then the raw file
    case 5: exts = {"HIF"}; break;
    default: exts = {"JPG"}; break;
  }
  // No room in memory for every photo of the release: the shutter does not
  // fire (an Alpha never drops a photo it has taken).
  if (toHost && hostObjects_.size() + developingPhotos_ + exts.size() > kMaxInMemory) return;
  if (frames_) frames_->blackOut(sim::liveNow());
  const std::uint64_t frame = c_.nextFrame;
  c_.nextFrame = frame >= kMaxFrame ? 1 : frame + 1;
  if (!toHost) return;
  char base[16];
  std::snprintf(base, sizeof base, "DSC%05llu", static_cast<unsigned long long>(frame));
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  std::vector<Object> shots;
  for (const auto& ext : exts) {
    Object o;
    o.name = std::string(base) + "." + ext;
    o.path = o.name;
    o.format = ext == "JPG" ? ofc::Jpeg : ext == "ARW" ? kArw : kSonyHeif;
    o.time = now;
    o.captured = true;
    if (ext == "JPG") {
      sim::JpegSpec spec;
      spec.body = c_.name.value_or("Sony camera");
      spec.frame = frame;
      spec.time = now;
      if (c_.jpegBytes) sim::fitTo(spec, c_.jpegBytes);
      o.picture = spec;
      o.width = spec.width;
      o.height = spec.height;
    } else {
      o.size = ext == "ARW" ? kRawBytes : kHeifBytes;
    }
    shots.push_back(std::move(o));
  }
  ++developing_;
  developingPhotos_ += shots.size();
  // Developed after the release, as on a real body: D215 shows the photos
  // once they are ready, and no answer waits for a large picture.
  develop([this, shots = std::move(shots), link = generation_]() mutable {
    std::vector<std::shared_ptr<const std::string>> bytes;
    for (const auto& o : shots)
      bytes.push_back(o.picture ? std::make_shared<const std::string>(sim::makeJpeg(*o.picture)) : nullptr);
    {
      Lock lk(m_);
      if (generation_ != link) return;  // plugged in again meanwhile: the buffer is gone
      --developing_;
      developingPhotos_ -= shots.size();
      lastRelease_.clear();
      for (std::size_t i = 0; i < shots.size(); ++i) {
        Object& added = addObject(std::move(shots[i]));
        if (bytes[i]) {
          added.size = bytes[i]->size();
          keepBytes(added.handle, bytes[i]);
        }
        hostObjects_.push_back(added.handle);
        lastRelease_.push_back(added.handle);
      }
      trimCaptures(0);
      queueEvent(Event{kObjectAdded, 0xFFFFFFFF, {kPhotoObject}});
      changed(sonyptp::ObjectInMemory);
    }
    flushNotify();
  });
}

void SonyBody::delivered(std::uint32_t handle) {
  hostObjects_.erase(std::remove(hostObjects_.begin(), hostObjects_.end(), handle), hostObjects_.end());
  delivered_.push_back(handle);
  while (delivered_.size() > kKeptDelivered) {
    removeObject(delivered_.front());
    delivered_.pop_front();
  }
  changed(sonyptp::ObjectInMemory);
}

Reply SonyBody::photo(const Operation& op, std::string_view data) {
  if (hostObjects_.empty()) return answer(rc::InvalidObjectHandle);
  const std::uint32_t front = hostObjects_.front();
  Operation mapped = op;
  mapped.params.at(0) = front;
  Reply r = standard(mapped, data);
  // The whole photo taken: the next one waits in its place.
  if (op.code == 0x1009 && r.code == rc::OK) delivered(front);
  return r;
}

Reply SonyBody::liveView(const Operation& op, std::string_view data) {
  auto frame = frames_ ? frames_->newest(liveSince_, sim::liveNow()) : std::nullopt;
  if (!frame) return answer(op.code == 0x1008 ? rc::InvalidObjectHandle : rc::AccessDenied);
  const auto size = static_cast<std::uint32_t>(frame->jpeg->size());
  if (op.code == 0x1009) {
    Packer out;
    out.u32(kLiveHeader).u32(size).u32(0).u32(0).bytes(*frame->jpeg);
    return withData(out.take());
  }
  // The frame's object info, from a transient entry of the store.
  Object& live = objects_[kLiveObject];
  live.handle = kLiveObject;
  live.name = "LiveView.JPG";
  live.format = ofc::Jpeg;
  live.size = kLiveHeader + size;
  live.width = c_.liveView.width;
  live.height = c_.liveView.height;
  live.time = static_cast<std::uint32_t>(std::time(nullptr));
  Reply r = standard(op, data);
  objects_.erase(kLiveObject);
  return r;
}

Reply SonyBody::run(const Operation& op, std::string_view data) {
  auto p = [&](std::size_t i) -> std::uint32_t { return i < op.params.size() ? op.params[i] : 0; };
  // In MTP mode neither the Sony operations nor the objects in memory exist.
  if (c_.mtp) {
    if (op.code >= 0x9201 && op.code <= 0x9209) return answer(rc::OperationNotSupported);
    if ((op.code == 0x1008 || op.code == 0x1009 || op.code == 0x101B) && (p(0) == kPhotoObject || p(0) == kLiveObject))
      return answer(rc::InvalidObjectHandle);
    return standard(op, data);
  }
  switch (op.code) {
    case 0x9201:  // SDIOConnect 1, 2, 3: eight bytes of zeros each
      if (p(0) < 1 || p(0) > 3) return answer(rc::ParameterNotSupported);
      return withData(std::string(8, '\0'));
    case 0x9202:
      return withData(extDeviceInfo());
    case 0x9205:
      return setValue(static_cast<std::uint16_t>(p(0)), data);
    case 0x9207:
      return step(static_cast<std::uint16_t>(p(0)), data);
    case 0x9209:
      return withData(allPropData());
    case 0x1008:
    case 0x1009:
    case 0x101B:
      if (p(0) == kPhotoObject) return photo(op, data);
      if (p(0) == kLiveObject && op.code != 0x101B) return liveView(op, data);
      return standard(op, data);
    default:
      return standard(op, data);
  }
}

std::string SonyBody::operationName(std::uint16_t code) const {
  switch (code) {
    case 0x9201: return "SDIOConnect";
    case 0x9202: return "GetSDIOGetExtDeviceInfo";
    case 0x9205: return "SetControlDeviceA";
    case 0x9207: return "SetControlDeviceB";
    case 0x9209: return "GetAllDevicePropData";
    default: return Engine::operationName(code);
  }
}

std::string SonyBody::deviceInfo() const {
  // As an Alpha in PC remote mode answers: the standard object operations and
  // the five Sony ones, the three Sony events, no properties (they come with
  // GetSDIOGetExtDeviceInfo), the image formats of its generation. In MTP
  // mode: Microsoft's extension, the standard operations alone and no events;
  // libgphoto2 takes it for a Sony body by its maker, finds no
  // GetSDIOGetExtDeviceInfo and makes no SDIO handshake.
  static const std::vector<std::uint16_t> remoteOperations = {
      0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009,
      0x100A, 0x101B, 0x9201, 0x9202, 0x9205, 0x9207, 0x9209};
  const std::vector<std::uint16_t> operations =
      c_.mtp ? std::vector<std::uint16_t>(remoteOperations.begin(), remoteOperations.end() - 5) : remoteOperations;
  const std::string m = model();
  const bool older = m == "ILCE-7M3" || m == "ILCE-7RM3" || m == "ILCE-7RM4" || m == "ILCE-9";
  const std::vector<std::uint16_t> formats =
      older ? std::vector<std::uint16_t>{ofc::Jpeg, 0xB301, kArw}
            : std::vector<std::uint16_t>{ofc::Association, ofc::Jpeg, kArw, 0x300B, 0xB982, kSonyHeif};
  Packer out;
  if (c_.mtp)
    out.u16(100).u32(kMtpVendor).u16(100).str("microsoft.com: 1.0; microsoft.com/WMPPD: 11.0").u16(0);
  else
    out.u16(100).u32(0x00000011).u16(100).str("Sony PTP Extensions").u16(0);
  out.arr16(operations);
  out.arr16(c_.mtp ? std::vector<std::uint16_t>{} : std::vector<std::uint16_t>{kObjectAdded, 0xC202, kPropertyChanged});
  out.arr16({});
  out.arr16({}).arr16(formats);
  out.str("Sony Corporation").str(m).str("1.00").str(serialOf(c_.id));
  return out.take();
}

std::optional<json> SonyBody::control(const std::string& op, const json& req) {
  std::optional<json> out;
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = req.find(key);
    return it == req.end() ? std::nullopt : sim::number(*it);
  };
  auto files = [&](const std::vector<std::uint32_t>& handles) {
    json list = json::array();
    for (auto h : handles)
      if (Object* o = find(h)) list.push_back(fileJson(*o));
    return list;
  };
  {
    Lock lk(m_);
    if (op == "shutter") {
      // Answered once the body has developed the photos, with their sizes.
      release();
      lk.unlock();
      waitDeveloped();
      lk.lock();
      out = sim::okAnswer({{"files", files(lastRelease_)}});
    } else if (op == "release") {
      out = sim::okAnswer({{"files", files(lastRelease_)}});
    } else if (op == "memory") {
      out = sim::okAnswer({{"files", files(std::vector<std::uint32_t>(hostObjects_.begin(), hostObjects_.end()))}});
    } else if (op == "set" || op == "property") {
      auto prop = number("prop");
      auto value = number("value");
      std::uint64_t sdk = prop.value_or(0);
      if (prop && *prop >= 0x5000 && *prop <= 0xFFFF)  // a Sony PTP code: the table gives its SDK id
        if (const SonyProperty* p = sonyByPtp(static_cast<std::uint16_t>(*prop))) {
          sdk = p->sdk;
          if (value) value = sonyFromPtp(p->encoding, *value);
        }
      if (!prop || sdk > 0xFFFFFFFFu || (op == "set" && !value)) {
        out = sim::errorAnswer(op + " needs numbers \"prop\"" + (op == "set" ? " and \"value\"" : ""));
      } else if (op == "set") {
        setSdk(static_cast<std::uint32_t>(sdk), *value);
        out = sim::okAnswer();
      } else if (auto v = c_.props.find(static_cast<std::uint32_t>(sdk)); v != c_.props.end()) {
        out = sim::okAnswer({{"value", v->second}});
      } else {
        out = sim::errorAnswer("no such property");
      }
    } else if (op == "file") {
      const std::string name = req.value("name", req.value("path", std::string()));
      for (auto& [h, o] : objects_)
        if (!o.folder && o.name == name) {
          out = fileAnswer(slice(o, 0, o.size), req.value("digest", false));
          break;
        }
      if (!out) out = sim::errorAnswer("no photo " + name + " in the body's memory");
    } else if (op == "update") {
      Config next = c_;
      std::string error;
      const json fields = req.value("fields", json::object());
      if (fields.contains("id") || fields.contains("usbMode")) {
        // A body changing its USB Connection leaves the bus and comes back
        // under another product id.
        out = sim::errorAnswer(std::string("update cannot change \"") + (fields.contains("id") ? "id" : "usbMode") +
                               "\": plug the body again");
      } else if (!readSonyFields(fields, next, &error)) {
        out = sim::errorAnswer(error);
      } else {
        const bool liveChanged = fields.contains("liveView");
        c_ = std::move(next);
        linkBps_ = c_.linkMBps * 1e6;
        if (liveChanged)
          frames_ = c_.liveView.enabled
                        ? std::make_shared<sim::LiveFrames>(c_.liveView, c_.name.value_or("Sony camera"))
                        : nullptr;
        if (auto props = fields.find("props"); props != fields.end())
          for (auto it = props->begin(); it != props->end(); ++it)
            if (auto id = sim::number(json(it.key())); id && *id <= 0xFFFFFFFFu)
              if (const SonyProperty* p = sonyBySdk(static_cast<std::uint32_t>(*id))) changed(p->ptp);
        out = sim::okAnswer();
      }
    }
  }
  flushNotify();
  return out;
}

}  // namespace

std::uint16_t sonyProductId(const std::string& model, bool pcRemote) {
  if (!pcRemote) {
    // The MTP entries of libgphoto2's table (listed without capture).
    static const std::map<std::string, std::uint16_t>& mtp = *new std::map<std::string, std::uint16_t>{
        {"ILCE-7RM2", 0x09E7}, {"ILCE-7RM3", 0x0C00}, {"ILCE-7M3", 0x0C03},
        {"ZV-1", 0x0C1B},      {"ILCE-6600", 0x0D0F}, {"ILCE-7M4", 0x0DA6}};
    auto it = mtp.find(model);
    return it == mtp.end() ? kGenericSonyMtpProduct : it->second;
  }
  // The PC Control entries of libgphoto2's table, by the model name the body
  // presents in its device info.
  static const auto& table = *new const std::map<std::string, std::uint16_t>{  // never destroyed: see standardNames
      {"ILCE-7M2", 0x0A6A},  {"ILCE-7RM2", 0x0A6B},   {"ILCE-7SM2", 0x0A71},   {"ILCE-9", 0x0C2A},
      {"ILCE-7RM3", 0x0C33}, {"ILCE-7M3", 0x0C34},    {"ZV-1", 0x0C44},        {"ILCE-6400", 0x0CAA},
      {"DSC-RX100M7", 0x0CAE}, {"ILCE-7RM4", 0x0CCC}, {"ILCE-6600", 0x0D10},   {"ILCE-7SM3", 0x0D18},
      {"ILCE-7C", 0x0D2B},   {"ZV-E10", 0x0D97},      {"ILCE-7RM3A", 0x0D9B}, {"ILCE-7RM4A", 0x0D9F},
      {"ILCE-7M4", 0x0DA7}};
  auto it = table.find(model);
  return it == table.end() ? kGenericSonyProduct : it->second;
}

std::shared_ptr<Engine> makeSonyBody(const json& body, std::string* error) {
  auto b = std::make_shared<SonyBody>();
  if (!b->configure(body, error)) return nullptr;
  return b;
}

}  // namespace ptpsim::detail
