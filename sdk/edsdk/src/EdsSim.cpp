// Simulated Canon bodies behind EDSDK.h, and the in-process control API of
// edsim/EdsSim.h.
//
// The whole simulated bus lives in one process-wide Sim guarded by one mutex.
// Handles are heap objects registered in Sim::handles; a pointer is looked up
// there before it is used, so a released or foreign handle is never touched.
// Events are queued under the mutex and delivered without it, either by the
// event thread or, when held, by EdsGetEvent on the caller's thread; the item
// handle an object handler receives is made at delivery, so events dropped at
// termination leave nothing live.
//
// World file, per body (see the simulated-bodies contract): port,
// description, productName, serial, firmware, props, card, afFails,
// silentShutter, groupIds. Card volumes are {"label", "files"}; a file is
// {"path", "size", "group", "format", "time"} plus, here, an optional "name"
// that overrides the last path component (to model odd camera file names);
// a path ending in "/" declares an empty folder.
//
// Control ops besides the contract's (plug, unplug, shutter, set, powerOff,
// state, object, fail, stats):
//   {"op":"update","fields":{...}}          merge body fields (see update())
//   {"op":"ports"}                          -> {"ports":[...]}
//   {"op":"property","prop":N}              -> {"value":N}
//   {"op":"card"}                           -> {"files":[file...]}
//   {"op":"release"}                        -> {"files":[...]} of the last release
//   {"op":"produced"}                       -> {"files":[...]} every file made
//   {"op":"file","path":P,"volume":V}       -> {"size":N,"data":"<base64>"}
//   {"op":"records"}                        -> capacities, commands, propertyWrites,
//                                              cancels, completes, pendingTransfers, session
//   {"op":"hold","hold":true|false}         hold events until EdsGetEvent
// A file is {"volume","path","name","size","group","format","time","onCard"}.
#include "EDSDK.h"
#include "edsim/EdsSim.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "sim/accounting.h"
#include "sim/control.h"
#include "sim/jpeg.h"
#include "sim/world.h"

namespace {

using json = nlohmann::json;

// These values go into Node::format and reach the helper through EdsGetDirectoryItemInfo.
// formatFor() picks one from the file extension, but a world file may state a 32-bit value of its
// own instead.
constexpr std::uint32_t kFormatFolder = 0x3001;
constexpr std::uint32_t kFormatOther = 0x3000;
constexpr std::uint32_t kFormatJpeg = 0x3801;
constexpr std::uint32_t kFormatCr3 = 0xB108;
constexpr std::uint32_t kFormatHeif = 0xB10B;
constexpr std::uint64_t kRawBytes = 1u << 20;   // filler size of a new .CR3
constexpr std::uint64_t kHeifBytes = 1u << 18;  // filler size of a new .HIF
// Size of a world file that states no "size" and is not a JPEG by name.
constexpr std::uint64_t kDefaultBytes = 1u << 20;
// The ull suffix is needed: 64 << 30 is 68719476736, which does not fit in 32 bits.
constexpr std::uint64_t kVolumeCapacity = 64ull << 30;
// Given to folders made by ensureFolder() and to world files without a "time". It is fixed, so
// repeated runs report the same value.
constexpr std::uint32_t kDefaultFileTime = 1765000000;

struct Volume;
struct Body;

// A folder or file on a card; host-only files have a parent but are not
// among its children.
struct Node {
  // The file name reported to the helper. A world file's "name" can make it differ from the last
  // component of path; childNamed() compares this name, while the volume index goes by path.
  std::string name;
  std::string path;  // relative to the volume, as in the world file
  bool folder = false;
  // A folder owns its children through these pointers. Their order is the order in which
  // EdsGetChildAtIndex and walkCard() go through them.
  std::vector<std::shared_ptr<Node>> children;
  // Weak because the parent already owns this node; a strong pointer back would form a cycle that
  // is never freed. It is empty for a host-only file of a body without a card.
  std::weak_ptr<Node> parent;  // the volume's root for top-level entries
  std::weak_ptr<Volume> volume;
  std::uint64_t size = 0;
  std::uint32_t group = 0;
  std::uint32_t format = 0;
  std::uint32_t time = 0;
  // The number parsed from an IMG_nnnn name, or the release number; 0 when the name holds none.
  // pictureOf() copies it into the picture, so it has to be set before that call.
  std::uint64_t frame = 0;
  // How a JPEG made by a release (or listed without a size) is drawn. Bytes are
  // made again from it, or from the size, whenever they are not in the cache.
  std::optional<sim::JpegSpec> picture;
  std::shared_ptr<const std::string> data;  // the bytes while the cache keeps them
  // Cleared for files that a release sends to the host alone; those are owned by Body::hostOnly
  // and no folder lists them.
  bool onCard = true;
  // Set by release() for files offered to the helper and cleared by endTransfer(). pendingPaths()
  // reports the produced files that still have it set.
  bool transferPending = false;
};

// One card. The tree under root and the index describe the same items, so code that adds or
// removes a card item has to change both; ensureFolder(), addWorldFile(), release() and
// forgetOldFiles() do.
struct Volume {
  std::string label;
  // Top-level items have this node as parent. EdsGetParent compares against it to know when to
  // answer with the volume rather than with a folder item.
  std::shared_ptr<Node> root = std::make_shared<Node>();  // never handed out
  std::unordered_map<std::string, std::shared_ptr<Node>> index;  // card items by path
};

// A handler with its context. A null fn means nothing is registered. selector is either the "all"
// code of its event family or one event code, which selects() compares at delivery; the
// camera-added registration leaves it at 0 and is not filtered.
template <typename Fn>
struct Registration {
  Fn fn = nullptr;
  void* ctx = nullptr;
  std::uint32_t selector = 0;
};

// One simulated camera. It outlives being unplugged: Sim::known, handles and queued events share
// ownership, so its records can still be read and old handles can answer COMM_DISCONNECTED.
struct Body {
  std::string port;
  std::string description;
  // An absent text makes EdsGetPropertyData answer PROPERTIES_UNAVAILABLE, which is not the same
  // as an empty text.
  std::optional<std::string> productName, serial, firmware;
  // The 4-byte properties the body has. EdsSetPropertyData refuses an id that is not in here,
  // whereas setProperty() and update() add it.
  std::map<std::uint32_t, std::uint32_t> props;
  std::vector<std::shared_ptr<Volume>> volumes;
  // Applies to the helper's full press with autofocus. The NonAF press and the body's own button
  // do not look at it.
  bool afFails = false;
  // A helper's release then reports success but makes no file and sends no event.
  bool silentShutter = false;
  // When false, release() gives its files group 0 and does not advance nextGroup.
  bool groupIds = true;
  std::uint64_t jpegBytes = 0;  // size of the JPEGs a release makes (0: a small picture)
  std::uint64_t keepFiles = 0;  // releases' files kept on the card and in the record (0: all)

  // Goes from true to false once, in unplugLocked(). Plugging the same port again brings a new
  // Body built from json, so records and numbering start afresh.
  bool plugged = true;
  bool session = false;
  Registration<EdsObjectEventHandler> objectHandler;
  Registration<EdsPropertyEventHandler> propertyHandler;
  Registration<EdsStateEventHandler> stateHandler;

  // The highest file number a release of this body has used. It is kept apart from the card
  // because host-only files are not found by looking through the folder.
  std::uint32_t lastNumber = 0;
  // The group for the next release. parseBody() starts it above the groups on the card, and it
  // skips 0, the value used for files without a group.
  std::uint32_t nextGroup = 1;
  // Owns the files that were sent to the host without being saved to the card, oldest first.
  std::vector<std::shared_ptr<Node>> hostOnly;
  // Files from releases, oldest first; forgetOldFiles() trims it from the front when keepFiles is
  // set.
  std::vector<std::shared_ptr<Node>> produced;
  // Holds its own references, so these files stay readable as a list even after forgetOldFiles()
  // has taken them off the card.
  std::vector<std::shared_ptr<Node>> lastRelease;

  // From here down are the records that tests read back. They grow for as long as the body exists
  // and are not cleared by EdsTerminateSDK.
  std::vector<edsim::Capacity> capacities;
  std::vector<edsim::Command> commands;
  std::vector<edsim::PropertyWrite> writes;
  std::vector<std::string> cancels;
  std::vector<std::string> completes;
};

// A queued notification. It shares ownership of the body, volume and file, so it can still be
// delivered after the body was unplugged or the file was dropped from the card.
struct Event {
  enum class Kind { CameraAdded, Object, Property, State } kind;
  std::shared_ptr<Body> body;
  std::uint32_t event = 0;
  std::uint32_t a = 0;  // property id / state data
  std::shared_ptr<Volume> volume;
  // When null, an object event is about the volume itself.
  std::shared_ptr<Node> node;
};

// One handler call, prepared under the lock and made without it.
struct Delivery {
  Event::Kind kind = Event::Kind::CameraAdded;
  EdsCameraAddedHandler added = nullptr;
  EdsObjectEventHandler object = nullptr;
  EdsPropertyEventHandler property = nullptr;
  EdsStateEventHandler state = nullptr;
  void* ctx = nullptr;
  std::uint32_t event = 0;
  std::uint32_t a = 0;
  // A new handle made by prepare() for an object handler. It stays in Sim::handles, and so counts
  // as live, until the handler's side passes it to EdsRelease or the simulation is reset.
  EdsBaseRef ref = nullptr;

  // True when the handler was removed after the event was queued, or when its selector does not
  // match. No handle was made in that case, so the delivery can simply be dropped.
  bool empty() const { return !added && !object && !property && !state; }
  // Must run without Sim::m. Handlers call back into Eds functions, which lock that mutex, and a
  // std::mutex cannot be locked twice by one thread.
  void call() const {
    switch (kind) {
      case Event::Kind::CameraAdded: if (added) added(ctx); break;
      case Event::Kind::Object: if (object) object(event, ref, ctx); break;
      case Event::Kind::Property: if (property) property(event, a, 0, ctx); break;
      case Event::Kind::State: if (state) state(event, a, ctx); break;
    }
  }
};

}  // namespace

// The handle behind every Eds*Ref.
struct EdsOpaqueObject {
  // The kind decides which fields below are set: List uses list, Camera uses body, Volume uses
  // body and volume, Item adds node, and Stream uses fd. An item's volume is null for a host-only
  // file of a body without a card.
  enum class Kind { List, Camera, Volume, Item, Stream } kind = Kind::List;
  // The bodies on the bus when the list was made; later plugging and unplugging does not change
  // it.
  std::vector<std::shared_ptr<Body>> list;
  std::shared_ptr<Body> body;
  std::shared_ptr<Volume> volume;
  std::shared_ptr<Node> node;
  // Owned by the handle: EdsRelease and reset() close it. It stays -1 for handles that are not
  // streams.
  int fd = -1;
};

namespace {

using Handle = EdsOpaqueObject;
using Kind = EdsOpaqueObject::Kind;

// Sim::m guards the members below and the bodies, volumes, nodes and handles reached from them.
// The exceptions are accounting and faults, which enter() and the edsim functions use without
// taking it.
struct Sim {
  std::mutex m;
  std::condition_variable cv;
  sim::Accounting accounting;
  sim::FaultTable faults;

  // Set by installWorld() and cleared only by reset(). Terminating and initializing again
  // therefore keeps the same bodies, with their cards and records, instead of loading the world a
  // second time.
  bool worldInstalled = false;
  // Kept after the bodies are built because EdsInitializeSDK reads "initError" from it on each
  // start.
  json world = json::object();
  std::vector<std::shared_ptr<Body>> bus;    // plugged bodies, in bus order
  // Keeps unplugged bodies reachable, so records can be read after a disconnect. It has at most
  // one entry per port.
  std::vector<std::shared_ptr<Body>> known;  // latest body of each port
  // Each handle is stored under its own address and owned here. Erasing the entry destroys the
  // handle and drops its share in the body, volume and file.
  std::unordered_map<Handle*, std::unique_ptr<Handle>> handles;

  bool initialized = false;
  Registration<EdsCameraAddedHandler> addedHandler;
  std::deque<Event> queue;
  // While true, the event thread leaves the queue alone and EdsGetEvent is what delivers.
  bool hold = false;
  // True while the event thread is inside a handler, when the event has already left the queue.
  // waitForEvents() needs it to tell "queue empty" from "finished". EdsGetEvent does not set it.
  bool delivering = false;
  bool stopThread = false;
  std::thread eventThread;
  std::unique_ptr<sim::ControlServer> control;

  // JPEG bytes are kept for the files read or made last only, so that a long
  // shoot does not keep every photo in memory; the rest are made again.
  std::deque<std::weak_ptr<Node>> cached;
};

Sim& S() {
  static Sim* sim = new Sim;  // never destroyed: threads may outlive static destruction
  return *sim;
}

using Lock = std::unique_lock<std::mutex>;

// ---- small helpers ------------------------------------------------------------

std::string upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for the negative values a plain
  // char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The text after the last dot in upper case, so "IMG_0001.jpg" gives "JPG". A name without a dot
// gives an empty string.
std::string extensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : upper(name.substr(dot + 1));
}

// Decides whether a file's bytes are a real picture or filler, see bytesOf() and addWorldFile().
bool isJpegName(const std::string& name) {
  std::string e = extensionOf(name);
  return e == "JPG" || e == "JPEG";
}

std::uint32_t formatFor(const std::string& name) {
  std::string e = extensionOf(name);
  if (e == "JPG" || e == "JPEG") return kFormatJpeg;
  if (e == "CR3" || e == "CR2") return kFormatCr3;
  if (e == "HIF" || e == "HEIF" || e == "HEIC") return kFormatHeif;
  return kFormatOther;
}

// The number of an IMG_nnnn file name.
std::optional<std::uint32_t> imgNumber(const std::string& name) {
  if (name.rfind("IMG_", 0) != 0) return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = 4;
  for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
    n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
    // Stopping here keeps a long digit string from overflowing n, and leaves room for release() to
    // add one within 32 bits.
    if (n > 0xFFFFFFF) return std::nullopt;
  }
  // At least one digit is needed, followed directly by a dot: "IMG_0042.JPG" gives 42, while
  // "IMG_.JPG" and "IMG_12A.JPG" give nothing.
  if (i == 4 || i >= name.size() || name[i] != '.') return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Fills a fixed-size text field. At most cap - 1 bytes are copied over zeros, so the result is
// always terminated and longer text is cut. cap must be at least 1, since cap - 1 would wrap
// otherwise.
void copyText(char* out, std::size_t cap, const std::string& text) {
  std::memset(out, 0, cap);
  std::memcpy(out, text.data(), std::min(text.size(), cap - 1));
}

// The name drawn into pictures: the product name, else the description, else a fixed text.
std::string bodyName(const Body& b) {
  if (b.productName && !b.productName->empty()) return *b.productName;
  return b.description.empty() ? std::string("Canon camera") : b.description;
}

// Deterministic filler bytes for non-JPEG files.
std::string filler(const std::string& seed, std::uint64_t offset, std::size_t n) {
  // The seed is hashed into a start value, and each byte then depends on that value and its
  // absolute position alone.
  std::uint64_t x = 1469598103934665603ull;
  for (unsigned char c : seed) x = (x ^ c) * 1099511628211ull;
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // Using offset + i makes content cut into chunks identical to content made in one go, which
    // writeContent() and contentOf() rely on.
    std::uint64_t v = (x + offset + i) * 0x9E3779B97F4A7C15ull;
    v ^= v >> 29;
    out[i] = static_cast<char>(v & 0xFF);
  }
  return out;
}

// Pads a JPEG to exactly `size` bytes with APP15 segments after SOI.
std::optional<std::string> padJpeg(std::string jpeg, std::uint64_t size) {
  // A JPEG that is already too long cannot be padded down; the caller then tries a smaller
  // picture.
  if (jpeg.size() > size || jpeg.size() < 4) return std::nullopt;
  std::uint64_t rest = size - jpeg.size();
  // A segment takes at least 4 bytes, two for the marker and two for the length, so a gap of 1 to
  // 3 bytes cannot be filled.
  if (rest > 0 && rest < 4) return std::nullopt;
  std::string segments;
  while (rest > 0) {
    // The 16-bit length counts itself and the payload but not the marker, so the largest segment
    // is 65535 + 2 = 65537 bytes.
    std::uint64_t total = std::min<std::uint64_t>(rest, 65537);
    // Keeps the next round from being left with 1 to 3 bytes. With 65539 to fill, taking 65537
    // would leave 2, so this segment takes 65533 and leaves 6.
    if (rest - total > 0 && rest - total < 4) total -= 4;
    std::uint64_t len = total - 2;
    segments += '\xFF';
    segments += '\xEF';
    segments += static_cast<char>((len >> 8) & 0xFF);
    segments += static_cast<char>(len & 0xFF);
    // The payload is what remains after the 4 bytes of marker and length, and may be empty.
    segments.append(static_cast<std::size_t>(total - 4), '\0');
    rest -= total;
  }
  // Position 2 is right behind the two-byte SOI marker, where decoders accept application segments
  // and skip those they do not know.
  jpeg.insert(2, segments);
  return jpeg;
}

// Reads the frame and time from the node, so callers set both first. The result fully describes
// the picture, which lets bytesOf() draw it again after the cache has dropped it.
sim::JpegSpec pictureOf(const Body& b, const Node& n, int w, int h) {
  sim::JpegSpec picture;
  picture.body = bodyName(b);
  picture.frame = n.frame;
  picture.time = n.time;
  picture.width = w;
  picture.height = h;
  return picture;
}

// A real JPEG of exactly `size` bytes, or nullopt when no picture fits.
std::optional<std::string> jpegOfSize(const Body& b, const Node& n, std::uint64_t size) {
  // Tried from large to small; the first picture that can be padded to the exact size wins.
  static const int dims[][2] = {{640, 480}, {320, 240}, {96, 72}, {32, 24}};
  for (const auto& d : dims) {
    auto padded = padJpeg(sim::makeJpeg(pictureOf(b, n, d[0], d[1])), size);
    if (padded) return padded;
  }
  return std::nullopt;
}

// Port and path make the filler repeatable for a given file. The volume label is not part of it,
// so equal paths on two volumes of one body have equal filler.
std::string fillerSeed(const Body& b, const Node& node) { return b.port + "|" + node.path; }

constexpr std::size_t kCachedFiles = 16;

// The bytes of a JPEG file (nullptr for other files, whose bytes are filler
// made while writing), kept among the last few in the cache.
std::shared_ptr<const std::string> bytesOf(Sim& s, const Body& b, const std::shared_ptr<Node>& node) {
  // A hit does not move the node within s.cached, so files are dropped in the order their bytes
  // were made, not in the order they were last read.
  if (node->data) return node->data;
  if (node->picture) {
    node->data = std::make_shared<const std::string>(sim::makeJpeg(*node->picture));
  } else if (isJpegName(node->name)) {
    // A JPEG listed with a size has no stored picture. When even the smallest picture is too large
    // for that size, the file becomes filler of the same length, so the reported size stays true.
    auto jpeg = jpegOfSize(b, *node, node->size);
    node->data = std::make_shared<const std::string>(
        jpeg ? std::move(*jpeg) : filler(fillerSeed(b, *node), 0, static_cast<std::size_t>(node->size)));
  } else {
    return nullptr;
  }
  // Reached only when bytes were just made, and bytes go away only when the entry is popped, so a
  // node is in the queue at most once.
  s.cached.push_back(node);
  while (s.cached.size() > kCachedFiles) {
    // The entries are weak, so a file that no longer exists is skipped. Resetting drops the node's
    // share only; a caller still holding the returned pointer keeps valid bytes.
    if (auto old = s.cached.front().lock()) old->data.reset();
    s.cached.pop_front();
  }
  return node->data;
}

// The first `n` bytes of a file's content (n <= size).
std::string contentOf(Sim& s, const Body& b, const std::shared_ptr<Node>& node, std::uint64_t n) {
  if (auto bytes = bytesOf(s, b, node)) return bytes->substr(0, static_cast<std::size_t>(n));
  return filler(fillerSeed(b, *node), 0, static_cast<std::size_t>(n));
}

bool writeAll(int fd, const char* data, std::size_t size) {
  // write() may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until everything is out. On a failure the part already written stays in the file.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the first `n` bytes of a file's content to `fd`, filler in chunks.
bool writeContent(Sim& s, int fd, const Body& b, const std::shared_ptr<Node>& node, std::uint64_t n) {
  if (auto bytes = bytesOf(s, b, node)) return writeAll(fd, bytes->data(), static_cast<std::size_t>(n));
  // Chunks of 1 MiB keep a large RAW file from being built in memory as a whole.
  constexpr std::uint64_t kChunk = 1u << 20;
  std::string seed = fillerSeed(b, *node);
  for (std::uint64_t at = 0; at < n; at += kChunk) {
    std::string chunk = filler(seed, at, static_cast<std::size_t>(std::min(kChunk, n - at)));
    if (!writeAll(fd, chunk.data(), chunk.size())) return false;
  }
  return true;
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of 3 input bytes becomes 4 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                      (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One or two bytes are left over and the group is filled with "=": "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  if (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ---- the card -------------------------------------------------------------------

std::vector<std::string> splitPath(const std::string& path) {
  // Empty components are left out, so "/DCIM//100CANON/" gives "DCIM" and "100CANON".
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Compares reported names and returns files as well as folders; the caller checks which one it
// got.
std::shared_ptr<Node> childNamed(const Node& folder, const std::string& name) {
  for (const auto& c : folder.children)
    if (c->name == name) return c;
  return nullptr;
}

// The folder at `parts` on the volume, made when missing (nullptr when a
// file is in the way).
std::shared_ptr<Node> ensureFolder(const std::shared_ptr<Volume>& vol,
                                   const std::vector<std::string>& parts) {
  std::shared_ptr<Node> at = vol->root;
  std::string path;
  for (const auto& part : parts) {
    // Builds the index key step by step: "DCIM" first, then "DCIM/100CANON".
    path += path.empty() ? part : "/" + part;
    auto next = childNamed(*at, part);
    if (!next) {
      next = std::make_shared<Node>();
      next->name = part;
      next->path = path;
      next->folder = true;
      next->format = kFormatFolder;
      next->time = kDefaultFileTime;
      next->parent = at;
      next->volume = vol;
      at->children.push_back(next);
      // The new folder goes into both the tree and the index; with one of them missing, walking
      // the card and looking up a path would disagree.
      vol->index[path] = next;
    } else if (!next->folder) {
      // Folders already made for the earlier parts stay on the volume.
      return nullptr;
    }
    at = next;
  }
  return at;
}

// Folders are indexed without a trailing slash, so "DCIM/" is reduced to "DCIM" before the lookup.
std::shared_ptr<Node> findOnCard(const Volume& vol, std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto it = vol.index.find(path);
  return it == vol.index.end() ? nullptr : it->second;
}

// An empty label means the first volume. When two volumes share a label, the first one is found.
std::shared_ptr<Volume> volumeNamed(const Body& b, const std::string& label) {
  if (b.volumes.empty()) return nullptr;
  if (label.empty()) return b.volumes.front();
  for (const auto& v : b.volumes)
    if (v->label == label) return v;
  return nullptr;
}

// A card or host-only file by path (volume empty: the first).
std::shared_ptr<Node> findFile(const Body& b, const std::string& path, const std::string& label) {
  auto vol = volumeNamed(b, label);
  // Card items take precedence over host-only files with the same path. Folders are found here
  // too, so callers that need a file check for that.
  if (vol) {
    if (auto n = findOnCard(*vol, path)) return n;
  }
  // Goes backwards so that the newest host-only file wins.
  for (auto it = b.hostOnly.rbegin(); it != b.hostOnly.rend(); ++it) {
    auto v = (*it)->volume.lock();
    if ((*it)->path == path && (label.empty() || (v && v->label == label))) return *it;
  }
  return nullptr;
}

// Collects the files depth first in child order and leaves the folders out. The plain pointers are
// valid only while the caller holds the lock and leaves the card unchanged.
void walkCard(const Volume& vol, const Node& folder, std::vector<const Node*>& out) {
  for (const auto& c : folder.children) {
    if (c->folder) walkCard(vol, *c, out);
    else out.push_back(c.get());
  }
}

// Sums the stated sizes, so it does not have to make the bytes of any file.
std::uint64_t usedBytes(const Node& folder) {
  std::uint64_t n = 0;
  for (const auto& c : folder.children) n += c->folder ? usedBytes(*c) : c->size;
  return n;
}

// Copies everything out of the node, so the result can be used after the lock is released.
edsim::File fileOf(const Node& n) {
  edsim::File f;
  auto v = n.volume.lock();
  f.volume = v ? v->label : std::string();
  f.path = n.path;
  f.size = n.size;
  f.group = n.group;
  f.format = n.format;
  f.time = n.time;
  f.onCard = n.onCard;
  return f;
}

// Adds the reported "name", which edsim::File does not carry.
json fileJson(const Node& n) {
  edsim::File f = fileOf(n);
  return {{"volume", f.volume}, {"path", f.path},     {"name", n.name},
          {"size", f.size},     {"group", f.group},   {"format", f.format},
          {"time", f.time},     {"onCard", f.onCard}};
}

// ---- building bodies from json ------------------------------------------------------

bool readU32(const json& v, std::uint32_t& out) {
  // Refuses values above 0xFFFFFFFF instead of cutting them, and leaves out as it was on failure.
  auto n = sim::number(v);
  if (!n || *n > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(*n);
  return true;
}

// There are three cases: a missing key leaves out alone, null clears it, and a string replaces it.
// update() depends on the first to keep fields that were not named.
bool optionalText(const json& obj, const char* key, std::optional<std::string>& out,
                  std::string* error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) {
    if (error) *error = std::string("\"") + key + "\" must be a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// A missing key keeps the value out already has; null is refused like any other value that is not
// a boolean.
bool optionalBool(const json& obj, const char* key, bool& out, std::string* error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) {
    if (error) *error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  out = it->get<bool>();
  return true;
}

bool optionalCount(const json& obj, const char* key, std::uint64_t& out, std::string* error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  auto n = sim::number(*it);
  if (!n) {
    if (error) *error = std::string("bad ") + key;
    return false;
  }
  out = *n;
  return true;
}

// Entries are applied one at a time, so a bad one leaves the earlier ones changed. Callers pass a
// body they throw away on failure: a new one in parseBody() and a copy in update().
bool mergeProps(const json& props, Body& b, std::string* error) {
  if (!props.is_object()) {
    if (error) *error = "\"props\" must be an object";
    return false;
  }
  for (auto it = props.begin(); it != props.end(); ++it) {
    std::uint32_t id = 0, value = 0;
    // JSON object keys are strings, so the id is wrapped as a json value to go through the same
    // number parsing as the value.
    if (!readU32(json(it.key()), id) || !readU32(it.value(), value)) {
      if (error) *error = "bad property " + it.key();
      return false;
    }
    b.props[id] = value;
  }
  return true;
}

// Adds one "files" entry to the volume, making the folders above it as needed. On an error the
// volume may be partly filled; parseBody() then drops the whole body.
bool addWorldFile(Body& b, const std::shared_ptr<Volume>& vol, const json& f,
                  std::string* error) {
  if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) {
    if (error) *error = "a card file needs a \"path\"";
    return false;
  }
  std::string path = f["path"].get<std::string>();
  auto parts = splitPath(path);
  if (parts.empty()) {
    if (error) *error = "empty card path";
    return false;
  }
  // path cannot be empty here because splitPath() found at least one component. Declaring a folder
  // that already exists changes nothing.
  if (path.back() == '/') {
    if (ensureFolder(vol, parts)) return true;
    if (error) *error = "a file is in the way of " + path;
    return false;
  }
  std::string leaf = parts.back();
  parts.pop_back();
  auto folder = ensureFolder(vol, parts);
  if (!folder) {
    if (error) *error = "a file is in the way of " + path;
    return false;
  }
  auto node = std::make_shared<Node>();
  node->name = leaf;
  if (f.contains("name")) {
    if (!f["name"].is_string()) {
      if (error) *error = "\"name\" must be a string";
      return false;
    }
    // Replaces the reported name only. It also steers the default format and the JPEG check below,
    // whereas the path and the frame number stay with the original last component.
    node->name = f["name"].get<std::string>();
  }
  node->path = path;
  node->parent = folder;
  node->volume = vol;
  bool ok = readU32(f.value("group", json(0)), node->group) &&
            readU32(f.value("format", json(formatFor(node->name))), node->format) &&
            readU32(f.value("time", json(kDefaultFileTime)), node->time);
  if (!ok) {
    if (error) *error = "bad group, format or time for " + path;
    return false;
  }
  // Has to come before pictureOf(), which copies the frame number into the picture.
  if (auto n = imgNumber(leaf)) node->frame = *n;
  if (f.contains("size")) {
    auto size = sim::number(f["size"]);
    if (!size) {
      if (error) *error = "bad size for " + path;
      return false;
    }
    // Only the size is stored; bytesOf() makes matching bytes when the file is first read, so a
    // world with many large files loads quickly.
    node->size = *size;
  } else if (isJpegName(node->name)) {
    // Without a size the picture is drawn once here to learn its length. The bytes are not kept;
    // bytesOf() draws them again from the same description.
    node->picture = pictureOf(b, *node, 640, 480);
    node->size = sim::makeJpeg(*node->picture).size();
  } else {
    node->size = kDefaultBytes;
  }
  // operator[] leaves an empty slot for a new path, which is filled at the end.
  auto& slot = vol->index[path];
  if (slot) {
    if (slot->folder) {
      if (error) *error = "a folder is in the way of " + path;
      return false;
    }
    // A path listed twice replaces the earlier file at its place among the children, so the walk
    // order does not change and the path is not listed double.
    std::replace(folder->children.begin(), folder->children.end(), slot, node);
  } else {
    folder->children.push_back(node);
  }
  slot = node;
  return true;
}

// Builds a body that is not yet on the bus; plugLocked() puts it there. It touches no shared
// state, so it can run without the lock. Returns nullptr with a reason when any part is malformed.
std::shared_ptr<Body> parseBody(const json& j, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "a body must be an object";
    return nullptr;
  }
  auto b = std::make_shared<Body>();
  std::optional<std::string> port, description;
  if (!optionalText(j, "port", port, error) || !optionalText(j, "description", description, error) ||
      !optionalText(j, "productName", b->productName, error) ||
      !optionalText(j, "serial", b->serial, error) || !optionalText(j, "firmware", b->firmware, error) ||
      !optionalBool(j, "afFails", b->afFails, error) ||
      !optionalBool(j, "silentShutter", b->silentShutter, error) ||
      !optionalBool(j, "groupIds", b->groupIds, error))
    return nullptr;
  b->port = port.value_or("");
  b->description = description.value_or("");
  if (!optionalCount(j, "jpegBytes", b->jpegBytes, error) || !optionalCount(j, "keepFiles", b->keepFiles, error))
    return nullptr;
  if (j.contains("props") && !mergeProps(j["props"], *b, error)) return nullptr;
  // Comes after the names were read because pictures on the card have the body's name drawn into
  // them.
  if (j.contains("card")) {
    if (!j["card"].is_array()) {
      if (error) *error = "\"card\" must be an array of volumes";
      return nullptr;
    }
    int index = 0;
    for (const auto& v : j["card"]) {
      if (!v.is_object()) {
        if (error) *error = "a volume must be an object";
        return nullptr;
      }
      auto vol = std::make_shared<Volume>();
      // A volume without a label is named by its position, counting labelled ones too: the second
      // is "volume1".
      vol->label = "volume" + std::to_string(index);
      if (v.contains("label")) {
        if (!v["label"].is_string()) {
          if (error) *error = "a volume \"label\" must be a string";
          return nullptr;
        }
        vol->label = v["label"].get<std::string>();
      }
      if (v.contains("files")) {
        if (!v["files"].is_array()) {
          if (error) *error = "\"files\" must be an array";
          return nullptr;
        }
        for (const auto& f : v["files"])
          if (!addWorldFile(*b, vol, f, error)) return nullptr;
      }
      b->volumes.push_back(vol);
      ++index;
    }
  }
  // New groups start above the highest on any volume, so a release does not join an existing
  // group. The default world's highest group is 3, so its first release gets 4.
  std::uint32_t maxGroup = 0;
  for (const auto& vol : b->volumes) {
    std::vector<const Node*> files;
    walkCard(*vol, *vol->root, files);
    for (const Node* n : files) maxGroup = std::max(maxGroup, n->group);
  }
  // Adding one to 0xFFFFFFFF wraps to 0, which stands for "no group", so 1 is used in that case.
  b->nextGroup = maxGroup + 1 == 0 ? 1 : maxGroup + 1;
  return b;
}

// ---- handles --------------------------------------------------------------------------

Handle* newHandle(Sim& s, Kind kind, std::shared_ptr<Body> body,
                  std::shared_ptr<Volume> vol = nullptr, std::shared_ptr<Node> node = nullptr) {
  // The caller holds the lock. Registration and accounting happen together here and are undone
  // together in EdsRelease; making a handle any other way would upset the live count.
  auto h = std::make_unique<Handle>();
  h->kind = kind;
  h->body = std::move(body);
  h->volume = std::move(vol);
  h->node = std::move(node);
  Handle* raw = h.get();
  s.handles.emplace(raw, std::move(h));
  s.accounting.acquire(raw);
  return raw;
}

// The reference serves as a map key only, so nullptr or an unknown pointer is just not found. The
// returned handle stays valid while the lock is held and it is not released.
Handle* lookup(Sim& s, EdsBaseRef ref) {
  auto it = s.handles.find(ref);
  return it == s.handles.end() ? nullptr : it->second.get();
}

// Counts the call and takes an armed fault for it.
EdsError enter(const char* name) {
  // Called first in each Eds function and before Sim::m is taken, so a call is counted even when
  // its arguments are bad. Taking a fault uses up one of its armed times.
  Sim& s = S();
  s.accounting.countCall(name);
  auto fault = s.faults.take(name);
  return fault ? *fault : EDS_ERR_OK;
}

// A live camera handle of a plugged body (with a session when asked).
EdsError camera(Sim& s, EdsBaseRef ref, bool needSession, std::shared_ptr<Body>& out) {
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Camera) return EDS_ERR_INVALID_PARAMETER;
  // Set before the checks for plugged and session on purpose: EdsSetPropertyData and
  // EdsSendCommand record faulted calls on a body even when this function returns an error.
  out = h->body;
  // Checked before the session because unplugging also closes the session; a lost body should
  // answer COMM_DISCONNECTED, not SESSION_NOT_OPEN.
  if (!h->body->plugged) return EDS_ERR_COMM_DISCONNECTED;
  if (needSession && !h->body->session) return EDS_ERR_SESSION_NOT_OPEN;
  return EDS_ERR_OK;
}

// A live card handle (volume or item) whose body is plugged and in session.
EdsError cardHandle(Sim& s, EdsBaseRef ref, Handle*& out) {
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Volume && h->kind != Kind::Item) return EDS_ERR_INVALID_PARAMETER;
  if (!h->body->plugged) return EDS_ERR_COMM_DISCONNECTED;
  if (!h->body->session) return EDS_ERR_SESSION_NOT_OPEN;
  // Left untouched on failure, so callers look at the error before using it.
  out = h;
  return EDS_ERR_OK;
}

EdsError fileItem(Sim& s, EdsBaseRef ref, Handle*& out) {
  EdsError e = cardHandle(s, ref, out);
  if (e) return e;
  // Folders are refused here, so functions working on file content need no check of their own.
  if (out->kind != Kind::Item || out->node->folder) return EDS_ERR_INVALID_PARAMETER;
  return EDS_ERR_OK;
}

// A call on a camera handle: counts `name` and returns a fault armed for it, rejects invalid
// arguments, then, under the lock, runs `fn(body)` once `ref` is found to be a live camera of
// a plugged body (with its session open when `needSession`).
template <typename Fn>
EdsError cameraCall(const char* name, EdsBaseRef ref, bool needSession, bool argumentsValid,
                    Fn&& fn) {
  if (EdsError f = enter(name)) return f;
  if (!argumentsValid) return EDS_ERR_INVALID_PARAMETER;
  Sim& s = S();
  Lock lk(s.m);
  std::shared_ptr<Body> b;
  if (EdsError e = camera(s, ref, needSession, b)) return e;
  // fn runs with the lock held, so it must not call anything that takes Sim::m again, such as the
  // edsim functions.
  return fn(*b);
}

// The same for a volume or directory item handle of the given kind (see cardHandle): runs
// `fn(handle)`.
template <typename Fn>
EdsError cardCall(const char* name, EdsBaseRef ref, Kind kind, bool argumentsValid, Fn&& fn) {
  if (EdsError f = enter(name)) return f;
  if (!argumentsValid) return EDS_ERR_INVALID_PARAMETER;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = nullptr;
  if (EdsError e = cardHandle(s, ref, h)) return e;
  // cardHandle() accepts volumes and items alike; this narrows it to the kind the function is
  // meant for.
  if (h->kind != kind) return EDS_ERR_INVALID_PARAMETER;
  return fn(*h);
}

// Ends the pending transfer of a file item and notes its path in the body's `record`.
EdsError endTransfer(const char* name, EdsBaseRef ref, std::vector<std::string> Body::*record) {
  // An armed fault returns before anything changes: the transfer stays pending and no path is
  // recorded, so the helper can try again.
  if (EdsError f = enter(name)) return f;
  Sim& s = S();
  Lock lk(s.m);
  Handle* item = nullptr;
  if (EdsError e = fileItem(s, ref, item)) return e;
  // The file need not be waiting for a transfer. Any file item is accepted, and its path is noted
  // on each call.
  item->node->transferPending = false;
  ((*item->body).*record).push_back(item->node->path);
  return EDS_ERR_OK;
}

// ---- events ----------------------------------------------------------------------------

bool hasHandler(const Sim& s, const Event& e) {
  // Looks at whether a handler exists, not at its selector; prepare() does the finer check when
  // the event is delivered.
  switch (e.kind) {
    case Event::Kind::CameraAdded: return s.addedHandler.fn != nullptr;
    case Event::Kind::Object: return e.body->objectHandler.fn != nullptr;
    case Event::Kind::Property: return e.body->propertyHandler.fn != nullptr;
    case Event::Kind::State: return e.body->stateHandler.fn != nullptr;
  }
  return false;
}

// Call with the lock held. An event that happens while the SDK is not running, or before a handler
// is set, is dropped and not kept for a later handler.
void enqueue(Sim& s, Event e) {
  if (!s.initialized || !hasHandler(s, e)) return;
  s.queue.push_back(std::move(e));
  // notify_all because the event thread and callers of waitForEvents() wait on the same condition
  // variable.
  s.cv.notify_all();
}

// True when the handler asked for all events of its family or for exactly this one.
template <typename Fn>
bool selects(const Registration<Fn>& r, std::uint32_t all, std::uint32_t event) {
  return r.fn && (r.selector == all || r.selector == event);
}

// Call with the lock held. The handler is read now and not when the event was queued, so one that
// was replaced in between gets the event, and one that was removed does not.
Delivery prepare(Sim& s, const Event& e) {
  Delivery d;
  d.kind = e.kind;
  d.event = e.event;
  d.a = e.a;
  switch (e.kind) {
    case Event::Kind::CameraAdded:
      d.added = s.addedHandler.fn;
      d.ctx = s.addedHandler.ctx;
      break;
    case Event::Kind::Object:
      // Leaves before a handle is made; otherwise an event nobody receives would leave a handle
      // that nobody can release.
      if (!selects(e.body->objectHandler, kEdsObjectEvent_All, e.event)) break;
      d.object = e.body->objectHandler.fn;
      d.ctx = e.body->objectHandler.ctx;
      // The host-only file of a body without a card has a node but no volume, so the node is
      // looked at first.
      if (e.node) d.ref = newHandle(s, Kind::Item, e.body, e.volume, e.node);
      else if (e.volume) d.ref = newHandle(s, Kind::Volume, e.body, e.volume);
      break;
    case Event::Kind::Property:
      if (!selects(e.body->propertyHandler, kEdsPropertyEvent_All, e.event)) break;
      d.property = e.body->propertyHandler.fn;
      d.ctx = e.body->propertyHandler.ctx;
      break;
    case Event::Kind::State:
      if (!selects(e.body->stateHandler, kEdsStateEvent_All, e.event)) break;
      d.state = e.body->stateHandler.fn;
      d.ctx = e.body->stateHandler.ctx;
      break;
  }
  return d;
}

// Body of the event thread. It delivers one event at a time in queue order, so handlers on this
// thread do not overlap, and a slow handler delays everything behind it.
void eventLoop() {
  Sim& s = S();
  Lock lk(s.m);
  for (;;) {
    s.cv.wait(lk, [&] { return s.stopThread || (!s.hold && !s.queue.empty()); });
    // Checked before the queue, so stopping does not wait for the remaining events; shutdown()
    // clears them.
    if (s.stopThread) return;
    Event e = std::move(s.queue.front());
    s.queue.pop_front();
    Delivery d = prepare(s, e);
    // Set before the lock is released. Otherwise waitForEvents() could see an empty queue and
    // return while the handler is about to run.
    s.delivering = true;
    lk.unlock();
    d.call();
    lk.lock();
    s.delivering = false;
    // Lets waitForEvents() check again now that the handler has returned.
    s.cv.notify_all();
  }
}

// ---- bodies on the bus ----------------------------------------------------------------------

void unplugLocked(Sim& s, const std::shared_ptr<Body>& b) {
  // Call with the lock held. The body stays in Sim::known with its records and keeps its handlers,
  // so events already queued for it are still delivered.
  b->plugged = false;
  b->session = false;
  s.bus.erase(std::remove(s.bus.begin(), s.bus.end(), b), s.bus.end());
}

void plugLocked(Sim& s, const std::shared_ptr<Body>& b, bool announce) {
  // Walks a copy because unplugLocked() erases from s.bus during the loop.
  for (const auto& other : std::vector<std::shared_ptr<Body>>(s.bus))
    if (other->port == b->port) unplugLocked(s, other);
  bool replaced = false;
  for (auto& k : s.known)
    if (k->port == b->port) {
      // Takes the place of the earlier body on that port, so the old one can no longer be found by
      // name; only handles and events still refer to it.
      k = b;
      replaced = true;
    }
  if (!replaced) s.known.push_back(b);
  s.bus.push_back(b);
  // The event names no body, since the handler receives nothing but its context; the helper has to
  // ask for a new camera list. installWorld() passes false to load a world quietly.
  if (announce) enqueue(s, Event{Event::Kind::CameraAdded, nullptr, 0, 0, nullptr, nullptr});
}

// Call with the lock held. With needPlugged false, unplugged bodies are found as well, which is
// how records stay readable after a disconnect.
std::shared_ptr<Body> findBody(Sim& s, const std::string& port, bool needPlugged,
                               std::string* error) {
  std::shared_ptr<Body> b;
  if (port.empty()) {
    // Bodies on the bus are plugged by definition, so the check at the end is not needed.
    if (s.bus.size() == 1) return s.bus.front();
    if (s.bus.empty() && s.known.size() == 1) {
      b = s.known.front();
    } else {
      if (error)
        *error = s.bus.empty() ? std::string("no Canon body")
                               : "name the body by port (" + std::to_string(s.bus.size()) +
                                     " plugged in)";
      return nullptr;
    }
  } else {
    for (const auto& k : s.known)
      if (k->port == port) b = k;
    if (!b) {
      if (error) *error = "no Canon body on port " + port;
      return nullptr;
    }
  }
  if (needPlugged && !b->plugged) {
    if (error) *error = "body " + b->port + " is not plugged in";
    return nullptr;
  }
  return b;
}

// Every body is parsed before shared state is touched, so a malformed world leaves the installed
// one as it was. A world without "canon" is valid and gives an empty bus.
bool installWorld(Sim& s, const json& world, std::string* error) {
  if (!world.is_object()) {
    if (error) *error = "the world must be a JSON object";
    return false;
  }
  std::vector<std::shared_ptr<Body>> bodies;
  if (world.contains("canon")) {
    const json& canon = world["canon"];
    if (!canon.is_object()) {
      if (error) *error = "\"canon\" must be an object";
      return false;
    }
    // Only checked here, so that a bad value is reported early; EdsInitializeSDK is where it takes
    // effect.
    if (canon.contains("initError") && !sim::number(canon["initError"])) {
      if (error) *error = "bad \"initError\"";
      return false;
    }
    if (canon.contains("bodies")) {
      if (!canon["bodies"].is_array()) {
        if (error) *error = "\"bodies\" must be an array";
        return false;
      }
      for (const auto& bj : canon["bodies"]) {
        auto b = parseBody(bj, error);
        if (!b) return false;
        bodies.push_back(b);
      }
    }
  }
  s.world = world;
  s.worldInstalled = true;
  // Two bodies with the same port are not refused: the later one replaces the earlier.
  for (const auto& b : bodies) plugLocked(s, b, false);
  return true;
}

// With keepFiles set, the files of older releases leave the card and the
// record of files made, as if the card were swapped during a long shoot.
// Handles the helper still holds keep their files alive.
void forgetOldFiles(Body& b) {
  // keepFiles counts files, not releases: with keepFiles 4 and 6 files made, the 2 oldest go.
  // Dropped files also leave the list of pending transfers, which is read from produced.
  if (b.keepFiles == 0 || b.produced.size() <= b.keepFiles) return;
  const std::size_t drop = b.produced.size() - static_cast<std::size_t>(b.keepFiles);
  for (std::size_t i = 0; i < drop; ++i) {
    const auto& n = b.produced[i];
    if (auto folder = n->parent.lock()) {
      auto& c = folder->children;
      c.erase(std::remove(c.begin(), c.end(), n), c.end());
    }
    if (auto vol = n->volume.lock()) {
      auto at = vol->index.find(n->path);
      // Removes the entry only if it still refers to this file, since another file may have taken
      // the path.
      if (at != vol->index.end() && at->second == n) vol->index.erase(at);
    }
    auto& h = b.hostOnly;
    // The file is in a folder or in hostOnly; erasing from the one that lacks it does nothing, so
    // both are tried.
    h.erase(std::remove(h.begin(), h.end(), n), h.end());
  }
  b.produced.erase(b.produced.begin(), b.produced.begin() + static_cast<std::ptrdiff_t>(drop));
}

// One release: makes the files by image quality and delivers them by SaveTo.
EdsError release(Sim& s, const std::shared_ptr<Body>& b, bool fromHelper) {
  // The caller holds the lock. fromHelper also decides whether a release that cannot save reports
  // an error or, for the body's own button, counts as done without files.
  if (fromHelper && b->silentShutter) return EDS_ERR_OK;
  // A body without an image-quality property shoots large fine JPEG.
  std::uint32_t quality = b->props.count(kEdsPropID_ImageQuality) ? b->props[kEdsPropID_ImageQuality]
                                                                  : 0x0013ff0fu;
  std::uint32_t saveTo = b->props.count(kEdsPropID_SaveTo) ? b->props[kEdsPropID_SaveTo] : 1;
  // A value outside the three known ones, which setProperty() can store, is treated as saving to
  // the card.
  if (saveTo < 1 || saveTo > 3) saveTo = 1;
  bool onCard = saveTo != kEdsSaveTo_Host;
  bool toHost = saveTo != kEdsSaveTo_Camera;

  std::vector<std::string> exts;
  // Two 4-bit fields of the quality value name up to two formats. 0x0013ff0f gives 1 and 0, so a
  // single JPG is made.
  for (std::uint32_t f : {(quality >> 20) & 0xF, (quality >> 4) & 0xF}) {
    std::string e = f == 6 ? "CR3" : f == 1 ? "JPG" : f == 8 ? "HIF" : "";
    // The same format in both fields makes one file, as both would get the same name.
    if (!e.empty() && std::find(exts.begin(), exts.end(), e) == exts.end()) exts.push_back(e);
  }
  if (onCard && b->volumes.empty()) return fromHelper ? EDS_ERR_TAKE_PICTURE_NO_CARD_NG : EDS_ERR_OK;
  b->lastRelease.clear();
  // A quality value that names no known format succeeds without making files.
  if (exts.empty()) return EDS_ERR_OK;

  std::shared_ptr<Volume> vol = b->volumes.empty() ? nullptr : b->volumes.front();
  // Made even when the file goes to the host only, because such a file still has this folder as
  // parent and its numbers are counted here.
  std::shared_ptr<Node> folder = vol ? ensureFolder(vol, {"DCIM", "100CANON"}) : nullptr;
  if (vol && !folder) return fromHelper ? EDS_ERR_TAKE_PICTURE_CARD_NG : EDS_ERR_OK;
  // Takes the larger of the last number used and the highest on the card. With IMG_0003 on the
  // card the next file is 4; if that went to the host only, the one after is 5 although the card
  // still ends at 3.
  std::uint32_t number = b->lastNumber;
  if (folder)
    for (const auto& c : folder->children)
      if (auto n = imgNumber(c->name)) number = std::max(number, *n);
  b->lastNumber = ++number;
  std::uint32_t group = 0;
  if (b->groupIds) {
    // All files of one release share the group, which is how a RAW and its JPEG are matched.
    group = b->nextGroup++;
    if (b->nextGroup == 0) b->nextGroup = 1;
  }
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  char base[32];
  // Pads to at least four digits; number 10000 gives "IMG_10000", which imgNumber() reads back.
  std::snprintf(base, sizeof base, "IMG_%04u", number);

  for (const auto& ext : exts) {
    auto n = std::make_shared<Node>();
    n->name = std::string(base) + "." + ext;
    n->path = "DCIM/100CANON/" + n->name;
    n->parent = folder;
    n->volume = vol;
    n->group = group;
    n->format = formatFor(n->name);
    n->time = now;
    n->frame = number;
    n->onCard = onCard;
    n->transferPending = toHost;
    if (ext == "JPG") {
      // Needs the frame and time set above, since both are copied into the picture.
      n->picture = pictureOf(*b, *n, 640, 480);
      if (b->jpegBytes) sim::fitTo(*n->picture, b->jpegBytes);
      // The size is taken from the bytes actually made, so it matches what a download delivers.
      // This also puts the bytes into the cache, ready for the download that usually follows.
      n->size = bytesOf(s, *b, n)->size();
    } else {
      n->size = ext == "CR3" ? kRawBytes : kHeifBytes;
    }
    if (onCard) {
      folder->children.push_back(n);
      vol->index[n->path] = n;
    } else {
      b->hostOnly.push_back(n);
    }
    b->produced.push_back(n);
    b->lastRelease.push_back(n);
    // One event per file. When saving to both places the helper gets the transfer request and no
    // separate "created" event. The lock is held throughout, so a handler sees the finished
    // release.
    enqueue(s, Event{Event::Kind::Object, b,
                     toHost ? static_cast<std::uint32_t>(kEdsObjectEvent_DirItemRequestTransfer)
                            : static_cast<std::uint32_t>(kEdsObjectEvent_DirItemCreated),
                     0, vol, n});
  }
  // Runs last so that the new files count as the newest.
  forgetOldFiles(*b);
  return EDS_ERR_OK;
}

// Adds the property when the body lacks it, and queues the event even when the value stays the
// same. Call with the lock held.
void setPropertyLocked(Sim& s, const std::shared_ptr<Body>& b, std::uint32_t id,
                       std::uint32_t value) {
  b->props[id] = value;
  enqueue(s, Event{Event::Kind::Property, b, kEdsPropertyEvent_PropertyChanged, id, nullptr, nullptr});
}

// Stops the control socket and the event thread; drops queued events and
// handler registrations. Called without the lock.
void shutdown(Sim& s) {
  // The server is moved out under the lock but stopped without it, because requests it is still
  // answering need Sim::m to finish.
  std::unique_ptr<sim::ControlServer> control;
  {
    Lock lk(s.m);
    control = std::move(s.control);
  }
  if (control) control->stop();
  std::thread t;
  {
    Lock lk(s.m);
    s.stopThread = true;
    s.cv.notify_all();
    t = std::move(s.eventThread);
  }
  // Joined without the lock, since the thread has to take it again after a handler returns. For
  // the same reason this must not run on the event thread itself, so a threaded handler cannot
  // terminate the SDK.
  if (t.joinable()) t.join();
  Lock lk(s.m);
  // Cleared only after the join, so the old thread is certain to see it and a later start does not
  // stop at once.
  s.stopThread = false;
  s.initialized = false;
  s.queue.clear();
  s.addedHandler = {};
  // known covers the bodies on the bus as well. Handlers and sessions end here, but bodies, cards,
  // records and handles stay until reset().
  for (const auto& b : s.known) {
    b->objectHandler = {};
    b->propertyHandler = {};
    b->stateHandler = {};
    b->session = false;
  }
  // Wakes callers of waitForEvents(), whose queue has just become empty.
  s.cv.notify_all();
}

std::vector<edsim::File> files(const std::vector<std::shared_ptr<Node>>& nodes) {
  std::vector<edsim::File> out;
  for (const auto& n : nodes) out.push_back(fileOf(*n));
  return out;
}

json filesJson(const std::vector<std::shared_ptr<Node>>& nodes) {
  json out = json::array();
  for (const auto& n : nodes) out.push_back(fileJson(*n));
  return out;
}

std::vector<std::string> pendingPaths(const Body& b) {
  std::vector<std::string> out;
  for (const auto& n : b.produced)
    if (n->transferPending) out.push_back(n->path);
  return out;
}

// Shared by the three per-body handler setters. It needs a plugged body but no session, and
// replaces whatever was registered before.
template <typename Fn>
EdsError registerHandler(const char* name, EdsCameraRef ref, std::uint32_t selector,
                         std::uint32_t all, std::uint32_t lo, std::uint32_t hi, Fn fn, void* ctx,
                         Registration<Fn> Body::*slot) {
  return cameraCall(name, ref, false, true, [&](Body& b) -> EdsError {
    // Accepts the "all" code or one code within the family's range. A bad handle is reported
    // before a bad selector because cameraCall() checks it first.
    if (selector != all && (selector < lo || selector > hi)) return EDS_ERR_INVALID_PARAMETER;
    // A null handler unregisters, and its context is dropped with it.
    b.*slot = Registration<Fn>{fn, fn ? ctx : nullptr, selector};
    return EDS_ERR_OK;
  });
}

}  // namespace

// ==== EDSDK operations ==================================================================

extern "C" {

EdsError EdsInitializeSDK(void) {
  if (EdsError f = enter("EdsInitializeSDK")) return f;
  Sim& s = S();
  {
    Lock lk(s.m);
    // Initializing twice succeeds and needs only one EdsTerminateSDK; starts are not counted.
    if (s.initialized) return EDS_ERR_OK;
    // A world installed by reset(world), or left from an earlier start, is used as it is.
    if (!s.worldInstalled) {
      sim::WorldLoad load = sim::loadWorld(edsim::defaultWorld());
      std::string error = load.error;
      if (!load.ok || !installWorld(s, load.world, &error)) {
        std::fprintf(stderr, "EDSDK stand-in: %s\n", error.c_str());
        return EDS_ERR_INTERNAL_ERROR;
      }
    }
    json canon = s.world.value("canon", json::object());
    auto initError = static_cast<EdsError>(sim::numberOr(canon, "initError", 0));
    // Returns before anything is started. The world stays installed, so later attempts fail with
    // the same code.
    if (initError != EDS_ERR_OK) return initError;
    s.initialized = true;
    s.stopThread = false;
    // The new thread blocks on Sim::m until this scope ends, so it sees the finished state.
    s.eventThread = std::thread(eventLoop);
  }
  // Outside the lock because the server's requests run edsim::control(), which takes Sim::m.
  std::string path = sim::env("TETHER_SIM_CONTROL");
  if (!path.empty()) {
    auto server = std::make_unique<sim::ControlServer>();
    std::string error;
    if (!server->start(path, [](const json& req) { return edsim::control(req); }, &error)) {
      std::fprintf(stderr, "EDSDK stand-in: %s\n", error.c_str());
      // Takes the event thread down again, so a failed start leaves the SDK uninitialized.
      shutdown(s);
      return EDS_ERR_INTERNAL_ERROR;
    }
    Lock lk(s.m);
    s.control = std::move(server);
  }
  return EDS_ERR_OK;
}

EdsError EdsTerminateSDK(void) {
  // Unlike in most calls, an armed fault does not skip the work: the SDK is shut down and the code
  // is returned at the end.
  EdsError f = enter("EdsTerminateSDK");
  Sim& s = S();
  bool was;
  {
    Lock lk(s.m);
    was = s.initialized;
  }
  // Without a running SDK there is nothing to stop, and no report is written.
  if (!was) return f ? f : EDS_ERR_INTERNAL_ERROR;
  shutdown(s);
  // Written after the event thread has ended, so calls made by its last handler are included.
  // Handles not yet released show up as live.
  s.accounting.writeReport(sim::env("TETHER_SIM_REPORT"));
  return f;
}

EdsError EdsRelease(EdsBaseRef ref) {
  // With a fault armed the handle is not released and still counts as live.
  if (EdsError f = enter("EdsRelease")) return f;
  Sim& s = S();
  Lock lk(s.m);
  auto it = s.handles.find(ref);
  if (it == s.handles.end()) {
    s.accounting.release(ref);  // counted as a bad release
    return EDS_ERR_INVALID_HANDLE;
  }
  // For a stream this closes the file, so its handle has to be released before the file can be
  // considered finished.
  if (it->second->fd >= 0) ::close(it->second->fd);
  s.handles.erase(it);
  s.accounting.release(ref);
  return EDS_ERR_OK;
}

EdsError EdsGetCameraList(EdsCameraListRef* out) {
  if (EdsError f = enter("EdsGetCameraList")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  Sim& s = S();
  Lock lk(s.m);
  *out = nullptr;
  if (!s.initialized) return EDS_ERR_INTERNAL_ERROR;
  Handle* h = newHandle(s, Kind::List, nullptr);
  // The list is a snapshot. A body unplugged later is still in it, but the camera handles taken
  // from it answer COMM_DISCONNECTED.
  h->list = s.bus;
  *out = h;
  return EDS_ERR_OK;
}

EdsError EdsGetChildCount(EdsBaseRef ref, EdsUInt32* out) {
  if (EdsError f = enter("EdsGetChildCount")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  std::size_t n = 0;
  switch (h->kind) {
    case Kind::List: n = h->list.size(); break;
    case Kind::Camera: {
      std::shared_ptr<Body> b;
      // The handle is known to be a camera; this call adds the checks for plugged and session.
      if (EdsError e = camera(s, ref, true, b)) return e;
      n = b->volumes.size();
      break;
    }
    case Kind::Volume:
    case Kind::Item: {
      Handle* c = nullptr;
      if (EdsError e = cardHandle(s, ref, c)) return e;
      // A file has no children and is refused, whereas an empty folder gives 0.
      if (c->kind == Kind::Item && !c->node->folder) return EDS_ERR_INVALID_PARAMETER;
      n = (c->kind == Kind::Volume ? c->volume->root : c->node)->children.size();
      break;
    }
    case Kind::Stream: return EDS_ERR_INVALID_PARAMETER;
  }
  *out = static_cast<EdsUInt32>(n);
  return EDS_ERR_OK;
}

// Makes a new handle on each call, even for a child asked for before, so the caller has to release
// every one it gets.
EdsError EdsGetChildAtIndex(EdsBaseRef ref, EdsInt32 index, EdsBaseRef* out) {
  if (EdsError f = enter("EdsGetChildAtIndex")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (index < 0) return EDS_ERR_INVALID_PARAMETER;
  auto i = static_cast<std::size_t>(index);
  switch (h->kind) {
    case Kind::List:
      // Taking a camera from the list needs neither a session nor a body that is still plugged in.
      if (i >= h->list.size()) return EDS_ERR_INVALID_PARAMETER;
      *out = newHandle(s, Kind::Camera, h->list[i]);
      return EDS_ERR_OK;
    case Kind::Camera: {
      std::shared_ptr<Body> b;
      if (EdsError e = camera(s, ref, true, b)) return e;
      if (i >= b->volumes.size()) return EDS_ERR_INVALID_PARAMETER;
      *out = newHandle(s, Kind::Volume, b, b->volumes[i]);
      return EDS_ERR_OK;
    }
    case Kind::Volume:
    case Kind::Item: {
      Handle* c = nullptr;
      if (EdsError e = cardHandle(s, ref, c)) return e;
      if (c->kind == Kind::Item && !c->node->folder) return EDS_ERR_INVALID_PARAMETER;
      const auto& kids = (c->kind == Kind::Volume ? c->volume->root : c->node)->children;
      if (i >= kids.size()) return EDS_ERR_INVALID_PARAMETER;
      *out = newHandle(s, Kind::Item, c->body, c->volume, kids[i]);
      return EDS_ERR_OK;
    }
    case Kind::Stream: return EDS_ERR_INVALID_PARAMETER;
  }
  return EDS_ERR_INVALID_PARAMETER;
}

EdsError EdsGetParent(EdsBaseRef ref, EdsBaseRef* out) {
  if (EdsError f = enter("EdsGetParent")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  switch (h->kind) {
    case Kind::List:
    case Kind::Camera: return EDS_ERR_OK;  // no parent
    case Kind::Stream: return EDS_ERR_INVALID_PARAMETER;
    case Kind::Volume:
    case Kind::Item: {
      Handle* c = nullptr;
      if (EdsError e = cardHandle(s, ref, c)) return e;
      if (c->kind == Kind::Volume) {
        *out = newHandle(s, Kind::Camera, c->body);
        return EDS_ERR_OK;
      }
      auto parent = c->node->parent.lock();
      // A host-only file of a body without a card has no folder, so the answer is success with a
      // null handle.
      if (!parent) return EDS_ERR_OK;
      // The root is an internal node, so top-level items answer with the volume handle instead.
      if (c->volume && parent == c->volume->root)
        *out = newHandle(s, Kind::Volume, c->body, c->volume);
      else
        *out = newHandle(s, Kind::Item, c->body, c->volume, parent);
      return EDS_ERR_OK;
    }
  }
  return EDS_ERR_INVALID_PARAMETER;
}

EdsError EdsGetDeviceInfo(EdsCameraRef ref, EdsDeviceInfo* info) {
  return cameraCall("EdsGetDeviceInfo", ref, false, info != nullptr, [&](Body& b) -> EdsError {
    std::memset(info, 0, sizeof *info);
    copyText(info->szPortName, sizeof info->szPortName, b.port);
    copyText(info->szDeviceDescription, sizeof info->szDeviceDescription, b.description);
    info->deviceSubType = 1;
    return EDS_ERR_OK;
  });
}

EdsError EdsOpenSession(EdsCameraRef ref) {
  return cameraCall("EdsOpenSession", ref, false, true, [](Body& b) -> EdsError {
    // Opening an open session succeeds: a helper that dropped a body without
    // closing its session (a link it took for lost) can open it again.
    b.session = true;
    return EDS_ERR_OK;
  });
}

EdsError EdsCloseSession(EdsCameraRef ref) {
  // Needs an open session, so closing twice answers SESSION_NOT_OPEN the second time. Card handles
  // stay registered and work again after reopening.
  return cameraCall("EdsCloseSession", ref, true, true, [](Body& b) -> EdsError {
    b.session = false;
    return EDS_ERR_OK;
  });
}

EdsError EdsGetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32, EdsUInt32 size,
                            EdsVoid* out) {
  return cameraCall("EdsGetPropertyData", ref, true, true, [&](Body& b) -> EdsError {
    // Checked inside the call, so an invalid handle or a closed session is reported before a bad
    // buffer.
    if (!out || size == 0) return EDS_ERR_INVALID_PARAMETER;
    // Three ids are texts held in their own fields; every other id is looked up as a 4-byte value
    // in props.
    const std::optional<std::string>* text = id == kEdsPropID_ProductName      ? &b.productName
                                             : id == kEdsPropID_FirmwareVersion ? &b.firmware
                                             : id == kEdsPropID_BodyIDEx        ? &b.serial
                                                                                : nullptr;
    if (text) {
      if (!*text) return EDS_ERR_PROPERTIES_UNAVAILABLE;
      // Zero-padded; a text of `size` bytes or more fills the buffer without a NUL.
      std::memset(out, 0, size);
      std::memcpy(out, (*text)->data(), std::min<std::size_t>((*text)->size(), size));
      return EDS_ERR_OK;
    }
    auto it = b.props.find(id);
    if (it == b.props.end()) return EDS_ERR_PROPERTIES_UNAVAILABLE;
    // A larger buffer is fine, but only its first 4 bytes are written.
    if (size < sizeof(EdsUInt32)) return EDS_ERR_INVALID_PARAMETER;
    std::memcpy(out, &it->second, sizeof(EdsUInt32));
    return EDS_ERR_OK;
  });
}

EdsError EdsSetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32, EdsUInt32 size,
                            const EdsVoid* data) {
  // Does not go through cameraCall() because attempts are recorded with their result, including
  // those answered by an armed fault.
  EdsError fault = enter("EdsSetPropertyData");
  Sim& s = S();
  Lock lk(s.m);
  std::shared_ptr<Body> b;
  EdsError e = camera(s, ref, true, b);
  std::uint32_t value = 0;
  // Copied bytewise since the caller's buffer need not be aligned. With no usable data the record
  // shows 0.
  if (data && size >= sizeof value) std::memcpy(&value, data, sizeof value);
  auto record = [&](EdsError r) {
    // Requires a plugged body. The camera() error itself goes unrecorded below, but a fault is
    // recorded even while the session is closed.
    if (b && b->plugged) b->writes.push_back({id, value, r});
    return r;
  };
  if (fault) return record(fault);
  if (e) return e;
  if (!data || size < sizeof value) return record(EDS_ERR_INVALID_PARAMETER);
  // The text properties can be read but not written.
  if (id == kEdsPropID_ProductName || id == kEdsPropID_FirmwareVersion || id == kEdsPropID_BodyIDEx)
    return record(EDS_ERR_NOT_SUPPORTED);
  // The helper cannot create a property the body does not have; tests can, through setProperty().
  if (!b->props.count(id)) return record(EDS_ERR_PROPERTIES_UNAVAILABLE);
  if (id == kEdsPropID_SaveTo && (value < kEdsSaveTo_Camera || value > kEdsSaveTo_Both))
    return record(EDS_ERR_INVALID_PARAMETER);
  // Queues the change event before the write is recorded, but the lock is held, so a handler
  // cannot run until both are done.
  setPropertyLocked(s, b, id, value);
  return record(EDS_ERR_OK);
}

EdsError EdsSetCapacity(EdsCameraRef ref, EdsCapacity capacity) {
  return cameraCall("EdsSetCapacity", ref, true, true, [&](Body& b) -> EdsError {
    // Zero free clusters is a valid report of a full disk; a sector size of zero or less is not.
    // Refused values are not recorded.
    if (capacity.bytesPerSector <= 0 || capacity.numberOfFreeClusters < 0)
      return EDS_ERR_INVALID_PARAMETER;
    b.capacities.push_back(
        {capacity.numberOfFreeClusters, capacity.bytesPerSector, capacity.reset != 0});
    return EDS_ERR_OK;
  });
}

EdsError EdsSendCommand(EdsCameraRef ref, EdsCameraCommand command, EdsInt32 param) {
  // Recorded in the same way as property writes: faults are noted, while a bad handle, a lost body
  // or a closed session is not.
  EdsError fault = enter("EdsSendCommand");
  Sim& s = S();
  Lock lk(s.m);
  std::shared_ptr<Body> b;
  EdsError e = camera(s, ref, true, b);
  auto record = [&](EdsError r) {
    if (b && b->plugged) b->commands.push_back({command, param, r});
    return r;
  };
  if (fault) return record(fault);
  if (e) return e;
  if (command == kEdsCameraCommand_ExtendShutDownTimer) return record(EDS_ERR_OK);
  if (command != kEdsCameraCommand_PressShutterButton) return record(EDS_ERR_INVALID_PARAMETER);
  switch (static_cast<std::uint32_t>(param)) {
    case kEdsCameraCommand_ShutterButton_OFF:
    case kEdsCameraCommand_ShutterButton_Halfway:
    case kEdsCameraCommand_ShutterButton_Halfway_NonAF:
      return record(EDS_ERR_OK);
    case kEdsCameraCommand_ShutterButton_Completely:
      // Focus failure is tested before release(), so no file number or group is used up.
      if (b->afFails) return record(EDS_ERR_TAKE_PICTURE_AF_NG);
      return record(release(s, b, true));
    // Skips the focus test, so this press takes a picture even when afFails is set.
    case kEdsCameraCommand_ShutterButton_Completely_NonAF:
      return record(release(s, b, true));
    default:
      return record(EDS_ERR_INVALID_PARAMETER);
  }
}

EdsError EdsGetVolumeInfo(EdsVolumeRef ref, EdsVolumeInfo* info) {
  return cardCall("EdsGetVolumeInfo", ref, Kind::Volume, info != nullptr, [&](Handle& h) -> EdsError {
    std::memset(info, 0, sizeof *info);
    info->storageType = 2;
    info->access = 2;
    info->maxCapacity = kVolumeCapacity;
    std::uint64_t used = usedBytes(*h.volume->root);
    // Sizes in a world file are only stated and may add up to more than the capacity; without this
    // test the unsigned subtraction would wrap to a huge free space.
    info->freeSpaceInBytes = used >= kVolumeCapacity ? 0 : kVolumeCapacity - used;
    copyText(info->szVolumeLabel, sizeof info->szVolumeLabel, h.volume->label);
    return EDS_ERR_OK;
  });
}

EdsError EdsGetDirectoryItemInfo(EdsDirectoryItemRef ref, EdsDirectoryItemInfo* info) {
  return cardCall("EdsGetDirectoryItemInfo", ref, Kind::Item, info != nullptr,
                  [&](Handle& h) -> EdsError {
    const Node& n = *h.node;
    std::memset(info, 0, sizeof *info);
    // A folder reports 0, not the sum of its files. Sizes here come from the node, so no bytes are
    // made.
    info->size = n.folder ? 0 : n.size;
    info->isFolder = n.folder ? 1 : 0;
    info->groupID = n.group;
    copyText(info->szFileName, sizeof info->szFileName, n.name);
    info->format = n.format;
    info->dateTime = n.time;
    return EDS_ERR_OK;
  });
}

EdsError EdsCreateFileStream(const EdsChar* path, EdsFileCreateDisposition disposition,
                             EdsAccess access, EdsStreamRef* out) {
  if (EdsError f = enter("EdsCreateFileStream")) return f;
  if (!path || !out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  int flags = O_CLOEXEC;
  switch (access) {
    case kEdsAccess_Read: flags |= O_RDONLY; break;
    case kEdsAccess_Write: flags |= O_WRONLY; break;
    case kEdsAccess_ReadWrite: flags |= O_RDWR; break;
    default: return EDS_ERR_INVALID_PARAMETER;
  }
  switch (disposition) {
    // O_EXCL makes CreateNew fail when the file exists, answered as FILE_OPEN_ERROR, while
    // CreateAlways empties it. OpenExisting on a missing file ends as DIR_NOT_FOUND through
    // ENOENT.
    case kEdsFileCreateDisposition_CreateNew: flags |= O_CREAT | O_EXCL; break;
    case kEdsFileCreateDisposition_CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case kEdsFileCreateDisposition_OpenExisting: break;
    default: return EDS_ERR_INVALID_PARAMETER;
  }
  // Opened before the lock is taken, so a slow disk does not hold up other calls. The mode is
  // further limited by the process's umask.
  int fd = ::open(path, flags, 0644);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? EDS_ERR_DIR_NOT_FOUND : EDS_ERR_FILE_OPEN_ERROR;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = newHandle(s, Kind::Stream, nullptr);
  h->fd = fd;
  *out = h;
  return EDS_ERR_OK;
}

EdsError EdsDownload(EdsDirectoryItemRef ref, EdsUInt64 size, EdsStreamRef stream) {
  EdsError fault = enter("EdsDownload");
  Sim& s = S();
  Lock lk(s.m);
  Handle* item = nullptr;
  EdsError e = fileItem(s, ref, item);
  Handle* out = lookup(s, stream);
  // Asking for fewer bytes than the file has is allowed and gives its beginning; asking for more
  // is not.
  bool usable = !e && out && out->kind == Kind::Stream && size <= item->node->size;
  if (fault) {
    // A fault in the middle of a transfer: half of the bytes are written.
    if (usable) writeContent(s, out->fd, *item->body, item->node, size / 2);
    return fault;
  }
  if (e) return e;
  if (!out) return EDS_ERR_INVALID_HANDLE;
  if (!usable) return EDS_ERR_INVALID_PARAMETER;
  // Writes at the stream's current position. The lock is held for the whole transfer, so other
  // calls and event delivery wait for it. The file stays pending until EdsDownloadComplete or
  // EdsDownloadCancel.
  return writeContent(s, out->fd, *item->body, item->node, size) ? EDS_ERR_OK
                                                                : EDS_ERR_FILE_WRITE_ERROR;
}

EdsError EdsDownloadComplete(EdsDirectoryItemRef ref) {
  return endTransfer("EdsDownloadComplete", ref, &Body::completes);
}

EdsError EdsDownloadCancel(EdsDirectoryItemRef ref) {
  return endTransfer("EdsDownloadCancel", ref, &Body::cancels);
}

EdsError EdsSetCameraAddedHandler(EdsCameraAddedHandler handler, EdsVoid* ctx) {
  if (EdsError f = enter("EdsSetCameraAddedHandler")) return f;
  Sim& s = S();
  Lock lk(s.m);
  // Belongs to the SDK and not to a body. shutdown() clears it, so it has to be set again after a
  // restart; a null handler removes it.
  s.addedHandler = {handler, ctx, 0};
  return EDS_ERR_OK;
}


EdsError EdsSetObjectEventHandler(EdsCameraRef ref, EdsObjectEvent event,
                                  EdsObjectEventHandler handler, EdsVoid* ctx) {
  return registerHandler("EdsSetObjectEventHandler", ref, event, kEdsObjectEvent_All, 0x201, 0x2FF,
                         handler, ctx, &Body::objectHandler);
}

EdsError EdsSetPropertyEventHandler(EdsCameraRef ref, EdsPropertyEvent event,
                                    EdsPropertyEventHandler handler, EdsVoid* ctx) {
  return registerHandler("EdsSetPropertyEventHandler", ref, event, kEdsPropertyEvent_All, 0x101,
                         0x1FF, handler, ctx, &Body::propertyHandler);
}

EdsError EdsSetCameraStateEventHandler(EdsCameraRef ref, EdsStateEvent event,
                                       EdsStateEventHandler handler, EdsVoid* ctx) {
  return registerHandler("EdsSetCameraStateEventHandler", ref, event, kEdsStateEvent_All, 0x301,
                         0x3FF, handler, ctx, &Body::stateHandler);
}

EdsError EdsGetPropertyDesc(EdsBaseRef ref, EdsPropertyID, EdsPropertyDesc* desc) {
  return cameraCall("EdsGetPropertyDesc", ref, true, desc != nullptr,
                    [](Body&) -> EdsError { return EDS_ERR_NOT_SUPPORTED; });
}

EdsError EdsCreateMemoryStream(EdsUInt64, EdsStreamRef* out) {
  if (EdsError f = enter("EdsCreateMemoryStream")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  return EDS_ERR_NOT_SUPPORTED;
}

EdsError EdsCreateEvfImageRef(EdsStreamRef, EdsEvfImageRef* out) {
  if (EdsError f = enter("EdsCreateEvfImageRef")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  return EDS_ERR_NOT_SUPPORTED;
}

EdsError EdsDownloadEvfImage(EdsCameraRef ref, EdsEvfImageRef) {
  return cameraCall("EdsDownloadEvfImage", ref, true, true,
                    [](Body&) -> EdsError { return EDS_ERR_NOT_SUPPORTED; });
}

EdsError EdsGetPointer(EdsStreamRef, EdsVoid** out) {
  if (EdsError f = enter("EdsGetPointer")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  return EDS_ERR_NOT_SUPPORTED;
}

EdsError EdsGetLength(EdsStreamRef, EdsUInt64* out) {
  if (EdsError f = enter("EdsGetLength")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = 0;
  return EDS_ERR_NOT_SUPPORTED;
}

EdsError EdsGetEvent(void) {
  if (EdsError f = enter("EdsGetEvent")) return f;
  Sim& s = S();
  Lock lk(s.m);
  // With threaded delivery there is nothing to do here; the event thread takes care of the queue.
  if (!s.hold) return EDS_ERR_OK;
  std::deque<Event> batch;
  // Taking the whole queue at once means that events caused by these handlers wait for the next
  // call, so the loop is sure to end.
  batch.swap(s.queue);
  for (const Event& e : batch) {
    // Handlers are looked up for each event, so when one of them shuts the SDK down the rest of
    // the batch reaches nobody.
    Delivery d = prepare(s, e);
    if (d.empty()) continue;
    lk.unlock();
    d.call();
    lk.lock();
  }
  return EDS_ERR_OK;
}

}  // extern "C"

// ==== In-process control =================================================================

namespace edsim {

void reset() {
  Sim& s = S();
  // Takes the lock itself, so it runs before this function does. Afterwards the event thread and
  // the control server are gone.
  shutdown(s);
  Lock lk(s.m);
  // Streams the helper never released would otherwise leak their descriptors from one test into
  // the next.
  for (auto& [raw, h] : s.handles)
    if (h->fd >= 0) ::close(h->fd);
  s.handles.clear();
  s.bus.clear();
  s.known.clear();
  s.world = json::object();
  s.worldInstalled = false;
  s.hold = false;
  s.accounting.reset();
  s.faults.clear();
}

bool reset(const json& world, std::string* error) {
  // Everything is forgotten before the new world is checked. When it is refused, no world is
  // installed and the next start reads the environment.
  reset();
  Sim& s = S();
  Lock lk(s.m);
  return installWorld(s, world, error);
}

json defaultWorld() {
  // Hexadecimal values are written as strings because JSON numbers have no such form. The card
  // ends at IMG_0003 and group 3, so the first release makes IMG_0004 in group 4.
  return json::parse(R"({
  "canon": {
    "initError": 0,
    "bodies": [{
      "port": "usb 20/1",
      "description": "Canon EOS R6",
      "productName": "Canon EOS R6",
      "serial": "083021001234",
      "firmware": "1.8.1",
      "props": {"0xB": 1, "0x100": "0x0013ff0f", "0x402": "0x48", "0x406": "0x68",
                "0x405": "0x20", "0x400": 3, "0x106": 0, "0x8": 100, "0x40A": 950},
      "card": [{"label": "SD1", "files": [
        {"path": "DCIM/100CANON/IMG_0001.JPG", "size": 524288, "group": 0, "format": "0x3801", "time": 1765000000},
        {"path": "DCIM/100CANON/IMG_0002.JPG", "size": 491520, "group": 2, "format": "0x3801", "time": 1765000060},
        {"path": "DCIM/100CANON/IMG_0002.CR3", "size": 1048576, "group": 2, "format": "0xB108", "time": 1765000060},
        {"path": "DCIM/100CANON/IMG_0003.JPG", "size": 532480, "group": 3, "format": "0x3801", "time": 1765000120},
        {"path": "DCIM/100CANON/IMG_0003.CR3", "size": 1052672, "group": 3, "format": "0xB108", "time": 1765000120}
      ]}],
      "afFails": false,
      "groupIds": true
    }]
  }
})");
}

bool initialized() {
  Sim& s = S();
  Lock lk(s.m);
  return s.initialized;
}

bool plug(const json& body, std::string* error) {
  // Parsed before locking, since drawing the card's pictures can take a while. A malformed body
  // leaves the bus as it was.
  auto b = parseBody(body, error);
  if (!b) return false;
  Sim& s = S();
  Lock lk(s.m);
  plugLocked(s, b, true);
  return true;
}

bool unplug(const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  // No event is sent; the helper notices through COMM_DISCONNECTED on its next call.
  unplugLocked(s, b);
  return true;
}

bool powerOff(const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  // Queued before unplugging, and delivered although the body is gone by then. The lock covers
  // both steps, so the handler already finds the body disconnected.
  enqueue(s, Event{Event::Kind::State, b, kEdsStateEvent_Shutdown, 0, nullptr, nullptr});
  unplugLocked(s, b);
  return true;
}

bool update(const json& fields, const std::string& port, std::string* error) {
  if (!fields.is_object()) {
    if (error) *error = "\"fields\" must be an object";
    return false;
  }
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  // Fields are merged into a copy first, so an error in any of them leaves the body unchanged.
  Body copy = *b;
  // Wrapped in an optional so that optionalText() can treat null as "clear", which becomes an
  // empty text below.
  std::optional<std::string> description = copy.description;
  bool ok = optionalText(fields, "productName", copy.productName, error) &&
            optionalText(fields, "serial", copy.serial, error) &&
            optionalText(fields, "firmware", copy.firmware, error) &&
            optionalText(fields, "description", description, error) &&
            optionalBool(fields, "afFails", copy.afFails, error) &&
            optionalBool(fields, "silentShutter", copy.silentShutter, error) &&
            optionalBool(fields, "groupIds", copy.groupIds, error) &&
            (!fields.contains("props") || mergeProps(fields["props"], copy, error));
  if (!ok) return false;
  // Only the fields that may be changed are copied back; others in the request, such as "card",
  // have no effect.
  b->productName = copy.productName;
  b->serial = copy.serial;
  b->firmware = copy.firmware;
  b->description = description.value_or("");
  b->afFails = copy.afFails;
  b->silentShutter = copy.silentShutter;
  b->groupIds = copy.groupIds;
  b->props = copy.props;
  return true;
}

std::vector<std::string> ports() {
  Sim& s = S();
  Lock lk(s.m);
  std::vector<std::string> out;
  for (const auto& b : s.bus) out.push_back(b->port);
  return out;
}

std::vector<File> shutter(const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return {};
  // Passing false makes silentShutter irrelevant, and afFails is not consulted on this path at
  // all.
  release(s, b, false);
  return files(b->lastRelease);
}

bool setProperty(std::uint32_t id, std::uint32_t value, const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  // Not noted in propertyWrites(), which lists what the helper sent.
  setPropertyLocked(s, b, id, value);
  return true;
}

bool stateEvent(std::uint32_t event, std::uint32_t data, const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  enqueue(s, Event{Event::Kind::State, b, event, data, nullptr, nullptr});
  return true;
}

bool objectEvent(std::uint32_t event, const std::string& path, const std::string& volume,
                 const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  // Null is an error at this point only when a volume was named; a body without a card may still
  // have the host-only file asked for.
  auto vol = volumeNamed(*b, volume);
  if (!volume.empty() && !vol) {
    if (error) *error = "no volume " + volume;
    return false;
  }
  std::shared_ptr<Node> node;
  if (!path.empty()) {
    node = findFile(*b, path, volume);
    if (!node) {
      if (error) *error = "no item at " + path;
      return false;
    }
    // Uses the file's own volume, which stays null for a host-only file of a body without a card.
    vol = node->volume.lock();
  } else if (!vol) {
    if (error) *error = "the body has no card";
    return false;
  }
  enqueue(s, Event{Event::Kind::Object, b, event, 0, vol, node});
  return true;
}

void fail(const std::string& call, std::uint32_t code, int times) { S().faults.arm(call, code, times); }
json stats() { return S().accounting.stats(); }
std::size_t liveRefs() { return S().accounting.liveRefs(); }
std::size_t badReleases() { return S().accounting.badReleases(); }
std::size_t calls(const std::string& name) { return S().accounting.calls(name); }

void setHoldEvents(bool hold) {
  Sim& s = S();
  Lock lk(s.m);
  // Turning holding on does not interrupt a handler already running. Turning it off wakes the
  // event thread, which then works through what has piled up.
  s.hold = hold;
  s.cv.notify_all();
}

std::size_t pendingEvents() {
  Sim& s = S();
  Lock lk(s.m);
  // An event whose handler is running has already left the queue and is not counted.
  return s.queue.size();
}

bool waitForEvents(std::chrono::milliseconds timeout) {
  Sim& s = S();
  Lock lk(s.m);
  // While events are held the wait ends as soon as no handler runs, and the queue then decides the
  // result, so held events give false at once. Called from a handler on the event thread it can
  // only time out.
  return s.cv.wait_for(lk, timeout, [&] { return (s.queue.empty() || s.hold) && !s.delivering; }) &&
         s.queue.empty();
}

namespace {
// Shared by the readers below. It also finds unplugged bodies and returns a copy made under the
// lock; an unknown body gives an empty value without a reason.
template <typename T, typename Get>
T fromBody(const std::string& port, Get get) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, false, nullptr);
  return b ? get(*b) : T{};
}
}  // namespace

std::vector<Capacity> capacities(const std::string& port) {
  return fromBody<std::vector<Capacity>>(port, [](const Body& b) { return b.capacities; });
}
std::vector<Command> commands(const std::string& port) {
  return fromBody<std::vector<Command>>(port, [](const Body& b) { return b.commands; });
}
std::vector<PropertyWrite> propertyWrites(const std::string& port) {
  return fromBody<std::vector<PropertyWrite>>(port, [](const Body& b) { return b.writes; });
}
std::vector<std::string> downloadCancels(const std::string& port) {
  return fromBody<std::vector<std::string>>(port, [](const Body& b) { return b.cancels; });
}
std::vector<std::string> downloadCompletes(const std::string& port) {
  return fromBody<std::vector<std::string>>(port, [](const Body& b) { return b.completes; });
}
std::vector<std::string> pendingTransfers(const std::string& port) {
  return fromBody<std::vector<std::string>>(port, [](const Body& b) { return pendingPaths(b); });
}
bool sessionOpen(const std::string& port) {
  return fromBody<bool>(port, [](const Body& b) { return b.plugged && b.session; });
}

std::optional<std::uint32_t> property(std::uint32_t id, const std::string& port) {
  return fromBody<std::optional<std::uint32_t>>(port, [id](const Body& b) {
    auto it = b.props.find(id);
    return it == b.props.end() ? std::optional<std::uint32_t>() : it->second;
  });
}

std::vector<File> card(const std::string& port) {
  return fromBody<std::vector<File>>(port, [](const Body& b) {
    std::vector<File> out;
    for (const auto& v : b.volumes) {
      // walkCard() runs per volume, so files come in volume order first.
      std::vector<const Node*> nodes;
      walkCard(*v, *v->root, nodes);
      for (const Node* n : nodes) out.push_back(fileOf(*n));
    }
    return out;
  });
}

std::vector<File> lastRelease(const std::string& port) {
  return fromBody<std::vector<File>>(port, [](const Body& b) { return files(b.lastRelease); });
}

std::vector<File> produced(const std::string& port) {
  return fromBody<std::vector<File>>(port, [](const Body& b) { return files(b.produced); });
}

std::optional<std::string> fileBytes(const std::string& path, const std::string& volume,
                                     const std::string& port) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, false, nullptr);
  if (!b) return std::nullopt;
  auto n = findFile(*b, path, volume);
  if (!n || n->folder) return std::nullopt;
  // Builds the whole content in memory, unlike a download, which writes filler in chunks.
  return contentOf(s, *b, n, n->size);
}

// ---- control ops ----------------------------------------------------------------------------

namespace {

json refuse(const std::string& text) { return sim::errorAnswer(text); }

bool numberField(const json& req, const char* key, std::uint32_t& out, bool required = true) {
  // A missing optional field leaves out at the caller's default, but a field that is present must
  // be a valid number either way.
  if (!req.contains(key)) return !required;
  return readU32(req[key], out);
}

// Collects everything under one lock, so the lists fit together; separate calls to the reading
// functions could see a command between them.
json recordsOf(const std::string& port) {
  Sim& s = S();
  Lock lk(s.m);
  std::string error;
  auto b = findBody(s, port, false, &error);
  if (!b) return refuse(error);
  json caps = json::array(), cmds = json::array(), writes = json::array();
  for (const auto& c : b->capacities)
    caps.push_back({{"freeClusters", c.freeClusters}, {"bytesPerSector", c.bytesPerSector}, {"reset", c.reset}});
  for (const auto& c : b->commands)
    cmds.push_back({{"command", c.command}, {"param", c.param}, {"result", c.result}});
  for (const auto& w : b->writes)
    writes.push_back({{"prop", w.id}, {"value", w.value}, {"result", w.result}});
  return sim::okAnswer({{"capacities", caps},
                        {"commands", cmds},
                        {"propertyWrites", writes},
                        {"cancels", b->cancels},
                        {"completes", b->completes},
                        {"pendingTransfers", pendingPaths(*b)},
                        {"session", b->plugged && b->session}});
}

json nodesOf(const std::string& port, bool last) {
  Sim& s = S();
  Lock lk(s.m);
  std::string error;
  auto b = findBody(s, port, false, &error);
  if (!b) return refuse(error);
  return sim::okAnswer({{"files", filesJson(last ? b->lastRelease : b->produced)}});
}

}  // namespace

// Runs one request. Ops that use the public functions must not hold Sim::m, because those
// functions lock it themselves; the few that lock here work on the body directly.
json control(const json& req) {
  if (!req.is_object() || !req.contains("op") || !req["op"].is_string()) return refuse("bad request");
  const std::string op = req["op"].get<std::string>();
  // Checked first because json's value() throws when the field exists with another type. "path"
  // and "volume" are checked for the same reason below.
  if (req.contains("port") && !req["port"].is_string()) return refuse("\"port\" must be a string");
  const std::string port = req.value("port", "");
  std::string error;
  // error is captured by reference, and the operation has filled it in by the time this runs.
  auto done = [&](bool ok) { return ok ? sim::okAnswer() : refuse(error); };

  if (op == "plug") {
    if (!req.contains("body")) return refuse("plug needs a \"body\"");
    return done(plug(req["body"], &error));
  }
  if (op == "unplug") return done(unplug(port, &error));
  if (op == "powerOff") return done(powerOff(port, &error));
  if (op == "shutter") {
    // Does the release here instead of calling shutter(), because the answer includes each file's
    // "name", which edsim::File lacks.
    Sim& s = S();
    Lock lk(s.m);
    auto b = findBody(s, port, true, &error);
    if (!b) return refuse(error);
    release(s, b, false);
    return sim::okAnswer({{"files", filesJson(b->lastRelease)}});
  }
  if (op == "set") {
    std::uint32_t prop = 0, value = 0;
    if (!numberField(req, "prop", prop) || !numberField(req, "value", value))
      return refuse("set needs numbers \"prop\" and \"value\"");
    return done(setProperty(prop, value, port, &error));
  }
  if (op == "state") {
    std::uint32_t event = 0, data = 0;
    // "data" may be left out and is then 0.
    if (!numberField(req, "event", event) || !numberField(req, "data", data, false))
      return refuse("state needs a number \"event\"");
    return done(stateEvent(event, data, port, &error));
  }
  if (op == "object") {
    std::uint32_t event = 0;
    if (!numberField(req, "event", event)) return refuse("object needs a number \"event\"");
    if ((req.contains("path") && !req["path"].is_string()) ||
        (req.contains("volume") && !req["volume"].is_string()))
      return refuse("\"path\" and \"volume\" must be strings");
    return done(objectEvent(event, req.value("path", ""), req.value("volume", ""), port, &error));
  }
  if (op == "fail") {
    std::uint32_t code = 0, times = 1;
    if (!req.contains("call") || !req["call"].is_string() || !numberField(req, "code", code) ||
        !numberField(req, "times", times, false))
      return refuse("fail needs \"call\" and \"code\"");
    // times is unsigned and the fault table takes an int, so it is capped: 4294967295 becomes
    // 1073741824 and not a negative count.
    edsim::fail(req["call"].get<std::string>(), code, static_cast<int>(std::min<std::uint32_t>(times, 1u << 30)));
    return sim::okAnswer();
  }
  if (op == "stats") return stats();
  if (op == "update") {
    if (!req.contains("fields")) return refuse("update needs \"fields\"");
    return done(update(req["fields"], port, &error));
  }
  if (op == "ports") return sim::okAnswer({{"ports", ports()}});
  if (op == "property") {
    std::uint32_t prop = 0;
    if (!numberField(req, "prop", prop)) return refuse("property needs a number \"prop\"");
    auto v = property(prop, port);
    // An unknown body and a property it does not have give the same answer.
    return v ? sim::okAnswer({{"value", *v}}) : refuse("no such property");
  }
  if (op == "card") {
    Sim& s = S();
    Lock lk(s.m);
    // Also reads the card of a body that has been unplugged.
    auto b = findBody(s, port, false, &error);
    if (!b) return refuse(error);
    json out = json::array();
    for (const auto& v : b->volumes) {
      std::vector<const Node*> nodes;
      walkCard(*v, *v->root, nodes);
      for (const Node* n : nodes) out.push_back(fileJson(*n));
    }
    return sim::okAnswer({{"files", out}});
  }
  if (op == "release") return nodesOf(port, true);
  if (op == "produced") return nodesOf(port, false);
  if (op == "file") {
    if (!req.contains("path") || !req["path"].is_string() ||
        (req.contains("volume") && !req["volume"].is_string()))
      return refuse("file needs a \"path\"");
    auto bytes = fileBytes(req["path"].get<std::string>(), req.value("volume", ""), port);
    if (!bytes) return refuse("no file at " + req["path"].get<std::string>());
    // "size" is the length before encoding; 524288 bytes travel as 699052 base64 characters.
    return sim::okAnswer({{"size", bytes->size()}, {"data", base64(*bytes)}});
  }
  if (op == "records") return recordsOf(port);
  if (op == "hold") {
    if (!req.contains("hold") || !req["hold"].is_boolean()) return refuse("hold needs true or false");
    setHoldEvents(req["hold"].get<bool>());
    return sim::okAnswer();
  }
  return refuse("unknown op " + op);
}

}  // namespace edsim
