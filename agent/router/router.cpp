/*
 * Answers match, trace and impact requests for one project from rules held in memory, and counts
 * each request. New rules arrive as text or already parsed, are built into router_, and are then
 * written to disk if persistence is on. At creation the saved texts take the same path back
 * through Update, marked as coming from disk so that they are not written again. Broken rules or a
 * failed store are logged and do not stop the router.
 */
#include "agent/router/router.h"

#include <chrono>

#include "agent/metrics/registry.h"

namespace agent::router {

std::unique_ptr<ProjectRouter> ProjectRouter::NewRouter(std::string projectId,
                                                        std::string persistDataDir, bool persist,
                                                        std::uint64_t cache, logger::Logger logger,
                                                        std::string persistKey) {
  std::unique_ptr<ProjectRouter> router(
      new ProjectRouter(std::move(projectId), std::move(persistDataDir), persist, cache,
                        std::move(logger), std::move(persistKey)));
  // The first pool: no configuration, no rules, no cache.
  router->router_.Update("", "", 0);
  // Cleanup comes first, while no store of this router can be running. The result of the restore
  // is not needed: if it fails, the router goes on with the empty pool from above.
  if (router->persist_) {
    router->store_.RemoveStaleTemporaries();
    router->updateRouterFromDisk();
  }
  return router;
}

// Members are initialised in the order of their declaration, and store_ reads persistDataDir_ and
// projectId_, so both must be declared before it. `logger` is copied from and not moved, as three
// members use it.
ProjectRouter::ProjectRouter(std::string projectId, std::string persistDataDir, bool persist,
                             std::uint64_t cache, logger::Logger logger, std::string persistKey)
    : persistDataDir_(std::move(persistDataDir)),
      persist_(persist),
      cache_(cache),
      projectId_(std::move(projectId)),
      routerLog_(logger.Component("router")),
      clientLog_(logger.Component("client")),
      store_(persistDataDir_, projectId_, std::move(persistKey), logger) {}

// `parsed` must be the parsed form of `rules`; nothing here compares them. The original texts are
// what goes to disk, and a restore parses them anew. The count, the metric and the store follow
// even when the build reports an error, which is passed to the caller at the end.
Status ProjectRouter::Update(std::string_view config, std::string_view rules,
                             libmavlen::RulesMessage parsed, bool fromDisk) {
  const auto started = std::chrono::steady_clock::now();
  Status built = router_.Update(config, std::move(parsed), cache_);
  // The time covers the build alone, without parsing or disk writes.
  metrics::Process().RulesCompiled(std::chrono::steady_clock::now() - started);
  const std::uint64_t rulesCount = router_.Len();
  // Relaxed order publishes just this number; a reader must not infer from it that other changes
  // are visible.
  rulesCount_.store(rulesCount, std::memory_order_relaxed);
  routerLog_.Debugf("updated rules, rules {}, cache {}", rulesCount, cache_);
  if (persist_ && !fromDisk) storeRouterOnDisk(config, rules);
  return built;
}

void ProjectRouter::Update(std::string_view config, std::string_view rules, bool fromDisk) {
  libmavlen::RulesMessage parsed;
  // Empty rules are valid and log nothing. After a parse error `parsed` stays as default-built,
  // and the update goes on with it.
  if (!rules.empty()) {
    auto message = libmavlen::ParseRulesMessage(rules);
    if (message) {
      parsed = std::move(message).value();
    } else {
      routerLog_.Errorf("rules without effect: {}", message.error().text());
    }
  }
  if (Status built = Update(config, rules, std::move(parsed), fromDisk); !built) {
    routerLog_.Errorf("rules served with the default configuration: {}", built.error().text());
  }
}

std::uint64_t ProjectRouter::Len() { return router_.Len(); }

libmavlen::Action ProjectRouter::MatchAction(const libmavlen::Request& request) {
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.MatchAction(request);
}

std::optional<std::string> ProjectRouter::MatchActionFromBytes(std::string_view bytes) {
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.MatchActionJsonFromBytes(bytes);
}

libmavlen::Trace ProjectRouter::Trace(const libmavlen::Request& request) {
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.Trace(request);
}

std::optional<std::string> ProjectRouter::TraceFromBytes(std::string_view bytes) {
  libmavlen::Request request = libmavlen::Request::NewRequestFromJson(bytes);
  Requests.fetch_add(1, std::memory_order_relaxed);
  libmavlen::Trace trace = router_.Trace(request);
  // Serialized before Drop(), so that the request is released only after its last use; the
  // returned text stands on its own.
  std::optional<std::string> json = trace.Serialize();
  request.Drop();
  return json;
}

libmavlen::ImpactResult ProjectRouter::Impact(const libmavlen::Impact& impact) {
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.Impact(impact);
}

std::optional<std::string> ProjectRouter::ImpactFromBytes(std::string_view bytes) {
  libmavlen::Impact impact = libmavlen::Impact::NewImpactFromJson(bytes);
  Requests.fetch_add(1, std::memory_order_relaxed);
  return router_.Impact(impact).Serialize();
}

// Returns true once saved rules are in use, even if the saved configuration was rejected.
bool ProjectRouter::updateRouterFromDisk() {
  // A missing file is a project's first start (info); any other failure is an error.
  auto load = [this](std::string_view name) -> std::string {
    Result<std::string> data = store_.Load(name);
    if (data) return std::move(data).value();
    if (data.error().code() == kNoFile) {
      clientLog_.Info(data.error().text());
    } else {
      clientLog_.Error(data.error().text());
    }
    return {};
  };
  // Both files are loaded before either is judged, so problems with each get logged. A missing
  // configuration is just empty text and does not prevent the restore.
  std::string config = load("config.dat");
  std::string rules = load("rules.dat");
  // Covers a missing file, an unreadable one and a stored empty text alike.
  if (rules.empty()) return false;
  // Parsed here and not through the text-only Update, so that damaged rules end the restore before
  // the pool is touched.
  auto parsed = libmavlen::ParseRulesMessage(rules);
  if (!parsed) {
    clientLog_.Errorf("The rules saved on the disk cannot be restored: {}", parsed.error().text());
    return false;
  }
  if (Status built = Update(config, rules, std::move(parsed).value(), true); !built) {
    clientLog_.Errorf("The router configuration saved on the disk is not used: {}",
                      built.error().text());
  }
  clientLog_.Debug("Rules are successfully restored from the disk.");
  return true;
}

// Each file is stored and reported separately, so a failure with config.dat does not keep
// rules.dat from being written. Empty text is stored too and reads back as empty without an error.
// The names must match those in updateRouterFromDisk and the prefixes in IsTemporaryName.
void ProjectRouter::storeRouterOnDisk(std::string_view config, std::string_view rules) {
  for (const auto& [data, file] :
       {std::pair{config, "config.dat"}, std::pair{rules, "rules.dat"}}) {
    if (Status stored = store_.storeDataOnDisk(data, file); !stored) {
      clientLog_.Error(stored.error().text());
    } else {
      clientLog_.Debug("Data successfully saved to the disk.");
    }
  }
}

}  // namespace agent::router
