// Placeholder: every operation fails until the simulated bodies land.
#include "EDSDK.h"
#include "edsim/EdsSim.h"

extern "C" {
EdsError EdsInitializeSDK(void) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsTerminateSDK(void) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsRelease(EdsBaseRef) { return EDS_ERR_INVALID_HANDLE; }
EdsError EdsGetCameraList(EdsCameraListRef*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsGetChildCount(EdsBaseRef, EdsUInt32*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsGetChildAtIndex(EdsBaseRef, EdsInt32, EdsBaseRef*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsGetParent(EdsBaseRef, EdsBaseRef*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsGetDeviceInfo(EdsCameraRef, EdsDeviceInfo*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsOpenSession(EdsCameraRef) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsCloseSession(EdsCameraRef) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsGetPropertyData(EdsBaseRef, EdsPropertyID, EdsInt32, EdsUInt32, EdsVoid*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsSetPropertyData(EdsBaseRef, EdsPropertyID, EdsInt32, EdsUInt32, const EdsVoid*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsSetCapacity(EdsCameraRef, EdsCapacity) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsSendCommand(EdsCameraRef, EdsCameraCommand, EdsInt32) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsGetVolumeInfo(EdsVolumeRef, EdsVolumeInfo*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsGetDirectoryItemInfo(EdsDirectoryItemRef, EdsDirectoryItemInfo*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsCreateFileStream(const EdsChar*, EdsFileCreateDisposition, EdsAccess, EdsStreamRef*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsDownload(EdsDirectoryItemRef, EdsUInt64, EdsStreamRef) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsDownloadComplete(EdsDirectoryItemRef) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsDownloadCancel(EdsDirectoryItemRef) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsSetCameraAddedHandler(EdsCameraAddedHandler, EdsVoid*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsSetObjectEventHandler(EdsCameraRef, EdsObjectEvent, EdsObjectEventHandler, EdsVoid*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsSetPropertyEventHandler(EdsCameraRef, EdsPropertyEvent, EdsPropertyEventHandler, EdsVoid*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsSetCameraStateEventHandler(EdsCameraRef, EdsStateEvent, EdsStateEventHandler, EdsVoid*) { return EDS_ERR_UNIMPLEMENTED; }
EdsError EdsGetEvent(void) { return EDS_ERR_OK; }
}

namespace edsim {
void reset() {}
bool reset(const json&, std::string*) { return false; }
json defaultWorld() { return json::object(); }
bool initialized() { return false; }
bool plug(const json&, std::string*) { return false; }
bool unplug(const std::string&, std::string*) { return false; }
bool powerOff(const std::string&, std::string*) { return false; }
bool update(const json&, const std::string&, std::string*) { return false; }
std::vector<std::string> ports() { return {}; }
std::vector<File> shutter(const std::string&, std::string*) { return {}; }
bool setProperty(std::uint32_t, std::uint32_t, const std::string&, std::string*) { return false; }
bool stateEvent(std::uint32_t, std::uint32_t, const std::string&, std::string*) { return false; }
bool objectEvent(std::uint32_t, const std::string&, const std::string&, const std::string&, std::string*) { return false; }
void fail(const std::string&, std::uint32_t, int) {}
json stats() { return json::object(); }
std::size_t liveRefs() { return 0; }
std::size_t badReleases() { return 0; }
std::size_t calls(const std::string&) { return 0; }
void setHoldEvents(bool) {}
std::size_t pendingEvents() { return 0; }
bool waitForEvents(std::chrono::milliseconds) { return true; }
std::vector<Capacity> capacities(const std::string&) { return {}; }
std::vector<Command> commands(const std::string&) { return {}; }
std::vector<PropertyWrite> propertyWrites(const std::string&) { return {}; }
std::vector<std::string> downloadCancels(const std::string&) { return {}; }
std::vector<std::string> downloadCompletes(const std::string&) { return {}; }
std::vector<std::string> pendingTransfers(const std::string&) { return {}; }
bool sessionOpen(const std::string&) { return false; }
std::optional<std::uint32_t> property(std::uint32_t, const std::string&) { return std::nullopt; }
std::vector<File> card(const std::string&) { return {}; }
std::vector<File> lastRelease(const std::string&) { return {}; }
std::vector<File> produced(const std::string&) { return {}; }
std::optional<std::string> fileBytes(const std::string&, const std::string&, const std::string&) { return std::nullopt; }
json control(const json&) { return json::object(); }
}  // namespace edsim
