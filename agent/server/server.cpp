#include "agent/server/server.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::server {

namespace asio = boost::asio;

// An agent being built, and the callers waiting for it.
struct Server::Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Agent> agent;  // guarded by mu; set once
  std::vector<Waiter> waiters;   // guarded by mu
};

namespace {

// "127.0.0.1:10301", "[::1]:10301", or the socket path (empty for an unnamed Unix peer).
std::string EndpointText(const asio::generic::stream_protocol::endpoint& ep) {
  const auto* sa = static_cast<const sockaddr*>(ep.data());
  char text[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
      return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
      return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      const std::size_t offset = offsetof(sockaddr_un, sun_path);
      if (ep.size() <= offset) return "";
      std::string path(un->sun_path, ep.size() - offset);
      if (auto nul = path.find('\0'); nul != std::string::npos && nul > 0) path.resize(nul);
      return path;
    }
    default:
      return "";
  }
}

// Accept failures that pass once other connections end.
bool IsTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

std::shared_ptr<Server> Server::Make(logger::Logger logger, Acceptor listener,
                                     AgentSettings settings, AgentFactory factory) {
  return std::shared_ptr<Server>(
      new Server(std::move(logger), std::move(listener), std::move(settings), std::move(factory)));
}

Server::Server(logger::Logger logger, Acceptor listener, AgentSettings settings,
               AgentFactory factory)
    : log_(logger.Component("server")),
      settings_(std::move(settings)),
      factory_(std::move(factory)),
      // The listener moves onto a strand so that Close, on another thread, never touches it while
      // the accept loop does.
      io_(listener.get_executor()),
      listener_(asio::make_strand(io_)) {
  if (listener.is_open()) {
    boost::system::error_code ec;
    const auto protocol = listener.local_endpoint(ec).protocol();
    listener_.assign(protocol, listener.release(ec), ec);
  }
}

Server::~Server() {
  builders_.stop();
  builders_.join();
}

Server::Lookup Server::Find(const std::string& key) {
  {
    std::shared_lock lock(mu_);
    if (auto it = agents_.find(key); it != agents_.end()) {
      return {it->second.agent, it->second.pending, false};
    }
  }
  std::unique_lock lock(mu_);
  auto [it, inserted] = agents_.try_emplace(key);
  if (inserted) it->second.pending = std::make_shared<Pending>();
  return {it->second.agent, it->second.pending, inserted};
}

std::shared_ptr<Agent> Server::Build(const std::string& key,
                                     const std::shared_ptr<Pending>& pending) {
  std::shared_ptr<Agent> agent = factory_ ? factory_(key) : NewAgent(key, settings_);
  {
    std::unique_lock lock(mu_);
    if (auto it = agents_.find(key); it != agents_.end() && it->second.pending == pending) {
      it->second.agent = agent;
      it->second.pending.reset();
    }
  }
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(pending->mu);
    pending->agent = agent;
    waiters.swap(pending->waiters);
  }
  pending->cv.notify_all();
  for (auto& w : waiters) w(agent);
  return agent;
}

std::shared_ptr<Agent> Server::Wait(const std::shared_ptr<Pending>& pending) {
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->agent != nullptr; });
  return pending->agent;
}

void Server::AsyncWait(const std::shared_ptr<Pending>& pending, Waiter done) {
  std::unique_lock lock(pending->mu);
  if (!pending->agent) {
    pending->waiters.push_back(std::move(done));
    return;
  }
  std::shared_ptr<Agent> agent = pending->agent;
  lock.unlock();
  done(std::move(agent));
}

std::shared_ptr<Agent> Server::GetOrCreateAgent(const std::string& key) {
  Lookup found = Find(key);
  if (found.agent) return found.agent;
  if (found.mine) return Build(key, found.pending);
  return Wait(found.pending);
}

std::shared_ptr<Agent> Server::GetRunningAgent(const std::string& key) {
  std::shared_ptr<Agent> agent = GetOrCreateAgent(key);
  agent->RestartIfStopped();
  return agent;
}

// The built agent of `pending`, resuming the awaiting coroutine on its own executor whichever
// thread built it. A plain function, so that the initiation's lambda is not a temporary of the
// coroutine's co_await expression (GCC 12 destroys such temporaries twice).
asio::awaitable<std::shared_ptr<Agent>> Server::AwaitBuilt(std::shared_ptr<Pending> pending) {
  auto initiation = [pending = std::move(pending)](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    AsyncWait(pending, [executor, h](std::shared_ptr<Agent> agent) {
      asio::post(executor, [h, agent]() mutable { std::move(*h)(std::move(agent)); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::shared_ptr<Agent>)>(
      std::move(initiation), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<CommandAgent>> Server::GetRunningAgentAsync(std::string key) {
  Lookup found = Find(key);
  std::shared_ptr<Agent> agent = std::move(found.agent);
  if (!agent) {
    // Building blocks (persisted rules are restored and compiled), so it runs on the server's
    // own threads; this connection waits without holding its I/O thread.
    if (found.mine) {
      asio::post(builders_, [this, key, pending = found.pending] { Build(key, pending); });
    }
    agent = co_await AwaitBuilt(found.pending);
  }
  agent->RestartIfStopped();
  co_return agent;
}

std::shared_ptr<CommandAgent> Server::FindRunningAgent(const std::string& key) {
  std::shared_ptr<Agent> agent;
  {
    std::shared_lock lock(mu_);
    auto it = agents_.find(key);
    if (it == agents_.end() || !it->second.agent) return nullptr;
    agent = it->second.agent;
  }
  agent->RestartIfStopped();
  return agent;
}

void Server::AddAgent(const std::string& key, std::shared_ptr<Agent> agent) {
  std::unique_lock lock(mu_);
  agents_[key] = Entry{std::move(agent), nullptr};
}

void Server::SetDefaultAgent(const std::string& key) {
  std::shared_ptr<Agent> agent = GetOrCreateAgent(key);
  std::unique_lock lock(mu_);
  defaultAgent_ = std::move(agent);
}

std::shared_ptr<Agent> Server::DefaultAgent() const {
  std::shared_lock lock(mu_);
  return defaultAgent_;
}

std::map<std::string, std::shared_ptr<Agent>> Server::AgentList() const {
  std::map<std::string, std::shared_ptr<Agent>> out;
  std::shared_lock lock(mu_);
  for (const auto& [key, entry] : agents_) {
    if (entry.agent) out.emplace(key, entry.agent);
  }
  return out;
}

void Server::Start() {
  asio::co_spawn(
      listener_.get_executor(), [self = shared_from_this()] { return self->Listen(); },
      asio::detached);
}

asio::awaitable<void> Server::Listen() {
  boost::system::error_code ec;
  log_.Infof("Agent started and listening on {}.", EndpointText(listener_.local_endpoint(ec)));
  // Connections run on the plain I/O executor, not on the listener's strand, so that they spread
  // over every I/O thread.
  for (;;) {
    auto [error, socket] =
        co_await listener_.async_accept(io_, asio::as_tuple(asio::use_awaitable));
    if (error) {
      log_.Errorf("accept error:{}", error.message());
      if (!IsTemporary(error)) co_return;
      // Out of descriptors or memory for a moment (a burst of connections): every open
      // connection keeps being served, and accepting resumes once some have ended.
      asio::steady_timer pause(listener_.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Answers are small and flushed as soon as no further frame is waiting; the module is waiting
    // for them, so they must not sit in the kernel waiting for an acknowledgement (Nagle's
    // algorithm).
    if (const int family = socket.local_endpoint(ec).protocol().family();
        family == AF_INET || family == AF_INET6) {
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    if (log_.Enabled(logger::Level::kDebug)) {
      log_.Debugf("New connection [{}]", EndpointText(socket.remote_endpoint(ec)));
    }
    asio::co_spawn(io_, handleClient(std::move(socket)), asio::detached);
  }
}

asio::awaitable<Status> Server::handleClient(Socket socket) {
  co_return co_await HandleClient(std::move(socket), shared_from_this());
}

void Server::Close() {
  // Closed on the listener's strand, and the two lines are logged there too: the accept loop's
  // completion also runs on that strand, so its error line always comes after them.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  auto closeListener = [this, closed] {
    boost::system::error_code ec;
    listener_.close(ec);
    if (ec) log_.Errorf("Error while stopping agent server {}", ec.message());
    log_.Info("Stopping agent server");
    closed->set_value();
  };
  asio::post(listener_.get_executor(), closeListener);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    log_.Errorf("Error while stopping agent server {}", "the listener's executor is not running");
    log_.Info("Stopping agent server");
  }

  std::unordered_map<std::string, Entry> agents;
  {
    std::unique_lock lock(mu_);
    agents.swap(agents_);
  }
  for (auto& [key, entry] : agents) {
    std::shared_ptr<Agent> agent = entry.agent ? entry.agent : Wait(entry.pending);
    agent->Stop();
  }
}

}  // namespace agent::server
