// Device properties: reads, writes and the property arrays handed out.
#include "simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "sim/jpeg.h"
#include "sim/world.h"

namespace crsim::detail {

using namespace SCRSDK;
using json = nlohmann::json;

namespace {

std::uint32_t valueTypeOf(std::uint32_t code) {
  switch (code) {
    case CrDeviceProperty_FNumber:
    case CrDeviceProperty_FileType:
    case CrDeviceProperty_WhiteBalance:
    case CrDeviceProperty_StillImageStoreDestination:
      return CrDataType_UInt16;
    case CrDeviceProperty_ShutterSpeed:
    case CrDeviceProperty_IsoSensitivity:
    case CrDeviceProperty_ExposureProgramMode:
      return CrDataType_UInt32;
    case CrDeviceProperty_ExposureBiasCompensation:
      return CrDataType_Int16;
    default:
      return CrDataType_UInt64;
  }
}

}  // namespace

namespace {

// What a current full-frame body with a 24-70 f/2.8 zoom offers, in its order.
const std::vector<std::uint64_t>& defaultChoices(std::uint32_t code) {
  static const std::vector<std::uint64_t> none;
  // Auto (0xFFFFFF), then 100 to 25600 in thirds.
  static const std::vector<std::uint64_t> iso = {0xFFFFFF, 100,  125,  160,  200,  250,  320,
                                                 400,      500,  640,  800,  1000, 1250, 1600,
                                                 2000,     2500, 3200, 4000, 5000, 6400, 8000,
                                                 10000,    12800, 16000, 20000, 25600};
  // 30" to 1/8000: numerator in the upper 16 bits, denominator in the lower.
  static const std::vector<std::uint64_t> shutter = [] {
    std::vector<std::uint64_t> v;
    const std::uint64_t longs[][2] = {{30, 1}, {25, 1}, {20, 1}, {15, 1}, {13, 1}, {10, 1}, {8, 1},
                                      {6, 1},  {5, 1},  {4, 1},  {32, 10}, {25, 10}, {2, 1},
                                      {16, 10}, {13, 10}, {10, 10}, {8, 10}, {6, 10}, {5, 10},
                                      {4, 10}, {3, 10}};
    for (const auto& l : longs) v.push_back(l[0] << 16 | l[1]);
    for (std::uint64_t d : {4, 5, 6, 8, 10, 13, 15, 20, 25, 30, 40, 50, 60, 80, 100, 125, 160, 200,
                            250, 320, 400, 500, 640, 800, 1000, 1250, 1600, 2000, 2500, 3200, 4000,
                            5000, 6400, 8000})
      v.push_back(1u << 16 | d);
    return v;
  }();
  // f/2.8 to f/22 in thirds, in hundredths.
  static const std::vector<std::uint64_t> aperture = {280,  320,  350,  400,  450,  500,  560,
                                                      630,  710,  800,  900,  1000, 1100, 1300,
                                                      1400, 1600, 1800, 2000, 2200};
  // Auto, Daylight, Shade, Cloudy, Tungsten, the fluorescents, Flash,
  // Underwater auto, Colour temperature, Custom 1-3.
  static const std::vector<std::uint64_t> whiteBalance = {0,  17, 18, 19, 20,  32,  33,  34,
                                                          35, 36, 48, 1,  256, 257, 258, 259};
  // -3 to +3 EV in thirds as the body shows them, 16-bit two's complement.
  static const std::vector<std::uint64_t> bias = [] {
    std::vector<std::uint64_t> v;
    for (int ev : {-3000, -2700, -2300, -2000, -1700, -1300, -1000, -700, -300, 0, 300, 700, 1000,
                   1300, 1700, 2000, 2300, 2700, 3000})
      v.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(ev)));
    return v;
  }();
  // RAW, RAW+JPEG, JPEG.
  static const std::vector<std::uint64_t> fileType = {2, 3, 1};
  switch (code) {
    case CrDeviceProperty_IsoSensitivity: return iso;
    case CrDeviceProperty_ShutterSpeed: return shutter;
    case CrDeviceProperty_FNumber: return aperture;
    case CrDeviceProperty_WhiteBalance: return whiteBalance;
    case CrDeviceProperty_ExposureBiasCompensation: return bias;
    case CrDeviceProperty_FileType: return fileType;
    default: return none;
  }
}

}  // namespace

std::vector<std::uint64_t> choicesOf(const Body& b, std::uint32_t code) {
  if (auto it = b.choices.find(code); it != b.choices.end()) return it->second;
  return defaultChoices(code);
}

bool writableNow(const Body& b, std::uint32_t code) {
  auto at = b.props.find(CrDeviceProperty_ExposureProgramMode);
  if (at == b.props.end()) return true;
  const auto mode = static_cast<std::uint32_t>(at->second);
  const bool fullAuto = mode == 0x8000 || mode == 0x8001;
  switch (code) {
    case CrDeviceProperty_ShutterSpeed:  // the body picks it in P and A
      return mode != 2 && mode != 3 && !fullAuto;
    case CrDeviceProperty_FNumber:  // and the aperture in P and S
      return mode != 2 && mode != 4 && !fullAuto;
    case CrDeviceProperty_IsoSensitivity:
      return !fullAuto;
    default:
      return true;
  }
}

CrError Simulator::getProperties(CrDeviceHandle handle, std::uint32_t codeCount,
                                 const std::uint32_t* codes, CrDeviceProperty** properties,
                                 std::int32_t* count) {
  const bool valid = properties && count && (!codeCount || codes);
  return connectedCall("GetSelectDeviceProperties", handle, valid, [&](Session&, Body& b) -> CrError {
    std::vector<CrDeviceProperty> found;
    for (std::uint32_t i = 0; i < codeCount; ++i) {
      auto p = b.props.find(codes[i]);
      if (p == b.props.end()) continue;
      CrDeviceProperty prop;
      prop.SetCode(p->first);
      prop.SetCurrentValue(p->second);
      prop.SetValueType(valueTypeOf(p->first));
      prop.SetSetEnableCurrentValue(writableNow(b, p->first));
      found.push_back(prop);
    }
    auto array = std::make_unique<PropertyArray>();
    array->items.reset(new CrDeviceProperty[std::max<std::size_t>(found.size(), 1)]);
    std::copy(found.begin(), found.end(), array->items.get());
    array->values.resize(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      array->values[i] = choicesOf(b, found[i].GetCode());
      const auto& v = array->values[i];
      if (!v.empty()) array->items[i].SetValues(v.data(), static_cast<std::uint32_t>(v.size()));
    }
    CrDeviceProperty* out = array->items.get();
    adoptLocked(out, std::move(array));
    *properties = out;
    *count = static_cast<std::int32_t>(found.size());
    return CrError_None;
  });
}

CrError Simulator::releaseProperties(CrDeviceHandle, CrDeviceProperty* properties) {
  accounting_.countCall("ReleaseDeviceProperties");
  if (auto f = faults_.take("ReleaseDeviceProperties")) return *f;
  if (!properties) return CrError_InvalidParameter;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!accounting_.isLive(properties)) {
      accounting_.release(properties);  // counts the bad release
      return CrError_InvalidParameter;
    }
  }
  releaseObject(properties);
  return CrError_None;
}

CrError Simulator::setProperty(CrDeviceHandle handle, CrDeviceProperty* property) {
  return connectedCall("SetDeviceProperty", handle, property != nullptr,
                       [&](Session&, Body& b) -> CrError {
    PropertyWrite w{property->GetCode(), property->GetCurrentValue(), property->GetValueType(),
                    false};
    CrError result;
    const auto accepted = choicesOf(b, w.code);
    if (w.code == CrDeviceProperty_StillImageStoreDestination)
      result = b.destinationSettable ? CrError_None : CrError_Api_Refused;
    else if (!b.props.count(w.code))
      result = CrError_NotSupported;
    else if (!writableNow(b, w.code))
      result = CrError_Api_Refused;
    else if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), w.value) == accepted.end())
      result = CrError_InvalidParameter;
    else
      result = CrError_None;
    w.accepted = result == CrError_None;
    b.writes.push_back(w);
    if (w.accepted) {
      b.props[w.code] = w.value;
      queueLocked(handle, EventKind::Other, [](IDeviceCallback* cb) { cb->OnPropertyChanged(); });
    }
    return result;
  });
}

bool Simulator::set(const std::string& id, std::uint32_t code, std::optional<std::uint64_t> value,
                    std::string* error) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = findBodyLocked(id, error);
  if (!b) return false;
  if (value)
    b->props[code] = *value;
  else
    b->props.erase(code);
  if (Session* s = openSessionLocked(*b); s && s->state == SessionState::Connected && b->plugged)
    queueLocked(s->handle, EventKind::Other, [](IDeviceCallback* cb) { cb->OnPropertyChanged(); });
  return true;
}

std::optional<std::uint64_t> Simulator::property(const std::string& id, std::uint32_t code) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = findBodyLocked(id, nullptr);
  if (!b) return std::nullopt;
  auto it = b->props.find(code);
  if (it == b->props.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<PropertyWrite>> Simulator::propertyWrites(const std::string& id) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = findBodyLocked(id, nullptr);
  if (!b) return std::nullopt;
  return b->writes;
}

}  // namespace crsim::detail
