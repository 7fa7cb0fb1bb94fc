#include "agent/proxy/http1.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <ctime>
#include <memory_resource>
#include <span>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "agent/http_text.h"
#include "agent/proxy/client_watch.h"
#include "agent/proxy/http2.h"
#include "agent/proxy/proxy.h"
#include "agent/proxy/stream.h"

namespace agent::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using GenericSocket = asio::generic::stream_protocol::socket;
// A request head's fields are kept in storage of their connection (see headArena_).
using FieldsAllocator = std::pmr::polymorphic_allocator<char>;
using RequestParser = http::request_parser<http::buffer_body, FieldsAllocator>;
// Storage of a connection for the fields of one request head; larger heads take more from the heap.
constexpr std::size_t kHeadArena = 4 * 1024;
// The most one read of a request head takes from the socket.
constexpr std::size_t kHeadRead = 16 * 1024;
// The most a connection's read buffer holds: a request head at its bound and one read more. Body
// bytes only pass through it, but a chunk line (with its extensions) or a trailer section is
// parsed whole from it: one longer than this fails the body instead of growing the buffer.
constexpr std::size_t kMaxReadBuffer = kMaxRequestHeaderBytes + kHeadRead;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Whether the comma-separated `list` holds `token` (without regard to case).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (EqualsNoCase(t, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string PeerAddressOf(GenericSocket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  const sockaddr* sa = ep.data();
  char buf[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      auto* a = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(a->sin_port));
    }
    case AF_INET6: {
      auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
      if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(a->sin6_port));
      }
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
    }
    case AF_UNIX:
      // Client ends of Unix-domain connections are nameless: no address, no port.
      return "@";
    default:
      return "";
  }
}

// The Date header value of this second, formatted once per second and thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

enum class HeadOutcome { kOk, kClosed, kBadRequest, kTooLarge };

}  // namespace

// One HTTP/1.x client connection.
class Http1Connection final : public Proxy::Connection,
                              public DelayedWatches::Entry,
                              public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(std::shared_ptr<Proxy> proxy, ClientStream stream, std::string peer)
      : proxy_(std::move(proxy)),
        stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        timer_(executor_),
        watches_(proxy_->WatchesHere(executor_)),
        peer_(std::move(peer)) {}
  // A request that ended by an exception may have left its watch queued.
  ~Http1Connection() { watches_.Remove(*this); }

  void CloseIfIdle() override {
    asio::post(executor_, [self = shared_from_this()] {
      if (self->h2_) {
        self->h2_->Drain();
      } else if (self->idle_) {
        self->stream_.Close();
      }
    });
  }
  void CloseNow() override {
    asio::post(executor_, [self = shared_from_this()] { self->stream_.Close(); });
  }

  asio::awaitable<void> Run();
  // Ends the deadline timer's wait, which holds the connection alive; called once Run is over.
  void Finished() { timer_.cancel(); }

 private:
  class Writer;
  class Body;

  // Client deadlines are set and cleared on every request, so they are plain stores: one timer
  // per connection wakes at most every header time-out and compares the clock with the deadline.
  // The timer is never set further ahead than the shortest time-out, so a deadline is never
  // earlier than the pending wake-up and is enforced on time (arming and cancelling a timer per
  // request cost a timerfd update and a cancelled handler each).
  void ArmDeadline(std::chrono::milliseconds d) {
    const auto now = std::chrono::steady_clock::now();
    deadline_ = now + d;
    if (!timerPending_) WakeAt(now + proxy_->HeaderTimeout());
  }
  void DisarmDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void WakeAt(std::chrono::steady_clock::time_point at) {
    timerPending_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->timerPending_ = false;
      if (ec || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= self->deadline_) {
        self->stream_.Close();
        return;
      }
      self->WakeAt(std::min(self->deadline_, now + self->proxy_->HeaderTimeout()));
    });
  }

  asio::awaitable<HeadOutcome> ReadHead(RequestParser& parser, bool first);
  asio::awaitable<void> AnswerAndClose(unsigned status);
  // Up to four buffers written in one go; held by value, so no list is allocated per write.
  struct Buffers {
    std::array<asio::const_buffer, 4> at{};
    std::size_t count = 0;
    void Add(asio::const_buffer b) { at[count++] = b; }
  };
  asio::awaitable<Status> WriteAll(Buffers buffers);
  // A write to the client failed: the connection is done.
  Status WriteFailed(const boost::system::error_code& ec);
  asio::awaitable<Status> WriteOne(asio::const_buffer buffer) {
    Buffers one;
    one.Add(buffer);
    return WriteAll(one);
  }
  asio::awaitable<void> Tunnel(std::unique_ptr<BackendConnection> backend, std::string head);

  // The client's departure while the backend is asked calls `gone`. The socket is only watched
  // once the exchange has waited kClientWatchDelay (see DelayedWatches): most never do.
  void Watch(std::function<void()> gone);
  void Due() override;
  void ArmWatch(std::uint64_t generation);
  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    ++watchGeneration_;
    watches_.Remove(*this);
    if (armed_) {
      armed_ = false;
      boost::system::error_code ec;
      stream_.lowest_layer().cancel(ec);
    }
    gone_ = nullptr;
  }

  const std::shared_ptr<Proxy> proxy_;
  ClientStream stream_;
  const asio::any_io_executor executor_;
  asio::steady_timer timer_;
  DelayedWatches& watches_;  // of this connection's context; the proxy keeps it
  const std::string peer_;
  boost::beast::flat_buffer buffer_{kMaxReadBuffer};
  std::string head_;  // a response head being written (see Writer)
  // The parsed fields of the request being served (target, names, values) are allocated here and
  // let go of together when the next request is read: no allocation per request for usual heads.
  alignas(std::max_align_t) std::array<std::byte, kHeadArena> headStorage_;
  std::pmr::monotonic_buffer_resource headArena_{headStorage_.data(), headStorage_.size()};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timerPending_ = false;
  std::uint64_t watchGeneration_ = 0;
  std::uint64_t queuedGeneration_ = 0;  // watchGeneration_ when queued; read by Due
  bool watching_ = false;
  bool armed_ = false;                // the socket is watched
  std::function<void()> gone_;        // while watching_
  bool idle_ = true;                  // waiting for a request (closable at shutdown)
  std::shared_ptr<Http2Control> h2_;  // set while the connection speaks HTTP/2
  bool broken_ = false;
};

// Streams the request body from the parser, answering "Expect: 100-continue" first.
class Http1Connection::Body final : public BodyReader {
 public:
  Body(Http1Connection& c, RequestParser& parser, bool sendContinue)
      : c_(c), parser_(parser), sendContinue_(sendContinue) {}

  asio::awaitable<ReadResult> Read(std::span<char> buffer) override {
    if (parser_.is_done()) co_return ReadResult{0, true, std::nullopt};
    if (sendContinue_) {
      sendContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c_.stream_, asio::buffer(kContinue), kNoThrow);
      (void)n;
      if (ec) co_return ReadResult{0, false, Error(ec.message())};
    }
    auto& body = parser_.get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    auto [ec, n] = co_await http::async_read_some(c_.stream_, c_.buffer_, parser_, kNoThrow);
    (void)n;
    if (ec && ec != http::error::need_buffer) {
      c_.broken_ = true;
      co_return ReadResult{
          0, false,
          Error(ec == http::error::partial_message ? std::string("unexpected EOF") : ec.message())};
    }
    co_return ReadResult{buffer.size() - body.size, parser_.is_done(), std::nullopt};
  }
  Status Close() override { return Status::Ok(); }

 private:
  Http1Connection& c_;
  RequestParser& parser_;
  bool sendContinue_;
};

// Writes one response. The head is held back and leaves with the first body bytes, in one write.
// It is built in the connection's head buffer, which keeps its capacity from one response to the
// next: a short response costs no allocation here.
class Http1Connection::Writer final : public ResponseWriter {
 public:
  Writer(Http1Connection& c, int version, bool keepAlive)
      : c_(c), out_(c.head_), version_(version), keepAlive_(keepAlive) {
    out_.clear();
  }
  ~Writer() override { out_.clear(); }

  bool KeepAlive() const { return keepAlive_ && !aborted_ && finished_; }

  Status WriteHead(unsigned status, const Fields& fields, BodyMode mode,
                   std::uint64_t length) override {
    std::string_view reason = StatusText(status);
    if (status == 499) reason = "Client Closed Request";
    out_.clear();
    out_.append("HTTP/1.1 ");
    AppendNumber(out_, status);
    out_.append(" ").append(reason).append("\r\n");
    bool hasDate = false;
    for (const auto& f : fields) {
      out_.append(f.Name).append(": ").append(f.Value).append("\r\n");
      if (!hasDate && EqualsNoCase(f.Name, "Date")) hasDate = true;
    }
    if (!hasDate) out_.append("Date: ").append(HttpDate()).append("\r\n");
    if (mode == BodyMode::kLength) {
      out_.append("Content-Length: ");
      AppendNumber(out_, length);
      out_.append("\r\n");
    } else if (mode == BodyMode::kStream) {
      if (version_ >= 11) {
        out_.append("Transfer-Encoding: chunked\r\n");
        chunked_ = true;
      } else {
        keepAlive_ = false;  // the end of the body is the end of the connection
      }
    }
    if (c_.proxy_->Stopping()) keepAlive_ = false;
    if (!keepAlive_) {
      out_.append("Connection: close\r\n");
    } else if (version_ < 11) {
      out_.append("Connection: keep-alive\r\n");
    }
    out_.append("\r\n");
    return Status::Ok();
  }

  asio::awaitable<Status> WriteBody(std::string_view bytes, bool last) override {
    if (bytes.empty()) co_return last ? co_await Finish() : Status::Ok();
    // Held-back head (or the end of the previous chunk), chunk size, bytes, chunk end.
    Buffers bufs;
    if (!out_.empty()) bufs.Add(asio::buffer(out_));
    char size[24];
    if (chunked_) {
      auto r = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      bufs.Add(asio::buffer(size, static_cast<std::size_t>(r.ptr + 2 - size)));
    }
    bufs.Add(asio::buffer(bytes));
    // The last chunk leaves with the end of the body: one write for a short response.
    if (chunked_) bufs.Add(last ? asio::buffer("\r\n0\r\n\r\n", 7) : asio::buffer("\r\n", 2));
    // Written here rather than through WriteAll: one coroutine frame less per response.
    auto [ec, written] = co_await asio::async_write(
        c_.stream_, std::span<const asio::const_buffer>(bufs.at.data(), bufs.count), kNoThrow);
    (void)written;
    Status s = ec ? c_.WriteFailed(ec) : Status::Ok();
    out_.clear();
    if (s && last) {
      finished_ = true;
      ended_ = true;
    }
    co_return s;
  }

  asio::awaitable<Status> Finish() override {
    if (ended_) co_return Status::Ok();
    ended_ = true;
    if (chunked_) out_.append("0\r\n\r\n");
    Status s = Status::Ok();
    if (!out_.empty()) s = co_await c_.WriteOne(asio::buffer(out_));
    out_.clear();
    if (s) finished_ = true;
    co_return s;
  }

  void Abort() override {
    aborted_ = true;
    c_.broken_ = true;
    c_.stream_.Close();
  }

  asio::awaitable<void> Tunnel(std::unique_ptr<BackendConnection> backend,
                               std::string head) override {
    co_await c_.Tunnel(std::move(backend), std::move(head));
    aborted_ = true;  // the connection is done
  }

 private:
  template <typename Number>
  static void AppendNumber(std::string& out, Number n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
  }

  Http1Connection& c_;
  std::string& out_;  // the connection's head buffer
  const int version_;
  bool keepAlive_;
  bool chunked_ = false;
  bool finished_ = false;
  bool ended_ = false;  // the end of the body has been written
  bool aborted_ = false;
};

asio::awaitable<Status> Http1Connection::WriteAll(Buffers buffers) {
  auto [ec, written] = co_await asio::async_write(
      stream_, std::span<const asio::const_buffer>(buffers.at.data(), buffers.count), kNoThrow);
  (void)written;
  co_return ec ? WriteFailed(ec) : Status::Ok();
}

Status Http1Connection::WriteFailed(const boost::system::error_code& ec) {
  broken_ = true;
  return Error(fmt::format("write to client: {}", ec.message()));
}

void Http1Connection::Watch(std::function<void()> gone) {
  if (buffer_.size() > 0) return;  // the client has already sent more: it is there
  watching_ = true;
  gone_ = std::move(gone);
  queuedGeneration_ = watchGeneration_;
  watches_.Add(*this);
}

void Http1Connection::Due() {
  // On the timer's thread, under the queue's lock: the watch itself starts on the connection's
  // executor. A connection being destroyed has removed itself, or is waiting to. The reference
  // moves into the posted function, so that the connection is never destroyed here: its
  // destructor's Remove would take the queue's lock, which this thread holds.
  if (auto self = weak_from_this().lock()) {
    asio::post(executor_, [self = std::move(self), g = queuedGeneration_] { self->ArmWatch(g); });
  }
}

void Http1Connection::ArmWatch(std::uint64_t generation) {
  if (generation != watchGeneration_ || !watching_) return;  // StopWatching came first
  armed_ = true;
  stream_.lowest_layer().async_wait(
      asio::socket_base::wait_read,
      [self = shared_from_this(), generation](boost::system::error_code ec) {
        if (generation != self->watchGeneration_ || !self->watching_) return;  // StopWatching
        self->watching_ = false;
        self->armed_ = false;
        self->watches_.Remove(*self);
        std::function<void()> gone = std::move(self->gone_);
        if (ec) {
          // The connection was closed under the watch (CloseNow at the end of the grace): the
          // backend exchange must end too.
          gone();
          return;
        }
        char probe;
        ssize_t n = ::recv(self->stream_.lowest_layer().native_handle(), &probe, 1,
                           MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) gone();
      });
}

asio::awaitable<HeadOutcome> Http1Connection::ReadHead(RequestParser& parser, bool first) {
  idle_ = buffer_.size() == 0;
  ArmDeadline(idle_ && !first ? proxy_->IdleTimeout() : proxy_->HeaderTimeout());
  std::size_t headerEnd = 0;
  std::size_t scanned = 0;
  while (true) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t from = scanned > 3 ? scanned - 3 : 0;
    std::size_t pos = data.find("\r\n\r\n", from);
    if (pos != std::string_view::npos) {
      headerEnd = pos + 4;
      break;
    }
    scanned = data.size();
    if (data.size() > kMaxRequestHeaderBytes) {
      DisarmDeadline();
      idle_ = false;
      co_return HeadOutcome::kTooLarge;
    }
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kHeadRead), kNoThrow);
    if (ec) {
      DisarmDeadline();
      co_return HeadOutcome::kClosed;
    }
    buffer_.commit(n);
    if (idle_) {
      idle_ = false;
      ArmDeadline(proxy_->HeaderTimeout());
    }
  }
  idle_ = false;
  DisarmDeadline();
  if (headerEnd > kMaxRequestHeaderBytes) co_return HeadOutcome::kTooLarge;
  std::string_view head(static_cast<const char*>(buffer_.data().data()), headerEnd);
  // Folded header lines (a line break followed by a blank or a tab) can be read two ways.
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < headerEnd - 2;
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') co_return HeadOutcome::kBadRequest;
  }
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec == http::error::header_limit) co_return HeadOutcome::kTooLarge;
  if (ec || !parser.is_header_done()) co_return HeadOutcome::kBadRequest;
  buffer_.consume(used);
  co_return HeadOutcome::kOk;
}

asio::awaitable<void> Http1Connection::AnswerAndClose(unsigned status) {
  std::string_view text = StatusText(status);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, text, text.size(), text);
  (void)co_await WriteOne(asio::buffer(out));
}

asio::awaitable<void> Http1Connection::Tunnel(std::unique_ptr<BackendConnection> backend,
                                              std::string head) {
  using namespace asio::experimental::awaitable_operators;
  // What the backend sent after its 101 answer goes to the client behind the answer.
  auto extra = backend->buffer.data();
  head.append(static_cast<const char*>(extra.data()), extra.size());
  backend->buffer.consume(backend->buffer.size());
  if (!(co_await WriteOne(asio::buffer(head)))) {
    backend->stream.Close();
    co_return;
  }
  BackendStream& up = backend->stream;
  // What the client sent after its request goes first.
  if (buffer_.size() > 0) {
    auto [ec, n] = co_await asio::async_write(up, buffer_.data(), kNoThrow);
    (void)n;
    buffer_.consume(buffer_.size());
    if (ec) {
      up.Close();
      stream_.Close();
      co_return;
    }
  }
  auto pump = [this, &up](bool toBackend) -> asio::awaitable<void> {
    std::vector<char> buf(kCopyChunk);
    while (true) {
      auto [rerr, n] = toBackend ? co_await stream_.async_read_some(asio::buffer(buf), kNoThrow)
                                 : co_await up.async_read_some(asio::buffer(buf), kNoThrow);
      if (rerr) break;
      auto [werr, m] =
          toBackend ? co_await asio::async_write(up, asio::buffer(buf.data(), n), kNoThrow)
                    : co_await asio::async_write(stream_, asio::buffer(buf.data(), n), kNoThrow);
      (void)m;
      if (werr) break;
    }
    // One side has ended: end the other so that its pump stops too.
    up.Close();
    stream_.Close();
  };
  co_await (pump(true) && pump(false));
  broken_ = true;
}

asio::awaitable<void> Http1Connection::Run() {
  if (stream_.IsTls()) {
    ArmDeadline(proxy_->HeaderTimeout());
    auto [ec] = co_await stream_.Tls()->async_handshake(asio::ssl::stream_base::server, kNoThrow);
    DisarmDeadline();
    if (ec) {
      stream_.Close();
      co_return;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(stream_.Tls()->native_handle(), &alpn, &alpnLength);
    if (alpn != nullptr &&
        std::string_view(reinterpret_cast<const char*>(alpn), alpnLength) == "h2") {
      h2_ = std::make_shared<Http2Control>();
      if (proxy_->Stopping()) h2_->Drain();
      co_await ServeHttp2(proxy_, stream_, peer_, h2_);
      stream_.Close();
      co_return;
    }
  }
  bool first = true;
  while (!broken_) {
    // The previous request's parser, and everything that referred to it, is gone.
    headArena_.release();
    RequestParser parser(std::piecewise_construct, std::make_tuple(),
                         std::make_tuple(FieldsAllocator(&headArena_)));
    HeadOutcome outcome = co_await ReadHead(parser, first);
    first = false;
    if (outcome == HeadOutcome::kClosed) break;
    if (outcome == HeadOutcome::kBadRequest || outcome == HeadOutcome::kTooLarge) {
      co_await AnswerAndClose(outcome == HeadOutcome::kTooLarge ? 431 : 400);
      break;
    }
    auto& msg = parser.get();
    if (msg.target().size() > kMaxRequestTargetBytes) {
      co_await AnswerAndClose(414);
      break;
    }
    IncomingRequest req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    req.Version = static_cast<int>(msg.version());
    req.Tls = stream_.IsTls();
    req.PeerAddress = peer_;
    int hosts = 0;
    bool hasTransferEncoding = false;
    bool hasContentLength = false;
    bool badFraming = false;
    for (const auto& f : msg) {
      std::string_view name(f.name_string().data(), f.name_string().size());
      std::string_view value(f.value().data(), f.value().size());
      if (EqualsNoCase(name, "Host")) {
        ++hosts;
        req.Host = std::string(value);
        continue;
      }
      if (EqualsNoCase(name, "Transfer-Encoding")) {
        hasTransferEncoding = true;
        // Only "chunked" frames a request body unambiguously.
        if (!EqualsNoCase(value, "chunked")) badFraming = true;
      }
      if (EqualsNoCase(name, "Content-Length")) hasContentLength = true;
      req.Headers.push_back({std::string(name), std::string(value)});
    }
    // One Host (required from HTTP/1.1 on); a body framed one way only.
    if (hosts > 1 || (hosts == 0 && req.Version >= 11) ||
        (hasTransferEncoding && hasContentLength) || badFraming) {
      co_await AnswerAndClose(400);
      break;
    }
    if (msg.version() < 10 || msg.version() > 11) {
      co_await AnswerAndClose(505);
      break;
    }
    if (parser.chunked()) {
      req.Framing = BodyFraming::kChunked;
    } else if (auto len = parser.content_length(); len && *len > 0) {
      req.Framing = BodyFraming::kLength;
      req.ContentLength = *len;
    }
    const std::string* connection = FindField(req.Headers, "Connection");
    const std::string* upgrade = FindField(req.Headers, "Upgrade");
    req.WebSocket = req.Method == "GET" && connection != nullptr && upgrade != nullptr &&
                    HasToken(*connection, "upgrade") && EqualsNoCase(*upgrade, "websocket");
    bool keepAlive = msg.keep_alive();
    if (req.Framing != BodyFraming::kNone) {
      const std::string* expect = FindField(req.Headers, "Expect");
      bool sendContinue = expect != nullptr && EqualsNoCase(*expect, "100-continue");
      req.Body = std::make_unique<Body>(*this, parser, sendContinue);
    }
    req.WatchClient = [this](std::function<void()> gone) { Watch(std::move(gone)); };
    req.StopWatching = [this] { StopWatching(); };

    Writer writer(*this, req.Version, keepAlive);
    co_await proxy_->ServeHTTP(req, writer);
    StopWatching();
    // A body the handler did not read leaves the connection in an unknown place.
    if (!writer.KeepAlive() || !parser.is_done() || proxy_->Stopping()) break;
  }
  if (!broken_) {
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
  }
  stream_.Close();
  DisarmDeadline();
}

asio::awaitable<void> ServeClient(std::shared_ptr<Proxy> proxy, GenericSocket socket,
                                  std::shared_ptr<asio::ssl::context> tls) {
  std::string peer = PeerAddressOf(socket);
  if (peer != "@") {
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } else {
    peer.clear();
  }
  auto c = tls ? std::make_shared<Http1Connection>(proxy, ClientStream(std::move(socket), *tls),
                                                   std::move(peer))
               : std::make_shared<Http1Connection>(proxy, ClientStream(std::move(socket)),
                                                   std::move(peer));
  proxy->Register(c);
  co_await c->Run();
  c->Finished();
  proxy->Unregister(c);
}

}  // namespace agent::proxy
