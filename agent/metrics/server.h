#pragma once

// The metrics endpoint's HTTP server: answers every request, whatever its method and path, with
// the statistics of every agent in the module server's registry.
//
//   auto metrics = metrics::Server::Create(logger, listener, agentServer, io.get_executor());
//   metrics->Run();    // "[metrics] starting server, listening on <address>"; serves on `io`
//   ...
//   metrics->Stop();   // "[metrics] stopping server"; at most ShutdownGrace for open requests
//
// HTTP/1.1 with keep-alive on Boost.Beast, over the TCP or Unix-domain metrics listener (never
// TLS). The answer is the JSON array of project.h ("application/json"), or a text exposition
// format when the Accept header asks for one (exposition.h). Request bodies are read and
// discarded as they arrive, never kept whole: up to kMaxDrainedBody bytes, after which the
// answer closes the connection. Slow clients are bounded: HeaderTimeout to send a request's
// headers, IdleTimeout between keep-alive requests, WriteTimeout to take an answer.
//
// Threads. Every connection and the accept loop run on one strand of the executor given to
// Create, so the server's own state needs no lock. Serving a request copies the registry's agent
// pointers under its shared lock, then reads each agent's counters (atomics, or locks held for a
// copy by their owners): no match ever waits on the endpoint for longer than that. Run, Stop and
// ServeHTTP may be called from any thread; Stop must not be called on the executor's threads,
// and the executor must run until Stop has returned.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agent/logger/logger.h"
#include "agent/metrics/project.h"
#include "agent/metrics/registry.h"
#include "agent/result.h"

namespace agent {
class Listener;
}
namespace agent::server {
class Server;
}

namespace agent::metrics {

using Response = boost::beast::http::response<boost::beast::http::string_body>;
using RequestHeader = boost::beast::http::request_header<>;

struct ServerOptions {
  std::chrono::steady_clock::duration HeaderTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration IdleTimeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration ShutdownGrace = std::chrono::seconds(5);
  // Where the process-wide metrics are read; null: metrics::Process().
  const ProcessMetrics* Process = nullptr;
  // Encodes the JSON answer; null: EncodeJson. Tests substitute one that fails.
  std::function<Result<std::string>(const std::vector<ProjectStatistic>&)> EncodeJson;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Bytes of a request body read and thrown away before the answer; a longer body makes the
  // answer close the connection.
  static constexpr std::size_t kMaxDrainedBody = 256 * 1024;
  // Largest request head (request line and header fields) accepted; larger ones get 431.
  static constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

  // `listener` is the metrics listener; `agentServer` the module server whose registry is
  // reported. Neither may be null.
  static std::shared_ptr<Server> Create(logger::Logger logger, std::shared_ptr<Listener> listener,
                                        std::shared_ptr<server::Server> agentServer,
                                        boost::asio::any_io_executor executor,
                                        ServerOptions options = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "[metrics] starting server, listening on <address>" and starts accepting as a task of
  // its own; returns at once. When serving ends, for whatever reason, logs "[metrics] cannot
  // serve http: <reason>" at error level ("http: Server closed" after Stop). A shortage of
  // descriptors or memory only pauses accepting for 100 ms ("[metrics] accept error: <error>;
  // retrying in 100ms"). Call once, with the executor running.
  void Run();

  // Logs "[metrics] stopping server", stops accepting, closes the connections that wait for a
  // request and lets the others finish their current request (answered with "Connection:
  // close") for at most ShutdownGrace; then closes what is left and logs "[metrics] cannot
  // gracefully shut down the server: context deadline exceeded". Only the first line when Run
  // was never called. Returns when every connection has ended. Call once.
  void Stop();

  // The answer to `request`, for any method and path: "Content-Type" for the negotiated format,
  // status 200 and the statistics; status 500 and an empty body (logged "[metrics] cannot
  // serialize metrics: <error>") when they cannot be encoded.
  void ServeHTTP(Response& response, const RequestHeader& request) const;

  // The statistics of every registered agent, in project key order.
  std::vector<ProjectStatistic> Collect() const;

 private:
  struct Connection;
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

  Server(logger::Logger logger, std::shared_ptr<Listener> listener,
         std::shared_ptr<server::Server> agentServer, boost::asio::any_io_executor executor,
         ServerOptions options);

  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(std::shared_ptr<Connection> connection);
  // Runs on the strand.
  void BeginShutdown();
  void CloseAll();
  void Forget(const std::shared_ptr<Connection>& connection);
  // Fulfils drained_ once stopping, with the accept loop and every connection ended.
  void CheckDrained();

  // Fixed at construction.
  const logger::Logger log_;  // component "[metrics]"
  const std::shared_ptr<Listener> listener_;
  const std::shared_ptr<server::Server> agentServer_;
  const ServerOptions options_;
  const ProcessMetrics& process_;
  const boost::asio::strand<boost::asio::any_io_executor> strand_;

  // Used on strand_ only.
  std::optional<Acceptor> acceptor_;
  std::list<std::shared_ptr<Connection>> connections_;
  bool running_ = false;
  bool accepting_ = false;  // the accept loop runs
  bool stopping_ = false;
  std::optional<std::promise<void>> drained_;  // fulfilled by CheckDrained
};

}  // namespace agent::metrics
