#include "agent/proxy/proxy.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "agent/client/harvester.h"
#include "agent/configuration/configuration.h"
#include "agent/libmavlen/log.h"
#include "agent/logger/task_end.h"
#include "agent/metrics/registry.h"
#include "agent/proxy/http1.h"
#include "agent/router/router.h"
#include "agent/server/agent.h"
#include "agent/server/module_service.h"
#include "agent/server/server.h"

namespace agent::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using GenericSocket = asio::generic::stream_protocol::socket;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The host part of a peer address: split at the last colon, brackets removed; empty without a
// port (a Unix-domain peer).
std::string ClientAddressOf(std::string_view peer) {
  std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// The page of a direct answer; both placeholders are the status code's reason phrase.
std::string DirectPage(unsigned status) {
  std::string_view text = StatusText(status);
  return fmt::format(
      "\n<html>\n\t<head><title>{}</title></head>\n\t<body>\n\t\t<center><h1>{}</h1></center>"
      "\n\t</body>\n</html>\n",
      text, text);
}

bool StatusAllowsBody(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// What an HTTP server would detect for a body of unknown type, for the pages the proxy writes.
std::string SniffContentType(std::string_view body) {
  std::size_t i = body.find_first_not_of("\t\n\x0c\r ");
  std::string_view rest = i == std::string_view::npos ? std::string_view() : body.substr(i);
  auto starts = [&](std::string_view p) {
    if (rest.size() < p.size()) return false;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(rest[k])) != p[k]) return false;
    }
    return true;
  };
  for (std::string_view tag :
       {"<!doctype html", "<html", "<head", "<body", "<center", "<h1", "<title", "<div", "<p",
        "<br", "<table", "<a", "<script", "<style", "<iframe", "<font", "<b", "<!--"}) {
    if (starts(tag) && rest.size() > tag.size() &&
        (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  return "text/plain; charset=utf-8";
}

std::vector<std::shared_ptr<BackendPool>> MakePools(std::size_t n) {
  std::vector<std::shared_ptr<BackendPool>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<BackendPool>());
  return out;
}

std::vector<std::shared_ptr<DelayedWatches>> MakeWatches(const server::IoContexts& contexts) {
  std::vector<std::shared_ptr<DelayedWatches>> out;
  for (asio::io_context* io : contexts.all()) {
    out.push_back(DelayedWatches::Make(io->get_executor(), kClientWatchDelay));
  }
  return out;
}

std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }

// Room for the usual backend request head in one allocation.
constexpr std::size_t kBackendHeadReserve = 512;

// A kCopyChunk buffer for copying one body, recycled through a small shared free list: every
// forwarded response needs one, and a fresh 32 KiB block per request is the allocator's slow path.
// Shared rather than per thread: on a context that several threads run, a request may end on
// another thread than it began on.
class CopyBuffer {
 public:
  CopyBuffer() {
    Pool& pool = ThePool();
    {
      base::MutexLock lock(pool.mu);
      if (!pool.free.empty()) {
        data_ = std::move(pool.free.back());
        pool.free.pop_back();
        return;
      }
    }
    data_ = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  }
  ~CopyBuffer() {
    Pool& pool = ThePool();
    base::MutexLock lock(pool.mu);
    if (pool.free.size() < kKept) pool.free.push_back(std::move(data_));
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  std::span<char> Span() { return {data_.get(), kCopyChunk}; }

 private:
  // Buffers kept for reuse: as many as requests commonly copy at once, 2 MiB at most.
  static constexpr std::size_t kKept = 64;
  struct Pool {
    base::Mutex mu;
    std::vector<std::unique_ptr<char[]>> free GUARDED_BY(mu);
  };
  // Never destroyed: requests may still end while the process exits.
  static Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
  }
  std::unique_ptr<char[]> data_;
};

// The page of each status code a direct answer can carry, with the content type detected for it:
// built once, since without a body filter every answer with that status writes the same bytes.
struct DirectAnswerPage {
  std::string Body;
  std::string ContentType;
};
constexpr unsigned kFirstStatus = 100;
constexpr unsigned kLastStatus = 999;

const DirectAnswerPage& PageFor(unsigned status) {
  static const std::vector<DirectAnswerPage> pages = [] {
    std::vector<DirectAnswerPage> all;
    all.reserve(kLastStatus - kFirstStatus + 1);
    for (unsigned s = kFirstStatus; s <= kLastStatus; ++s) {
      std::string body = DirectPage(s);
      std::string type = SniffContentType(body);
      all.push_back({std::move(body), std::move(type)});
    }
    return all;
  }();
  return pages[status - kFirstStatus];
}

}  // namespace

std::shared_ptr<Proxy> Proxy::NewProxy(Options options, server::IoContexts contexts) {
  return std::shared_ptr<Proxy>(new Proxy(std::move(options), std::move(contexts)));
}

std::shared_ptr<Proxy> Proxy::NewProxy(Options options, asio::io_context& io) {
  return NewProxy(std::move(options), server::IoContexts::Shared(io));
}

Proxy::Proxy(Options options, server::IoContexts contexts)
    : listener_(std::move(options.listener)),
      forwardUrl_(std::move(options.forwardUrl)),
      agentServer_(std::move(options.agentServer)),
      logger_(std::move(options.logger)),
      errorHandler_(logger_),
      name_(std::move(options.name)),
      preserveHost_(options.preserveHost),
      addRuleIdsHeader_(options.addRuleIdsHeader),
      headerTimeout_(options.headerTimeout),
      idleTimeout_(std::max(options.idleTimeout, options.headerTimeout)),
      serverName_(HostName()),
      contexts_(std::move(contexts)),
      backendTls_(MakeBackendTlsContext()),
      targets_{TargetFor(forwardUrl_, false), TargetFor(forwardUrl_, true)},
      targetKeys_{targets_[0].Key(), targets_[1].Key()},
      pools_(MakePools(contexts_.all().size())),
      watches_(MakeWatches(contexts_)),
      unsafeHeaders_(logger_),
      acceptStrand_(asio::make_strand(*contexts_.all().front())) {}

Proxy::~Proxy() = default;

void Proxy::Run() {
  logger_.Infof("[proxy] starting server proxy, listening on {}", listener_->LocalAddress());
  Result<int> fd = listener_->TakeFd();
  if (!fd) {
    logger_.Errorf("[proxy] cannot serve http: {}", fd.error().text());
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  acceptor_ =
      std::make_unique<asio::basic_socket_acceptor<asio::generic::stream_protocol>>(acceptStrand_);
  boost::system::error_code ec;
  acceptor_->assign(asio::generic::stream_protocol(ss.ss_family, SOCK_STREAM), *fd, ec);
  if (ec) {
    ::close(*fd);
    logger_.Errorf("[proxy] cannot serve http: {}", ec.message());
    return;
  }
  {
    base::MutexLock lock(mu_);
    running_ = true;
    accepting_ = true;
  }
  asio::co_spawn(acceptStrand_, Accept(), logger::LogTaskEnd(logger_, "[proxy] accept loop"));
}

asio::awaitable<void> Proxy::Accept() {
  auto self = shared_from_this();
  std::string reason;
  while (true) {
    // Each connection goes straight onto the next context (or a strand of its own on a shared
    // one), which its socket's handlers and its coroutine then run on.
    auto [ec, socket] = co_await acceptor_->async_accept(contexts_.Next(), kNoThrow);
    if (ec) {
      if (stopping_) {
        reason = "http: Server closed";
        break;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        // A burst of connections must not end the proxy for good.
        logger_.Errorf("[proxy] accept error: {}", ec.message());
        asio::steady_timer pause(acceptStrand_, std::chrono::milliseconds(100));
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      reason = ec.message();
      break;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, ServeConnection(std::move(socket)),
                   logger::LogTaskEnd(logger_, "[proxy] connection"));
  }
  // Stop closing the acceptor is the orderly end of serving, not an error.
  logger_.Logf(stopping_ ? logger::Level::kInfo : logger::Level::kError,
               "[proxy] cannot serve http: {}", reason);
  base::MutexLock lock(mu_);
  accepting_ = false;
  cv_.notify_all();
}

asio::awaitable<void> Proxy::ServeConnection(GenericSocket socket) {
  auto self = shared_from_this();
  co_await ServeClient(self, std::move(socket), listener_->tls());
}

void Proxy::Register(const std::shared_ptr<Connection>& c) {
  bool closeNow = false;
  {
    base::MutexLock lock(mu_);
    connections_.insert(c);
    closeNow = stopping_;
  }
  if (closeNow) c->CloseIfIdle();
}

void Proxy::Unregister(const std::shared_ptr<Connection>& c) {
  base::MutexLock lock(mu_);
  connections_.erase(c);
  cv_.notify_all();
}

void Proxy::Stop() {
  logger_.Info("[proxy] stopping server proxy");
  {
    base::MutexLock lock(mu_);
    if (!running_) return;
  }
  stopping_ = true;
  asio::post(acceptStrand_, [self = shared_from_this()] {
    // The acceptor holds a duplicate of the listening socket: shutting it down stops the socket
    // itself from taking connections (closing only the duplicate would leave it listening).
    ::shutdown(self->acceptor_->native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    self->acceptor_->close(ec);
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    base::MutexLock lock(mu_);
    open.assign(connections_.begin(), connections_.end());
  }
  for (auto& c : open) c->CloseIfIdle();

  base::UniqueLock lock(mu_);
  auto ended = [this]() REQUIRES(mu_) { return connections_.empty() && !accepting_; };
  bool graceful = cv_.wait_for(lock.native(), kShutdownGrace, ended);
  if (!graceful) {
    logger_.Errorf("cannot gracefully shut down the server: {}", "context deadline exceeded");
    open.assign(connections_.begin(), connections_.end());
    lock.unlock();
    for (auto& c : open) c->CloseNow();
    open.clear();
    lock.lock();
    // Closed connections end as soon as their executor runs them. One still waiting for its backend
    // (a body upload or download the backend does not move) is left to end with the I/O context.
    if (!cv_.wait_for(lock.native(), kCloseWait, ended)) {
      logger_.Errorf("[proxy] {} connections still wait for their backend; left to the shutdown",
                     connections_.size());
    }
  }
  lock.unlock();
  for (const auto& pool : pools_) pool->CloseAll();
}

const std::shared_ptr<BackendPool>& Proxy::PoolHere(const asio::any_io_executor& executor) const {
  const std::size_t i = contexts_.IndexOf(executor);
  return pools_[i < pools_.size() ? i : 0];
}

DelayedWatches& Proxy::WatchesHere(const asio::any_io_executor& executor) const {
  const std::size_t i = contexts_.IndexOf(executor);
  return *watches_[i < watches_.size() ? i : 0];
}

bool Proxy::Logging() const { return agentServer_->Harvester->Logging(); }

void Proxy::LogEntry(const std::optional<std::string>& entry) {
  if (entry && !entry->empty()) agentServer_->Log(*entry);
}

asio::awaitable<void> Proxy::ServeHTTP(IncomingRequest& request, ResponseWriter& response) {
  const std::string clientAddress = ClientAddressOf(request.PeerAddress);
  // The engine copies the headers it keeps: the list is read during the call only.
  libmavlen::Request engineRequest =
      libmavlen::Request::NewRequest(request.Target, request.Host, request.Tls ? "https" : "http",
                                     request.Method, NetHeaderList(request.Headers));
  libmavlen::Action action =
      co_await agentServer_->MainRouter->AsyncMatchAction(engineRequest, asio::use_awaitable);
  // Nobody is left to answer: a client that opens and resets streams in a loop costs no backend
  // exchange (nor a log entry) for them.
  if (request.ClientGone && request.ClientGone()) co_return;
  const std::uint16_t status = action.GetStatusCode(0);
  if (status != 0) {
    co_await AnswerDirectly(request, response, std::move(engineRequest), std::move(action), status,
                            clientAddress);
  } else {
    co_await Forward(request, response, std::move(engineRequest), std::move(action), clientAddress);
  }
}

asio::awaitable<void> Proxy::AnswerDirectly(IncomingRequest& request, ResponseWriter& response,
                                            libmavlen::Request engineRequest,
                                            libmavlen::Action action, std::uint16_t status,
                                            const std::string& clientAddress) {
  Fields fields;
  fields.reserve(4);  // the action's headers and a Content-Type, usually
  const bool logging = Logging();
  const MAVLEN_HeaderMap* filtered =
      FilterHeaders(action, fields, status, addRuleIdsHeader_, unsafeHeaders_, logging);
  action.CreateBodyFilter(status);
  // Without a body filter the page goes out as it is: the prepared copy of it serves.
  std::string filteredPage;
  std::string_view body;
  std::string_view contentType;
  if (status >= kFirstStatus && status <= kLastStatus && !action.HasBodyFilter()) {
    const DirectAnswerPage& page = PageFor(status);
    body = page.Body;
    contentType = page.ContentType;
  } else {
    filteredPage = action.FilterBody(DirectPage(status));
    if (auto rest = action.FilterBodyEnd()) filteredPage += *rest;
    body = filteredPage;
  }
  // The entry is made while the filtered list is valid (it lives until this thread's next
  // filtering) and is handed on once the answer is written; every rule it names is marked applied.
  std::optional<std::string> entry;
  if (logging) {
    entry =
        libmavlen::CreateLog(engineRequest, status, filtered, &action, name_, Now(), clientAddress);
  }

  const bool allowsBody = StatusAllowsBody(status);
  if (allowsBody && FindField(fields, "Content-Type") == nullptr) {
    fields.push_back(
        {"Content-Type", contentType.empty() ? SniffContentType(body) : std::string(contentType)});
  }
  Status s;
  if (!allowsBody) {
    s = response.WriteHead(status, fields, BodyMode::kNone, 0);
    if (s) metrics::Process().ProxyRequestServed(status);
    if (s && !body.empty()) {
      logger_.Debugf("[proxy] error writing body: {}",
                     "http: request method or response status code does not allow body");
    }
    if (s) s = co_await response.Finish();
  } else {
    s = response.WriteHead(status, fields, BodyMode::kLength, body.size());
    if (s) metrics::Process().ProxyRequestServed(status);
    // The last body bytes end the response: no Finish needed after them.
    if (s && request.Method != "HEAD") {
      s = co_await response.WriteBody(body, true);
    } else if (s) {
      s = co_await response.Finish();
    }
  }
  if (!s) logger_.Debugf("[proxy] error writing body: {}", s.error().text());

  engineRequest.Drop();
  action.Drop();
  LogEntry(entry);
}

asio::awaitable<void> Proxy::AnswerError(IncomingRequest& request, ResponseWriter& response,
                                         const ForwardError& error) {
  ErrorAnswer answer = errorHandler_.ServeError(error);
  Fields fields{{"Content-Type", "text/plain; charset=utf-8"}};
  Status s = response.WriteHead(answer.Status, fields, BodyMode::kLength, answer.Body.size());
  if (s) metrics::Process().ProxyRequestServed(answer.Status);
  if (s && request.Method != "HEAD") s = co_await response.WriteBody(answer.Body, true);
  if (s) s = co_await response.Finish();
}

namespace {

// Reads a backend response head, skipping interim (1xx) answers other than 101.
// The head read is `c`'s parser's.
asio::awaitable<boost::system::error_code> ReadResponseHead(BackendConnection& c, bool head) {
  while (true) {
    BackendParser& parser = c.NewParser();
    parser.header_limit(kMaxBackendHeaderBytes);
    parser.body_limit(boost::none);
    if (head) parser.skip(true);
    auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, kNoThrow);
    (void)n;
    if (ec) co_return ec;
    unsigned status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return ec;
  }
}

ForwardError ClassifyBackendError(std::string_view step, const boost::system::error_code& ec,
                                  bool gotBytes) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return {ForwardFailure::kEndOfStream, gotBytes ? "unexpected EOF" : "EOF"};
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return {ForwardFailure::kOther,
            fmt::format("{}: malformed HTTP response: {}", step, ec.message())};
  }
  return {ForwardFailure::kNetwork, fmt::format("{}: {}", step, ec.message())};
}

// Writes `bytes` of the request body with the framing the backend was told.
asio::awaitable<boost::system::error_code> WriteFramed(BackendStream& stream, BodyFraming framing,
                                                       std::string_view bytes, bool last) {
  std::string frame;
  std::vector<asio::const_buffer> bufs;
  if (framing == BodyFraming::kChunked) {
    if (!bytes.empty()) {
      frame = fmt::format("{:x}\r\n", bytes.size());
      bufs.push_back(asio::buffer(frame));
      bufs.push_back(asio::buffer(bytes));
      bufs.push_back(asio::buffer("\r\n", 2));
    }
    if (last) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
  } else if (!bytes.empty()) {
    bufs.push_back(asio::buffer(bytes));
  }
  if (bufs.empty()) co_return boost::system::error_code{};
  auto [ec, n] = co_await asio::async_write(stream, bufs, kNoThrow);
  (void)n;
  co_return ec;
}

std::string ResponseHeadText(const BackendParser& parser) {
  const auto& msg = parser.get();
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", msg.result_int(),
                                std::string_view(msg.reason().data(), msg.reason().size()));
  for (const auto& f : msg) {
    out.append(f.name_string().data(), f.name_string().size()).append(": ");
    out.append(f.value().data(), f.value().size()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace

asio::awaitable<void> Proxy::Forward(IncomingRequest& request, ResponseWriter& response,
                                     libmavlen::Request engineRequest, libmavlen::Action action,
                                     const std::string& clientAddress) {
  const BackendTarget& target = targets_[request.Tls ? 1 : 0];
  const std::string& targetKey = targetKeys_[request.Tls ? 1 : 0];
  const std::string& host =
      preserveHost_ && !request.Host.empty() ? request.Host : target.HostHeader;
  BodyFraming framing = request.Body ? request.Framing : BodyFraming::kNone;
  if (framing == BodyFraming::kNone && request.Body) framing = BodyFraming::kChunked;
  // Hop-by-hop headers removed, forwarding headers added, written straight into the head.
  std::string head;
  head.reserve(kBackendHeadReserve);
  AppendForwardedHead(
      head, {request.Method, request.Target, host, request.Headers, request.Tls, request.Host,
             clientAddress, request.WebSocket, serverName_, framing, request.ContentLength});
  const bool isHead = request.Method == "HEAD";

  std::unique_ptr<BackendConnection> conn;
  std::optional<ForwardError> failure;
  // The client's departure while the backend is asked cancels the exchange. The connection
  // calls the watch only between WatchClient and StopWatching, which both happen below while this
  // frame lives, so the watch is a plain local.
  struct Watch {
    bool gone = false;
    BackendConnection* conn = nullptr;
  };
  Watch watchState;
  Watch* const watch = &watchState;

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::shared_ptr<BackendPool>& pool = PoolHere(executor);
  for (int attempt = 0; attempt < 2; ++attempt) {
    failure.reset();
    conn = pool->Take(targetKey);
    if (!conn) {
      ForwardFailure kind = ForwardFailure::kNetwork;
      auto connected = co_await ConnectBackend(target, *backendTls_, &kind);
      if (!connected) {
        failure = ForwardError{kind, connected.error().text()};
        break;
      }
      conn = std::move(*connected);
    }
    const bool reused = conn->reused;
    auto [werr, wn] = co_await asio::async_write(conn->stream, asio::buffer(head), kNoThrow);
    (void)wn;
    bool bodySent = false;
    if (!werr && request.Body) {
      bodySent = true;
      CopyBuffer chunk;
      while (true) {
        ReadResult r = co_await request.Body->Read(chunk.Span());
        if (r.Failure) {
          failure =
              ForwardError{ForwardFailure::kCanceled, "read request body: " + r.Failure->text()};
          break;
        }
        werr = co_await WriteFramed(conn->stream, framing,
                                    std::string_view(chunk.Span().data(), r.Count), r.Eof);
        if (werr || r.Eof) break;
      }
      if (failure) break;
    }
    if (werr) {
      failure = ClassifyBackendError("write request", werr, false);
      if (reused && !bodySent && IsIdempotent(request.Method)) continue;
      break;
    }
    if (request.WatchClient) {
      watch->conn = conn.get();
      request.WatchClient([watch] {
        watch->gone = true;
        if (watch->conn != nullptr) watch->conn->stream.Close();
      });
    }
    auto rerr = co_await ReadResponseHead(*conn, isHead);
    if (request.StopWatching) request.StopWatching();
    watch->conn = nullptr;
    if (!rerr) break;
    if (watch->gone) {
      failure = ForwardError{ForwardFailure::kCanceled, "context canceled"};
      break;
    }
    failure = ClassifyBackendError("read response", rerr, conn->buffer.size() > 0);
    if (reused && !bodySent && IsIdempotent(request.Method) && conn->buffer.size() == 0 &&
        (rerr == asio::error::eof || rerr == http::error::end_of_stream ||
         rerr == asio::error::connection_reset)) {
      conn->stream.Close();
      conn.reset();
      continue;  // the backend closed a kept-alive connection: one more try on a new one
    }
    break;
  }
  if (failure) {
    if (conn) conn->stream.Close();
    engineRequest.Drop();
    action.Drop();
    co_await AnswerError(request, response, *failure);
    co_return;
  }

  // Valid while this request holds the connection (until the body below gives it back).
  auto& msg = conn->parser->get();
  unsigned backendStatus = msg.result_int();
  if (request.WebSocket && backendStatus == 101) {
    // Tunnelled byte for byte: no action applied, no log entry.
    engineRequest.Drop();
    action.Drop();
    std::string responseHead = ResponseHeadText(*conn->parser);
    co_await response.Tunnel(std::move(conn), std::move(responseHead));
    co_return;
  }

  // The response hook.
  Fields out;
  // Room for the header filters' usual additions too: the filtered fields are rebuilt in place.
  out.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())) + 2);
  for (const auto& f : msg) {
    out.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  RemoveHopByHop(out);
  std::uint16_t status = static_cast<std::uint16_t>(backendStatus);
  if (std::uint16_t replaced = action.GetStatusCode(status); replaced != 0) status = replaced;
  const bool logging = Logging();
  const MAVLEN_HeaderMap* filtered =
      FilterHeaders(action, out, status, addRuleIdsHeader_, unsafeHeaders_, logging);
  std::optional<std::string> entry;
  if (logging) {
    entry =
        libmavlen::CreateLog(engineRequest, status, filtered, &action, name_, Now(), clientAddress);
  }
  engineRequest.Drop();
  auto backendBody = std::make_unique<BackendBody>(std::move(conn), pool);
  std::unique_ptr<BodyReader> body =
      co_await FilterBody(std::move(action), status, out, std::move(backendBody), logger_);
  LogEntry(entry);

  const bool withBody = StatusAllowsBody(status) && !isHead;
  Status s = response.WriteHead(status, out, withBody ? BodyMode::kStream : BodyMode::kNone, 0);
  if (s) metrics::Process().ProxyRequestServed(status);
  CopyBuffer chunk;
  bool ended = false;
  while (s) {
    ReadResult r = co_await body->Read(chunk.Span());
    if (r.Failure) {
      // Logged here unless a stage of the pipeline did; the client must not take the cut body for
      // a complete one.
      if (!r.Logged) logger_.Error(r.Failure->text());
      response.Abort();
      (void)body->Close();
      co_return;
    }
    if (r.Count > 0 && withBody) {
      s = co_await response.WriteBody(std::string_view(chunk.Span().data(), r.Count), r.Eof);
      ended = s && r.Eof;  // the last bytes ended the response
    }
    if (r.Eof) break;
  }
  if (s && !ended) s = co_await response.Finish();
  if (!s) {
    logger_.Debugf("[proxy] error writing response: {}", s.error().text());
    response.Abort();
  }
  (void)body->Close();
}

ProxyService::ProxyService(ProxyServiceOptions options, server::ModuleService& modules)
    : options_(std::move(options)), modules_(modules) {}

void ProxyService::Start() {
  const logger::Logger& log = options_.Logger;
  for (std::size_t i = 0; i < options_.Proxies.size(); ++i) {
    const configuration::ProxyConfig& entry = options_.Proxies[i];
    std::shared_ptr<server::Agent> agent = modules_.server()->GetOrCreateAgent(entry.ProjectKey);
    auto url = ParseForwardUrl(entry.Forward);
    if (!url) {
      log.Errorf("[proxy] Cannot parse url '{}': {}", entry.Forward, url.error().text());
      continue;
    }
    if (url->Host.empty()) {
      log.Errorf("[proxy] No host found in url '{}'", entry.Forward);
      continue;
    }
    // A listener that could not be opened has been logged and counted at start-up.
    std::shared_ptr<Listener> listener =
        i < options_.Listeners.size() ? options_.Listeners[i] : nullptr;
    if (!listener) continue;
    auto proxy = Proxy::NewProxy({listener, *url, std::move(agent), log, options_.UserAgent,
                                  entry.PreserveHost, entry.AddRuleIdsHeader},
                                 modules_.contexts());
    proxies_.push_back(proxy);
    proxy->Run();
  }
}

void ProxyService::Stop() {
  for (auto& p : proxies_) p->Stop();
}

}  // namespace agent::proxy
