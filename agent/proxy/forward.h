#pragma once

// The forwarder: builds the request the backend gets (forwarding headers, Host, hop-by-hop headers
// removed), keeps idle backend connections for reuse, and reads the backend's response.
//
// Backend connections are HTTP/1.1, over TLS for "https" with the backend's certificate verified
// against the system's trust store and its host name.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// What the forwarding headers are made of.
struct ForwardingInfo {
  bool Tls = false;           // the request came over TLS
  std::string ClientHost;     // the request's Host
  std::string ClientAddress;  // the client's address without port; empty when unknown
  bool WebSocket = false;     // an upgrade to WebSocket
  std::string ServerName;     // this machine's host name
};

// Adds "X-Forwarded-Proto", "X-Forwarded-Port", "X-Forwarded-Host" and "X-Real-Ip" when the client
// did not send them, maps the protocol to "ws"/"wss" for a WebSocket upgrade, sets
// "X-Forwarded-Server" and appends the client address to "X-Forwarded-For".
void AddForwardingHeaders(Fields& fields, const ForwardingInfo& info);

// Removes the hop-by-hop headers (Connection and the headers it names, Keep-Alive,
// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE, Trailer, Transfer-Encoding,
// Upgrade). For a WebSocket upgrade "Connection: Upgrade" and "Upgrade" are kept.
void RemoveHopByHop(Fields& fields, bool keepUpgrade = false);

// How the request body travels to the backend.
enum class BodyFraming { kNone, kLength, kChunked };

// The request head sent to the backend: "METHOD target HTTP/1.1", Host, the fields, and the
// framing header of the body.
std::string SerializeBackendRequest(std::string_view method, std::string_view target,
                                    std::string_view host, const Fields& fields,
                                    BodyFraming framing, std::uint64_t contentLength);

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

// Appends to `out` the bytes SerializeBackendRequest writes for the client's fields after
// RemoveHopByHop (keeping the upgrade of a WebSocket), without Content-Length and Expect, and
// with AddForwardingHeaders - without building those fields: no allocation but `out`'s growth.
void AppendForwardedHead(std::string& out, const ForwardedHead& head);

// Whether a request with this method may be sent twice.
bool IsIdempotent(std::string_view method);

using BackendStream = AnyStream<boost::asio::ip::tcp::socket>;

// One connection to a backend.
struct BackendConnection {
  explicit BackendConnection(BackendStream s) : stream(std::move(s)) {}
  BackendStream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the last response
  std::string key;                   // BackendTarget::Key
  std::chrono::steady_clock::time_point idleSince{};
  bool reused = false;  // taken from the pool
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

// A backend response with its body still to be read.
using BackendParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// The body of a backend response as a BodyReader. At the end of a body the backend may send
// another response on, the connection goes back to `pool`; a body closed early closes it.
class BackendBody final : public BodyReader {
 public:
  BackendBody(std::unique_ptr<BackendConnection> connection, std::unique_ptr<BackendParser> parser,
              std::shared_ptr<BackendPool> pool);
  ~BackendBody() override;

  boost::asio::awaitable<ReadResult> Read(std::span<char> buffer) override;
  Status Close() override;

 private:
  // Hands the finished connection back to the pool, or closes it when the backend will not
  // serve another response on it.
  void Release();

  std::unique_ptr<BackendConnection> connection_;
  std::unique_ptr<BackendParser> parser_;
  std::shared_ptr<BackendPool> pool_;
  bool done_ = false;
};

}  // namespace agent::proxy
