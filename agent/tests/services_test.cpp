#include "agent/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using ::testing::ElementsAre;

class Recorder : public Service {
 public:
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void Start() override { log_.push_back("start " + name_); }
  void Stop() override { log_.push_back("stop " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(Services, StartAndStopInTheAgentsOrder) {
  // Declared before the services, whose recorders keep a reference to it, so it outlives them.
  std::vector<std::string> log;
  Services s;
  // Added in a scrambled order: the stage decides the place.
  s.Add(Stage::kMetrics, std::make_unique<Recorder>("metrics", log));
  s.Add(Stage::kProxy, std::make_unique<Recorder>("proxy1", log));
  s.Add(Stage::kModuleServer, std::make_unique<Recorder>("server", log));
  s.Add(Stage::kProxy, std::make_unique<Recorder>("proxy2", log));
  s.StartAll();
  // Stopping is not starting reversed: proxies go first, still in the order added, then the
  // server, then the callback, and metrics last.
  s.StopAll([&] { log.push_back("signals"); });
  EXPECT_THAT(log,
              ElementsAre("start server", "start proxy1", "start proxy2", "start metrics",
                          "stop proxy1", "stop proxy2", "stop server", "signals", "stop metrics"));
}

}  // namespace
}  // namespace agent
