// The card: volumes, folders and files, file names, and the bytes of files
// (real JPEG pictures or filler, the most recent kept in a cache).
#include "EdsSimInternal.h"

using namespace edsim::detail;

namespace edsim::detail {

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Only the part after the last dot counts, in upper case and without the dot: IMG_0001.jpg gives
// JPG. A name without a dot gives an empty string.
std::string extensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : upper(name.substr(dot + 1));
}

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
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (name.rfind("IMG_", 0) != 0) return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = 4;
  for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
    n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
    // Checking after each digit keeps a long run of digits from overflowing, and leaves room to
    // add one to the result in 32 bits.
    if (n > 0xFFFFFFF) return std::nullopt;
  }
  // At least one digit is needed, with a dot right after the last: IMG_12.JPG gives 12, while
  // IMG_.JPG, IMG_12a.JPG and IMG_12 give nothing.
  if (i == 4 || i >= name.size() || name[i] != '.') return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::string bodyName(const Body& b) {
  if (b.productName && !b.productName->empty()) return *b.productName;
  return b.description.empty() ? std::string("Canon camera") : b.description;
}

// Deterministic filler bytes for non-JPEG files.
std::string filler(const std::string& seed, std::uint64_t offset, std::size_t n) {
  std::uint64_t x = 1469598103934665603ull;
  // The seed is hashed to one starting number, so the same seed yields the same bytes on each
  // call.
  for (unsigned char c : seed) x = (x ^ c) * 1099511628211ull;
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // Each byte depends on the seed and its absolute position alone, so a file read in pieces
    // matches one read at once: offset 100 with i 0 equals offset 0 with i 100.
    std::uint64_t v = (x + offset + i) * 0x9E3779B97F4A7C15ull;
    // Without this mixing of high bits into low ones, the byte kept would repeat every 256
    // positions.
    v ^= v >> 29;
    out[i] = static_cast<char>(v & 0xFF);
  }
  return out;
}

// Pads a JPEG to exactly `size` bytes with APP15 segments after SOI.
std::optional<std::string> padJpeg(std::string jpeg, std::uint64_t size) {
  if (jpeg.size() > size || jpeg.size() < 4) return std::nullopt;
  std::uint64_t rest = size - jpeg.size();
  // The smallest segment takes 4 bytes, two for the marker and two for the length, so a gap of 1
  // to 3 bytes cannot be filled.
  if (rest > 0 && rest < 4) return std::nullopt;
  std::string segments;
  while (rest > 0) {
    // The length field holds at most 65535 and does not count the two marker bytes, which makes
    // 65537 the largest whole segment.
    std::uint64_t total = std::min<std::uint64_t>(rest, 65537);
    // A full segment must not leave a gap of 1 to 3 bytes. With 65539 to fill, taking 65537 would
    // leave 2, so 65533 is taken and the last segment gets 6.
    if (rest - total > 0 && rest - total < 4) total -= 4;
    std::uint64_t len = total - 2;
    segments += '\xFF';
    segments += '\xEF';
    segments += static_cast<char>((len >> 8) & 0xFF);
    segments += static_cast<char>(len & 0xFF);
    segments.append(static_cast<std::size_t>(total - 4), '\0');
    rest -= total;
  }
  // Position 2 is just behind the two-byte SOI marker, which has to stay first in the file.
  jpeg.insert(2, segments);
  return jpeg;
}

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
  // Sizes are tried from the largest down. A smaller picture is used when the larger one is too
  // long for the file or would leave a gap that padJpeg cannot fill.
  static const int dims[][2] = {{640, 480}, {320, 240}, {96, 72}, {32, 24}};
  for (const auto& d : dims) {
    auto padded = padJpeg(sim::makeJpeg(pictureOf(b, n, d[0], d[1])), size);
    if (padded) return padded;
  }
  return std::nullopt;
}

// With the port in the seed, files of the same path on two bodies get different bytes.
std::string fillerSeed(const Body& b, const Node& node) { return b.port + "|" + node.path; }

constexpr std::size_t kCachedFiles = 16;

// The bytes of a JPEG file (nullptr for other files, whose bytes are filler
// made while writing), kept among the last few in the cache.
std::shared_ptr<const std::string> bytesOf(Sim& s, const Body& b, const std::shared_ptr<Node>& node) {
  // A hit does not move the file back in the queue, so files leave the cache in the order their
  // bytes were made, not last used.
  if (node->data) return node->data;
  // Files from a release carry their picture and get their size from it. Other JPEG names work the
  // other way round: the size is given and a picture is fitted to it.
  if (node->picture) {
    node->data = std::make_shared<const std::string>(sim::makeJpeg(*node->picture));
  } else if (isJpegName(node->name)) {
    auto jpeg = jpegOfSize(b, *node, node->size);
    // A size that no picture fits, such as one of a few bytes, falls back to filler, so the length
    // still matches the node's size.
    node->data = std::make_shared<const std::string>(
        jpeg ? std::move(*jpeg) : filler(fillerSeed(b, *node), 0, static_cast<std::size_t>(node->size)));
  } else {
    return nullptr;
  }
  s.cached.push_back(node);
  while (s.cached.size() > kCachedFiles) {
    // Only the node's own reference is dropped: a caller still holding the bytes keeps them, and
    // the next request makes them again. The file just added is at the back, so its data survives
    // this loop.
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

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    // Empty parts are skipped, so /DCIM//100CANON/ gives DCIM and 100CANON.
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::shared_ptr<Node> childNamed(const Node& folder, const std::string& name) {
  for (const auto& c : folder.children)
    if (c->name == name) return c;
  return nullptr;
}

// The folder at `parts` on the volume, made when missing (nullptr when a
// file is in the way).
std::shared_ptr<Node> ensureFolder(const std::shared_ptr<Volume>& vol,
                                   const std::vector<std::string>& parts) {
  // The walk starts at the root and builds the path without a leading slash, the form the index
  // keys have.
  std::shared_ptr<Node> at = vol->root;
  std::string path;
  for (const auto& part : parts) {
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
      // A new folder goes into both the parent's children and the index; with only one of them,
      // either listings or path lookups would miss it.
      at->children.push_back(next);
      vol->index[path] = next;
    } else if (!next->folder) {
      // Folders made earlier in the walk stay on the card.
      return nullptr;
    }
    at = next;
  }
  return at;
}

// Index keys made here carry no trailing slash, so DCIM/ is looked up as DCIM.
std::shared_ptr<Node> findOnCard(const Volume& vol, std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto it = vol.index.find(path);
  return it == vol.index.end() ? nullptr : it->second;
}

std::shared_ptr<Volume> volumeNamed(const Body& b, const std::string& label) {
  if (b.volumes.empty()) return nullptr;
  // An empty label means the first volume, while an unknown one gives nullptr instead of falling
  // back.
  if (label.empty()) return b.volumes.front();
  for (const auto& v : b.volumes)
    if (v->label == label) return v;
  return nullptr;
}

// A card or host-only file by path (volume empty: the first).
std::shared_ptr<Node> findFile(const Body& b, const std::string& path, const std::string& label) {
  auto vol = volumeNamed(b, label);
  if (vol) {
    if (auto n = findOnCard(*vol, path)) return n;
  }
  // Host-only files are searched only after the card, newest first, so the latest of two equal
  // paths wins. When a label is given, a file shot without a card cannot match, because it has no
  // volume.
  for (auto it = b.hostOnly.rbegin(); it != b.hostOnly.rend(); ++it) {
    auto v = (*it)->volume.lock();
    if ((*it)->path == path && (label.empty() || (v && v->label == label))) return *it;
  }
  return nullptr;
}

// Files are listed depth first in child order, and folders themselves are left out. The pointers
// do not own their nodes, so they must not be used after the card can change.
void walkCard(const Volume& vol, const Node& folder, std::vector<const Node*>& out) {
  for (const auto& c : folder.children) {
    if (c->folder) walkCard(vol, *c, out);
    else out.push_back(c.get());
  }
}

std::uint64_t usedBytes(const Node& folder) {
  std::uint64_t n = 0;
  for (const auto& c : folder.children) n += c->folder ? usedBytes(*c) : c->size;
  return n;
}

// The result is a copy that stays valid once the node is gone. Its volume is empty for a file made
// without a card or whose volume no longer exists.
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

json fileJson(const Node& n) {
  edsim::File f = fileOf(n);
  return {{"volume", f.volume}, {"path", f.path},     {"name", n.name},
          {"size", f.size},     {"group", f.group},   {"format", f.format},
          {"time", f.time},     {"onCard", f.onCard}};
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

// Only the record of files made is searched, so a file dropped by forgetOldFiles is no longer
// listed even if its transfer never finished.
std::vector<std::string> pendingPaths(const Body& b) {
  std::vector<std::string> out;
  for (const auto& n : b.produced)
    if (n->transferPending) out.push_back(n->path);
  return out;
}

}  // namespace edsim::detail

extern "C" {

EdsError EdsGetVolumeInfo(EdsVolumeRef ref, EdsVolumeInfo* info) {
  return cardCall("EdsGetVolumeInfo", ref, Kind::Volume, info != nullptr, [&](Handle& h) -> EdsError {
    std::memset(info, 0, sizeof *info);
    info->storageType = 2;
    info->access = 2;
    info->maxCapacity = kVolumeCapacity;
    std::uint64_t used = usedBytes(*h.volume->root);
    // The comparison keeps the unsigned subtraction from wrapping to a huge value when the files
    // add up to more than the capacity.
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
    // Folders report a size of 0; the bytes of their files count only in the volume's used space.
    info->size = n.folder ? 0 : n.size;
    info->isFolder = n.folder ? 1 : 0;
    info->groupID = n.group;
    copyText(info->szFileName, sizeof info->szFileName, n.name);
    info->format = n.format;
    info->dateTime = n.time;
    return EDS_ERR_OK;
  });
}

}  // extern "C"

namespace edsim {

std::vector<File> card(const std::string& port) {
  return fromBody<std::vector<File>>(port, [](const Body& b) {
    std::vector<File> out;
    for (const auto& v : b.volumes) {
      std::vector<const Node*> nodes;
      walkCard(*v, *v->root, nodes);
      // Nodes are turned into copies inside the callback, so no bare pointer leaves it. Host-only
      // files do not appear, as they are not in a folder's children.
      for (const Node* n : nodes) out.push_back(fileOf(*n));
    }
    return out;
  });
}

std::optional<std::string> fileBytes(const std::string& path, const std::string& volume,
                                     const std::string& port) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, false, nullptr);
  if (!b) return std::nullopt;
  auto n = findFile(*b, path, volume);
  // A folder has no bytes, so it is answered like a missing file. An empty file gives an empty
  // string instead, which lets callers tell the two apart.
  if (!n || n->folder) return std::nullopt;
  return contentOf(s, *b, n, n->size);
}

}  // namespace edsim
