/*
 * Counts process-wide events in independent atomics, which Read copies one by one into a plain
 * ProcessSnapshot.
 */
#include "agent/metrics/registry.h"

namespace agent::metrics {

void ProcessMetrics::ProxyRequestServed(int status) {
  // 302 gives 302 / 100 - 1 = 2, the 3xx slot.
  int index = status / 100 - 1;
  // Must precede the indexing: 700 would give 6, past the array's end.
  if (status < 100 || status > 599) index = kStatusClasses - 1;
  proxyRequests_[static_cast<std::size_t>(index)].fetch_add(1, std::memory_order_relaxed);
}

ProcessSnapshot ProcessMetrics::Read() const {
  ProcessSnapshot s;
  s.ModuleConnectionsOpen = connectionsOpen_.load(std::memory_order_relaxed);
  s.ModuleFramesServed = framesServed_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < proxyRequests_.size(); ++i) {
    s.ProxyRequests[i] = proxyRequests_[i].load(std::memory_order_relaxed);
  }
  s.LogEntriesDropped = logEntriesDropped_.load(std::memory_order_relaxed);
  s.RulesCompileTime = std::chrono::nanoseconds(rulesCompileNanos_.load(std::memory_order_relaxed));
  return s;
}

// Initialization of a function-local static is thread-safe, so concurrent first calls still create
// one instance.
ProcessMetrics& Process() {
  // Never destroyed: threads that outlive main's locals may still count.
  static ProcessMetrics* const process = new ProcessMetrics();
  return *process;
}

}  // namespace agent::metrics
