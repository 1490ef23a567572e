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
    ASSERT_EQ(::mkdir(spoolDir.c_str(), 0700), 0);
    dwellan::g_spoolDir = spoolDir;
    char buf[PATH_MAX];
    dwellan::g_spoolDirResolved = ::realpath(spoolDir.c_str(), buf);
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
