#pragma once

// A plain blocking client of the module protocol for tests: builds frames byte by byte and
// reads answers, with a receive time-out so that a missing answer fails the test instead of
// hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/module_frame.h"

namespace agent::testing {

// One frame; `type` and `length` are written as given so that tests can lie about them.
inline std::string Frame(const std::string& token, std::uint16_t type, const std::string& payload,
                         std::optional<std::uint32_t> length = std::nullopt, std::uint8_t major = 1,
                         std::uint8_t minor = 0) {
  return base::frame::EncodeFrame(token, type, payload, length, major, minor);
}

class ModuleSocket {
 public:
  // `address` is "host:port" for TCP (IPv4) or a path for a Unix socket.
  explicit ModuleSocket(const std::string& address) {
    if (!address.empty() && address[0] == '/') {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, address.c_str(), sizeof(sa.sun_path) - 1);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    } else {
      const auto colon = address.rfind(':');
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
      ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~ModuleSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ModuleSocket(const ModuleSocket&) = delete;
  ModuleSocket& operator=(const ModuleSocket&) = delete;

  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads exactly n bytes; nothing when the stream ends (or times out) first.
  std::optional<std::string> ReadExactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
      if (r <= 0) return std::nullopt;
      done += static_cast<std::size_t>(r);
    }
    return out;
  }

  // One answer frame's action JSON; nothing when the stream ends first.
  std::optional<std::string> ReadAnswer() {
    auto head = ReadExactly(base::frame::kLengthSize);
    if (!head) return std::nullopt;
    return ReadExactly(base::frame::DecodeLength(head->data()));
  }

  // True when the peer closed the connection without sending anything more; false when a byte
  // arrived or the receive timed out.
  bool ClosedByPeer() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace agent::testing
