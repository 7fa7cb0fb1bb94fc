#pragma once

// The forwarder: builds the request the backend gets (forwarding headers, Host, hop-by-hop headers
// removed), keeps idle backend connections for reuse, and reads the backend's response.
//
// Backend connections are HTTP/1.1, over TLS for "https" with the backend's certificate verified
// against the system's trust store and its host name.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "agent/proxy/body_reader.h"
#include "agent/proxy/error.h"
#include "agent/proxy/filter.h"
#include "agent/proxy/stream.h"
#include "agent/result.h"
#include "base/mutex.h"

namespace agent::proxy {

// Time allowed to open a backend connection (TCP and TLS handshake). There is no read time-out:
// a backend may take as long as it needs to answer or to stream its body.
inline constexpr std::chrono::seconds kBackendConnectTimeout{10};
// Idle connections kept per backend; more are closed when they become idle.
inline constexpr std::size_t kMaxIdlePerBackend = 64;
// An idle connection older than this is closed instead of being reused (backends commonly close
// idle connections after a minute or more; reusing one they are closing costs a retry).
inline constexpr std::chrono::seconds kMaxIdleTime{30};
// Read buffer of a backend connection: the most one read takes from the socket.
inline constexpr std::size_t kBackendReadBuffer = 64 * 1024;
// Largest backend response header accepted.
inline constexpr std::uint32_t kMaxBackendHeaderBytes = 1024 * 1024;
// The most a backend connection's read buffer holds: a response head at its bound and one read
// more. Body bytes only pass through it, but a chunk line or a trailer section is parsed whole
// from it: one longer than this fails the body instead of growing the buffer.
inline constexpr std::size_t kMaxBackendBufferBytes = kMaxBackendHeaderBytes + kBackendReadBuffer;

// The parsed `forward` URL: only scheme and host (with port) are used.
struct ForwardUrl {
  std::string Scheme;  // "http", "https", or empty (by the incoming connection)
  std::string Host;    // as written, port included: "backend:8080", "[::1]:8080"
};

// Parses `forward` as a URL. Errors: the parse error. A URL with an empty host is returned with
// an empty Host (the caller reports it).
Result<ForwardUrl> ParseForwardUrl(std::string_view forward);

// Where one request goes: scheme, connect host and port, and the Host header text of the backend.
struct BackendTarget {
  std::string Scheme;  // "http" or "https"
  std::string Host;    // without brackets
  std::string Port;
  std::string HostHeader;  // host as written in `forward`
  std::string Key() const { return Scheme + "://" + HostHeader; }
};
BackendTarget TargetFor(const ForwardUrl& url, bool incomingTls);

// Removes the hop-by-hop headers (Connection and the headers it names, Keep-Alive,
// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE, Trailer, Transfer-Encoding,
// Upgrade). For a WebSocket upgrade "Connection: Upgrade" and "Upgrade" are kept.
void RemoveHopByHop(Fields& fields, bool keepUpgrade = false);

// How the request body travels to the backend.
enum class BodyFraming { kNone, kLength, kChunked };

// A client request as the backend gets it, all texts borrowed.
struct ForwardedHead {
  std::string_view Method;
  std::string_view Target;
  std::string_view Host;           // the Host header the backend gets
  const Fields& ClientFields;      // the client's headers but Host, in arrival order
  bool Tls = false;                // the request came over TLS
  std::string_view ClientHost;     // the client's Host
  std::string_view ClientAddress;  // without port; empty when unknown
  bool WebSocket = false;          // an upgrade to WebSocket
  std::string_view ServerName;     // this machine's host name
  BodyFraming Framing = BodyFraming::kNone;
  std::uint64_t ContentLength = 0;  // with BodyFraming::kLength
};

// Appends to `out` the request head the backend gets: "METHOD target HTTP/1.1" (target "/" when
// empty), "Host", then the client's fields in their order without the hop-by-hop ones (as
// RemoveHopByHop removes them; a WebSocket upgrade keeps "Connection: Upgrade" and its "Upgrade"
// after the fields), without Content-Length and Expect, then the forwarding headers:
// "X-Forwarded-Proto" ("http" or "https" by the connection), "X-Forwarded-Port" (the client Host's
// port, else 443 or 80 by the protocol the request came with or claims), "X-Forwarded-Host" and
// "X-Real-Ip" (the client's address), each only when the client did not send it; for a WebSocket
// upgrade "X-Forwarded-Proto" replaced by "ws" or "wss"; "X-Forwarded-Server" (this machine, the
// client's replaced); "X-Forwarded-For" (the client's values joined by ", ", with the client's
// address appended, when known); last the body's framing header. Built without fields of its own:
// no allocation but `out`'s growth.
void AppendForwardedHead(std::string& out, const ForwardedHead& head);

// Whether a request with this method may be sent twice.
bool IsIdempotent(std::string_view method);

using BackendStream = AnyStream<boost::asio::ip::tcp::socket>;

// A backend response with its body still to be read; its fields are kept in storage of the
// connection (see BackendConnection::NewParser).
using BackendParser = boost::beast::http::response_parser<boost::beast::http::buffer_body,
                                                          std::pmr::polymorphic_allocator<char>>;

// Storage of a backend connection for the fields of one response head.
inline constexpr std::size_t kBackendHeadArena = 2 * 1024;

// One connection to a backend. Not movable: its parser's fields point into its storage.
struct BackendConnection {
  explicit BackendConnection(BackendStream s) : stream(std::move(s)) {}
  BackendStream stream;
  boost::beast::flat_buffer buffer{kMaxBackendBufferBytes};  // bytes read past the last response
  std::string key;                                           // BackendTarget::Key
  std::chrono::steady_clock::time_point idleSince{};
  bool reused = false;  // taken from the pool
  // The parser of the response being read, or of the last one, whose fields stay valid until
  // the next NewParser: a response costs no allocation for a usual head.
  std::optional<BackendParser> parser;

  // Lets go of what the last response left behind, for a connection that goes idle: its fields,
  // and the read buffer's growth past kBackendReadBuffer (a head of up to kMaxBackendBufferBytes
  // grows it). A usual connection keeps its buffer: nothing is allocated again on reuse.
  void Trim() {
    parser.reset();
    headArena_.release();
    if (buffer.capacity() > kBackendReadBuffer) {
      buffer.shrink_to_fit();
      buffer.reserve(kBackendReadBuffer);
    }
  }

  // Replaces the parser by a new one for the next response (the old one's fields are let go).
  BackendParser& NewParser() {
    parser.reset();
    headArena_.release();
    return parser.emplace(std::piecewise_construct, std::make_tuple(),
                          std::make_tuple(std::pmr::polymorphic_allocator<char>(&headArena_)));
  }

 private:
  alignas(std::max_align_t) std::array<std::byte, kBackendHeadArena> headStorage_;
  std::pmr::monotonic_buffer_resource headArena_{headStorage_.data(), headStorage_.size()};
};

// Idle backend connections, bounded per backend. Thread-safe.
class BackendPool {
 public:
  // An idle connection to `key` that the backend has not closed meanwhile; null when none.
  // Every connection is asked before reuse, however briefly it was idle: bytes a backend sent
  // unasked would otherwise be read as the answer to another client's request.
  std::unique_ptr<BackendConnection> Take(const std::string& key);
  // Keeps `connection` for reuse (closes it when the backend already has enough idle ones or
  // the pool is closed).
  void Put(std::unique_ptr<BackendConnection> connection);
  // Closes every idle connection; later Puts close theirs.
  void CloseAll();

 private:
  base::Mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<BackendConnection>>> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Opens a connection to `target` on the calling coroutine's executor, within
// kBackendConnectTimeout (TLS handshake with certificate and host name checks included).
boost::asio::awaitable<Result<std::unique_ptr<BackendConnection>>> ConnectBackend(
    const BackendTarget& target, boost::asio::ssl::context& tls, ForwardFailure* kind);

// The client TLS context for backends: system trust store, peer verification.
std::shared_ptr<boost::asio::ssl::context> MakeBackendTlsContext();

// The body of the backend response `connection`'s parser has read the head of, as a BodyReader.
// At the end of a body the backend may send another response on, the connection goes back to
// `pool`; a body closed early closes it.
class BackendBody final : public BodyReader {
 public:
  BackendBody(std::unique_ptr<BackendConnection> connection, std::shared_ptr<BackendPool> pool);
  ~BackendBody() override;

  boost::asio::awaitable<ReadResult> Read(std::span<char> buffer) override;
  Status Close() override;

 private:
  // Hands the finished connection back to the pool, or closes it when the backend will not
  // serve another response on it.
  void Release();

  std::unique_ptr<BackendConnection> connection_;  // its parser is the response's
  std::shared_ptr<BackendPool> pool_;
  bool done_ = false;
};

}  // namespace agent::proxy
