/*
 * Builds the agent's services from the start-up context and takes them through their start and
 * stop stages. AttachServices adds the module server, then the proxies if some are configured and
 * the metrics endpoint if its listener is open. The entries own the services; the later two also
 * reach the module service by reference. StartAll and StopAll scan the entries once per stage, so
 * the order of stages is fixed there and not by the order of adding.
 */
#include "agent/services.h"

#include "agent/configuration/configuration.h"
#include "agent/listener.h"
#include "agent/metrics/service.h"
#include "agent/proxy/proxy.h"
#include "agent/server/module_service.h"

namespace agent {

void Services::Add(Stage stage, std::unique_ptr<Service> service) {
  entries_.push_back({stage, std::move(service)});
}

// Calls `op` on the entries of one stage in list order, and does nothing when the stage has none.
void Services::ForStage(Stage stage, void (Service::*op)()) {
  for (auto& e : entries_) {
    if (e.stage == stage) (e.service.get()->*op)();
  }
}

void Services::StartAll() {
  ForStage(Stage::kModuleServer, &Service::Start);
  ForStage(Stage::kProxy, &Service::Start);
  ForStage(Stage::kMetrics, &Service::Start);
}

// Not the reverse of StartAll: proxies depend on the module server and stop before it, while
// metrics keep running until `stop_signals` has returned.
void Services::StopAll(const std::function<void()>& stop_signals) {
  ForStage(Stage::kProxy, &Service::Stop);
  ForStage(Stage::kModuleServer, &Service::Stop);
  stop_signals();
  ForStage(Stage::kMetrics, &Service::Stop);
}

namespace {

// The settings every agent of the module server is built with; the module service adds its
// threads and transport.
server::AgentSettings AgentSettingsFor(const StartupContext& context) {
  const configuration::Config& config = context.Config;
  return {
      .ApiHost = config.Host,
      .Debug = config.Debug,
      .UserAgent = context.UserAgent,
      .Logger = config.Logger,
      .DataDirectory = config.Datadir,
      .Persist = config.Persist,
      .Cache = config.Cache,
      .InstanceName = config.InstanceName,
      .ConfigString = context.ConfigString,
      .ConfigLogging = config.Logging,
      .ConfigLive = config.TestMode,
      .PersistKey = config.PersistKey,
      .Background = {},
      .Transport = nullptr,
      .MaxUnconfiguredProjects = config.MaxUnconfiguredProjects,
  };
}

}  // namespace

Services AttachServices(const StartupContext& context) {
  const configuration::Config& config = context.Config;
  Listeners& listeners = context.Listeners;
  Services services;
  auto module = std::make_unique<server::ModuleService>(server::ModuleServiceOptions{
      .Logger = config.Logger,
      .Listener = std::move(listeners.Module),
      .Agents = AgentSettingsFor(context),
      .ProjectKeys = config.ProjectKeys,
  });
  // Bound before the move below empties `module`. Moving the pointer, or returning `services`,
  // leaves the object at its address, so the reference holds as long as the entry does.
  server::ModuleService& moduleService = *module;  // owned by `services` from here on
  services.Add(Stage::kModuleServer, std::move(module));
  // Proxies serve on the module service's I/O threads and use its registry; they stop first.
  if (!config.Proxies.empty()) {
    services.Add(Stage::kProxy, std::make_unique<proxy::ProxyService>(
                                    proxy::ProxyServiceOptions{
                                        .Logger = config.Logger,
                                        .UserAgent = context.UserAgent,
                                        .Proxies = config.Proxies,
                                        .Listeners = std::move(listeners.Proxies),
                                    },
                                    moduleService));
  }
  if (listeners.Metrics) {
    // Metrics get a function, so the server is looked up when it is called and not here, before
    // the module service has started.
    services.Add(Stage::kMetrics, std::make_unique<metrics::MetricsService>(
                                      config.Logger, std::move(listeners.Metrics),
                                      [&moduleService] { return moduleService.server(); }));
  }
  return services;
}

}  // namespace agent
