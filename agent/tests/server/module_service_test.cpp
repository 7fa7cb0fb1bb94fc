#include "agent/server/module_service.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/listener.h"
#include "agent/server/server.h"
#include "agent/tests/server/module_socket.h"
#include "agent/tests/support/temp_dir.h"

namespace agent::server {
namespace {

using testing::Frame;
using testing::ModuleSocket;

// A request the engine reads.
const std::string kRequest =
    R"({"path_and_query":{"path_and_query":"/old","path_and_query_matching":null,)"
    R"("skipped_query_params":null,"original":"/old"},"path_and_query_v2":"/old",)"
    R"("host":"example.org","scheme":"https","method":"GET","headers":[]})";

// Agents whose API is unreachable: they keep their empty rules.
AgentSettings TestAgents(const testing::TempDir& dir) {
  AgentSettings agents;
  agents.ApiHost = "http://127.0.0.1:1";
  agents.UserAgent = "mavlen-agent/test";
  agents.DataDirectory = dir / "data";
  agents.Persist = false;
  agents.InstanceName = "test";
  agents.PersistKey = std::string(32, 'k');
  return agents;
}

// A service listening on `path` (its only reference to the listener), with the agent of project
// "configured"; nothing when the socket cannot be opened.
std::optional<ModuleServiceOptions> ServiceOn(const std::string& path,
                                              const testing::TempDir& dir) {
  auto listener = Listen(path);
  if (!listener.ok()) {
    ADD_FAILURE() << listener.error().text();
    return std::nullopt;
  }
  return ModuleServiceOptions{.Logger = logger::Logger(),
                              .Listener = std::move(*listener),
                              .Agents = TestAgents(dir),
                              .ProjectKeys = {"configured"}};
}

// The service is handed the only reference to its listener: it serves the module protocol on
// it, creates the configured agents, and the socket is closed once Stop returns.
TEST(ModuleService, ServesOnTheListenerItOwnsAndClosesItAtStop) {
  testing::TempDir dir;
  const std::string path = dir / "agent.sock";
  std::optional<ModuleServiceOptions> options = ServiceOn(path, dir);
  ASSERT_TRUE(options.has_value());
  ModuleService service(std::move(*options));
  service.Start();
  ASSERT_NE(service.server(), nullptr);
  EXPECT_EQ(service.server()->AgentList().count("configured"), 1u);

  ModuleSocket socket(path);
  ASSERT_TRUE(socket.connected());
  ASSERT_TRUE(socket.Send(Frame("configured", 0, kRequest)));
  auto answer = socket.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->empty());

  service.Stop();
  EXPECT_TRUE(socket.ClosedByPeer());
  EXPECT_FALSE(ModuleSocket(path).connected());
}

// Connections are spread over one I/O context per thread: every context serves, also one that
// had no connection before, and Stop ends the connections of all of them.
TEST(ModuleService, ServesConnectionsOnEveryIoThread) {
  testing::TempDir dir;
  const std::string path = dir / "agent.sock";
  std::optional<ModuleServiceOptions> options = ServiceOn(path, dir);
  ASSERT_TRUE(options.has_value());
  ModuleService service(std::move(*options));
  service.Start();
  ASSERT_EQ(service.contexts().all().size(), static_cast<std::size_t>(ModuleService::kIoThreads));

  // Connections go to the contexts in turn: twice as many as there are threads use each twice.
  std::vector<std::unique_ptr<ModuleSocket>> sockets;
  for (int i = 0; i < 2 * ModuleService::kIoThreads; ++i) {
    sockets.push_back(std::make_unique<ModuleSocket>(path));
    ASSERT_TRUE(sockets.back()->connected());
  }
  for (int round = 0; round < 2; ++round) {
    for (auto& socket : sockets) {
      ASSERT_TRUE(socket->Send(Frame("configured", 0, kRequest)));
      auto answer = socket->ReadAnswer();
      ASSERT_TRUE(answer.has_value());
      EXPECT_FALSE(answer->empty());
    }
  }

  service.Stop();
  for (auto& socket : sockets) EXPECT_TRUE(socket->ClosedByPeer());
}

}  // namespace
}  // namespace agent::server
