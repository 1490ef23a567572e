// A delivered photo is on the disk before anyone hears of it: its data is
// flushed, it gets its final name (never another file's), and its folder is
// flushed, and only then are the camera and the host told, on every path that
// delivers a photo. A flush that fails keeps the photo waiting. In process on
// the fake clock, with the file operations watched in one journal together
// with what the camera and the host are told.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShot = "/SD1/DCIM/100CANON/IMG_0002.JPG";
constexpr const char* kShotPath = "DCIM/100CANON/IMG_0002.JPG";

// The path of an open file or folder.
std::string pathOf(int fd) {
#ifdef F_GETPATH
  char buf[PATH_MAX] = {};
  return ::fcntl(fd, F_GETPATH, buf) == 0 ? std::string(buf) : "?";
#else
  std::error_code ec;
  const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "?" : target.string();
#endif
}

// A failed result as the writer puts it.
std::string failed(int id, const std::string& error) {
  return esc(json{{"code", "IO_ERROR"}, {"error", error}, {"id", id}, {"ok", false}, {"type", "result"}}
                 .dump());
}

bool isFolder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// A flush that fails with EIO for folders (or for files), as a failing disk would.
FileOps failingFlushOf(bool folders) {
  FileOps ops = systemFileOps();
  ops.sync = [folders, real = ops.sync](int fd) {
    if (isFolder(fd) != folders) return real(fd);
    errno = EIO;
    return -1;
  };
  return ops;
}

class DeliveryOrderTest : public AdapterFixture {
 protected:
  DeliveryOrderTest() {
    previousSink_ = Wire::setSink([this](std::string_view line) {
      noteCamera();
      journal_.push_back("host: " + summary(line));
      previousSink_(line);
    });
  }
  ~DeliveryOrderTest() override { Wire::setSink(std::move(previousSink_)); }

  // The adapter's file operations become `ops`, each call written in the journal.
  void watchFiles(const FileOps& ops = systemFileOps()) {
    FileOps& files = adapter().files;
    files.sync = [this, ops](int fd) { return note("flush " + rel(pathOf(fd)), [&] { return ops.sync(fd); }); };
    files.link = [this, ops](const char* from, const char* to) {
      return note("link " + rel(from) + " -> " + rel(to), [&] { return ops.link(from, to); });
    };
    files.renameNoReplace = [this, ops](const char* from, const char* to) {
      return note("rename " + rel(from) + " -> " + rel(to),
                  [&] { return ops.renameNoReplace(from, to); });
    };
    // The camera's earlier word is not news.
    completesSeen_ = edsim::downloadCompletes().size();
    cancelsSeen_ = edsim::downloadCancels().size();
  }

  // The journal so far (what the camera was told last brought up to date),
  // forgotten after.
  std::vector<std::string> takeJournal() {
    noteCamera();
    std::vector<std::string> out;
    out.swap(journal_);
    return out;
  }

  // One release of the body's own shutter, taken in; the camera waits for its transfer.
  void shoot() {
    ASSERT_FALSE(edsim::shutter().empty());
    pump();
    ASSERT_EQ(linesContaining("itemAdded").size(), 1u) << ::testing::PrintToString(lines());
    takeLines();
    takeJournal();
  }

  std::string download(int id, const std::string& itemId, const std::string& dir) {
    return json{{"id", id}, {"cmd", "download"}, {"deviceId", kCam}, {"itemId", itemId},
                {"destDir", dir}}
        .dump();
  }

  std::string bytesOf(const char* cardPath = kShotPath) { return *edsim::fileBytes(cardPath); }

  // The item of the photo taken, while it is kept.
  const PendingItem* shot() {
    const auto found = adapter().items.find(ItemKey{kCam, kShot});
    return found == adapter().items.end() ? nullptr : &found->second;
  }

 private:
  // Journals `entry`, then runs `op` and journals whether it failed; errno
  // is the operation's.
  int note(const std::string& entry, const std::function<int()>& op) {
    noteCamera();
    journal_.push_back(entry);
    const int result = op();
    const int err = errno;
    if (result != 0) journal_.back() += " (fails)";
    errno = err;
    return result;
  }

  // What the camera was told since the last entry: transfers completed or cancelled.
  void noteCamera() {
    const auto completes = edsim::downloadCompletes();
    for (; completesSeen_ < completes.size(); ++completesSeen_) {
      journal_.push_back("camera: complete " + completes[completesSeen_]);
    }
    const auto cancels = edsim::downloadCancels();
    for (; cancelsSeen_ < cancels.size(); ++cancelsSeen_) {
      journal_.push_back("camera: cancel " + cancels[cancelsSeen_]);
    }
  }

  // A line in short: its event, "result ok" / "result failed" or "log <level>".
  static std::string summary(std::string_view line) {
    const json j = json::parse(line);
    if (j.contains("event")) return j["event"].get<std::string>();
    if (j["type"] == "result") return j["ok"] == true ? "result ok" : "result failed";
    if (j["type"] == "log") return "log " + j["level"].get<std::string>();
    return j["type"].get<std::string>();
  }

  // A path below the test's folder without that folder; a file being written
  // under its hidden temporary name as "<partial>".
  std::string rel(std::string path) const {
    for (const std::string& root : {fs::weakly_canonical(tmp().path()).string(), tmp().path()}) {
      if (path.compare(0, root.size() + 1, root + "/") == 0) {
        path.erase(0, root.size() + 1);
        break;
      }
    }
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.rfind(".ebbrin-", 0) == 0) path.replace(path.size() - base.size(), base.size(), "<partial>");
    return path;
  }

  std::vector<std::string> journal_;
  std::size_t completesSeen_ = 0;
  std::size_t cancelsSeen_ = 0;
  Wire::Sink previousSink_;
};

TEST_F(DeliveryOrderTest, EveryDeliveryIsOnTheDiskBeforeTheCameraOrTheHostIsTold) {
  struct Case {
    const char* name;
    const char* folder;  // where the photo goes, below the test's folder
    std::function<void()> deliver;
    std::vector<std::string> before;  // what the host is told before the delivery
    std::vector<std::string> after;   // and after
  };
  const std::vector<Case> cases = {
      {"download command", "host",
       [this] { sendAndPump(download(1, kShot, tmp().path() + "/host")); },
       {},
       {"host: itemTransferred", "host: result ok"}},
      {"backstop", "fallback", [this] { advanceAndPump(20000); },
       {"host: shot", "host: log warn"},
       {"host: itemTransferred"}},
      {"closeSession", "fallback",
       [this] {
         sendAndPump(R"({"id":2,"cmd":"closeSession","deviceId":"canon-usb20-1"})");
       },
       {"host: log info"},
       {"host: itemTransferred", "host: sessionClosed", "host: state", "host: result ok"}},
      {"shutdown", "fallback",
       [this] {
         sendAndPump(R"({"id":3,"cmd":"shutdown"})");
         teardownAdapter();
       },
       {"host: result ok", "host: log info"},
       {"host: itemTransferred"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openWith());
    ASSERT_NO_FATAL_FAILURE(shoot());
    watchFiles();
    c.deliver();
    std::vector<std::string> expected = c.before;
    for (const std::string& step :
         {"flush " + std::string(c.folder) + "/<partial>",
          "link " + std::string(c.folder) + "/<partial> -> " + c.folder + "/IMG_0002.JPG",
          "flush " + std::string(c.folder), "camera: complete " + std::string(kShotPath)}) {
      expected.push_back(step);
    }
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(takeJournal(), expected);
    EXPECT_TRUE(testsupport::readFile(tmp().path() + "/" + c.folder + "/IMG_0002.JPG") == bytesOf());
    finish();
    fs::remove_all(tmp().path() + "/" + c.folder);
    takeJournal();
  }
}

// A file found by the card listing, and an earlier copy placed in another
// folder, are flushed the same way before their results.
TEST_F(DeliveryOrderTest, ListedFilesAndEarlierCopiesAreOnTheDiskBeforeTheResult) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  ASSERT_NO_FATAL_FAILURE(shoot());
  sendAndPump(R"({"id":1,"cmd":"listItems","deviceId":"canon-usb20-1"})");
  sendAndPump(download(2, kShot, tmp().path() + "/first"));
  takeJournal();
  watchFiles();

  sendAndPump(download(3, "/SD1/DCIM/100CANON/IMG_0001.JPG", tmp().path() + "/listed"));
  EXPECT_EQ(takeJournal(),
            (std::vector<std::string>{"flush listed/<partial>",
                                      "link listed/<partial> -> listed/IMG_0001.JPG",
                                      "flush listed",
                                      "camera: complete DCIM/100CANON/IMG_0001.JPG",
                                      "host: result ok"}));

  sendAndPump(download(4, kShot, tmp().path() + "/second"));
  EXPECT_EQ(takeJournal(),
            (std::vector<std::string>{"flush second/<partial>",
                                      "link second/<partial> -> second/IMG_0002.JPG",
                                      "flush second", "host: result ok"}));
  EXPECT_TRUE(testsupport::readFile(tmp().path() + "/second/IMG_0002.JPG") == bytesOf());

  // A folder that cannot be flushed gets no copy: it would not be answered.
  watchFiles(failingFlushOf(true));
  sendAndPump(download(5, kShot, tmp().path() + "/third"));
  EXPECT_EQ(takeJournal(),
            (std::vector<std::string>{"flush third/<partial>",
                                      "link third/<partial> -> third/IMG_0002.JPG",
                                      "flush third (fails)", "host: result failed"}));
  EXPECT_EQ(takeLines().back(),
            failed(5, "could not place IMG_0002.JPG: cannot flush " + tmp().path() +
                          "/third: Input/output error"));
  EXPECT_TRUE(fs::is_empty(tmp().path() + "/third"));
}

TEST_F(DeliveryOrderTest, AFailingFlushKeepsThePhotoWaiting) {
  struct Case {
    const char* name;
    bool folder;         // the folder's flush fails, else the file's
    const char* where;   // the folder of the first attempt
    std::function<void()> attempt;
    std::vector<std::string> failing;  // the first attempt's journal
    // The failure as the host reads it, given its reason.
    std::function<std::string(const std::string&)> report;
    std::function<void()> retry;  // none: the process ends
    std::vector<std::string> delivering;            // the retry's journal
    const char* deliveredAt;                        // and where the photo is then
  };
  const auto byCommand = [this](const char* folder) {
    return [this, folder] {
      sendAndPump(download(1, kShot, tmp().path() + "/" + folder));
    };
  };
  const auto commandFailed = [](const std::string& reason) {
    return failed(1, "download failed for IMG_0002.JPG: " + reason);
  };
  const std::string complete = "camera: complete " + std::string(kShotPath);
  const std::vector<Case> cases = {
      {"file, download command", false, "host", byCommand("host"),
       {"flush host/<partial> (fails)", "host: result failed"},
       commandFailed,
       byCommand("host"),
       {"flush host/<partial>", "link host/<partial> -> host/IMG_0002.JPG", "flush host", complete,
        "host: itemTransferred", "host: result ok"},
       "host"},
      {"folder, download command", true, "host", byCommand("host"),
       {"flush host/<partial>", "link host/<partial> -> host/IMG_0002.JPG", "flush host (fails)",
        "host: result failed"},
       commandFailed,
       byCommand("host"),
       {"flush host", complete, "host: itemTransferred", "host: result ok"},
       "host"},
      {"folder, then a download into another folder", true, "host", byCommand("host"),
       {"flush host/<partial>", "link host/<partial> -> host/IMG_0002.JPG", "flush host (fails)",
        "host: result failed"},
       commandFailed,
       byCommand("other"),
       {"flush other/<partial>", "link other/<partial> -> other/IMG_0002.JPG", "flush other",
        complete, "host: itemTransferred", "host: result ok"},
       "other"},
      {"file, backstop", false, "fallback", [this] { advanceAndPump(20000); },
       {"host: shot", "host: log warn", "flush fallback/<partial> (fails)", "host: log error"},
       [](const std::string& reason) {
         return R"({"level":"error","msg":"backstop download failed for IMG_0002.JPG: )" +
                esc(reason) + R"(","type":"log"})";
       },
       [this] { advanceAndPump(2000); },
       {"flush fallback/<partial>", "link fallback/<partial> -> fallback/IMG_0002.JPG",
        "flush fallback", complete, "host: itemTransferred"},
       "fallback"},
      {"folder, shutdown", true, "fallback", [this] { teardownAdapter(); },
       {"host: log info", "flush fallback/<partial>",
        "link fallback/<partial> -> fallback/IMG_0002.JPG", "flush fallback (fails)",
        "host: log error"},
       [](const std::string& reason) {
         return R"({"level":"error","msg":"could not deliver IMG_0002.JPG before shutdown: )" +
                esc(reason) + R"(","type":"log"})";
       },
       nullptr, {}, "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openWith());
    ASSERT_NO_FATAL_FAILURE(shoot());
    const std::string dir = tmp().path() + "/" + c.where;
    watchFiles(failingFlushOf(c.folder));
    c.attempt();
    EXPECT_EQ(takeJournal(), c.failing);

    // Kept whole where it was received (or placed), not announced, and the
    // camera not told: while the process runs, the camera and the item wait.
    const auto entries = dirEntries(dir);
    ASSERT_EQ(entries.size(), 1u) << "the received copy, never deleted";
    const std::string kept = dir + "/" + entries[0];
    EXPECT_TRUE(testsupport::readFile(kept) == bytesOf());
    EXPECT_EQ(takeLines().back(),
              c.report("cannot flush " + (c.folder ? dir : kept) +
                       ": Input/output error (the received copy is kept at " + kept + ")"));
    EXPECT_TRUE(edsim::downloadCompletes().empty());
    if (c.retry) {
      const auto* item = shot();
      ASSERT_TRUE(item && item->received);
      EXPECT_EQ(item->received->path, kept);
      EXPECT_FALSE(item->resolved);
      EXPECT_EQ(edsim::pendingTransfers(), (std::vector<std::string>{kShotPath}));
      watchFiles();
      c.retry();
      EXPECT_EQ(takeJournal(), c.delivering);
      const std::string delivered = tmp().path() + "/" + c.deliveredAt;
      EXPECT_TRUE(testsupport::readFile(delivered + "/IMG_0002.JPG") == bytesOf());
      EXPECT_EQ(dirEntries(delivered), (std::vector<std::string>{"IMG_0002.JPG"}));
      EXPECT_EQ(edsim::calls("EdsDownload"), 1u) << "delivered without asking the camera again";
      if (delivered != dir) {
        EXPECT_TRUE(dirEntries(dir).empty()) << "no copy left unannounced";
      }
    }
    finish();
    takeJournal();
    takeLines();
    fs::remove_all(dir);
    fs::remove_all(tmp().path() + "/" + c.deliveredAt);
  }
}

// Where a file system has no hard links, a photo is renamed into place by a
// rename that never replaces a file, not even one that appears meanwhile;
// where no such rename exists, the photo waits.
TEST_F(DeliveryOrderTest, WithoutHardLinksAPhotoNeverReplacesAFile) {
  const auto noLinks = [](std::function<int(const char*, const char*)> rename) {
    FileOps ops = systemFileOps();
    ops.link = [](const char*, const char*) {
      errno = EPERM;
      return -1;
    };
    ops.renameNoReplace = std::move(rename);
    return ops;
  };
  ASSERT_NO_FATAL_FAILURE(openWith());
  const std::string dir = tmp().path() + "/host";
  fs::create_directories(dir);
  ASSERT_NO_FATAL_FAILURE(shoot());

  // Another guest's photo arrives under the name just before the rename.
  watchFiles(noLinks([dir](const char* from, const char* to) {
    if (std::string(to) == dir + "/IMG_0002.JPG" && !fs::exists(to)) {
      std::ofstream(to, std::ios::binary) << "another guest's photo";
    }
    return systemFileOps().renameNoReplace(from, to);
  }));
  sendAndPump(download(1, kShot, dir));
  EXPECT_EQ(takeJournal(),
            (std::vector<std::string>{"flush host/<partial>",
                                      "link host/<partial> -> host/IMG_0002.JPG (fails)",
                                      "rename host/<partial> -> host/IMG_0002.JPG (fails)",
                                      "link host/<partial> -> host/IMG_0002-2.JPG (fails)",
                                      "rename host/<partial> -> host/IMG_0002-2.JPG",
                                      "flush host", "camera: complete " + std::string(kShotPath),
                                      "host: itemTransferred", "host: result ok"}));
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0002.JPG"), "another guest's photo");
  EXPECT_TRUE(testsupport::readFile(dir + "/IMG_0002-2.JPG") == bytesOf());
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"IMG_0002-2.JPG", "IMG_0002.JPG"}));

  // No rename that refuses to replace: nothing is placed, the photo waits.
  ASSERT_NO_FATAL_FAILURE(shoot());
  watchFiles(noLinks([](const char*, const char*) {
    errno = ENOTSUP;
    return -1;
  }));
  const std::string second = "/SD1/DCIM/100CANON/IMG_0003.JPG";
  sendAndPump(download(2, second, dir));
  const auto& waiting = adapter().items.at(ItemKey{kCam, second});
  ASSERT_TRUE(waiting.received);
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{failed(
                2, "download failed for IMG_0003.JPG: cannot place " + dir +
                       "/IMG_0003.JPG: " + std::generic_category().message(ENOTSUP) +
                       " (the received copy is kept at " + waiting.received->path + ")")}));
  EXPECT_FALSE(waiting.resolved);
  EXPECT_EQ(edsim::pendingTransfers(), (std::vector<std::string>{"DCIM/100CANON/IMG_0003.JPG"}));
  EXPECT_TRUE(testsupport::readFile(waiting.received->path) == bytesOf("DCIM/100CANON/IMG_0003.JPG"));
}

}  // namespace
}  // namespace ebbrin::testing
