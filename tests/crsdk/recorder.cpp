#include "recorder.h"

#include <cstdio>

namespace crsdktest {

namespace {
std::string hex(const char* what, std::uint32_t code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s 0x%x", what, code);
  return buf;
}
}  // namespace

void Recorder::OnConnected(std::uint32_t) { add("connected"); }
void Recorder::OnDisconnected(std::uint32_t error) { add(hex("disconnected", error)); }
void Recorder::OnPropertyChanged() { add("propertyChanged"); }
void Recorder::OnCompleteDownload(char* filename, std::uint32_t) {
  // Building a std::string from a null pointer is undefined, so null is recorded as "(null)".
  add(std::string("download ") + (filename ? filename : "(null)"));
}
void Recorder::OnWarning(std::uint32_t warning) { add(hex("warning", warning)); }
void Recorder::OnError(std::uint32_t error) { add(hex("error", error)); }

void Recorder::add(std::string line) {
  {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

std::vector<std::string> Recorder::lines() {
  // Wait before locking: a callback still being delivered needs m_ in add(), so holding it here
  // would block the delivery being waited for.
  EXPECT_TRUE(crsim::waitIdle());
  std::lock_guard<std::mutex> g(m_);
  return lines_;
}

bool Recorder::waitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(m_);
  // Counts all lines since the last clear(), including those that arrived before this call.
  // Returns false on timeout.
  return cv_.wait_for(lk, timeout, [&] { return lines_.size() >= n; });
}

void Recorder::clear() {
  EXPECT_TRUE(crsim::waitIdle());
  std::lock_guard<std::mutex> g(m_);
  lines_.clear();
}

nlohmann::json body(const nlohmann::json& overrides) {
  nlohmann::json b = crsim::defaultWorld()["sony"]["bodies"][0];
  // Replaces whole top-level values without merging: overriding "props" drops the default
  // properties that the override does not name.
  for (auto it = overrides.begin(); it != overrides.end(); ++it) b[it.key()] = it.value();
  return b;
}

nlohmann::json world(const std::vector<nlohmann::json>& bodies) {
  return {{"sony", {{"initOk", true}, {"version", "0x02010300"}, {"bodies", bodies}}}};
}

void StandIn::TearDown() {
  if (crsim::initialised()) {
    EXPECT_TRUE(SCRSDK::Release());
  }
  // Read the counters before reset(), while they still describe this test.
  EXPECT_EQ(crsim::liveRefs(), 0u) << crsim::stats().dump();
  EXPECT_EQ(crsim::badReleases(), expectedBadReleases_);
  crsim::reset();
}

SCRSDK::ICrCameraObjectInfo* StandIn::findFirst() {
  SCRSDK::ICrEnumCameraObjectInfo* list = nullptr;
  EXPECT_EQ(SCRSDK::EnumCameraObjects(&list, 3), 0u);
  if (!list) return nullptr;
  SCRSDK::ICrCameraObjectInfo* info = nullptr;
  if (list->GetCount() > 0) {
    const SCRSDK::ICrCameraObjectInfo* e = list->GetCameraObjectInfo(0);
    info = SCRSDK::CreateCameraObjectInfo(e->GetName(), e->GetModel(), e->GetUsbPid(), e->GetId(),
                                          e->GetIdSize(), e->GetIdType(),
                                          e->GetConnectionStatus(), e->GetAdaptorName(),
                                          e->GetPairingNecessity(), e->GetSshSupport());
  }
  list->Release();
  return info;
}

SCRSDK::CrDeviceHandle StandIn::open(Recorder& cb) {
  info_ = findFirst();
  // ASSERT macros need a void function, so a missing body is reported here and then returned as
  // handle 0.
  EXPECT_NE(info_, nullptr);
  if (!info_) return 0;
  SCRSDK::CrDeviceHandle h = 0;
  EXPECT_EQ(SCRSDK::Connect(info_, &cb, &h, 0, 1, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_TRUE(cb.waitFor(1));
  EXPECT_EQ(cb.lines(), std::vector<std::string>{"connected"});
  cb.clear();
  return h;
}

void StandIn::close(SCRSDK::CrDeviceHandle handle) {
  EXPECT_EQ(SCRSDK::Disconnect(handle), 0u);
  // A callback already on its way may still be running on the stand-in's
  // thread; the recorder must outlive it.
  EXPECT_TRUE(crsim::waitIdle());
  EXPECT_EQ(SCRSDK::ReleaseDevice(handle), 0u);
  if (info_) info_->Release();
  info_ = nullptr;
}

}  // namespace crsdktest
