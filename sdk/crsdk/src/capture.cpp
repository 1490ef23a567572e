// Shutter releases and the files they deliver into the save directory.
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

// Only the low 16 bits choose the files. 3 yields two files from one release, the .ARW first; a
// value not listed yields a single .JPG.
std::vector<std::string> extensionsFor(std::uint64_t fileType) {
  switch (fileType & 0xFFFF) {
    case 2:
    case 4:
      return {".ARW"};
    case 3:
      return {".ARW", ".JPG"};
    case 5:
      return {".HIF"};
    default:
      return {".JPG"};
  }
}

// The content depends only on name and frame, so it can be predicted. For "DSC00001.ARW" and frame
// 1 the header takes 20 bytes, and the next byte is (20 * 131 + 1) & 0xFF = 61.
std::string filler(const std::string& name, std::uint64_t frame) {
  std::string out = "SIMRAW " + name + "\n";
  out.reserve(kRawFillerBytes);
  for (std::size_t i = out.size(); i < kRawFillerBytes; ++i)
    out.push_back(static_cast<char>((i * 131 + frame) & 0xFF));
  return out;
}

// Writes a new file (never replacing one) into `dir`; on a name clash tries
// base_1.ext, base_2.ext, ... Returns the name used, or nullopt.
std::optional<std::string> writeNewFile(const std::string& dir, const std::string& base,
                                        const std::string& ext, const std::string& bytes,
                                        std::string* path) {
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (int k = 0; k < 1000; ++k) {
    std::string name = k == 0 ? base + ext : base + "_" + std::to_string(k) + ext;
    std::string p = prefix + name;
    // O_EXCL makes the check for an existing name and the creation one step, so a file that
    // appears in between is not overwritten.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next suffix, up to _999; any other error would hit the
      // next name too and ends the attempt.
      if (errno == EEXIST) continue;
      std::fprintf(stderr, "crsdk stand-in: cannot write %s: %s\n", p.c_str(),
                   std::strerror(errno));
      return std::nullopt;
    }
    std::size_t done = 0;
    bool ok = true;
    // write() may take fewer bytes than asked or be interrupted by a signal, so it continues from
    // `done`.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // close() can be the first to report a failed write. In that case too the file is removed, so
    // no truncated image stays under a finished name.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "crsdk stand-in: cannot write %s\n", p.c_str());
      ::unlink(p.c_str());
      return std::nullopt;
    }
    *path = p;
    return name;
  }
  return std::nullopt;
}

}  // namespace

// The release fires on Up, and only after a Down on the same session. An Up without a press still
// answers success but takes no picture, and a repeated Down changes nothing.
CrError Simulator::sendCommand(CrDeviceHandle handle, std::uint32_t command, std::uint32_t param) {
  return connectedCall("SendCommand", handle, true, [&](Session& s, Body& b) -> CrError {
    if (command != CrCommandId_Release) return CrError_NotSupported;
    if (param == CrCommandParam_Down) {
      s.pressed = true;
    } else if (param == CrCommandParam_Up) {
      if (s.pressed) {
        s.pressed = false;
        releaseLocked(b, true);
      }
    } else {
      return CrError_InvalidParameter;
    }
    return CrError_None;
  });
}

CrError Simulator::setSaveInfo(CrDeviceHandle handle, const char* path, const char* prefix,
                               std::int32_t startNumber) {
  return connectedCall("SetSaveInfo", handle, path != nullptr, [&](Session& s, Body& b) -> CrError {
    s.saveInfo = SaveInfo{path, prefix ? prefix : "", startNumber};
    // The counter belongs to the body, not the session, so it carries over to later sessions. Zero
    // or a negative number leaves it as it is.
    if (startNumber > 0)
      b.nextFrame = std::min<std::uint64_t>(static_cast<std::uint64_t>(startNumber), kMaxFrame);
    return CrError_None;
  });
}

// The caller holds m_. Each release uses up a frame number and is recorded, even when no session
// is there to receive its files.
void Simulator::releaseLocked(Body& b, bool byHost) {
  if (b.frames) b.frames->blackOut(sim::liveNow());
  const std::uint64_t frame = b.nextFrame;
  // Wraps to 1, not 0, after kMaxFrame.
  b.nextFrame = frame >= kMaxFrame ? 1 : frame + 1;
  auto prop = [&](std::uint32_t code) -> std::optional<std::uint64_t> {
    auto it = b.props.find(code);
    if (it == b.props.end()) return std::nullopt;
    return it->second;
  };
  Session* s = openSessionLocked(b);
  // A session that is not connected counts as none: nothing is delivered and its prefix is not
  // used.
  if (s && s->state != SessionState::Connected) s = nullptr;
  // A body without this property gives 0, which matches neither host destination, so its files are
  // recorded but not written.
  const std::uint64_t dest = prop(CrDeviceProperty_StillImageStoreDestination).value_or(0) & 0xFFFF;
  const bool deliver = s && s->saveInfo && b.plugged &&
                       (dest == CrStillImageStoreDestination_HostPC ||
                        dest == CrStillImageStoreDestination_HostPCAndMemoryCard);
  std::string prefix = "DSC";
  if (s && s->saveInfo && !s->saveInfo->prefix.empty()) prefix = s->saveInfo->prefix;
  char number[24];
  // Pads to at least five digits: frame 7 with the default prefix gives "DSC00007". The buffer
  // holds the 20 digits of the largest 64-bit number.
  std::snprintf(number, sizeof number, "%05llu", static_cast<unsigned long long>(frame));
  const std::string base = prefix + number;

  Release rel;
  rel.bodyId = b.id;
  rel.frame = frame;
  rel.byHost = byHost;
  // Queued ahead of the files, so the warning arrives before the first OnCompleteDownload, and
  // once per release even when two files follow.
  if (deliver)
    queueLocked(s->handle, EventKind::Other,
                [](IDeviceCallback* cb) { cb->OnWarning(CrWarning_ShutterFired); });
  for (const std::string& ext : extensionsFor(prop(CrDeviceProperty_FileType).value_or(1))) {
    ProducedFile f;
    f.name = base + ext;
    if (ext == ".JPG") {
      sim::JpegSpec spec;
      spec.body = b.name.value_or("Sony camera");
      spec.frame = frame;
      spec.time = static_cast<std::int64_t>(std::time(nullptr));
      if (b.jpegBytes) sim::fitTo(spec, b.jpegBytes);
      f.bytes = sim::makeJpeg(spec);
    } else {
      f.bytes = filler(f.name, frame);
    }
    if (deliver) {
      std::string path;
      // On a failed write the file stays in the record with an empty path and no download is
      // announced. On a name clash the record takes the suffixed name.
      if (auto name = writeNewFile(s->saveInfo->path, base, ext, f.bytes, &path)) {
        f.name = *name;
        f.path = path;
        // The lambda runs after this function has returned, so it owns its copy of the path; the
        // inner copy gives the callback the writable char* it asks for.
        queueLocked(s->handle, EventKind::Other, [path](IDeviceCallback* cb) {
          std::string p = path;
          cb->OnCompleteDownload(p.data(), 0);
        });
      }
    }
    rel.files.push_back(std::move(f));
  }
  releases_.push_back(std::move(rel));
  // Drops the oldest record, so the list stays bounded and in order.
  if (releases_.size() > kKeepReleases) releases_.erase(releases_.begin());
}

bool Simulator::shutter(const std::string& id, std::string* error) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = pluggedBodyLocked(id, error);
  if (!b) return false;
  releaseLocked(*b, false);
  return true;
}

std::vector<Release> Simulator::releases() {
  std::lock_guard<std::mutex> g(m_);
  return releases_;
}

// Empty both when the body has no session and when its session never received SetSaveInfo.
std::optional<SaveInfo> Simulator::saveInfo(const std::string& id) {
  std::lock_guard<std::mutex> g(m_);
  const Session* s = lastSessionLocked(id);
  if (!s) return std::nullopt;
  return s->saveInfo;
}

}  // namespace crsim::detail
