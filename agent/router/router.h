#pragma once

// The project router: the one object through which the agent matches the requests of one
// project.
//
//   auto router = ProjectRouter::NewRouter(key, ProjectDataDir(dataDir, key), persist, cache, log,
//   pkey); std::optional<std::string> json = router->MatchActionFromBytes(requestJson);  //
//   blocking router->AsyncMatchActionFromBytes(requestJson, asio::use_awaitable);         // I/O
//   threads router->Update(configJson, rulesJson, std::move(parsed), false);              // update
//   loop
//
// It wraps the EngineRouter (one worker thread per engine router), counts the match
// calls it answers (`Requests`), and, when persistence is on, keeps the last configuration and
// rules it was given encrypted on disk (config.dat, rules.dat in the project's directory) and
// restores them at creation. It is the update loop's RulesTarget.
//
// Threads. MatchAction, MatchActionFromBytes, their asynchronous forms and Len may be called by
// any number of tasks at once, also while Update runs. Update is called by one task at a time
// (the project's update loop; NewRouter before the router is shared), so the files of one project
// are never written or read concurrently. Update blocks (rule compilation, disk writes): never
// call it on an I/O thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>

#include "agent/client/rules_target.h"
#include "agent/libmavlen/action.h"
#include "agent/libmavlen/request.h"
#include "agent/libmavlen/router.h"
#include "agent/logger/logger.h"
#include "agent/router/persist.h"

namespace agent::router {

class ProjectRouter : public client::RulesTarget {
 public:
  // A router for project `projectId` holding an empty engine router (default configuration, no
  // rules). With `persist` on, first removes the temporary files an interrupted write left in
  // `persistDataDir` and restores the rules saved there (creating the directory when missing),
  // without writing them back. `persistKey` is the AES-256 key of the
  // saved files (32 bytes). `cache` is the cache size handed to the engine with every rule set.
  static std::unique_ptr<ProjectRouter> NewRouter(
      std::string projectId, std::string persistDataDir, bool persist, std::uint64_t cache,
      logger::Logger logger, std::string persistKey = std::string(kBuiltinPersistKey));

  ProjectRouter(const ProjectRouter&) = delete;
  ProjectRouter& operator=(const ProjectRouter&) = delete;

  // Replaces the rules: returns once a new engine router built from `parsed` (the engine's
  // reading of `rules`) serves (the old one answers meanwhile). Then, with persistence on and
  // `fromDisk` false, writes both texts to disk (configuration first). A configuration that does
  // not parse gives the default one (logged by the engine); the update takes place regardless and
  // the result carries the engine's reason.
  Status Update(std::string_view config, std::string_view rules, libmavlen::RulesMessage parsed,
                bool fromDisk) override;

  // Update for callers holding only the texts (tests, benchmarks): reads `rules` first. Rules
  // that do not read give a router without rules; that and a configuration the engine cannot
  // read are logged at error level.
  void Update(std::string_view config, std::string_view rules, bool fromDisk);

  // Number of rules of the current engine router (asked from its worker).
  std::uint64_t Len() override;

  // Number of rules of the engine router installed by the last Update, 0 before the first; read
  // without asking the worker, so it never waits for matching (metrics).
  std::uint64_t RulesCount() const { return rulesCount_.load(std::memory_order_relaxed); }

  // Counts the call and returns the action for `request` (a null Action for a null request).
  libmavlen::Action MatchAction(const libmavlen::Request& request);

  // Counts the call and returns the action JSON for request JSON `bytes`; nothing when the JSON
  // does not parse (logged by the engine) or the action cannot be serialised.
  std::optional<std::string> MatchActionFromBytes(std::string_view bytes);

  // Counts the call and returns the trace of `request` (a null Trace for a null request).
  libmavlen::Trace Trace(const libmavlen::Request& request);

  // Counts the call and returns the trace JSON for request JSON `bytes`; nothing when the JSON
  // does not parse (logged by the engine).
  std::optional<std::string> TraceFromBytes(std::string_view bytes);

  // Counts the call and returns the impact analysis of `impact` (a null ImpactResult for a null
  // impact). Blocks while the worker copies the router and traces every example.
  libmavlen::ImpactResult Impact(const libmavlen::Impact& impact);

  // Counts the call and returns the impact result JSON for impact JSON `bytes`; nothing when the
  // JSON does not parse (logged by the engine).
  std::optional<std::string> ImpactFromBytes(std::string_view bytes);

  // Asynchronous MatchAction: completes with void(libmavlen::Action) on the handler's executor.
  // `request` must stay alive until then.
  template <typename CompletionToken>
  auto AsyncMatchAction(const libmavlen::Request& request, CompletionToken&& token) {
    Requests.fetch_add(1, std::memory_order_relaxed);
    return router_.AsyncMatchAction(request, std::forward<CompletionToken>(token));
  }

  // Asynchronous MatchActionFromBytes: completes with void(std::optional<std::string>) on the
  // handler's executor. The request is parsed on the calling thread; the match and the action's
  // serialisation run on the worker. `bytes` is copied before returning.
  template <typename CompletionToken>
  auto AsyncMatchActionFromBytes(std::string_view bytes, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(std::optional<std::string>)>(
        [this](auto handler, std::string_view json) {
          auto request =
              std::make_unique<libmavlen::Request>(libmavlen::Request::NewRequestFromJson(json));
          Requests.fetch_add(1, std::memory_order_relaxed);
          const libmavlen::Request& ref = *request;
          auto executor = boost::asio::get_associated_executor(handler);
          router_.AsyncMatchActionJson(
              ref, boost::asio::bind_executor(executor,
                                              [h = std::move(handler), req = std::move(request)](
                                                  std::optional<std::string> json) mutable {
                                                req->Drop();
                                                std::move(h)(std::move(json));
                                              }));
        },
        token, bytes);
  }

  // MatchActionFromBytes without waiting and without allocating per call: counts the call, reads
  // the NUL-terminated request JSON `text` into `parsed` on the calling thread (reusing the
  // engine request `parsed` holds; the job gets no request when the JSON does not parse, logged
  // by the engine), points `job` at it and hands it to the worker (see libmavlen::JsonMatchJob).
  // `parsed` and `job` must stay alive and untouched until the job is answered; `parsed` is then
  // the caller's again, to read the next request into or to drop, on its own thread.
  void StartMatchActionFromText(const std::string& text, libmavlen::Request& parsed,
                                libmavlen::JsonMatchJob& job) {
    const bool read = parsed.ReadJson(text);
    Requests.fetch_add(1, std::memory_order_relaxed);
    job.Request = read ? parsed.Get() : nullptr;
    router_.StartJsonMatch(job);
  }

  // Match, trace and impact calls made so far, counted when each call starts. Read atomically
  // (metrics).
  std::atomic<std::int64_t> Requests{0};

  const std::string& projectId() const { return projectId_; }

 private:
  ProjectRouter(std::string projectId, std::string persistDataDir, bool persist,
                std::uint64_t cache, logger::Logger logger, std::string persistKey);

  // Restores config.dat and rules.dat; false (the empty router stays) without saved rules or
  // when they cannot be read (logged).
  bool updateRouterFromDisk();
  // Stores config.dat then rules.dat; logs each outcome (component "[client]"): a failure at
  // error level with the store's text, a success at debug level.
  void storeRouterOnDisk(std::string_view config, std::string_view rules);

  // Fixed at construction.
  std::string persistDataDir_;
  bool persist_;
  [[maybe_unused]] const int formatVersion_ = 2;  // version of the persisted files' content
  std::uint64_t cache_;
  std::string projectId_;
  logger::Logger routerLog_;  // component "[router]"
  logger::Logger clientLog_;  // component "[client]"
  Persist store_;

  libmavlen::EngineRouter router_;            // thread-safe; holds the current engine router
  std::atomic<std::uint64_t> rulesCount_{0};  // rules of the router installed last
};

}  // namespace agent::router
