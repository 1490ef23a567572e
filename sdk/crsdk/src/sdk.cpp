// The SCRSDK entry points, served by the simulated bus.
#include "crsdk/CrSdk.h"
#include "simulator.h"

namespace SCRSDK {

namespace {
// Each entry point that reaches the simulator goes through this one shared instance, so state set
// up by one call is seen by the next.
crsim::detail::Simulator& bus() { return crsim::detail::Simulator::instance(); }
}  // namespace

// The argument is ignored. A second call while the simulator runs returns true and keeps the
// loaded world.
bool Init(std::uint32_t) { return bus().init(); }

// Gives false when the simulator isn't running, so a second Release in a row fails.
bool Release() { return bus().release(); }

std::uint32_t GetSDKVersion() { return bus().version(); }

const char* GetPlatformName() { return "darwin"; }

// The handler is dropped, so it is never called.
void SetLogHandler(void (*)(const char*, void*), void*) {}

// Refuses without touching the bus, so the call is not counted and cannot be given an injected
// fault.
CrError AddNetworkCamera(const char*) { return CrError_NotSupported; }

CrError EnumCameraObjects(ICrEnumCameraObjectInfo** list, std::uint8_t) {
  return bus().enumerate(list);
}

ICrCameraObjectInfo* CreateCameraObjectInfo(const char* name, const char* model,
                                            std::uint16_t usbPid, const std::uint8_t* id,
                                            std::uint32_t idSize, std::uint32_t idType,
                                            std::uint32_t connectionStatus,
                                            const char* adaptorName,
                                            std::uint32_t pairingNecessity,
                                            std::uint32_t sshSupport) {
  return bus().createInfo(name, model, usbPid, id, idSize, idType, connectionStatus, adaptorName,
                          pairingNecessity, sshSupport);
}

// Only the first three arguments have an effect. CrError_None means a handle exists, not that the
// camera is ready: the session becomes usable when OnConnected is delivered, and calls that need a
// connection fail before that.
CrError Connect(ICrCameraObjectInfo* info, IDeviceCallback* callback, CrDeviceHandle* handle,
                std::uint32_t, std::uint32_t, const char*, const char*, const char*,
                std::uint32_t) {
  return bus().connect(info, callback, handle);
}

CrError Disconnect(CrDeviceHandle handle) { return bus().disconnect(handle); }

// Needed even after Disconnect, which closes the session but leaves the handle on the books.
CrError ReleaseDevice(CrDeviceHandle handle) { return bus().releaseDevice(handle); }

CrError GetSelectDeviceProperties(CrDeviceHandle handle, std::uint32_t codeCount,
                                  const std::uint32_t* codes, CrDeviceProperty** properties,
                                  std::int32_t* count) {
  return bus().getProperties(handle, codeCount, codes, properties, count);
}

// The handle is passed on but not checked; only the array pointer decides the result.
CrError ReleaseDeviceProperties(CrDeviceHandle handle, CrDeviceProperty* properties) {
  return bus().releaseProperties(handle, properties);
}

CrError SetDeviceProperty(CrDeviceHandle handle, CrDeviceProperty* property) {
  return bus().setProperty(handle, property);
}

CrError GetLiveViewImageInfo(CrDeviceHandle handle, CrImageInfo* info) {
  return bus().liveViewInfo(handle, info);
}

CrError GetLiveViewImage(CrDeviceHandle handle, CrImageDataBlock* block) {
  return bus().liveViewImage(handle, block);
}

CrError SendCommand(CrDeviceHandle handle, std::uint32_t commandId, std::uint32_t param) {
  return bus().sendCommand(handle, commandId, param);
}

CrError SetSaveInfo(CrDeviceHandle handle, const char* path, const char* prefix,
                    std::int32_t startNumber) {
  return bus().setSaveInfo(handle, path, prefix, startNumber);
}

}  // namespace SCRSDK
