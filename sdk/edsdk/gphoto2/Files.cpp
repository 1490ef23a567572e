// The card and the host's RAM: the listing built at session open and kept
// up by file events, the spool of photos captured into the host's RAM, file
// streams and downloads.
//
// A card file is read with gp_camera_file_get into a CameraFile backed by
// the layer's own writer, which keeps its own error: libgphoto2 turns a
// failed write into -7 for a small file and ignores it for a large one, and
// its -35 also means a failed USB write. A RAM capture is fetched by
// libgphoto2 inside its event wait; the thread copies it into the spool
// (flushed, under a name never used before), frees libgphoto2's copy and
// only then tells Ebbrin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Internal.h"

namespace edgp {

namespace {

// These values go out unchanged as EdsDirectoryItemInfo's format; a folder reports 0x3001 there
// instead.
constexpr std::uint32_t kFormatOther = 0x3000;
constexpr std::uint32_t kFormatJpeg = 0x3801;
constexpr std::uint32_t kFormatRaw = 0xB108;
constexpr std::uint32_t kFormatHeif = 0xB10B;

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string extensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : upper(name.substr(dot + 1));
}

// "IMG_0001.CR3" gives "IMG_0001". Without a dot rfind returns npos, and substr then keeps the
// whole name.
std::string baseOf(const std::string& name) { return name.substr(0, name.rfind('.')); }

// The format from libgphoto2's MIME type or, where it has none (it knows no
// HEIF), the extension.
std::uint32_t formatOf(const std::string& mime, const std::string& name) {
  if (mime == "image/jpeg") return kFormatJpeg;
  if (mime == "image/x-canon-cr2" || mime == "image/x-canon-cr3") return kFormatRaw;
  const std::string ext = extensionOf(name);
  if (ext == "JPG" || ext == "JPEG") return kFormatJpeg;
  if (ext == "CR2" || ext == "CR3") return kFormatRaw;
  if (ext == "HIF" || ext == "HEIF" || ext == "HEIC") return kFormatHeif;
  return kFormatOther;
}

// What a RAM capture holds, by its first bytes (libgphoto2 names HEIF .jpg).
std::pair<std::uint32_t, const char*> contentOf(const std::string& head) {
  if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xFF &&
      static_cast<unsigned char>(head[1]) == 0xD8)
    return {kFormatJpeg, "JPG"};
  // An ISO media file starts with a four-byte box size, then "ftyp", then a four-byte brand, so 12
  // bytes are needed. Brand "crx " means CR3; any other brand is taken as HEIF.
  if (head.size() >= 12 && head.compare(4, 4, "ftyp") == 0) {
    const std::string brand = head.substr(8, 4);
    if (brand == "crx ") return {kFormatRaw, "CR3"};
    return {kFormatHeif, "HIF"};
  }
  // A CR2 is a little-endian TIFF ("II") with "CR" at offset 8, so at least 10 bytes must be
  // there.
  if (head.size() >= 10 && head.compare(0, 2, "II") == 0 && head.compare(8, 2, "CR") == 0)
    return {kFormatRaw, "CR2"};
  return {kFormatOther, "BIN"};
}

// The layer's writer behind a CameraFile: into a descriptor, keeping its own
// error whatever libgphoto2 makes of it.
struct Writer {
  // Borrowed: neither the writer nor fetch closes it. The spool code or the stream handle does.
  int fd = -1;
  std::uint64_t written = 0;
  // Bytes past the limit are dropped and still reported as written, so a shortened download does
  // not look like an error to libgphoto2.
  std::uint64_t limit = UINT64_MAX;
  int error = 0;  // errno of the first failed write
};

int writerSize(void*, uint64_t* size) {
  *size = 0;
  return GP_OK;
}

int writerRead(void*, unsigned char*, uint64_t* len) {
  *len = 0;
  return GP_ERROR_NOT_SUPPORTED;
}

// Once a write has failed, every later call is refused before it touches the descriptor. That
// keeps the first errno in place and puts no data after a gap.
int writerWrite(void* priv, unsigned char* data, uint64_t* len) {
  auto* w = static_cast<Writer*>(priv);
  if (w->error) return GP_ERROR_OS_FAILURE;
  // With limit 100, written 90 and 20 bytes offered, only 10 are written. The inner min keeps the
  // subtraction from wrapping should written ever pass limit.
  std::uint64_t left = std::min<std::uint64_t>(*len, w->limit - std::min(w->limit, w->written));
  const unsigned char* at = data;
  while (left > 0) {
    const ssize_t n = ::write(w->fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno. It is taken as a full disk, since looping on it
      // might not end.
      w->error = n < 0 ? errno : ENOSPC;
      return w->error == ENOSPC ? GP_ERROR_NO_SPACE : GP_ERROR_OS_FAILURE;
    }
    at += n;
    left -= static_cast<std::uint64_t>(n);
    w->written += static_cast<std::uint64_t>(n);
  }
  return GP_OK;
}

// One table serves every fetch, because the state of a transfer lives in the Writer passed as
// priv.
CameraFileHandler kWriter = {writerSize, writerRead, writerWrite};

// Reads a camera file into `fd` through the layer's writer.
int fetch(Layer& l, Body& b, const std::string& folder, const std::string& name, Writer& w) {
  // The CameraFile keeps a pointer to w, so w must outlive it; freeing the file before returning
  // ensures that. Callers have to check w.error as well as the returned code.
  CameraFile* file = newFileFromHandler(&kWriter, &w);
  if (!file) return GP_ERROR_NO_MEMORY;
  bulkCall();
  const int r = GP(gp_camera_file_get, b.camera, folder.c_str(), name.c_str(), GP_FILE_TYPE_NORMAL,
                   file, l.context);
  freeFile(file);
  return r;
}

// Asks the camera about one file and builds its node. If the camera gives no info, the node is
// still made, with its format taken from the extension. The caller sets parent and volume.
std::shared_ptr<Node> fileNode(Layer& l, Body& b, const std::string& folder,
                               const std::string& name) {
  CameraFileInfo info{};
  auto node = std::make_shared<Node>();
  node->folder = folder;
  node->name = name;
  if (GP(gp_camera_file_get_info, b.camera, folder.c_str(), name.c_str(), &info, l.context) ==
      GP_OK) {
    // A field of the info struct means something only when its flag is set; otherwise the node
    // keeps its default.
    if (info.file.fields & GP_FILE_INFO_SIZE) node->size = info.file.size;
    if (info.file.fields & GP_FILE_INFO_MTIME) node->time = static_cast<std::uint32_t>(info.file.mtime);
    node->format = formatOf(info.file.fields & GP_FILE_INFO_TYPE ? info.file.type : "", name);
  } else {
    node->format = formatOf("", name);
  }
  // The files of one release share their base name on the card.
  auto [at, fresh] = b.groupOfBase.emplace(folder + "/" + baseOf(name), b.nextGroup);
  // emplace leaves an existing entry alone: IMG_0001.JPG after IMG_0001.CR3 in the same folder
  // gets the same group, and the counter moves only for a new base name.
  if (fresh) ++b.nextGroup;
  node->group = at->second;
  return node;
}

// Lists the subfolders or the files of a folder. A failed listing gives an empty result, so
// callers cannot tell it from an empty folder.
std::vector<std::string> names(Layer& l, Body& b, const std::string& folder, bool folders) {
  std::vector<std::string> out;
  CameraList* list = newList();
  if (!list) return out;
  const int r = folders ? GP(gp_camera_folder_list_folders, b.camera, folder.c_str(), list, l.context)
                        : GP(gp_camera_folder_list_files, b.camera, folder.c_str(), list, l.context);
  if (r == GP_OK) {
    const int n = GP(gp_list_count, list);
    for (int i = 0; i < n; ++i) {
      const char* name = nullptr;
      // The list owns the characters, so each name is copied before freeList.
      if (GP(gp_list_get_name, list, i, &name) == GP_OK && name) out.emplace_back(name);
    }
  }
  freeList(list);
  return out;
}

std::string join(const std::string& folder, const std::string& name) {
  // The root already ends in a slash: "/" and "DCIM" give "/DCIM", not "//DCIM".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Fills the tree depth first, subfolders before files. It runs without the lock, which works
// because listCard publishes the volumes only after the walk.
void walk(Layer& l, Body& b, const std::shared_ptr<Volume>& volume, const std::shared_ptr<Node>& into,
          const std::string& folder, int depth) {
  // The volume's base is depth 0, so levels 0 to 8 are listed. A folder found at level 8 still
  // gets a node but stays without children.
  if (depth > 8) return;
  for (const std::string& name : names(l, b, folder, true)) {
    auto node = std::make_shared<Node>();
    node->folder = folder;
    node->name = name;
    node->isFolder = true;
    // parent is a weak pointer, as the lock() in folderAdded shows. Ownership runs from parent to
    // child, so the two do not keep each other alive.
    node->parent = into;
    node->volume = volume;
    walk(l, b, volume, node, join(folder, name), depth + 1);
    into->children.push_back(node);
  }
  for (const std::string& name : names(l, b, folder, false)) {
    auto node = fileNode(l, b, folder, name);
    node->parent = into;
    node->volume = volume;
    into->children.push_back(node);
  }
}

// The folder node for a libgphoto2 folder on a volume, made where missing.
std::shared_ptr<Node> folderNode(const std::shared_ptr<Volume>& volume, const std::string& folder) {
  std::shared_ptr<Node> at = volume->root;
  std::string path = volume->base;
  // The walk starts behind the base: for base "/store_1" and folder "/store_1/DCIM/100CANON" the
  // parts are DCIM, then 100CANON. The folder must therefore lie under this volume, and the caller
  // must hold l.m because children may be added.
  std::size_t from = volume->base.size();
  while (from < folder.size()) {
    if (folder[from] == '/') {
      ++from;
      continue;
    }
    // For the last part find returns npos, which min turns into the end of the string.
    const std::size_t end = std::min(folder.find('/', from), folder.size());
    const std::string part = folder.substr(from, end - from);
    std::shared_ptr<Node> next;
    for (const auto& child : at->children)
      if (child->isFolder && child->name == part) next = child;
    if (!next) {
      next = std::make_shared<Node>();
      // As in walk, folder holds the parent's path and name the last part; join puts them together
      // again.
      next->folder = path;
      next->name = part;
      next->isFolder = true;
      next->parent = at;
      next->volume = volume;
      at->children.push_back(next);
    }
    path = join(path, part);
    at = next;
    from = end;
  }
  return at;
}

// The base must match up to a slash or the end of the folder, so "/store_1" does not claim
// "/store_10/DCIM". Both callers hold l.m while the volumes are searched.
std::shared_ptr<Volume> volumeFor(Body& b, const std::string& folder) {
  for (const auto& v : b.volumes)
    if (folder.compare(0, v->base.size(), v->base) == 0 &&
        (folder.size() == v->base.size() || folder[v->base.size()] == '/'))
      return v;
  return nullptr;
}

bool flushWhole(int fd) { return ::fsync(fd) == 0; }

// Fetches one RAM capture into a spool file, builds a host-only node for it and queues the
// transfer request. On failure the spool file is removed and no event is queued.
void spoolCapture(Layer& l, const std::shared_ptr<Body>& b, const std::string& name) {
  std::string path;
  int fd = -1;
  std::uint64_t counter = 0;
  {
    Lock lk(l.m);
    // O_EXCL refuses a name that exists, and the next try takes the next counter. After 100
    // failures fd is still -1 and the capture ends in the failure branch below.
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
      counter = ++l.spoolCounter;
      path = l.spoolDir + "/ebbrin-gphoto2-" + std::to_string(::getpid()) + "-" +
             std::to_string(l.startedAt) + "-" + std::to_string(counter);
      fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    }
  }
  Writer w;
  w.fd = fd;
  // The lock has been released by now, so other SDK calls need not wait for the USB transfer.
  const int r = fd >= 0 ? fetch(l, *b, "/", name, w) : GP_ERROR_OS_FAILURE;
  // libgphoto2's own copy goes whatever became of ours.
  GP(gp_camera_file_delete, b->camera, "/", name.c_str(), l.context);
  // The order matters: with no spool file r is already an error, so flushWhole is not reached with
  // fd -1.
  if (r != GP_OK || w.error || !flushWhole(fd)) {
    forwardLog("gphoto2 layer: a photo captured into the host's RAM could not be kept: " +
               std::string(w.error ? std::strerror(w.error) : gp_result_as_string(r)));
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    return;
  }
  // 16 bytes cover the 12 that contentOf looks at. If the read fails, the head is empty and the
  // file is named .BIN.
  char head[16] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  const auto [format, ext] = contentOf(std::string(head, got > 0 ? static_cast<std::size_t>(got) : 0));

  auto node = std::make_shared<Node>();
  node->folder = "/";
  char shown[64];
  // Counter 7 with a JPEG gives "CAPT", the start time, then "_0007.JPG". Using the spool's
  // counter keeps names apart within one run.
  std::snprintf(shown, sizeof shown, "CAPT%lld_%04llu.%s", static_cast<long long>(l.startedAt),
                static_cast<unsigned long long>(counter), ext);
  node->name = shown;
  // The bytes really written, not a size the camera reported; EdsDownload checks requests against
  // this.
  node->size = w.written;
  node->format = format;
  node->time = static_cast<std::uint32_t>(std::time(nullptr));
  node->spool = path;
  node->hostOnly = true;
  // The files of one press (or one body release) share a group.
  if (b->ramGroup == 0) b->ramGroup = b->nextGroup++;
  // Zero means no group is open. The first file takes the next number, and later ones share it
  // until ramGroup is zero again.
  node->group = b->ramGroup;

  Lock lk(l.m);
  // Recorded so that dropSpool can delete the file if no transfer ever ends for it.
  b->spoolPaths.push_back(path);
  std::shared_ptr<Volume> volume = b->volumes.empty() ? nullptr : b->volumes.front();
  if (volume) {
    node->volume = volume;
    node->parent = volume->root;  // not among its children: the card never had it
  }
  // Queued last, when the file is complete and the node filled in. With no volume the event still
  // carries the node, from which prepare makes an item handle.
  enqueue(l, Event{Event::Kind::Object, b, kEdsObjectEvent_DirItemRequestTransfer, 0, volume, node});
}

}  // namespace

// Builds the whole listing aside, then swaps it in under the lock, so a reader sees the old tree
// or the new one but not a half-built one. If the storage query fails, the body ends up with no
// volumes.
void listCard(Layer& l, const std::shared_ptr<Body>& b) {
  CameraStorageInformation* info = nullptr;
  int n = 0;
  std::vector<std::shared_ptr<Volume>> volumes;
  if (GP(gp_camera_get_storageinfo, b->camera, &info, &n, l.context) == GP_OK && info) {
    for (int i = 0; i < n; ++i) {
      auto v = std::make_shared<Volume>();
      v->base = info[i].fields & GP_STORAGEINFO_BASE ? info[i].basedir : "/";
      v->label = info[i].fields & GP_STORAGEINFO_LABEL ? info[i].label : "";
      // The description stands in only when there is no label or an empty one.
      if (v->label.empty() && (info[i].fields & GP_STORAGEINFO_DESCRIPTION)) v->label = info[i].description;
      // libgphoto2 counts in units of 1024 bytes: 1000 becomes 1,024,000 bytes.
      v->capacity = info[i].capacitykbytes * 1024;
      v->freeBytes = info[i].freekbytes * 1024;
      v->access = info[i].access == GP_STORAGEINFO_AC_READWRITE ? 2 : 0;
      volumes.push_back(v);
    }
  }
  // libgphoto2 allocates the array and leaves freeing it to the caller; free accepts null when the
  // call gave none.
  std::free(info);
  for (const auto& v : volumes) walk(l, *b, v, v->root, v->base, 0);
  Lock lk(l.m);
  b->volumes = std::move(volumes);
}

void fileAdded(Layer& l, const std::shared_ptr<Body>& b, const std::string& folder,
               const std::string& name) {
  // A file reported in the root is a capture held in RAM; a card file comes with a folder under
  // some volume's base.
  if (folder == "/") {
    spoolCapture(l, b, name);
    return;
  }
  std::shared_ptr<Volume> volume;
  {
    Lock lk(l.m);
    // The shared pointer keeps the volume alive after the lock is dropped for the camera call
    // below.
    volume = volumeFor(*b, folder);
  }
  if (!volume) {
    forwardLog("gphoto2 layer: a new file outside every volume: " + join(folder, name));
    return;
  }
  // This asks the camera, so it runs before the lock is taken. For a file already in the tree the
  // new node is simply discarded.
  auto node = fileNode(l, *b, folder, name);
  Lock lk(l.m);
  auto parent = folderNode(volume, folder);
  for (const auto& c : parent->children)
    if (!c->isFolder && c->name == name) return;  // known already
  node->parent = parent;
  node->volume = volume;
  parent->children.push_back(node);
  // When photos are saved to both places the host still has to fetch its copy, so the event asks
  // for a transfer instead of only announcing the file.
  const std::uint32_t event = b->saveTo == kEdsSaveTo_Both ? kEdsObjectEvent_DirItemRequestTransfer
                                                           : kEdsObjectEvent_DirItemCreated;
  enqueue(l, Event{Event::Kind::Object, b, event, 0, volume, node});
}

void folderAdded(Layer& l, const std::shared_ptr<Body>& b, const std::string& folder,
                 const std::string& name) {
  Lock lk(l.m);
  auto volume = volumeFor(*b, folder);
  if (!volume) return;
  // Looking the folder up also creates it, along with any missing folder above it.
  auto node = folderNode(volume, join(folder, name));
  auto parent = node->parent.lock();
  // The event is about the folder that changed, not the new one: for DCIM/101CANON it carries
  // DCIM. A null node, for a folder directly under the root, makes prepare hand out a volume
  // handle.
  enqueue(l, Event{Event::Kind::Object, b, kEdsObjectEvent_FolderUpdateItems, 0, volume,
                   parent && parent != volume->root ? parent : nullptr});
}

// Takes the list under the lock and deletes the files outside it. Paths that endTransfer has
// handled are no longer in the list.
void dropSpool(Layer& l, Body& b) {
  std::vector<std::string> paths;
  {
    Lock lk(l.m);
    paths.swap(b.spoolPaths);
  }
  for (const auto& p : paths) ::unlink(p.c_str());
}

}  // namespace edgp

using namespace edgp;

extern "C" {

EdsError EdsGetVolumeInfo(EdsVolumeRef ref, EdsVolumeInfo* info) {
  if (!info) return EDS_ERR_INVALID_PARAMETER;
  Layer& l = L();
  Lock lk(l.m);
  Handle* h = nullptr;
  if (EdsError e = cardOf(l, ref, h)) return e;
  if (h->kind != Kind::Volume) return EDS_ERR_INVALID_PARAMETER;
  // Zeroing the struct first means that fields not set below do not hand the caller leftover
  // memory.
  std::memset(info, 0, sizeof *info);
  info->storageType = 2;
  info->access = h->volume->access;
  info->maxCapacity = h->volume->capacity;
  info->freeSpaceInBytes = h->volume->freeBytes;
  copyText(info->szVolumeLabel, sizeof info->szVolumeLabel, h->volume->label);
  return EDS_ERR_OK;
}

EdsError EdsGetDirectoryItemInfo(EdsDirectoryItemRef ref, EdsDirectoryItemInfo* info) {
  if (!info) return EDS_ERR_INVALID_PARAMETER;
  Layer& l = L();
  Lock lk(l.m);
  Handle* h = nullptr;
  if (EdsError e = cardOf(l, ref, h)) return e;
  if (h->kind != Kind::Item) return EDS_ERR_INVALID_PARAMETER;
  // The reference stays valid because the live handle holds the node and the lock is kept to the
  // end.
  const Node& n = *h->node;
  std::memset(info, 0, sizeof *info);
  info->size = n.isFolder ? 0 : n.size;
  info->isFolder = n.isFolder ? 1 : 0;
  info->groupID = n.group;
  copyText(info->szFileName, sizeof info->szFileName, n.name);
  info->format = n.isFolder ? 0x3001 : n.format;
  info->dateTime = n.time;
  return EDS_ERR_OK;
}

EdsError EdsCreateFileStream(const EdsChar* path, EdsFileCreateDisposition disposition,
                             EdsAccess access, EdsStreamRef* out) {
  // The file is opened before the lock is taken. From then on the descriptor belongs to the stream
  // handle, and dropHandle closes it.
  return edscommon::createFileStream<Handle>(L(), path, disposition, access, out);
}

// Copies what it needs under the lock, then moves the data without it. The shared pointers keep
// body and node alive, but fd is only borrowed: the caller must not release the stream before this
// returns.
EdsError EdsDownload(EdsDirectoryItemRef ref, EdsUInt64 size, EdsStreamRef stream) {
  Layer& l = L();
  std::shared_ptr<Body> b;
  std::shared_ptr<Node> node;
  std::string spool;
  int fd = -1;
  {
    Lock lk(l.m);
    Handle* item = nullptr;
    if (EdsError e = cardOf(l, ref, item)) return e;
    if (item->kind != Kind::Item || item->node->isFolder) return EDS_ERR_INVALID_PARAMETER;
    Handle* out = lookup(l, stream);
    if (!out) return EDS_ERR_INVALID_HANDLE;
    // A size below the file's is allowed and yields only its first bytes; a larger one is refused.
    if (out->kind != Kind::Stream || out->fd < 0 || size > item->node->size)
      return EDS_ERR_INVALID_PARAMETER;
    b = item->body;
    node = item->node;
    spool = node->spool;
    fd = out->fd;
  }
  if (node->hostOnly) {
    // From the spool: no libgphoto2 call.
    const int in = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return EDS_ERR_FILE_IO_ERROR;
    std::vector<char> buffer(1 << 20);
    std::uint64_t left = size;
    EdsError e = EDS_ERR_OK;
    while (left > 0 && e == EDS_ERR_OK) {
      // Reads at most 1 MiB at a time and not past size: 2.5 MiB takes at least three reads, the
      // last one cut to what is left.
      const ssize_t n = ::read(in, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      // A spool file that ends before size bytes were read counts as an error, like a failed read.
      if (n <= 0) {
        e = EDS_ERR_FILE_IO_ERROR;
        break;
      }
      // A fresh Writer for each chunk is enough, since the descriptor's own offset carries the
      // position forward.
      Writer w;
      w.fd = fd;
      auto len = static_cast<uint64_t>(n);
      if (writerWrite(&w, reinterpret_cast<unsigned char*>(buffer.data()), &len) != GP_OK)
        e = EDS_ERR_FILE_WRITE_ERROR;
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(in);
    return e;
  }
  return runOnThread([&l, b, node, fd, size]() -> EdsError {
    // Checked inside the task, because the body may have lost its camera between the lookup and
    // this point.
    if (!b->camera) return EDS_ERR_COMM_DISCONNECTED;
    Writer w;
    w.fd = fd;
    // libgphoto2 delivers the whole file, and the writer drops what lies beyond the requested
    // size.
    w.limit = size;
    const int r = fetch(l, *b, node->folder, node->name, w);
    // The writer's own error first: libgphoto2 may report it as -7 or not at all.
    if (w.error) return EDS_ERR_FILE_WRITE_ERROR;
    if (r != GP_OK) return failure(l, b, r);
    // Catches a transfer that reported success but delivered fewer bytes than asked for.
    if (w.written < size) return EDS_ERR_FILE_IO_ERROR;
    return EDS_ERR_OK;
  });
}

// A RAM capture's spool copy goes once Ebbrin has it or declines it; a card
// file needs nothing (the body wants no transfer-complete for it).
static EdsError endTransfer(EdsDirectoryItemRef ref) {
  Layer& l = L();
  std::string spool;
  {
    Lock lk(l.m);
    Handle* item = nullptr;
    if (EdsError e = cardOf(l, ref, item)) return e;
    if (item->kind != Kind::Item || item->node->isFolder) return EDS_ERR_INVALID_PARAMETER;
    // The swap empties the node's path, so a second call finds nothing to delete. After this a
    // download of the same capture fails, as its spool file can no longer be opened.
    spool.swap(item->node->spool);
    std::erase(item->body->spoolPaths, spool);
  }
  if (!spool.empty()) ::unlink(spool.c_str());
  return EDS_ERR_OK;
}

// Finishing and declining end alike: the spool copy goes either way, so a declined capture cannot
// be downloaded later.
EdsError EdsDownloadComplete(EdsDirectoryItemRef ref) { return endTransfer(ref); }
EdsError EdsDownloadCancel(EdsDirectoryItemRef ref) { return endTransfer(ref); }

}  // extern "C"
