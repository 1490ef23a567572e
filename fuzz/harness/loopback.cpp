/*
 * Opens a TCP connection to a loopback port, with a new socket for each attempt and up to 30
 * seconds of retries while local ports are short.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tether_fuzz {

int connectLoopback(int port, std::string& why) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    // An interrupted connect can still go on in the background, so the next attempt uses a new
    // socket.
    if (err == EINTR) continue;
    if ((err == EADDRNOTAVAIL || err == EAGAIN) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    why = std::string("connect: ") + std::strerror(err);
    return -1;
  }
}

}  // namespace tether_fuzz
