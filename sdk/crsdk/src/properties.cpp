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

// Reads and writes a body's properties, both for SDK callers holding a handle and for control code
// naming a body. SDK reads return an array owned by the simulator until releaseProperties. SDK
// writes are checked against the exposure mode and the allowed values, and are logged; control
// writes skip those checks. Either kind of change is announced by queueing OnPropertyChanged, and
// all of it works on the same props map under m_.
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

// A list set on the body wins over the defaults, even when it is empty. setProperty treats an
// empty list as no limit on the value.
std::vector<std::uint64_t> choicesOf(const Body& b, std::uint32_t code) {
  if (auto it = b.choices.find(code); it != b.choices.end()) return it->second;
  return sim::sonyDefaultChoices(code);
}

bool writableNow(const Body& b, std::uint32_t code) {
  auto at = b.props.find(CrDeviceProperty_ExposureProgramMode);
  // A body without an exposure mode has nothing to restrict it, so every code counts as writable.
  if (at == b.props.end()) return true;
  return sim::sonyWritableInMode(static_cast<std::uint32_t>(at->second), code);
}

CrError Simulator::getProperties(CrDeviceHandle handle, std::uint32_t codeCount,
                                 const std::uint32_t* codes, CrDeviceProperty** properties,
                                 std::int32_t* count) {
  // A null codes pointer is accepted only when codeCount is 0, which gives an empty result.
  const bool valid = properties && count && (!codeCount || codes);
  return connectedCall("GetSelectDeviceProperties", handle, valid, [&](Session&, Body& b) -> CrError {
    std::vector<CrDeviceProperty> found;
    for (std::uint32_t i = 0; i < codeCount; ++i) {
      auto p = b.props.find(codes[i]);
      // Codes the body lacks are skipped without an error, so asking for three codes of which one
      // is missing returns a count of 2. Callers must match results by code, not by position.
      if (p == b.props.end()) continue;
      CrDeviceProperty prop;
      prop.SetCode(p->first);
      prop.SetCurrentValue(p->second);
      prop.SetValueType(valueTypeOf(p->first));
      prop.SetSetEnableCurrentValue(writableNow(b, p->first));
      found.push_back(prop);
    }
    auto array = std::make_unique<PropertyArray>();
    // At least one element is allocated, so an empty result still has an address that can be
    // registered and released.
    array->items.reset(new CrDeviceProperty[std::max<std::size_t>(found.size(), 1)]);
    std::copy(found.begin(), found.end(), array->items.get());
    array->values.resize(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      // The choices are stored beside the items and share their lifetime, so the pointer passed to
      // SetValues does not refer to a temporary.
      array->values[i] = choicesOf(b, found[i].GetCode());
      const auto& v = array->values[i];
      if (!v.empty()) array->items[i].SetValues(v.data(), static_cast<std::uint32_t>(v.size()));
    }
    CrDeviceProperty* out = array->items.get();
    // The key is the address of the first item, since that is all the caller hands back. Moving
    // the owner does not move the items.
    adoptLocked(out, std::move(array));
    *properties = out;
    *count = static_cast<std::int32_t>(found.size());
    return CrError_None;
  });
}

// The handle is ignored, so an array can be returned after its session has closed.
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
  // Called after the block above has freed m_, because releaseObject locks it again and the mutex
  // is not recursive.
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
    // Decided first and by the body's flag alone: this code needs no existing property, mode
    // permission or listed value. For others the order sets the error, so a value that is both
    // unlisted and blocked by the mode gives refused, not invalid.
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
    // Refused writes are logged as well, with accepted left false.
    b.writes.push_back(w);
    if (w.accepted) {
      b.props[w.code] = w.value;
      // Queued instead of called directly, because m_ is held here and the callback may call back
      // in.
      queueLocked(handle, EventKind::Other, [](IDeviceCallback* cb) { cb->OnPropertyChanged(); });
    }
    return result;
  });
}

// Acts as the camera's own side, so mode and choices do not apply and nothing is added to the
// write log. No value erases the property.
bool Simulator::set(const std::string& id, std::uint32_t code, std::optional<std::uint64_t> value,
                    std::string* error) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = findBodyLocked(id, error);
  if (!b) return false;
  if (value)
    b->props[code] = *value;
  else
    b->props.erase(code);
  // The change is made even with no session open; only the notice depends on a live connection.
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
