// The one callback object the SDK calls, on its own threads.
#include "dwellan.h"

namespace dwellan {

namespace {

// Forwards SDK notifications to dwellan's own handlers on the calling thread. Both property
// callbacks lead to one handler, which is not told which codes changed.
class Callbacks final : public SCRSDK::IDeviceCallback {
 public:
  void OnConnected(std::uint32_t) override { onConnected(); }
  void OnDisconnected(std::uint32_t error) override { onDisconnected(error); }
  void OnPropertyChanged() override { onPropertyChanged(); }
  void OnPropertyChangedCodes(std::uint32_t, std::uint32_t*) override { onPropertyChanged(); }
  void OnCompleteDownload(char* filename, std::uint32_t) override { onCompleteDownload(filename); }
  void OnWarning(std::uint32_t code) override { onWarning(code); }
  void OnError(std::uint32_t code) override { onError(code); }
};

}  // namespace

SCRSDK::IDeviceCallback& callbacks() {
  // Never deleted, so an SDK thread that calls in during static destruction still finds an object.
  static auto* g_callbacks = new Callbacks;
  return *g_callbacks;
}

}  // namespace dwellan
