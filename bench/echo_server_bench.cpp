// Baseline for the module protocol load test: a server that speaks the module framing through
// the agent's own connection handler but answers every match with a fixed 150-byte action,
// without any engine work. Its throughput is the transport's limit on this machine.
//
//   echo_server_bench --listen 127.0.0.1:10399 [--threads 2]
//   echo_server_bench --listen /tmp/echo.sock
//
// Runs until SIGINT or SIGTERM.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/host_port.h"
#include "agent/server/connection.h"

namespace {

namespace asio = boost::asio;
using agent::server::Acceptor;
using agent::server::CommandAgent;

// 150 bytes, shaped like a redirect action.
const std::string kAction = [] {
  std::string a =
      R"({"status_code_update":{"status_code":301,"on_response_status_codes":[],"fallback_status_code":null,"rule_id":"r1"},"header_filters":[],"pad":")";
  // The prefix is 142 bytes, so 6 pad bytes go in and 2 are kept for the closing quote and brace.
  // A prefix over 148 bytes would make this unsigned subtraction wrap.
  a += std::string(150 - a.size() - 2, 'x');
  a += "\"}";
  return a;
}();

class FixedAgent : public CommandAgent {
 public:
  asio::awaitable<std::string> MatchActionFromBytes(std::string) override { co_return kAction; }
  void Log(std::string) override {}
};

// Hands the same agent to every caller, whatever the argument, so all connections share one
// instance.
class FixedLookup : public agent::server::AgentLookup {
 public:
  asio::awaitable<std::shared_ptr<CommandAgent>> GetRunningAgentAsync(std::string) override {
    co_return agent_;
  }

 private:
  std::shared_ptr<CommandAgent> agent_ = std::make_shared<FixedAgent>();
};

asio::awaitable<void> AcceptLoop(Acceptor& acceptor, std::shared_ptr<FixedLookup> lookup) {
  for (;;) {
    // as_tuple delivers the error as a value instead of throwing it, so a failed accept simply
    // ends the loop.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code ignored;
    // The acceptor is generic over socket families, so the family is looked up at run time:
    // TCP_NODELAY applies only to TCP, where it stops small answers being held back.
    if (acceptor.local_endpoint(ignored).protocol().family() != AF_UNIX) {
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    // Each connection runs as its own coroutine, which takes over the socket, so the loop goes
    // straight back to accepting.
    asio::co_spawn(acceptor.get_executor(), agent::server::HandleClient(std::move(socket), lookup),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  int threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen") listen = argv[i + 1];
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
  }
  if (listen.empty()) {
    std::cerr << "usage: echo_server_bench --listen ADDR [--threads N]\n";
    return 2;
  }
  asio::io_context io(threads);
  Acceptor acceptor(io);
  if (listen[0] == '/') {
    ::unlink(listen.c_str());
    // Binding fails if the path already exists, hence the unlink first. This constructor opens,
    // binds and listens, and throws on failure.
    acceptor = Acceptor(io, asio::generic::stream_protocol::endpoint(
                                asio::local::stream_protocol::endpoint(listen)));
  } else {
    auto hp = agent::SplitHostPort(listen);
    if (!hp) {
      std::cerr << hp.error().text() << "\n";
      return 2;
    }
    asio::ip::tcp::resolver resolver(io);
    // Only the first address is used; resolve throws on failure.
    auto ep = *resolver.resolve(hp->Host, hp->Port).begin();
    acceptor = Acceptor(io, asio::generic::stream_protocol::endpoint(ep.endpoint()));
  }
  asio::co_spawn(io, AcceptLoop(acceptor, std::make_shared<FixedLookup>()), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping makes run() return in all threads without waiting for open connections to finish.
  signals.async_wait([&](auto, int) { io.stop(); });
  std::fprintf(stderr, "echo server listening on %s (%d threads, %zu-byte action)\n",
               listen.c_str(), threads, kAction.size());
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread is a worker too: --threads 2 makes one pool thread.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
