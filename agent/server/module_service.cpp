#include "agent/server/module_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include "agent/configuration/configuration.h"
#include "agent/libmavlen/logger.h"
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

ModuleService::ModuleService(const StartupContext& context)
    : config_(context.Config), configString_(context.ConfigString), userAgent_(context.UserAgent) {}

ModuleService::~ModuleService() { Stop(); }

void ModuleService::Start() {
  const configuration::Config& config = config_;
  AgentSettings settings;
  settings.ApiHost = config.Host;
  settings.Debug = config.Debug;
  settings.UserAgent = userAgent_;
  settings.Logger = config.Logger;
  settings.DataDirectory = config.Datadir;
  settings.Persist = config.Persist;
  settings.Cache = config.Cache;
  settings.InstanceName = config.InstanceName;
  settings.ConfigString = configString_;
  settings.ConfigLogging = config.Logging;
  settings.ConfigLive = config.TestMode;
  settings.PersistKey = config.PersistKey;
  settings.Background = background_.get_executor();

  server_ = Server::Make(config.Logger, AdoptListener(io_, *config.Listener, config.Logger),
                         std::move(settings));
  libmavlen::InitLogCallback(config.Logger);
  server_->Start();
  for (int i = 0; i < kIoThreads; ++i) ioThreads_.emplace_back([this] { io_.run(); });
  for (const std::string& key : config.ProjectKeys) server_->GetOrCreateAgent(key);
}

void ModuleService::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (server_) server_->Close();
  io_.stop();
  for (auto& t : ioThreads_) t.join();
  ioThreads_.clear();
  background_.stop();
  background_.join();
}

}  // namespace agent::server
