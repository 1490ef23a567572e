/* The Canon camera SDK as Ebbrin sees it: result codes, identifiers, handle
 * types, records, handler types and operations. This is the seam where the
 * vendor framework plugs in; in this tree the simulated bodies of edsim
 * (sdk/edsdk/src) implement it.
 *
 * Every operation returns an EdsError: 0 (EDS_ERR_OK) on success, otherwise
 * one of the EDS_ERR_* codes. Every handle obtained from an operation is
 * given back with EdsRelease exactly once. */
#ifndef TETHER_EDSDK_H
#define TETHER_EDSDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types ---------------------------------------------------------- */

typedef uint32_t EdsError;
typedef uint32_t EdsUInt32;
typedef int32_t EdsInt32;
typedef uint64_t EdsUInt64;
typedef int64_t EdsInt64;
typedef int32_t EdsBool; /* 0 false, non-zero true */
typedef char EdsChar;
typedef void EdsVoid;

typedef EdsUInt32 EdsPropertyID;
typedef EdsUInt32 EdsCameraCommand;
typedef EdsUInt32 EdsObjectEvent;
typedef EdsUInt32 EdsPropertyEvent;
typedef EdsUInt32 EdsStateEvent;
typedef EdsUInt32 EdsFileCreateDisposition;
typedef EdsUInt32 EdsAccess;

/* ---- Handles (opaque) ---------------------------------------------------- */

struct EdsOpaqueObject;
typedef struct EdsOpaqueObject* EdsBaseRef;
typedef EdsBaseRef EdsCameraListRef;
typedef EdsBaseRef EdsCameraRef;
typedef EdsBaseRef EdsVolumeRef;
typedef EdsBaseRef EdsDirectoryItemRef;
typedef EdsBaseRef EdsStreamRef;
typedef EdsBaseRef EdsEvfImageRef;

/* ---- Result codes -------------------------------------------------------- */

#define EDS_ERR_OK                              0x00000000u
#define EDS_ERR_UNIMPLEMENTED                   0x00000001u
#define EDS_ERR_INTERNAL_ERROR                  0x00000002u
#define EDS_ERR_MEM_ALLOC_FAILED                0x00000003u
#define EDS_ERR_NOT_SUPPORTED                   0x00000007u
#define EDS_ERR_FILE_IO_ERROR                   0x00000020u
#define EDS_ERR_FILE_OPEN_ERROR                 0x00000023u
#define EDS_ERR_FILE_WRITE_ERROR                0x00000028u
#define EDS_ERR_DIR_NOT_FOUND                   0x00000040u
#define EDS_ERR_PROPERTIES_UNAVAILABLE          0x00000050u
#define EDS_ERR_INVALID_PARAMETER               0x00000060u
#define EDS_ERR_INVALID_HANDLE                  0x00000061u
#define EDS_ERR_DEVICE_NOT_FOUND                0x00000080u
#define EDS_ERR_DEVICE_BUSY                     0x00000081u
#define EDS_ERR_DEVICE_INVALID                  0x00000082u
#define EDS_ERR_DEVICE_MEMORY_FULL              0x00000084u
#define EDS_ERR_DEVICE_INVALID_PARAMETER        0x00000086u
#define EDS_ERR_DEVICE_NO_DISK                  0x00000087u
#define EDS_ERR_DEVICE_DISK_ERROR               0x00000088u
#define EDS_ERR_DEVICE_NOT_INSTALLED            0x0000008Bu
#define EDS_ERR_COMM_PORT_IS_IN_USE             0x000000C0u
#define EDS_ERR_COMM_DISCONNECTED               0x000000C1u
#define EDS_ERR_COMM_DEVICE_INCOMPATIBLE        0x000000C2u
#define EDS_ERR_COMM_BUFFER_FULL                0x000000C3u
#define EDS_ERR_COMM_USB_BUS_ERR                0x000000C4u
#define EDS_ERR_DEVICE_NOT_LAUNCHED             0x000000E4u
#define EDS_ERR_SESSION_NOT_OPEN                0x00002003u
#define EDS_ERR_PTP_DEVICE_BUSY                 0x00002019u
#define EDS_ERR_SESSION_ALREADY_OPEN            0x0000201Eu
#define EDS_ERR_TAKE_PICTURE_AF_NG              0x00008D01u
#define EDS_ERR_TAKE_PICTURE_RESERVED           0x00008D02u
#define EDS_ERR_TAKE_PICTURE_MIRROR_UP_NG       0x00008D03u
#define EDS_ERR_TAKE_PICTURE_SENSOR_CLEANING_NG 0x00008D04u
#define EDS_ERR_TAKE_PICTURE_SILENCE_NG         0x00008D05u
#define EDS_ERR_TAKE_PICTURE_NO_CARD_NG         0x00008D06u
#define EDS_ERR_TAKE_PICTURE_CARD_NG            0x00008D07u
#define EDS_ERR_TAKE_PICTURE_CARD_PROTECT_NG    0x00008D08u
#define EDS_ERR_TAKE_PICTURE_STROBO_CHARGE_NG   0x00008D0Au
#define EDS_ERR_TAKE_PICTURE_NO_LENS_NG         0x00008D0Bu
#define EDS_ERR_TAKE_PICTURE_MOVIE_MODE_NG      0x00008D0Eu
#define EDS_ERR_OBJECT_NOTREADY                 0x0000A102u

/* In C++ the identifier enums below have the type of the values they are
 * compared with (EdsUInt32). */
#ifdef __cplusplus
#define EDS_ENUM enum : EdsUInt32
#else
#define EDS_ENUM enum
#endif

/* ---- Property ids -------------------------------------------------------- */

EDS_ENUM {
  kEdsPropID_ProductName = 0x00000002,     /* text, up to 256 bytes */
  kEdsPropID_FirmwareVersion = 0x00000007, /* text */
  kEdsPropID_BatteryLevel = 0x00000008,
  kEdsPropID_SaveTo = 0x0000000B,
  kEdsPropID_BodyIDEx = 0x00000015,        /* text: serial number */
  kEdsPropID_ImageQuality = 0x00000100,
  kEdsPropID_WhiteBalance = 0x00000106,
  kEdsPropID_AEMode = 0x00000400,
  kEdsPropID_ISOSpeed = 0x00000402,
  kEdsPropID_Av = 0x00000405,
  kEdsPropID_Tv = 0x00000406,
  kEdsPropID_ExposureCompensation = 0x00000408, /* signed steps of 1/8 stop in the low byte */
  kEdsPropID_AvailableShots = 0x0000040A,
  kEdsPropID_Evf_OutputDevice = 0x00000500      /* kEdsEvfOutputDevice_* bits */
};

/* Bits of kEdsPropID_Evf_OutputDevice: where the body sends its live view.
 * Frames reach EdsDownloadEvfImage only while the PC bit is set. */
EDS_ENUM {
  kEdsEvfOutputDevice_TFT = 1, /* the body's own screen */
  kEdsEvfOutputDevice_PC = 2
};

/* Values of kEdsPropID_SaveTo. */
EDS_ENUM {
  kEdsSaveTo_Camera = 1,
  kEdsSaveTo_Host = 2,
  kEdsSaveTo_Both = 3
};

/* ---- Camera commands ----------------------------------------------------- */

EDS_ENUM {
  kEdsCameraCommand_ExtendShutDownTimer = 0x00000001, /* parameter 0 */
  kEdsCameraCommand_PressShutterButton = 0x00000004   /* parameter: a button state */
};

/* Shutter button states for kEdsCameraCommand_PressShutterButton. */
EDS_ENUM {
  kEdsCameraCommand_ShutterButton_OFF = 0x00000000,
  kEdsCameraCommand_ShutterButton_Halfway = 0x00000001,
  kEdsCameraCommand_ShutterButton_Completely = 0x00000003,
  kEdsCameraCommand_ShutterButton_Halfway_NonAF = 0x00010001,
  kEdsCameraCommand_ShutterButton_Completely_NonAF = 0x00010003
};

/* ---- Events -------------------------------------------------------------- */

EDS_ENUM {
  kEdsObjectEvent_All = 0x00000200, /* handler selector */
  kEdsObjectEvent_VolumeInfoChanged = 0x00000201,
  kEdsObjectEvent_VolumeUpdateItems = 0x00000202,
  kEdsObjectEvent_FolderUpdateItems = 0x00000203,
  kEdsObjectEvent_DirItemCreated = 0x00000204,
  kEdsObjectEvent_DirItemRemoved = 0x00000205,
  kEdsObjectEvent_DirItemInfoChanged = 0x00000206,
  kEdsObjectEvent_DirItemContentChanged = 0x00000207,
  kEdsObjectEvent_DirItemRequestTransfer = 0x00000208,
  kEdsObjectEvent_DirItemRequestTransferDT = 0x00000209,
  kEdsObjectEvent_DirItemCancelTransferDT = 0x0000020A,
  kEdsObjectEvent_VolumeAdded = 0x0000020C,
  kEdsObjectEvent_VolumeRemoved = 0x0000020D
};

EDS_ENUM {
  kEdsPropertyEvent_All = 0x00000100, /* handler selector */
  kEdsPropertyEvent_PropertyChanged = 0x00000101,
  kEdsPropertyEvent_PropertyDescChanged = 0x00000102
};

EDS_ENUM {
  kEdsStateEvent_All = 0x00000300, /* handler selector */
  kEdsStateEvent_Shutdown = 0x00000301,
  kEdsStateEvent_JobStatusChanged = 0x00000302,
  kEdsStateEvent_WillSoonShutDown = 0x00000303,
  kEdsStateEvent_ShutDownTimerUpdate = 0x00000304,
  kEdsStateEvent_CaptureError = 0x00000305,
  kEdsStateEvent_InternalError = 0x00000306,
  kEdsStateEvent_AfResult = 0x00000309
};

/* ---- File streams -------------------------------------------------------- */

EDS_ENUM {
  kEdsFileCreateDisposition_CreateNew = 0,    /* fails when the file exists */
  kEdsFileCreateDisposition_CreateAlways = 1, /* an existing file is replaced */
  kEdsFileCreateDisposition_OpenExisting = 2
};

EDS_ENUM {
  kEdsAccess_Read = 0,
  kEdsAccess_Write = 1,
  kEdsAccess_ReadWrite = 2
};

/* ---- Records ------------------------------------------------------------- */

#define EDS_MAX_NAME 256

typedef struct {
  EdsChar szPortName[EDS_MAX_NAME];
  EdsChar szDeviceDescription[EDS_MAX_NAME];
  EdsUInt32 deviceSubType;
  EdsUInt32 reserved;
} EdsDeviceInfo; /* 520 bytes */

typedef struct {
  EdsUInt64 size;     /* bytes */
  EdsBool isFolder;
  EdsUInt32 groupID;  /* files of one shutter release share it; 0: none */
  EdsUInt32 option;
  EdsChar szFileName[EDS_MAX_NAME];
  EdsUInt32 format;   /* object format code, e.g. 0x3801 for JPEG */
  EdsUInt32 dateTime; /* seconds since 1970-01-01T00:00:00Z */
} EdsDirectoryItemInfo; /* 288 bytes */

typedef struct {
  EdsUInt32 storageType;
  EdsUInt32 access;
  EdsUInt64 maxCapacity;      /* bytes */
  EdsUInt64 freeSpaceInBytes;
  EdsChar szVolumeLabel[EDS_MAX_NAME];
} EdsVolumeInfo;

/* What a property may be set to now (EdsGetPropertyDesc). */
typedef struct {
  EdsInt32 form;        /* how propDesc lists the values: 0 none, 1 the accepted codes */
  EdsInt32 access;      /* 0 read-only now (e.g. by the shooting mode), 1 writable */
  EdsInt32 numElements; /* entries used in propDesc, in the body's order */
  EdsInt32 propDesc[128];
} EdsPropertyDesc;

typedef struct {
  EdsInt32 numberOfFreeClusters;
  EdsInt32 bytesPerSector;
  EdsBool reset;
} EdsCapacity;

/* ---- Handlers -------------------------------------------------------------
 * They may be called on any thread; they should only queue the notice and
 * return 0. An object handler owns the item handle it receives (if any) and
 * must release it. */

typedef EdsError (*EdsCameraAddedHandler)(EdsVoid* inContext);
typedef EdsError (*EdsObjectEventHandler)(EdsObjectEvent inEvent, EdsBaseRef inRef,
                                          EdsVoid* inContext);
typedef EdsError (*EdsPropertyEventHandler)(EdsPropertyEvent inEvent,
                                            EdsPropertyID inPropertyID, EdsUInt32 inParam,
                                            EdsVoid* inContext);
typedef EdsError (*EdsStateEventHandler)(EdsStateEvent inEvent, EdsUInt32 inEventData,
                                         EdsVoid* inContext);

/* ---- Operations ---------------------------------------------------------- */

/* SDK start and stop. Terminate only after a successful initialise. */
EdsError EdsInitializeSDK(void);
EdsError EdsTerminateSDK(void);

/* Gives back a handle of any kind. Unknown or already released: INVALID_HANDLE. */
EdsError EdsRelease(EdsBaseRef inRef);

/* Hierarchy: list -> cameras, camera -> volumes, volume/folder -> items. */
EdsError EdsGetCameraList(EdsCameraListRef* outCameraListRef);
EdsError EdsGetChildCount(EdsBaseRef inRef, EdsUInt32* outCount);
EdsError EdsGetChildAtIndex(EdsBaseRef inRef, EdsInt32 inIndex, EdsBaseRef* outRef);
/* Parent of an item: its folder, or its volume for an item in the volume's
 * root; of a volume: its camera; a camera has none (success, null handle). */
EdsError EdsGetParent(EdsBaseRef inRef, EdsBaseRef* outParentRef);

EdsError EdsGetDeviceInfo(EdsCameraRef inCameraRef, EdsDeviceInfo* outDeviceInfo);

EdsError EdsOpenSession(EdsCameraRef inCameraRef);
EdsError EdsCloseSession(EdsCameraRef inCameraRef);

/* Properties: 4-byte values, or NUL-padded text for the text properties. */
EdsError EdsGetPropertyData(EdsBaseRef inRef, EdsPropertyID inPropertyID, EdsInt32 inParam,
                            EdsUInt32 inPropertySize, EdsVoid* outPropertyData);
EdsError EdsSetPropertyData(EdsBaseRef inRef, EdsPropertyID inPropertyID, EdsInt32 inParam,
                            EdsUInt32 inPropertySize, const EdsVoid* inPropertyData);
/* The values the body accepts for a property now, and whether it may be
 * written now. A property the body does not have: PROPERTIES_UNAVAILABLE. */
EdsError EdsGetPropertyDesc(EdsBaseRef inRef, EdsPropertyID inPropertyID,
                            EdsPropertyDesc* outPropertyDesc);

EdsError EdsSetCapacity(EdsCameraRef inCameraRef, EdsCapacity inCapacity);
EdsError EdsSendCommand(EdsCameraRef inCameraRef, EdsCameraCommand inCommand,
                        EdsInt32 inParam);

/* Card. */
EdsError EdsGetVolumeInfo(EdsVolumeRef inVolumeRef, EdsVolumeInfo* outVolumeInfo);
EdsError EdsGetDirectoryItemInfo(EdsDirectoryItemRef inDirItemRef,
                                 EdsDirectoryItemInfo* outDirItemInfo);

/* Files: a stream on a local file (UTF-8 path), and downloads into it. */
EdsError EdsCreateFileStream(const EdsChar* inFileName,
                             EdsFileCreateDisposition inCreateDisposition,
                             EdsAccess inDesiredAccess, EdsStreamRef* outStream);
EdsError EdsDownload(EdsDirectoryItemRef inDirItemRef, EdsUInt64 inReadSize,
                     EdsStreamRef outStream);
EdsError EdsDownloadComplete(EdsDirectoryItemRef inDirItemRef);
/* Ends a download without completing it; also declines a transfer the
 * camera asked for. */
EdsError EdsDownloadCancel(EdsDirectoryItemRef inDirItemRef);

/* Live view. With the PC bit of kEdsPropID_Evf_OutputDevice set, the body
 * keeps a newest frame; EdsDownloadEvfImage copies it, as JPEG bytes, into
 * the memory stream behind an evf image. No frame ready yet (live view just
 * started, or blacked out around a capture): OBJECT_NOTREADY. A body without
 * live view: NOT_SUPPORTED. Streams and evf images go back with EdsRelease;
 * an evf image keeps its stream alive until both are released. */
/* A stream in memory that grows as it is written (inBufferSize: initial room). */
EdsError EdsCreateMemoryStream(EdsUInt64 inBufferSize, EdsStreamRef* outStream);
EdsError EdsCreateEvfImageRef(EdsStreamRef inStreamRef, EdsEvfImageRef* outEvfImageRef);
EdsError EdsDownloadEvfImage(EdsCameraRef inCameraRef, EdsEvfImageRef inEvfImageRef);
/* The bytes of a memory stream: valid until the stream is written again or released. */
EdsError EdsGetPointer(EdsStreamRef inStreamRef, EdsVoid** outPointer);
EdsError EdsGetLength(EdsStreamRef inStreamRef, EdsUInt64* outLength);

/* Which implementation answers this seam, for the records a host reads:
 * szDriver "edsdk" (the Canon framework or its stand-in) or "gphoto2";
 * szPlatform the system the records name ("darwin", "linux"). Needs no
 * initialise and counts as no call. */
typedef struct {
  EdsChar szDriver[32];
  EdsChar szPlatform[32];
} EdsDriverInfo;
EdsError EdsGetDriverInfo(EdsDriverInfo* outDriverInfo);

/* How a camera is attached: "usb", or "ptpip" for a body on the network. */
EdsError EdsGetCameraTransport(EdsCameraRef inCameraRef, EdsChar* outTransport,
                               EdsUInt32 inSize);

/* Bodies on the network to look for besides those on USB, ADDRESS[:PORT]
 * each (a host name is resolved to IPv4; the port serves both PTP/IP
 * channels, 15740 when absent). Taken at the next initialise. An
 * implementation without network bodies answers NOT_SUPPORTED; an address
 * that does not resolve: INVALID_PARAMETER, and none is taken. */
EdsError EdsSetNetworkCameras(const EdsChar* const* inAddresses, EdsUInt32 inCount);

/* Lines of the implementation's own log (a driver library's debug output),
 * for the host's verbose log; a null handler stops them. The handler may be
 * called on any thread. */
typedef void (*EdsLogHandler)(const EdsChar* inLine, EdsVoid* inContext);
EdsError EdsSetLogHandler(EdsLogHandler inLogHandler, EdsVoid* inContext);

/* Events. A null handler removes the registration. */
EdsError EdsSetCameraAddedHandler(EdsCameraAddedHandler inCameraAddedHandler,
                                  EdsVoid* inContext);
EdsError EdsSetObjectEventHandler(EdsCameraRef inCameraRef, EdsObjectEvent inEvent,
                                  EdsObjectEventHandler inObjectEventHandler,
                                  EdsVoid* inContext);
EdsError EdsSetPropertyEventHandler(EdsCameraRef inCameraRef, EdsPropertyEvent inEvent,
                                    EdsPropertyEventHandler inPropertyEventHandler,
                                    EdsVoid* inContext);
EdsError EdsSetCameraStateEventHandler(EdsCameraRef inCameraRef, EdsStateEvent inEvent,
                                       EdsStateEventHandler inStateEventHandler,
                                       EdsVoid* inContext);
/* Lets the SDK deliver pending events; call it regularly on the main thread. */
EdsError EdsGetEvent(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(EdsDeviceInfo) == 520, "EdsDeviceInfo is 520 bytes");
static_assert(sizeof(EdsDirectoryItemInfo) == 288, "EdsDirectoryItemInfo is 288 bytes");
static_assert(sizeof(EdsPropertyDesc) == 524, "EdsPropertyDesc is 524 bytes");
#endif

#endif /* TETHER_EDSDK_H */
