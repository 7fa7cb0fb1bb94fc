#pragma once

// `Proxy`: one reverse proxy per `proxies` entry. For every request it asks the project's router
// for the action; an action that fixes the status on its own (a redirect, a gone page) is answered
// at once, anything else is forwarded to the backend and the action rewrites the backend's status,
// headers and body on the way back. Either way a log entry goes to the project's harvester.
//
//   auto proxy = Proxy::NewProxy({listener, url, agent, logger, UserAgent(), false, true},
//   contexts); proxy->Run();    // serves on the contexts' threads; returns at once
//   ...
//   proxy->Stop();   // main thread: stop accepting, let open requests finish (5 s at most)
//
// Serving. HTTP/1.1 (and 1.0) on plain listeners; on TLS listeners also HTTP/2 for clients that
// negotiate "h2". Every connection is accepted straight onto one of the I/O contexts and all of
// it runs there, one handler at a time (on a context of its own thread, or on a strand of a shared
// context); engine objects of a request are used by that connection only. Idle backend
// connections are kept per context, so a request's backend exchange runs where the request does.
// Client time-outs: kHeaderTimeout to receive a request's headers, kIdleTimeout between the
// requests of a kept-alive connection, none while a body streams. Requests that could be read two
// ways (Content-Length with Transfer-Encoding, differing Content-Lengths, folded header lines) get
// 400 and the connection is closed; headers beyond kMaxRequestHeaderBytes get 431, and a request
// target (path and query) beyond kMaxRequestTargetBytes gets 414: what a matched rule costs grows
// with the URL, once per rule it matches (each captures its markers from it and may copy them into
// the action), so the bound is the one common web servers apply to request lines.
//
// Threads. Run and Stop are called once each, from the thread that runs start-up and shutdown;
// ServeHTTP runs on the I/O threads, concurrently for different requests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "agent/configuration/configuration.h"
#include "agent/libmavlen/request.h"
#include "agent/listener.h"
#include "agent/logger/logger.h"
#include "agent/proxy/client_watch.h"
#include "agent/proxy/error.h"
#include "agent/proxy/filter.h"
#include "agent/proxy/forward.h"
#include "agent/server/io_contexts.h"
#include "agent/service.h"
#include "base/mutex.h"

namespace agent::server {
class Agent;
class ModuleService;
}  // namespace agent::server

namespace agent::proxy {

// Client-side limits (see the file comment).
inline constexpr std::chrono::seconds kHeaderTimeout{60};
inline constexpr std::chrono::seconds kIdleTimeout{120};
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxRequestTargetBytes = 8 * 1024;
// Time `Stop` gives open requests before their connections are closed.
inline constexpr std::chrono::seconds kShutdownGrace{5};
// Time Stop waits, after the grace, for the connections it closed to end.
inline constexpr std::chrono::seconds kCloseWait{2};
// How long a request waits for its backend before the proxy watches for the client leaving (a
// departure is noticed at most half as long again after that; see DelayedWatches).
inline constexpr std::chrono::milliseconds kClientWatchDelay{10};
// Size of the chunks a response body is copied in.
inline constexpr std::size_t kCopyChunk = 32 * 1024;

// A request as the connection read it.
struct IncomingRequest {
  std::string Method;
  std::string Target;  // as received: "/path?query" for the usual origin form
  std::string Host;    // the Host header (":authority" for HTTP/2), port included if given
  int Version = 11;    // 10, 11 or 20
  Fields Headers;      // every header but Host, in arrival order
  bool Tls = false;
  std::string PeerAddress;           // "ip:port", "[ipv6]:port", or a socket path
  std::unique_ptr<BodyReader> Body;  // null without a body
  BodyFraming Framing = BodyFraming::kNone;
  std::uint64_t ContentLength = 0;  // with BodyFraming::kLength
  bool WebSocket = false;           // an upgrade to WebSocket
  // Calls `gone` (on the request's connection) if the client goes away while the backend is asked;
  // null when the connection cannot tell.
  std::function<void(std::function<void()> gone)> WatchClient;
  std::function<void()> StopWatching;
  // Whether the client has given up on the request already (an HTTP/2 stream it reset); null when
  // the connection cannot tell without waiting. Such a request is dropped after its match, before
  // anything is asked of the backend.
  std::function<bool()> ClientGone;
};

// How a response body is framed to the client.
enum class BodyMode { kNone, kLength, kStream };

// Writes one response to the client. Implemented by the HTTP/1.1 and HTTP/2 connections.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Status and headers; with kLength, `length` is the body's size. Never waits: the head is held
  // back (copied) and sent with the first body bytes or by Finish, so `fields` may go right after.
  virtual Status WriteHead(unsigned status, const Fields& fields, BodyMode mode,
                           std::uint64_t length) = 0;
  // `last`: these are the last bytes of the body (Finish is then optional).
  virtual boost::asio::awaitable<Status> WriteBody(std::string_view bytes, bool last = false) = 0;
  // Ends the response (sends what is held back). Safe after a last WriteBody.
  virtual boost::asio::awaitable<Status> Finish() = 0;
  // The response cannot be completed: the client must see it broken, not ended.
  virtual void Abort() = 0;
  // Switches the connection to a byte tunnel with `backend` after the backend's 101 answer
  // `head` (HTTP/1.1 only); returns when either side has closed.
  virtual boost::asio::awaitable<void> Tunnel(std::unique_ptr<BackendConnection> backend,
                                              std::string head) = 0;
};

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  struct Options {
    std::shared_ptr<Listener> listener;
    ForwardUrl forwardUrl;
    std::shared_ptr<server::Agent> agentServer;
    logger::Logger logger;
    std::string name;  // written into every log entry
    bool preserveHost = false;
    bool addRuleIdsHeader = false;
    // Client time-outs; tests shorten them. The idle time-out is never below the header one.
    std::chrono::milliseconds headerTimeout = kHeaderTimeout;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
  };

  // `NewProxy`: the proxy serves on `contexts` once Run is called (accepting on the first one).
  static std::shared_ptr<Proxy> NewProxy(Options options, server::IoContexts contexts);
  // The same on one context that any number of threads may run.
  static std::shared_ptr<Proxy> NewProxy(Options options, boost::asio::io_context& io);
  ~Proxy();

  // Logs "[proxy] starting server proxy, listening on <address>" and starts accepting; when
  // serving ends (Stop, or the listener fails) "[proxy] cannot serve http: <reason>" is logged.
  void Run();
  // Logs "[proxy] stopping server proxy", stops accepting, closes idle connections and waits for
  // open requests, at most kShutdownGrace; then closes what is still open ("cannot gracefully
  // shut down the server: ..."). Returns when every connection has ended.
  void Stop();

  // Handles one request.
  boost::asio::awaitable<void> ServeHTTP(IncomingRequest& request, ResponseWriter& response);

  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Connection bookkeeping for the graceful stop.
  class Connection {
   public:
    virtual ~Connection() = default;
    // Closes the connection if it waits for a request; otherwise it ends after its response.
    virtual void CloseIfIdle() = 0;
    // Closes the connection now.
    virtual void CloseNow() = 0;
  };
  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(const std::shared_ptr<Connection>& c);

  // The departure watches of the context that runs `executor`.
  DelayedWatches& WatchesHere(const boost::asio::any_io_executor& executor) const;

  const logger::Logger& Log() const { return logger_; }
  std::chrono::milliseconds HeaderTimeout() const { return headerTimeout_; }
  std::chrono::milliseconds IdleTimeout() const { return idleTimeout_; }

 private:
  Proxy(Options options, server::IoContexts contexts);

  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> ServeConnection(
      boost::asio::generic::stream_protocol::socket socket);
  boost::asio::awaitable<void> AnswerDirectly(IncomingRequest& request, ResponseWriter& response,
                                              libmavlen::Request engineRequest,
                                              libmavlen::Action action, std::uint16_t status,
                                              const std::string& clientAddress);
  boost::asio::awaitable<void> Forward(IncomingRequest& request, ResponseWriter& response,
                                       libmavlen::Request engineRequest, libmavlen::Action action,
                                       const std::string& clientAddress);
  boost::asio::awaitable<void> AnswerError(IncomingRequest& request, ResponseWriter& response,
                                           const ForwardError& error);
  // The idle backend connections of the context that runs `executor`.
  const std::shared_ptr<BackendPool>& PoolHere(const boost::asio::any_io_executor& executor) const;
  // Whether the project collects log entries now; the harvester would drop them otherwise, so
  // none is built.
  bool Logging() const;
  void LogEntry(const std::optional<std::string>& entry);

  // Fixed at construction.
  const std::shared_ptr<Listener> listener_;
  const ForwardUrl forwardUrl_;
  const std::shared_ptr<server::Agent> agentServer_;
  const logger::Logger logger_;
  const LoggingErrorHandler errorHandler_;
  const std::string name_;
  const bool preserveHost_;
  const bool addRuleIdsHeader_;
  const std::chrono::milliseconds headerTimeout_;
  const std::chrono::milliseconds idleTimeout_;
  const std::string serverName_;  // this machine's host name
  server::IoContexts contexts_;   // Next() used by the accept loop only
  std::shared_ptr<boost::asio::ssl::context> backendTls_;
  const BackendTarget targets_[2];   // for plain and for TLS clients
  const std::string targetKeys_[2];  // their BackendTarget::Key
  // Idle backend connections, one pool per context of contexts_.all(): a connection is only ever
  // reused on the context its socket belongs to.
  const std::vector<std::shared_ptr<BackendPool>> pools_;
  // Client departure watches, one queue per context of contexts_.all().
  const std::vector<std::shared_ptr<DelayedWatches>> watches_;
  UnsafeHeaderLog unsafeHeaders_;

  std::atomic<bool> stopping_{false};
  std::unique_ptr<boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>>
      acceptor_;  // on acceptStrand_
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;

  base::Mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;    // Run was called
  bool accepting_ GUARDED_BY(mu_) = false;  // Accept has not ended
};

struct ProxyServiceOptions {
  logger::Logger Logger;
  std::string UserAgent;
  // The `proxies` entries, in list order.
  std::vector<configuration::ProxyConfig> Proxies;
  // The listener of each entry, at the same index; null where it could not be opened (logged
  // and counted at start-up). The service owns them from here on.
  std::vector<std::shared_ptr<Listener>> Listeners;
};

// The proxies as a start-up service: one Proxy per valid `proxies` entry, in list order, on the
// module service's I/O context, using the agents of the module server's registry.
class ProxyService final : public Service {
 public:
  ProxyService(ProxyServiceOptions options, server::ModuleService& modules);
  void Start() override;
  void Stop() override;

 private:
  const ProxyServiceOptions options_;
  server::ModuleService& modules_;
  std::vector<std::shared_ptr<Proxy>> proxies_;
};

}  // namespace agent::proxy
