#pragma once

// Doubles shared by the update loop, harvester and API client tests.

#include <gmock/gmock.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/client/api_interface.h"
#include "agent/client/rules_target.h"
#include "agent/logger/logger.h"

namespace agent::client::testing {

// The management API's operations as plain calls, for expectations; AsApi turns it into the
// coroutine interface the update loop and the harvester use.
class MockApi {
 public:
  MOCK_METHOD(Result<datatypes::InstanceUpdateCompletedAck>, CompleteInstanceUpdate,
              (const std::string& id, const datatypes::InstanceUpdateCompleted& completed));
  MOCK_METHOD(Status, FlushLogs, (const datatypes::FlushRequest& request));
  MOCK_METHOD(Result<datatypes::AgentInstanceProject>, GetProject, ());
  MOCK_METHOD(Result<std::string>, GetRules, (bool live));
  MOCK_METHOD(Result<datatypes::AgentInstanceUpdate>, StartInstanceUpdate,
              (const datatypes::InstanceUpdateStart& start));
};

// Answers each operation with the mock's result (the mock runs on the caller's thread).
class MockApiAdapter : public ApiInterface {
 public:
  explicit MockApiAdapter(std::shared_ptr<MockApi> mock) : mock_(std::move(mock)) {}
  Async<Result<datatypes::InstanceUpdateCompletedAck>> CompleteInstanceUpdate(
      std::string id, datatypes::InstanceUpdateCompleted completed) override {
    co_return mock_->CompleteInstanceUpdate(id, completed);
  }
  Async<Status> FlushLogs(datatypes::FlushRequest request) override {
    co_return mock_->FlushLogs(request);
  }
  Async<Result<datatypes::AgentInstanceProject>> GetProject() override {
    co_return mock_->GetProject();
  }
  Async<Result<std::string>> GetRules(bool live) override { co_return mock_->GetRules(live); }
  Async<Result<datatypes::AgentInstanceUpdate>> StartInstanceUpdate(
      datatypes::InstanceUpdateStart start) override {
    co_return mock_->StartInstanceUpdate(start);
  }

 private:
  std::shared_ptr<MockApi> mock_;
};

inline std::shared_ptr<ApiInterface> AsApi(std::shared_ptr<MockApi> mock) {
  return std::make_shared<MockApiAdapter>(std::move(mock));
}

class FakeRouter : public RulesTarget {
 public:
  struct Call {
    std::string config, rules;
    bool fromDisk;
    bool parsed;  // a rules message came with the text
  };
  Status Update(std::string_view config, std::string_view rules, libmavlen::RulesMessage message,
                bool fromDisk) override {
    std::lock_guard lock(mu);
    calls.push_back({std::string(config), std::string(rules), fromDisk, !message.Null()});
    return result;
  }
  uint64_t Len() override { return len; }

  std::mutex mu;
  std::vector<Call> calls;
  uint64_t len = 0;
  Status result = Status::Ok();  // what Update answers
};

// Collects log entries; Has() looks for one message at one level.
class LogCapture : public logger::Output {
 public:
  void Write(logger::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(line));
  }
  logger::Logger Make() {
    return logger::Logger::Create(logger::Level::kDebug,
                                  {std::shared_ptr<logger::Output>(this, [](auto*) {})}, false);
  }
  int Count(logger::Level level, const std::string& message) {
    std::string needle = " msg=" + logger::QuoteValue(message) + " ";
    std::string last = " msg=" + logger::QuoteValue(message) + "\n";
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [l, line] : lines_) {
      if (l == level &&
          (line.find(needle) != std::string::npos || line.find(last) != std::string::npos)) {
        ++n;
      }
    }
    return n;
  }
  bool Has(logger::Level level, const std::string& message) { return Count(level, message) > 0; }
  // Every captured line, for failure messages and substring checks.
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [l, line] : lines_) out += line;
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<logger::Level, std::string>> lines_;
};

}  // namespace agent::client::testing
