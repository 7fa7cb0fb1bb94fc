#include "agent/router/router.h"

#include <chrono>

#include "agent/metrics/registry.h"

namespace agent::router {

std::unique_ptr<Router> Router::NewRouter(std::string projectId, std::string persistDataDir,
                                          bool persist, std::uint64_t cache, logger::Logger logger,
                                          std::string persistKey) {
  std::unique_ptr<Router> router(new Router(std::move(projectId), std::move(persistDataDir),
                                            persist, cache, std::move(logger),
                                            std::move(persistKey)));
  // The first pool: no configuration, no rules, no cache.
  router->router_.Update("", "", 0);
  if (router->persist_) {
    router->store_.RemoveStaleTemporaries();
    router->updateRouterFromDisk();
  }
  return router;
}

Router::Router(std::string projectId, std::string persistDataDir, bool persist, std::uint64_t cache,
               logger::Logger logger, std::string persistKey)
    : persistDataDir_(std::move(persistDataDir)),
      persist_(persist),
      cache_(cache),
      projectId_(std::move(projectId)),
      routerLog_(logger.Component("router")),
      clientLog_(logger.Component("client")),
      store_(persistDataDir_, projectId_, std::move(persistKey), logger) {}

void Router::Update(std::string_view config, std::string_view rules, bool fromDisk) {
  const auto started = std::chrono::steady_clock::now();
  router_.Update(config, rules, cache_);
  metrics::Process().RulesCompiled(std::chrono::steady_clock::now() - started);
  const std::uint64_t rulesCount = router_.Len();
  rulesCount_.store(rulesCount, std::memory_order_relaxed);
  routerLog_.Debugf("updated rules, rules {}, cache {}", rulesCount, cache_);
  if (persist_ && !fromDisk) storeRouterOnDisk(config, rules);
}

std::uint64_t Router::Len() { return router_.Len(); }

libmavlen::Action Router::MatchAction(const libmavlen::Request& request) {
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.MatchAction(request);
}

std::optional<std::string> Router::MatchActionFromBytes(std::string_view bytes) {
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.MatchActionJsonFromBytes(bytes);
}

libmavlen::Trace Router::Trace(const libmavlen::Request& request) {
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.Trace(request);
}

std::optional<std::string> Router::TraceFromBytes(std::string_view bytes) {
  libmavlen::Request request = libmavlen::Request::NewRequestFromJson(bytes);
  Requests.fetch_add(1, std::memory_order_relaxed);
  libmavlen::Trace trace = router_.Trace(request);
  std::optional<std::string> json = trace.Serialize();
  request.Drop();
  return json;
}

libmavlen::ImpactResult Router::Impact(const libmavlen::Impact& impact) {
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.Impact(impact);
}

std::optional<std::string> Router::ImpactFromBytes(std::string_view bytes) {
  libmavlen::Impact impact = libmavlen::Impact::NewImpactFromJson(bytes);
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.Impact(impact).Serialize();
}

bool Router::updateRouterFromDisk() {
  std::string config = store_.loadDataFromDisk("config.dat");
  std::string rules = store_.loadDataFromDisk("rules.dat");
  if (rules.empty()) return false;
  Update(config, rules, true);
  clientLog_.Debug("Rules are successfully restored from the disk.");
  return true;
}

void Router::storeRouterOnDisk(std::string_view config, std::string_view rules) {
  store_.storeDataOnDisk(config, "config.dat");
  store_.storeDataOnDisk(rules, "rules.dat");
}

}  // namespace agent::router
