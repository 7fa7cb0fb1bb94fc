#include "agent/server/module_service.h"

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

// The service is handed the only reference to its listener: it serves the module protocol on
// it, creates the configured agents, and the socket is closed once Stop returns.
TEST(ModuleService, ServesOnTheListenerItOwnsAndClosesItAtStop) {
  testing::TempDir dir;
  const std::string path = dir / "agent.sock";
  auto listener = Listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error().text();

  AgentSettings agents;
  agents.ApiHost = "http://127.0.0.1:1";  // unreachable: the agents keep their empty rules
  agents.UserAgent = "mavlen-agent/test";
  agents.DataDirectory = dir / "data";
  agents.Persist = false;
  agents.InstanceName = "test";
  agents.PersistKey = std::string(32, 'k');
  ModuleService service({.Logger = logger::Logger(),
                         .Listener = std::move(*listener),
                         .Agents = agents,
                         .ProjectKeys = {"configured"}});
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

}  // namespace
}  // namespace agent::server
