#pragma once

// Process-wide counters of the agent, shown by the metrics endpoint next to the per-project
// statistics (which are read from each agent).
//
//   metrics::Process().ModuleConnectionOpened();        // module server, per connection
//   metrics::Process().ProxyRequestServed(302);         // proxy, once per answered request
//   ProcessSnapshot s = metrics::Process().Read();      // metrics endpoint
//
// Every operation is a relaxed atomic add or store: callers on the request path never wait,
// and a reader sees each value whole, possibly a moment old. The values are independent of one
// another; a snapshot is not a consistent cut across them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace agent::metrics {

// Status classes of proxied answers: 1xx .. 5xx; anything outside 100..599 counts as 5xx (the
// proxy could not produce a valid answer).
inline constexpr int kStatusClasses = 5;

struct ProcessSnapshot {
  std::int64_t ModuleConnectionsOpen = 0;
  std::uint64_t ModuleFramesServed = 0;
  // Index 0 is 1xx, 4 is 5xx.
  std::array<std::uint64_t, kStatusClasses> ProxyRequests{};
  std::uint64_t LogEntriesDropped = 0;
  // Time the most recent rule update of any project spent compiling its rules; zero before the
  // first.
  std::chrono::nanoseconds RulesCompileTime{0};
};

class ProcessMetrics {
 public:
  ProcessMetrics() = default;
  ProcessMetrics(const ProcessMetrics&) = delete;
  ProcessMetrics& operator=(const ProcessMetrics&) = delete;

  // A module connection was accepted / has ended. Each opened connection is closed once.
  void ModuleConnectionOpened() { connectionsOpen_.fetch_add(1, std::memory_order_relaxed); }
  void ModuleConnectionClosed() { connectionsOpen_.fetch_sub(1, std::memory_order_relaxed); }
  // One module frame / `count` frames were served to their end (their answers, if any, are
  // written or queued).
  void ModuleFrameServed() { ModuleFramesServed(1); }
  void ModuleFramesServed(std::uint64_t count) {
    framesServed_.fetch_add(count, std::memory_order_relaxed);
  }
  // One proxied request was answered with `status` (the status the client received).
  void ProxyRequestServed(int status);
  // Request log entries that will never reach the management API (logging off, a batch that
  // could not be compressed or sent).
  void LogEntriesDropped(std::uint64_t count) {
    logEntriesDropped_.fetch_add(count, std::memory_order_relaxed);
  }
  // A project's rules were compiled in `duration` (the latest update wins).
  void RulesCompiled(std::chrono::nanoseconds duration) {
    rulesCompileNanos_.store(duration.count(), std::memory_order_relaxed);
  }

  ProcessSnapshot Read() const;

 private:
  std::atomic<std::int64_t> connectionsOpen_{0};
  std::atomic<std::uint64_t> framesServed_{0};
  std::array<std::atomic<std::uint64_t>, kStatusClasses> proxyRequests_{};
  std::atomic<std::uint64_t> logEntriesDropped_{0};
  std::atomic<std::int64_t> rulesCompileNanos_{0};
};

// The process's one instance. Lives until the process ends, so it may be used from any thread
// at any time, also during shutdown.
ProcessMetrics& Process();

}  // namespace agent::metrics
