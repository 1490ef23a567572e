// In-process control of the simulated Canon bodies behind EDSDK.h.
//
// Tests call these functions directly; the control socket (TETHER_SIM_CONTROL)
// is a thin layer over control(). A body is named by its port ("usb 20/1");
// an empty port names the only body plugged in (or, when none is plugged in,
// the only body ever seen). Functions that act on a body return false (with a
// reason in *error when given) when the body cannot be found or is unplugged.
// Numbers in json arguments may be integers or "0x.." strings.
//
// Bodies behave as the simulated-bodies contract says. Choices made here:
// - Sessions: properties, commands, capacity and every card handle need the
//   body's session (else SESSION_NOT_OPEN); device info and handler
//   registration do not. Opening an open session succeeds.
// - Events reach the handlers whether or not a session is open; an object
//   handler's item handle counts as live from delivery.
// - A release numbers its files after the highest IMG_nnnn in the first
//   volume's DCIM/100CANON and after every number the body used before
//   (host-only files included), so names never repeat. A body without an
//   image-quality property shoots JPEG; without SaveTo it saves to its card.
//   A helper's shutter command with card saving and no card answers
//   TAKE_PICTURE_NO_CARD_NG. New JPEGs are real pictures of their natural
//   size; .CR3 files are 1 MiB and .HIF files 256 KiB of filler bytes.
// - World files: a JPEG with a "size" is a real picture padded to exactly
//   that size (filler bytes when no picture is that small); without a size
//   it is a picture of its natural size; other files default to 1 MiB.
//   A file may carry "name" to give it a file name other than the last path
//   component (odd names a camera might report); a path ending in "/" is an
//   empty folder.
// - `fail` on EdsDownload writes half of the requested bytes before
//   returning the code, as a transfer cut off part-way would.
// - EdsGetParent: an item in a volume's root has the volume as parent, a
//   volume has its camera, a camera has none (success, null handle).
// - Live view (body field "liveView", see the README): frames count from the
//   moment the PC bit of kEdsPropID_Evf_OutputDevice is set and follow
//   sim::liveNow() (sdk/sim/include/sim/liveview.h; tests may install their
//   own clock with sim::setLiveClock). EdsCreateEvfImageRef takes a memory
//   stream only; EdsGetPointer works on memory streams, EdsGetLength on both.
// - Settings (body field "choices"): EdsSetPropertyData of a value outside a
//   property's list answers DEVICE_INVALID_PARAMETER, of a property the AE
//   mode fixes NOT_SUPPORTED; the `set` op and setProperty() ignore both.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace edsim {

using json = nlohmann::json;

// ---- World and lifetime ---------------------------------------------------

// Forgets everything (bodies, handles, accounting, faults, records, held
// events) and stops a running SDK without writing its report; the next
// EdsInitializeSDK reads TETHER_SIM_WORLD, or the default world when unset.
void reset();
// Same, then installs `world` (its "canon" section) at once; the next
// EdsInitializeSDK uses it instead of reading the environment.
bool reset(const json& world, std::string* error = nullptr);
// The world used when TETHER_SIM_WORLD is unset.
json defaultWorld();
// True between a successful EdsInitializeSDK and EdsTerminateSDK.
bool initialized();

// ---- Bodies ---------------------------------------------------------------

// The body joins the bus (a body object as in the world file); the
// camera-added handler is called. A plugged body on the same port is replaced.
bool plug(const json& body, std::string* error = nullptr);
// The body leaves the bus; its handles then answer COMM_DISCONNECTED.
bool unplug(const std::string& port = "", std::string* error = nullptr);
// State event kEdsStateEvent_Shutdown, then the body leaves the bus.
bool powerOff(const std::string& port = "", std::string* error = nullptr);
// Merges fields into a plugged body ("afFails", "silentShutter", "groupIds",
// "productName", "serial", "firmware", "description"; "props" entries merge
// without events).
bool update(const json& fields, const std::string& port = "", std::string* error = nullptr);
// Ports of the bodies now plugged in, in bus order.
std::vector<std::string> ports();

// ---- Body actions -----------------------------------------------------------

// A file a body produced or holds.
struct File {
  std::string volume;      // volume label ("" for a body without a card)
  std::string path;        // as in the world file: "DCIM/100CANON/IMG_0002.JPG"
  std::uint64_t size = 0;  // exact length of its bytes
  std::uint32_t group = 0;
  std::uint32_t format = 0;
  std::uint32_t time = 0;  // seconds since 1970
  bool onCard = true;      // false: host-only (SaveTo 2), not part of the card walk
};

// The body's own shutter button: one release (always makes files, even with
// silentShutter). Returns the files made (empty when the body is unknown).
std::vector<File> shutter(const std::string& port = "", std::string* error = nullptr);
// The property changes and kEdsPropertyEvent_PropertyChanged fires with its id.
bool setProperty(std::uint32_t id, std::uint32_t value, const std::string& port = "",
                 std::string* error = nullptr);
// A raw state event to the body's state handler.
bool stateEvent(std::uint32_t event, std::uint32_t data, const std::string& port = "",
                std::string* error = nullptr);
// A raw object event for the item at `path` (card, or a host-only file) on
// `volume` (empty: the first volume); an empty path sends the volume itself.
bool objectEvent(std::uint32_t event, const std::string& path, const std::string& volume = "",
                 const std::string& port = "", std::string* error = nullptr);

// ---- Faults and accounting --------------------------------------------------

// The next `times` calls of the Eds function `call` return `code`.
void fail(const std::string& call, std::uint32_t code, int times = 1);
// {"ok":true,"liveRefs":N,"badReleases":N,"calls":{...}}
json stats();
std::size_t liveRefs();
std::size_t badReleases();
// Number of calls of the Eds function `name` since the last reset.
std::size_t calls(const std::string& name);

// ---- Event delivery ---------------------------------------------------------

// true: events wait until the next EdsGetEvent and run on its caller's
// thread; false (default): a stand-in thread delivers them as they happen.
void setHoldEvents(bool hold);
// Number of events queued and not yet delivered.
std::size_t pendingEvents();
// Waits until the stand-in thread has delivered every queued event and no
// handler is running (threaded delivery only). False on timeout.
bool waitForEvents(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// ---- What the bodies recorded -------------------------------------------------

struct Capacity {
  std::int32_t freeClusters = 0;
  std::int32_t bytesPerSector = 0;
  bool reset = false;
};
struct Command {
  std::uint32_t command = 0;
  std::int32_t param = 0;
  std::uint32_t result = 0;
};
struct PropertyWrite {
  std::uint32_t id = 0;
  std::uint32_t value = 0;
  std::uint32_t result = 0;
};

// Every EdsSetCapacity the body accepted, oldest first.
std::vector<Capacity> capacities(const std::string& port = "");
// Every EdsSendCommand that reached the body, with its result.
std::vector<Command> commands(const std::string& port = "");
// Every EdsSetPropertyData that reached the body, with its result.
std::vector<PropertyWrite> propertyWrites(const std::string& port = "");
// Paths of the items whose EdsDownloadCancel / EdsDownloadComplete the body accepted.
std::vector<std::string> downloadCancels(const std::string& port = "");
std::vector<std::string> downloadCompletes(const std::string& port = "");
// Paths of files whose transfer the body requested and still waits for.
std::vector<std::string> pendingTransfers(const std::string& port = "");
// Whether the body has a session open.
bool sessionOpen(const std::string& port = "");

// ---- Reading a body -----------------------------------------------------------

// Current value of a 4-byte property (nullopt: absent or unknown body).
std::optional<std::uint32_t> property(std::uint32_t id, const std::string& port = "");
// Every file on the card, in walk order (volumes, then folders depth first).
std::vector<File> card(const std::string& port = "");
// Files made by the body's most recent release (shutter op or command).
std::vector<File> lastRelease(const std::string& port = "");
// Every file the body made since it was plugged in, oldest first.
std::vector<File> produced(const std::string& port = "");
// The bytes of a card or host-only file (`volume` empty: the first volume).
std::optional<std::string> fileBytes(const std::string& path, const std::string& volume = "",
                                     const std::string& port = "");

// ---- Control ops ----------------------------------------------------------------

// Runs one control op (the socket's request object) and returns its answer.
// Ops: plug, unplug, shutter, set, powerOff, state, object, fail, stats, plus
// update, ports, property, card, release, file, records (see src/EdsSimInternal.h).
json control(const json& request);

}  // namespace edsim
