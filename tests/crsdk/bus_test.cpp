// The simulated bus: world loading, enumeration, camera-info objects,
// property reads and writes, and the handle accounting.
#include <cstdlib>
#include <fstream>

#include "helper_process.h"
#include "recorder.h"

namespace crsdktest {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

// The variable belongs to the whole process, so it is cleared here lest a later test load this
// test's world.
class CrSimWorld : public StandIn {
 protected:
  void TearDown() override {
    ::unsetenv("TETHER_SIM_WORLD");
    StandIn::TearDown();
  }
};

// Each row writes one world file, or leaves it out, and checks the result of Init, the exact error
// text and the number of bodies found. A rejected world must leave no live handles either.
TEST_F(CrSimWorld, InitFollowsTheWorldFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at the path
    bool initOk;
    // An @ marks where the path goes, as the temporary directory is not known until the case runs.
    std::string stderrText;           // whole standard error
    std::uint32_t bodies;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, false,
       "crsdk stand-in: cannot read world file @\n", 0},
      {"not json", "{\"sony\":", false, "crsdk stand-in: world file @ is not valid JSON\n", 0},
      {"not an object", "[1]", false, "crsdk stand-in: world file @ is not a JSON object\n", 0},
      {"bad connect mode", R"({"sony":{"bodies":[{"id":"X","connect":"maybe"}]}})", false,
       "crsdk stand-in: body connect must be \"ok\", \"silent\", {\"error\":code} or "
       "{\"blockMs\":n}\n",
       0},
      {"bad property", R"({"sony":{"bodies":[{"id":"X","props":{"0x1zz":1}}]}})", false,
       "crsdk stand-in: bad property 0x1zz in body props\n", 0},
      {"initOk false", R"({"sony":{"initOk":false,"bodies":[{"id":"X"}]}})", false, "", 0},
      {"no sony section", R"({"canon":{"bodies":[]}})", true, "", 0},
      {"two bodies", R"({"sony":{"bodies":[{"id":"A"},{"id":"B","name":null}]}})", true, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that each row starts from its own file.
    crsim::reset();
    testsupport::TempDir dir;
    std::string path = dir.file("world.json");
    // The temporary stream closes at the end of this statement, so the text is written out before
    // Init reads it.
    if (c.file) std::ofstream(path) << *c.file;
    ::setenv("TETHER_SIM_WORLD", path.c_str(), 1);
    // Capture covers Init alone; output from the later calls would spoil the exact comparison.
    testing::internal::CaptureStderr();
    bool ok = SCRSDK::Init(0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string expectedErr = c.stderrText;
    if (auto at = expectedErr.find('@'); at != std::string::npos) expectedErr.replace(at, 1, path);
    EXPECT_EQ(ok, c.initOk);
    EXPECT_EQ(err, expectedErr);
    // A world that loads must also be given back in order: the list first, then the SDK, so that
    // the count below is zero.
    if (ok) {
      SCRSDK::ICrEnumCameraObjectInfo* list = nullptr;
      ASSERT_EQ(SCRSDK::EnumCameraObjects(&list, 3), 0u);
      EXPECT_EQ(list->GetCount(), c.bodies);
      list->Release();
      EXPECT_TRUE(SCRSDK::Release());
    }
    EXPECT_EQ(crsim::liveRefs(), 0u);
  }
}

TEST_F(CrSimWorld, DefaultWorldHasOneSonyBodyOnJpegSavingToHostAndCard) {
  ASSERT_TRUE(SCRSDK::Init(0));
  EXPECT_EQ(SCRSDK::GetSDKVersion(), 0x02010300u);
  // Properties can be read through crsim with no connection open. The empty id is enough where the
  // world has one body.
  EXPECT_EQ(crsim::property("", 0x106), 1u);
  EXPECT_EQ(crsim::property("", 0x119), 3u);
  SCRSDK::ICrCameraObjectInfo* info = findFirst();
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->GetName(), "ILCE-7M4");
  // The identifier is bytes with a length, not a terminated string, so the size has to be passed
  // along.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->GetId()), info->GetIdSize()),
            "D12345678");
  info->Release();
}

TEST_F(CrSimWorld, FailedInitIsInjectable) {
  // The fault is armed for one call: the first Init uses it up and the second succeeds. Both count
  // as calls, the failed one included.
  crsim::fail("Init", 1);
  EXPECT_FALSE(SCRSDK::Init(0));
  EXPECT_TRUE(SCRSDK::Init(0));
  EXPECT_EQ(crsim::calls("Init"), 2u);
}

class CrSimBus : public StandIn {};

// Copies an entry into an info object of its own and checks that the copy outlives the list, keeps
// null names null and still finds the body when connecting.
TEST_F(CrSimBus, CameraInfoCopiesTheTenValuesIncludingAnyIdBytes) {
  // "\u0000" and "\u00ff" are single bytes of the identifier.
  crsim::reset(json::parse(R"({"sony":{"bodies":[
      {"id":"A\u0000B\u00ff","name":null,"usbPid":"0x0C33"},
      {"id":"second","name":"ILCE-1"}]}})"));
  ASSERT_TRUE(SCRSDK::Init(0));
  SCRSDK::ICrEnumCameraObjectInfo* list = nullptr;
  ASSERT_EQ(SCRSDK::EnumCameraObjects(&list, 3), 0u);
  ASSERT_EQ(list->GetCount(), 2u);
  // The index equals the count of 2, one past the last entry, and must give null.
  EXPECT_EQ(list->GetCameraObjectInfo(2), nullptr);
  const SCRSDK::ICrCameraObjectInfo* e = list->GetCameraObjectInfo(0);
  SCRSDK::ICrCameraObjectInfo* info = SCRSDK::CreateCameraObjectInfo(
      e->GetName(), e->GetModel(), e->GetUsbPid(), e->GetId(), e->GetIdSize(), e->GetIdType(),
      e->GetConnectionStatus(), e->GetAdaptorName(), e->GetPairingNecessity(),
      e->GetSshSupport());
  // Released before the checks on purpose: info must not lean on memory owned by the list.
  list->Release();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetName(), nullptr);
  EXPECT_EQ(info->GetModel(), nullptr);
  EXPECT_EQ(info->GetUsbPid(), 0x0C33);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->GetId()), info->GetIdSize()),
            std::string("A\0B\xff", 4));
  EXPECT_STREQ(info->GetAdaptorName(), "USB");
  EXPECT_EQ(info->GetConnectionStatus(), 1u);

  Recorder cb;
  SCRSDK::CrDeviceHandle h = 0;
  ASSERT_EQ(SCRSDK::Connect(info, &cb, &h), 0u);  // found by its identifier bytes
  // The same body is named by five bytes here and four above: crsim takes the identifier as UTF-8,
  // where U+00FF is the two bytes C3 BF.
  EXPECT_EQ(crsim::sessionState(std::string("A\0B\xc3\xbf", 5)), "connecting");
  // The handle is given back while the session is still connecting, which has to succeed as well.
  EXPECT_EQ(SCRSDK::ReleaseDevice(h), 0u);
  info->Release();
}

// Three wrong releases are made in turn, a list entry, a list already released and a device handle
// that was not handed out, and each must raise the bad count by one without touching the live
// count.
TEST_F(CrSimBus, EveryHandleCountsUntilReleasedOnceAndBadReleasesAreCounted) {
  ASSERT_TRUE(SCRSDK::Init(0));
  SCRSDK::ICrEnumCameraObjectInfo* list = nullptr;
  ASSERT_EQ(SCRSDK::EnumCameraObjects(&list, 3), 0u);
  SCRSDK::ICrCameraObjectInfo* info = findFirst();
  // Entries inside a list do not count; otherwise this would be more than 2.
  EXPECT_EQ(crsim::liveRefs(), 2u);  // the list above and the info object

  // An entry belongs to its list: giving it back alone is a bad release.
  const_cast<SCRSDK::ICrCameraObjectInfo*>(list->GetCameraObjectInfo(0))->Release();
  list->Release();
  // The second release of the same list is deliberate and makes the second bad one.
  list->Release();
  info->Release();
  EXPECT_EQ(crsim::liveRefs(), 0u);
  EXPECT_EQ(crsim::badReleases(), 2u);
  EXPECT_EQ(SCRSDK::ReleaseDevice(12345), SCRSDK::CrError_InvalidHandle);
  EXPECT_EQ(crsim::badReleases(), 3u);
  // Set to the number just asserted, since these bad releases are intended.
  expectedBadReleases_ = 3;
  // One call is made directly above, the other inside findFirst().
  EXPECT_EQ(crsim::calls("EnumCameraObjects"), 2u);
}

// A world without bodies still initialises; the search just finds nothing.
TEST_F(CrSimBus, NoBodyGivesAnEmptyList) {
  crsim::reset(world({}));
  ASSERT_TRUE(SCRSDK::Init(0));
  EXPECT_EQ(findFirst(), nullptr);
}

TEST_F(CrSimBus, PropertiesAnswerInTheOrderAskedWithoutAbsentOnes) {
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  const std::uint32_t codes[] = {0x100, 0x999, 0x119, 0x103};
  SCRSDK::CrDeviceProperty* props = nullptr;
  // Starts at -1 so that a call which leaves the count unwritten is noticed.
  std::int32_t n = -1;
  ASSERT_EQ(SCRSDK::GetSelectDeviceProperties(h, 4, codes, &props, &n), 0u);
  // Four codes are asked for and 0x999 does not exist, so three come back. The gap closes up and
  // the rest keep the order of the request, which differs from numeric order.
  ASSERT_EQ(n, 3);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
  for (int i = 0; i < n; ++i) got.emplace_back(props[i].GetCode(), props[i].GetCurrentValue());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                     {0x100, 280}, {0x119, 3}, {0x103, 0x0001007D}}));
  EXPECT_EQ(SCRSDK::ReleaseDeviceProperties(h, props), 0u);

  const std::uint32_t absent = 0x999;
  // Asking for absent properties alone is still a success: the count is 0, but the pointer is not
  // null and must be released like any other.
  ASSERT_EQ(SCRSDK::GetSelectDeviceProperties(h, 1, &absent, &props, &n), 0u);
  EXPECT_EQ(n, 0);
  EXPECT_NE(props, nullptr);
  EXPECT_EQ(SCRSDK::ReleaseDeviceProperties(h, props), 0u);
  close(h);
}

// The same write of 1 to 0x119 is tried on a body that allows it and on one that does not. A
// refusal must leave the old value 3 and send no callback.
TEST_F(CrSimBus, StoreDestinationWriteFollowsDestinationSettable) {
  struct Case {
    bool settable;
    SCRSDK::CrError result;
    std::uint64_t after;
    Lines lines;
  };
  const Case cases[] = {
      {true, 0, 1, {"propertyChanged"}},
      {false, SCRSDK::CrError_Api_Refused, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settable);
    crsim::reset(world({body({{"destinationSettable", c.settable}})}));
    ASSERT_TRUE(SCRSDK::Init(0));
    Recorder cb;
    SCRSDK::CrDeviceHandle h = open(cb);
    SCRSDK::CrDeviceProperty p;
    p.SetCode(0x119);
    p.SetCurrentValue(1);
    p.SetValueType(2);
    EXPECT_EQ(SCRSDK::SetDeviceProperty(h, &p), c.result);
    EXPECT_EQ(crsim::property("", 0x119), c.after);
    EXPECT_EQ(cb.lines(), c.lines);
    // Refused writes are logged too, so one entry is expected in both cases, and its accepted flag
    // tells them apart. The value type of 2 must arrive as it was set.
    auto writes = crsim::propertyWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].valueType, 2u);
    EXPECT_EQ(writes[0].accepted, c.settable);
    close(h);
    EXPECT_TRUE(SCRSDK::Release());
    EXPECT_EQ(crsim::liveRefs(), 0u);
  }
}

// A call on a closed handle must fail and be counted as stale. It is no race, because close() had
// finished before the call began.
TEST_F(CrSimBus, UseOfAReleasedHandleIsCounted) {
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  close(h);
  const std::uint32_t code = 0x100;
  SCRSDK::CrDeviceProperty* props = nullptr;
  std::int32_t n = 0;
  EXPECT_EQ(SCRSDK::GetSelectDeviceProperties(h, 1, &code, &props, &n),
            SCRSDK::CrError_InvalidHandle);
  EXPECT_EQ(crsim::staleHandleCalls(), 1u);
  EXPECT_EQ(crsim::handleRaces(), 0u);
}

// The exposure mode decides which properties can be written but not which values they offer, so
// the counts are compared with the same list in each mode.
TEST_F(CrSimBus, PropertiesCarryTheirChoicesAndTheModeFixesSome) {
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  // The flags and counts below follow this order. Mode 3 locks entry 1, which is 0x103; mode 4
  // locks entry 2, 0x100; mode 0x8000 locks the first three.
  const std::uint32_t codes[] = {0x104, 0x103, 0x100, 0x107, 0x106, 0x108, 0x119};
  // Per exposure mode: writable now, in the order of `codes`.
  struct Mode {
    std::uint64_t mode;
    std::vector<bool> writable;
  } modes[] = {
      {1, {true, true, true, true, true, true, true}},         // M
      {3, {true, false, true, true, true, true, true}},        // A
      {4, {true, true, false, true, true, true, true}},        // S
      {0x8000, {false, false, false, true, true, true, true}},  // Auto
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.mode);
    // The mode is changed on the body itself, not by a write through the SDK.
    ASSERT_TRUE(crsim::set("", 0x105, m.mode));
    SCRSDK::CrDeviceProperty* props = nullptr;
    std::int32_t n = 0;
    ASSERT_EQ(SCRSDK::GetSelectDeviceProperties(h, 7, codes, &props, &n), 0u);
    ASSERT_EQ(n, 7);
    std::vector<bool> writable;
    std::vector<std::uint32_t> counts;
    for (int i = 0; i < n; ++i) {
      writable.push_back(props[i].IsSetEnableCurrentValue());
      counts.push_back(props[i].GetValueCount());
    }
    EXPECT_EQ(writable, m.writable);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{26, 55, 19, 19, 3, 16, 0}));
    EXPECT_EQ(props[0].GetValues()[0], 0xFFFFFFu);                  // ISO Auto first
    // There are 55 entries, so 54 is the last index. The high half holds the numerator 1 and the
    // low half 0x1F40, which is 8000.
    EXPECT_EQ(props[1].GetValues()[54], 0x00011F40u);               // 1/8000 last
    // Read as a signed 16-bit number this is 65236 - 65536 = -300, in thousandths.
    EXPECT_EQ(props[3].GetValues()[8], 0xFED4u);                    // -0.3 EV
    EXPECT_EQ(props[3].GetValueType(), SCRSDK::CrDataType_Int16);
    // 0x119 offers no list: its count is 0 and its pointer null.
    EXPECT_EQ(props[6].GetValues(), nullptr);
    EXPECT_EQ(SCRSDK::ReleaseDeviceProperties(h, props), 0u);
  }
  close(h);
}

// A write passes if the value is offered, the mode leaves the property writable and no fault is
// armed; the rows break these conditions one at a time.
TEST_F(CrSimBus, WritesOfferedValuesOnlyWhileWritable) {
  // The world's list replaces the built-in choices for 0x104, so 800 is turned down while 400
  // passes. 0x106 is not named here and keeps its own list.
  crsim::reset(world({body({{"choices", {{"0x104", {100, 400}}}}})}));
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  // The rows share one open handle and run in order, so an accepted value stays in place for the
  // rows after it.
  struct Write {
    std::uint32_t code;
    std::uint64_t value;
    std::uint64_t mode;
    const char* fail;  // armed once with 0x8402, as a busy body refuses
    SCRSDK::CrError result;
  } writes[] = {
      {0x104, 400, 1, nullptr, 0},
      {0x104, 800, 1, nullptr, SCRSDK::CrError_InvalidParameter},  // not in the world's list
      {0x106, 3, 1, nullptr, 0},
      {0x106, 5, 1, nullptr, SCRSDK::CrError_InvalidParameter},
      {0x103, 0x00010064, 3, nullptr, SCRSDK::CrError_Api_Refused},  // shutter in A
      {0x107, 0xFD44, 1, nullptr, 0},                                  // -0.7 EV
      {0x104, 100, 1, "SetDeviceProperty", SCRSDK::CrError_Api_Refused},
  };
  std::size_t accepted = 0;
  for (const Write& w : writes) {
    SCOPED_TRACE(w.value);
    ASSERT_TRUE(crsim::set("", 0x105, w.mode));
    // Changing the mode may cause callbacks of its own. Waiting and then clearing leaves just
    // those of the write to compare.
    ASSERT_TRUE(crsim::waitIdle());
    cb.clear();
    // Armed for the last row, whose value and mode would otherwise be accepted, so the refusal
    // comes from the fault alone.
    if (w.fail) crsim::fail(w.fail, SCRSDK::CrError_Api_Refused);
    SCRSDK::CrDeviceProperty p;
    p.SetCode(w.code);
    p.SetCurrentValue(w.value);
    EXPECT_EQ(SCRSDK::SetDeviceProperty(h, &p), w.result);
    EXPECT_EQ(cb.lines(), w.result == 0 ? Lines{"propertyChanged"} : Lines{});
    // The comparison adds 1 for an accepted row and 0 for a refused one.
    accepted += w.result == 0;
  }
  // Still 400 from the first row, because the later writes of 800 and 100 were refused.
  EXPECT_EQ(crsim::property("", 0x104), 400u);
  EXPECT_EQ(crsim::property("", 0x106), 3u);
  EXPECT_EQ(crsim::property("", 0x107), 0xFD44u);
  // Rows 1, 3 and 6 of the seven are the accepted ones.
  EXPECT_EQ(accepted, 3u);
  close(h);
}

}  // namespace
}  // namespace crsdktest
