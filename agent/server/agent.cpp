#include "agent/server/agent.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "agent/client/api.h"
#include "agent/client/client.h"
#include "agent/client/harvester.h"
#include "agent/router/persist.h"
#include "agent/router/router.h"

namespace agent::server {
Agent::Agent(std::shared_ptr<router::ProjectRouter> mainRouter,
             std::shared_ptr<client::Client> agentClient,
             std::shared_ptr<client::Harvester> harvester, std::string id)
    : MainRouter(std::move(mainRouter)),
      AgentClient(std::move(agentClient)),
      Harvester(std::move(harvester)),
      Id(std::move(id)) {}

Agent::~Agent() = default;

boost::asio::awaitable<std::string> Agent::MatchActionFromBytes(std::string request) {
  std::optional<std::string> action =
      co_await MainRouter->AsyncMatchActionFromBytes(request, boost::asio::use_awaitable);
  co_return action ? std::move(*action) : std::string();
}

void Agent::Log(std::string entry) { Harvester->Log(entry); }

void Agent::StartMatch(MatchCall& call, const boost::asio::any_io_executor& /*executor*/) {
  MainRouter->StartMatchActionFromText(call.RequestText, call.Parsed, call);
}

void Agent::RestartIfStopped() {
  if (AgentClient->IsRunning()) return;
  // A frame that found this agent just before shutdown must not start it again afterwards.
  base::MutexLock lock(mu_);
  if (!stopped_) AgentClient->Run(false);
}

void Agent::Stop() {
  base::MutexLock lock(mu_);
  stopped_ = true;
  AgentClient->Stop();
  Harvester->Stop();
}

std::shared_ptr<Agent> NewAgent(const std::string& key, const AgentSettings& settings) {
  // The key comes from the network; ProjectDataDir keeps it one path component inside the data
  // directory whatever bytes it holds.
  std::string persistDataDir = router::ProjectDataDir(settings.DataDirectory, key);

  // The client's own limits (time-out, answer size, CA file) keep their defaults.
  client::ApiOptions options;
  options.Token = key;
  options.Host = settings.ApiHost;
  options.UserAgent = settings.UserAgent;
  options.Debug = settings.Debug;
  options.ConfigString = settings.ConfigString;
  options.Transport = settings.Transport;
  auto api = std::make_shared<client::Api>(std::move(options));

  std::shared_ptr<router::ProjectRouter> mainRouter =
      router::ProjectRouter::NewRouter(key, std::move(persistDataDir), settings.Persist,
                                       settings.Cache, settings.Logger, settings.PersistKey);

  auto harvester =
      client::NewHarvester(settings.InstanceName, /*misconfigured=*/false, settings.Logger, api,
                           /*logging=*/false, settings.Background);
  auto loop = client::New({
      .InstanceName = settings.InstanceName,
      .Misconfigured = false,
      .Logger = settings.Logger,
      .ClientApi = api,
      .Router = mainRouter,
      .Harvester = harvester,
      .ConfigLogging = settings.ConfigLogging,
      .ConfigLive = settings.ConfigLive,
      .Executor = settings.Background,
  });

  harvester->Run();
  loop->Run(/*wait=*/false);
  return std::make_shared<Agent>(std::move(mainRouter), std::move(loop), std::move(harvester), key);
}

}  // namespace agent::server
