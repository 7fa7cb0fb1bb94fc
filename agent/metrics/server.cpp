#include "agent/metrics/server.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "agent/listener.h"
#include "agent/logger/task_end.h"
#include "agent/metrics/exposition.h"
#include "agent/server/server.h"

namespace agent::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::basic_stream<asio::generic::stream_protocol>;
using boost::system::error_code;

namespace {

// What a client may still send after an answer that closes the connection is read and thrown
// away for this long (at most kLingerBytes), so that closing with unread input does not reset
// the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr std::size_t kScratchBytes = 16 * 1024;

constexpr const char* kServerClosed = "http: Server closed";

// Accept failures that pass once other connections end.
bool IsTemporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

std::string AcceptHeader(const RequestHeader& request) {
  std::string accept;
  auto range = request.equal_range(http::field::accept);
  for (auto it = range.first; it != range.second; ++it) {
    if (!accept.empty()) accept += ',';
    accept.append(it->value().data(), it->value().size());
  }
  return accept;
}

bool ExpectsContinue(const RequestHeader& request) {
  auto it = request.find(http::field::expect);
  return it != request.end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace

struct Server::Connection {
  explicit Connection(Stream s) : stream(std::move(s)) {}
  Stream stream;
  // Between requests: no byte of the next request has arrived. Stop closes such connections at
  // once; the others finish the request they are in.
  bool idle = true;
};

std::shared_ptr<Server> Server::Create(logger::Logger logger, std::shared_ptr<Listener> listener,
                                       std::shared_ptr<server::Server> agentServer,
                                       asio::any_io_executor executor, ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(logger), std::move(listener),
                                            std::move(agentServer), std::move(executor),
                                            std::move(options)));
}

Server::Server(logger::Logger logger, std::shared_ptr<Listener> listener,
               std::shared_ptr<server::Server> agentServer, asio::any_io_executor executor,
               ServerOptions options)
    : log_(logger.Component("metrics")),
      listener_(std::move(listener)),
      agentServer_(std::move(agentServer)),
      options_(std::move(options)),
      process_(options_.Process != nullptr ? *options_.Process : metrics::Process()),
      strand_(asio::make_strand(std::move(executor))) {}

Server::~Server() = default;

void Server::Run() {
  log_.Infof("starting server, listening on {}", listener_->LocalAddress());
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> done = started->get_future();
  asio::post(strand_, [self = shared_from_this(), started] {
    self->running_ = true;
    Result<int> fd = self->listener_->TakeFd();
    if (!fd) {
      self->log_.Errorf("cannot serve http: {}", fd.error().text());
      started->set_value();
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    self->acceptor_.emplace(self->strand_);
    self->acceptor_->assign(asio::generic::stream_protocol(ss.ss_family, SOCK_STREAM), *fd, ec);
    if (ec) {
      ::close(*fd);
      self->acceptor_.reset();
      self->log_.Errorf("cannot serve http: {}", ec.message());
    } else {
      self->accepting_ = true;
      asio::co_spawn(self->strand_, self->Accept(), logger::LogTaskEnd(self->log_, "accept loop"));
    }
    started->set_value();
  });
  // Stop may follow at once; it must find the server running.
  done.wait();
}

asio::awaitable<void> Server::Accept() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::any_io_executor(strand_),
                                                         asio::as_tuple(asio::use_awaitable));
    if (stopping_) {
      // Stop closed the acceptor: the orderly end of serving, not an error.
      log_.Infof("cannot serve http: {}", kServerClosed);
      break;
    }
    if (ec && !IsTemporary(ec)) {
      log_.Errorf("cannot serve http: {}", ec.message());
      break;
    }
    if (ec) {
      log_.Errorf("accept error: {}; retrying in 100ms", ec.message());
      // Out of descriptors for a moment: open connections go on, accepting resumes shortly.
      asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    error_code ignored;
    if (const int family = socket.local_endpoint(ignored).protocol().family();
        family == AF_INET || family == AF_INET6) {
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    auto connection = std::make_shared<Connection>(Stream(std::move(socket)));
    connections_.push_back(connection);
    asio::co_spawn(strand_, Serve(std::move(connection)), logger::LogTaskEnd(log_, "connection"));
  }
  accepting_ = false;
  CheckDrained();
}

asio::awaitable<void> Server::Serve(std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  Stream& stream = c->stream;
  beast::flat_buffer buffer;
  bool unreadInput = false;  // the client may still be sending what we did not read
  for (bool first = true;; first = false) {
    c->idle = true;
    if (stopping_) break;
    if (!first && buffer.size() == 0) {
      // Keep-alive: wait for the first byte of the next request.
      stream.expires_after(options_.IdleTimeout);
      auto [ec, n] =
          co_await stream.async_read_some(buffer.prepare(512), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      buffer.commit(n);
    }
    c->idle = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    stream.expires_after(options_.HeaderTimeout);
    auto [readError, headerBytes] = co_await http::async_read_header(
        stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)headerBytes;
    if (readError) {
      const bool malformed =
          readError.category() == http::make_error_code(http::error::bad_target).category() &&
          readError != http::error::end_of_stream && readError != http::error::partial_message;
      if (!malformed) break;  // the client went away, was too slow, or the server closed it
      // A malformed request: answer it and close, as the rest of the stream cannot be trusted.
      http::response<http::empty_body> bad{readError == http::error::header_limit
                                               ? http::status::request_header_fields_too_large
                                               : http::status::bad_request,
                                           11};
      bad.keep_alive(false);
      bad.prepare_payload();
      stream.expires_after(options_.WriteTimeout);
      co_await http::async_write(stream, bad, asio::as_tuple(asio::use_awaitable));
      unreadInput = true;
      break;
    }
    const RequestHeader& request = parser.get().base();

    // The body is never kept: read into a scratch buffer and dropped, up to a bound.
    if (!parser.is_done()) {
      if (ExpectsContinue(request)) {
        unreadInput = true;  // the client waits for our word before sending the body
      } else {
        std::vector<char> scratch(kScratchBytes);
        std::size_t drained = 0;
        while (!parser.is_done() && drained < kMaxDrainedBody) {
          parser.get().body().data = scratch.data();
          parser.get().body().size = scratch.size();
          stream.expires_after(options_.HeaderTimeout);
          auto [ec, n] = co_await http::async_read_some(stream, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
          (void)n;
          if (ec == http::error::need_buffer) ec = {};
          if (ec) {
            Forget(c);  // a slow or broken body: nothing sensible to answer
            co_return;
          }
          drained += scratch.size() - parser.get().body().size;
        }
        unreadInput = !parser.is_done();
      }
    }

    Response response;
    response.version(request.version());
    ServeHTTP(response, request);
    const bool keepAlive = parser.get().keep_alive() && !unreadInput && !stopping_;
    response.keep_alive(keepAlive);
    response.prepare_payload();

    stream.expires_after(options_.WriteTimeout);
    error_code writeError;
    if (request.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr(response);
      std::tie(writeError, std::ignore) =
          co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(writeError, std::ignore) =
          co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    }
    if (writeError) {
      log_.Errorf("cannot write response: {}", writeError.message());
      unreadInput = false;
      break;
    }
    if (!keepAlive) break;
  }

  if (unreadInput && !stopping_) {
    // Half-close, then drop what the client still sends until it closes its side. Nothing is
    // owed to the client any more, so Stop may cut this short.
    c->idle = true;
    error_code ignored;
    stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    stream.expires_after(kLingerTime);
    std::vector<char> scratch(kScratchBytes);
    for (std::size_t total = 0; total < kLingerBytes;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      total += n;
    }
  }
  Forget(c);
}

void Server::Forget(const std::shared_ptr<Connection>& connection) {
  error_code ignored;
  connection->stream.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  connection->stream.close();
  connections_.remove(connection);
  CheckDrained();
}

void Server::CheckDrained() {
  if (stopping_ && !accepting_ && connections_.empty() && drained_) {
    drained_->set_value();
    drained_.reset();
  }
}

void Server::BeginShutdown() {
  stopping_ = true;
  if (acceptor_) {
    error_code ignored;
    acceptor_->close(ignored);
  }
  for (auto& c : connections_) {
    if (c->idle) c->stream.close();
  }
  CheckDrained();
}

void Server::CloseAll() {
  for (auto& c : connections_) c->stream.close();
}

void Server::Stop() {
  log_.Info("stopping server");
  auto state = std::make_shared<std::promise<bool>>();  // whether Run was called
  std::future<bool> wasRunning = state->get_future();
  std::future<void> drained;
  auto begin = [self = shared_from_this(), state, &drained] {
    self->drained_.emplace();
    drained = self->drained_->get_future();
    if (self->running_) self->BeginShutdown();
    state->set_value(self->running_);
  };
  asio::post(strand_, std::move(begin));
  if (!wasRunning.get()) return;

  if (drained.wait_for(options_.ShutdownGrace) == std::future_status::ready) return;
  log_.Errorf("cannot gracefully shut down the server: {}", "context deadline exceeded");
  asio::post(strand_, [self = shared_from_this()] { self->CloseAll(); });
  // Closed sockets end their operations at once; the wait is only for the strand to run them.
  drained.wait();
}

std::vector<ProjectStatistic> Server::Collect() const {
  std::map<std::string, std::shared_ptr<server::Agent>> agents = agentServer_->AgentList();
  const auto now = std::chrono::system_clock::now();
  std::vector<ProjectStatistic> stats;
  stats.reserve(agents.size());
  for (const auto& [key, agent] : agents) stats.push_back(NewFromAgent(key, *agent, now));
  return stats;
}

void Server::ServeHTTP(Response& response, const RequestHeader& request) const {
  const Format format = NegotiateFormat(AcceptHeader(request));
  response.set(http::field::content_type, ContentType(format));
  std::vector<ProjectStatistic> stats = Collect();
  Result<std::string> body =
      format == Format::kJson
          ? (options_.EncodeJson ? options_.EncodeJson(stats) : EncodeJson(stats))
          : EncodeText(format, stats, process_.Read());
  if (!body) {
    log_.Errorf("cannot serialize metrics: {}", body.error().text());
    response.result(http::status::internal_server_error);
    response.body().clear();
    return;
  }
  response.result(http::status::ok);
  response.body() = std::move(*body);
}

}  // namespace agent::metrics
