#pragma once

// A raw HTTP/2 client over TLS for tests and benchmarks that must send what a well-behaved client
// never would: header blocks written byte by byte (HPACK encoded here), frames left unfinished.
// Blocking sockets with a receive time-out; one thread per client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace agent::testing {

// HPACK representations (no Huffman coding, no table size updates).
namespace hpack {

// An integer with an N-bit prefix; `flags` are the bits above the prefix in the first byte.
inline void Int(std::string& out, std::uint64_t value, int prefixBits, std::uint8_t flags) {
  const std::uint64_t max = (1u << prefixBits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(flags | value));
    return;
  }
  out.push_back(static_cast<char>(flags | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

inline void Text(std::string& out, std::string_view text) {
  Int(out, text.size(), 7, 0);
  out.append(text);
}

// A field of the static or dynamic table, by index (dynamic entries start at 62, newest first).
inline void Indexed(std::string& out, std::uint64_t index) { Int(out, index, 7, 0x80); }

// A literal field whose name is a table entry; `remember` adds it to the dynamic table.
inline void Literal(std::string& out, std::uint64_t nameIndex, std::string_view value,
                    bool remember = false) {
  if (remember) {
    Int(out, nameIndex, 6, 0x40);
  } else {
    Int(out, nameIndex, 4, 0x00);
  }
  Text(out, value);
}

// A literal field with a new name.
inline void Literal(std::string& out, std::string_view name, std::string_view value,
                    bool remember = false) {
  out.push_back(remember ? 0x40 : 0x00);
  Text(out, name);
  Text(out, value);
}

// ":method GET", ":scheme https", ":path <path>", ":authority <authority>".
inline std::string GetRequest(std::string_view path, std::string_view authority = "a") {
  std::string out;
  Indexed(out, 2);  // :method GET
  Indexed(out, 7);  // :scheme https
  Literal(out, 4, path);
  Literal(out, 1, authority);
  return out;
}

}  // namespace hpack

class H2Client {
 public:
  static constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                                kGoaway = 7, kWindowUpdate = 8, kContinuation = 9;
  static constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;

  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
  };

  // Connects to 127.0.0.1:`port`, negotiates "h2" and sends the preface with empty settings.
  explicit H2Client(int port, std::chrono::milliseconds readTimeout = std::chrono::seconds(10)) {
    nghttp2_hd_inflate_new(&inflater_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(readTimeout.count() / 1000),
               static_cast<suseconds_t>(readTimeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    const unsigned char* proto = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &length);
    if (std::string_view(reinterpret_cast<const char*>(proto), length) != "h2") return;
    ok_ = Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") && Send(kSettings, 0, 0, "");
  }
  ~H2Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    nghttp2_hd_inflate_del(inflater_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool ok() const { return ok_; }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The bytes of one frame, to be sent with others in one write.
  static std::string Encode(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                            std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>(payload.size() >> 16));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size()));
    frame.push_back(static_cast<char>(type));
    frame.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(stream >> shift));
    frame.append(payload);
    return frame;
  }

  bool Send(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    return Write(Encode(type, flags, stream, payload));
  }

  // A header block in one HEADERS frame and as many CONTINUATION frames as 16 KiB frames need.
  bool SendHeaders(std::uint32_t stream, std::string_view block, bool endStream) {
    constexpr std::size_t kFrame = 16384;
    std::uint8_t type = kHeaders;
    std::uint8_t flags = endStream ? kEndStream : 0;
    do {
      std::string_view piece = block.substr(0, kFrame);
      block.remove_prefix(piece.size());
      if (!Send(type, block.empty() ? flags | kEndHeaders : flags, stream, piece)) return false;
      type = kContinuation;
      flags = 0;
    } while (!block.empty());
    return true;
  }

  // The next frame; settings are acknowledged on the way. Empty when the connection ended or the
  // read timed out.
  std::optional<Frame> Read() {
    while (true) {
      std::string head;
      if (!ReadExactly(head, 9)) return std::nullopt;
      Frame f;
      const auto* b = reinterpret_cast<const unsigned char*>(head.data());
      std::size_t length = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
      f.type = b[3];
      f.flags = b[4];
      f.stream = ((std::uint32_t{b[5]} & 0x7f) << 24) | (std::uint32_t{b[6]} << 16) |
                 (std::uint32_t{b[7]} << 8) | b[8];
      if (!ReadExactly(f.payload, length)) return std::nullopt;
      if (f.type == kSettings && (f.flags & kAck) == 0) Send(kSettings, kAck, 0, "");
      return f;
    }
  }

  // Reads frames until the response head of `stream` arrives; returns its :status, or 0 when the
  // stream was reset, the connection ended or nothing came in time. `body` (if given) receives the
  // DATA of the stream up to its end.
  int Status(std::uint32_t stream, std::string* body = nullptr) {
    int status = 0;
    while (auto f = Read()) {
      if (f->type == kGoaway) return status;
      if (f->stream != stream) {
        if (f->type == kHeaders || f->type == kContinuation) Inflate(f->payload, nullptr);
        continue;
      }
      if (f->type == kRstStream) return status;
      if (f->type == kHeaders || f->type == kContinuation) {
        Inflate(f->payload, &status);
        if (body == nullptr && status != 0) return status;
      }
      if (f->type == kData && body != nullptr) body->append(f->payload);
      if ((f->flags & kEndStream) != 0) return status;
    }
    return status;
  }

  // Whether the server closed the connection (reads end) before `limit`. What it sends meanwhile
  // is read and dropped.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (SSL_pending(ssl_) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      }
      char buf[4096];
      if (SSL_read(ssl_, buf, sizeof buf) <= 0) return true;
    }
  }

 private:
  bool ReadExactly(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t have = 0;
    while (have < n) {
      int r = SSL_read(ssl_, out.data() + have, static_cast<int>(n - have));
      if (r <= 0) return false;
      have += static_cast<std::size_t>(r);
    }
    return true;
  }

  // Decodes a (whole) response header block, keeping the dynamic table in step.
  void Inflate(const std::string& block, int* status) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    while (true) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return;
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 && status != nullptr &&
          std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status") {
        *status = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (used == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) return;
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  bool ok_ = false;
};

}  // namespace agent::testing
