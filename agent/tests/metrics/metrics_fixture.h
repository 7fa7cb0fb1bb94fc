#pragma once

// Real agents (project router, update loop, harvester) whose management API is a fake that
// answers at once, for the metrics tests.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/client/api_interface.h"
#include "agent/client/client.h"
#include "agent/client/harvester.h"
#include "agent/libmavlen/logger.h"
#include "agent/router/router.h"
#include "agent/server/agent.h"
#include "agent/tests/libmavlen/log_capture.h"
#include "agent/tests/libmavlen/rules_fixture.h"
#include "agent/tests/support/temp_dir.h"

namespace agent::testing {

// Answers every instance update with `name`, logging on, and a rules message of `rules`
// redirects. Batches are refused or accepted as `acceptLogs` says.
class FakeApi : public client::ApiInterface {
 public:
  FakeApi(std::string name, std::size_t rules, bool acceptLogs = true)
      : name_(std::move(name)), rules_(rules), acceptLogs_(acceptLogs) {}

  client::Async<Result<datatypes::InstanceUpdateCompletedAck>> CompleteInstanceUpdate(
      std::string, datatypes::InstanceUpdateCompleted) override {
    co_return datatypes::InstanceUpdateCompletedAck{};
  }
  client::Async<Status> FlushLogs(datatypes::FlushRequest) override {
    if (acceptLogs_) co_return Status::Ok();
    co_return Error("The API answer something wrong (status code: 500)");
  }
  client::Async<Result<datatypes::AgentInstanceProject>> GetProject() override {
    co_return datatypes::AgentInstanceProject{};
  }
  client::Async<Result<std::string>> GetRules(bool) override { co_return RedirectRules(rules_); }
  client::Async<Result<datatypes::AgentInstanceUpdate>> StartInstanceUpdate(
      datatypes::InstanceUpdateStart) override {
    datatypes::AgentInstanceUpdate u;
    u.ID = "update-1";
    u.Features.UpdateInterval = 3600;
    u.Logging = true;
    u.Project.Name = name_;
    u.Project.RulesHash = "hash";
    co_return u;
  }

 private:
  const std::string name_;
  const std::size_t rules_;
  const bool acceptLogs_;
};

class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() { libmavlen::InitLogCallback(log_.logger()); }
  ~AgentFixture() override {
    for (auto& a : agents_) a->Stop();
    agents_.clear();
    background_.join();
  }

  // An agent for `key`. With `update`, its update loop has run one instance update (name, rules
  // and logging from the fake API); without, nothing has run and logging is off.
  std::shared_ptr<server::Agent> MakeAgent(const std::string& key, bool update,
                                           const std::string& name = "", std::size_t rules = 0,
                                           bool acceptLogs = true) {
    auto api = std::make_shared<FakeApi>(name, rules, acceptLogs);
    std::shared_ptr<router::ProjectRouter> router = router::ProjectRouter::NewRouter(
        key, dir_ / key, /*persist=*/false, /*cache=*/0, log_.logger(), std::string(32, 'k'));
    auto harvester =
        client::NewHarvester("test", false, log_.logger(), api, false, background_.get_executor());
    auto loop = client::New({.InstanceName = "test",
                             .Misconfigured = false,
                             .Logger = log_.logger(),
                             .ClientApi = api,
                             .Router = router,
                             .Harvester = harvester,
                             .ConfigLogging = std::nullopt,
                             .ConfigLive = std::nullopt,
                             .Executor = background_.get_executor()});
    if (update) loop->Run(/*wait=*/true);
    auto agent = std::make_shared<server::Agent>(router, loop, harvester, key);
    agents_.push_back(agent);
    return agent;
  }

  // A module match command's path: the agent's MatchActionFromBytes.
  std::string ModuleMatch(server::Agent& agent, const std::string& path) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, agent.MatchActionFromBytes(RequestJson(path)),
                                        boost::asio::use_future);
    io.run();
    return answer.get();
  }

  // A proxied request's path: the project router's asynchronous match of a parsed request.
  void ProxyMatch(server::Agent& agent, const std::string& path) {
    auto request = libmavlen::Request::NewRequestFromJson(RequestJson(path));
    std::promise<libmavlen::Action> done;
    agent.MainRouter->AsyncMatchAction(
        request, [&done](libmavlen::Action action) { done.set_value(std::move(action)); });
    done.get_future().get();  // the request must outlive the match
  }

  TempDir dir_;
  LogCapture log_;
  boost::asio::thread_pool background_{2};
  std::vector<std::shared_ptr<server::Agent>> agents_;
};

}  // namespace agent::testing
