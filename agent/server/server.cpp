#include "agent/server/server.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <unordered_set>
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

#include "agent/logger/task_end.h"
#include "agent/router/router.h"

namespace agent::server {

namespace asio = boost::asio;

// An agent being built, and the callers waiting for it.
struct Server::Pending {
  base::Mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Agent> agent GUARDED_BY(mu);  // set once
  std::vector<Waiter> waiters GUARDED_BY(mu);
};

// The open module connections, so that Close can end them. A connection leaves the set before
// its socket is closed, so Close never touches a descriptor that has been reused.
class Server::Connections {
 public:
  // False once Close has begun: the connection is not served.
  bool Add(int fd) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    fds_.insert(fd);
    return true;
  }
  void Remove(int fd) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    fds_.erase(fd);
  }
  // Shuts every connection down: its pending read ends, and its task with it.
  void ShutdownAll() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    closed_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  base::Mutex mu_;
  std::unordered_set<int> fds_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

namespace {

// Answers for project keys past the limit of unconfigured keys: the action of a project without
// rules, through a router that shares the one pool of routers without rules; log entries are
// dropped.
class StandInAgent final : public CommandAgent {
 public:
  explicit StandInAgent(const logger::Logger& log)
      : router_(router::ProjectRouter::NewRouter("", "", /*persist=*/false, 0, log)) {}

  asio::awaitable<std::string> MatchActionFromBytes(std::string request) override {
    std::optional<std::string> action =
        co_await router_->AsyncMatchActionFromBytes(request, asio::use_awaitable);
    co_return action ? std::move(*action) : std::string();
  }
  void StartMatch(MatchCall& call, const asio::any_io_executor& /*executor*/) override {
    router_->StartMatchActionFromText(call.RequestText, call.Parsed, call);
  }
  void Log(std::string /*entry*/) override {}

 private:
  const std::unique_ptr<router::ProjectRouter> router_;
};

constexpr std::chrono::minutes kLimitWarningPeriod{1};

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

std::shared_ptr<Server> Server::Create(logger::Logger logger, Acceptor listener,
                                       AgentSettings settings, AgentFactory factory,
                                       std::optional<IoContexts> connections) {
  return std::shared_ptr<Server>(new Server(std::move(logger), std::move(listener),
                                            std::move(settings), std::move(factory),
                                            std::move(connections)));
}

Server::Server(logger::Logger logger, Acceptor listener, AgentSettings settings,
               AgentFactory factory, std::optional<IoContexts> connections)
    : log_(logger.Component("server")),
      settings_(std::move(settings)),
      factory_(std::move(factory)),
      // The listener moves onto a strand so that Close, on another thread, never touches it while
      // the accept loop does.
      io_(listener.get_executor()),
      listener_(asio::make_strand(io_)),
      contexts_(std::move(connections)),
      standIn_(std::make_shared<StandInAgent>(logger)),
      connections_(std::make_unique<Connections>()) {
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

Server::Lookup Server::Find(const std::string& key, bool fromFrame) {
  {
    base::ReaderLock lock(mu_);
    if (auto it = agents_.find(key); it != agents_.end()) {
      return {it->second.agent, it->second.pending};
    }
  }
  base::WriterLock lock(mu_);
  if (auto it = agents_.find(key); it != agents_.end()) {
    return {it->second.agent, it->second.pending};
  }
  Lookup out;
  if (closing_) {
    out.closing = true;
    return out;
  }
  if (fromFrame && unconfigured_ >= settings_.MaxUnconfiguredProjects) {
    out.limited = true;
    return out;
  }
  if (fromFrame) ++unconfigured_;
  ++building_;
  Entry& entry = agents_[key];
  entry.pending = std::make_shared<Pending>();
  out.pending = entry.pending;
  out.mine = true;
  return out;
}

void Server::WarnLimited() {
  limitedFrames_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = lastLimitWarning_.load();
  const std::int64_t period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLimitWarningPeriod).count();
  if (last != 0 && now - last < period) return;
  if (!lastLimitWarning_.compare_exchange_strong(last, now)) return;  // another thread warns
  log_.Warnf(
      "{} project keys unknown to the configuration have agents, the most "
      "max_unconfigured_projects "
      "allows: frames for other new keys get the empty action ({} such frames since the last "
      "warning).",
      settings_.MaxUnconfiguredProjects, limitedFrames_.exchange(0));
}

std::uint64_t Server::UnconfiguredAgents() const {
  base::ReaderLock lock(mu_);
  return unconfigured_;
}

std::shared_ptr<Agent> Server::Build(const std::string& key,
                                     const std::shared_ptr<Pending>& pending) {
  std::shared_ptr<Agent> agent = factory_ ? factory_(key) : NewAgent(key, settings_);
  {
    base::WriterLock lock(mu_);
    if (auto it = agents_.find(key); it != agents_.end() && it->second.pending == pending) {
      it->second.agent = agent;
      it->second.pending.reset();
    }
    --building_;
  }
  built_.notify_all();
  std::vector<Waiter> waiters;
  {
    base::MutexLock lock(pending->mu);
    pending->agent = agent;
    waiters.swap(pending->waiters);
  }
  pending->cv.notify_all();
  for (auto& w : waiters) w(agent);
  return agent;
}

std::shared_ptr<Agent> Server::Wait(const std::shared_ptr<Pending>& pending) {
  base::UniqueLock lock(pending->mu);
  pending->cv.wait(lock.native(),
                   [&]() REQUIRES(pending->mu) { return pending->agent != nullptr; });
  return pending->agent;
}

void Server::AsyncWait(const std::shared_ptr<Pending>& pending, Waiter done) {
  base::UniqueLock lock(pending->mu);
  if (!pending->agent) {
    pending->waiters.push_back(std::move(done));
    return;
  }
  std::shared_ptr<Agent> agent = pending->agent;
  lock.unlock();
  done(std::move(agent));
}

std::shared_ptr<Agent> Server::GetOrCreateAgent(const std::string& key) {
  Lookup found = Find(key, /*fromFrame=*/false);
  if (found.agent) return found.agent;
  if (found.closing) return nullptr;
  if (found.mine) return Build(key, found.pending);
  return Wait(found.pending);
}

std::shared_ptr<Agent> Server::GetRunningAgent(const std::string& key) {
  std::shared_ptr<Agent> agent = GetOrCreateAgent(key);
  if (agent) agent->RestartIfStopped();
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
      asio::post(executor, [h, agent]() mutable { std::move (*h)(std::move(agent)); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::shared_ptr<Agent>)>(
      std::move(initiation), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<CommandAgent>> Server::GetRunningAgentAsync(std::string key) {
  Lookup found = Find(key, /*fromFrame=*/true);
  if (found.closing) co_return nullptr;
  if (found.limited) {
    WarnLimited();
    co_return standIn_;
  }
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
    base::ReaderLock lock(mu_);
    auto it = agents_.find(key);
    if (it == agents_.end() || !it->second.agent) return nullptr;
    agent = it->second.agent;
  }
  agent->RestartIfStopped();
  return agent;
}

void Server::AddAgent(const std::string& key, std::shared_ptr<Agent> agent) {
  base::WriterLock lock(mu_);
  agents_[key] = Entry{std::move(agent), nullptr};
}

void Server::SetDefaultAgent(const std::string& key) {
  std::shared_ptr<Agent> agent = GetOrCreateAgent(key);
  if (!agent) return;
  base::WriterLock lock(mu_);
  defaultAgent_ = std::move(agent);
}

std::shared_ptr<Agent> Server::DefaultAgent() const {
  base::ReaderLock lock(mu_);
  return defaultAgent_;
}

std::map<std::string, std::shared_ptr<Agent>> Server::AgentList() const {
  std::map<std::string, std::shared_ptr<Agent>> out;
  base::ReaderLock lock(mu_);
  for (const auto& [key, entry] : agents_) {
    if (entry.agent) out.emplace(key, entry.agent);
  }
  return out;
}

void Server::Start() {
  asio::co_spawn(
      listener_.get_executor(), [self = shared_from_this()] { return self->Listen(); },
      logger::LogTaskEnd(log_, "accept loop"));
}

// Not inlined into Listen: GCC 12 turned the optional's test into a call of Next on an empty
// optional when this choice was written inside the coroutine.
__attribute__((noinline)) asio::any_io_executor Server::ConnectionExecutor() {
  if (contexts_) return contexts_->Next();
  return io_;
}

asio::awaitable<void> Server::Listen() {
  boost::system::error_code ec;
  log_.Infof("Agent started and listening on {}.", EndpointText(listener_.local_endpoint(ec)));
  // Connections run on the plain I/O executor, not on the listener's strand, so that they spread
  // over every I/O thread; with per-thread contexts each is accepted straight onto one of them and
  // stays there.
  for (;;) {
    auto [error, socket] =
        co_await listener_.async_accept(ConnectionExecutor(), asio::as_tuple(asio::use_awaitable));
    if (error) {
      // Close ends the loop by closing the listener under a pending accept: an orderly end.
      bool closing;
      {
        base::ReaderLock lock(mu_);
        closing = closing_;
      }
      log_.Logf(closing ? logger::Level::kInfo : logger::Level::kError, "accept error:{}",
                error.message());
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
    const asio::any_io_executor connectionExecutor = socket.get_executor();
    asio::co_spawn(connectionExecutor, handleClient(std::move(socket)),
                   logger::LogTaskEnd(log_, "connection"));
  }
}

asio::awaitable<Status> Server::handleClient(Socket socket) {
  const int fd = socket.native_handle();
  if (!connections_->Add(fd)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return Error("the agent server is stopping");
  }
  std::shared_ptr<Server> self = shared_from_this();
  std::function<void()> beforeClose = [self, fd] { self->connections_->Remove(fd); };
  co_return co_await ServeConnection(std::move(socket), self, std::move(beforeClose));
}

void Server::Close() {
  // From here on no agent is created (so none is created after the line below is logged).
  {
    base::WriterLock lock(mu_);
    closing_ = true;
  }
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

  // Connections end at their pending read.
  connections_->ShutdownAll();

  // Agents whose build had begun are published before the registry is emptied, so that they
  // are stopped with the others rather than left running.
  std::unordered_map<std::string, Entry> agents;
  {
    base::WriterLock lock(mu_);
    // The wait releases and takes mu_ again; the analysis does not follow that.
    built_.wait(mu_, [&]() REQUIRES(mu_) { return building_ == 0; });
    agents.swap(agents_);
  }
  for (auto& [key, entry] : agents) {
    if (entry.agent) entry.agent->Stop();
  }
  // Nothing is posted to the builders any more; their threads end here, not at exit.
  builders_.join();
}

}  // namespace agent::server
