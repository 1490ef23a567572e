// The spool directory as a store: intake of capture files, listing, download.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "dwellan.h"
#include "dwellan_support.h"
#include "helper_process.h"
#include "state.h"

using dwellan_test::CapturedLines;
using Lines = std::vector<std::string>;

namespace {

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
void put(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    dwellan::resetState();
    spoolDir = tmp.file("spool");
    ASSERT_EQ(dwellan::useSpoolDir(spoolDir), dwellan::SpoolStatus::created);
    std::lock_guard<std::mutex> lock(dwellan::g_m);
    dwellan::g_deviceId = "sony-D1";
    dwellan::g_phase = dwellan::kConnected;
  }
  void TearDown() override {
    dwellan::fileOps() = saved;
    dwellan::resetState();
  }
  std::string spooled(const std::string& name, const std::string& bytes = "jpegbytes") {
    put(spoolDir + "/" + name, bytes);
    return spoolDir + "/" + name;
  }
  std::string download(const std::string& itemId, const std::string& destDir) {
    dwellan::download(1, R"({"id":1,"cmd":"download","itemId":")" + itemId + R"(","destDir":")" +
                             destDir + "\"}");
    auto out = lines.take();
    return out.size() == 1 ? out[0] : "";
  }

  testsupport::TempDir tmp;
  std::string spoolDir;
  CapturedLines lines;
  dwellan::FileOps saved = dwellan::fileOps();
};

std::string fail(const std::string& error, const std::string& code) {
  return R"({"type":"result","id":1,"ok":false,"error":")" + error + R"(","code":")" + code + "\"}";
}
std::string ok(const std::string& path, std::size_t bytes) {
  return R"({"type":"result","id":1,"ok":true,"path":")" + path + R"(","bytes":)" +
         std::to_string(bytes) + "}";
}

// A link out of the spool fails as one to another file system would (a
// mount point between folders of one device); other links are real.
int linkAcross(const char* from, const char* to) {
  if (std::string(from).rfind(dwellan::g_spoolDir + "/", 0) == 0) {
    errno = EXDEV;
    return -1;
  }
  return ::link(from, to);
}

// The names in a folder, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST_F(Delivery, IntakeKeepsJpegsAndDeletesTheRest) {
  std::string jpg = spooled("DSC00001.JPG", "12345");
  std::string arw = spooled("DSC00001.ARW");
  dwellan::onCompleteDownload(jpg.c_str());
  dwellan::onCompleteDownload("DSC00001.ARW");
  dwellan::onCompleteDownload("missing.JPEG");
  dwellan::onCompleteDownload(nullptr);
  EXPECT_EQ(lines.take(),
            (Lines{R"({"type":"event","event":"itemAdded","deviceId":"sony-D1","item":{"id":"DSC00001.JPG","name":"DSC00001.JPG","kind":"jpeg","sizeBytes":5,"createdAt":null}})",
                   R"({"type":"log","level":"info","msg":"declined non-JPEG capture file: DSC00001.ARW"})",
                   R"({"type":"event","event":"itemAdded","deviceId":"sony-D1","item":{"id":"missing.JPEG","name":"missing.JPEG","kind":"jpeg","sizeBytes":0,"createdAt":null}})"}));
  EXPECT_TRUE(exists(jpg));
  EXPECT_FALSE(exists(arw));

  // After a teardown the file is still announced, with an empty device id.
  dwellan::teardownAndRelease();
  std::string late = spooled("late.jpg", "x");
  dwellan::onCompleteDownload(late.c_str());
  EXPECT_EQ(lines.take(),
            Lines{R"({"type":"event","event":"itemAdded","deviceId":"","item":{"id":"late.jpg","name":"late.jpg","kind":"jpeg","sizeBytes":1,"createdAt":null}})"});
}

// A name from the camera never makes Dwellan delete or announce a file
// outside the spool directory.
TEST_F(Delivery, IntakeLeavesFilesOutsideTheSpoolAlone) {
  std::string elsewhere = tmp.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  put(elsewhere + "/precious.ARW", "x");
  put(elsewhere + "/photo.JPG", "x");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (spoolDir + "/sub").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere + "/precious.ARW").c_str(), (spoolDir + "/link.ARW").c_str()), 0);
  const std::string names[] = {elsewhere + "/precious.ARW", spoolDir + "/../elsewhere/precious.ARW",
                               spoolDir + "/sub/precious.ARW", elsewhere + "/photo.JPG"};
  for (const auto& name : names) {
    dwellan::onCompleteDownload(name.c_str());
    EXPECT_EQ(lines.take(),
              Lines{R"({"type":"log","level":"warn","msg":"ignored capture file outside the spool directory: )" +
                    name + "\"}"});
  }
  dwellan::onCompleteDownload("link.ARW");
  dwellan::onCompleteDownload("..");
  EXPECT_EQ(lines.take(),
            (Lines{R"({"type":"log","level":"warn","msg":"ignored capture file that is not a regular file: link.ARW"})",
                   R"({"type":"log","level":"warn","msg":"ignored capture file outside the spool directory: .."})"}));
  EXPECT_TRUE(exists(elsewhere + "/precious.ARW"));
  EXPECT_TRUE(exists(spoolDir + "/link.ARW"));
}

TEST_F(Delivery, ListItemsShowsVisibleEntriesWithTheirKind) {
  dwellan::listItems(1);
  EXPECT_EQ(lines.take(), Lines{R"({"type":"result","id":1,"ok":true,"items":[]})"});
  spooled("photo.JPEG", "abc");
  spooled(".hidden.jpg");
  spooled(".jpg");
  dwellan::listItems(2);
  EXPECT_EQ(lines.take(),
            Lines{R"({"type":"result","id":2,"ok":true,"items":[{"id":"photo.JPEG","name":"photo.JPEG","kind":"jpeg","sizeBytes":3,"createdAt":null}]})"});
  spooled("photo.png", "");
  dwellan::listItems(3);
  auto line = lines.take().at(0);
  EXPECT_NE(line.find(R"({"id":"photo.png","name":"photo.png","kind":"other","sizeBytes":0,"createdAt":null})"),
            std::string::npos);
}

TEST_F(Delivery, DownloadMovesTheFileOutOfTheSpool) {
  std::string src = spooled("DSC00001.JPG", "12345");
  std::string dest = tmp.file("out");
  EXPECT_EQ(download("DSC00001.JPG", dest), ok(dest + "/DSC00001.JPG", 5));
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(testsupport::readFile(dest + "/DSC00001.JPG"), "12345");
  EXPECT_EQ(download("DSC00001.JPG", dest), fail("no such item: DSC00001.JPG", "ITEM_NOT_FOUND"));

  // A trailing slash is kept as given.
  spooled("b.JPG", "1");
  EXPECT_EQ(download("b.JPG", dest + "/"), ok(dest + "//b.JPG", 1));

  // Works in any phase, also after the camera went away.
  dwellan::teardownAndRelease();
  spooled("c.JPG", "22");
  EXPECT_EQ(download("c.JPG", dest), ok(dest + "/c.JPG", 2));
}

TEST_F(Delivery, DownloadRejectsIdsThatAreNotSpoolEntries) {
  for (const std::string id : {"a/b.JPG", "", ".", "..", "..\\/x"}) {
    EXPECT_EQ(download(id, tmp.file("out")), fail("bad itemId", "INTERNAL")) << id;
  }
  dwellan::download(1, R"({"id":1,"cmd":"download","destDir":"/tmp"})");
  EXPECT_EQ(lines.take(), Lines{fail("itemId and destDir required", "INTERNAL")});
}

TEST_F(Delivery, DownloadIntoAMissingParentKeepsTheSpooledFile) {
  std::string src = spooled("a.JPG");
  EXPECT_EQ(download("a.JPG", tmp.file("no/such/dir")), fail("cannot write to destDir", "IO_ERROR"));
  EXPECT_TRUE(exists(src));
}

TEST_F(Delivery, DownloadAcrossFileSystemsCopiesThenRemoves) {
  dwellan::fileOps().link = &linkAcross;
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::string src = spooled("big.JPG", bytes);
  std::string dest = tmp.file("out");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  put(dest + "/big.JPG", "older file");
  EXPECT_EQ(download("big.JPG", dest), ok(dest + "/big-2.JPG", bytes.size()));
  EXPECT_EQ(testsupport::readFile(dest + "/big-2.JPG"), bytes);
  EXPECT_EQ(testsupport::readFile(dest + "/big.JPG"), "older file");
  EXPECT_EQ(entries(dest), (std::vector<std::string>{"big-2.JPG", "big.JPG"}));
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(download("big.JPG", dest), fail("no such item: big.JPG", "ITEM_NOT_FOUND"));
}

// A copy that fails part-way leaves no partial file, keeps an earlier file
// of that name intact, and keeps the spooled source.
TEST_F(Delivery, FailedCopyLeavesNoTrace) {
  dwellan::fileOps().link = &linkAcross;
  dwellan::fileOps().write = [](int fd, const void* data, unsigned long size) -> long {
    // A short first write, then the disk is full: part of the file is out.
    static int calls = 0;
    if (++calls > 1) {
      errno = ENOSPC;
      return -1;
    }
    return static_cast<long>(::write(fd, data, std::min<unsigned long>(size, 100000)));
  };
  std::string src = spooled("big.JPG", std::string(300000, 'x'));
  std::string dest = tmp.file("out");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  put(dest + "/big.JPG", "good older file");
  EXPECT_EQ(download("big.JPG", dest), fail("cannot write to destDir", "IO_ERROR"));
  EXPECT_EQ(testsupport::readFile(dest + "/big.JPG"), "good older file");
  EXPECT_TRUE(exists(src));
  EXPECT_EQ(entries(dest), std::vector<std::string>{"big.JPG"});
}

// Only a regular file directly inside the spool is ever moved; a value that
// the system would cut short at a NUL is refused.
TEST_F(Delivery, DownloadMovesOnlyRegularSpoolFiles) {
  const std::string dest = tmp.file("out");
  put(tmp.file("outside.JPG"), "not a spool file");
  ASSERT_EQ(::symlink(tmp.file("outside.JPG").c_str(), (spoolDir + "/link.JPG").c_str()), 0);
  ASSERT_EQ(::mkdir((spoolDir + "/sub.JPG").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((spoolDir + "/pipe.JPG").c_str(), 0600), 0);
  for (const std::string id : {"link.JPG", "sub.JPG", "pipe.JPG"}) {
    EXPECT_EQ(download(id, dest), fail("no such item: " + id, "ITEM_NOT_FOUND")) << id;
    struct stat st {};
    EXPECT_EQ(::lstat((spoolDir + "/" + id).c_str(), &st), 0) << id;
    EXPECT_FALSE(exists(dest + "/" + id)) << id;
  }

  const std::string photo = spooled("DSC00001.JPG", "12345");
  const std::string nul(1, '\0');
  const struct {
    std::string itemId, destDir, result;
  } refused[] = {
      {nul, dest, fail("bad itemId", "INTERNAL")},
      {"DSC00001.JPG" + nul + "x", dest, fail("bad itemId", "INTERNAL")},
      {"DSC00001.JPG", dest + nul + "/elsewhere", fail("cannot write to destDir", "IO_ERROR")},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(download(c.itemId, c.destDir), c.result);
    EXPECT_TRUE(exists(photo));
  }
  EXPECT_EQ(download("DSC00001.JPG", dest), ok(dest + "/DSC00001.JPG", 5));
}

namespace {
std::vector<std::string> g_syncs;  // what the copy flushed, in order ("file" or "dir")
int g_syncFailures = 0;
int recordSync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  g_syncs.push_back(S_ISDIR(st.st_mode) ? "dir" : "file");
  if (g_syncFailures > 0) {
    --g_syncFailures;
    errno = EIO;
    return -1;
  }
  return 0;
}
}  // namespace

// The cross-device copy is created as any new file would be (0666 less the
// umask) and is on the disk, file and folder, before the spooled file goes.
TEST_F(Delivery, CopyTakesTheUmaskAndIsFlushedBeforeTheSourceGoes) {
  dwellan::fileOps().link = &linkAcross;
  dwellan::fileOps().syncFile = &recordSync;
  dwellan::fileOps().syncDir = &recordSync;
  const std::string dest = tmp.file("out");
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "m" + std::to_string(++n) + ".JPG";
    std::string src = spooled(name, "bytes");
    g_syncs.clear();
    mode_t before = ::umask(c.umask);
    std::string result = download(name, dest);
    ::umask(before);
    EXPECT_EQ(result, ok(dest + "/" + name, 5));
    struct stat st {};
    ASSERT_EQ(::stat((dest + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.umask;
    // the spooled file (the folder looked like the same file system), the copy, its folder
    EXPECT_EQ(g_syncs, (std::vector<std::string>{"file", "file", "dir"}));
    EXPECT_FALSE(exists(src));
  }

  // A flush that fails keeps the spooled file and says so.
  for (int failures : {1, 2}) {
    std::string src = spooled("keep.JPG", "bytes");
    g_syncs.clear();
    g_syncFailures = failures == 1 ? 1 : 0;
    if (failures == 2) {
      // the file flushes, the folder does not
      dwellan::fileOps().syncDir = [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        if (!S_ISDIR(st.st_mode)) return 0;
        errno = EIO;
        return -1;
      };
    }
    EXPECT_EQ(download("keep.JPG", dest), fail("cannot write to destDir", "IO_ERROR")) << failures;
    EXPECT_TRUE(exists(src)) << failures;
  }
}

namespace {

// How the fake file system behaves, and what Dwellan asked of it, in order.
struct FakeDisk {
  bool across = false;          // a link out of the spool fails with EXDEV
  bool noLinks = false;         // every link fails with EPERM
  bool noMoves = false;         // a rename that refuses to replace fails with ENOTSUP
  bool failPlacing = false;     // links and moves into the folder fail with EIO
  int failFileFlush = 0;        // the n-th flush of a file fails with EIO (0: none)
  bool failFolderFlush = false;
  int fileFlushes = 0;
  std::vector<std::pair<std::string, ino_t>> calls;  // what, and the file's inode for flushes
};
FakeDisk g_disk;

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
std::string baseName(const char* path) {
  std::string p = path;
  return p.substr(p.rfind('/') + 1);
}

int fakeSyncFile(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  g_disk.calls.emplace_back("flush file", st.st_ino);
  if (++g_disk.fileFlushes == g_disk.failFileFlush) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}
int fakeSyncDir(int fd) {
  g_disk.calls.emplace_back("flush folder", 0);
  if (g_disk.failFolderFlush) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}
bool fromSpool(const char* path) { return std::string(path).rfind(dwellan::g_spoolDir + "/", 0) == 0; }
int refuse(int err) {
  errno = err;
  return -1;
}
int fakeLink(const char* from, const char* to) {
  if (g_disk.across && fromSpool(from)) return refuse(EXDEV);
  if (g_disk.noLinks) return refuse(EPERM);
  if (g_disk.failPlacing) return refuse(EIO);
  if (::link(from, to) != 0) return -1;
  g_disk.calls.emplace_back("link " + baseName(to), 0);
  return 0;
}
int fakeMove(const char* from, const char* to) {
  if (g_disk.noMoves) return refuse(ENOTSUP);
  if (g_disk.failPlacing) return refuse(EIO);
  if (dwellan::renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to) != 0) return -1;
  g_disk.calls.emplace_back("move " + baseName(to), 0);
  return 0;
}

// The ways a photo reaches a folder.
struct Route {
  const char* name;
  bool across, noLinks, noMoves;
};
const Route kRoutes[] = {
    {"same file system", false, false, false},
    {"another file system", true, false, false},
    {"no hard links", false, true, false},
    {"no hard links, no refusing rename", false, true, true},
};

class DeliveryOnDisk : public Delivery {
 protected:
  void SetUp() override {
    Delivery::SetUp();
    g_disk = FakeDisk{};
    dwellan::fileOps().syncFile = &fakeSyncFile;
    dwellan::fileOps().syncDir = &fakeSyncDir;
    dwellan::fileOps().link = &fakeLink;
    dwellan::fileOps().renameNoReplace = &fakeMove;
  }
  void use(const Route& r) {
    g_disk = FakeDisk{};
    g_disk.across = r.across;
    g_disk.noLinks = r.noLinks;
    g_disk.noMoves = r.noMoves;
  }
  // The host's lines go into the calls, as "told ok" or "told failure".
  static void recordWhatTheHostIsTold() {
    dwellan::setLineCapture([](const std::string& line) {
      g_disk.calls.emplace_back(line.find("\"ok\":true") != std::string::npos ? "told ok" : "told failure", 0);
    });
  }
  // The calls made, flushes named by whose file they were: "photo" is the
  // file now at `placed`, "spooled" the file the spool held.
  std::vector<std::string> calls(const std::string& placed, ino_t spooledInode) {
    std::vector<std::string> out;
    for (const auto& [what, inode] : g_disk.calls) {
      if (what != "flush file") {
        out.push_back(what);
      } else {
        out.push_back(inode == inodeOf(placed) ? "flush photo" : inode == spooledInode ? "flush spooled" : "flush other");
      }
    }
    return out;
  }
};

}  // namespace

// A second DSC00005.JPG (numbering started again, another body) goes beside
// the first under a free name with the camera's name and extension in it;
// the earlier files stay as they were, whichever way the photo travels.
TEST_F(DeliveryOnDisk, SameNameGoesBesideTheEarlierFile) {
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.name);
    use(route);
    const std::string dest = tmp.file(std::string("out-") + route.name);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    put(dest + "/DSC00005.JPG", "first guest");
    const std::string second = spooled("DSC00005.JPG", "second guest");
    EXPECT_EQ(download("DSC00005.JPG", dest), ok(dest + "/DSC00005-2.JPG", 12));
    EXPECT_FALSE(exists(second));
    spooled("DSC00005.JPG", "third guest!");
    EXPECT_EQ(download("DSC00005.JPG", dest), ok(dest + "/DSC00005-3.JPG", 12));
    EXPECT_EQ(testsupport::readFile(dest + "/DSC00005.JPG"), "first guest");
    EXPECT_EQ(testsupport::readFile(dest + "/DSC00005-2.JPG"), "second guest");
    EXPECT_EQ(testsupport::readFile(dest + "/DSC00005-3.JPG"), "third guest!");
    EXPECT_EQ(entries(dest), (std::vector<std::string>{"DSC00005-2.JPG", "DSC00005-3.JPG", "DSC00005.JPG"}));
    EXPECT_EQ(entries(spoolDir), std::vector<std::string>{});
  }

  // Free names keep the name before its extension; a name without one, or
  // with only a leading dot, gets the number at its end.
  const std::string dest = tmp.file("names");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  const struct {
    const char* name;
    const char* free;
  } names[] = {{"a.b.jpeg", "a.b-2.jpeg"}, {"DSC00006", "DSC00006-2"}, {".DSC00007", ".DSC00007-2"}};
  for (const auto& n : names) {
    put(dest + "/" + n.name, "earlier");
    spooled(n.name, "later");
    EXPECT_EQ(download(n.name, dest), ok(dest + "/" + n.free, 5)) << n.name;
    EXPECT_EQ(testsupport::readFile(dest + "/" + n.name), "earlier") << n.name;
  }
}

// The photo's data reaches the disk, then it takes its final name, then the
// folder's entry reaches the disk; only then is the host told.
TEST_F(DeliveryOnDisk, FlushPlaceFlushFolderThenTell) {
  recordWhatTheHostIsTold();
  const struct {
    const Route& route;
    std::vector<std::string> calls;
  } cases[] = {
      {kRoutes[0], {"flush photo", "link DSC00005-2.JPG", "flush folder", "told ok"}},
      // the spooled file is flushed before the link is refused; the copy is the photo
      {kRoutes[1], {"flush spooled", "flush photo", "link DSC00005-2.JPG", "flush folder", "told ok"}},
      {kRoutes[2], {"flush photo", "move DSC00005-2.JPG", "flush folder", "told ok"}},
      // the free name is taken by creating it, then filled
      {kRoutes[3], {"flush spooled", "flush photo", "flush folder", "told ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.name);
    use(c.route);
    const std::string dest = tmp.file(std::string("order-") + c.route.name);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    put(dest + "/DSC00005.JPG", "first guest");
    const ino_t spooledInode = inodeOf(spooled("DSC00005.JPG", "second guest"));
    dwellan::download(1, R"({"id":1,"cmd":"download","itemId":"DSC00005.JPG","destDir":")" + dest + "\"}");
    EXPECT_EQ(calls(dest + "/DSC00005-2.JPG", spooledInode), c.calls);
    EXPECT_EQ(testsupport::readFile(dest + "/DSC00005-2.JPG"), "second guest");
  }
}

// Into a folder on another file system (where the machine has one, such as
// a memory file system), the copy is flushed but the spooled file is not.
TEST_F(DeliveryOnDisk, AcrossFileSystemsOnlyTheCopyIsFlushed) {
  struct stat here {}, there {};
  if (::stat(tmp.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system at hand";
  }
  char name[] = "/dev/shm/tether-test-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string dest = name;
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{dest};
  recordWhatTheHostIsTold();
  put(dest + "/DSC00005.JPG", "first guest");
  const std::string src = spooled("DSC00005.JPG", "second guest");
  const ino_t spooledInode = inodeOf(src);
  dwellan::download(1, R"({"id":1,"cmd":"download","itemId":"DSC00005.JPG","destDir":")" + dest + "\"}");
  EXPECT_EQ(calls(dest + "/DSC00005-2.JPG", spooledInode),
            (std::vector<std::string>{"flush photo", "link DSC00005-2.JPG", "flush folder", "told ok"}));
  EXPECT_EQ(testsupport::readFile(dest + "/DSC00005-2.JPG"), "second guest");
  EXPECT_EQ(testsupport::readFile(dest + "/DSC00005.JPG"), "first guest");
  EXPECT_FALSE(exists(src));
}

// A flush or a placement that fails is a failure on the host's side: the
// photo keeps waiting in the spool, nothing new is left in the folder, and a
// later download delivers it under the name it would have had.
TEST_F(DeliveryOnDisk, FailureOnTheHostsSideKeepsThePhotoWaiting) {
  const struct {
    const Route& route;
    const char* step;
    int fileFlush;  // which flush of a file fails
    bool placing, folderFlush;
  } failures[] = {
      {kRoutes[0], "the photo's flush", 1, false, false},
      {kRoutes[0], "placement", 0, true, false},
      {kRoutes[0], "folder flush", 0, false, true},
      {kRoutes[1], "the spooled file's flush", 1, false, false},
      {kRoutes[1], "the copy's flush", 2, false, false},
      {kRoutes[1], "placement", 0, true, false},
      {kRoutes[1], "folder flush", 0, false, true},
      {kRoutes[2], "the photo's flush", 1, false, false},
      {kRoutes[2], "placement", 0, true, false},
      {kRoutes[2], "folder flush", 0, false, true},
      {kRoutes[3], "the spooled file's flush", 1, false, false},
      {kRoutes[3], "the copy's flush", 2, false, false},
      {kRoutes[3], "folder flush", 0, false, true},
  };
  int n = 0;
  for (const auto& f : failures) {
    SCOPED_TRACE(std::string(f.route.name) + ", failing " + f.step);
    use(f.route);
    g_disk.failFileFlush = f.fileFlush;
    g_disk.failPlacing = f.placing;
    g_disk.failFolderFlush = f.folderFlush;
    const std::string dest = tmp.file("fail-" + std::to_string(++n));
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    put(dest + "/DSC00005.JPG", "first guest");
    const std::string src = spooled("DSC00005.JPG", "second guest");

    EXPECT_EQ(download("DSC00005.JPG", dest), fail("cannot write to destDir", "IO_ERROR"));
    EXPECT_EQ(testsupport::readFile(src), "second guest");
    EXPECT_EQ(entries(dest), std::vector<std::string>{"DSC00005.JPG"});
    EXPECT_EQ(testsupport::readFile(dest + "/DSC00005.JPG"), "first guest");

    use(f.route);
    EXPECT_EQ(download("DSC00005.JPG", dest), ok(dest + "/DSC00005-2.JPG", 12));
    EXPECT_EQ(testsupport::readFile(dest + "/DSC00005-2.JPG"), "second guest");
    EXPECT_FALSE(exists(src));
  }
}

// A name that already holds this very photo (an earlier helper placed it and
// ended before clearing the spool) is the photo's own: it is reported, not
// doubled. Asked for the spool itself, the photo is already there.
TEST_F(DeliveryOnDisk, ThePhotosOwnEarlierNameIsReused) {
  const std::string dest = tmp.file("out");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  put(dest + "/DSC00005.JPG", "first guest");
  const std::string src = spooled("DSC00005.JPG", "second guest");
  ASSERT_EQ(::link(src.c_str(), (dest + "/DSC00005-2.JPG").c_str()), 0);
  EXPECT_EQ(download("DSC00005.JPG", dest), ok(dest + "/DSC00005-2.JPG", 12));
  EXPECT_EQ(entries(dest), (std::vector<std::string>{"DSC00005-2.JPG", "DSC00005.JPG"}));
  EXPECT_FALSE(exists(src));

  const std::string kept = spooled("DSC00006.JPG", "stays");
  EXPECT_EQ(download("DSC00006.JPG", spoolDir), ok(spoolDir + "/DSC00006.JPG", 5));
  EXPECT_EQ(testsupport::readFile(kept), "stays");
}
