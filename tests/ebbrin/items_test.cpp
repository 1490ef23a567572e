// Item bookkeeping: what happens to held camera references when a session
// ends, the camera is lost or the adapter tears down, and the pruning of old
// resolved items.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

class ItemsTest : public AdapterFixture {};

TEST_F(ItemsTest, PrunesTheOldestResolvedItemsAboveTheLimit) {
  struct Case {
    int total;
    int resolved;
    std::size_t remaining;
  };
  for (const auto& c : {Case{1501, 10, 1500}, Case{2000, 100, 1900}, Case{1500, 100, 1500}}) {
    SCOPED_TRACE(std::to_string(c.total) + " items, " + std::to_string(c.resolved) + " resolved");
    ASSERT_TRUE(startAdapter(emptyWorld()));
    auto& items = adapter().items;
    const TimePoint start = clock().now();
    // Item i arrived i seconds after start; the newest ones are resolved, so
    // the oldest resolved item is not the oldest item.
    for (int i = 0; i < c.total; ++i) {
      PendingItem item;
      item.id = "/SD1/DCIM/IMG_" + std::to_string(10000 + i) + ".JPG";
      item.arrived = start.plusSeconds(i);
      item.resolved = i >= c.total - c.resolved;
      items.emplace(ItemKey{kCam, item.id}, item);
    }
    adapter().pruneResolvedItems();
    EXPECT_EQ(items.size(), c.remaining);

    std::set<int> gone;
    for (int i = 0; i < c.total; ++i) {
      if (!items.count({kCam, "/SD1/DCIM/IMG_" + std::to_string(10000 + i) + ".JPG"})) gone.insert(i);
    }
    std::set<int> expected;
    for (int i = c.total - c.resolved; i < c.total && expected.size() < c.total - c.remaining; ++i) {
      expected.insert(i);
    }
    EXPECT_EQ(gone, expected);
    teardownAdapter();
  }
}

TEST_F(ItemsTest, EndingTheLinkReleasesEveryHeldReference) {
  struct Case {
    const char* name;
    std::function<void()> end;
    std::size_t cancels;
    std::size_t liveAfter;  // the camera entry's own handle, while it stays known
    std::size_t delivered;  // waiting photos delivered to the fallback folder first
  };
  const std::vector<Case> cases = {
      {"session closed",
       [this] { sendAndPump(R"({"id":5,"cmd":"closeSession","deviceId":"canon-usb20-1"})"); },
       0, 1, 2},
      {"camera lost",
       [this] {
         edsim::stateEvent(kEdsStateEvent_Shutdown, 0);
         pump();
       },
       0, 0, 0},
      {"adapter torn down", [this] { teardownAdapter(); }, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openWith());
    // Two photos whose transfers the camera waits for, one already fetched,
    // and the card listed.
    for (int i = 0; i < 3; ++i) {
      edsim::shutter();
      pump();
    }
    sendAndPump(json{{"id", 3}, {"cmd", "download"}, {"deviceId", kCam},
                     {"itemId", "/SD1/DCIM/100CANON/IMG_0004.JPG"}, {"destDir", tmp().path()}}
                    .dump());
    sendAndPump(R"({"id":4,"cmd":"listItems","deviceId":"canon-usb20-1"})");
    ASSERT_GT(edsim::liveRefs(), 1u);
    const auto cancelsBefore = edsim::calls("EdsDownloadCancel");
    takeLines();

    c.end();
    EXPECT_EQ(linesContaining("itemTransferred").size(), c.delivered);
    EXPECT_EQ(edsim::calls("EdsDownloadCancel") - cancelsBefore, c.cancels);
    if (c.cancels && edsim::initialized()) {  // the stand-in forgets its records at termination
      EXPECT_EQ(edsim::downloadCancels(),
                (std::vector<std::string>{"DCIM/100CANON/IMG_0002.JPG", "DCIM/100CANON/IMG_0003.JPG"}));
    }
    EXPECT_EQ(edsim::liveRefs(), c.liveAfter);
    EXPECT_EQ(edsim::badReleases(), 0u);
    if (std::string(c.name) != "adapter torn down") {
      EXPECT_EQ(adapter().items.size() + adapter().bundles.size() + adapter().listed.size(), 0u);
    }
    teardownAdapter();
    EXPECT_EQ(edsim::liveRefs(), 0u);
    EXPECT_EQ(edsim::badReleases(), 0u);
  }
}

TEST_F(ItemsTest, TimedOutCaptureOutlivesAClosedSession) {
  ASSERT_NO_FATAL_FAILURE(openWith(json{{"silentShutter", true}}));
  sendAndPump(R"({"id":1,"cmd":"takePicture","deviceId":"canon-usb20-1"})");
  advanceAndPump(15001);
  sendAndPump(R"({"id":2,"cmd":"closeSession","deviceId":"canon-usb20-1"})");
  ASSERT_NO_FATAL_FAILURE(openSessionAndForget(3));

  edsim::shutter();
  pump();
  advanceAndPump(1200);
  const auto shots = linesContaining(R"("event":"shot")");
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(json::parse(shots[0])["trigger"], "unknown");
  EXPECT_EQ(json::parse(shots[0])["ambiguous"], true);
}

TEST_F(ItemsTest, ReopenedSessionWalksTheCardAgain) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  sendAndPump(R"({"id":1,"cmd":"listItems","deviceId":"canon-usb20-1"})");
  sendAndPump(R"({"id":2,"cmd":"closeSession","deviceId":"canon-usb20-1"})");
  ASSERT_NO_FATAL_FAILURE(openSessionAndForget(3));
  const auto before = edsim::calls("EdsGetChildCount");
  sendAndPump(R"({"id":4,"cmd":"listItems","deviceId":"canon-usb20-1"})");
  EXPECT_GT(edsim::calls("EdsGetChildCount"), before);
  EXPECT_EQ(json::parse(takeLines().back())["items"].size(), 1u);
}

}  // namespace
}  // namespace ebbrin::testing
