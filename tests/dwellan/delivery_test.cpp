// The spool directory as a store: intake of capture files, listing, download.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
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
  dwellan::fileOps().rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::string src = spooled("big.JPG", bytes);
  std::string dest = tmp.file("out");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  put(dest + "/big.JPG", "older file");
  EXPECT_EQ(download("big.JPG", dest), ok(dest + "/big.JPG", bytes.size()));
  EXPECT_EQ(testsupport::readFile(dest + "/big.JPG"), bytes);
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(download("big.JPG", dest), fail("no such item: big.JPG", "ITEM_NOT_FOUND"));
}

// A copy that fails part-way leaves no partial file, keeps an earlier file
// of that name intact, and keeps the spooled source.
TEST_F(Delivery, FailedCopyLeavesNoTrace) {
  dwellan::fileOps().rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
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
  std::size_t entries = 0;
  for (DIR* d = ::opendir(dest.c_str()); d;) {
    const dirent* e = ::readdir(d);
    if (!e) {
      ::closedir(d);
      break;
    }
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
  }
  EXPECT_EQ(entries, 1u);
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
  dwellan::fileOps().rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  dwellan::fileOps().sync = &recordSync;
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
    EXPECT_EQ(g_syncs, (std::vector<std::string>{"file", "dir"}));
    EXPECT_FALSE(exists(src));
  }

  // A flush that fails keeps the spooled file and says so.
  for (int failures : {1, 2}) {
    std::string src = spooled("keep.JPG", "bytes");
    g_syncs.clear();
    g_syncFailures = failures == 1 ? 1 : 0;
    if (failures == 2) {
      // the file flushes, the folder does not
      dwellan::fileOps().sync = [](int fd) {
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
