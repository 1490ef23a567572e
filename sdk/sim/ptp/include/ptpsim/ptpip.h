// PTP/IP on loopback: each of a Rig's bodies on a TCP port of its own on
// 127.0.0.1, command and event channels on that same port, for libgphoto2's
// "ptpip:127.0.0.1:PORT:PORT" port path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ptpsim/ptpsim.h"

namespace ptpsim {

class PtpIpServer {
 public:
  // Serves the bodies of `rig` (which must outlive the server).
  explicit PtpIpServer(Rig& rig);
  ~PtpIpServer();
  PtpIpServer(const PtpIpServer&) = delete;
  PtpIpServer& operator=(const PtpIpServer&) = delete;

  // Listens for every body on the bus now and for each one plugged later:
  // from `firstPort` upwards, or on ports the system picks when it is 0.
  // `announce` is called (on any thread) with the body's name and its port
  // path for each body as it gets its port.
  bool start(std::uint16_t firstPort, std::string* error,
             std::function<void(const std::string& body, const std::string& path)> announce = nullptr);
  void stop();

  // The port path of a body ("ptpip:127.0.0.1:P:P"), empty if it has none.
  std::string path(const std::string& body) const;

  // {"ptpipConnections":N,"ptpipOpen":N}: command connections accepted so
  // far and those open now.
  nlohmann::json stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ptpsim
