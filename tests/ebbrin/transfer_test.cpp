// Copying camera files to disk: the "download" command, the transfer backstop
// and what a failed copy leaves behind, in process on the fake clock.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

namespace fs = std::filesystem;

// The same photo under two names: the item id used in commands and events starts with the card's
// label, while the simulated camera knows the file by its path on the card. The first shot is
// number 2 because the card already holds IMG_0001.JPG.
constexpr const char* kShot = "/SD1/DCIM/100CANON/IMG_0002.JPG";
constexpr const char* kShotPath = "DCIM/100CANON/IMG_0002.JPG";

// The temporary stream closes at the end of the statement, so the bytes are on disk when this
// returns. An existing file is overwritten.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The helpers build commands and whole expected lines, so most tests compare the full output and
// would notice an extra event. A photo that was shot is an item taken in, and the camera waits
// until its transfer is completed or cancelled. A file known only from listItems has no such wait.
// Many tests here turn on that difference.
class TransferTest : public AdapterFixture {
 protected:
  // One release of the body's own shutter, taken in; the camera waits for its transfer.
  void shoot() {
    // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_FALSE(edsim::shutter().empty());
    pump();
    ASSERT_EQ(linesContaining("itemAdded").size(), 1u) << ::testing::PrintToString(lines());
    takeLines();
  }

  std::string download(int id, const std::string& itemId, const std::string& dir) {
    return json{{"id", id}, {"cmd", "download"}, {"deviceId", kCam}, {"itemId", itemId},
                {"destDir", dir}}
        .dump();
  }

  // Built by hand in the key order the adapter writes. Only the path goes through esc, since the
  // output writes each slash as \/ and a path is full of them.
  static std::string ok(int id, const std::string& path, std::uint64_t bytes) {
    return "{\"bytes\":" + std::to_string(bytes) + ",\"id\":" + std::to_string(id) +
           ",\"ok\":true,\"path\":\"" + esc(path) + "\",\"type\":\"result\"}";
  }
  // Here esc runs over the finished JSON, so dump has already escaped quotes inside the error text
  // and only the slashes are left to do.
  static std::string failed(int id, const std::string& code, const std::string& error) {
    return esc(json{{"code", code}, {"error", error}, {"id", id}, {"ok", false}, {"type", "result"}}
                   .dump());
  }
  // The capture id g1 and the item id are fixed, so this fits only the first shot after a session
  // is opened, not a second one in the same test.
  static std::string transferred(const std::string& path, std::uint64_t bytes) {
    return "{\"bytes\":" + std::to_string(bytes) +
           R"(,"captureId":"canon-usb20-1\/g1","deviceId":"canon-usb20-1","event":"itemTransferred","itemId":")" +
           esc(kShot) + R"(","kind":"jpeg","path":")" + esc(path) + R"(","type":"event"})";
  }

  // The result is dereferenced without a check, so the path must be a file on the simulated card.
  std::string bytesOf(const char* cardPath = kShotPath) { return *edsim::fileBytes(cardPath); }
};

TEST_F(TransferTest, DownloadWritesTheFileAndAnnouncesIt) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  ASSERT_NO_FATAL_FAILURE(shoot());
  // The test does not create this folder, so the download has to make both levels itself.
  const std::string dir = tmp().path() + "/host/a";
  const std::string expected = bytesOf();

  sendAndPump(download(1, kShot, dir));
  // The event comes before the command's result, so a host already knows where the photo is when
  // its request is answered.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{transferred(dir + "/IMG_0002.JPG", expected.size()),
                                                   ok(1, dir + "/IMG_0002.JPG", expected.size())}));
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0002.JPG"), expected);
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"IMG_0002.JPG"})) << "nothing left beside it";
  // The camera is told exactly once that the transfer is complete, which is what ends its wait.
  EXPECT_EQ(edsim::downloadCompletes(), (std::vector<std::string>{kShotPath}));
}

TEST_F(TransferTest, LaterDownloadsPlaceTheEarlierCopy) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  ASSERT_NO_FATAL_FAILURE(shoot());
  const std::string first = tmp().path() + "/first";
  const std::string second = tmp().path() + "/second/";  // trailing separator
  const std::string expected = bytesOf();
  sendAndPump(download(1, kShot, first));
  takeLines();

  // The photo is already in this folder, so the answer names the existing file. No second copy
  // with a number is made and no second itemTransferred is written.
  sendAndPump(download(2, kShot, first));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{ok(2, first + "/IMG_0002.JPG", expected.size())}));

  // The folder ends in a slash, and the reported path must not contain two. The photo is copied
  // from the first download, not from the camera.
  sendAndPump(download(3, kShot, second));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{ok(3, second + "IMG_0002.JPG", expected.size())}));
  EXPECT_EQ(testsupport::readFile(second + "IMG_0002.JPG"), expected);
  EXPECT_EQ(edsim::calls("EdsDownload"), 1u) << "the camera is asked once";

  // Once the earlier copy is gone there is nothing to place.
  fs::remove(first + "/IMG_0002.JPG");
  // Both the folder that once held the copy and a new one fail, because later downloads depend on
  // the first copy and the camera no longer offers this item for transfer.
  for (const auto& dir : {first, tmp().path() + "/third"}) {
    sendAndPump(download(4, kShot, dir));
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{failed(
                  4, "IO_ERROR", "download failed for IMG_0002.JPG: the earlier copy at " + first +
                                     "/IMG_0002.JPG is gone")}));
  }
}

TEST_F(TransferTest, AFileAlreadyThereIsNeverReplaced) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  const std::string dir = tmp().path() + "/host";
  fs::create_directories(dir);
  writeFile(dir + "/IMG_0002.JPG", "an older photo");
  // With the plain name and -2 both taken, the search for a free name has to go on to -3. The
  // number goes before the extension, so the file type stays readable.
  writeFile(dir + "/IMG_0002-2.JPG", "another older photo");
  writeFile(dir + "/IMG_0003.JPG", "an older photo");

  ASSERT_NO_FATAL_FAILURE(shoot());
  sendAndPump(download(1, kShot, dir));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{transferred(dir + "/IMG_0002-3.JPG", bytesOf().size()),
                                                   ok(1, dir + "/IMG_0002-3.JPG", bytesOf().size())}))
      << "a free name beside the taken ones, in the result and the event";
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0002-3.JPG"), bytesOf());
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0002.JPG"), "an older photo");
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0002-2.JPG"), "another older photo");

  // A transfer that breaks off part-way leaves the good file alone.
  ASSERT_NO_FATAL_FAILURE(shoot());
  // The armed failure hits the next EdsDownload call, after the first photo has already been
  // copied.
  edsim::fail("EdsDownload", EDS_ERR_FILE_WRITE_ERROR);
  sendAndPump(download(2, "/SD1/DCIM/100CANON/IMG_0003.JPG", dir));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{failed(
                             2, "IO_ERROR", "download failed for IMG_0003.JPG: FILE_WRITE_ERROR")}));
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0003.JPG"), "an older photo");
  // The full listing shows that the broken transfer left no partial file. The numbered names sort
  // before IMG_0002.JPG because a hyphen comes before a dot.
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"IMG_0002-2.JPG", "IMG_0002-3.JPG",
                                                       "IMG_0002.JPG", "IMG_0003.JPG"}));
}

TEST_F(TransferTest, AFileOrLinkPlantedUnderTheNameIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  const std::string dir = tmp().path() + "/shared";
  fs::create_directories(dir);
  const std::string victim = tmp().path() + "/someone-elses-file";
  writeFile(victim, "not a photo");
  // The link occupies the name. Opening it for writing would follow it and overwrite the file it
  // points to, so the name must count as taken without looking at the target.
  fs::create_symlink(victim, dir + "/IMG_0002.JPG");

  ASSERT_NO_FATAL_FAILURE(shoot());
  sendAndPump(download(1, kShot, dir));
  EXPECT_EQ(linesContaining(R"("id":1)"), (std::vector<std::string>{ok(1, dir + "/IMG_0002-2.JPG", bytesOf().size())}));
  EXPECT_EQ(testsupport::readFile(victim), "not a photo");
  EXPECT_TRUE(fs::is_symlink(dir + "/IMG_0002.JPG"));
  // The new file must be a real one in this folder, holding the photo's bytes.
  EXPECT_FALSE(fs::is_symlink(dir + "/IMG_0002-2.JPG"));
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0002-2.JPG"), bytesOf());
}

TEST_F(TransferTest, CardFilesOfOneNameFromTwoFoldersBothArrive) {
  const json file1{{"path", "DCIM/100CANON/IMG_0001.JPG"}, {"size", 3000}, {"group", 0},
                   {"format", "0x3801"}, {"time", 1765000000}};
  json file2 = file1;
  file2["path"] = "DCIM/101CANON/IMG_0001.JPG";
  // The two files differ only in folder and size. With 3000 and 5000 bytes, a mix-up of the
  // equally named photos shows in the reported byte count as well as in the contents.
  file2["size"] = 5000;
  ASSERT_NO_FATAL_FAILURE(openWith(
      json{{"card", json::array({{{"label", "SD1"}, {"files", json::array({file1, file2})}}})}}));
  const std::string dir = tmp().path() + "/host";
  const std::string first = "/SD1/DCIM/100CANON/IMG_0001.JPG";
  const std::string second = "/SD1/DCIM/101CANON/IMG_0001.JPG";
  for (const auto& path : {"DCIM/100CANON/IMG_0001.JPG", "DCIM/101CANON/IMG_0001.JPG"}) {
    edsim::objectEvent(kEdsObjectEvent_DirItemRequestTransfer, path);
  }
  pump();
  takeLines();

  sendAndPump(download(1, first, dir));
  sendAndPump(download(2, second, dir));
  // The second photo finds IMG_0001.JPG taken by the first and becomes IMG_0001-2.JPG. Each item
  // has to remember the name its own copy received, which the later downloads rely on.
  EXPECT_EQ(linesContaining(R"("type":"result")"),
            (std::vector<std::string>{ok(1, dir + "/IMG_0001.JPG", 3000),
                                      ok(2, dir + "/IMG_0001-2.JPG", 5000)}));
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0001.JPG"), bytesOf("DCIM/100CANON/IMG_0001.JPG"));
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0001-2.JPG"), bytesOf("DCIM/101CANON/IMG_0001.JPG"));
  takeLines();

  // A later download of the first copies the first guest's photo, not the other one.
  const std::string other = tmp().path() + "/other";
  sendAndPump(download(3, first, other));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{ok(3, other + "/IMG_0001.JPG", 3000)}));
  EXPECT_EQ(testsupport::readFile(other + "/IMG_0001.JPG"), bytesOf("DCIM/100CANON/IMG_0001.JPG"));

  // Once the first copy is another file, it is not handed out as this photo:
  // the card's copy is fetched again when the listing holds it, else it fails.
  fs::remove(dir + "/IMG_0001.JPG");
  // The path of the first copy exists again but now holds the other photo, 5000 bytes instead of
  // 3000. Checking only that the file exists would hand out the wrong picture.
  fs::copy_file(dir + "/IMG_0001-2.JPG", dir + "/IMG_0001.JPG");
  const std::string third = tmp().path() + "/third";
  sendAndPump(download(4, first, third));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{failed(
                             4, "IO_ERROR", "download failed for IMG_0001.JPG: the earlier copy at " +
                                                dir + "/IMG_0001.JPG is no longer this photo")}));
  // Listing the card gives the item a camera reference again, so the next download can fetch the
  // file afresh instead of relying on the lost copy.
  sendAndPump(R"({"id":5,"cmd":"listItems","deviceId":"canon-usb20-1"})");
  takeLines();
  sendAndPump(download(6, first, third));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{ok(6, third + "/IMG_0001.JPG", 3000)}));
  EXPECT_EQ(testsupport::readFile(third + "/IMG_0001.JPG"), bytesOf("DCIM/100CANON/IMG_0001.JPG"));
}

TEST_F(TransferTest, AFailureOnTheHostsSideKeepsTheItemWaiting) {
  struct Case {
    const char* name;
    const char* call;
    EdsError code;
    std::string error;
  };
  // An empty error means that the text is put together in the loop, because that message names the
  // destination folder, which is known only there.
  const std::vector<Case> cases = {
      {"full disk", "EdsDownload", EDS_ERR_FILE_WRITE_ERROR, "FILE_WRITE_ERROR"},
      {"folder not writable", "EdsCreateFileStream", EDS_ERR_FILE_OPEN_ERROR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openWith());
    ASSERT_NO_FATAL_FAILURE(shoot());
    // Each case gets its own folder, so the first case's photo does not take the name that the
    // second one expects.
    const std::string dir = tmp().path() + "/host-" + c.call;
    const std::string error =
        c.error.empty() ? "cannot write in " + dir + ": FILE_OPEN_ERROR" : c.error;
    edsim::fail(c.call, c.code);
    sendAndPump(download(1, kShot, dir));
    EXPECT_EQ(takeLines(), (std::vector<std::string>{failed(
                               1, "IO_ERROR", "download failed for IMG_0002.JPG: " + error)}));
    EXPECT_TRUE(dirEntries(dir).empty()) << "no truncated photo";
    // The camera is told neither that the transfer is done nor that it is cancelled. Its copy
    // therefore stays pending, and the second download can still fetch it once the disk or folder
    // works again.
    EXPECT_TRUE(edsim::downloadCancels().empty());
    EXPECT_TRUE(edsim::downloadCompletes().empty());
    EXPECT_EQ(edsim::pendingTransfers(), (std::vector<std::string>{kShotPath}));

    // The armed failure was used up by the first attempt, so the same command now succeeds.
    sendAndPump(download(2, kShot, dir));
    EXPECT_EQ(takeLines(), (std::vector<std::string>{transferred(dir + "/IMG_0002.JPG", bytesOf().size()),
                                                     ok(2, dir + "/IMG_0002.JPG", bytesOf().size())}));
    EXPECT_EQ(testsupport::readFile(dir + "/IMG_0002.JPG"), bytesOf());
    EXPECT_EQ(edsim::downloadCompletes(), (std::vector<std::string>{kShotPath}));
    finish();
  }
}

TEST_F(TransferTest, AFailureOnTheCamerasSideLeavesTheCardCopyDownloadable) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  ASSERT_NO_FATAL_FAILURE(shoot());
  const std::string dir = tmp().path() + "/host";
  edsim::fail("EdsDownload", EDS_ERR_DEVICE_BUSY);
  sendAndPump(download(1, kShot, dir));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{failed(
                             1, "DEVICE_BUSY", "download failed for IMG_0002.JPG: DEVICE_BUSY")}));
  EXPECT_TRUE(dirEntries(dir).empty()) << "no truncated photo";
  // Unlike a failure on the host's side, this one cancels the transfer, which frees the camera but
  // gives up the reference to the item. That is why the second download answers ITEM_NOT_FOUND
  // until a listing supplies a new reference.
  EXPECT_EQ(edsim::downloadCancels(), (std::vector<std::string>{kShotPath}));
  // Well past the 20000 ms grace period, so a backstop that still had this item on its list would
  // have acted.
  advanceAndPump(30000);
  EXPECT_TRUE(linesContaining("backstop").empty()) << "the backstop does not retry";
  takeLines();
  sendAndPump(download(2, kShot, dir));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{failed(
                             2, "ITEM_NOT_FOUND", "no camera reference for IMG_0002.JPG")}));

  // The listing shows the card's copy; that copy downloads.
  sendAndPump(R"({"id":3,"cmd":"listItems","deviceId":"canon-usb20-1"})");
  takeLines();
  sendAndPump(download(4, kShot, dir));
  // Only the result is written: a copy fetched through the listing does not announce itself with
  // itemTransferred.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{ok(4, dir + "/IMG_0002.JPG", bytesOf().size())}));
}

TEST_F(TransferTest, AReceivedCopyThatCannotBePlacedIsKeptAndPlacedLater) {
  // A name at the longest a file system takes: a free name beside it is too long.
  const std::string name = std::string(251, 'L') + ".JPG";
  ASSERT_NO_FATAL_FAILURE(openWith(json{{"card", json::array({{{"label", "SD1"},
      {"files", json::array({{{"path", "DCIM/100CANON/LONG.JPG"}, {"name", name}, {"size", 4000},
                              {"group", 0}, {"format", "0x3801"}, {"time", 1765000000}}})}}})}}));
  const std::string dir = tmp().path() + "/host";
  fs::create_directories(dir);
  writeFile(dir + "/" + name, "an older photo");
  edsim::objectEvent(kEdsObjectEvent_DirItemRequestTransfer, "DCIM/100CANON/LONG.JPG");
  pump();
  // The item id is read from the itemAdded event, which is the last line written, so the test does
  // not depend on how the id is formed for a file whose name differs from its path.
  const std::string itemId = takeJson().back()["item"]["id"];

  sendAndPump(download(1, itemId, dir));
  const auto answer = takeJson();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["code"], "IO_ERROR");
  // The transfer itself worked and only the final naming failed, so the data is kept under a
  // temporary name and the error says where. Throwing it away would cost a second transfer.
  EXPECT_NE(answer[0]["error"].get<std::string>().find("the received copy is kept at " + dir + "/.ebbrin-"),
            std::string::npos) << answer[0].dump();
  EXPECT_EQ(dirEntries(dir).size(), 2u) << "the received copy beside the older photo";
  EXPECT_TRUE(edsim::downloadCompletes().empty()) << "the camera is not told before the file is in place";
  EXPECT_TRUE(edsim::downloadCancels().empty());

  // Removing the older photo frees the name. The retry renames the kept copy into place, so the
  // temporary file is gone afterwards and the camera is told only now.
  fs::remove(dir + "/" + name);
  sendAndPump(download(2, itemId, dir));
  EXPECT_EQ(linesContaining(R"("id":2)"), (std::vector<std::string>{ok(2, dir + "/" + name, 4000)}));
  EXPECT_EQ(testsupport::readFile(dir + "/" + name), bytesOf("DCIM/100CANON/LONG.JPG"));
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{name}));
  EXPECT_EQ(edsim::calls("EdsDownload"), 1u) << "placed without asking the camera again";
  EXPECT_EQ(edsim::downloadCompletes(), (std::vector<std::string>{"DCIM/100CANON/LONG.JPG"}));
}

TEST_F(TransferTest, BackstopTransfersOnceAtTheGracePeriod) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  ASSERT_NO_FATAL_FAILURE(shoot());
  const std::string fallback = testConfig().fallbackDownloadDir;
  const std::string expected = bytesOf();

  // The shot event comes out within this first step. Taking it out of the way leaves the rest of
  // the wait expected to be silent.
  advanceAndPump(1200);
  EXPECT_EQ(linesContaining(R"("event":"shot")").size(), 1u);
  takeLines();
  // 1200 and 18790 make 19990 ms, 10 short of the grace period. The next 20 ms end at 20010, just
  // past it.
  advanceAndPump(18790);
  EXPECT_TRUE(takeLines().empty());
  advanceAndPump(20);
  // No result line appears because no command asked for the copy: the warning gives the reason and
  // the event tells a host where the photo went.
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                "{\"level\":\"warn\",\"msg\":\"no download request for IMG_0002.JPG after 20000 ms "
                "\xE2\x80\x94 transferring to " + esc(fallback) +
                    " so the camera is not left holding it\",\"type\":\"log\"}",
                transferred(fallback + "/IMG_0002.JPG", expected.size())}));
  EXPECT_EQ(testsupport::readFile(fallback + "/IMG_0002.JPG"), expected);
  advanceAndPump(30000);
  EXPECT_TRUE(takeLines().empty()) << "exactly once";
}

TEST_F(TransferTest, DownloadBeforeTheGracePeriodLeavesNothingForTheBackstop) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  ASSERT_NO_FATAL_FAILURE(shoot());
  // One second before the backstop would act. The download takes the item off its list, so the
  // further 30 seconds bring neither a line nor a second copy in the fallback folder.
  advanceAndPump(19000);
  sendAndPump(download(1, kShot, tmp().path() + "/host"));
  takeLines();
  advanceAndPump(30000);
  EXPECT_TRUE(takeLines().empty());
  EXPECT_TRUE(dirEntries(testConfig().fallbackDownloadDir).empty());
}

TEST_F(TransferTest, LinkLostDuringATransferDropsTheBody) {
  struct Case {
    const char* name;
    bool byCommand;
    std::string report;
  };
  // The same lost link is reported in two ways. A command gets a failed result with its id, while
  // the backstop has nobody to answer and writes a log line.
  const std::vector<Case> cases = {
      {"download command", true,
       failed(1, "DEVICE_NOT_FOUND", "download failed for IMG_0002.JPG: COMM_DISCONNECTED")},
      {"backstop", false,
       R"({"level":"error","msg":"backstop download failed for IMG_0002.JPG: COMM_DISCONNECTED","type":"log"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openWith());
    ASSERT_NO_FATAL_FAILURE(shoot());
    edsim::fail("EdsDownload", EDS_ERR_COMM_DISCONNECTED);
    if (c.byCommand) {
      sendAndPump(download(1, kShot, tmp().path() + "/host"));
    } else {
      // This reaches the grace period, so the armed failure is met by the backstop's own transfer.
      advanceAndPump(20000);
    }
    std::vector<std::string> out;
    for (auto& line : takeLines()) {  // leave out the shot and the backstop's own warning
      if (line.find(R"("event":"shot")") == std::string::npos &&
          line.find("no download request") == std::string::npos) {
        out.push_back(line);
      }
    }
    // Exactly three lines may remain: the report, the removal of the device and the change to
    // recovering, in that order. The report has to come first, since the request belongs to a
    // device that is then dropped.
    ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], c.report);
    EXPECT_EQ(out[1], R"({"deviceId":"canon-usb20-1","event":"deviceRemoved","type":"event"})");
    EXPECT_EQ(out[2],
              R"({"detail":"The camera disconnected during a transfer.","event":"state","state":"recovering","type":"event"})");
    teardownAdapter();
    // The item was still waiting when the body was dropped, so its camera handle has to be
    // released on that path too, and only once.
    EXPECT_EQ(edsim::liveRefs(), 0u);
    EXPECT_EQ(edsim::badReleases(), 0u);
  }
}

TEST_F(TransferTest, ListedFilesDownloadWithoutEventsOrBookkeeping) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  const std::string listedId = "/SD1/DCIM/100CANON/IMG_0001.JPG";
  const std::string dir = tmp().path() + "/host";
  sendAndPump(R"({"id":1,"cmd":"listItems","deviceId":"canon-usb20-1"})");
  takeLines();

  const std::string expected = *edsim::fileBytes("DCIM/100CANON/IMG_0001.JPG");
  sendAndPump(download(2, listedId, dir));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{ok(2, dir + "/IMG_0001.JPG", expected.size())}));
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0001.JPG"), expected);

  // A lost link while copying a listed file fails only the command.
  edsim::fail("EdsDownload", EDS_ERR_COMM_DISCONNECTED);
  sendAndPump(download(3, listedId, dir));
  // Only the command's result is written. For an item taken in, the same error would also remove
  // the device and change the state.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{failed(
                             3, "DEVICE_NOT_FOUND", "download failed for IMG_0001.JPG: COMM_DISCONNECTED")}));
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0001.JPG"), expected);

  // A listed file is fetched from the camera again each time and so gets a new name beside the
  // first copy. An item taken in would be answered with the copy it already has.
  sendAndPump(download(4, listedId, dir));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{ok(4, dir + "/IMG_0001-2.JPG", expected.size())}))
      << "the listed file stays downloadable, beside the first copy";
  sendAndPump(R"({"id":5,"cmd":"getState"})");
  EXPECT_EQ(json::parse(takeLines().at(0))["pendingItems"], 0);
  // The downloads with ids 2 and 4 completed. The broken one must not be counted as complete.
  EXPECT_EQ(edsim::downloadCompletes().size(), 2u);
}

TEST_F(TransferTest, ItemTakenInIsServedBeforeTheListedFile) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  ASSERT_NO_FATAL_FAILURE(shoot());
  sendAndPump(R"({"id":1,"cmd":"listItems","deviceId":"canon-usb20-1"})");
  takeLines();
  // The photo is known both as an item taken in and from the listing. The event shows which one
  // was used, because a listed file writes none. Serving the listed one would leave the camera
  // waiting for the transfer.
  sendAndPump(download(2, kShot, tmp().path() + "/host"));
  EXPECT_EQ(linesContaining("itemTransferred").size(), 1u);
}

TEST_F(TransferTest, CameraFileNamesThatAreNotPlainNamesAreDeclined) {
  const std::vector<std::string> names = {"../escape.JPG", "..", ".", "sub/escape.JPG", ""};
  json files = json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The path finds the file on the simulated card, while the name is what the camera reports for
    // it. Separating them lets a harmless file carry a name that would lead out of the folder,
    // stand for a folder or be empty.
    files.push_back({{"path", "DCIM/100CANON/ODD_" + std::to_string(i) + ".JPG"},
                     {"name", names[i]},
                     {"size", 100},
                     {"group", 0},
                     {"format", "0x3801"},
                     {"time", 1765000000}});
  }
  ASSERT_NO_FATAL_FAILURE(
      openWith(json{{"card", json::array({{{"label", "SD1"}, {"files", files}}})}}));
  // The extra level matters: ../escape.JPG would land in host, a folder the test can list
  // afterwards.
  const std::string dir = tmp().path() + "/host/inner";

  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE("name \"" + names[i] + "\"");
    edsim::objectEvent(kEdsObjectEvent_DirItemRequestTransfer,
                       "DCIM/100CANON/ODD_" + std::to_string(i) + ".JPG");
    pump();
    const auto added = takeJson();
    ASSERT_EQ(added.back()["event"], "itemAdded");
    const std::string itemId = added.back()["item"]["id"];
    sendAndPump(download(1, itemId, dir));
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{failed(1, "IO_ERROR",
                                               "download failed for " + names[i] +
                                                   ": declined the camera's file name \"" +
                                                   names[i] + "\": it is not a plain file name")}));
  }
  EXPECT_TRUE(dirEntries(dir).empty());
  // The destination folder itself is made, but nothing is written in it or beside it.
  EXPECT_EQ(dirEntries(tmp().path() + "/host"), (std::vector<std::string>{"inner"}));
  EXPECT_EQ(edsim::downloadCancels().size(), names.size()) << "the camera is not left waiting";
  // The name is checked before a file is opened, so a declined name never reaches the disk.
  EXPECT_EQ(edsim::calls("EdsCreateFileStream"), 0u);
}

TEST_F(TransferTest, HostDirectoryThatCannotBeMadeKeepsTheItemWaiting) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  ASSERT_NO_FATAL_FAILURE(shoot());
  writeFile(tmp().path() + "/plain-file", "x");
  // A folder cannot be made below a plain file, so this fails for any user, even one whom
  // permission bits would not stop.
  const std::string bad = tmp().path() + "/plain-file/photos";

  sendAndPump(download(1, kShot, bad));
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{failed(1, "IO_ERROR",
                                             "download failed for IMG_0002.JPG: cannot create " +
                                                 bad + ": Not a directory")}));
  EXPECT_EQ(edsim::calls("EdsDownload") + edsim::calls("EdsDownloadCancel"), 0u)
      << "the camera is not touched";
  // The folder is made before the camera is asked for anything. When that fails, the transfer is
  // still pending and the next download with a usable folder delivers the photo.
  EXPECT_EQ(edsim::pendingTransfers(), (std::vector<std::string>{kShotPath}));

  const std::string good = tmp().path() + "/host";
  sendAndPump(download(2, kShot, good));
  EXPECT_EQ(linesContaining("itemTransferred").size(), 1u);
  EXPECT_EQ(testsupport::readFile(good + "/IMG_0002.JPG"), bytesOf());
}

TEST_F(TransferTest, TheBackstopRetriesAFailingFallbackAtAGrowingIntervalAndLogsOnce) {
  AdapterConfig config = testConfig();
  config.fallbackDownloadDir = tmp().path() + "/plain-file/fallback";
  writeFile(tmp().path() + "/plain-file", "x");
  ASSERT_NO_FATAL_FAILURE(openWith(json::object(), config));
  ASSERT_NO_FATAL_FAILURE(shoot());
  // The grace period ends here and the first attempt fails. Its error is logged once, and the item
  // is kept with a time for the next try.
  advanceAndPump(20000);
  EXPECT_EQ(linesContaining(R"("level":"error")"),
            (std::vector<std::string>{
                R"({"level":"error","msg":"backstop download failed for IMG_0002.JPG: cannot create )" +
                esc(config.fallbackDownloadDir) + R"(: Not a directory","type":"log"})"}));
  takeLines();
  EXPECT_TRUE(edsim::downloadCancels().empty());

  // Tries again after 2 s, 4 s, 8 s, ...; each failure is logged only once.
  const auto retryAt = [this] { return adapter().items.begin()->second.retryAt; };
  EXPECT_EQ(retryAt(), clock().now().plusMs(2000));
  for (const double interval : {2000.0, 4000.0, 8000.0}) {
    advanceAndPump(interval - 1);
    // One millisecond before the retry, the stored time has not moved and lies 1 ms ahead. After
    // the next step a new time is set at twice the wait: 4000 ms after the first retry, then 8000,
    // then 16000.
    EXPECT_EQ(retryAt(), clock().now().plusMs(1)) << "not yet";
    advanceAndPump(1);
    EXPECT_EQ(retryAt(), clock().now().plusMs(interval * 2)) << "tried again";
  }
  EXPECT_TRUE(takeLines().empty()) << "later failures are not logged again";

  // Once the folder can be made, the next retry delivers.
  fs::remove(tmp().path() + "/plain-file");
  // The pending wait is 16000 ms, so a minute is more than enough for the next attempt to come
  // due.
  advanceAndPump(60000);
  EXPECT_EQ(linesContaining("itemTransferred").size(), 1u);
  EXPECT_EQ(testsupport::readFile(config.fallbackDownloadDir + "/IMG_0002.JPG"), bytesOf());
}

TEST_F(TransferTest, RefusedDownloads) {
  ASSERT_NO_FATAL_FAILURE(openWith(json::object()));
  struct Case {
    json command;
    std::string result;
  };
  // Neither case needs a photo. The unknown device is reported even though no item kShot exists
  // here either, so the device is checked before the item.
  const std::vector<Case> cases = {
      {{{"deviceId", "canon-nope"}, {"itemId", kShot}},
       failed(1, "DEVICE_NOT_FOUND", "no such device: canon-nope")},
      {{{"deviceId", kCam}, {"itemId", "/SD1/none.JPG"}},
       failed(1, "ITEM_NOT_FOUND", "no such item: /SD1/none.JPG")},
  };
  for (const auto& c : cases) {
    json command{{"id", 1}, {"cmd", "download"}, {"destDir", tmp().path()}};
    // Each case's fields are merged into the common command, so a case lists only what differs.
    command.update(c.command);
    sendAndPump(command.dump());
    EXPECT_EQ(takeLines(), (std::vector<std::string>{c.result}));
  }
  sendAndPump(R"({"id":2,"cmd":"closeSession","deviceId":"canon-usb20-1"})");
  takeLines();
  // The closed session is reported, not the missing item, so the session too is checked before the
  // item is looked up.
  sendAndPump(download(3, kShot, tmp().path()));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{failed(3, "NO_SESSION",
                                                          "session not open for canon-usb20-1")}));
}

// The usual private fallback folder is made only when the backstop needs it,
// and made private again when it was removed while running.
TEST_F(TransferTest, ThePrivateFallbackFolderIsMadeWhenNeededAndKeptPrivate) {
  const std::string shared = tmp().path() + "/shared";
  ASSERT_TRUE(fs::create_directory(shared));
  AdapterConfig config = testConfig();
  config.fallbackDownloadDir = usualFallbackDirectory(shared);
  config.privateFallback = true;
  const std::string parent = fs::path(config.fallbackDownloadDir).parent_path();
  ASSERT_NO_FATAL_FAILURE(openWith(json::object(), config));
  EXPECT_TRUE(dirEntries(shared).empty()) << "nothing is made before a file needs it";
  // The second round starts with the whole private folder removed by the first. The adapter must
  // make it again with the same mode and not assume that it still exists from earlier.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(shoot());
    advanceAndPump(1200);
    advanceAndPump(20000);
    EXPECT_EQ(linesContaining("itemTransferred").size(), 1u) << ::testing::PrintToString(lines());
    takeLines();
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link to some other folder would pass the
    // directory check.
    ASSERT_EQ(lstat(parent.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps only the permission bits, and 0700 lets the owner alone enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dirEntries(config.fallbackDownloadDir).size(), 1u);
    fs::remove_all(parent);
  }
}

}  // namespace
}  // namespace ebbrin::testing
