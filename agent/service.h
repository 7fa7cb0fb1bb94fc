#pragma once

// `Service`: what start-up runs once the listeners are open (module server, proxies, metrics
// endpoint). The interface sits below both the services and the start-up sequence that orders
// them (agent/services.h), so that a service never depends on that sequence.

namespace agent {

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

}  // namespace agent
