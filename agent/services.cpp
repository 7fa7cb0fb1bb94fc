#include "agent/services.h"

#include "agent/configuration/configuration.h"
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
  // The metrics endpoint when config.MetricsListener is set (Stage::kMetrics) is added here as it
  // is built.
  Services services;
  auto modules = std::make_unique<server::ModuleService>(context);
  server::ModuleService& moduleService = *modules;
  services.Add(Stage::kModuleServer, std::move(modules));
  // Proxies serve on the module service's I/O threads and use its registry; they stop first.
  if (!context.Config.Proxies.empty()) {
    services.Add(Stage::kProxy, std::make_unique<proxy::ProxyService>(context, moduleService));
  }
  return services;
}

}  // namespace agent
