/*
 * Prepares, opens, reuses and reads the connections that carry client requests to a backend.
 * ParseForwardUrl and TargetFor turn a URL into a BackendTarget, whose key names a list of idle
 * connections in BackendPool; Take draws from such a list, and ConnectBackend opens a new
 * connection. AppendForwardedHead writes the request head as text. Once a response head has been
 * parsed, BackendBody owns the connection and gives it to Put at the end of the body, or closes
 * it. The pool's state is shared under one mutex, while a connection outside it has a single
 * owner.
 */
#include "agent/proxy/forward.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/url/parse.hpp>

#include "agent/host_port.h"
#include "agent/http_text.h"

namespace agent::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Port part of a Host header ("example.org:8080" -> "8080"); empty without one.
std::string HostPortOf(std::string_view host) {
  if (host.empty()) return "";
  // A bracketed IPv6 host has colons of its own, so the port is looked for after the bracket:
  // "[::1]:8080" has ']' at 4 and ':' at 5, and the text from 6 on is "8080".
  if (host.front() == '[') {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos || end + 1 >= host.size() || host[end + 1] != ':') return "";
    return std::string(host.substr(end + 2));
  }
  std::size_t colon = host.rfind(':');
  // Several colons without brackets are a bare IPv6 address such as "::1", which carries no port.
  if (colon == std::string_view::npos || host.find(':') != colon) return "";
  return std::string(host.substr(colon + 1));
}

}  // namespace

Result<ForwardUrl> ParseForwardUrl(std::string_view forward) {
  auto parsed = boost::urls::parse_uri_reference(forward);
  if (!parsed) return Error(fmt::format("parse \"{}\": {}", forward, parsed.error().message()));
  ForwardUrl url;
  url.Scheme = std::string(parsed->scheme());
  // TargetFor and ConnectBackend compare the scheme with "https" exactly, so "HTTPS" has to be
  // lowered here.
  for (char& c : url.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parsed->has_authority()) url.Host = std::string(parsed->encoded_host_and_port());
  return url;
}

// With an empty scheme the backend is reached the way the client came in, so one URL can give two
// targets with different pool keys.
BackendTarget TargetFor(const ForwardUrl& url, bool incomingTls) {
  BackendTarget t;
  t.Scheme = url.Scheme.empty() ? (incomingTls ? "https" : "http") : url.Scheme;
  t.HostHeader = url.Host;
  std::string port = HostPortOf(url.Host);
  if (!port.empty()) {
    auto split = SplitHostPort(url.Host);
    if (split) {
      t.Host = split->Host;
      t.Port = split->Port;
      return t;
    }
  }
  std::string_view host = url.Host;
  // Cuts off an empty port: "backend:" becomes "backend", while a bare "::1" is left whole.
  if (!port.empty() || (!host.empty() && host.back() == ':')) {
    host = host.substr(0, host.rfind(':'));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  t.Host = std::string(host);
  t.Port = t.Scheme == "https" ? "443" : "80";
  return t;
}

namespace {

constexpr std::string_view kHopByHop[] = {"Connection",
                                          "Proxy-Connection",
                                          "Keep-Alive",
                                          "Proxy-Authenticate",
                                          "Proxy-Authorization",
                                          "Te",
                                          "Trailer",
                                          "Transfer-Encoding",
                                          "Upgrade"};

unsigned char LowerAscii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u | 0x20) : u;
}

// Orders texts as EqualsNoCase compares them.
bool LessNoCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = LowerAscii(a[i]);
    const unsigned char y = LowerAscii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The field names that a message's Connection headers declare hop-by-hop: their tokens, trimmed,
// empty ones skipped. Read once per message and sorted, so that checking every field against them
// costs a binary search: a peer that sends thousands of fields and thousands of tokens within the
// header bound costs a few milliseconds, not the product of the two. The tokens are views into
// the values of `fields`, which must stay as they are while the object is used.
class ConnectionTokens {
 public:
  explicit ConnectionTokens(const Fields& fields) {
    for (const auto& f : fields) {
      if (!EqualsNoCase(f.Name, "Connection")) continue;
      std::string_view v = f.Value;
      while (!v.empty()) {
        const std::size_t comma = v.find(',');
        // For "close, X-Foo" the comma is at 5: the first token is "close", six characters are
        // dropped, and " X-Foo" is trimmed in the next round.
        const std::string_view token = Trim(v.substr(0, comma));
        if (!token.empty()) tokens_.push_back(token);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    // Names picks scan or binary search by the same bound, so the two tests must change together:
    // a binary search over unsorted tokens would miss some.
    if (tokens_.size() > kScanned) std::sort(tokens_.begin(), tokens_.end(), LessNoCase);
  }

  // Whether a token names `name`.
  bool Names(std::string_view name) const {
    if (tokens_.size() <= kScanned) {
      return std::any_of(tokens_.begin(), tokens_.end(),
                         [&](std::string_view t) { return EqualsNoCase(t, name); });
    }
    return std::binary_search(tokens_.begin(), tokens_.end(), name, LessNoCase);
  }

 private:
  // Up to this many tokens (the usual "keep-alive" or "close", an "Upgrade") a scan is cheaper
  // than sorting.
  static constexpr std::size_t kScanned = 8;
  boost::container::small_vector<std::string_view, kScanned> tokens_;
};

}  // namespace

void RemoveHopByHop(Fields& fields, bool keepUpgrade) {
  // Every field's fate is decided before any moves: the tokens are views into the Connection
  // headers' values, which the compaction below overwrites.
  boost::container::small_vector<bool, 32> drop(fields.size());
  {
    const ConnectionTokens named(fields);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const libmavlen::Header& f = fields[i];
      drop[i] = std::any_of(std::begin(kHopByHop), std::end(kHopByHop),
                            [&](std::string_view h) { return EqualsNoCase(f.Name, h); }) ||
                (!f.Name.empty() && named.Names(f.Name));
    }
  }
  // Copied, since the Upgrade field is itself hop-by-hop and the compaction may overwrite or erase
  // it.
  std::optional<std::string> upgrade;
  if (keepUpgrade) {
    if (const std::string* u = FindField(fields, "Upgrade")) upgrade = *u;
  }
  // Closes the gaps in place and keeps the order: with three fields and the second dropped, the
  // third moves to slot 1, kept ends at 2 and the erase cuts the tail.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) fields[kept] = std::move(fields[i]);
    ++kept;
  }
  fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(kept), fields.end());
  if (upgrade) {
    fields.push_back({"Connection", "Upgrade"});
    fields.push_back({"Upgrade", *upgrade});
  }
}

// Goes over the fields once to learn which forwarding headers the client sent, then again to
// write. Both passes ask kept, so a header that Connection names counts as not sent: with
// "Connection: X-Real-Ip" the client's X-Real-Ip is dropped and the known address is written
// instead.
void AppendForwardedHead(std::string& out, const ForwardedHead& head) {
  const Fields& fields = head.ClientFields;
  // The fields a Connection header names are hop-by-hop too.
  const ConnectionTokens named(fields);
  // Whether the client's field goes on: not hop-by-hop, not the framing of the client's body.
  auto kept = [&](const libmavlen::Header& f) {
    for (std::string_view h : kHopByHop) {
      if (EqualsNoCase(f.Name, h)) return false;
    }
    // The framing is written afresh at the end from head.Framing; a second length from the client
    // could contradict it.
    if (EqualsNoCase(f.Name, "Content-Length") || EqualsNoCase(f.Name, "Expect")) return false;
    return !named.Names(f.Name);
  };
  auto line = [&](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };

  const std::string* upgrade = head.WebSocket ? FindField(fields, "Upgrade") : nullptr;
  const std::string* clientProto = nullptr;
  bool hasPort = false, hasHost = false, hasRealIp = false;
  for (const auto& f : fields) {
    if (!kept(f)) continue;
    // The first value wins when the client sent several, and it outranks head.Tls: a proxy in
    // front may have ended TLS and connected in plain text.
    if (clientProto == nullptr && EqualsNoCase(f.Name, "X-Forwarded-Proto")) clientProto = &f.Value;
    hasPort = hasPort || EqualsNoCase(f.Name, "X-Forwarded-Port");
    hasHost = hasHost || EqualsNoCase(f.Name, "X-Forwarded-Host");
    hasRealIp = hasRealIp || EqualsNoCase(f.Name, "X-Real-Ip");
  }
  const bool withAddress = !head.ClientAddress.empty();
  // The first X-Forwarded-Proto: the client's, or the one added.
  const std::string_view proto =
      clientProto != nullptr ? std::string_view(*clientProto) : (head.Tls ? "https" : "http");

  out.append(head.Method)
      .append(" ")
      .append(head.Target.empty() ? "/" : head.Target)
      .append(" HTTP/1.1\r\n");
  line("Host", head.Host);
  for (const auto& f : fields) {
    if (!kept(f)) continue;
    // Replaced below (removed, then added last).
    if (head.WebSocket && EqualsNoCase(f.Name, "X-Forwarded-Proto")) continue;
    if (EqualsNoCase(f.Name, "X-Forwarded-Server")) continue;
    // Left out here because the values are joined into one line further down. Without a client
    // address there is no such line, and the client's fields pass through.
    if (withAddress && EqualsNoCase(f.Name, "X-Forwarded-For")) continue;
    line(f.Name, f.Value);
  }
  if (upgrade != nullptr) {
    line("Connection", "Upgrade");
    line("Upgrade", *upgrade);
  }
  if (clientProto == nullptr && !head.WebSocket) line("X-Forwarded-Proto", proto);
  if (!hasPort) {
    // "example.org:8080" gives 8080. With plain "example.org" the protocol decides, so a claimed
    // https over a plain connection gives 443.
    std::string port = HostPortOf(head.ClientHost);
    if (port.empty()) port = (proto == "https" || proto == "wss" || head.Tls) ? "443" : "80";
    line("X-Forwarded-Port", port);
  }
  if (!hasHost) line("X-Forwarded-Host", head.ClientHost);
  if (!hasRealIp && withAddress) line("X-Real-Ip", head.ClientAddress);
  if (head.WebSocket) line("X-Forwarded-Proto", proto == "https" ? "wss" : "ws");
  line("X-Forwarded-Server", head.ServerName);
  if (withAddress) {
    out.append("X-Forwarded-For: ");
    // Tells whether a value has been written yet, which places the separators: client fields "a"
    // and "b" with the address "c" give "a, b, c", and no client field gives just "c".
    const std::size_t start = out.size();
    for (const auto& f : fields) {
      if (!kept(f) || !EqualsNoCase(f.Name, "X-Forwarded-For")) continue;
      if (out.size() > start) out.append(", ");
      out.append(f.Value);
    }
    if (out.size() > start) out.append(", ");
    out.append(head.ClientAddress).append("\r\n");
  }
  if (head.Framing == BodyFraming::kLength) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
    // terminating null, hence the end pointer.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, head.ContentLength);
    out.append("Content-Length: ").append(digits, r.ptr).append("\r\n");
  } else if (head.Framing == BodyFraming::kChunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  out.append("\r\n");
}

// Methods are compared with case, so "get", POST and unknown methods count as not repeatable, the
// cautious answer.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// Draws connections until one passes both the age test and the probe, or the list is empty. The
// lock covers just the removal; the probe and Close then run without holding up other threads.
std::unique_ptr<BackendConnection> BackendPool::Take(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  while (true) {
    std::unique_ptr<BackendConnection> c;
    {
      base::MutexLock lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      // Most recently used first: the backend is least likely to have closed it.
      c = std::move(it->second.back());
      it->second.pop_back();
    }
    if (now - c->idleSince > kMaxIdleTime) {
      c->stream.Close();
      continue;
    }
    // A backend that closed the connection (or sent something unasked) makes it unusable.
    char probe;
    // Peeks without waiting: 0 means the backend closed, 1 means unasked bytes, and EAGAIN means
    // open and quiet. On TLS this sees raw records. The buffer is tested too, as earlier reads may
    // already have moved extra bytes there.
    ssize_t n =
        ::recv(c->stream.lowest_layer().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && c->buffer.size() == 0) {
      c->reused = true;
      return c;
    }
    c->stream.Close();
  }
}

void BackendPool::Put(std::unique_ptr<BackendConnection> connection) {
  // Up to kMaxIdlePerBackend connections per backend wait here, each for as long as the backend
  // keeps it: none may hold on to the memory of one large response.
  connection->Trim();
  connection->idleSince = std::chrono::steady_clock::now();
  std::unique_ptr<BackendConnection> drop;
  {
    base::MutexLock lock(mu_);
    auto& list = idle_[connection->key];
    // Read under the lock that CloseAll sets it under: a connection is either listed before the
    // swap and closed there, or refused here.
    if (closed_) {
      drop = std::move(connection);
    } else {
      list.push_back(std::move(connection));
      if (list.size() > kMaxIdlePerBackend) {
        // Take and push_back both work at the back, so the front has waited longest: the 65th
        // connection pushes it out.
        drop = std::move(list.front());
        list.pop_front();
      }
    }
  }
  if (drop) drop->stream.Close();
}

void BackendPool::CloseAll() {
  std::map<std::string, std::deque<std::unique_ptr<BackendConnection>>> idle;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (auto& [key, list] : idle) {
    for (auto& c : list) c->stream.Close();
  }
}

std::shared_ptr<asio::ssl::context> MakeBackendTlsContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3,
                   ec);
  return ctx;
}

namespace {

// What a connection attempt shares with its time-out.
struct ConnectState {
  explicit ConnectState(const asio::any_io_executor& ex) : resolver(ex), socket(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  std::optional<BackendStream> stream;  // once connected
  bool done = false;
  bool timedOut = false;
  // Makes the step that is waiting complete with operation_aborted. Once the socket has been moved
  // into stream, closing it here does nothing and stream's Close does the work.
  void Abort() {
    boost::system::error_code ec;
    resolver.cancel();
    socket.close(ec);
    if (stream) stream->Close();
  }
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<BackendConnection>>> ConnectBackend(
    const BackendTarget& target, asio::ssl::context& tls, ForwardFailure* kind) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after the coroutine has returned. Neither side
  // locks, so the executor must not run them in parallel.
  auto state = std::make_shared<ConnectState>(ex);
  asio::steady_timer timer(ex, kBackendConnectTimeout);
  timer.async_wait([state](boost::system::error_code ec) {
    if (ec || state->done) return;
    state->timedOut = true;
    state->Abort();
  });
  const std::string where = fmt::format("dial tcp {}", target.HostHeader);
  auto fail = [&](std::string text, boost::system::error_code ec) -> Error {
    state->done = true;
    timer.cancel();
    // Tested first because a time-out ends the pending step with operation_aborted, which would
    // otherwise be reported as kCanceled.
    if (state->timedOut) {
      *kind = ForwardFailure::kTimeout;
      return Error(fmt::format("{}: i/o timeout", where));
    }
    *kind =
        ec == asio::error::operation_aborted ? ForwardFailure::kCanceled : ForwardFailure::kNetwork;
    return Error(std::move(text));
  };

  auto [rerr, endpoints] =
      co_await state->resolver.async_resolve(target.Host, target.Port, kNoThrow);
  if (rerr)
    co_return fail(fmt::format("{}: lookup {}: {}", where, target.Host, rerr.message()), rerr);
  auto [cerr, endpoint] = co_await asio::async_connect(state->socket, endpoints, kNoThrow);
  if (cerr) co_return fail(fmt::format("{}: connect: {}", where, cerr.message()), cerr);
  boost::system::error_code ignored;
  state->socket.set_option(tcp::no_delay(true), ignored);

  if (target.Scheme == "https") {
    state->stream.emplace(std::move(state->socket), tls);
    auto* ssl = state->stream->Tls();
    boost::system::error_code addr_ec;
    // The TLS server name extension carries host names, not IP addresses: "backend" is sent, while
    // "::1" parses as an address and is not.
    asio::ip::make_address(target.Host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(ssl->native_handle(), target.Host.c_str());
    ssl->set_verify_mode(asio::ssl::verify_peer);
    ssl->set_verify_callback(asio::ssl::host_name_verification(target.Host));
    auto [herr] = co_await ssl->async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (herr) co_return fail(fmt::format("{}: tls: {}", where, herr.message()), herr);
  } else {
    state->stream.emplace(std::move(state->socket));
  }
  state->done = true;
  timer.cancel();
  auto c = std::make_unique<BackendConnection>(std::move(*state->stream));
  state->stream.reset();
  // Beast reads at most the buffer's free capacity (512 bytes at the least) at a time: room for
  // large reads keeps a body from arriving in 512-byte pieces.
  c->buffer.reserve(kBackendReadBuffer);
  // Put files the connection under this key, which is made from the host as written: "backend" and
  // "backend:80" are kept apart.
  c->key = target.Key();
  co_return c;
}

// Needs a connection whose parser has read the response head. A response without a body releases
// the connection right here, and Put destroys the parser, so whatever is needed from the
// response's fields must be taken before.
BackendBody::BackendBody(std::unique_ptr<BackendConnection> connection,
                         std::shared_ptr<BackendPool> pool)
    : connection_(std::move(connection)), pool_(std::move(pool)) {
  done_ = connection_->parser->is_done();
  if (done_) Release();
}

BackendBody::~BackendBody() { (void)Close(); }

// Leaves connection_ null on both paths, so a second call does nothing. keep_alive is also false
// for a body that runs to the end of the connection.
void BackendBody::Release() {
  if (!connection_) return;
  // The parser is not used once the connection is given back: another request may take it.
  if (connection_->parser->keep_alive() && pool_) {
    pool_->Put(std::move(connection_));
  } else {
    connection_->stream.Close();
    connection_.reset();
  }
}

asio::awaitable<ReadResult> BackendBody::Read(std::span<char> buffer) {
  if (done_) co_return ReadResult{0, true, std::nullopt};
  if (!connection_) co_return ReadResult{0, false, Error("read backend body: connection closed")};
  BackendParser& parser = *connection_->parser;
  auto& body = parser.get().body();
  // The parser writes straight into the caller's buffer and counts size down: with room for 4096
  // bytes and 1000 left, got is 3096. The returned n would count chunk framing as well.
  body.data = buffer.data();
  body.size = buffer.size();
  auto [ec, n] =
      co_await http::async_read_some(connection_->stream, connection_->buffer, parser, kNoThrow);
  (void)n;
  std::size_t got = buffer.size() - body.size;
  // need_buffer just says that the caller's buffer is full. After another error the end of this
  // response is unknown, so the connection cannot be reused.
  if (ec && ec != http::error::need_buffer) {
    connection_->stream.Close();
    connection_.reset();
    std::string why = ec == http::error::partial_message || ec == asio::error::eof
                          ? "unexpected EOF"
                          : ec.message();
    co_return ReadResult{0, false, Error("read backend body: " + why)};
  }
  // got is computed before this point because Release gives the connection away, and parser and
  // body dangle afterwards.
  if (parser.is_done()) {
    done_ = true;
    Release();
  }
  // Count may be 0 without the end, for instance when just a chunk header was parsed; the caller
  // then reads again.
  co_return ReadResult{got, done_, std::nullopt};
}

Status BackendBody::Close() {
  if (connection_) {
    if (done_) {
      Release();
    } else {
      // Unread bytes of this response would be taken for the answer to the next request, so the
      // connection must not be pooled.
      connection_->stream.Close();
      connection_.reset();
    }
  }
  return Status::Ok();
}

}  // namespace agent::proxy
