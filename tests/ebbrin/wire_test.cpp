// The writer's lines, the device and item records, item paths and dates.
#include <thread>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

// Captures Wire's output for one test.
class WireTest : public ::testing::Test {
 protected:
  // Each setter returns the sink it replaces, which is kept for the destructor. The output sink
  // adds one element per call, so tests can index out_ by message, while error text is joined into
  // one string. Both lambdas copy the text, because a string_view does not own what it points to.
  WireTest() {
    previous_ = Wire::setSink([this](std::string_view l) { out_.emplace_back(l); });
    previousErr_ = Wire::setErrorSink([this](std::string_view t) { err_ += t; });
  }
  // The installed lambdas hold this fixture's address, so they must be replaced before out_ and
  // err_ go away. A destructor body runs before its members are destroyed, which gives that order.
  ~WireTest() override {
    Wire::setSink(std::move(previous_));
    Wire::setErrorSink(std::move(previousErr_));
  }
  std::vector<std::string> out_;
  std::string err_;
  Wire::Sink previous_, previousErr_;
};

TEST_F(WireTest, Lines) {
  Wire::ready();
  Wire::ok(1);
  Wire::ok(2, Json{{"path", "/tmp/a b/c.JPG"}, {"bytes", 10}});
  Wire::fail(3, "deviceId required", "INTERNAL");
  Wire::log("debug", "quiet \"please\"");
  Wire::event("state", Json{{"state", "ready"}, {"z", Json{{"b", 1}, {"a", Json::array({true, nullptr})}}}});
  // Keys come out in alphabetical order at every depth, whatever order the caller used: bytes
  // precedes id, and a precedes b inside z. Slashes are escaped, and every message ends with one
  // newline. Readers of the stream can split on that newline.
  EXPECT_EQ(out_, (std::vector<std::string>{
                      "{\"driver\":\"edsdk\",\"helperVersion\":\"mac-canon-0.1.0\",\"platform\":\"darwin\","
                      "\"protocol\":2,\"type\":\"ready\"}\n",
                      "{\"id\":1,\"ok\":true,\"type\":\"result\"}\n",
                      "{\"bytes\":10,\"id\":2,\"ok\":true,\"path\":\"\\/tmp\\/a b\\/c.JPG\",\"type\":\"result\"}\n",
                      "{\"code\":\"INTERNAL\",\"error\":\"deviceId required\",\"id\":3,\"ok\":false,"
                      "\"type\":\"result\"}\n",
                      "{\"level\":\"debug\",\"msg\":\"quiet \\\"please\\\"\",\"type\":\"log\"}\n",
                      "{\"event\":\"state\",\"state\":\"ready\",\"type\":\"event\",\"z\":{\"a\":[true,null],"
                      "\"b\":1}}\n",
                  }));
  // The escaped slash is only a spelling in the JSON text; parsing gives back the plain path.
  EXPECT_EQ(Json::parse(out_[2])["path"], "/tmp/a b/c.JPG");
  EXPECT_EQ(err_, "");
}


// Kept-serialised members make the same line the whole message would.
TEST_F(WireTest, ResultWithSerialisedMembers) {
  const std::vector<Json> a = {Json{{"id", "/SD1/x.JPG"}, {"n", 1}}, Json{{"id", "b"}}};
  const std::vector<Json> b = {Json{{"id", "c"}}};
  // Turns each member into its own JSON text, the form okWithArray takes. The empty string is
  // appended first so that serialise can write straight into the vector's element.
  const auto texts = [](const std::vector<Json>& list) {
    std::vector<std::string> out;
    for (const auto& j : list) {
      out.emplace_back();
      EXPECT_TRUE(Wire::serialise(j, out.back()));
    }
    return out;
  };
  const std::vector<std::string> none, ta = texts(a), tb = texts(b);
  // The four calls cover where a comma may go when two lists are joined: no members at all, only
  // the first list filled, only the second, and both. An empty list must leave no stray comma at
  // either end, and ta with tb needs one between the lists.
  Wire::okWithArray(7, "items", {none, none});
  Wire::okWithArray(8, "items", {ta, none});
  Wire::okWithArray(9, "items", {none, tb});
  Wire::okWithArray(10, "items", {ta, tb});
  std::vector<std::string> whole;
  // Only the first element spells out its type; the braced ones after it are converted to the same
  // pair. The ids and members mirror the four calls above, with the last list holding the two
  // members of a followed by the one of b.
  for (auto [id, members] : {std::pair<int, std::vector<Json>>{7, {}}, {8, a}, {9, b}, {10, {a[0], a[1], b[0]}}}) {
    std::string text;
    // serialise adds no line ending, so the newline is appended before comparing with the captured
    // lines.
    ASSERT_TRUE(Wire::serialise(Json{{"id", id}, {"items", members}, {"ok", true}, {"type", "result"}}, text));
    whole.push_back(text + "\n");
  }
  EXPECT_EQ(out_, whole);
  EXPECT_EQ(out_[1], "{\"id\":8,\"items\":[{\"id\":\"\\/SD1\\/x.JPG\",\"n\":1},{\"id\":\"b\"}],\"ok\":true,\"type\":\"result\"}\n");
}
// FF can never occur in UTF-8, and C3 alone is a character cut short. Either one, even nested
// inside an event, drops the entire message: nothing reaches the output sink, and each failed
// message adds one fixed notice to the error sink.
TEST_F(WireTest, UnserialisableMessageOnlyWritesTheNotice) {
  Wire::log("info", "bad \xff byte");
  Wire::event("itemAdded", Json{{"item", Json{{"name", "\xc3"}}}});
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(err_, "failed to serialise message\nfailed to serialise message\n");
}

// The fixture's sink appends to out_ without a lock, so this also depends on Wire calling the sink
// from one thread at a time. Long runs of a single letter make any mixing visible. Both threads
// are joined before out_ is read, and the order of the 400 lines is left open.
TEST_F(WireTest, LinesFromTwoThreadsStayWhole) {
  const std::string a(3000, 'a'), b(3000, 'b');
  std::thread t1([&] { for (int i = 0; i < 200; ++i) Wire::log("info", a); });
  std::thread t2([&] { for (int i = 0; i < 200; ++i) Wire::log("info", b); });
  t1.join();
  t2.join();
  ASSERT_EQ(out_.size(), 400u);
  for (const auto& line : out_) {
    EXPECT_TRUE(line == "{\"level\":\"info\",\"msg\":\"" + a + "\",\"type\":\"log\"}\n" ||
                line == "{\"level\":\"info\",\"msg\":\"" + b + "\",\"type\":\"log\"}\n");
  }
}

// Absence takes two forms here. Unknown model, serial and firmware are present as null, while
// saveTo, imageQuality and settings are left out altogether. The capability flags sit at the same
// level as the camera's own fields.
TEST(Records, NewCameraBeforeItsSession) {
  CameraEntry e;
  e.id = "canon-usb20-1";
  e.name = "Canon camera";
  EXPECT_EQ(e.dictionary().dump(),
            R"({"blockingIssue":null,"bodyTriggerObserved":false,"canSaveToCardAndHost":false,)"
            R"("canTakePicture":true,"canTransferJPEG":false,"canTransferRAW":false,)"
            R"("canTriggerFromApp":true,"canTriggerFromBody":true,"canUsePhysicalShutter":true,)"
            R"("driver":"edsdk","firmware":null,"hasOpenSession":false,"id":"canon-usb20-1",)"
            R"("make":"Canon","model":null,"name":"Canon camera","serial":null,"transport":"usb"})");
}

// Raw codes go in and display text comes out: shutter 0x68 becomes 1/60, and aeMode 3 appears as M
// under the key mode. Image quality keeps eight uppercase hex digits. Clearing canTriggerFromApp
// alone also turns canTakePicture false.
TEST(Records, ConfiguredCamera) {
  CameraEntry e;
  e.id = "canon-usb20-1";
  e.name = "Canon EOS R6";
  e.model = "Canon EOS R6";
  e.serial = "083021001234";
  e.firmware = "1.8.1";
  e.hasOpenSession = true;
  e.caps.canTriggerFromApp = false;
  e.caps.canTransferJPEG = true;
  e.saveTo = 3;
  e.imageQuality = 0x0013ff0f;
  e.iso = 0x48;
  e.shutter = 0x68;
  e.aperture = 0x20;
  e.aeMode = 3;
  e.whiteBalance = -1;
  const Json d = e.dictionary();
  EXPECT_EQ(d["canTakePicture"], false);
  EXPECT_EQ(d["canTriggerFromApp"], false);
  EXPECT_EQ(d["saveTo"], 3);
  EXPECT_EQ(d["imageQuality"], "0x0013FF0F");
  EXPECT_EQ(d["settings"].dump(),
            R"({"aperture":"2.8","iso":"100","mode":"M","shutter":"1/60","whiteBalance":"WB -1"})");

  // Zero is a real ISO code, Auto, so a setting counts as present once assigned, not when nonzero.
  // Settings never assigned get no key.
  CameraEntry onlyIso;
  onlyIso.iso = 0;
  EXPECT_EQ(onlyIso.dictionary()["settings"].dump(), R"({"iso":"Auto"})");
}

TEST(Records, BlockingIssueOnlyForRawOnly) {
  struct Case {
    bool raw, jpeg, blocked;
  };
  // Having neither format is not blocked; only RAW without JPEG is. The size stays at seven in all
  // four cases, because blockingIssue is written as null rather than omitted.
  for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, true, false},
                       Case{false, false, false}}) {
    Capabilities caps;
    caps.canTransferRAW = c.raw;
    caps.canTransferJPEG = c.jpeg;
    const Json d = caps.dictionary();
    EXPECT_EQ(d.size(), 7u);
    EXPECT_EQ(d["blockingIssue"], c.blocked ? Json(kRawOnlyBlockingIssue) : Json(nullptr));
  }
  // Compares the characters; a plain equality check on two C strings would compare their
  // addresses.
  EXPECT_STREQ(kRawOnlyBlockingIssue,
               "This camera is set to RAW only, so Tessaly has no JPEG to send. Change image quality "
               "to JPEG, or RAW+JPEG, then take a test shot.");
}

TEST(Records, PendingItem) {
  PendingItem item;
  item.id = "/SD1/DCIM/100CANON/IMG_0002.JPG";
  item.name = "IMG_0002.JPG";
  item.kind = "jpeg";
  item.sizeBytes = 524288;
  item.groupID = 7;
  item.format = 0x3801;
  item.captureId = "canon-usb20-1/g7";
  std::string line;
  // Goes through Wire::serialise rather than dump, which is why the expected slashes are escaped.
  // createdAt is null until a date is assigned.
  ASSERT_TRUE(Wire::serialise(item.dictionary(), line));
  EXPECT_EQ(line,
            R"({"captureId":"canon-usb20-1\/g7","createdAt":null,"format":"0x3801","groupId":7,)"
            R"("id":"\/SD1\/DCIM\/100CANON\/IMG_0002.JPG","kind":"jpeg","name":"IMG_0002.JPG",)"
            R"("sizeBytes":524288})");
  item.createdAt = "2025-12-06T05:46:40Z";
  item.format = 0xB108;
  EXPECT_EQ(item.dictionary()["createdAt"], "2025-12-06T05:46:40Z");
  EXPECT_EQ(item.dictionary()["format"], "0xB108");
}

// The lower limit is exclusive: 946684800 is exactly the start of 2000 in UTC and gives no date,
// while one second later does. The largest 32-bit value lands in 2106, so the upper half of the
// range is not taken as negative.
TEST(Dates, IsoDate) {
  EXPECT_EQ(CanonAdapter::isoDate(0), std::nullopt);
  EXPECT_EQ(CanonAdapter::isoDate(946684800), std::nullopt);
  EXPECT_EQ(CanonAdapter::isoDate(946684801), "2000-01-01T00:00:01Z");
  EXPECT_EQ(CanonAdapter::isoDate(1765000000), "2025-12-06T05:46:40Z");
  EXPECT_EQ(CanonAdapter::isoDate(0xFFFFFFFF), "2106-02-07T06:28:15Z");
}

// Item paths of files on a simulated card, found by walking it.
class ItemPathTest : public AdapterFixture {
 protected:
  // The directory item at `path` (folder names, then the file) on the first volume.
  EdsBaseRef find(EdsBaseRef camera, const std::vector<std::string>& path) {
    // Holds the single reference this walk owns at any time. It starts as the first volume and
    // moves down one folder per name.
    EdsBaseRef level = nullptr;
    if (EdsGetChildAtIndex(camera, 0, &level) != EDS_ERR_OK) return nullptr;
    for (const auto& name : path) {
      EdsUInt32 count = 0;
      EdsGetChildCount(level, &count);
      EdsBaseRef found = nullptr;
      for (EdsUInt32 i = 0; i < count && !found; ++i) {
        EdsBaseRef child = nullptr;
        if (EdsGetChildAtIndex(level, static_cast<EdsInt32>(i), &child) != EDS_ERR_OK) continue;
        EdsDirectoryItemInfo info{};
        if (EdsGetDirectoryItemInfo(child, &info) == EDS_ERR_OK && name == info.szFileName) {
          found = child;
        } else {
          // Children that do not match are released at once; the matching one is kept, and the
          // loop condition ends the scan.
          EdsRelease(child);
        }
      }
      // The parent is released whether or not the name was found, so the early return leaks
      // nothing. After that, ownership of the found child passes to level.
      EdsRelease(level);
      if (!found) return nullptr;
      level = found;
    }
    // The caller owns the returned item and must release it.
    return level;
  }

  // Builds a card holding one file, walks to it and returns the path the adapter gives it. The
  // walk must not be empty, since its last element is the file name. EXPECT is used throughout
  // because ASSERT needs a function returning void; after a failed lookup the cleanup still runs
  // and the result is an empty string.
  std::string pathOf(const std::string& cardPath, const std::vector<std::string>& walk) {
    const std::string name = walk.back();
    EXPECT_TRUE(startAdapter(worldWith({body({{"card", Json::array({{{"label", "SD1"},
        {"files", Json::array({{{"path", cardPath}, {"size", 10}, {"time", 1765000000}}})}}})}})})));
    EdsCameraListRef list = nullptr;
    EdsCameraRef camera = nullptr;
    EXPECT_EQ(EdsGetCameraList(&list), EDS_ERR_OK);
    EXPECT_EQ(EdsGetChildAtIndex(list, 0, &camera), EDS_ERR_OK);
    EXPECT_EQ(EdsOpenSession(camera), EDS_ERR_OK);
    EdsBaseRef file = find(camera, walk);
    EXPECT_NE(file, nullptr);
    std::string id = file ? adapter().itemPath(file, name) : "";
    if (file) EdsRelease(file);
    EdsCloseSession(camera);
    EdsRelease(camera);
    EdsRelease(list);
    return id;
  }
};

// SD1 is the card's label, not part of the path given to the simulator, and it leads the result.
TEST_F(ItemPathTest, FileInAFolder) {
  EXPECT_EQ(pathOf("DCIM/100CANON/IMG_0001.JPG", {"DCIM", "100CANON", "IMG_0001.JPG"}),
            "/SD1/DCIM/100CANON/IMG_0001.JPG");
}

TEST_F(ItemPathTest, FileInTheVolumeRoot) {
  EXPECT_EQ(pathOf("IMG_0001.JPG", {"IMG_0001.JPG"}), "/SD1/IMG_0001.JPG");
}

TEST_F(ItemPathTest, NineLevelChainNamesItsEightInnermostLevels) {
  // Volume SD1, then folders a..i (nine), then the file: the volume and the
  // outermost folder are beyond the eight levels named.
  EXPECT_EQ(pathOf("a/b/c/d/e/f/g/h/i/F.JPG", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "F.JPG"}),
            "/b/c/d/e/f/g/h/i/F.JPG");
}

// Nine levels stand above the file: SD1 and the folders a to h. The eight innermost are the
// folders, so the label drops out and the path starts at a. The file name is not counted.
TEST_F(ItemPathTest, EightFoldersAndTheVolumeNamesAllButTheVolume) {
  EXPECT_EQ(pathOf("a/b/c/d/e/f/g/h/F.JPG", {"a", "b", "c", "d", "e", "f", "g", "h", "F.JPG"}),
            "/a/b/c/d/e/f/g/h/F.JPG");
}

TEST_F(ItemPathTest, UnreadableParent) {
  ASSERT_TRUE(startAdapter(worldWith({body()})));
  EdsCameraListRef list = nullptr;
  EdsCameraRef camera = nullptr;
  ASSERT_EQ(EdsGetCameraList(&list), EDS_ERR_OK);
  ASSERT_EQ(EdsGetChildAtIndex(list, 0, &camera), EDS_ERR_OK);
  ASSERT_EQ(EdsOpenSession(camera), EDS_ERR_OK);
  EdsBaseRef file = find(camera, {"DCIM", "100CANON", "IMG_0001.JPG"});
  ASSERT_NE(file, nullptr);
  // Fails the first step upwards from the file. The expected path holds the name alone after a
  // slash, so a lookup error ends the climb and yields a shorter path, not an empty one.
  edsim::fail("EdsGetParent", EDS_ERR_COMM_DISCONNECTED);
  EXPECT_EQ(adapter().itemPath(file, "IMG_0001.JPG"), "/IMG_0001.JPG");
  EdsRelease(file);
  EdsCloseSession(camera);
  EdsRelease(camera);
  EdsRelease(list);
}

}  // namespace
}  // namespace ebbrin::testing
