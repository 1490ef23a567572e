// The Canon EOS personality: remote and event mode, GetEvent records, capture
// by remote release into the host's RAM or onto the card, the EVF, and the
// EOS property set that libgphoto2 drives (see canon_map.h for how the world's
// SDK properties become EOS properties).
#include "canon.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "canon_map.h"
#include "sim/control.h"
#include "sim/liveview.h"
#include "sim/world.h"

namespace ptpsim::detail {

namespace {

constexpr std::uint16_t kCanonVendor = 0x04A9;
constexpr std::uint16_t kGenericCanonProduct = 0x3FFE;
// The cap covers records_ alone. Property changes wait in changed_, which holds each code once and
// so needs no limit.
constexpr std::size_t kMaxRecords = 256;  // object records a host has not drained yet
constexpr std::uint64_t kRawBytes = 1u << 20;
constexpr std::uint64_t kHeifBytes = 1u << 18;

// GetEvent record types.
constexpr std::uint32_t kObjectAddedEx = 0xC181;
constexpr std::uint32_t kRequestObjectTransfer = 0xC186;
constexpr std::uint32_t kPropValueChanged = 0xC189;
constexpr std::uint32_t kAvailListChanged = 0xC18A;

// One file from the world's card list. Without a size, install() uses the length of the encoded
// picture for a JPEG and kRawBytes for other formats.
struct CardFile {
  std::string path, name;
  std::optional<std::uint64_t> size;
  std::uint32_t group = 0, format = 0, time = 1765000000;
};

// One card volume as parsed. Entries in folders keep their trailing slash, and listing them lets a
// folder exist with no file in it.
struct Volume {
  std::string label;
  std::vector<CardFile> files;
  std::vector<std::string> folders;
};

// Everything the world says about one body. readFields() fills a scratch copy that replaces the
// live one only after the whole input was accepted, so bad input leaves a running body as it was.
struct Config {
  std::string port, description;
  std::optional<std::string> productName, serial, firmware;
  // Both maps are keyed by SDK property id and hold SDK values. Conversion to EOS codes happens
  // only when records are packed or host data is read.
  std::map<std::uint32_t, std::uint32_t> props;
  std::map<std::uint32_t, std::vector<std::uint64_t>> choices;
  std::vector<Volume> card;
  bool afFails = false, silentShutter = false, groupIds = true;
  std::uint64_t jpegBytes = 0, keepFiles = 0;
  double linkMBps = 0;
  sim::LiveViewSpec liveView;
};

// Returns false in each case, so a parser can report and leave in one statement. A null error
// pointer drops the text.
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// A missing key keeps the old value, null clears it and a string replaces it. Keeping and clearing
// differ so that an update can remove a serial, for example.
bool text(const json& j, const char* key, std::optional<std::string>& out, std::string* error) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return fail(error, std::string("\"") + key + "\" must be a string");
  out = it->get<std::string>();
  return true;
}

// Unlike text(), null is an error here, because a flag has no unset state to go back to.
bool flag(const json& j, const char* key, bool& out, std::string* error) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_boolean()) return fail(error, std::string("\"") + key + "\" must be true or false");
  out = it->get<bool>();
  return true;
}

bool count(const json& j, const char* key, std::uint64_t& out, std::string* error) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  auto n = sim::number(*it);
  if (!n) return fail(error, std::string("bad ") + key);
  out = *n;
  return true;
}

// Refuses values above 32 bits instead of truncating them, and leaves the output untouched on
// failure.
bool u32Of(const json& v, std::uint32_t& out) {
  auto n = sim::number(v);
  if (!n || *n > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(*n);
  return true;
}

// Builds the volumes aside and replaces the whole list at the end, so an error in a late file
// loses nothing. An unnamed volume is labelled by position: the first becomes "volume0", the
// second "volume1".
bool readCard(const json& card, std::vector<Volume>& out, std::string* error) {
  if (!card.is_array()) return fail(error, "\"card\" must be an array of volumes");
  std::vector<Volume> volumes;
  for (const auto& v : card) {
    if (!v.is_object()) return fail(error, "a volume must be an object");
    Volume vol;
    vol.label = "volume" + std::to_string(volumes.size());
    if (auto it = v.find("label"); it != v.end()) {
      if (!it->is_string()) return fail(error, "a volume \"label\" must be a string");
      vol.label = it->get<std::string>();
    }
    if (auto it = v.find("files"); it != v.end()) {
      if (!it->is_array()) return fail(error, "\"files\" must be an array");
      for (const auto& f : *it) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string())
          return fail(error, "a card file needs a \"path\"");
        CardFile file;
        file.path = f["path"].get<std::string>();
        if (file.path.empty()) return fail(error, "empty card path");
        // A trailing slash marks a folder. Its other fields, such as a size, are ignored.
        if (file.path.back() == '/') {
          vol.folders.push_back(file.path);
          continue;
        }
        // The name is what follows the last slash: "DCIM/100CANON/IMG_0001.JPG" gives
        // "IMG_0001.JPG". A path with no slash is itself the name.
        file.name = file.path.substr(file.path.rfind('/') == std::string::npos ? 0 : file.path.rfind('/') + 1);
        if (f.contains("name")) {
          if (!f["name"].is_string()) return fail(error, "\"name\" must be a string");
          file.name = f["name"].get<std::string>();
        }
        // Derived only after an explicit "name" has been applied, so that the extension of the
        // final name decides. An explicit "format" below still wins over it.
        file.format = formatForName(file.name);
        if (!u32Of(f.value("group", json(0)), file.group) ||
            !u32Of(f.value("format", json(file.format)), file.format) ||
            !u32Of(f.value("time", json(file.time)), file.time))
          return fail(error, "bad group, format or time for " + file.path);
        if (f.contains("size")) {
          auto size = sim::number(f["size"]);
          if (!size) return fail(error, "bad size for " + file.path);
          file.size = *size;
        }
        vol.files.push_back(std::move(file));
      }
    }
    volumes.push_back(std::move(vol));
  }
  out = std::move(volumes);
  return true;
}

// Reads the fields of a body entry into `c` (fields not given are kept).
bool readFields(const json& j, Config& c, std::string* error) {
  // On failure some fields of the config may already have changed, so callers must pass a scratch
  // copy and throw it away when this returns false.
  if (!j.is_object()) return fail(error, "a body must be an object");
  // Both go through optionals because text() works on those. Null for either field ends up as an
  // empty string.
  std::optional<std::string> port = c.port, description = c.description;
  if (!text(j, "port", port, error) || !text(j, "description", description, error) ||
      !text(j, "productName", c.productName, error) || !text(j, "serial", c.serial, error) ||
      !text(j, "firmware", c.firmware, error) || !flag(j, "afFails", c.afFails, error) ||
      !flag(j, "silentShutter", c.silentShutter, error) || !flag(j, "groupIds", c.groupIds, error) ||
      !count(j, "jpegBytes", c.jpegBytes, error) || !count(j, "keepFiles", c.keepFiles, error))
    return false;
  c.port = port.value_or("");
  c.description = description.value_or("");
  if (auto it = j.find("props"); it != j.end()) {
    if (!it->is_object()) return fail(error, "\"props\" must be an object");
    // Properties are merged by id: those given overwrite, the others stay. JSON keys are strings,
    // so "0x0100" and "256" name the same property.
    for (auto p = it->begin(); p != it->end(); ++p) {
      std::uint32_t id = 0, value = 0;
      if (!u32Of(json(p.key()), id) || !u32Of(p.value(), value)) return fail(error, "bad property " + p.key());
      c.props[id] = value;
    }
  }
  if (j.contains("choices") && !sim::parseChoices(j["choices"], 0xFFFFFFFFu, c.choices, error)) return false;
  if (j.contains("liveView") && !sim::parseLiveView(j["liveView"], c.liveView, error)) return false;
  if (auto it = j.find("linkMBps"); it != j.end()) {
    if (!it->is_number() || it->get<double>() < 0) return fail(error, "\"linkMBps\" must be a number of at least 0");
    c.linkMBps = it->get<double>();
  }
  if (j.contains("card") && !readCard(j["card"], c.card, error)) return false;
  return true;
}

// The values an EOS R6 with a 24-105 f/4 zoom offers, in its order.
std::vector<std::uint32_t> defaultChoices(std::uint32_t sdk) {
  // The codes count eighths of a stop, and thirds sit at +0, +3 and +5. From 0x28 this gives 0x28,
  // 0x2B, 0x2D, then 0x30 and so on. The last stop is cut at the end value: with last 0x58, 0x5B
  // and 0x5D are left out.
  auto thirds = [](std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t stop = first; stop <= last; stop += 8)
      for (std::uint32_t third : {0u, 3u, 5u})
        if (stop + third <= last) v.push_back(stop + third);
    return v;
  };
  switch (sdk) {
    case 0x0402: {  // Auto, then ISO 100 to 102400 in thirds
      auto v = thirds(0x48, 0x98);
      v.insert(v.begin(), 0x00);
      return v;
    }
    case 0x0406: return thirds(0x10, 0xA0);  // 30" to 1/8000
    case 0x0405: return thirds(0x28, 0x58);  // f/4 to f/32
    case 0x0106: return {0, 23, 1, 8, 2, 3, 4, 5, 6, 9};
    case 0x0408: {  // -3 to +3 in thirds, signed eighths in the low byte
      std::vector<std::uint32_t> v;
      // Masking keeps the two's complement low byte: -3 becomes 0xFD and -24 becomes 0xE8.
      for (int e : {-24, -21, -19, -16, -13, -11, -8, -5, -3, 0, 3, 5, 8, 11, 13, 16, 19, 21, 24})
        v.push_back(static_cast<std::uint32_t>(e) & 0xFF);
      return v;
    }
    // release() reads two hex digits of these codes to choose the file types, so a value added
    // here must carry digits it knows there, or that release makes no file.
    case 0x0100:
      return {0x0013ff0f, 0x0012ff0f, 0x0113ff0f, 0x0112ff0f, 0x0E13ff0f, 0x0E12ff0f, 0x00640f0f,
              0x00640013, 0x00640113, 0x00640E13, 0x0083ff0f};
    case 0x000B: return {1, 2, 3};
    // An empty list means no restriction: refusal() then accepts any value and listRecord() sends
    // no list.
    default: return {};
  }
}

// Modes in which writableNow() refuses shutter speed, aperture and ISO alike.
bool fullAuto(std::uint32_t mode) {
  return mode == 0x09 || (mode >= 0x0A && mode <= 0x0F) || mode == 0x13 || mode == 0x16 || mode == 0x18;
}

std::string hexSerial(const std::optional<std::string>& serial) {
  // EOS bodies give the host a 32-digit hex identifier; the printed serial is D1AF.
  std::uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full;
  // The same serial gives the same identifier on every run. The arithmetic wraps at 64 bits, which
  // is well defined for unsigned types. A body without a serial skips the loop, so all such bodies
  // share one identifier.
  for (unsigned char c : serial.value_or("")) {
    a = (a ^ c) * 0x100000001B3ull;
    b = (b + c) * 0xFF51AFD7ED558CCDull;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

// The Canon side of a body on top of Engine. State lives in c_ under SDK ids. Changes leave a code
// in changed_ or a packed record in records_, and the host learns of them when it polls GetEvent.
// Host operations arrive through run(), the control socket's through control(), and finished
// photos through the job that release() hands to develop().
class CanonBody final : public Engine {
 public:
  // The development job uses members of this class, so the worker has to stop before they are
  // destroyed. The base destructor would run too late for that.
  ~CanonBody() override { stopDeveloping(); }
  std::string maker() const override { return "canon"; }
  // Parses before taking the lock, so a bad entry fails without touching the body.
  bool configure(const json& body, std::string* error) override {
    Config c;
    c.liveView.width = 960;
    c.liveView.height = 640;
    if (!readFields(body, c, error)) return false;
    Lock lk(m_);
    install(std::move(c));
    return true;
  }

  std::optional<json> control(const std::string& op, const json& req) override;

 protected:
  // The operations that carry a data phase from the host: the EOS property write handled in run(),
  // and the standard one.
  bool receivesData(std::uint16_t code) const override { return code == 0x9110 || code == 0x1016; }
  std::string operationName(std::uint16_t code) const override;
  std::string deviceInfo() const override;
  std::optional<std::string> propDesc(std::uint16_t code) const override;
  std::optional<std::string> propValue(std::uint16_t code) const override;
  // Opening and closing both drop what the previous session had not fetched. After an open, the
  // first GetEvent reports the full property state instead. Property values and the EVF mode
  // survive.
  void sessionChanged(bool open) override {
    remoteMode_ = eventMode_ = 0;
    records_.clear();
    changed_.clear();
    dumpPending_ = open;
    halfPressed_ = false;
  }
  Reply run(const Operation& op, std::string_view data) override;

 private:
  void install(Config c);
  // An empty productName counts as absent. The result feeds the USB product id, the device info
  // and the text drawn into pictures.
  std::string model() const {
    if (c_.productName && !c_.productName->empty()) return *c_.productName;
    return c_.description.empty() ? std::string("Canon EOS") : c_.description;
  }
  // A list from the world replaces the default one entirely. Narrowing to 32 bits loses nothing,
  // since parseChoices() was given 0xFFFFFFFF as its maximum.
  std::vector<std::uint32_t> choicesOf(std::uint32_t sdk) const {
    if (auto it = c_.choices.find(sdk); it != c_.choices.end())
      return std::vector<std::uint32_t>(it->second.begin(), it->second.end());
    return defaultChoices(sdk);
  }
  bool writableNow(std::uint32_t sdk) const;
  std::uint16_t refusal(std::uint32_t sdk, std::uint32_t value) const;
  void setSdk(std::uint32_t sdk, std::uint32_t value);
  // Stores the code, not the value. The value is read when the host polls, so two quick changes
  // give one record with the latest value.
  void changed(std::uint16_t ptp) {
    if (std::find(changed_.begin(), changed_.end(), ptp) == changed_.end()) changed_.push_back(ptp);
  }
  // Past the cap the oldest record goes first, so a host that never polls loses the earliest
  // announcements.
  void record(std::string r) {
    records_.push_back(std::move(r));
    while (records_.size() > kMaxRecords) records_.pop_front();
  }
  std::optional<std::string> valueRecord(std::uint16_t ptp) const;
  std::optional<std::string> listRecord(std::uint16_t ptp) const;
  std::string getEvent();
  // One release; its files are developed on the body's worker (see develop()).
  void release(bool fromHost);
  // The GetEvent records of a new file.
  void announce(const Object& o, bool onCard, bool toHost);
  Reply viewFinder(std::uint32_t maxBytes);
  json fileJson(const Object& o) const;

  Config c_;
  // Null exactly when live view is disabled, and tested as that switch elsewhere in the class.
  std::shared_ptr<sim::LiveFrames> frames_;
  // When the host output was last switched on. Frame numbers count from here.
  sim::LiveClock::time_point evfSince_{};
  std::uint32_t evfMode_ = 1;
  std::uint32_t remoteMode_ = 0, eventMode_ = 0;
  bool dumpPending_ = false, halfPressed_ = false;
  std::deque<std::string> records_;
  std::vector<std::uint16_t> changed_;
  // lastNumber_ is the highest file number given out since install(); nextGroup_ is the id for the
  // next release and is never 0, which stands for no group.
  std::uint32_t lastNumber_ = 0, nextGroup_ = 1;
  // Handles of the last release that finished developing. Readers look each one up again, because
  // a file may have left the store since.
  std::vector<std::uint32_t> lastRelease_;
};

// Makes the body match a new config: identity first, then the store from scratch. Takes no lock
// itself; configure() holds it. model() reads c_, so c_ must be in place before frames_, the
// product id and the pictures are made.
void CanonBody::install(Config c) {
  c_ = std::move(c);
  name_ = c_.port;
  linkBps_ = c_.linkMBps * 1e6;
  // try_emplace supplies a value only when the world gave none. Here 1 means saving to the card.
  c_.props.try_emplace(0x000B, 1);
  // Without live view the output property is not added, so a host writing it is told it is not
  // supported unless the world listed it.
  if (c_.liveView.enabled) c_.props.try_emplace(0x0500, 1);
  frames_ = c_.liveView.enabled ? std::make_shared<sim::LiveFrames>(c_.liveView, model()) : nullptr;
  usb_.vendor = kCanonVendor;
  usb_.product = canonProductId(model());
  usb_.manufacturer = "Canon Inc.";
  usb_.productName = "Canon Digital Camera";
  usb_.serial = hexSerial(c_.serial);
  // "usb 20/1" gives bus 20 and address 1; "usb 20" sets the bus and leaves address 1. A port of
  // another form leaves usb_.bus alone and still gets address 1.
  unsigned bus = 1, address = 1;
  if (std::sscanf(c_.port.c_str(), "usb %u/%u", &bus, &address) >= 1) usb_.bus = static_cast<std::uint8_t>(bus);
  usb_.address = static_cast<std::uint8_t>(address);

  clearStore();
  std::uint32_t maxGroup = 0;
  for (const auto& vol : c_.card) {
    const std::uint32_t storage = addStorage(vol.label);
    for (const auto& f : vol.folders) folderFor(storage, f);
    for (const auto& f : vol.files) {
      Object o;
      o.storage = storage;
      const auto slash = f.path.rfind('/');
      // "DCIM/100CANON/IMG_0001.JPG" hangs under the folder "DCIM/100CANON". A path without a
      // slash sits at the root, parent 0.
      o.parent = slash == std::string::npos ? 0 : folderFor(storage, f.path.substr(0, slash));
      o.name = f.name;
      o.path = f.path;
      o.format = static_cast<std::uint16_t>(f.format);
      o.time = f.time;
      o.group = f.group;
      maxGroup = std::max(maxGroup, f.group);
      if (o.format == ofc::Jpeg) {
        sim::JpegSpec spec;
        spec.body = model();
        spec.time = f.time;
        o.width = spec.width;
        o.height = spec.height;
        o.picture = spec;
        // A declared size is taken as it is. Otherwise the picture is encoded here just to learn
        // its length, which makes unsized JPEGs the costly part of loading a card.
        if (f.size) {
          o.size = *f.size;
        } else {
          o.captured = true;  // bytes are the picture as made
          o.size = sim::makeJpeg(spec).size();
        }
      } else {
        o.size = f.size.value_or(kRawBytes);
      }
      addObject(std::move(o));
    }
  }
  // Groups 5 and 7 on the card make the next release 8, so new photos never join an old group. A
  // maximum of 0xFFFFFFFF would wrap to 0, hence the restart at 1.
  nextGroup_ = maxGroup + 1 == 0 ? 1 : maxGroup + 1;
  lastNumber_ = 0;
}

// Whether the current mode (0x0400) lets the host change a property. Mode 0x01 allows shutter
// speed but not aperture, 0x02 the reverse, and 0x00 and 0x05 refuse both while leaving ISO open.
// A body with no mode property allows everything.
bool CanonBody::writableNow(std::uint32_t sdk) const {
  auto at = c_.props.find(0x0400);
  if (at == c_.props.end()) return true;
  const std::uint32_t mode = at->second;
  switch (sdk) {
    case 0x0406: return mode != 0x00 && mode != 0x02 && mode != 0x04 && mode != 0x05 && !fullAuto(mode);
    case 0x0405: return mode != 0x00 && mode != 0x01 && mode != 0x05 && !fullAuto(mode);
    case 0x0402: return !fullAuto(mode);
    default: return true;
  }
}

// The mode is checked first, so a value outside the list in a locked mode gives AccessDenied, not
// InvalidDevicePropValue. Only host writes come through here; the control socket's "set" skips it.
std::uint16_t CanonBody::refusal(std::uint32_t sdk, std::uint32_t value) const {
  if (!writableNow(sdk)) return rc::AccessDenied;
  auto accepted = choicesOf(sdk);
  if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), value) == accepted.end())
    return rc::InvalidDevicePropValue;
  return rc::OK;
}

// The common path for host and control writes. It creates a property the body lacked, and one
// without an EOS code is stored but not announced.
void CanonBody::setSdk(std::uint32_t sdk, std::uint32_t value) {
  // Must be read before the write, since live view starts on the change of bit 2. Going from 0 to
  // 2 starts the frame clock; going from 2 to 3 leaves it running.
  const std::uint32_t before = c_.props.count(0x0500) ? c_.props[0x0500] : 0;
  c_.props[sdk] = value;
  if (sdk == 0x0500 && frames_ && !(before & 2) && (value & 2)) evfSince_ = sim::liveNow();
  if (const CanonProperty* p = bySdk(sdk)) changed(p->ptp);
}

// Packs size, record type, property code and value. nullopt means the body has nothing to report,
// which run() also uses to test whether a property can be requested. A plain number gives 16
// bytes.
std::optional<std::string> CanonBody::valueRecord(std::uint16_t ptp) const {
  Packer r;
  r.u32(0).u32(kPropValueChanged).u32(ptp);
  auto sdkValue = [&](std::uint32_t sdk) -> std::optional<std::uint32_t> {
    auto it = c_.props.find(sdk);
    return it == c_.props.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  };
  const CanonProperty* p = byPtp(ptp);
  if (p && p->encoding == Encoding::Text) {
    if (!c_.serial) return std::nullopt;
    r.bytes(*c_.serial).u8(0);
  } else if (p && p->encoding == Encoding::ImageFormat) {
    auto v = sdkValue(p->sdk);
    if (!v) return std::nullopt;
    r.bytes(imageFormatBytes(*v));
  } else if (p) {
    auto v = sdkValue(p->sdk);
    if (!v && ptp == eos::AvailableShots) v = 999;  // a body always knows its shots left
    if (!v) return std::nullopt;
    r.u32(toPtpValue(p->encoding, *v));
  } else if (ptp == eos::EVFMode) {
    r.u32(evfMode_);
  } else if (ptp == eos::Owner || ptp == eos::Artist || ptp == eos::Copyright) {
    // An empty string: one NUL, which the padding below rounds from 13 bytes up to a 16-byte
    // record.
    r.u8(0);
  } else if (ptp == eos::FocusInfoEx) {
    // A focus report with no points in it: focusing has finished.
    r.u32(20).u16(16).u16(1);
    // Completes the length of 20 written above: 4 for the length itself, 2 and 2 for the two
    // fields, and these 12.
    for (int i = 0; i < 12; ++i) r.u8(0);
  } else {
    return std::nullopt;
  }
  while (r.size() % 4) r.u8(0);
  // Filled in after the padding so that it counts it. A host stepping by this size lands on the
  // next record: a five-character serial takes 12 + 6 = 18 bytes and is sent as 20.
  r.patch32(0, static_cast<std::uint32_t>(r.size()));
  return r.take();
}

// The accepted values of one property, converted the same way as the value itself so that the host
// can match them. There is no list for text, for battery, for a property the body lacks or where
// any value is accepted.
std::optional<std::string> CanonBody::listRecord(std::uint16_t ptp) const {
  const CanonProperty* p = byPtp(ptp);
  if (!p || p->encoding == Encoding::Text || p->encoding == Encoding::Battery) return std::nullopt;
  if (!c_.props.count(p->sdk)) return std::nullopt;
  auto values = choicesOf(p->sdk);
  if (values.empty()) return std::nullopt;
  Packer r;
  r.u32(0).u32(kAvailListChanged).u32(ptp).u32(3).u32(static_cast<std::uint32_t>(values.size()));
  for (auto v : values) {
    if (p->encoding == Encoding::ImageFormat)
      r.bytes(imageFormatBytes(v));
    else
      r.u32(toPtpValue(p->encoding, v));
  }
  r.patch32(0, static_cast<std::uint32_t>(r.size()));
  return r.take();
}

// Drains everything that waits, in this order: the full dump if one is due, changed properties,
// object records, then the end mark. Calling it consumes the state, so the result has to reach the
// host.
std::string CanonBody::getEvent() {
  Packer out;
  if (dumpPending_) {
    dumpPending_ = false;
    std::vector<std::uint16_t> all;
    for (const auto& p : canonProperties()) all.push_back(p.ptp);
    all.push_back(eos::EVFMode);
    for (auto ptp : all) {
      // A world may list the output property even with live view off; the dump then hides it.
      if (ptp == eos::EVFOutputDevice && !frames_) continue;
      if (auto v = valueRecord(ptp)) {
        out.bytes(*v);
        if (auto l = listRecord(ptp)) out.bytes(*l);
      }
    }
    // The dump has just sent current values, so changes queued before it would only repeat them.
    changed_.clear();
  }
  // A later change sends the value alone. The list of accepted values travels only with the dump.
  for (auto ptp : changed_)
    if (auto v = valueRecord(ptp)) out.bytes(*v);
  changed_.clear();
  for (const auto& r : records_) out.bytes(r);
  records_.clear();
  // The end mark, a record of 8 bytes with type 0. An idle poll returns just this.
  out.u32(8).u32(0);
  return out.take();
}

// Decides names, numbers and destination at once, then leaves encoding and filing to the worker.
// fromHost separates the host's remote release from a press through the control socket.
void CanonBody::release(bool fromHost) {
  // The host still gets OK for such a release but no file follows. The control socket's shutter
  // works all the same.
  if (fromHost && c_.silentShutter) return;
  // Placed before the checks below, so the preview blacks out even when no file results.
  if (frames_) frames_->blackOut(sim::liveNow());
  const std::uint32_t quality = c_.props.count(0x0100) ? c_.props[0x0100] : 0x0013ff0fu;
  std::uint32_t saveTo = c_.props.count(0x000B) ? c_.props[0x000B] : 1;
  // An unknown destination falls back to the card: 1 is card, 2 is host, 3 is both.
  if (saveTo < 1 || saveTo > 3) saveTo = 1;
  // Without a card, 3 narrows to the host alone, and 1 leaves no destination, so the release ends
  // two lines below.
  const bool onCard = saveTo != 2 && !storages_.empty();
  const bool toHost = saveTo != 1;
  if (!onCard && !toHost) return;

  std::vector<std::string> exts;
  for (std::uint32_t f : {(quality >> 20) & 0xF, (quality >> 4) & 0xF}) {
    // The digits at bits 20 and 4 name up to two files. 0x00640013 has 6 and 1, giving CR3 and
    // JPG; 0x0013ff0f has 1 and 0, giving one JPG; 0x0083ff0f gives HIF. An equal pair makes a
    // single file.
    std::string e = f == 6 ? "CR3" : f == 1 ? "JPG" : f == 8 ? "HIF" : "";
    if (!e.empty() && std::find(exts.begin(), exts.end(), e) == exts.end()) exts.push_back(e);
  }
  const std::uint32_t storage = storages_.empty() ? 0 : storages_.front().id;
  const std::uint32_t folder = storage ? folderFor(storage, "DCIM/100CANON") : 0;
  // Starts from the last number given out and goes up to the highest IMG_ number in the folder.
  // With IMG_0007.JPG on a fresh card the next file is IMG_0008.
  std::uint32_t number = lastNumber_;
  if (folder)
    for (auto h : children(storage, folder)) {
      const std::string& n = objects_.at(h).name;
      unsigned v = 0;
      if (std::sscanf(n.c_str(), "IMG_%u.", &v) == 1) number = std::max(number, static_cast<std::uint32_t>(v));
    }
  // Kept at once, not when the file is stored, so that a second release during development gets
  // its own number.
  lastNumber_ = ++number;
  std::uint32_t group = 0;
  // Files of one release share a group, which ties a RAW to its JPEG. With groupIds off they carry
  // 0.
  if (c_.groupIds) {
    group = nextGroup_++;
    if (nextGroup_ == 0) nextGroup_ = 1;
  }
  char base[32];
  // Only the name wraps at four digits: number 10000 becomes IMG_0000, while the counter and the
  // frame drawn into the picture go on.
  std::snprintf(base, sizeof base, "IMG_%04u", number % 10000);
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  std::vector<Object> shots;
  for (const auto& ext : exts) {
    Object o;
    // Storage 0 marks a capture held only for the host. The card listing and "onCard" rely on it.
    o.storage = onCard ? storage : 0;
    o.parent = onCard ? folder : 0;
    o.name = std::string(base) + "." + ext;
    o.path = "DCIM/100CANON/" + o.name;
    o.format = formatForName(o.name);
    o.time = now;
    o.group = group;
    o.captured = true;
    if (ext == "JPG") {
      sim::JpegSpec spec;
      spec.body = model();
      spec.frame = number;
      spec.time = now;
      // Has to come before the copies below, because it changes width and height as well as
      // minBytes.
      if (c_.jpegBytes) sim::fitTo(spec, c_.jpegBytes);
      o.picture = spec;
      o.width = spec.width;
      o.height = spec.height;
    } else {
      o.size = ext == "CR3" ? kRawBytes : kHeifBytes;
    }
    shots.push_back(std::move(o));
  }
  // The photo is developed after the release, as on a real body: the host's
  // operations go on being answered meanwhile, and the files are announced
  // when they are ready.
  const std::uint64_t link = generation_;
  // The job owns its shots and encodes them without the lock, as encoding is slow. It locks only
  // to file and announce them.
  develop([this, shots = std::move(shots), onCard, toHost, link]() mutable {
    std::vector<std::shared_ptr<const std::string>> bytes;
    for (const auto& o : shots)
      bytes.push_back(o.picture ? std::make_shared<const std::string>(sim::makeJpeg(*o.picture)) : nullptr);
    {
      Lock lk(m_);
      if (generation_ != link) return;  // plugged in again meanwhile: a new card
      // Replaced only now, so until a photo is ready the "release" op still reports the previous
      // one.
      lastRelease_.clear();
      for (std::size_t i = 0; i < shots.size(); ++i) {
        Object& added = addObject(std::move(shots[i]));
        if (bytes[i]) {
          // The real length is known only after encoding and must be set before announce(), which
          // writes it into the records.
          added.size = bytes[i]->size();
          keepBytes(added.handle, bytes[i]);
        }
        (onCard ? cardCaptures_ : hostObjects_).push_back(added.handle);
        lastRelease_.push_back(added.handle);
        announce(added, onCard, toHost);
      }
      trimCaptures(static_cast<std::size_t>(c_.keepFiles));
      // notify() runs under the lock and flushNotify() after it is dropped, since listeners must
      // be called with no lock held.
      notify();
    }
    flushNotify();
  });
}

// A file saved to both places gets two records with the same handle: one for the new card object,
// one asking the host to fetch it.
void CanonBody::announce(const Object& o, bool onCard, bool toHost) {
  // The records have room for 32 bits only, so larger files are shown as 0xFFFFFFFF instead of a
  // wrapped small number.
  const std::uint32_t size32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.size, 0xFFFFFFFFu));
  auto finish = [this](Packer& r) {
    while (r.size() % 4) r.u8(0);
    r.patch32(0, static_cast<std::uint32_t>(r.size()));
    record(r.take());
  };
  if (onCard) {
    Packer r;
    r.u32(0).u32(kObjectAddedEx).u32(o.handle).u32(o.storage).u32(o.format);
    r.u32(0).u32(0).u32(size32).u32(o.parent).u32(0).bytes(o.name).u8(0);
    finish(r);
  }
  if (toHost) {
    Packer r;
    r.u32(0).u32(kRequestObjectTransfer).u32(o.handle).u32(o.format).u32(0).u32(size32);
    r.u32(0).u32(0).bytes(o.name).u8(0);
    finish(r);
  }
}

// Answers with the newest frame, or CanonNotReady while live view is off, not sent to the host
// (bit 2), in another EVF mode, just started or blacked out. A host is expected to ask again.
Reply CanonBody::viewFinder(std::uint32_t maxBytes) {
  const std::uint32_t output = c_.props.count(0x0500) ? c_.props[0x0500] : 0;
  if (!frames_ || !(output & 2) || evfMode_ != 1) return answer(rc::CanonNotReady);
  auto frame = frames_->newest(evfSince_, sim::liveNow());
  if (!frame) return answer(rc::CanonNotReady);
  Packer out;
  // The block length counts its own 8-byte header: a JPEG of 50000 bytes is sent with 50008.
  out.u32(static_cast<std::uint32_t>(frame->jpeg->size() + 8)).u32(1).bytes(*frame->jpeg);
  // 0 means no limit. A frame that does not fit is refused whole, as half a JPEG would not decode.
  if (maxBytes && out.size() > maxBytes) return answer(rc::GeneralError);
  return withData(out.take());
}

// Handles the EOS operations and passes everything else to the standard PTP set.
Reply CanonBody::run(const Operation& op, std::string_view data) {
  // A parameter the host left out reads as 0.
  auto p = [&](std::size_t i) -> std::uint32_t { return i < op.params.size() ? op.params[i] : 0; };
  switch (op.code) {
    case 0x9101:  // the EOS storage list: the standard one
      return standard(Operation{0x1004, op.transactionId, {}}, data);
    case 0x9102:
      return standard(Operation{0x1005, op.transactionId, {p(0)}}, data);
    case 0x9114:
      remoteMode_ = p(0);
      return answer(rc::OK);
    case 0x9115:
      eventMode_ = p(0);
      // Turning event mode on asks for the full state again, even within a session that already
      // had it. Turning it off does not.
      if (eventMode_) dumpPending_ = true;
      return answer(rc::OK);
    case 0x9116:
      return withData(getEvent());
    case 0x9117:  // TransferComplete: the RAM capture stays among the last few (kMaxHostObjects)
      return find(p(0)) ? answer(rc::OK) : answer(rc::InvalidObjectHandle);
    // Accepted without effect. In particular the two viewfinder calls do not start or stop frames;
    // writing the output property does.
    case 0x911A:  // PCHDDCapacity
    case 0x911B:  // SetUILock
    case 0x911C:  // ResetUILock
    case 0x911D:  // KeepDeviceOn
    case 0x913D:  // SetRequestOLCInfoGroup
    case 0x9151:  // InitiateViewfinder
    case 0x9152:  // TerminateViewfinder
    case 0x9160:  // AfCancel
      return answer(rc::OK);
    case 0x9127: {  // RequestDevicePropValue: the value comes with the next GetEvent
      const auto ptp = static_cast<std::uint16_t>(p(0));
      if (!valueRecord(ptp)) return answer(rc::GeneralError);
      changed(ptp);
      return answer(rc::OK);
    }
    case 0x9110: {  // SetDevicePropValueEx: size, property, value
      Reader in(data);
      const std::uint32_t size = in.u32();
      const auto ptp = static_cast<std::uint16_t>(in.u32());
      // A size of at least 12 guarantees four bytes of value, and the check against the data keeps
      // the substr below in range. For size 12 the value is the 4 bytes at offset 8; bytes past
      // the stated size are ignored.
      if (!in.ok() || size < 12 || size > data.size()) return answer(rc::InvalidParameter);
      std::string_view value = data.substr(8, size - 8);
      // The EVF mode is kept outside c_.props, so it must be handled before the table lookup.
      if (ptp == eos::EVFMode) {
        evfMode_ = le32(value, 0);
        changed(ptp);
        return answer(rc::OK);
      }
      const CanonProperty* prop = byPtp(ptp);
      // The table knowing a property is not enough; this body must have it too.
      if (!prop || !c_.props.count(prop->sdk)) return answer(rc::DevicePropNotSupported);
      // Stays empty for text properties and for 0x040A, which makes them read-only to the host.
      std::optional<std::uint32_t> sdkValue;
      if (prop->encoding == Encoding::ImageFormat)
        sdkValue = qualityFromImageFormat(value);
      else if (prop->encoding != Encoding::Text && prop->sdk != 0x040A)
        sdkValue = fromPtpValue(prop->encoding, le32(value, 0));
      if (!sdkValue) return answer(rc::InvalidDevicePropValue);
      // The output device is a mask of bits 1 and 2, so it is checked here and exempt from the
      // choice list and mode rules below.
      if (prop->sdk == 0x0500 && (*sdkValue & ~3u)) return answer(rc::InvalidDevicePropValue);
      if (prop->sdk != 0x0500)
        if (auto r = refusal(prop->sdk, *sdkValue); r != rc::OK) return answer(r);
      setSdk(prop->sdk, *sdkValue);
      return answer(rc::OK);
    }
    case 0x9128: {  // RemoteReleaseOn: 1 half press, 2 full press (3 both)
      // With both bits set the half press comes first, so the focus report is queued even when the
      // full press then fails.
      if (p(0) & 1) {
        halfPressed_ = true;
        changed(eos::FocusInfoEx);
      }
      if (p(0) & 2) {
        // A nonzero second parameter releases without regard to focus, so afFails does not stop
        // it.
        if (c_.afFails && p(1) == 0) return answer(rc::GeneralError);
        release(true);
      }
      return answer(rc::OK);
    }
    case 0x9129:
      if (p(0) & 1) halfPressed_ = false;
      return answer(rc::OK);
    case 0x9153:
      return viewFinder(p(0));
    default:
      return standard(op, data);
  }
}

std::string CanonBody::operationName(std::uint16_t code) const {
  // Never destroyed: the report at process end still names operations.
  static const std::map<std::uint16_t, const char*>& names = *new std::map<std::uint16_t, const char*>{
      {0x9101, "EOS_GetStorageIDs"},   {0x9102, "EOS_GetStorageInfo"},    {0x9110, "EOS_SetDevicePropValueEx"},
      {0x9114, "EOS_SetRemoteMode"},   {0x9115, "EOS_SetEventMode"},      {0x9116, "EOS_GetEvent"},
      {0x9117, "EOS_TransferComplete"}, {0x911A, "EOS_PCHDDCapacity"},    {0x911B, "EOS_SetUILock"},
      {0x911C, "EOS_ResetUILock"},     {0x911D, "EOS_KeepDeviceOn"},      {0x9127, "EOS_RequestDevicePropValue"},
      {0x9128, "EOS_RemoteReleaseOn"}, {0x9129, "EOS_RemoteReleaseOff"},  {0x913D, "EOS_SetRequestOLCInfoGroup"},
      {0x9151, "EOS_InitiateViewfinder"}, {0x9152, "EOS_TerminateViewfinder"},
      {0x9153, "EOS_GetViewFinderData"}, {0x9160, "EOS_AfCancel"},
  };
  // Codes outside the EOS set get the base class's name.
  if (auto it = names.find(code); it != names.end()) return it->second;
  return Engine::operationName(code);
}

// The operation list is wider than what run() implements: 0x9103, for one, is listed but has no
// case there and goes to standard().
std::string CanonBody::deviceInfo() const {
  // Laid out as the EOS R-series logs show it: operations in the body's order
  // (standard first, then the EOS set), Canon events, the four standard
  // properties, JPEG and the raw formats.
  static const std::vector<std::uint16_t> operations = {
      0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009, 0x100B, 0x100F, 0x1014,
      0x1015, 0x1016, 0x101B, 0x9101, 0x9102, 0x9103, 0x9104, 0x9105, 0x9106, 0x910A, 0x910B, 0x910D,
      0x910E, 0x9110, 0x9111, 0x9112, 0x9113, 0x9114, 0x9115, 0x9116, 0x9117, 0x9118, 0x9119, 0x911A,
      0x911B, 0x911C, 0x911D, 0x911E, 0x911F, 0x9120, 0x9121, 0x9122, 0x9123, 0x9124, 0x9125, 0x9126,
      0x9127, 0x9128, 0x9129, 0x912B, 0x912C, 0x912D, 0x912E, 0x912F, 0x9130, 0x9131, 0x9132, 0x9133,
      0x9134, 0x9135, 0x9136, 0x9137, 0x9138, 0x9139, 0x913A, 0x913B, 0x913C, 0x913D, 0x913E, 0x913F,
      0x9141, 0x9143, 0x9150, 0x9151, 0x9152, 0x9153, 0x9154, 0x9155, 0x9157, 0x9158, 0x9159, 0x915A,
      0x915B, 0x915C, 0x915D, 0x9160, 0x9170, 0x9171, 0x9172, 0x9173, 0x9174, 0x9175, 0x9176, 0x9177,
      0x9180, 0x9181, 0x9182, 0x9183, 0x9184, 0x9185, 0x91D4, 0x91D5, 0x91D7, 0x91D8, 0x91D9, 0x91DA,
      0x91DB, 0x91DC, 0x91DD, 0x91DE, 0x91E1, 0x91E2, 0x91E3, 0x91E4, 0x91E5, 0x91E6, 0x91E7, 0x91E8,
      0x91E9, 0x91EA, 0x91EB, 0x91F0, 0x91F1, 0x91F2, 0x91F3, 0x91F4, 0x91F5, 0x91F6, 0x91F7, 0x91F8,
      0x91F9, 0x91FE, 0x91FF};
  static const std::vector<std::uint16_t> events = {
      0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007, 0x4008, 0x4009, 0x400A, 0x400B, 0x400C,
      0x400D, 0x400E, 0xC101, 0xC102, 0xC103, 0xC104, 0xC105, 0xC106, 0xC107, 0xC108, 0xC109, 0xC10A,
      0xC10B, 0xC10C, 0xC10D, 0xC10E, 0xC10F, 0xC110, 0xC111, 0xC112, 0xC113, 0xC114, 0xC115, 0xC116,
      0xC117, 0xC118, 0xC119, 0xC11A, 0xC11B, 0xC11C, 0xC11D, 0xC11E, 0xC11F, 0xC120, 0xC121, 0xC122,
      0xC123, 0xC124, 0xC125, 0xC126, 0xC127, 0xC128, 0xC129, 0xC12A, 0xC12B, 0xC12C, 0xC12D, 0xC12E,
      0xC12F, 0xC130, 0xC131, 0xC132, 0xC133, 0xC134, 0xC135, 0xC136, 0xC137, 0xC138, 0xC139, 0xC13A,
      0xC13B, 0xC13C, 0xC13D, 0xC13E, 0xC13F, 0xC140, 0xC141, 0xC142, 0xC143, 0xC144, 0xC145, 0xC146,
      0xC147, 0xC148, 0xC149, 0xC14A, 0xC14B, 0xC14C, 0xC14D, 0xC14E, 0xC14F, 0xC150, 0xC151, 0xC152,
      0xC153, 0xC154, 0xC155, 0xC156, 0xC157, 0xC158, 0xC159, 0xC15A, 0xC15B, 0xC15C, 0xC15D, 0xC15E,
      0xC15F, 0xC160, 0xC161, 0xC162, 0xC163, 0xC164, 0xC165, 0xC166, 0xC167, 0xC168, 0xC169, 0xC16A,
      0xC16B, 0xC16C, 0xC16D, 0xC16E, 0xC16F, 0xC170, 0xC171, 0xC172, 0xC173, 0xC174, 0xC175, 0xC176,
      0xC177, 0xC178, 0xC179, 0xC17A, 0xC17B, 0xC17C, 0xC17D, 0xC17E, 0xC17F, 0xC180, 0xC181, 0xC182,
      0xC183, 0xC184, 0xC185, 0xC186, 0xC187, 0xC188, 0xC189, 0xC18A, 0xC18B, 0xC18C, 0xC18D, 0xC18E,
      0xC18F, 0xC190, 0xC191, 0xC192, 0xC193, 0xC194, 0xC195, 0xC196, 0xC197, 0xC198, 0xC199, 0xC19A,
      0xC19B, 0xC19C, 0xC19D, 0xC19E, 0xC19F, 0xC1A0, 0xC1A1, 0xC1A2, 0xC1A3, 0xC1A4, 0xC1A5, 0xC1A6,
      0xC1A7, 0xC1A8, 0xC1A9, 0xC1AA, 0xC1AB, 0xC1AC, 0xC1AD, 0xC1AE, 0xC1AF, 0xC1B0, 0xC1B1, 0xC1B2,
      0xC1B3, 0xC1B4, 0xC1B5, 0xC1B6, 0xC1B7, 0xC1B8, 0xC1B9, 0xC1BA, 0xC1BB, 0xC1BC, 0xC1BD, 0xC1BE,
      0xC1BF, 0xC1C0, 0xC1C1, 0xC1C2, 0xC1C3, 0xC1C4, 0xC1C5, 0xC1C6, 0xC1C7, 0xC1C8, 0xC1C9, 0xC1CA};
  const std::string firmware = c_.firmware.value_or("1.0.0");
  Packer out;
  out.u16(100).u32(0x0000000B).u16(100).str("").u16(0);
  // The four property codes here must match the cases of propValue(), or a host will ask for a
  // property the body cannot answer.
  out.arr16(operations).arr16(events).arr16({0xD402, 0xD407, 0xD406, 0xD303});
  out.arr16({ofc::Jpeg, ofc::Cr3});
  out.arr16({0x3001, 0x3002, 0x3006, 0x300A, 0x3008, ofc::Jpeg, 0xB103, ofc::Cr3, ofc::Heif});
  out.str("Canon Inc.").str(model()).str("3-" + firmware).str(hexSerial(c_.serial));
  return out.take();
}

std::optional<std::string> CanonBody::propValue(std::uint16_t code) const {
  switch (code) {
    case 0xD402: return Packer().str(model()).take();            // friendly name
    case 0xD406: return Packer().str("Windows/6.2.9200 MTPClassDriver/6.2.9200.16384").take();
    case 0xD407: return Packer().u32(1).take();                   // perceived device type: still camera
    case 0xD303: return Packer().u8(1).take();                    // use device stage
    default: return std::nullopt;
  }
}

std::optional<std::string> CanonBody::propDesc(std::uint16_t code) const {
  auto value = propValue(code);
  if (!value) return std::nullopt;
  // The type has to agree with how propValue() packs the value: 0x0006 for the u32, 0x0002 for the
  // u8 and 0xFFFF for strings.
  const std::uint16_t type = code == 0xD407 ? 0x0006 : code == 0xD303 ? 0x0002 : 0xFFFF;
  Packer out;
  // The same bytes serve as default and current value. Only 0xD406 is marked writable, and the
  // closing 0 says that no range or list follows.
  out.u16(code).u16(type).u8(code == 0xD406 ? 1 : 0).bytes(*value).bytes(*value).u8(0);
  return out.take();
}

// A capture held only for the host matches no storage, so its volume is empty and "onCard" is
// false.
json CanonBody::fileJson(const Object& o) const {
  const Storage* s = nullptr;
  for (const auto& st : storages_)
    if (st.id == o.storage) s = &st;
  return {{"volume", s ? s->label : std::string()}, {"path", o.path}, {"name", o.name},
          {"size", o.size}, {"group", o.group}, {"format", o.format}, {"time", o.time},
          {"onCard", o.storage != 0}, {"handle", o.handle}};
}

// Serves one control request under the lock. The result stays empty for an op not known here,
// which tells the caller it was not handled.
std::optional<json> CanonBody::control(const std::string& op, const json& req) {
  std::optional<json> out;
  {
    Lock lk(m_);
    if (op == "shutter") {
      release(false);
      // The development job needs this lock to file its photos, so waiting with it held would
      // never end. Taken again afterwards to read lastRelease_.
      lk.unlock();
      waitDeveloped();
      lk.lock();
      json files = json::array();
      for (auto h : lastRelease_)
        if (Object* o = find(h)) files.push_back(fileJson(*o));
      out = sim::okAnswer({{"files", files}});
    } else if (op == "set") {
      std::uint32_t prop = 0, value = 0;
      if (!req.contains("prop") || !req.contains("value") || !u32Of(req["prop"], prop) ||
          !u32Of(req["value"], value)) {
        out = sim::errorAnswer("set needs numbers \"prop\" and \"value\"");
      } else {
        // Lets a test use either numbering. A code in this range without a table entry is stored
        // under the number as given.
        if (prop >= 0xD000 && prop <= 0xFFFF)  // an EOS code: the table gives its SDK id
          if (const CanonProperty* p = byPtp(static_cast<std::uint16_t>(prop))) prop = p->sdk;
        setSdk(prop, value);
        notify();
        out = sim::okAnswer();
      }
    } else if (op == "property") {
      // Takes SDK ids only, without the translation that "set" does, and returns the value in SDK
      // encoding.
      std::uint32_t prop = 0;
      auto it = req.find("prop");
      if (it == req.end() || !u32Of(*it, prop)) {
        out = sim::errorAnswer("property needs a number \"prop\"");
      } else if (auto v = c_.props.find(prop); v != c_.props.end()) {
        out = sim::okAnswer({{"value", v->second}});
      } else {
        out = sim::errorAnswer("no such property");
      }
    } else if (op == "card") {
      json files = json::array();
      for (const auto& [h, o] : objects_)
        if (!o.folder && o.storage != 0) files.push_back(fileJson(o));
      out = sim::okAnswer({{"files", files}});
    } else if (op == "release") {
      // Does not wait for development, unlike "shutter".
      json files = json::array();
      for (auto h : lastRelease_)
        if (Object* o = find(h)) files.push_back(fileJson(*o));
      out = sim::okAnswer({{"files", files}});
    } else if (op == "file") {
      const std::string path = req.value("path", std::string());
      // The first match wins, so the same path on two volumes needs "volume" to tell them apart. A
      // leading slash is optional: "/DCIM/a.jpg" finds "DCIM/a.jpg".
      for (auto& [h, o] : objects_)
        if (!o.folder && (o.path == path || (path.size() > 1 && path[0] == '/' && o.path == path.substr(1))) &&
            (!req.contains("volume") || fileJson(o)["volume"] == req["volume"])) {
          out = fileAnswer(slice(o, 0, o.size), req.value("digest", false));
          break;
        }
      if (!out) out = sim::errorAnswer("no file at " + path);
    } else if (op == "update") {
      // Works on a copy, so a bad field rejects the whole update and changes nothing.
      Config next = c_;
      std::string error;
      auto fields = req.value("fields", json::object());
      // Card and port are turned into the object store and USB identity by install(), which an
      // update does not run.
      if (fields.contains("card") || fields.contains("port")) {
        out = sim::errorAnswer("update cannot change \"card\" or \"port\": plug the body again");
      } else if (!readFields(fields, next, &error)) {
        out = sim::errorAnswer(error);
      } else {
        // Taken before c_ is replaced, for the same bit 2 test as in setSdk().
        const std::uint32_t before = c_.props.count(0x0500) ? c_.props[0x0500] : 0;
        const bool liveChanged = fields.contains("liveView");
        c_ = std::move(next);
        linkBps_ = c_.linkMBps * 1e6;
        // Rebuilt only when "liveView" was given, so other updates keep the cached pictures and a
        // running blackout.
        if (liveChanged)
          frames_ = c_.liveView.enabled ? std::make_shared<sim::LiveFrames>(c_.liveView, model()) : nullptr;
        const std::uint32_t after = c_.props.count(0x0500) ? c_.props[0x0500] : 0;
        if (!(before & 2) && (after & 2)) evfSince_ = sim::liveNow();
        // Announces the properties named in the request, even those whose value stayed the same.
        if (fields.contains("props"))
          for (auto it = fields["props"].begin(); it != fields["props"].end(); ++it) {
            std::uint32_t id = 0;
            if (u32Of(json(it.key()), id))
              if (const CanonProperty* p = bySdk(id)) changed(p->ptp);
          }
        notify();
        out = sim::okAnswer();
      }
    }
  }
  // Reached after the lock's scope has ended, so listeners may call back into the body.
  flushNotify();
  return out;
}

}  // namespace

std::uint16_t canonProductId(const std::string& model) {
  // Never destroyed: the report at process end still names operations.
  static const std::map<std::string, std::uint16_t>& table = *new std::map<std::string, std::uint16_t>{
      {"Canon EOS R", 0x32DA}, {"Canon EOS RP", 0x32E2}, {"Canon EOS R5", 0x32F4}, {"Canon EOS R6", 0x32F5}};
  // The match is exact, so a model name with an extra word gets the generic product id.
  auto it = table.find(model);
  return it == table.end() ? kGenericCanonProduct : it->second;
}

// Returns null with the reason in error when the entry is bad; no half-configured body gets out.
std::shared_ptr<Engine> makeCanonBody(const json& body, std::string* error) {
  auto b = std::make_shared<CanonBody>();
  if (!b->configure(body, error)) return nullptr;
  return b;
}

}  // namespace ptpsim::detail
