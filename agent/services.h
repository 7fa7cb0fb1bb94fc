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

namespace agent {

namespace configuration {
struct Config;
}

class Service {
 public:
  virtual ~Service() = default;
  // Starts serving and returns; the work runs on the service's own tasks. A service that cannot
  // start logs why and stays stopped (Stop is still called).
  virtual void Start() = 0;
  // Stops serving and returns when the service's tasks have ended (a proxy allows its open
  // requests a grace period). Called once, on the main thread.
  virtual void Stop() = 0;
};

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

// Everything a service needs from start-up. The configuration's listener slots are filled.
struct StartupContext {
  configuration::Config& Config;
  const std::string& ConfigString;
  const std::string& UserAgent;
};

// Builds the services for this configuration; each service is added where its stage says.
Services AttachServices(const StartupContext& context);

}  // namespace agent
