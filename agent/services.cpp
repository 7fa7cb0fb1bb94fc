#include "agent/services.h"

#include "agent/configuration/configuration.h"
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
  // One reverse proxy per proxy entry (Stage::kProxy) and the metrics endpoint when
  // config.MetricsListener is set (Stage::kMetrics) are added here as they are built.
  Services services;
  services.Add(Stage::kModuleServer, std::make_unique<server::ModuleService>(context));
  return services;
}

}  // namespace agent
