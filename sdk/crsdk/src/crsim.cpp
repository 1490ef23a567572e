// Placeholder stand-in: every call fails until the simulation lands.
#include "crsdk/CrSdk.h"
#include "crsim/CrSim.h"

namespace SCRSDK {
bool Init(std::uint32_t) { return false; }
bool Release() { return true; }
std::uint32_t GetSDKVersion() { return 0; }
CrError EnumCameraObjects(ICrEnumCameraObjectInfo**, std::uint8_t) { return CrError_Generic; }
ICrCameraObjectInfo* CreateCameraObjectInfo(const char*, const char*, std::uint16_t,
                                            const std::uint8_t*, std::uint32_t, std::uint32_t,
                                            std::uint32_t, const char*, std::uint32_t,
                                            std::uint32_t) {
  return nullptr;
}
CrError Connect(ICrCameraObjectInfo*, IDeviceCallback*, CrDeviceHandle*, std::uint32_t,
                std::uint32_t, const char*, const char*, const char*, std::uint32_t) {
  return CrError_Generic;
}
CrError Disconnect(CrDeviceHandle) { return CrError_Generic; }
CrError ReleaseDevice(CrDeviceHandle) { return CrError_Generic; }
CrError GetSelectDeviceProperties(CrDeviceHandle, std::uint32_t, const std::uint32_t*,
                                  CrDeviceProperty**, std::int32_t*) {
  return CrError_Generic;
}
CrError ReleaseDeviceProperties(CrDeviceHandle, CrDeviceProperty*) { return CrError_Generic; }
CrError SetDeviceProperty(CrDeviceHandle, CrDeviceProperty*) { return CrError_Generic; }
CrError SendCommand(CrDeviceHandle, std::uint32_t, std::uint32_t) { return CrError_Generic; }
CrError SetSaveInfo(CrDeviceHandle, const char*, const char*, std::int32_t) {
  return CrError_Generic;
}
}  // namespace SCRSDK

namespace crsim {
void reset(std::optional<nlohmann::json>) {}
nlohmann::json defaultWorld() { return nlohmann::json::object(); }
bool initialised() { return false; }
bool plug(const nlohmann::json&, std::string*) { return false; }
bool unplug(const std::string&, std::string*) { return false; }
bool shutter(const std::string&, std::string*) { return false; }
bool set(const std::string&, std::uint32_t, std::uint64_t, std::string*) { return false; }
bool clear(const std::string&, std::uint32_t, std::string*) { return false; }
bool warning(std::uint32_t, const std::string&, std::string*) { return false; }
bool error(std::uint32_t, const std::string&, std::string*) { return false; }
void fail(const std::string&, std::uint32_t, int) {}
void slow(const std::string&, std::uint32_t, int) {}
nlohmann::json stats() { return nlohmann::json::object(); }
std::size_t liveRefs() { return 0; }
std::size_t badReleases() { return 0; }
std::size_t calls(const std::string&) { return 0; }
std::size_t handleRaces() { return 0; }
std::size_t staleHandleCalls() { return 0; }
std::optional<std::uint64_t> property(const std::string&, std::uint32_t) { return std::nullopt; }
std::vector<PropertyWrite> propertyWrites(const std::string&) { return {}; }
std::vector<Release> releases() { return {}; }
std::optional<SaveInfo> saveInfo(const std::string&) { return std::nullopt; }
std::string sessionState(const std::string&) { return "none"; }
bool waitIdle(std::chrono::milliseconds) { return true; }
nlohmann::json control(const nlohmann::json&) { return nlohmann::json::object(); }
}  // namespace crsim
