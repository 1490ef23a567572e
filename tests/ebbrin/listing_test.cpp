// The card listing: what "listItems" reports and when it walks the card, in
// process on the fake clock.
#include <algorithm>
#include <string>
#include <vector>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

// Sends listItems to the in-process adapter and checks which card files are reported, when the
// card is walked again and how items just received join the card's records. The card is described
// as JSON and passed to openWith in place of the default body's card, and replies are read back as
// JSON. A walk is seen from outside, as a rise in the number of EdsGetChildCount calls.
constexpr const char* kList = R"({"id":7,"cmd":"listItems","deviceId":"canon-usb20-1"})";

// Group 0 and time 0 stand for absent values: the capture id is then built from the folder and
// bare name, such as /SD1/nROOT for ROOT.JPG, and createdAt is null.
json cardFile(const std::string& path, const std::string& format = "0x3801") {
  return json{{"path", path}, {"size", 1000}, {"group", 0}, {"format", format}, {"time", 0}};
}

// The label becomes the first part of an item id, so DCIM/X.JPG on this card is listed as
// /SD1/DCIM/X.JPG.
json cardOf(const std::vector<json>& files) {
  return json::array({{{"label", "SD1"}, {"files", files}}});
}

class ListingTest : public AdapterFixture {
 protected:
  // Returns -1 when no reply with id 990 arrives, so a missing answer cannot pass for a count of
  // zero.
  int pendingItems() {
    sendAndPump(R"({"id":990,"cmd":"getState"})");
    for (const auto& j : takeJson()) {
      if (j.value("id", 0) == 990) return j["pendingItems"].get<int>();
    }
    return -1;
  }

  // Runs "listItems"; returns the ids listed and whether the card was walked.
  std::vector<std::string> list(bool* walked = nullptr) {
    const auto before = edsim::calls("EdsGetChildCount");
    sendAndPump(kList);
    if (walked) *walked = edsim::calls("EdsGetChildCount") != before;
    std::vector<std::string> ids;
    for (const auto& j : takeJson()) {
      // Lines without an id, such as events, get the default 0 and are skipped too.
      if (j.value("id", 0) != 7) continue;
      for (const auto& item : j["items"]) ids.push_back(item["id"]);
    }
    return ids;
  }
};

TEST_F(ListingTest, ListsTheCardFilesWithTheirRecords) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  sendAndPump(kList);
  // The whole line is compared, so the escaped slashes and the alphabetical key order are part of
  // what is checked.
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"id":7,"items":[{"captureId":"\/SD1\/DCIM\/100CANON\/nIMG_0001","createdAt":"2025-12-06T05:46:40Z","format":"0x3801","groupId":0,"id":"\/SD1\/DCIM\/100CANON\/IMG_0001.JPG","kind":"jpeg","name":"IMG_0001.JPG","sizeBytes":524288}],"ok":true,"type":"result"})"}));
}

// Counting the card's root as the first level, folder G is the eighth, so SEVEN.JPG is listed
// while EIGHT.JPG, one level deeper in H, is not. The MP4 carries the default format 0x3801 and is
// still reported as video, so the kind does not follow the format code.
TEST_F(ListingTest, KeepsOnlyPhotoAndVideoFilesDownToEightFolderLevels) {
  json grouped = cardFile("DCIM/100CANON/IMG_0002.CR3", "0xB108");
  // A group other than 0 replaces the name in the capture id: g12 here instead of nIMG_0002.
  grouped["group"] = 12;
  ASSERT_NO_FATAL_FAILURE(openWith(json{
      {"card", cardOf({cardFile("ROOT.JPG"), grouped, cardFile("DCIM/100CANON/MVI_0003.MP4"),
                       cardFile("DCIM/100CANON/AUTOXFER.THM"), cardFile("MISC/README.TXT"),
                       cardFile("A/B/C/D/E/F/G/SEVEN.JPG"), cardFile("A/B/C/D/E/F/G/H/EIGHT.JPG")})}}));
  sendAndPump(kList);
  const auto result = takeJson().at(0);
  std::vector<std::string> summary;
  for (const auto& item : result["items"]) {
    summary.push_back(item["id"].get<std::string>() + " " + item["kind"].get<std::string>() + " " +
                      item["captureId"].get<std::string>() + " " + item["format"].get<std::string>());
  }
  std::sort(summary.begin(), summary.end());
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "/SD1/A/B/C/D/E/F/G/SEVEN.JPG jpeg /SD1/A/B/C/D/E/F/G/nSEVEN 0x3801",
                         "/SD1/DCIM/100CANON/IMG_0002.CR3 raw /SD1/DCIM/100CANON/g12 0xB108",
                         "/SD1/DCIM/100CANON/MVI_0003.MP4 video /SD1/DCIM/100CANON/nMVI_0003 0x3801",
                         "/SD1/ROOT.JPG jpeg /SD1/nROOT 0x3801",
                     }));
  EXPECT_EQ(result["items"][0]["createdAt"], nullptr);
  // References to folders and to skipped files must be released during the walk, or this count
  // would be higher.
  EXPECT_EQ(edsim::liveRefs(), 1u + 4u) << "the camera and the four listed files";
}

TEST_F(ListingTest, WalksOnlyWhenTheCardChangedOrTheListIsOld) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  bool walked = false;
  const auto first = list(&walked);
  EXPECT_TRUE(walked);

  advanceAndPump(29000);
  EXPECT_EQ(list(&walked), first);
  EXPECT_FALSE(walked) << "within the rescan interval and nothing changed";

  // The walk is now 30.1 s old, but the last request only 1.1 s. Walking again shows that age is
  // measured from the walk, not from the last listing.
  advanceAndPump(1100);
  list(&walked);
  EXPECT_TRUE(walked) << "the rescan interval has passed";

  // Any new object, even a declined RAW file, makes the next listing walk.
  ASSERT_TRUE(edsim::update(json{{"props", {{"0x100", "0x00600000"}}}}));
  edsim::shutter();
  pump();
  EXPECT_EQ(pendingItems(), 0);
  // The declined RAW file never became a pending item, yet it is on the card and so adds one
  // entry. The clock has not been advanced since the last walk, so the new object alone caused
  // this one.
  EXPECT_EQ(list(&walked).size(), first.size() + 1);
  EXPECT_TRUE(walked);
}

// Three photos and the text file make four files against a limit of 3, and the warning appears
// although the text file would not be listed. Two photos and the text file make three, and there
// is no warning.
TEST_F(ListingTest, TruncatesAtTheItemLimit) {
  struct Case {
    int files;
    bool warned;
  };
  for (const auto& c : {Case{3, true}, Case{2, false}}) {
    SCOPED_TRACE(c.files);
    AdapterConfig config = testConfig();
    config.maxListItems = 3;
    std::vector<json> files;
    for (int i = 0; i < c.files; ++i) files.push_back(cardFile("DCIM/IMG_000" + std::to_string(i) + ".JPG"));
    files.push_back(cardFile("DCIM/NOTES.TXT"));
    ASSERT_NO_FATAL_FAILURE(openWith(json{{"card", cardOf(files)}}, config));
    sendAndPump(kList);
    EXPECT_EQ(linesContaining("truncated"),
              c.warned ? std::vector<std::string>{R"({"level":"warn","msg":"card enumeration truncated at 3 items","type":"log"})"}
                       : std::vector<std::string>{});
    // The adapter holds the camera and the listed files until teardown, so the reference count can
    // reach zero only after this call.
    teardownAdapter();
    EXPECT_EQ(edsim::liveRefs(), 0u);
    EXPECT_EQ(edsim::badReleases(), 0u);
  }
}

// Both cases give the same ids, so the capture id of the second entry is what tells a card record
// from an appended item.
TEST_F(ListingTest, ItemsTakenInButNotOnTheCardFollowTheCard) {
  struct Case {
    const char* name;
    bool saveToBoth;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"card and host: listed once, as the card's record", true,
       {"/SD1/DCIM/100CANON/IMG_0001.JPG", "/SD1/DCIM/100CANON/IMG_0002.JPG"}},
      {"host only: appended after the card's records", false,
       {"/SD1/DCIM/100CANON/IMG_0001.JPG", "/SD1/DCIM/100CANON/IMG_0002.JPG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterConfig config = testConfig();
    config.saveToBoth = c.saveToBoth;
    ASSERT_NO_FATAL_FAILURE(openWith(json::object(), config));
    edsim::shutter();
    pump();
    // Drops the shot's own output, so that the listing reply is the first line read below.
    takeLines();
    sendAndPump(kList);
    const auto items = takeJson().at(0)["items"];
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids);
    // The card's record carries the card's capture id; an appended item its own.
    EXPECT_EQ(items[1]["captureId"], c.saveToBoth ? "/SD1/DCIM/100CANON/g1" : "canon-usb20-1/g1");
    teardownAdapter();
    EXPECT_EQ(edsim::liveRefs(), 0u);
    EXPECT_EQ(edsim::badReleases(), 0u);
  }
}

// An unknown device has no session either, but it is reported as DEVICE_NOT_FOUND; NO_SESSION is
// the answer for a known camera whose session was closed.
TEST_F(ListingTest, RefusedListings) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  sendAndPump(R"({"id":1,"cmd":"listItems","deviceId":"canon-nope"})");
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"code":"DEVICE_NOT_FOUND","error":"no such device: canon-nope","id":1,"ok":false,"type":"result"})"}));
  sendAndPump(R"({"id":2,"cmd":"closeSession","deviceId":"canon-usb20-1"})");
  takeLines();
  sendAndPump(R"({"id":3,"cmd":"listItems","deviceId":"canon-usb20-1"})");
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"code":"NO_SESSION","error":"session not open for canon-usb20-1","id":3,"ok":false,"type":"result"})"}));
}

}  // namespace
}  // namespace ebbrin::testing
