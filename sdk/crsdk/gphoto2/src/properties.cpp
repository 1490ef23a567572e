// Properties: libgphoto2's widgets read into Dwellan's codes and values
// through the label tables, writability from the exposure mode, and writes
// answered by the value read back.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "layer.h"
#include "objects.h"
#include "worker.h"

namespace crgp::detail {

namespace {

struct Label {
  const char* text;
  std::uint64_t value;
};

// libgphoto2's Sony labels and Dwellan's codes; the first entry of a value
// is the label a write uses.
constexpr Label kWhiteBalance[] = {
    {"Automatic", 0},         {"Underwater: Auto", 1},          {"Daylight", 17},
    {"Shade", 18},            {"Cloudy", 19},                   {"Tungsten", 20},
    {"Fluorescent", 32},      {"Fluorescent: Warm White", 33},  {"Fluorescent: Cold White", 34},
    {"Fluorescent: Day White", 35}, {"Fluorescent: Daylight", 36}, {"Flash", 48},
    {"Choose Color Temperature", 256}, {"Preset 1", 257},       {"Preset 2", 258},
    {"Preset 3", 259},        {"Preset", 260}};
constexpr Label kProgram[] = {
    {"M", 1}, {"P", 2}, {"A", 3}, {"S", 4}, {"Creative", 5}, {"Action", 6}, {"Portrait", 7},
    {"Intelligent Auto", 0x8000}, {"Superior Auto", 0x8001}, {"Sports Action", 0x8011},
    {"Sunset", 0x8012}, {"Night Scene", 0x8013}, {"Landscape", 0x8014}, {"Macro", 0x8015},
    {"Hand-held Twilight", 0x8016}, {"Night Portrait", 0x8017}, {"Anti Motion Blur", 0x8018},
    {"Tele-zoom Cont. Priority AE", 0x8031}, {"Sweep Panorama", 0x8041}, {"Movie (P)", 0x8050},
    {"Movie (A)", 0x8051}, {"Movie (S)", 0x8052}, {"Movie (M)", 0x8053}, {"Movie (Scene)", 0x8054},
    {"Intelligent Auto Flash Off", 0x8060}, {"Picture Effect", 0x8070}, {"S&Q", 0x8084}};
// Every JPEG quality is Dwellan's JPEG (1), and so on; writes pick Fine.
constexpr Label kQuality[] = {
    {"Fine", 1}, {"Light", 1}, {"Standard", 1}, {"Extra Fine", 1}, {"RAW", 2},
    {"RAW+JPEG (Fine)", 3}, {"RAW+JPEG (Light)", 3}, {"RAW+JPEG (Std)", 3}, {"RAW+JPEG (X.Fine)", 3},
    {"RAW", 4}, {"HEIF (Fine)", 5}, {"HEIF (Light)", 5}, {"HEIF (Std)", 5}, {"HEIF (X.Fine)", 5},
    {"RAW+HEIF (Light)", 5}, {"RAW+HEIF (Std)", 5}, {"RAW+HEIF (Fine)", 5}, {"RAW+HEIF (X.Fine)", 5}};
constexpr Label kTarget[] = {{"sdram", 1}, {"card", 2}, {"card+sdram", 3}};

// Finds the value of a label by exact, case-sensitive text. Several labels may share one value, so
// reading loses detail: "Light" and "Extra Fine" both give 1 in kQuality.
template <std::size_t N>
std::optional<std::uint64_t> fromTable(const Label (&table)[N], const std::string& text) {
  for (const Label& l : table)
    if (text == l.text) return l.value;
  // libgphoto2's text for a code it has no label for.
  static const char kUnknown[] = "Unknown value ";
  // The code is taken from the hex digits after the prefix: "Unknown value 8052" gives 0x8052. No
  // digits at all, or anything left after them, is no match.
  if (text.rfind(kUnknown, 0) == 0) {
    char* end = nullptr;
    const char* hex = text.c_str() + sizeof kUnknown - 1;
    unsigned long v = std::strtoul(hex, &end, 16);
    if (end != hex && *end == 0) return v;
  }
  return std::nullopt;
}

// The way back from fromTable: the first entry with the value wins, so 3 in kQuality is written as
// "RAW+JPEG (Fine)". A value without a label gets the text that fromTable can read again, such as
// 0x12 as "Unknown value 0012".
template <std::size_t N>
std::string toTable(const Label (&table)[N], std::uint64_t value) {
  for (const Label& l : table)
    if (l.value == value) return l.text;
  char buf[32];
  std::snprintf(buf, sizeof buf, "Unknown value %04" PRIx64, value);
  return buf;
}

// A whole decimal number, "2.8", "-0.3": in thousandths, or nullopt. By hand,
// whatever the process's locale.
std::optional<std::int64_t> thousandths(const char* s) {
  // The sign is kept apart from the digits, because the whole part of "-0.3" is 0 and could not
  // carry it.
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  std::int64_t whole = 0, frac = 0;
  int digits = 0, fracDigits = 0;
  for (; *s >= '0' && *s <= '9'; ++s, ++digits) whole = whole * 10 + (*s - '0');
  if (*s == '.') {
    // Digits past the third are read but not used, so "0.3333" is cut to 333 thousandths, not
    // rounded.
    for (++s; *s >= '0' && *s <= '9'; ++s, ++fracDigits)
      if (fracDigits < 3) frac = frac * 10 + (*s - '0');
  }
  // The text must end here and hold at least one digit: "", "-", "." and "2.8x" all give nullopt.
  if (*s != 0 || digits + fracDigits == 0) return std::nullopt;
  // Fills the fraction up to three digits: for "2.8" frac goes 8, 80, 800, and the result is 2 *
  // 1000 + 800 = 2800.
  for (int i = std::min(fracDigits, 3); i < 3; ++i) frac *= 10;
  std::int64_t v = whole * 1000 + frac;
  return negative ? -v : v;
}

// "%g" of thousandths, as libgphoto2 prints them ("2.8", "-0.3", "11").
std::string decimal(std::int64_t thousandthsValue, int scale) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(thousandthsValue) / scale);
  return buf;
}

// The code is the f-number in hundredths: "f/2.8" is 2800 thousandths, and (2800 + 5) / 10 gives
// 280. The 5 rounds to the nearest hundredth. apertureText goes back, 280 to 2800 to "f/2.8".
std::optional<std::uint64_t> parseAperture(const std::string& text) {
  if (text.rfind("f/", 0) != 0) return std::nullopt;
  auto v = thousandths(text.c_str() + 2);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>((*v + 5) / 10);
}

std::string apertureText(std::uint64_t v) { return "f/" + decimal(static_cast<std::int64_t>(v) * 10, 1000); }

std::optional<std::uint64_t> parseShutter(const std::string& text) {
  if (text == "Bulb") return 0;
  // `tail` catches text after the number: sscanf counts it as one more item, so the exact counts
  // tested below accept only strings that end with the number.
  unsigned num = 0, den = 0;
  char tail = 0;
  // The numerator goes in the upper 16 bits and the denominator in the lower, so "1/200" gives 1
  // << 16 | 200 = 65736. Both must fit in 16 bits or they would run into each other.
  if (std::sscanf(text.c_str(), "%u/%u%c", &num, &den, &tail) == 2 && den > 0 && num <= 0xFFFF && den <= 0xFFFF)
    return std::uint64_t{num} << 16 | den;
  // Whole seconds; one second is kept as ten tenths, as Sony lists it.
  if (std::sscanf(text.c_str(), "%u%c", &num, &tail) == 1 && num <= 0xFFFF)
    return num == 1 ? std::uint64_t{10} << 16 | 10 : std::uint64_t{num} << 16 | 1;
  return std::nullopt;
}

std::string shutterText(std::uint64_t v) {
  // Undoes parseShutter: 30 over 1 is printed "30", 10 over 10 is "1", and 13 over 10 stays
  // "13/10". Zero in both halves is Bulb, tested before the rest.
  const unsigned num = static_cast<unsigned>(v >> 16 & 0xFFFF), den = static_cast<unsigned>(v & 0xFFFF);
  char buf[32];
  if ((v & 0xFFFFFFFF) == 0) return "Bulb";
  if (den == 1) std::snprintf(buf, sizeof buf, "%u", num);
  else if (den == 10 && num % 10 == 0) std::snprintf(buf, sizeof buf, "%u", num / 10);
  else std::snprintf(buf, sizeof buf, "%u/%u", num, den);
  return buf;
}

// The low 24 bits hold the ISO number, with all of them set for Auto ISO; the bits above hold the
// noise reduction kind. "100 Multi Frame Noise Reduction" gives 100 | 1 << 24 = 16777316.
std::optional<std::uint64_t> parseIso(const std::string& text) {
  if (text == "Auto ISO") return 0xFFFFFF;
  unsigned iso = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%u%n", &iso, &used) != 1 || iso > 0xFFFFFF) return std::nullopt;
  // `used` is the number of characters sscanf took, so `rest` is the suffix with its leading
  // space. An unknown suffix makes the whole text unreadable rather than passing as the plain ISO.
  std::string rest = text.substr(static_cast<std::size_t>(used));
  if (rest.empty()) return iso;
  if (rest == " Multi Frame Noise Reduction") return iso | 1u << 24;
  if (rest == " Multi Frame Noise Reduction+") return iso | 2u << 24;
  return std::nullopt;
}

std::string isoText(std::uint64_t v) {
  if ((v & 0xFFFFFF) == 0xFFFFFF) return "Auto ISO";
  return std::to_string(v & 0xFFFFFF);
}

// Thousandths of an EV as a signed 16-bit number, kept as its unsigned bit pattern: "-0.3" is
// -300, stored as 65236. biasText must cast back through int16_t to get the sign again.
std::optional<std::uint64_t> parseBias(const std::string& text) {
  auto v = thousandths(text.c_str());
  if (!v || *v < INT16_MIN || *v > INT16_MAX) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(*v));
}

std::string biasText(std::uint64_t v) { return decimal(static_cast<std::int16_t>(v & 0xFFFF), 1000); }

// Ties a property code to its libgphoto2 widget. `parse` and `text` must agree: setProperty writes
// what `text` gives and then compares what `parse` reads back with the value asked for.
struct Setting {
  std::uint32_t code;
  const char* widget;
  std::uint32_t type;
  std::optional<std::uint64_t> (*parse)(const std::string&);
  std::string (*text)(std::uint64_t);
};

std::optional<std::uint64_t> parseWhiteBalance(const std::string& t) { return fromTable(kWhiteBalance, t); }
std::string whiteBalanceText(std::uint64_t v) { return toTable(kWhiteBalance, v); }
std::optional<std::uint64_t> parseProgram(const std::string& t) { return fromTable(kProgram, t); }
std::string programText(std::uint64_t v) { return toTable(kProgram, v); }
std::optional<std::uint64_t> parseQuality(const std::string& t) { return fromTable(kQuality, t); }
std::string qualityText(std::uint64_t v) { return toTable(kQuality, v); }
std::optional<std::uint64_t> parseTarget(const std::string& t) { return fromTable(kTarget, t); }
std::string targetText(std::uint64_t v) { return toTable(kTarget, v); }

// Row order is the order of a snapshot, which sameProps relies on. A new property needs a row
// here, and a case in writableIn if the mode limits it.
constexpr Setting kSettings[] = {
    {CrDeviceProperty_FNumber, "f-number", CrDataType_UInt16, parseAperture, apertureText},
    {CrDeviceProperty_ShutterSpeed, "shutterspeed", CrDataType_UInt32, parseShutter, shutterText},
    {CrDeviceProperty_IsoSensitivity, "iso", CrDataType_UInt32, parseIso, isoText},
    {CrDeviceProperty_ExposureProgramMode, "expprogram", CrDataType_UInt32, parseProgram, programText},
    {CrDeviceProperty_FileType, "imagequality", CrDataType_UInt16, parseQuality, qualityText},
    {CrDeviceProperty_ExposureBiasCompensation, "exposurecompensation", CrDataType_Int16, parseBias, biasText},
    {CrDeviceProperty_WhiteBalance, "whitebalance", CrDataType_UInt16, parseWhiteBalance, whiteBalanceText},
    {CrDeviceProperty_StillImageStoreDestination, "capturetarget", CrDataType_UInt16, parseTarget, targetText},
};

const Setting* settingOf(std::uint32_t code) {
  for (const Setting& s : kSettings)
    if (s.code == code) return &s;
  return nullptr;
}

// What the host may write in exposure mode `mode`: the body picks the
// shutter speed in P and A, the aperture in P and S, and all three in the
// full-auto modes. The store destination cannot be written through
// libgphoto2 2.5.30 (it sends the value empty).
bool writableIn(std::uint64_t mode, std::uint32_t code) {
  // Mode numbers are the values of kProgram: 2 is P, 3 is A, 4 is S, and these two are the
  // full-auto ones. In S (4), for example, the shutter speed is writable and the aperture is not.
  const bool fullAuto = mode == 0x8000 || mode == 0x8001;
  switch (code) {
    case CrDeviceProperty_ShutterSpeed: return mode != 2 && mode != 3 && !fullAuto;
    case CrDeviceProperty_FNumber: return mode != 2 && mode != 4 && !fullAuto;
    case CrDeviceProperty_IsoSensitivity: return !fullAuto;
    case CrDeviceProperty_ExposureProgramMode:
    case CrDeviceProperty_StillImageStoreDestination: return false;
    default: return true;
  }
}

// Reads one widget into a Prop. A widget that is missing, or whose current value cannot be parsed,
// gives nullopt, and the property is then absent from the snapshot.
std::optional<Prop> readProp(Body& body, const Setting& s, int* failure) {
  int r = GP_OK;
  CameraWidget* w = readWidget(body.camera, Layer::get().ctx, s.widget, &r);
  if (!w) {
    // Only the first link error is kept, so the later reads of the same snapshot cannot replace
    // it. Other errors just mean the body lacks this setting.
    if (failure && !*failure && isLinkError(r)) *failure = r;
    return std::nullopt;
  }
  std::optional<Prop> out;
  const char* current = nullptr;
  if (GP(gp_widget_get_value(w, &current)) >= GP_OK && current) {
    // The text belongs to the widget, so it is parsed before dropWidget.
    if (auto v = s.parse(current)) {
      Prop p;
      p.code = s.code;
      p.value = *v;
      p.type = s.type;
      // A negative count, an error from the library, makes the loop run zero times and leaves the
      // list empty.
      const int n = GP(gp_widget_count_choices(w));
      for (int i = 0; i < n; ++i) {
        const char* choice = nullptr;
        if (GP(gp_widget_get_choice(w, i, &choice)) < GP_OK || !choice) continue;
        auto cv = s.parse(choice);
        // libgphoto2 offers Bulb with every shutter list.
        if (!cv || (s.code == CrDeviceProperty_ShutterSpeed && *cv == 0 && p.value != 0)) continue;
        // Labels that share a code would repeat it: "Fine" and "Standard" are both 1, which is
        // listed once, where it first came.
        if (std::find(p.values.begin(), p.values.end(), *cv) == p.values.end()) p.values.push_back(*cv);
      }
      out = std::move(p);
    }
  }
  dropWidget(w);
  return out;
}

}  // namespace

// Reads all settings, then sets `writable` in a second pass: the exposure mode comes fourth in
// kSettings, after settings that depend on it. `failure` ends as 0 or the first link error.
Snapshot readSnapshot(Body& body, int* failure) {
  if (failure) *failure = 0;
  Snapshot snap;
  if (!body.camera) return snap;
  for (const Setting& s : kSettings)
    if (auto p = readProp(body, s, failure)) snap.push_back(std::move(*p));
  // Without a readable exposure mode the body is treated as being in M, where shutter, aperture
  // and ISO are all writable.
  std::uint64_t mode = 1;
  for (const Prop& p : snap)
    if (p.code == CrDeviceProperty_ExposureProgramMode) mode = p.value;
  for (Prop& p : snap) p.writable = writableIn(mode, p.code);
  return snap;
}

namespace {

// Compares by position, which works because both snapshots follow the order of kSettings. The type
// is not compared, as it is fixed by the code.
bool sameProps(const Snapshot& a, const Snapshot& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].code != b[i].code || a[i].value != b[i].value || a[i].values != b[i].values ||
        a[i].writable != b[i].writable)
      return false;
  return true;
}

}  // namespace

// Reads the body, puts the result in the session and tells the host if something differs, or in
// any case with `announceAlways`, which setProperty uses after a write.
void refreshSnapshot(Body& body, bool announceAlways) {
  int failure = 0;
  Snapshot snap = readSnapshot(body, &failure);
  // A read cut short by a link error is not stored: its missing properties would look like
  // settings the body does not have.
  if (failure) {
    afterFailure(body, failure);
    return;
  }
  const CrDeviceHandle handle = body.session;
  auto session = sessionOf(handle);
  if (!session) return;
  bool changed;
  {
    Layer& L = Layer::get();
    std::lock_guard<std::mutex> g(L.m);
    // Compared before the move below, which empties `snap`. The lock ends with this block, so the
    // callback is raised without it; L.m is not recursive, and getProperties and setProperty take
    // it.
    changed = !sameProps(session->snapshot, snap);
    session->snapshot = std::move(snap);
  }
  if (changed || announceAlways) raise(handle, [](IDeviceCallback* cb) { cb->OnPropertyChanged(); });
}

// ---- Callers' side ------------------------------------------------------------

namespace {

// Keeps the value lists beside the properties that refer to them, so both live until
// releaseProperties or Release.
struct PropertyArray final : Owned {
  std::vector<CrDeviceProperty> items;
  std::vector<std::vector<std::uint64_t>> values;
};

}  // namespace

CrError getProperties(CrDeviceHandle handle, std::uint32_t codeCount, const std::uint32_t* codes,
                      CrDeviceProperty** properties, std::int32_t* count) {
  if (!properties || !count || (codeCount && !codes)) return CrError_InvalidParameter;
  auto session = sessionOf(handle);
  if (!session) return CrError_InvalidHandle;
  // Read now, as the closed SDK answers: one event wait first, whose
  // GetAllDevicePropData brings libgphoto2's copy up to date.
  (void)worker().call(
      [handle] {
        // The body is looked up again for each step and not kept across pumpEvents, so one that is
        // gone by then is skipped.
        if (Body* body = bodyOfSession(handle)) pumpEvents(*body);
        if (Body* body = bodyOfSession(handle)) refreshSnapshot(*body);
      },
      kCallWaitMs);
  // The result of the call is not looked at. If the read did not finish in time, the answer comes
  // from the snapshot as it stood.
  Layer& L = Layer::get();
  std::lock_guard<std::mutex> g(L.m);
  if (session->state != SessionState::Connected) return CrError_Connect_Disconnected;
  auto array = std::make_unique<PropertyArray>();
  // Codes the body does not have are skipped without an error, so `count` can be lower than
  // `codeCount`. The answer follows the order of the request.
  for (std::uint32_t i = 0; i < codeCount; ++i) {
    for (const Prop& p : session->snapshot) {
      if (p.code != codes[i]) continue;
      CrDeviceProperty prop;
      prop.SetCode(p.code);
      prop.SetCurrentValue(p.value);
      prop.SetValueType(p.type);
      prop.SetSetEnableCurrentValue(p.writable);
      array->items.push_back(prop);
      array->values.push_back(p.values);
    }
  }
  array->items.reserve(1);
  // Done once both vectors are full, so each list's address is taken when nothing more is added.
  for (std::size_t i = 0; i < array->items.size(); ++i)
    if (!array->values[i].empty())
      array->items[i].SetValues(array->values[i].data(), static_cast<std::uint32_t>(array->values[i].size()));
  // The count is taken from `values`, which gets no filler, so a request without a match gives a
  // valid pointer and a count of 0.
  if (array->items.empty()) array->items.emplace_back();  // never a null array
  *count = static_cast<std::int32_t>(array->values.size());
  *properties = array->items.data();
  // The array's address is the key by which releaseProperties finds it. Moving the unique_ptr does
  // not move the vector's storage, so the pointer given out stays good.
  L.owned[*properties] = std::move(array);
  return CrError_None;
}

CrError releaseProperties(CrDeviceProperty* properties) {
  if (!properties) return CrError_InvalidParameter;
  Layer& L = Layer::get();
  // Declared before the lock so that it is destroyed after it: the array is freed with L.m already
  // released.
  std::unique_ptr<Owned> gone;
  std::lock_guard<std::mutex> g(L.m);
  auto it = L.owned.find(properties);
  if (it == L.owned.end()) return CrError_InvalidParameter;
  gone = std::move(it->second);
  L.owned.erase(it);
  return CrError_None;
}

// Checks the request against the last snapshot on the caller's thread, then writes and reads back
// on the layer's thread. A request that fails a check, or is met already, costs no camera traffic.
CrError setProperty(CrDeviceHandle handle, const CrDeviceProperty* property) {
  if (!property) return CrError_InvalidParameter;
  const Setting* setting = settingOf(property->GetCode());
  auto session = sessionOf(handle);
  if (!session) return CrError_InvalidHandle;
  // Copied here, as the job below may outlive this call, and with it the caller's property.
  const std::uint64_t wanted = property->GetCurrentValue();
  {
    Layer& L = Layer::get();
    std::lock_guard<std::mutex> g(L.m);
    if (session->state != SessionState::Connected) return CrError_Connect_Disconnected;
    // `now` points into the snapshot, which refreshSnapshot replaces, so it is good only while
    // this lock is held.
    const Prop* now = nullptr;
    for (const Prop& p : session->snapshot)
      if (p.code == property->GetCode()) now = &p;
    if (!setting || !now) return CrError_NotSupported;
    // Already there: nothing to write.
    if (now->value == wanted) return CrError_None;
    if (!now->writable) return CrError_Api_Refused;
    // With no list, libgphoto2 would write 0 EV whatever was asked.
    if (now->values.empty() && setting->code == CrDeviceProperty_ExposureBiasCompensation)
      return CrError_Api_Refused;
    // An empty list skips this check: the body named no choices, so the read-back is left to
    // decide.
    if (!now->values.empty() && std::find(now->values.begin(), now->values.end(), wanted) == now->values.end())
      return CrError_InvalidParameter;
  }
  // Shared with the job, because the wait may time out while the job still has its result to
  // store.
  auto result = std::make_shared<std::atomic<CrError>>(CrError_Generic);
  const bool answered = worker().call(
      [handle, setting, wanted, result] {
        Body* body = bodyOfSession(handle);
        if (!body) {
          *result = CrError_Connect_Disconnected;
          return;
        }
        Layer& L = Layer::get();
        int r = GP_OK;
        // Lives until the job ends, so the host's log gets libgphoto2's lines for the write and
        // for the read-back.
        const LogWatch watch;
        // When the widget cannot be read, `r` holds the reason. An error other than a link error
        // still goes on to the read-back.
        if (CameraWidget* w = readWidget(body->camera, L.ctx, setting->widget, &r)) {
          const std::string text = setting->text(wanted);
          r = GP(gp_widget_set_value(w, text.c_str()));
          if (r >= GP_OK) r = GP(gp_camera_set_single_config(body->camera, setting->widget, w, L.ctx));
          dropWidget(w);
        }
        if (isLinkError(r)) {
          afterFailure(*body, r);
          // If the session outlived the link error, the job carries on and lets the read-back
          // judge.
          if (!bodyOfSession(handle)) {
            *result = CrError_Connect_Disconnected;
            return;
          }
        }
        // Judged by the value the body holds now, not by libgphoto2's answer:
        // a stepped setting may be reached although the last write failed.
        refreshSnapshot(*body, true);
        auto s = sessionOf(handle);
        if (!s) return;
        std::lock_guard<std::mutex> g(L.m);
        *result = CrError_Api_Refused;
        // A setting that is missing from the new snapshot, or holds another value, stays refused.
        for (const Prop& p : s->snapshot)
          if (p.code == setting->code && p.value == wanted) *result = CrError_None;
      },
      kWriteWaitMs);
  return answered ? result->load() : CrError_Generic;
}

}  // namespace crgp::detail
