// The Sony Camera Remote SDK as Dwellan sees it: our own declarations of the
// operations Dwellan calls. The stand-in library `crsdk_sim` implements them
// by simulating bodies on a USB bus, `crsdk_gphoto2` on libgphoto2; a build
// against the vendor library would map each of these onto the vendor's own
// call.
//
// Conventions:
//  - Calls return CrError, 0 on success.
//  - Every object or handle handed out (enumeration list, camera-info object,
//    device handle, property array) belongs to the caller until it is given
//    back exactly once (Release(), ReleaseDevice, ReleaseDeviceProperties).
//  - Callbacks arrive on the SDK's own threads.
#pragma once

#include <cstdint>

namespace SCRSDK {

using CrError = std::uint32_t;
using CrDeviceHandle = std::int64_t;  // 0 is never a valid handle
using CrContentHandle = std::uint32_t;

// Error codes this SDK returns. Callers print them; they need not interpret them.
enum : CrError {
  CrError_None = 0x0000,
  CrError_Generic = 0x8000,
  CrError_InvalidParameter = 0x8001,
  CrError_InvalidHandle = 0x8002,
  CrError_NotSupported = 0x8003,
  CrError_NotInitialised = 0x8004,
  CrError_Connect_Disconnected = 0x8201,  // the body left the bus
  CrError_Connect_Failed = 0x8202,        // the body did not accept the connection
  CrError_Connect_Busy = 0x8203,          // another session is open on the body
  CrError_Connect_NotRemote = 0x8204,     // the body's USB mode is not PC Remote
  CrError_Api_Refused = 0x8402,           // the body refused a property write
  CrError_Api_NoNewFrame = 0x8403,        // live view: no frame newer than the last one yet
};

// Warning codes passed to IDeviceCallback::OnWarning.
enum : std::uint32_t {
  CrWarning_Connect_Reconnected = 0x20001,
  CrWarning_Connect_Reconnecting = 0x20002,
  CrWarning_ShutterFired = 0x20011,  // a release happened; its files follow
};

// Device property codes.
enum : std::uint32_t {
  CrDeviceProperty_FNumber = 0x100,
  CrDeviceProperty_ShutterSpeed = 0x103,
  CrDeviceProperty_IsoSensitivity = 0x104,
  CrDeviceProperty_ExposureProgramMode = 0x105,
  CrDeviceProperty_FileType = 0x106,
  // Signed 16-bit value in the low bits: thousandths of a stop as the body
  // shows them (+0.3 EV is 300, -0.7 EV is -700, +1 EV is 1000).
  CrDeviceProperty_ExposureBiasCompensation = 0x107,
  CrDeviceProperty_WhiteBalance = 0x108,
  CrDeviceProperty_StillImageStoreDestination = 0x119,
};

// Values of CrDeviceProperty_StillImageStoreDestination.
enum : std::uint64_t {
  CrStillImageStoreDestination_HostPC = 1,
  CrStillImageStoreDestination_MemoryCard = 2,
  CrStillImageStoreDestination_HostPCAndMemoryCard = 3,
};

// Value types for CrDeviceProperty::SetValueType.
enum : std::uint32_t {
  CrDataType_Undefined = 0,
  CrDataType_UInt8 = 1,
  CrDataType_UInt16 = 2,
  CrDataType_UInt32 = 3,
  CrDataType_UInt64 = 4,
  CrDataType_Int16 = 5,
};

// SendCommand: command ids and parameters.
enum : std::uint32_t {
  CrCommandId_Release = 0,  // the shutter button
};
enum : std::uint32_t {
  CrCommandParam_Up = 0,    // let go: the release happens here
  CrCommandParam_Down = 1,  // press
};

// Connect: control mode and reconnection setting.
enum : std::uint32_t {
  CrSdkControlMode_Remote = 0,
};
enum : std::uint32_t {
  CrReconnecting_OFF = 0,
  CrReconnecting_ON = 1,  // the SDK reconnects on the same handle after a link loss
};

// One camera on the bus, as enumerated or as created by CreateCameraObjectInfo.
// The ten accessors below are the ten description values, in the order
// CreateCameraObjectInfo takes them.
class ICrCameraObjectInfo {
 public:
  // Gives the object back. Only for objects from CreateCameraObjectInfo;
  // entries of an enumeration list belong to the list.
  virtual void Release() = 0;

  virtual const char* GetName() const = 0;            // model name text, or null
  virtual const char* GetModel() const = 0;           // model text, or null
  virtual std::uint16_t GetUsbPid() const = 0;        // USB product id
  virtual const std::uint8_t* GetId() const = 0;      // identifier bytes (any byte may appear)
  virtual std::uint32_t GetIdSize() const = 0;        // number of identifier bytes
  virtual std::uint32_t GetIdType() const = 0;        // kind of identifier (1: USB serial)
  virtual std::uint32_t GetConnectionStatus() const = 0;  // 1: available, 0: in use
  virtual const char* GetAdaptorName() const = 0;     // "USB"
  virtual std::uint32_t GetPairingNecessity() const = 0;  // 0: no pairing needed
  virtual std::uint32_t GetSshSupport() const = 0;    // 0: no SSH

 protected:
  virtual ~ICrCameraObjectInfo() = default;
};

// The result of EnumCameraObjects.
class ICrEnumCameraObjectInfo {
 public:
  virtual std::uint32_t GetCount() const = 0;
  // Entry at `index` (null when out of range); valid until the list is released.
  virtual const ICrCameraObjectInfo* GetCameraObjectInfo(std::uint32_t index) const = 0;
  virtual void Release() = 0;

 protected:
  virtual ~ICrEnumCameraObjectInfo() = default;
};

// A device property: read from GetSelectDeviceProperties, or built by the
// caller for SetDeviceProperty. A property read from the body also carries
// the values the body accepts now, in the body's order (none when it does not
// list them; the array belongs to the property array and lives until
// ReleaseDeviceProperties), and whether the host may write it now (false, for
// example, for the shutter speed in aperture priority).
class CrDeviceProperty {
 public:
  CrDeviceProperty() = default;

  std::uint32_t GetCode() const { return code_; }
  void SetCode(std::uint32_t code) { code_ = code; }
  std::uint64_t GetCurrentValue() const { return value_; }
  void SetCurrentValue(std::uint64_t value) { value_ = value; }
  std::uint32_t GetValueType() const { return valueType_; }
  void SetValueType(std::uint32_t type) { valueType_ = type; }

  const std::uint64_t* GetValues() const { return values_; }
  std::uint32_t GetValueCount() const { return valueCount_; }
  void SetValues(const std::uint64_t* values, std::uint32_t count) {
    values_ = values;
    valueCount_ = values ? count : 0;
  }
  bool IsSetEnableCurrentValue() const { return writable_; }
  void SetSetEnableCurrentValue(bool writable) { writable_ = writable; }

 private:
  std::uint32_t code_ = 0;
  std::uint64_t value_ = 0;
  std::uint32_t valueType_ = CrDataType_Undefined;
  const std::uint64_t* values_ = nullptr;
  std::uint32_t valueCount_ = 0;
  bool writable_ = false;
};

// Live view: what GetLiveViewImageInfo tells of the frames to come.
class CrImageInfo {
 public:
  CrImageInfo() = default;
  // Bytes a buffer needs to hold any frame of this live view.
  std::uint32_t GetBufferSize() const { return bufferSize_; }
  void SetBufferSize(std::uint32_t size) { bufferSize_ = size; }

 private:
  std::uint32_t bufferSize_ = 0;
};

// Live view: one frame, copied by GetLiveViewImage into the caller's buffer.
// In: SetSize / SetData (a buffer of the caller's, at least GetBufferSize()
// bytes). Out: GetImageData / GetImageSize (the JPEG bytes, inside the
// caller's buffer) and GetFrameNo (rises with each new frame the body makes).
class CrImageDataBlock {
 public:
  CrImageDataBlock() = default;

  void SetSize(std::uint32_t size) { size_ = size; }
  std::uint32_t GetSize() const { return size_; }
  void SetData(std::uint8_t* data) { data_ = data; }
  std::uint8_t* GetData() const { return data_; }

  std::uint8_t* GetImageData() const { return imageData_; }
  std::uint32_t GetImageSize() const { return imageSize_; }
  std::uint32_t GetFrameNo() const { return frameNo_; }
  // Set by the SDK.
  void SetImage(std::uint8_t* data, std::uint32_t size, std::uint32_t frameNo) {
    imageData_ = data;
    imageSize_ = size;
    frameNo_ = frameNo;
  }

 private:
  std::uint32_t size_ = 0;
  std::uint8_t* data_ = nullptr;
  std::uint8_t* imageData_ = nullptr;
  std::uint32_t imageSize_ = 0;
  std::uint32_t frameNo_ = 0;
};

// Receives a device's notifications, on the SDK's threads. Every slot has an
// empty default. The two OnNotifyRemoteTransferResult slots are overloads:
// override both or neither.
class IDeviceCallback {
 public:
  virtual ~IDeviceCallback() = default;

  virtual void OnConnected(std::uint32_t deviceVersion) { (void)deviceVersion; }
  virtual void OnDisconnected(std::uint32_t error) { (void)error; }
  virtual void OnPropertyChanged() {}
  virtual void OnPropertyChangedCodes(std::uint32_t num, std::uint32_t* codes) {
    (void)num;
    (void)codes;
  }
  // `filename`: the path of the file written into the save directory.
  virtual void OnCompleteDownload(char* filename, std::uint32_t type) {
    (void)filename;
    (void)type;
  }
  virtual void OnWarning(std::uint32_t warning) { (void)warning; }
  virtual void OnError(std::uint32_t error) { (void)error; }

  virtual void OnLvPropertyChanged() {}
  virtual void OnLvPropertyChangedCodes(std::uint32_t num, std::uint32_t* codes) {
    (void)num;
    (void)codes;
  }
  virtual void OnNotifyContentsTransfer(std::uint32_t notify, CrContentHandle content,
                                        char* filename) {
    (void)notify;
    (void)content;
    (void)filename;
  }
  virtual void OnWarningExt(std::uint32_t warning, std::int32_t param1, std::int32_t param2,
                            std::int32_t param3) {
    (void)warning;
    (void)param1;
    (void)param2;
    (void)param3;
  }
  virtual void OnNotifyFTPTransferResult(std::uint32_t notify, std::uint32_t numOfSuccess,
                                         std::uint32_t numOfFail) {
    (void)notify;
    (void)numOfSuccess;
    (void)numOfFail;
  }
  virtual void OnNotifyRemoteTransferResult(std::uint32_t notify, std::uint32_t per,
                                            char* filename) {
    (void)notify;
    (void)per;
    (void)filename;
  }
  virtual void OnNotifyRemoteTransferResult(std::uint32_t notify, std::uint32_t per,
                                            std::uint8_t* data, std::uint64_t size) {
    (void)notify;
    (void)per;
    (void)data;
    (void)size;
  }
  virtual void OnNotifyRemoteTransferContentsListChanged(std::uint32_t notify,
                                                         std::uint32_t slotNumber,
                                                         std::uint32_t addSize) {
    (void)notify;
    (void)slotNumber;
    (void)addSize;
  }
  virtual void OnNotifyRemoteFirmwareUpdateResult(std::uint32_t notify, const void* param) {
    (void)notify;
    (void)param;
  }
  virtual void OnReceivePlaybackTimeCode(std::uint32_t timeCode) { (void)timeCode; }
  virtual void OnReceivePlaybackData(std::uint8_t mediaType, std::int32_t dataSize,
                                     std::uint8_t* data, std::int64_t pts, std::int64_t dts,
                                     std::int32_t param1, std::int32_t param2) {
    (void)mediaType;
    (void)dataSize;
    (void)data;
    (void)pts;
    (void)dts;
    (void)param1;
    (void)param2;
  }
  virtual void OnNotifyMonitorUpdated(std::uint32_t type, std::uint32_t frameNumber) {
    (void)type;
    (void)frameNumber;
  }
};

// Starts the SDK. `logType` 0. True when ready.
bool Init(std::uint32_t logType = 0);
// Stops the SDK; the last call.
bool Release();
// Version: bytes major, minor, patch, build from the top.
std::uint32_t GetSDKVersion();

// What the SDK itself knows beyond the vendor's calls: the name of the
// system it runs on ("darwin", "linux"); a receiver for its own log lines
// (null: none; called on the SDK's threads); and a body on the network,
// "ADDRESS[:PORT]", to look for besides the bus (CrError_NotSupported where
// the SDK has no network bodies).
const char* GetPlatformName();
void SetLogHandler(void (*handler)(const char* text, void* context), void* context);
CrError AddNetworkCamera(const char* address);

// Lists the cameras on the bus. `timeInSec`: how long to look (3).
// On success `*list` is a list (possibly with count 0) to Release().
CrError EnumCameraObjects(ICrEnumCameraObjectInfo** list, std::uint8_t timeInSec = 3);

// A camera-info object of the caller's own, built from the ten description
// values (as read from an enumeration entry's accessors, in order); it
// outlives the list. Null on failure. Give it back with Release().
ICrCameraObjectInfo* CreateCameraObjectInfo(const char* name, const char* model,
                                            std::uint16_t usbPid, const std::uint8_t* id,
                                            std::uint32_t idSize, std::uint32_t idType,
                                            std::uint32_t connectionStatus,
                                            const char* adaptorName,
                                            std::uint32_t pairingNecessity,
                                            std::uint32_t sshSupport);

// Starts a connection. 0 = started: `*handle` is set and success is reported
// by callback->OnConnected. The handle lives until ReleaseDevice, whatever
// happens to the connection.
CrError Connect(ICrCameraObjectInfo* info, IDeviceCallback* callback, CrDeviceHandle* handle,
                std::uint32_t openMode = CrSdkControlMode_Remote,
                std::uint32_t reconnect = CrReconnecting_ON, const char* userId = nullptr,
                const char* userPassword = nullptr, const char* fingerprint = nullptr,
                std::uint32_t fingerprintSize = 0);
// Closes the session; no new callbacks are raised for it afterwards.
CrError Disconnect(CrDeviceHandle handle);
// Frees the handle (closing the session first if still open).
CrError ReleaseDevice(CrDeviceHandle handle);

// Reads the properties named by `codes`. On success `*properties` is an array
// (never null, possibly empty) of `*count` entries, in the order asked, holding
// only the properties the body has; give it back with ReleaseDeviceProperties.
CrError GetSelectDeviceProperties(CrDeviceHandle handle, std::uint32_t codeCount,
                                  const std::uint32_t* codes, CrDeviceProperty** properties,
                                  std::int32_t* count);
CrError ReleaseDeviceProperties(CrDeviceHandle handle, CrDeviceProperty* properties);
// Writes one property (code, value and value type taken from `property`).
// 0 = accepted; OnPropertyChanged follows.
CrError SetDeviceProperty(CrDeviceHandle handle, CrDeviceProperty* property);

// Live view, on a connected session. GetLiveViewImageInfo: the buffer size
// frames need. GetLiveViewImage: copies the newest frame into the block's
// buffer. A frame already handed out and nothing newer yet (or the preview
// blacked out around a capture): CrError_Api_NoNewFrame; a buffer too small:
// CrError_InvalidParameter; a body without live view: CrError_NotSupported.
CrError GetLiveViewImageInfo(CrDeviceHandle handle, CrImageInfo* info);
CrError GetLiveViewImage(CrDeviceHandle handle, CrImageDataBlock* block);

// Sends a command: CrCommandId_Release with CrCommandParam_Down (press) or
// CrCommandParam_Up (let go; the release happens then).
CrError SendCommand(CrDeviceHandle handle, std::uint32_t commandId, std::uint32_t param);

// Where files fetched from the camera are written: directory `path`, base
// names starting with `prefix` (empty: the camera's own), numbered from
// `startNumber` (-1: the camera's own numbering).
CrError SetSaveInfo(CrDeviceHandle handle, const char* path, const char* prefix,
                    std::int32_t startNumber);

}  // namespace SCRSDK
