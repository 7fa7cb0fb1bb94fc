#pragma once

// The services the agent runs once its listeners are open, and the order in which they start and
// stop. Start-up starts them after the listeners are mapped; shutdown stops them on the main
// thread after a termination signal.
//
//   start: module server (with its accept loop and the configured agents), proxies in list
//          order, metrics endpoint
//   stop:  proxies in list order, module server, signal delivery, metrics endpoint
//
// A new service implements Service and is added in AttachServices (services.cpp), under the stage
// that fixes its place in both orders.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/service.h"

namespace agent {

struct Listeners;
namespace configuration {
struct Config;
}

enum class Stage { kModuleServer, kProxy, kMetrics };

class Services {
 public:
  // Services of one stage start and stop in the order they were added.
  void Add(Stage stage, std::unique_ptr<Service> service);

  void StartAll();
  // Stops in shutdown order; `stop_signals` runs between the module server and the metrics
  // endpoint.
  void StopAll(const std::function<void()>& stop_signals);

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    Stage stage;
    std::unique_ptr<Service> service;
  };
  void ForStage(Stage stage, void (Service::*op)());
  std::vector<Entry> entries_;
};

// Everything the services need from start-up.
struct StartupContext {
  const configuration::Config& Config;
  const std::string& ConfigString;
  const std::string& UserAgent;
  // Opened by MapListeners; each listener moves to the service that serves on it.
  agent::Listeners& Listeners;
};

// Builds the services for this configuration; each service is added where its stage says and
// takes its listener out of `context.Listeners`. The module listener must be open.
Services AttachServices(const StartupContext& context);

}  // namespace agent
