// Command intake and dispatch: recognising a command line and answering it.
#include "CanonAdapter.h"
#include "CommandId.h"

namespace ebbrin {

namespace {

// Takes queued command lines, parses each as JSON and passes it to the method that carries it out.
// drainCommands empties the queue under its lock and handles the lines in order after letting the
// lock go. handle needs a usable id and a cmd string before it can answer; then it checks the
// string arguments the command requires and answers with a failure if one is absent or not a
// string.
const std::string* stringMember(const Json& command, const char* key) {
  auto it = command.find(key);
  if (it == command.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Swapping the whole queue out keeps the lock short, so lines can be queued while commands run.
// The byte count returns to zero with it, and waiters on commandRoom are woken before the first
// command is handled, not after the last.
void CanonAdapter::drainCommands() {
  std::vector<std::string> batch;
  {
    std::lock_guard<std::mutex> hold(commandLock);
    batch.swap(commandQueue);
    commandQueueBytes = 0;
  }
  commandRoom.notify_all();
  for (const auto& line : batch) handle(line);
  // Hand the (now empty) storage back for reuse unless new lines came meanwhile.
  batch.clear();
  std::lock_guard<std::mutex> hold(commandLock);
  if (commandQueue.empty()) commandQueue.swap(batch);
}

void CanonAdapter::handle(const std::string& line) {
  // Malformed input yields a discarded value instead of an exception; it isn't an object, so it
  // ends in the error log below.
  const Json command = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  std::optional<std::int64_t> id;
  const std::string* cmdPtr = nullptr;
  if (command.is_object() && !command.empty()) {
    if (auto it = command.find("id"); it != command.end()) id = commandIdOf(*it, line);
    // Points into command, which must therefore live until the handler returns.
    cmdPtr = stringMember(command, "cmd");
  }
  // Without an id there is nothing to address an answer to, so the line is only logged.
  if (!id || !cmdPtr) {
    Wire::log("error", "unparseable command line");
    return;
  }
  const std::string& cmd = *cmdPtr;

  if (cmd == "listDevices") {
    Json devicesJson = Json::array();
    for (const auto& [deviceId, entry] : devices) devicesJson.push_back(entry.dictionary());
    Wire::ok(*id, Json{{"devices", devicesJson}});
    return;
  }
  // These commands take a device id and nothing more, so one check serves them all. A name added
  // here needs its own branch below, or it falls through to getSettingChoices.
  if (cmd == "openSession" || cmd == "closeSession" || cmd == "keepAwake" ||
      cmd == "takePicture" || cmd == "listItems" || cmd == "startLiveView" ||
      cmd == "stopLiveView" || cmd == "getSettingChoices") {
    const std::string* deviceId = stringMember(command, "deviceId");
    if (!deviceId) {
      Wire::fail(*id, "deviceId required", "INTERNAL");
      return;
    }
    if (cmd == "openSession") openSession(*id, *deviceId);
    else if (cmd == "closeSession") closeSession(*id, *deviceId);
    else if (cmd == "keepAwake") keepAwake(*id, *deviceId);
    else if (cmd == "takePicture") takePicture(*id, *deviceId);
    else if (cmd == "listItems") listItems(*id, *deviceId);
    else if (cmd == "startLiveView") startLiveView(*id, *deviceId);
    else if (cmd == "stopLiveView") stopLiveView(*id, *deviceId);
    else getSettingChoices(*id, *deviceId);
    return;
  }
  if (cmd == "setSetting") {
    const std::string* deviceId = stringMember(command, "deviceId");
    const std::string* setting = stringMember(command, "setting");
    const std::string* value = stringMember(command, "value");
    if (!deviceId || !setting || !value) {
      Wire::fail(*id, "deviceId, setting and value required", "INTERNAL");
      return;
    }
    setSetting(*id, *deviceId, *setting, *value);
    return;
  }
  if (cmd == "download") {
    const std::string* deviceId = stringMember(command, "deviceId");
    const std::string* itemId = stringMember(command, "itemId");
    const std::string* destDir = stringMember(command, "destDir");
    if (!deviceId || !itemId || !destDir) {
      Wire::fail(*id, "deviceId, itemId and destDir required", "INTERNAL");
      return;
    }
    download(*id, *deviceId, *itemId, *destDir);
    return;
  }
  if (cmd == "getState") {
    // pendingItems is the size of the whole item map, including resolved items still held there.
    Json payload{{"state", stateName(state)},
                 {"deviceId", activeDeviceId ? Json(*activeDeviceId) : Json(nullptr)},
                 {"pendingItems", items.size()},
                 {"openBundles", bundles.size()},
                 {"unresolvedCaptures", unresolvedCaptures.size()}};
    Wire::ok(*id, payload);
    return;
  }
  if (cmd == "shutdown") {
    // Answered before the flag is raised; lines later in the same batch are still handled.
    Wire::ok(*id);
    shouldExit = true;
    return;
  }
  Wire::fail(*id, "unknown command: " + cmd, "UNSUPPORTED");
}

}  // namespace ebbrin
