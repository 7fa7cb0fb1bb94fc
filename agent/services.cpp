#include "agent/services.h"

#include "agent/configuration/configuration.h"
#include "agent/metrics/service.h"
#include "agent/proxy/proxy.h"
#include "agent/server/module_service.h"

namespace agent {

void Services::Add(Stage stage, std::unique_ptr<Service> service) {
  entries_.push_back({stage, std::move(service)});
}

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

void Services::StopAll(const std::function<void()>& stop_signals) {
  ForStage(Stage::kProxy, &Service::Stop);
  ForStage(Stage::kModuleServer, &Service::Stop);
  stop_signals();
  ForStage(Stage::kMetrics, &Service::Stop);
}

Services AttachServices(const StartupContext& context) {
  Services services;
  auto module = std::make_unique<server::ModuleService>(context);
  server::ModuleService& moduleService = *module;  // owned by `services` from here on
  services.Add(Stage::kModuleServer, std::move(module));
  // Proxies serve on the module service's I/O threads and use its registry; they stop first.
  if (!context.Config.Proxies.empty()) {
    services.Add(Stage::kProxy, std::make_unique<proxy::ProxyService>(context, moduleService));
  }
  if (context.Config.MetricsListener) {
    services.Add(Stage::kMetrics, std::make_unique<metrics::MetricsService>(
                                      context.Config.Logger, context.Config.MetricsListener,
                                      [&moduleService] { return moduleService.server(); }));
  }
  return services;
}

}  // namespace agent
