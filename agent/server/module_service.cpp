#include "agent/server/module_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>

#include "agent/client/http_transport.h"

#include "agent/libmavlen/logger.h"
#include "agent/libmavlen/router.h"
#include "agent/listener.h"
#include "agent/server/server.h"

namespace agent::server {

namespace asio = boost::asio;

namespace {

// Adopts the module listener into `io` through a descriptor of its own.
Acceptor AdoptListener(asio::io_context& io, const Listener& listener, const logger::Logger& log) {
  Acceptor acceptor(io);
  Result<int> fd = listener.TakeFd();
  if (!fd) {
    log.Errorf("[server] accept error:{}", fd.error().text());
    return acceptor;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  acceptor.assign(asio::generic::stream_protocol(ss.ss_family, SOCK_STREAM), *fd, ec);
  if (ec) {
    ::close(*fd);
    log.Errorf("[server] accept error:{}", ec.message());
  }
  return acceptor;
}

}  // namespace

namespace {

std::vector<std::unique_ptr<asio::io_context>> MakeContexts() {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < ModuleService::kIoThreads; ++i) {
    out.push_back(std::make_unique<asio::io_context>(1));
  }
  return out;
}

std::vector<asio::io_context*> Pointers(const std::vector<std::unique_ptr<asio::io_context>>& v) {
  std::vector<asio::io_context*> out;
  for (const auto& io : v) out.push_back(io.get());
  return out;
}

}  // namespace

ModuleService::ModuleService(ModuleServiceOptions options)
    : options_(std::move(options)),
      ios_(MakeContexts()),
      contexts_(IoContexts::PerThread(Pointers(ios_))) {}

ModuleService::~ModuleService() { Stop(); }

void ModuleService::Start() {
  AgentSettings settings = options_.Agents;
  settings.Background = background_.get_executor();
  transport_ = client::HttpTransport::Create();
  settings.Transport = transport_;
  const logger::Logger& log = options_.Logger;
  // The accept loop runs on the first context; each connection on the context it is accepted onto.
  server_ = Server::Create(log, AdoptListener(*ios_.front(), *options_.Listener, log),
                           std::move(settings), nullptr, contexts_);
  libmavlen::InitLogCallback(log);
  server_->Start();
  for (auto& io : ios_) {
    work_.push_back(asio::make_work_guard(*io));
    ioThreads_.emplace_back([this, &io = *io] {
      {
        // Matches started by this thread's handlers wake a router's worker once per round.
        libmavlen::DeferredWakes wakes(io.get_executor());
        io.run();
      }
      base::MutexLock lock(ioMu_);
      ++ioEnded_;
      ioDone_.notify_all();
    });
  }
  for (const std::string& key : options_.ProjectKeys) server_->GetOrCreateAgent(key);
}

void ModuleService::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (server_) server_->Close();
  // The accept loop's own descriptor is closed by Close; this is the last one of the socket.
  options_.Listener.reset();
  // Updates and flushes waiting on the API resume at once with a cancelled transfer.
  if (transport_) transport_->Shutdown();

  // The I/O threads run out of work once the accept loop and the connections have ended (Close
  // shut them down). A connection stuck elsewhere is not waited for beyond kIoDrainTime.
  work_.clear();
  {
    base::UniqueLock lock(ioMu_);
    auto drained = [&]() REQUIRES(ioMu_) { return ioEnded_ == ioThreads_.size(); };
    if (!ioDone_.wait_for(lock.native(), kIoDrainTime, drained)) {
      for (auto& io : ios_) io->stop();
    }
  }
  for (auto& t : ioThreads_) t.join();
  ioThreads_.clear();
  // Without stop(): the work still queued (an update finishing after its cancelled call) runs to
  // its end, and nothing new is started (every ticker is stopped).
  background_.join();
  // The last references to the agents go with the server: their routers' workers end here.
  server_.reset();
}

}  // namespace agent::server
