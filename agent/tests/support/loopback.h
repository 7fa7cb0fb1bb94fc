#pragma once

// Plain TCP sockets on 127.0.0.1 for tests and benchmarks that play a client or a backend by hand
// (blocking calls, no Asio).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace agent::testing {

// A socket listening on 127.0.0.1 at a port the system picks, which `*port` receives; -1 on
// failure.
inline int ListenOnLoopback(int* port, int backlog = 64) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A connection to 127.0.0.1:`port` whose reads give up after 10 s; -1 when it is refused.
inline int ConnectToLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts on `listenFd` until it is closed, running `serve` on a detached thread of its own for
// each connection (which `serve` closes). Detached: for listeners that live as long as the process.
inline void ServeEachConnectionDetached(int listenFd, std::function<void(int fd)> serve) {
  std::thread([listenFd, serve = std::move(serve)] {
    while (true) {
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(serve, fd).detach();
    }
  }).detach();
}

}  // namespace agent::testing
