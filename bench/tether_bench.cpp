// tether-bench: figures for both helpers against the simulated bodies, each
// beside a baseline measured in the same run. Prints one table.
//
//   tether-bench --ebbrin PATH --dwellan PATH --echo PATH [--ebbrin-gphoto2 PATH]
//                [--dwellan-gphoto2 PATH] [--simusb DIR] [--dir DIR] [--quick] [--only PART]
//                [--helper NAME]
//
// With --ebbrin-gphoto2 / --dwellan-gphoto2 and --simusb (the folder of the
// stand-in libusb), the programs on libgphoto2 get rows of their own in the
// same parts, their bodies behind the stand-in libusb on a link paced at
// 35 MB/s: shutter latency and idle CPU ("shoot"), throughput against the
// link and beside the distribution's gphoto2 on the same link ("download"),
// round trips while a camera-size photo comes in ("flush") and live view
// ("liveview").
//
// --quick shortens the long runs (idle CPU, the big shoot, the live-view
// phases) so the whole bench takes about two and a half minutes; the figures
// are then rougher. --only runs one part: "roundtrip", "shoot" (latency, idle
// CPU, memory), "download" (200 MB), "flush" (what flushing a camera-size
// photo costs, and how long each helper's commands wait meanwhile),
// "listing", "liveview" (live view: frame rates, latency, CPU, round trips
// and shutter latency with it watched and unwatched), "settings"
// ("setSetting" round trips; on libgphoto2 the time a change of aperture or
// shutter speed takes by its number of steps) or "gphoto2" (every row of the
// programs on libgphoto2 given, and no other). --helper keeps the shoot,
// download and flush rows of one helper ("ebbrin", "dwellan",
// "ebbrin-gphoto2", "dwellan-gphoto2"). --dir names the folder downloads go to
// (default $BENCH_DIR, else ./tether-bench-files): it must be on disk, as a
// flush on a memory file system costs nothing.
#include <fcntl.h>
#ifdef TETHER_BENCH_GPHOTO2
#include <gphoto2/gphoto2-port-log.h>
#endif
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/mount.h>
#else
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <EDSDK.h>
#include <crsdk/CrSdk.h>
#include <crsim/CrSim.h>
#include <edsim/EdsSim.h>

#include "dwellan.h"
#include "host_session.h"
#include "state.h"
#include "wire.h"
#include "http_client.h"
#include "sony_world.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testsupport::sonyWorld;

namespace {

struct Row {
  std::string what, helper, value, baseline, ratio, target;
};
std::vector<Row> g_rows;

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof(b), f, v);
  return b;
}

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // After the command name: state is field 3; utime and stime are fields 14 and 15.
  if (f.size() < 13) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long statusKb(pid_t pid, const std::string& key) {
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// The programs on libgphoto2 reach the world's bodies as PTP bodies behind
// the stand-in libusb, whose folder (--simusb) goes first on their library
// path; each body's link is paced as USB 2.0 carries a camera's data.
std::string g_simusb;
constexpr double kLinkMBps = 35;

// `world` with every body's link paced at kLinkMBps unless it names a pace.
json pacedWorld(json world) {
  for (const char* maker : {"canon", "sony"})
    if (world.contains(maker) && world[maker].contains("bodies"))
      for (auto& body : world[maker]["bodies"])
        if (!body.contains("linkMBps")) body["linkMBps"] = kLinkMBps;
  return world;
}

// What a program on libgphoto2 needs to reach the world's bodies: the
// stand-in libusb first on its library path, and `home` for the settings
// libgphoto2 keeps in $HOME/.gphoto.
std::map<std::string, std::string> busEnv(const std::string& home) {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  return {{"LD_LIBRARY_PATH", g_simusb + (path && *path ? std::string(":") + path : "")}, {"HOME", home}};
}

struct Helper {
  // `onBus`: the program on libgphoto2, its bodies on the stand-in libusb.
  Helper(std::string n, std::string b, bool bus = false) : name(std::move(n)), binary(std::move(b)), onBus(bus) {}
  std::string name, binary;
  bool onBus;
  testsupport::TempDir dir;
  testsupport::HostSession host;
  std::string control() const { return dir.file("ctl.sock"); }
  std::string deviceId;

  bool start(const json& world, std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    testsupport::SpawnOptions opt;
    opt.binary = binary;
    opt.args = std::move(args);
    opt.env = std::move(env);
    opt.env["TETHER_SIM_CONTROL"] = control();
    if (onBus)
      for (const auto& [key, value] : busEnv(dir.path())) opt.env[key] = value;
    opt.env["TETHER_SIM_WORLD"] = testsupport::writeJsonFile(dir.file("world.json"), onBus ? pacedWorld(world) : world);
    return host.start(opt);
  }
  bool open() {
    auto added = host.event("deviceAdded", 15s);
    if (!added) return false;
    deviceId = (*added)["device"].value("id", std::string());
    auto r = host.command({{"cmd", "openSession"}, {"deviceId", deviceId}}, 20s);
    return r && r->value("ok", false);
  }
  // One connection for the whole run, as a test rig would keep it.
  std::unique_ptr<testsupport::ControlClient> controlClient;
  bool control(const json& op) {
    auto a = ask(op);
    return a && a->value("ok", false);
  }
  std::optional<json> ask(const json& op) {
    if (!controlClient) {
      controlClient = std::make_unique<testsupport::ControlClient>();
      if (!controlClient->connect(control(), 5s)) {
        controlClient.reset();
        return std::nullopt;
      }
    }
    return controlClient->request(op, 30s);
  }
};

json canonWorld(json card = json::array()) {
  json body = {{"port", "usb 20/1"},
               {"description", "Canon EOS R6"},
               {"productName", "Canon EOS R6"},
               {"serial", "083021001234"},
               {"firmware", "1.8.1"},
               {"props", {{"0xB", 1}, {"0x100", "0x0013ff0f"}, {"0x402", "0x48"}, {"0x406", "0x68"},
                          {"0x405", "0x20"}, {"0x400", 3}, {"0x106", 0}, {"0x8", 100}, {"0x40A", 950}}},
               {"card", {{{"label", "SD1"}, {"files", card}}}}};
  return {{"canon", {{"bodies", {body}}}}};
}

std::string idKey(std::int64_t id) { return "\"id\":" + std::to_string(id); }

// Whether `line` holds `key` ("id":N) as a whole member.
bool answers(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  const auto after = at + key.size();
  return at != std::string::npos && line.size() > after && (line[after] == ',' || line[after] == '}');
}

// Sends one command line (its id first) and reads to the line that answers it,
// whatever the order of that line's members; nullopt when none comes in time.
std::optional<std::string> roundTrip(testsupport::HelperProcess& p, std::int64_t id, const std::string& rest,
                                     std::chrono::milliseconds timeout) {
  const std::string key = idKey(id);
  p.writeLine("{" + key + "," + rest + "}");
  while (auto line = p.readLine(timeout))
    if (answers(*line, key)) return line;
  return std::nullopt;
}

// Round trips of one command line, matched by id, on a started process.
double roundTripsPerSecond(testsupport::HelperProcess& p, const std::string& cmd, int n) {
  auto t0 = Steady::now();
  for (int i = 1; i <= n; ++i)
    if (!roundTrip(p, 100000 + i, "\"cmd\":\"" + cmd + "\"", 10s)) return 0;
  return n / (msSince(t0) / 1000.0);
}

void benchRoundTrips(const std::string& echo, const std::string& ebbrin, const std::string& dwellan, int n) {
  testsupport::HelperProcess e;
  e.start({echo, {}, {}, {}});
  double echoRate = roundTripsPerSecond(e, "getState", n);
  e.closeStdin();
  e.waitExit();

  Helper eb{"ebbrin", ebbrin};
  eb.start(json::object());  // no bodies: nothing else on the line
  double ebRate = roundTripsPerSecond(eb.host.process(), "getState", n);
  eb.host.shutdown();

  Helper dw{"dwellan", dwellan};
  dw.start(json::object());
  double dwRate = roundTripsPerSecond(dw.host.process(), "listDevices", n);
  dw.host.shutdown();

  auto row = [&](const char* helper, const char* cmd, double rate) {
    g_rows.push_back({std::string("round trip \"") + cmd + "\" x" + std::to_string(n), helper,
                      fmt("%.1f us", 1e6 / rate), fmt("%.1f us (echo)", 1e6 / echoRate),
                      fmt("%.2fx", echoRate / rate), "<= 3x"});
  };
  row("ebbrin", "getState", ebRate);
  row("dwellan", "listDevices", dwRate);
}

// Body shutter to "itemAdded", n times, each photo then downloaded as a shoot
// would: the times from the shutter op's answer, and the totals including the
// simulated body's own work. Empty when a release went missing.
struct ShutterTimes {
  std::vector<double> total, beyond;
};
ShutterTimes shutterToItemAdded(Helper& h, int n) {
  ShutterTimes t;
  std::string dest = h.dir.file("latency");
  fs::create_directories(dest);
  for (int i = 0; i < n; ++i) {
    auto t0 = Steady::now();
    bool a = h.control({{"op", "shutter"}});
    auto tAnswer = Steady::now();
    auto added = h.host.event("itemAdded", 15s);
    if (!a || !added) {
      std::fprintf(stderr, "%s: shutter latency: %s\n", h.name.c_str(), h.host.error().c_str());
      return {};
    }
    t.total.push_back(msSince(t0));
    t.beyond.push_back(std::chrono::duration<double, std::milli>(Steady::now() - tAnswer).count());
    // Keep the spool and the item table as a real shoot would.
    h.host.command({{"cmd", "download"}, {"deviceId", h.deviceId}, {"itemId", (*added)["item"]["id"]}, {"destDir", dest}});
  }
  return t;
}

void benchShutterLatency(Helper& h, int n) {
  const auto [total, beyond] = shutterToItemAdded(h, n);
  if (total.empty()) return;
  g_rows.push_back({"body shutter to itemAdded (median / p99)", h.name,
                    fmt("%.2f ms", percentile(beyond, 0.5)) + fmt(" / %.2f ms", percentile(beyond, 0.99)),
                    fmt("%.2f ms incl. simulated body", percentile(total, 0.5)), "-", "< 5 ms beyond the body"});
}

// ---- Downloads: into a folder on disk, beside a copy flushed the same way ----

// The folder downloads and copies go to: on disk, since a flush on a memory
// file system costs nothing. From --dir, else $BENCH_DIR, else the working
// directory's "tether-bench-files".
std::string g_diskDir;

// The kind of file system that holds `path` ("ext2/3/4", "tmpfs", ...).
std::string fileSystemOf(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return "unknown";
#ifdef __APPLE__
  return s.f_fstypename;
#else
  static const std::map<std::uint32_t, std::string> kNames = {
      {0xEF53, "ext2/3/4"}, {0x58465342, "xfs"},     {0x9123683E, "btrfs"}, {0x2FC12FC1, "zfs"},
      {0xF2F52010, "f2fs"}, {0x794C7630, "overlay"}, {0x6969, "nfs"},       {0x65735546, "fuse"},
      {0x01021997, "9p"},   {0x01021994, "tmpfs"},   {0x858458F6, "ramfs"}};
  const auto type = static_cast<std::uint32_t>(s.f_type);
  const auto known = kNames.find(type);
  char hex[32];
  std::snprintf(hex, sizeof hex, "type 0x%X", static_cast<unsigned>(type));
  return known != kNames.end() ? known->second : hex;
#endif
}

bool inMemory(const std::string& fileSystem) { return fileSystem == "tmpfs" || fileSystem == "ramfs"; }

// A new folder inside the download folder, removed with what it holds; its
// path is empty when it could not be made.
class DiskDir {
 public:
  DiskDir() {
    std::string pattern = g_diskDir + "/run-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
    else
      std::fprintf(stderr, "bench: cannot make a folder in %s: %s\n", g_diskDir.c_str(), std::strerror(errno));
  }
  ~DiskDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  DiskDir(const DiskDir&) = delete;
  DiskDir& operator=(const DiskDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes out what earlier steps left unwritten, so that no timed flush pays
// for another's data.
void settle() { ::sync(); }

// A file of `bytes` bytes that starts as a JPEG does.
bool writePhoto(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, 'x');
  chunk[0] = '\xFF';
  chunk[1] = '\xD8';
  for (std::uint64_t left = bytes; left > 0 && out;) {
    const auto n = std::min<std::uint64_t>(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    chunk[0] = chunk[1] = 'x';
    left -= n;
  }
  return static_cast<bool>(out.flush());
}

// Flushes a file or folder to the disk itself as the helpers do: F_FULLFSYNC
// where the file system offers it, else fsync.
int flushFd(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

// Copies `from` into a new file `to` with read and write, 1 MiB at a time,
// and with `flush` then flushes the file and the folder that holds it: the
// milliseconds all of it took, or nullopt (said on standard error).
std::optional<double> timedCopy(const std::string& from, const std::string& to, bool flush) {
  std::vector<char> buffer(1 << 20);
  const auto t0 = Steady::now();
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = in < 0 ? -1 : ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  for (ssize_t got = 1; ok && got > 0;) {
    got = ::read(in, buffer.data(), buffer.size());
    ok = got >= 0;
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      ok = put > 0;
      done += put;
    }
  }
  if (ok && flush) ok = flushFd(out) == 0;
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (in >= 0) ::close(in);
  if (ok && flush) {
    const int dir = ::open(fs::path(to).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && flushFd(dir) == 0;
    if (dir >= 0) ::close(dir);
  }
  const double ms = msSince(t0);
  if (ok) return ms;
  std::fprintf(stderr, "bench: copying %s to %s failed: %s\n", from.c_str(), to.c_str(), std::strerror(errno));
  return std::nullopt;
}

// Each download and each flushed copy is timed three times; the best of each
// counts, so a busy moment on the machine does not decide the ratio.
constexpr int kDownloadRuns = 3;

// Keeps in `best` the least of the runs' figures (0: no run yet).
void keepLeast(double& best, double figure) { best = best == 0 ? figure : std::min(best, figure); }

struct BestOfRuns {
  double ms = 0, copyMs = 0;  // 0: no run yet
  void add(double download, double copy) {
    keepLeast(ms, download);
    keepLeast(copyMs, copy);
  }
  void row(const std::string& what, const std::string& helper) const {
    if (ms == 0) return;
    g_rows.push_back({what + " (best of " + std::to_string(kDownloadRuns) + ")", helper,
                      fmt("%.0f MB/s", 200 / (ms / 1000)), fmt("%.0f MB/s (flushed copy)", 200 / (copyMs / 1000)),
                      fmt("%.2f of flushed copy", copyMs / ms), ">= 0.8 of flushed copy"});
  }
};

json downloadCommand(const Helper& h, const json& itemId, const std::string& destDir) {
  return {{"cmd", "download"}, {"deviceId", h.deviceId}, {"itemId", itemId}, {"destDir", destDir}};
}

// One timed download into `destDir`; the result, or nullopt (said on standard error).
std::optional<std::pair<double, json>> timedDownload(Helper& h, const json& itemId, const std::string& destDir) {
  fs::create_directories(destDir);
  const auto t0 = Steady::now();
  auto r = h.host.command(downloadCommand(h, itemId, destDir), 120s);
  const double ms = msSince(t0);
  if (r && r->value("ok", false)) return std::pair{ms, *r};
  std::fprintf(stderr, "%s: download failed: %s\n", h.name.c_str(), r ? r->dump().c_str() : h.host.error().c_str());
  return std::nullopt;
}

void benchDownloads(const std::string& ebbrin, const std::string& dwellan) {
  const std::uint64_t size = 200ull << 20;
  DiskDir disk;
  if (!disk.ok()) return;
  std::error_code ec;
  {
    Helper h{"ebbrin", ebbrin};
    json card = json::array({{{"path", "DCIM/100CANON/IMG_9000.JPG"}, {"size", size}, {"group", 0}, {"format", "0x3801"},
                              {"time", 1765000000}}});
    h.start(canonWorld(card));
    h.open();
    auto list = h.host.command({{"cmd", "listItems"}, {"deviceId", h.deviceId}}, 60s);
    std::string itemId;
    if (list)
      for (const auto& it : (*list)["items"])
        if (it.value("name", "") == "IMG_9000.JPG") itemId = it.value("id", "");
    // The simulated body makes a file's bytes the first time they are read:
    // one download first, so the timed ones measure the transfer, not that.
    (void)timedDownload(h, itemId, disk.file("warm"));
    fs::remove_all(disk.file("warm"), ec);
    BestOfRuns best;
    for (int run = 0; run < kDownloadRuns; ++run) {
      const std::string dest = disk.file("dl" + std::to_string(run));
      settle();
      const auto r = timedDownload(h, itemId, dest);
      if (!r) break;
      // The baseline copies the photo from the page cache beside it, as the
      // helper's copy comes from the card's memory.
      settle();
      const auto copy = timedCopy(r->second.value("path", ""), disk.file("copy"), true);
      if (!copy) break;
      best.add(r->first, *copy);
      fs::remove_all(dest, ec);
      fs::remove(disk.file("copy"), ec);
    }
    best.row("download 200 MB from the card", "ebbrin");
    h.host.shutdown(60s);
  }
  {
    // The spool sits on a memory file system where there is one and the
    // host's folder on disk, so the move out of the spool is a copy.
    Helper h{"dwellan", dwellan};
    testsupport::TempDir shm;  // used when there is no /dev/shm
    const std::string tmp = fs::exists("/dev/shm") ? "/dev/shm" : shm.path();
    h.start(sonyWorld(), {}, {{"TMPDIR", tmp}});
    h.open();
    const std::string src = tmp + "/tessaly-sony-spool-" + std::to_string(h.host.process().pid()) + "/DSC09000.JPG";
    struct stat spoolFs {}, destFs {};
    const bool across = ::stat(tmp.c_str(), &spoolFs) == 0 && ::stat(disk.path().c_str(), &destFs) == 0 &&
                        spoolFs.st_dev != destFs.st_dev;
    BestOfRuns best;
    for (int run = 0; run < kDownloadRuns; ++run) {
      if (!writePhoto(src, size)) break;
      settle();
      const auto copy = timedCopy(src, disk.file("copy"), true);
      fs::remove(disk.file("copy"), ec);
      if (!copy) break;
      settle();
      const auto r = timedDownload(h, "DSC09000.JPG", disk.file("dl" + std::to_string(run)));
      if (!r) break;
      best.add(r->first, *copy);
      fs::remove_all(disk.file("dl" + std::to_string(run)), ec);
    }
    fs::remove(src, ec);
    best.row(std::string("download 200 MB ") + (across ? "across file systems" : "within one file system"), "dwellan");
    h.host.shutdown(60s);
  }
}

// ---- What a flushed photo costs ----

// A photo at camera size, as a body with "jpegBytes" makes it.
constexpr std::uint64_t kCameraPhotoBytes = 25000000;

// A copy of a camera-size photo flushed as the helpers flush a delivered
// one, against the same copy left to the system: the price of durability.
void benchFlushCost(int runs) {
  DiskDir disk;
  const std::string src = disk.file("photo.jpg");
  if (!disk.ok() || !writePhoto(src, kCameraPhotoBytes)) return;
  std::vector<double> times[2];  // not flushed, flushed
  for (int run = 0; run < runs; ++run)
    for (bool flush : {false, true}) {
      const std::string to = disk.file("copy.jpg");
      settle();
      const auto ms = timedCopy(src, to, flush);
      if (!ms) return;
      times[flush].push_back(*ms);
      std::error_code ec;
      fs::remove(to, ec);
    }
  const double flushed = percentile(times[1], 0.5), unflushed = percentile(times[0], 0.5);
  g_rows.push_back({"25 MB photo copied and flushed (median of " + std::to_string(runs) + ")", "-",
                    fmt("%.1f ms", flushed), fmt("%.1f ms not flushed", unflushed),
                    fmt("+%.1f ms a photo", flushed - unflushed), "-"});
}

// A download sent on the helper's command line, then `cmd` again and again
// while it is in flight, each sent once the one before is answered: how long
// the download took and the worst of those round trips. Lines are matched as
// text, as the round trips are.
struct Stall {
  double downloadMs = 0, worstMs = 0;
};
std::optional<Stall> stallDuring(testsupport::HelperProcess& p, const json& download, const std::string& cmd,
                                 std::int64_t& nextId) {
  const std::string downloadKey = idKey(nextId++);
  const std::string members = download.dump();
  const auto t0 = Steady::now();
  p.writeLine("{" + downloadKey + "," + members.substr(1));
  Stall stall;
  for (bool done = false; !done;) {
    const std::string key = idKey(nextId++);
    const auto sent = Steady::now();
    p.writeLine("{" + key + ",\"cmd\":\"" + cmd + "\"}");
    for (;;) {
      const auto line = p.readLine(120s);
      if (!line) return std::nullopt;
      if (answers(*line, downloadKey)) {
        if (line->find("\"ok\":true") == std::string::npos) {
          std::fprintf(stderr, "bench: download failed: %s\n", line->c_str());
          return std::nullopt;
        }
        stall.downloadMs = msSince(t0);
        done = true;
      } else if (answers(*line, key)) {
        stall.worstMs = std::max(stall.worstMs, msSince(sent));
        break;
      }
    }
  }
  return stall;
}

// How long the helper's command loop stalls while something happens to each
// of `photos` camera-size photos: `one` makes it happen and times it with the
// worst round trip of `cmd` meanwhile (nullopt: stop). One row, beside the
// idle round trip and the median time `took` names.
struct StallRow {
  std::string during, took, target;
};
void benchStall(Helper& h, const std::string& cmd, int photos, const StallRow& row,
                const std::function<std::optional<Stall>(int, std::int64_t&)>& one) {
  auto& p = h.host.process();
  const double idleUs = 1e6 / roundTripsPerSecond(p, cmd, 1000);
  std::vector<double> worst, took;
  std::int64_t nextId = 400000;
  for (int i = 0; i < photos; ++i) {
    settle();
    const auto stall = one(i, nextId);
    if (!stall) return;
    worst.push_back(stall->worstMs);
    took.push_back(stall->downloadMs);
  }
  g_rows.push_back({"\"" + cmd + "\" " + row.during + " (worst, median of " + std::to_string(photos) + ")", h.name,
                    fmt("%.2f ms", percentile(worst, 0.5)),
                    fmt("%.1f us idle; ", idleUs) + fmt(row.took.c_str(), percentile(took, 0.5)), "-", row.target});
}

// How long the helper's command loop stalls while a camera-size photo of its
// body's is downloaded into a folder on disk (and flushed, where the helper
// flushes): the worst round trip of `cmd` during each download, beside the
// idle round trip and the download's own time.
void benchFlushStall(Helper& h, const std::string& cmd, const DiskDir& disk, int photos) {
  benchStall(h, cmd, photos, {"during a 25 MB download", "download %.2f ms", "-"},
             [&](int i, std::int64_t& nextId) -> std::optional<Stall> {
               const bool pressed = h.control({{"op", "shutter"}});
               const auto added = h.host.event("itemAdded", 60s);
               if (!pressed || !added) {
                 std::fprintf(stderr, "%s: no camera-size photo: %s\n", h.name.c_str(), h.host.error().c_str());
                 return std::nullopt;
               }
               const std::string dest = disk.file(h.name + "-" + std::to_string(i));
               fs::create_directories(dest);
               const auto stall =
                   stallDuring(h.host.process(), downloadCommand(h, (*added)["item"]["id"], dest), cmd, nextId);
               std::error_code ec;
               fs::remove_all(dest, ec);
               return stall;
             });
}

void benchFlush(const std::string& ebbrin, const std::string& dwellan, int runs) {
  benchFlushCost(runs);
  DiskDir disk;
  if (!disk.ok()) return;
  for (const auto& [name, binary] : {std::pair<std::string, std::string>{"ebbrin", ebbrin}, {"dwellan", dwellan}}) {
    Helper h{name, binary};
    json world;
    if (name == "ebbrin") {
      world = canonWorld();
      world["canon"]["bodies"][0]["jpegBytes"] = kCameraPhotoBytes;
    } else {
      world = sonyWorld({testsupport::sonyBody({{"jpegBytes", kCameraPhotoBytes}})});
    }
    // Dwellan's spool on the same disk as the host's folder: the move out of
    // it is then a rename, and the photo's data is still the camera's unflushed write.
    if (!h.start(world, {}, {{"TMPDIR", disk.path()}}) || !h.open()) {
      std::fprintf(stderr, "%s: cannot open a session: %s\n", name.c_str(), h.host.error().c_str());
      continue;
    }
    benchFlushStall(h, name == "ebbrin" ? "getState" : "listDevices", disk, runs);
    h.host.shutdown(60s);
  }
}

void benchIdle(Helper& h, int seconds) {
  double c0 = cpuSeconds(h.host.process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = cpuSeconds(h.host.process().pid()) - c0;
  g_rows.push_back({"idle CPU over " + std::to_string(seconds) + " s, session open", h.name,
                    fmt("%.2f%% of a core", 100.0 * used / seconds), "-", "-", "< 1%"});
}

void benchShoot(Helper& h, int releases) {
  std::string dest = h.dir.file("shoot");
  fs::create_directories(dest);
  pid_t pid = h.host.process().pid();
  std::string samples;
  int every = std::max(1, releases / 10);
  for (int i = 1; i <= releases; ++i) {
    if (!h.control({{"op", "shutter"}})) break;
    auto added = h.host.event("itemAdded", 15s);
    if (!added) break;
    auto r = h.host.command({{"cmd", "download"}, {"deviceId", h.deviceId}, {"itemId", (*added)["item"]["id"]}, {"destDir", dest}});
    if (r && r->value("ok", false)) {
      std::error_code ec;
      fs::remove(r->value("path", ""), ec);
    }
    if (i % every == 0) samples += (samples.empty() ? "" : " ") + std::to_string(statusKb(pid, "VmRSS") / 1024) + "";
  }
  g_rows.push_back({"RSS (MB) every " + std::to_string(every) + " of " + std::to_string(releases) + " releases", h.name,
                    samples, fmt("peak %.0f MB", statusKb(pid, "VmHWM") / 1024.0), "-", "flat once bounded"});
}

void benchListing(const std::string& ebbrin) {
  Helper h{"ebbrin", ebbrin};
  json card = json::array();
  for (int i = 0; i < 5000; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "DCIM/%03dCANON/IMG_%04d.JPG", 100 + i / 1000, i % 10000);
    card.push_back({{"path", name}, {"size", 4096}, {"group", 0}, {"format", "0x3801"}, {"time", 1765000000 + i}});
  }
  h.start(canonWorld(card));
  h.open();
  // Timed to the answer line; reading it as JSON is the host's own work.
  const std::string rest = "\"cmd\":\"listItems\",\"deviceId\":" + json(h.deviceId).dump();
  const auto listOnce = [&](int id, std::string& answer) {
    auto t0 = Steady::now();
    answer = roundTrip(h.host.process(), id, rest, 60s).value_or("");
    return msSince(t0);
  };
  std::string answer;
  double first = listOnce(900001, answer);
  double cached = listOnce(900002, answer);
  auto parsed = json::parse(answer, nullptr, false);
  std::size_t n = parsed.is_object() && parsed.contains("items") ? parsed["items"].size() : 0;
  g_rows.push_back({"listItems, card of 5,000 files (" + std::to_string(n) + " listed)", "ebbrin", fmt("%.1f ms", first),
                    fmt("%.1f ms cached", cached), "-", "< 100 ms"});
  h.host.shutdown(30s);
}

// ---- Ebbrin: live view and settings ----

// A Canon world whose body shows live view at 30 fps from a ring of frames
// encoded once, so the figures are the helper's and not the encoder's.
json canonLiveWorld() {
  json world = canonWorld();
  world["canon"]["bodies"][0]["liveView"] = {{"fps", 30}, {"ring", 30}};
  return world;
}
constexpr double kBodyFps = 30;

// A viewer that keeps reading until told to stop, as a booth screen would.
struct BackgroundViewer {
  explicit BackgroundViewer(const std::string& url) {
    ok = viewer.open(url) && viewer.next(3s).has_value();
    if (ok) reader = std::thread([this] {
        while (!stop && viewer.next(3s)) ++frames;
      });
  }
  ~BackgroundViewer() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  testsupport::MjpegViewer viewer;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  bool ok = false;
};

// Round trips of `cmd`, one after another, for `seconds`: their mean in us.
double meanRoundTripUs(testsupport::HelperProcess& p, const std::string& cmd, double seconds) {
  static std::int64_t id = 500000;
  int n = 0;
  const auto t0 = Steady::now();
  for (; msSince(t0) < seconds * 1000; ++n)
    if (!roundTrip(p, ++id, "\"cmd\":\"" + cmd + "\"", 10s)) return 0;
  return 1000 * msSince(t0) / n;
}

// Round trips of `cmd` and body shutter latency with live view watched and
// not, in alternating phases of one run (unwatched, watched, watched,
// unwatched, ...) so that both see the machine alike; live view stays on
// throughout. Each phase makes round trips for `phaseSeconds`, then
// `releases` releases timed by `shutterMs` (their median). Rows: the median
// over the watched phases beside that over the unwatched ones.
void benchWhileWatched(Helper& h, const std::string& url, const std::string& cmd, int phases, double phaseSeconds,
                       int releases, const std::function<double(int)>& shutterMs) {
  std::vector<double> tripUs[2], releaseMs[2];  // unwatched, watched
  for (int phase = 0; phase < phases; ++phase) {
    const bool watched = phase % 4 == 1 || phase % 4 == 2;
    std::optional<BackgroundViewer> viewer;
    if (watched && !viewer.emplace(url).ok) {
      std::fprintf(stderr, "%s: no live view to watch at %s\n", h.name.c_str(), url.c_str());
      return;
    }
    std::this_thread::sleep_for(300ms);  // the viewer's arrival or leaving settles
    const double tripMean = meanRoundTripUs(h.host.process(), cmd, phaseSeconds);
    const double releaseMedian = shutterMs(releases);
    if (tripMean == 0 || releaseMedian == 0) {
      std::fprintf(stderr, "%s: a round trip or a release went missing: %s\n", h.name.c_str(), h.host.error().c_str());
      return;
    }
    tripUs[watched].push_back(tripMean);
    releaseMs[watched].push_back(releaseMedian);
  }
  const auto row = [&](const std::string& what, const std::vector<double>(&v)[2], const char* unit) {
    const double watched = percentile(v[1], 0.5), unwatched = percentile(v[0], 0.5);
    g_rows.push_back({what + ", live view watched (median of " + std::to_string(v[1].size()) + " phases)", h.name,
                      fmt(unit, watched), fmt(unit, unwatched) + " unwatched", fmt("%.2fx", watched / unwatched),
                      "<= 1.5x"});
  };
  row("round trip \"" + cmd + "\"", tripUs, "%.1f us");
  row("body shutter to itemAdded", releaseMs, "%.2f ms");
}

// Viewers of one stream, each on its own thread, reading for `seconds`;
// the parts each received.
std::vector<int> watchStream(const std::string& url, int viewers, double seconds) {
  std::vector<int> parts(static_cast<std::size_t>(viewers), 0);
  std::vector<std::thread> threads;
  for (int v = 0; v < viewers; ++v) {
    threads.emplace_back([&, v] {
      testsupport::MjpegViewer viewer;
      if (!viewer.open(url)) return;
      viewer.next(3s);  // the first part comes once the camera sends frames
      const auto t0 = Steady::now();
      while (msSince(t0) < seconds * 1000 && viewer.next(3s)) ++parts[static_cast<std::size_t>(v)];
    });
  }
  for (auto& t : threads) t.join();
  return parts;
}

std::optional<std::string> startLiveView(Helper& h) {
  auto r = h.host.command({{"cmd", "startLiveView"}, {"deviceId", h.deviceId}});
  if (!r || !r->value("ok", false)) {
    std::fprintf(stderr, "ebbrin: startLiveView failed: %s\n", r ? r->dump().c_str() : h.host.error().c_str());
    return std::nullopt;
  }
  return r->value("url", "");
}

// Median shutter-to-itemAdded of `n` releases of the body's own button, in ms.
double medianShutterToItem(Helper& h, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Steady::now();
    if (!h.control({{"op", "shutter"}}) || !h.host.event("itemAdded", 15s)) break;
    ms.push_back(msSince(t0));
  }
  return percentile(ms, 0.5);
}

void benchEbbrinLiveView(const std::string& ebbrin, bool quick) {
  const double seconds = quick ? 3 : 10;
  // Ebbrin's own account of each live view, logged with --verbose as it ends:
  // it comes before the stop's result, so it is caught as it passes.
  std::string summary;
  Helper h{"ebbrin", ebbrin};
  h.host.setObserver([&summary](const char* direction, const std::string& line) {
    if (std::string_view(direction) != "->") return;
    const json m = json::parse(line, nullptr, false);
    if (m.is_object() && m.value("msg", "").rfind("live view ended:", 0) == 0) summary = m["msg"];
  });
  if (!h.start(canonLiveWorld(), {"--verbose"}) || !h.open()) {
    std::fprintf(stderr, "ebbrin: cannot open a session: %s\n", h.host.error().c_str());
    return;
  }
  const pid_t pid = h.host.process().pid();

  // Without live view: the baseline of its CPU.
  double c0 = cpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double quietCpu = (cpuSeconds(pid) - c0) / seconds;

  for (int viewers : {1, 4}) {
    auto url = startLiveView(h);
    if (!url) return;
    c0 = cpuSeconds(pid);
    const auto t0 = Steady::now();
    const std::vector<int> parts = watchStream(*url, viewers, seconds);
    const double cpu = (cpuSeconds(pid) - c0) / (msSince(t0) / 1000);
    summary.clear();
    h.host.command({{"cmd", "stopLiveView"}, {"deviceId", h.deviceId}});
    if (summary.empty()) std::fprintf(stderr, "ebbrin: no live view summary\n");
    const double fps = *std::min_element(parts.begin(), parts.end()) / seconds;
    g_rows.push_back({"live view fps received, " + std::to_string(viewers) + " viewer(s), slowest", "ebbrin",
                      fmt("%.1f fps", fps), fmt("%.0f fps (body)", kBodyFps), fmt("%.2f of body", fps / kBodyFps),
                      "= body rate"});
    if (viewers == 1) {
      g_rows.push_back({"helper CPU at 30 fps, 1 viewer (pre-encoded frames)", "ebbrin",
                        fmt("%.2f%% of a core", 100 * cpu), fmt("%.2f%% idle, no live view", 100 * quietCpu), "-",
                        "< 5%"});
    }
    // "... ; publish to last byte A ms median, B ms p99" and the hand-over before it.
    double handOver = 0, median = 0, p99 = 0;
    unsigned long skipped = 0;
    const auto at = summary.find(" sent, ");
    if (at != std::string::npos) std::sscanf(summary.c_str() + at, " sent, %lu skipped", &skipped);
    const auto lat = summary.find("hand-over to publish ");
    if (lat != std::string::npos)
      std::sscanf(summary.c_str() + lat, "hand-over to publish %lf ms on average; publish to last byte %lf ms median, %lf ms p99",
                  &handOver, &median, &p99);
    g_rows.push_back({"added latency, camera to last byte, " + std::to_string(viewers) + " viewer(s) (median / p99)",
                      "ebbrin", fmt("%.2f ms", handOver + median) + fmt(" / %.2f ms", handOver + p99),
                      std::to_string(skipped) + " frames skipped by viewers",
                      "-", "median < 2 ms, p99 < 10 ms"});
  }

  // Commands and photos with one viewer and with none.
  auto url = startLiveView(h);
  if (!url) return;
  benchWhileWatched(h, *url, "getState", quick ? 10 : 14, quick ? 2 : 4, quick ? 5 : 10,
                    [&h](int n) { return medianShutterToItem(h, n); });
  h.host.command({{"cmd", "stopLiveView"}, {"deviceId", h.deviceId}});
  h.host.shutdown(30s);
}

// The simulated bodies' own work behind one "setSetting": the calls before
// its result, and for the "deviceChanged" after it those, the body's property
// event where the helper waits for it, and the calls that bring the record up
// to date. A body answers a write on its own event thread as well as in the
// call, and on a small machine that thread takes a core from the helper and
// its host, which a loop of calls does not show. So a thread here waits on a
// pipe as a helper's command loop waits for a line, makes `write(i)` (the
// calls before the result), answers, makes `refresh()` (the rest) and answers
// again; the same exchange without the calls is taken off.
class PipedCaller {
 public:
  PipedCaller(std::function<bool(int)> write, std::function<bool()> refresh)
      : write_(std::move(write)), refresh_(std::move(refresh)) {
    ok_ = ::pipe(ask_) == 0 && ::pipe(answer_) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~PipedCaller() {
    if (thread_.joinable()) {
      (void)!::write(ask_[1], "q", 1);
      thread_.join();
    }
    for (int fd : {ask_[0], ask_[1], answer_[0], answer_[1]})
      if (fd >= 0) ::close(fd);
  }
  PipedCaller(const PipedCaller&) = delete;
  PipedCaller& operator=(const PipedCaller&) = delete;

  // One exchange, with the calls or without: milliseconds to each answer.
  std::optional<std::pair<double, double>> exchange(bool calls) {
    char r = 0, d = 0;
    const auto t0 = Steady::now();
    ok_ = ok_ && ::write(ask_[1], calls ? "c" : "n", 1) == 1 && ::read(answer_[0], &r, 1) == 1;
    const double first = msSince(t0);
    ok_ = ok_ && ::read(answer_[0], &d, 1) == 1 && r == 'r' && d == 'd';
    if (!ok_) return std::nullopt;
    return std::pair{first, msSince(t0)};
  }

 private:
  void serve() {
    char c = 0;
    for (int changes = 0; ::read(ask_[0], &c, 1) == 1 && c != 'q';) {
      const bool calls = c == 'c';
      if (::write(answer_[1], calls && !write_(changes) ? "x" : "r", 1) != 1) break;
      if (::write(answer_[1], calls && !refresh_() ? "x" : "d", 1) != 1) break;
      if (calls) ++changes;
    }
  }

  std::function<bool(int)> write_;
  std::function<bool()> refresh_;
  int ask_[2] = {-1, -1}, answer_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
};

// Ebbrin's calls, on a simulated Canon body opened here: the setting's
// descriptor and the write before its result; after it, the property event
// from the body's event thread and the reads its handler makes for the
// record. Runs `use` with them; false when the body did not open.
bool withCanonBody(const std::function<void(PipedCaller&)>& use) {
  if (!edsim::reset(canonWorld()) || EdsInitializeSDK() != EDS_ERR_OK) return false;
  EdsCameraListRef list = nullptr;
  EdsCameraRef camera = nullptr;
  struct Raised {
    std::mutex m;
    std::condition_variable cv;
    bool raised = false;
  } event;
  const EdsPropertyEventHandler onProperty = [](EdsPropertyEvent, EdsPropertyID id, EdsUInt32, EdsVoid* context) {
    auto* e = static_cast<Raised*>(context);
    if (id == kEdsPropID_ISOSpeed) {
      std::lock_guard<std::mutex> hold(e->m);
      e->raised = true;
      e->cv.notify_all();
    }
    return EdsError{EDS_ERR_OK};
  };
  const bool open = EdsGetCameraList(&list) == EDS_ERR_OK && EdsGetChildAtIndex(list, 0, &camera) == EDS_ERR_OK &&
                    EdsSetPropertyEventHandler(camera, kEdsPropertyEvent_All, onProperty, &event) == EDS_ERR_OK &&
                    EdsOpenSession(camera) == EDS_ERR_OK;
  if (open) {
    PipedCaller body(
        [camera](int i) {
          EdsPropertyDesc desc{};
          EdsUInt32 iso = i % 2 == 0 ? 0x58 : 0x60;
          return EdsGetPropertyDesc(camera, kEdsPropID_ISOSpeed, &desc) == EDS_ERR_OK &&
                 EdsSetPropertyData(camera, kEdsPropID_ISOSpeed, 0, sizeof iso, &iso) == EDS_ERR_OK;
        },
        [camera, &event] {
          {
            std::unique_lock<std::mutex> hold(event.m);
            if (!event.cv.wait_for(hold, 1s, [&] { return event.raised; })) return false;
            event.raised = false;
          }
          EdsUInt32 read = 0;
          for (EdsPropertyID id : {kEdsPropID_ISOSpeed, kEdsPropID_Tv, kEdsPropID_Av, kEdsPropID_AEMode,
                                   kEdsPropID_WhiteBalance})
            if (EdsGetPropertyData(camera, id, 0, sizeof read, &read) != EDS_ERR_OK) return false;
          return true;
        });
    use(body);
    (void)EdsCloseSession(camera);
  }
  if (camera) (void)EdsRelease(camera);
  if (list) (void)EdsRelease(list);
  (void)EdsTerminateSDK();
  edsim::reset();
  return open;
}

// Dwellan's core, here in this process, against a simulated body: true once
// its session is open. closeDwellanHere() ends it either way.
bool openDwellanHere(const json& world, const testsupport::TempDir& spool,
                     std::function<void(const std::string&)> lines) {
  crsim::reset(world);
  dwellan::resetState();
  dwellan::setStartParent(-1);
  dwellan::g_spoolDir = spool.path();
  dwellan::g_spoolDirResolved = fs::canonical(spool.path()).string();
  dwellan::setLineCapture(std::move(lines));
  if (!SCRSDK::Init(0)) return false;
  dwellan::discover();
  return dwellan::openSession(1) == std::nullopt;
}

void closeDwellanHere() {
  dwellan::teardownAndRelease();
  dwellan::releaseSdk();
  dwellan::setLineCapture(nullptr);
  crsim::reset();
}

// Dwellan's calls, on a session its core opens here: the setting read (and
// given back) and the write before its result; after it, the record's
// properties, read at once. Runs `use` with them; false when the session did
// not open.
bool withSonyBody(const std::function<void(PipedCaller&)>& use) {
  testsupport::TempDir spool;
  const bool open = openDwellanHere(sonyWorld(), spool, [](const std::string&) {});
  if (open) {
    const SCRSDK::CrDeviceHandle handle = dwellan::g_handle;
    const auto read = [handle](std::uint32_t count, const std::uint32_t* codes, std::uint32_t* type) {
      SCRSDK::CrDeviceProperty* props = nullptr;
      std::int32_t got = 0;
      const bool ok = SCRSDK::GetSelectDeviceProperties(handle, count, codes, &props, &got) == 0 && props && got > 0;
      if (ok && type) *type = props[0].GetValueType();
      if (props) (void)SCRSDK::ReleaseDeviceProperties(handle, props);
      return ok;
    };
    PipedCaller body(
        [handle, read](int i) {
          const std::uint32_t iso = SCRSDK::CrDeviceProperty_IsoSensitivity;
          std::uint32_t type = 0;
          if (!read(1, &iso, &type)) return false;
          SCRSDK::CrDeviceProperty write;
          write.SetCode(iso);
          write.SetCurrentValue(i % 2 == 0 ? 200 : 100);
          write.SetValueType(type);
          return SCRSDK::SetDeviceProperty(handle, &write) == 0;
        },
        [read] { return read(dwellan::kRecordPropertyCount, dwellan::kRecordProperties, nullptr); });
    use(body);
  }
  closeDwellanHere();
  return open;
}

// setSetting, alternating two ISO values: command to its result, and to the
// deviceChanged that shows the new value, beside the round trip of a command
// that asks nothing of the body; the simulated body's own work, measured by
// `body`, is taken off each figure.
void benchSettings(const char* name, const std::string& path, const json& world, const std::string& baseline,
                   const std::string (&isos)[2], int n, PipedCaller& body) {
  Helper h{name, path};
  if (!h.start(world) || !h.open()) {
    std::fprintf(stderr, "%s: cannot open a session: %s\n", name, h.host.error().c_str());
    return;
  }
  // Lines are matched as text, as the round trips are, so that the figures
  // hold no parsing on this side (the record in deviceChanged is long).
  auto& p = h.host.process();
  std::vector<double> plain, toResult, toChanged, bodyResult[2], bodyChanged[2];
  const auto exchange = [&](bool calls) {
    const auto times = body.exchange(calls);
    if (!times) {
      std::fprintf(stderr, "%s: the simulated body's calls failed\n", name);
      return false;
    }
    bodyResult[calls].push_back(times->first);
    bodyChanged[calls].push_back(times->second);
    return true;
  };
  for (int i = 0; i < n; ++i) {
    // The baseline's round trips and the body's exchanges alternate with the
    // changes, so that all see the machine in the same state, and no change
    // meets the body's event thread still busy with the one before. In this
    // order, what one leaves running only slows the body's exchange without
    // calls or the change itself: it never flatters the figures.
    if (!exchange(false)) return;
    const auto tPlain = Steady::now();
    if (!roundTrip(p, 200000 + i, "\"cmd\":\"" + baseline + "\"", 10s)) {
      std::fprintf(stderr, "%s: no answer to %s\n", name, baseline.c_str());
      return;
    }
    plain.push_back(1000 * msSince(tPlain));
    if (!exchange(true)) return;
    const std::string& iso = isos[i % 2];
    const std::string key = "\"id\":" + std::to_string(300000 + i);
    const std::string label = "\"iso\":\"" + iso + "\"";
    const auto t0 = Steady::now();
    p.writeLine("{" + key + R"(,"cmd":"setSetting","deviceId":")" + h.deviceId + R"(","setting":"iso","value":")" +
                iso + "\"}");
    std::optional<double> result, changed;
    while (!result || !changed) {
      const auto line = p.readLine(10s);
      if (!line) break;
      if (line->find(key + ",") != std::string::npos || line->find(key + "}") != std::string::npos) {
        if (line->find("\"ok\":true") == std::string::npos) {
          std::fprintf(stderr, "%s: setSetting failed: %s\n", name, line->c_str());
          return;
        }
        result = msSince(t0);
      } else if (line->find("\"deviceChanged\"") != std::string::npos && line->find(label) != std::string::npos) {
        changed = msSince(t0);
      }
    }
    if (!result || !changed) {
      std::fprintf(stderr, "%s: no result or no deviceChanged after setSetting\n", name);
      return;
    }
    toResult.push_back(*result);
    toChanged.push_back(*changed);
  }
  // Each beside the baseline, with the body's own share taken off.
  const double baselineUs = percentile(plain, 0.5);
  const auto row = [&](const std::string& what, const std::vector<double>& ms, double bodyUs) {
    const double us = 1000 * percentile(ms, 0.5);
    g_rows.push_back({what, name, fmt("%.1f us", us), fmt("%.1f us ", baselineUs) + baseline + fmt("; body %.1f us", bodyUs),
                      fmt("%.2fx", (us - bodyUs) / baselineUs), "<= 2x beyond the body"});
  };
  const auto bodyUs = [](const std::vector<double>(&ms)[2]) {
    return 1000 * (percentile(ms[1], 0.5) - percentile(ms[0], 0.5));
  };
  row("round trip \"setSetting\" to its result (median)", toResult, bodyUs(bodyResult));
  row("\"setSetting\" to its deviceChanged (median)", toChanged, bodyUs(bodyChanged));
  h.host.shutdown(30s);
}

// ---- Dwellan: live view and remote settings ----

// A Sony body whose live view serves a ring of frames encoded beforehand, so
// the figures are the helper's, not the encoder's.
json sonyLiveWorld() { return sonyWorld({testsupport::sonyBody({{"liveView", {{"fps", 30}, {"ring", 16}}}})}); }

// Frames per second that each of `viewers` streams received over `seconds`
// (the slowest viewer counts).
double streamFps(const std::string& url, int viewers, double seconds) {
  std::vector<std::unique_ptr<testsupport::MjpegViewer>> open;
  for (int i = 0; i < viewers; ++i) {
    open.push_back(std::make_unique<testsupport::MjpegViewer>());
    if (!open.back()->open(url) || !open.back()->next(3s)) return 0;
  }
  std::vector<int> counts(static_cast<std::size_t>(viewers), 0);
  std::vector<std::thread> readers;
  const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < viewers; ++i)
    readers.emplace_back([&, i] {
      while (Steady::now() < end && open[static_cast<std::size_t>(i)]->next(3s)) ++counts[static_cast<std::size_t>(i)];
    });
  for (auto& r : readers) r.join();
  return *std::min_element(counts.begin(), counts.end()) / seconds;
}

void benchDwellanLiveView(const std::string& dwellan, bool quick) {
  Helper h{"dwellan", dwellan};
  if (!h.start(sonyLiveWorld()) || !h.open()) {
    std::fprintf(stderr, "dwellan: cannot open a session: %s\n", h.host.error().c_str());
    return;
  }
  const double seconds = quick ? 3 : 10;
  auto started = h.host.command({{"cmd", "startLiveView"}});
  const std::string url = started ? started->value("url", "") : "";
  if (url.empty()) {
    std::fprintf(stderr, "dwellan: live view did not start: %s\n", started ? started->dump().c_str() : h.host.error().c_str());
    return;
  }
  for (int viewers : {1, 4}) {
    const double fps = streamFps(url, viewers, seconds);
    g_rows.push_back({"live view fps received, " + std::to_string(viewers) + " viewer" + (viewers > 1 ? "s" : ""),
                      "dwellan", fmt("%.1f fps", fps), "30.0 fps (body)", fmt("%.2f of body", fps / 30), "= body rate"});
  }
  {
    BackgroundViewer watching(url);
    if (!watching.ok) return;
    std::this_thread::sleep_for(1s);
    const double c0 = cpuSeconds(h.host.process().pid());
    const int f0 = watching.frames;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = cpuSeconds(h.host.process().pid()) - c0;
    g_rows.push_back({"CPU with live view at 30 fps, 1 viewer", "dwellan", fmt("%.2f%% of a core", 100.0 * used / seconds),
                      fmt("%.1f fps seen", (watching.frames - f0) / seconds), "-", "< 5%"});
  }
  // From the press to the event, as Ebbrin's row: the part after the body's
  // own answer is often nothing at all (the event is out before it).
  benchWhileWatched(h, url, "listDevices", quick ? 10 : 14, quick ? 2 : 4, quick ? 10 : 30,
                    [&h](int n) { return percentile(shutterToItemAdded(h, n).total, 0.5); });
  h.host.shutdown(30s);
}

// The latency live view adds, from the SDK handing a frame over to its last
// byte leaving the server, as the live-view server counts it. Only the
// process that serves can count it, so Dwellan's core runs here, in this
// process, against the same simulated body.
void benchDwellanLatency(double seconds) {
  testsupport::TempDir spool;
  std::string url;
  const auto lines = [&url](const std::string& line) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("url")) url = j["url"];
  };
  if (openDwellanHere(sonyLiveWorld(), spool, lines)) dwellan::startLiveView(2);
  if (!url.empty()) {
    BackgroundViewer watching(url);
    std::this_thread::sleep_for(1s);
    (void)dwellan::liveViewStats(/*reset=*/true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (auto stats = dwellan::liveViewStats(); stats && !stats->latencyMs.empty())
      g_rows.push_back({"live view added latency, SDK to last byte (median / p99)", "dwellan",
                        fmt("%.2f ms", percentile(stats->latencyMs, 0.5)) +
                            fmt(" / %.2f ms", percentile(stats->latencyMs, 0.99)),
                        fmt("%.0f frames sent", static_cast<double>(stats->framesSent)), "-", "< 2 ms / < 10 ms"});
  } else {
    std::fprintf(stderr, "dwellan: in-process live view did not start\n");
  }
  closeDwellanHere();
}

// ---- The programs on libgphoto2: their bodies behind the stand-in libusb ----

// A photo released by the body's own button, as the helper announced it.
struct Arrival {
  double ms = 0;       // from the body's answer to the helper's itemAdded
  double worstMs = 0;  // the worst round trip of the command sent meanwhile
  json item;
};

// Releases the body's shutter and reads the helper's lines up to its
// itemAdded. The body answers once the photo is developed, so what follows is
// the link and the helper alone. With `cmd`, sends it again and again
// meanwhile, each once the one before is answered. nullopt when no photo came
// (said on standard error).
std::optional<Arrival> photoArrives(Helper& h, const std::string& cmd, std::int64_t& nextId) {
  auto& p = h.host.process();
  if (!h.control({{"op", "shutter"}})) {
    std::fprintf(stderr, "%s: the body's shutter failed\n", h.name.c_str());
    return std::nullopt;
  }
  const auto t0 = Steady::now();
  Arrival a;
  bool arrived = false, waiting = false;  // waiting: a command not yet answered
  std::string key;
  Steady::time_point sent;
  while (!arrived || waiting) {
    if (!arrived && !waiting && !cmd.empty()) {
      key = idKey(nextId++);
      sent = Steady::now();
      p.writeLine("{" + key + ",\"cmd\":\"" + cmd + "\"}");
      waiting = true;
    }
    const auto line = p.readLine(60s);
    if (!line) {
      std::fprintf(stderr, "%s: no photo after the body's shutter\n", h.name.c_str());
      return std::nullopt;
    }
    if (waiting && answers(*line, key)) {
      a.worstMs = std::max(a.worstMs, msSince(sent));
      waiting = false;
    } else if (!arrived && line->find("\"event\":\"itemAdded\"") != std::string::npos) {
      a.ms = msSince(t0);
      const json event = json::parse(*line, nullptr, false);
      if (event.is_object()) a.item = event.value("item", json::object());
      arrived = true;
    }
  }
  return a;
}

// Downloads an announced photo into `dir` and deletes it there, as a host
// takes it off the helper's hands.
bool takePhoto(Helper& h, const json& item, const std::string& dir) {
  const auto r = h.host.command(downloadCommand(h, item.value("id", json()), dir), 120s);
  if (!r || !r->value("ok", false)) {
    std::fprintf(stderr, "%s: download failed: %s\n", h.name.c_str(), r ? r->dump().c_str() : h.host.error().c_str());
    return false;
  }
  std::error_code ec;
  fs::remove(r->value("path", ""), ec);
  return true;
}

// The size of the photos timed against the link: 2.9 s each at 35 MB/s, so
// that the helper's own steps around a transfer are small beside it.
constexpr std::uint64_t kLinkPhotoBytes = 100000000;
// The link's own time for one of them.
constexpr double kLinkPhotoMs = kLinkPhotoBytes / 1e6 / kLinkMBps * 1000;

// The baseline of the rows against the link: the distribution's gphoto2
// fetching the same photo from the same world, through the same stand-in
// libusb and paced link. A hook script tells its steps on its output ("hook
// start" once it runs its action, "hook download" once a file is saved), and
// each saved file is flushed as the helpers flush theirs.
constexpr const char* kGphoto2 = "/usr/bin/gphoto2";

class Gphoto2 {
 public:
  // Starts gphoto2 on `world` with `args`, saving into `dest`, and reads up to
  // the start of its action; false (said on standard error) when it cannot.
  bool start(const json& world, const std::string& dest, const std::vector<std::string>& args) {
    if (::access(kGphoto2, X_OK) != 0) {
      std::fprintf(stderr, "bench: no %s: the rows against the link have no gphoto2 baseline\n", kGphoto2);
      return false;
    }
    dest_ = dest;
    const std::string hook = home_.file("hook.sh");
    std::ofstream(hook) << "#!/bin/sh\necho \"hook $ACTION\"\n";
    ::chmod(hook.c_str(), 0755);
    testsupport::SpawnOptions opt;
    opt.binary = kGphoto2;
    opt.args = {"--hook-script", hook, "--force-overwrite", "--filename", dest};
    opt.args.insert(opt.args.end(), args.begin(), args.end());
    opt.env = busEnv(home_.path());
    opt.env["TETHER_SIM_CONTROL"] = control();
    opt.env["TETHER_SIM_WORLD"] = testsupport::writeJsonFile(home_.file("world.json"), pacedWorld(world));
    return p_.start(opt) && step("start");
  }
  std::string control() const { return home_.file("ctl.sock"); }
  // Reads gphoto2's output up to its hook's line for `action`; false (said
  // on standard error) when none comes.
  bool step(const std::string& action) {
    if (p_.readUntil("hook " + action, 60s)) return true;
    std::fprintf(stderr, "gphoto2: no \"%s\" step: %s\n", action.c_str(), p_.stderrText().c_str());
    return false;
  }
  // Reads up to the next file saved, flushes it and its folder and removes
  // it: its size in bytes, or 0 (said on standard error).
  std::uint64_t saved() {
    if (!step("download")) return 0;
    std::error_code ec;
    const auto bytes = fs::file_size(dest_, ec);
    bool ok = !ec;
    for (const std::string& path : {dest_, fs::path(dest_).parent_path().string()}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ok = ok && fd >= 0 && flushFd(fd) == 0;
      if (fd >= 0) ::close(fd);
    }
    fs::remove(dest_, ec);
    if (ok) return bytes;
    std::fprintf(stderr, "gphoto2: cannot flush %s: %s\n", dest_.c_str(), std::strerror(errno));
    return 0;
  }
  // Ends a gphoto2 still waiting for events.
  void stop() {
    if (p_.running()) p_.sendSignal(SIGINT);
    if (!p_.waitExit(10s)) p_.sendSignal(SIGKILL);
    (void)p_.waitExit(5s);
  }

 private:
  testsupport::TempDir home_;
  testsupport::HelperProcess p_;
  std::string dest_;
};

// What libgphoto2 spends of its own on each block it reads, measured here on
// the library itself: gp_port_read logs every block it reads (512 KB in a
// data phase) with gp_log_data, and libgphoto2 2.5.30 formats that hex dump
// whether or not any log function listens (2.5.31 formats it only for one).
// Milliseconds for a photo of kLinkPhotoBytes; 0 without libgphoto2 in the
// bench.
double hexDumpMsPerPhoto() {
#ifdef TETHER_BENCH_GPHOTO2
  static const double ms = [] {
    constexpr unsigned kBlock = 512 * 1024;
    const std::string block(kBlock, '\x5a');
    const int blocks = static_cast<int>(kLinkPhotoBytes / kBlock) + 1;
    double best = 0;
    for (int run = 0; run < kDownloadRuns; ++run) {
      const auto t0 = Steady::now();
      for (int i = 0; i < blocks; ++i)
        gp_log_data("bench", block.data(), kBlock, "Read   %i = 0x%x bytes from port:", kBlock, kBlock);
      const double took = msSince(t0);
      keepLeast(best, took);
    }
    return best;
  }();
  return ms;
#else
  return 0;
#endif
}

// 100 MB of memory the process has never written, written once; beside the
// same written again. A program on libgphoto2 fetching a photo into memory
// (libgphoto2 does for a Sony body) pays the first on every photo.
void benchFreshMemory() {
  constexpr std::size_t kBytes = kLinkPhotoBytes;
  double fresh = 0, again = 0;
  for (int run = 0; run < kDownloadRuns; ++run) {
    auto t0 = Steady::now();
    std::unique_ptr<char[]> buffer(new char[kBytes]);
    std::memset(buffer.get(), run + 1, kBytes);
    asm volatile("" : : "r"(buffer.get()) : "memory");  // the writes happen
    const double first = msSince(t0);
    t0 = Steady::now();
    std::memset(buffer.get(), run + 2, kBytes);
    asm volatile("" : : "r"(buffer.get()) : "memory");
    const double second = msSince(t0);
    keepLeast(fresh, first);
    keepLeast(again, second);
  }
  g_rows.push_back({"100 MB of fresh memory written (best of " + std::to_string(kDownloadRuns) + ")", "-",
                    fmt("%.0f ms", fresh), fmt("%.0f ms written again", again),
                    fmt("%.0f ms a photo", fresh - again), "-"});
  if (const double hex = hexDumpMsPerPhoto(); hex > 0)
    g_rows.push_back({"libgphoto2's hex dump of 100 MB read in 512 KB blocks (best of " +
                          std::to_string(kDownloadRuns) + ")",
                      "-", fmt("%.0f ms", hex), fmt("%.0f ms of link", kLinkPhotoMs),
                      fmt("%.2f of link", hex / kLinkPhotoMs), "-"});
}

void linkRow(const std::string& what, const std::string& helper, double mbps, double gphoto2Mbps) {
  if (mbps <= 0) return;
  // Beside each figure, the figure without libgphoto2's hex dumps of the
  // blocks it read (as on libgphoto2 2.5.31 and later).
  const double hexMs = hexDumpMsPerPhoto();
  const auto ofLink = [hexMs](double v) {
    std::string s = fmt("%.1f MB/s", v) + fmt(" (%.2f of link", v / kLinkMBps);
    const double ms = kLinkPhotoBytes / 1e6 / v * 1000;
    if (hexMs > 0 && ms > hexMs)
      s += fmt("; %.2f without the hex dumps", kLinkPhotoMs / (ms - hexMs));
    return s + ")";
  };
  const bool baseline = gphoto2Mbps > 0;
  g_rows.push_back({what + " (best of " + std::to_string(kDownloadRuns) + ")", helper, ofLink(mbps),
                    baseline ? ofLink(gphoto2Mbps) + " gphoto2" : fmt("%.0f MB/s (link)", kLinkMBps),
                    baseline ? fmt("%.2f of gphoto2", mbps / gphoto2Mbps) : fmt("%.2f of link", mbps / kLinkMBps),
                    ">= 0.9 of link"});
}

// The card photo of the Canon row and gphoto2's name for its folder.
const json kLinkCardFile = {{"path", "DCIM/100CANON/IMG_9000.JPG"}, {"size", kLinkPhotoBytes}, {"group", 0},
                            {"format", "0x3801"}, {"time", 1765000000}};
constexpr const char* kLinkCardFolder = "/store_00010001/DCIM/100CANON";

// gphoto2 downloading the Canon card photo into `disk`, one process a run
// (the body makes the file's first bytes at once): from the start of its
// action, the photo looked up on the card, to the file saved and flushed.
double gphoto2CardOverLink(const DiskDir& disk) {
  double best = 0;
  for (int run = 0; run < kDownloadRuns; ++run) {
    Gphoto2 g;
    settle();
    if (!g.start(canonWorld(json::array({kLinkCardFile})), disk.file("gphoto2.jpg"),
                 {"--folder", kLinkCardFolder, "--get-file", "1"}))
      break;
    const auto t0 = Steady::now();
    const auto bytes = g.saved();
    const double ms = msSince(t0);
    g.stop();
    if (bytes == 0) break;
    best = std::max(best, static_cast<double>(bytes) / 1e6 / (ms / 1000));
  }
  return best;
}

// gphoto2 waiting for events on the Sony body while its own button is
// pressed, as the helper's row: from the body's answer (the photo developed)
// to the photo saved into `disk` and flushed.
double gphoto2SpoolOverLink(const json& world, const DiskDir& disk) {
  Gphoto2 g;
  if (!g.start(world, disk.file("gphoto2.jpg"), {"--wait-event-and-download=600s"})) return 0;
  testsupport::ControlClient body;
  double best = 0;
  // gphoto2 may still be opening the body as its action starts: a moment for it.
  std::this_thread::sleep_for(2s);
  for (int run = 0; run < kDownloadRuns && body.connect(g.control(), 5s); ++run) {
    settle();
    const auto answer = body.request({{"op", "shutter"}}, 60s);
    const auto t0 = Steady::now();
    if (!answer || !answer->value("ok", false)) {
      std::fprintf(stderr, "gphoto2: the body's shutter failed\n");
      break;
    }
    const auto bytes = g.saved();
    if (bytes == 0) break;
    best = std::max(best, static_cast<double>(bytes) / 1e6 / (msSince(t0) / 1000));
  }
  g.stop();
  return best;
}

// Ebbrin on libgphoto2: a 100 MB file on the card downloaded over the paced
// link into a folder on disk (flushed, as Ebbrin flushes every download),
// beside gphoto2 downloading it.
void benchCardOverLink(const std::string& ebbrinGphoto2) {
  DiskDir disk;
  if (!disk.ok()) return;
  Helper h{"ebbrin-gphoto2", ebbrinGphoto2, true};
  if (!h.start(canonWorld(json::array({kLinkCardFile}))) || !h.open()) {
    std::fprintf(stderr, "%s: cannot open a session: %s\n", h.name.c_str(), h.host.error().c_str());
    return;
  }
  const auto list = h.host.command({{"cmd", "listItems"}, {"deviceId", h.deviceId}}, 60s);
  std::string itemId;
  if (list)
    for (const auto& it : (*list)["items"])
      if (it.value("name", "") == "IMG_9000.JPG") itemId = it.value("id", "");
  // The body makes a file's bytes the first time they are read: one download
  // first, so the timed ones measure the transfer.
  std::error_code ec;
  (void)timedDownload(h, itemId, disk.file("warm"));
  fs::remove_all(disk.file("warm"), ec);
  double best = 0;
  for (int run = 0; run < kDownloadRuns; ++run) {
    const std::string dest = disk.file("dl" + std::to_string(run));
    settle();
    const auto r = timedDownload(h, itemId, dest);
    if (!r) break;
    best = std::max(best, static_cast<double>(kLinkPhotoBytes) / 1e6 / (r->first / 1000));
    fs::remove_all(dest, ec);
  }
  h.host.shutdown(60s);
  linkRow("download 100 MB from the card over the link", h.name, best, gphoto2CardOverLink(disk));
}

// Dwellan on libgphoto2: 100 MB photos from the body's answer to itemAdded,
// libgphoto2 fetching each over the paced link into the spool (on disk,
// flushed) meanwhile; beside gphoto2 fetching the same photos.
void benchSpoolOverLink(const std::string& dwellanGphoto2) {
  DiskDir disk;
  if (!disk.ok()) return;
  Helper h{"dwellan-gphoto2", dwellanGphoto2, true};
  const json world = sonyWorld({testsupport::sonyBody({{"jpegBytes", kLinkPhotoBytes}})});
  if (!h.start(world, {}, {{"TMPDIR", disk.path()}}) || !h.open()) {
    std::fprintf(stderr, "%s: cannot open a session: %s\n", h.name.c_str(), h.host.error().c_str());
    return;
  }
  std::int64_t nextId = 700000;
  double best = 0;
  for (int run = 0; run < kDownloadRuns; ++run) {
    settle();
    const auto a = photoArrives(h, "", nextId);
    if (!a) break;
    best = std::max(best, a->item.value("sizeBytes", 0.0) / 1e6 / (a->ms / 1000));
    if (!takePhoto(h, a->item, disk.path())) break;
  }
  h.host.shutdown(60s);
  linkRow("spool delivery of 100 MB photos over the link", h.name, best, gphoto2SpoolOverLink(world, disk));
}

// The worst round trip of `cmd` while each of `photos` camera-size photos
// comes over the link into the helper (libgphoto2 fetching it inside its
// event wait), beside the idle round trip and the arrival's own time.
void benchArrivalStall(Helper& h, const std::string& cmd, const DiskDir& disk, int photos) {
  benchStall(h, cmd, photos, {"while a 25 MB photo arrives", "arrival %.0f ms", "no stall: < 10 ms"},
             [&](int, std::int64_t& nextId) -> std::optional<Stall> {
               const auto a = photoArrives(h, cmd, nextId);
               if (!a || !takePhoto(h, a->item, disk.path())) return std::nullopt;
               return Stall{a->ms, a->worstMs};
             });
}

// Round trips while camera-size photos come in: Ebbrin downloading from the
// card over the link, Ebbrin saving to the host only (the photo comes inside
// libgphoto2's event wait), Dwellan's spool delivery and its download out of
// the spool.
void benchGphoto2Arrivals(const std::string& ebbrinGphoto2, const std::string& dwellanGphoto2, int photos) {
  DiskDir disk;
  if (!disk.ok()) return;
  json canon = canonWorld();
  canon["canon"]["bodies"][0]["jpegBytes"] = kCameraPhotoBytes;
  const json sony = sonyWorld({testsupport::sonyBody({{"jpegBytes", kCameraPhotoBytes}})});
  struct Run {
    std::string name, binary, cmd;
    json world;
    std::vector<std::string> args;
  };
  std::vector<Run> runs;
  if (!ebbrinGphoto2.empty()) {
    runs.push_back({"ebbrin-gphoto2", ebbrinGphoto2, "getState", canon, {}});
    runs.push_back({"ebbrin-gphoto2 --host-only", ebbrinGphoto2, "getState", canon, {"--host-only"}});
  }
  if (!dwellanGphoto2.empty()) runs.push_back({"dwellan-gphoto2", dwellanGphoto2, "listDevices", sony, {}});
  for (const Run& run : runs) {
    Helper h{run.name, run.binary, true};
    if (!h.start(run.world, run.args, {{"TMPDIR", disk.path()}}) || !h.open()) {
      std::fprintf(stderr, "%s: cannot open a session: %s\n", run.name.c_str(), h.host.error().c_str());
      continue;
    }
    // On the card, a photo comes over the link when it is downloaded;
    // elsewhere it comes by itself, and the download moves it out of the spool.
    if (run.name != "ebbrin-gphoto2") benchArrivalStall(h, run.cmd, disk, photos);
    if (run.name != "ebbrin-gphoto2 --host-only") benchFlushStall(h, run.cmd, disk, photos);
    h.host.shutdown(60s);
  }
}

// Dwellan on libgphoto2: aperture and shutter speed move by stepping
// (SetControlDeviceB one step, or libgphoto2's computed jump, then
// GetAllDevicePropData until the value moves): setSetting to its result for
// changes of N steps along the body's list, beside a white balance write (one
// SetControlDeviceA). The simulated Alpha moves at once on each step; a real
// one takes its own time per step on top.
void benchStepping(const std::string& dwellanGphoto2, int runs) {
  Helper h{"dwellan-gphoto2", dwellanGphoto2, true};
  if (!h.start(sonyWorld()) || !h.open()) {
    std::fprintf(stderr, "%s: cannot open a session: %s\n", h.name.c_str(), h.host.error().c_str());
    return;
  }
  const auto set = [&](const std::string& setting, const std::string& value) -> std::optional<double> {
    const auto t0 = Steady::now();
    const auto r = h.host.command(
        {{"cmd", "setSetting"}, {"deviceId", h.deviceId}, {"setting", setting}, {"value", value}}, 60s);
    if (!r || !r->value("ok", false)) {
      std::fprintf(stderr, "%s: setSetting %s %s: %s\n", h.name.c_str(), setting.c_str(), value.c_str(),
                   r ? r->dump().c_str() : h.host.error().c_str());
      return std::nullopt;
    }
    return msSince(t0);
  };
  // A write with no stepping, to and fro.
  std::vector<double> plain;
  for (int i = 0; i < runs * 2; ++i)
    if (auto ms = set("whiteBalance", i % 2 ? "Auto" : "Daylight")) plain.push_back(*ms);
  if (plain.empty()) return;
  const double base = percentile(plain, 0.5);
  struct Change {
    const char* setting;
    std::string from, to;
    int steps;
  };
  const Change changes[] = {
      {"aperture", "2.8", "3.2", 1}, {"aperture", "2.8", "4", 3},      {"aperture", "2.8", "8", 9},
      {"shutter", "1/125", "1/160", 1}, {"shutter", "1/125", "1/250", 3}, {"shutter", "1/125", "1/1000", 9},
  };
  for (const Change& c : changes) {
    std::vector<double> there, back;
    for (int i = 0; i < runs; ++i) {
      auto to = set(c.setting, c.to);
      auto from = to ? set(c.setting, c.from) : std::nullopt;
      if (!from) break;
      there.push_back(*to);
      back.push_back(*from);
    }
    if (there.empty()) continue;
    const double ms = percentile(there, 0.5), msBack = percentile(back, 0.5);
    g_rows.push_back({std::string("setSetting ") + c.setting + ", " + std::to_string(c.steps) + (c.steps == 1 ? " step (" : " steps (") +
                          c.from + " to " + c.to + fmt(", back %.0f ms", msBack) + ", median of " +
                          std::to_string(there.size()) + ")",
                      h.name, fmt("%.0f ms", ms), fmt("%.0f ms (white balance)", base),
                      fmt("%.1fx; ", ms / base) + fmt("%.0f ms a step", std::max(0.0, ms - base) / c.steps),
                      "- (body moves at once)"});
  }
  h.host.shutdown(30s);
}

// Live view on libgphoto2: the frames one and four viewers receive from a
// body showing 30 fps, and the helper's CPU with one watching.
void benchGphoto2LiveView(Helper& h, const json& start, double seconds) {
  const auto started = h.host.command(start);
  const std::string url = started && started->value("ok", false) ? started->value("url", "") : "";
  if (url.empty()) {
    std::fprintf(stderr, "%s: live view did not start: %s\n", h.name.c_str(),
                 started ? started->dump().c_str() : h.host.error().c_str());
    return;
  }
  for (int viewers : {1, 4}) {
    const double fps = streamFps(url, viewers, seconds);
    g_rows.push_back({"live view fps received, " + std::to_string(viewers) + " viewer(s), slowest", h.name,
                      fmt("%.1f fps", fps), fmt("%.0f fps (body)", kBodyFps), fmt("%.2f of body", fps / kBodyFps),
                      "= body rate"});
  }
  BackgroundViewer watching(url);
  if (!watching.ok) return;
  std::this_thread::sleep_for(1s);
  const double c0 = cpuSeconds(h.host.process().pid());
  const int f0 = watching.frames;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double used = cpuSeconds(h.host.process().pid()) - c0;
  g_rows.push_back({"CPU with live view at 30 fps, 1 viewer", h.name, fmt("%.2f%% of a core", 100.0 * used / seconds),
                    fmt("%.1f fps seen", (watching.frames - f0) / seconds), "-", "< 5%"});
}

void benchGphoto2LiveViews(const std::string& ebbrinGphoto2, const std::string& dwellanGphoto2, bool quick) {
  const double seconds = quick ? 3 : 10;
  if (!ebbrinGphoto2.empty()) {
    Helper h{"ebbrin-gphoto2", ebbrinGphoto2, true};
    if (h.start(canonLiveWorld()) && h.open())
      benchGphoto2LiveView(h, {{"cmd", "startLiveView"}, {"deviceId", h.deviceId}}, seconds);
    else
      std::fprintf(stderr, "%s: cannot open a session: %s\n", h.name.c_str(), h.host.error().c_str());
    h.host.shutdown(30s);
  }
  if (!dwellanGphoto2.empty()) {
    Helper h{"dwellan-gphoto2", dwellanGphoto2, true};
    if (h.start(sonyLiveWorld()) && h.open())
      benchGphoto2LiveView(h, {{"cmd", "startLiveView"}}, seconds);
    else
      std::fprintf(stderr, "%s: cannot open a session: %s\n", h.name.c_str(), h.host.error().c_str());
    h.host.shutdown(30s);
  }
}

}  // namespace

int usage() {
  std::fprintf(stderr,
               "usage: tether-bench --ebbrin PATH --dwellan PATH --echo PATH [--ebbrin-gphoto2 PATH]\n"
               "                    [--dwellan-gphoto2 PATH] [--simusb DIR] [--dir DIR] [--quick] [--only PART]\n"
               "                    [--helper NAME]\n");
  return 2;
}

int main(int argc, char** argv) {
  std::string ebbrin, dwellan, echo, ebbrinGphoto2, dwellanGphoto2;
  bool quick = false;
  std::string only, helper;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--ebbrin" || a == "--dwellan" || a == "--echo" || a == "--dir") && i + 1 < argc) {
      (a == "--ebbrin" ? ebbrin : a == "--dwellan" ? dwellan : a == "--echo" ? echo : g_diskDir) = argv[++i];
    } else if ((a == "--ebbrin-gphoto2" || a == "--dwellan-gphoto2" || a == "--simusb") && i + 1 < argc) {
      (a == "--ebbrin-gphoto2" ? ebbrinGphoto2 : a == "--dwellan-gphoto2" ? dwellanGphoto2 : g_simusb) = argv[++i];
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--helper" && i + 1 < argc) {
      helper = argv[++i];
    } else {
      return usage();
    }
  }
  if (ebbrin.empty() || dwellan.empty() || echo.empty()) return usage();
  // The libgphoto2 programs run only with the stand-in libusb to reach bodies through.
  if (g_simusb.empty() && !(ebbrinGphoto2.empty() && dwellanGphoto2.empty())) {
    std::fprintf(stderr, "bench: the libgphoto2 programs need --simusb (the stand-in libusb's folder)\n");
    ebbrinGphoto2.clear();
    dwellanGphoto2.clear();
  }
  std::error_code ec;
  if (!g_simusb.empty()) g_simusb = fs::absolute(g_simusb, ec).lexically_normal().string();
  if (g_diskDir.empty()) g_diskDir = std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR") : "tether-bench-files";
  fs::create_directories(g_diskDir, ec);
  g_diskDir = fs::absolute(g_diskDir, ec).lexically_normal().string();
  const std::string diskFs = fileSystemOf(g_diskDir);
  if (inMemory(diskFs))
    std::fprintf(stderr, "bench: %s is on %s, in memory: the flush figures mean nothing (--dir, $BENCH_DIR)\n",
                 g_diskDir.c_str(), diskFs.c_str());
  // `--only gphoto2`: the rows of the programs on libgphoto2 alone.
  const bool gphoto2Only = only == "gphoto2";
  const bool sims = !gphoto2Only;
  const auto runs = [&](const char* part) { return only.empty() || only == part || gphoto2Only; };
  const auto wanted = [&](const std::string& name) { return helper.empty() || helper == name; };
  const auto ifWanted = [&](const char* name, const std::string& binary) {
    return wanted(name) ? binary : std::string();
  };
  if (runs("roundtrip") && sims) {
    std::fprintf(stderr, "bench: command round trips...\n");
    benchRoundTrips(echo, ebbrin, dwellan, 10000);
  }

  if (runs("shoot")) {
    std::fprintf(stderr, "bench: shutter latency, idle CPU and a long shoot...\n");
    struct Shooter {
      std::string name, binary;
      bool canon, onBus;
    };
    std::vector<Shooter> shooters = {{"ebbrin", ebbrin, true, false}, {"dwellan", dwellan, false, false}};
    if (!ebbrinGphoto2.empty()) shooters.push_back({"ebbrin-gphoto2", ebbrinGphoto2, true, true});
    if (!dwellanGphoto2.empty()) shooters.push_back({"dwellan-gphoto2", dwellanGphoto2, false, true});
    for (const Shooter& s : shooters) {
      if (!s.onBus && !sims) continue;
      if (!wanted(s.name)) continue;
      Helper h{s.name, s.binary, s.onBus};
      // The simulated card lives in the helper's process: keeping only the last
      // files on it (as if swapped) leaves the helper's own memory to be seen.
      json world = s.canon ? canonWorld() : sonyWorld();
      if (s.canon) world["canon"]["bodies"][0]["keepFiles"] = 200;
      if (!h.start(world) || !h.open()) {
        std::fprintf(stderr, "%s: cannot open a session: %s\n", s.name.c_str(), h.host.error().c_str());
        continue;
      }
      // On libgphoto2 each release also crosses the paced link: fewer of them.
      benchShutterLatency(h, s.onBus ? (quick ? 30 : 100) : (quick ? 100 : 300));
      benchIdle(h, quick ? 10 : 60);
      if (!s.onBus) benchShoot(h, quick ? 3000 : 10000);
      h.host.shutdown(30s);
    }
  }
  if (runs("download")) {
    std::fprintf(stderr, "bench: 200 MB downloads...\n");
    if (sims && (wanted("ebbrin") || wanted("dwellan"))) benchDownloads(ebbrin, dwellan);
    if (!ebbrinGphoto2.empty() && wanted("ebbrin-gphoto2")) benchCardOverLink(ebbrinGphoto2);
    if (!dwellanGphoto2.empty() && wanted("dwellan-gphoto2")) benchSpoolOverLink(dwellanGphoto2);
    if (!ebbrinGphoto2.empty() || !dwellanGphoto2.empty()) benchFreshMemory();
  }
  if (runs("flush")) {
    std::fprintf(stderr, "bench: flushing camera-size photos...\n");
    if (sims && (wanted("ebbrin") || wanted("dwellan"))) benchFlush(ebbrin, dwellan, quick ? 3 : 8);
    benchGphoto2Arrivals(ifWanted("ebbrin-gphoto2", ebbrinGphoto2), ifWanted("dwellan-gphoto2", dwellanGphoto2),
                         quick ? 3 : 8);
  }
  if (runs("liveview")) {
    std::fprintf(stderr, "bench: live view...\n");
    if (sims) {
      benchEbbrinLiveView(ebbrin, quick);
      benchDwellanLiveView(dwellan, quick);
      benchDwellanLatency(quick ? 3 : 10);
    }
    benchGphoto2LiveViews(ebbrinGphoto2, dwellanGphoto2, quick);
  }
  if (runs("settings")) {
    std::fprintf(stderr, "bench: remote settings...\n");
    const std::string canonIsos[2] = {"400", "800"}, sonyIsos[2] = {"200", "100"};
    const int n = quick ? 200 : 1000;
    if (!dwellanGphoto2.empty()) benchStepping(dwellanGphoto2, quick ? 3 : 7);
    if (sims && !withCanonBody([&](PipedCaller& body) {
          benchSettings("ebbrin", ebbrin, canonWorld(), "getState", canonIsos, n, body);
        }))
      std::fprintf(stderr, "ebbrin: the simulated Canon body did not open here\n");
    if (sims && !withSonyBody([&](PipedCaller& body) {
          benchSettings("dwellan", dwellan, sonyWorld(), "listDevices", sonyIsos, n, body);
        }))
      std::fprintf(stderr, "dwellan: the simulated Sony body did not open here\n");
  }
  if (runs("listing") && sims) {
    std::fprintf(stderr, "bench: card listing...\n");
    benchListing(ebbrin);
  }

  utsname u{};
  uname(&u);
  std::string cpu = "unknown CPU";
  std::istringstream info(readText("/proc/cpuinfo"));
  for (std::string line; std::getline(info, line);)
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  std::printf("machine: %s %s %s, %s, %ld cores%s\n", u.sysname, u.release, u.machine, cpu.c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), quick ? " (quick run)" : "");
  std::printf("downloads into: %s (%s)\n\n", g_diskDir.c_str(), diskFs.c_str());
  // Each column as wide as its widest cell.
  const Row header{"measure", "helper", "figure", "baseline", "ratio", "target"};
  const auto cells = [](const Row& r) {
    return std::array<const std::string*, 6>{&r.what, &r.helper, &r.value, &r.baseline, &r.ratio, &r.target};
  };
  std::array<std::size_t, 6> width{};
  const auto widen = [&](const Row& r) {
    for (std::size_t i = 0; i < width.size(); ++i) width[i] = std::max(width[i], cells(r)[i]->size());
  };
  widen(header);
  for (const Row& r : g_rows) widen(r);
  const auto print = [&](const Row& r) {
    std::string line = "|";
    for (std::size_t i = 0; i < width.size(); ++i) {
      const std::string& cell = *cells(r)[i];
      line += " " + cell + std::string(width[i] - cell.size(), ' ') + " |";
    }
    std::printf("%s\n", line.c_str());
  };
  print(header);
  std::string rule = "|";
  for (std::size_t w : width) rule += std::string(w + 2, '-') + "|";
  std::printf("%s\n", rule.c_str());
  for (const Row& r : g_rows) print(r);
  return 0;
}
