#include "agent/client/client.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "agent/client/ticker.h"
#include "agent/libmavlen/api.h"
#include "agent/logger/task_end.h"

namespace agent::client {
namespace {

constexpr uint64_t kMinUpdateInterval = 20;
// Longest wait between two updates of a project that the API refuses.
constexpr uint64_t kMaxBackoff = 3600;

// Periods beyond what the timer holds are capped rather than wrapped.
std::chrono::seconds TimerPeriod(uint64_t seconds) {
  constexpr uint64_t kMaxSeconds = uint64_t{1} << 32;
  return std::chrono::seconds(static_cast<int64_t>(std::min(seconds, kMaxSeconds)));
}

// The API knows the request and will not serve it: the key is unknown, not allowed, or asks too
// often. Transport failures and server errors are not refusals; they pass on their own.
bool IsRefusal(const Error& error) { return error.code() >= 400 && error.code() < 500; }

// Runs `task` on `executor`; `done` (may be null) runs when it has ended, however it ended. An
// exception that escapes the task is logged.
void Spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
           const logger::Logger& log, std::function<void()> done) {
  boost::asio::co_spawn(executor, std::move(task),
                        logger::LogTaskEnd(log, "Instance update", std::move(done)));
}

// Reads a rules answer, once, with the engine's reader; the message goes to the router as it is.
// Answers that are empty or not a rules message the engine reads are refused before they reach the
// router, so that a broken answer cannot replace the rules in place by an empty set. The error
// carries the engine's own reason.
Result<libmavlen::RulesMessage> ReadRules(std::string_view rules) {
  if (rules.empty()) return Error("empty rules answer");
  auto parsed = libmavlen::ParseRulesMessage(rules);
  if (!parsed) return parsed.error().Wrap("rules answer");
  return parsed;
}

}  // namespace

std::shared_ptr<Client> New(ClientOptions options) {
  boost::asio::any_io_executor executor = options.Executor;
  std::shared_ptr<Client> c(new Client(std::move(options)));
  std::weak_ptr<Client> weak = c;
  c->ticker_ = Ticker::Create(
      executor, std::chrono::seconds(kMinUpdateInterval),
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        // A task of its own, so that the loop goes on ticking while the update runs.
        self->SpawnUpdate(false, nullptr);
      },
      c->logger_);
  return c;
}

Client::Client(ClientOptions options)
    : router_(std::move(options.Router)),
      harvester_(std::move(options.Harvester)),
      instanceName_(std::move(options.InstanceName)),
      misconfigured_(options.Misconfigured),
      clientApi_(std::move(options.ClientApi)),
      logger_(options.Logger.Component("client")),
      configLogging_(options.ConfigLogging),
      configLive_(options.ConfigLive),
      executor_(std::move(options.Executor)) {}

Client::~Client() {
  if (ticker_) ticker_->Stop();
}

void Client::Run(bool wait) {
  if (isRunning_.exchange(true)) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The ticker runs before the first update starts, so that the period that update sets always
  // restarts it.
  ticker_->Start();
  SpawnUpdate(true, [done] { done->set_value(); });
  if (wait) finished.wait();
}

void Client::SpawnUpdate(bool firstRun, std::function<void()> done) {
  // The task holds the client: the coroutine's frame keeps `self` until it ends.
  auto task = [](std::shared_ptr<Client> self, bool first) -> boost::asio::awaitable<void> {
    co_await self->UpdateRulesAsync(first);
  };
  Spawn(executor_, task(shared_from_this(), firstRun), logger_, std::move(done));
}

void Client::Stop() {
  ticker_->Stop();
  isRunning_.store(false);
}

void Client::SetUpdateInterval(uint64_t seconds) {
  if (seconds == updateInterval_.load()) return;
  uint64_t value = std::max(seconds, kMinUpdateInterval);
  updateInterval_.store(value);
  if (ticker_->Reset(TimerPeriod(value))) {
    logger_.Infof("Rules being updated every {} sec.", value);
    logger_.Debug("ticker restarted.");
  } else {
    logger_.Warnf("No reset ticker, rules are not updated every {} sec.", value);
  }
}

bool Client::IsLive() const {
  if (configLive_) return *configLive_;
  base::MutexLock lock(mu_);
  return live_;
}

std::string Client::ProjectName() const {
  base::MutexLock lock(mu_);
  return projectName_;
}

Client::TimePoint Client::LastUpdateAt() const {
  base::MutexLock lock(mu_);
  return lastUpdateAt_;
}

void Client::UpdateRules(bool firstRun) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  SpawnUpdate(firstRun, [done] { done->set_value(); });
  finished.wait();
}

boost::asio::awaitable<void> Client::UpdateRulesAsync(bool firstRun) {
  if (isLoading_.exchange(true)) co_return;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{isLoading_};
  std::string failure;
  try {
    co_await RunUpdate(firstRun);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) logger_.Errorf("Instance update failed: {}", failure);
}

void Client::ApplyBackoff(bool refused) {
  if (!refused) {
    if (backoff_.exchange(0) != 0) ticker_->Reset(TimerPeriod(updateInterval_.load()));
    return;
  }
  const uint64_t interval = updateInterval_.load();
  const uint64_t previous = backoff_.load();
  const uint64_t next = std::min(kMaxBackoff, std::max(previous, interval) * 2);
  backoff_.store(next);
  if (next != previous) {
    ticker_->Reset(TimerPeriod(next));
    logger_.Debugf("The API refused the instance update; the next one starts in {} sec.", next);
  }
}

boost::asio::awaitable<void> Client::RunUpdate(bool firstRun) {
  logger_.Debug("Start instance updating.");
  TimePoint startedAt = std::chrono::system_clock::now();
  auto steadyStart = std::chrono::steady_clock::now();
  {
    base::MutexLock lock(mu_);
    lastUpdateAt_ = startedAt;
  }

  datatypes::InstanceUpdateStart start{instanceName_, misconfigured_, ""};
  auto update = co_await clientApi_->StartInstanceUpdate(std::move(start));
  if (!update) {
    logger_.Errorf("Could not start the instance update (error was: \"{}\")",
                   update.error().text());
    ApplyBackoff(IsRefusal(update.error()));
    co_return;
  }
  ApplyBackoff(false);

  SetUpdateInterval(update->Features.UpdateInterval);
  {
    base::MutexLock lock(mu_);
    live_ = update->Live;
    projectName_ = update->Project.Name;
  }
  harvester_->SetLogging(configLogging_.value_or(update->Logging), firstRun);

  bool reload = hasToUpdate(startedAt, *update);
  std::string status = "success";
  std::string message = "success";
  if (reload) {
    auto rules = co_await clientApi_->GetRules(IsLive());
    auto parsed = rules ? ReadRules(*rules) : Result<libmavlen::RulesMessage>(rules.error());
    if (!parsed) {
      logger_.Errorf("Could not load rules: {}", parsed.error().text());
      status = "fail";
      message = parsed.error().text();
    } else {
      Status built =
          router_->Update(update->Project.RouterConfig, *rules, std::move(parsed).value(), false);
      if (!built) {
        // The rules serve, with the default configuration: the API hears why.
        logger_.Errorf("Rules loaded without their router configuration: {}", built.error().text());
        status = "fail";
        message = built.error().text();
      }
      base::MutexLock lock(mu_);
      rulesHash_ = update->Project.RulesHash;
    }
  }

  int64_t duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - steadyStart)
                         .count();
  lastUpdateDuration_.store(duration);
  std::string hash;
  {
    base::MutexLock lock(mu_);
    hash = rulesHash_;
  }
  co_await completeUpdate(update->ID, status, message, duration, reload, router_->Len(), startedAt,
                          hash);
}

bool Client::hasToUpdate(TimePoint lastUpdateAt, const datatypes::AgentInstanceUpdate& update) {
  std::optional<TimePoint> lastSuccess;
  std::string hash;
  {
    base::MutexLock lock(mu_);
    lastSuccess = lastSuccesfulUpdateTime_;
    hash = rulesHash_;
  }
  if (!lastSuccess) {
    logger_.Debug("Agent just boot, rules need to be updated.");
    return true;
  }
  if (IsLive()) {
    logger_.Debug("Agent in test / live mode, rules need to be updated.");
    return true;
  }
  bool result = update.Project.RulesHash != hash;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(lastUpdateAt - *lastSuccess).count();
  logger_.Debugf(
      "{} sec elapsed since last successful update. {} sec elasped since last rules edition. "
      "Must update rules: {}.",
      elapsed, update.Project.RulesUpdatedAgo, result);
  return result;
}

boost::asio::awaitable<void> Client::completeUpdate(std::string id, std::string status,
                                                    std::string message, int64_t duration,
                                                    bool reloaded, uint64_t rulesCount,
                                                    TimePoint startedAt, std::string rulesHash) {
  datatypes::InstanceUpdateCompleted completed{status, message, duration,
                                               static_cast<int64_t>(rulesCount), rulesHash};
  auto ack = co_await clientApi_->CompleteInstanceUpdate(id, completed);
  if (!ack) {
    logger_.Errorf(
        "Could not evaluate the instance update ack response from the API. However, the "
        "instance update was \"{}\" in {}ms. Rules: {}. Error: {}",
        status, duration, rulesCount, ack.error().text());
    co_return;
  }
  if (reloaded) {
    logger_.Infof("Instance update marked completed at {} with status \"{}\" in {}ms. Rules: {}.",
                  ack->CompletedAt, status, duration, rulesCount);
  } else {
    logger_.Debugf(
        "Instance update marked completed at {} with status \"{}\" in {}ms. There was not need "
        "to updated rules.",
        ack->CompletedAt, status, duration);
  }
  base::MutexLock lock(mu_);
  lastSuccesfulUpdateTime_ = startedAt;
}

}  // namespace agent::client
