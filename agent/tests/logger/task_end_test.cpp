/*
 * Runs small coroutines through co_spawn with the handler from LogTaskEnd to check which line each
 * ending logs, and checks the text that ExceptionText gives for an exception.
 */
#include "agent/logger/task_end.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/tests/libmavlen/log_capture.h"

namespace agent::logger {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> Throws() {
  throw std::runtime_error("socket vanished");
  // Never reached, but it makes the function a coroutine; without it the exception would leave the
  // call itself, before co_spawn runs.
  co_return;
}
asio::awaitable<void> Ends() { co_return; }
asio::awaitable<Status> Fails() { co_return Error("read protocol version: EOF"); }

// Every way a detached task can end, run through co_spawn for real.
TEST(LogTaskEnd, EscapedExceptionsAreErrorsAndFailedStatusesAreDebugLines) {
  agent::testing::LogCapture log;
  const Logger server = log.logger().Component("server");
  asio::io_context io;
  int done = 0;
  auto count = [&] { ++done; };
  asio::co_spawn(io, Throws(), LogTaskEnd(server, "accept loop", count));
  asio::co_spawn(io, Ends(), LogTaskEnd(server, "update", count));
  asio::co_spawn(io, Fails(), LogTaskEnd(server, "connection", count));
  io.run();

  // The callback runs after all three endings, including the one by exception, while the clean
  // ending logs nothing and so leaves two entries.
  EXPECT_EQ(done, 3);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(log.Count(Level::kError, "[server] accept loop ended by an exception: socket vanished"),
            1);
  EXPECT_EQ(log.Count(Level::kDebug, "[server] connection ended: read protocol version: EOF"), 1);
}

TEST(ExceptionText, NamesWhatWasThrown) {
  EXPECT_EQ(ExceptionText(nullptr), "");
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::logic_error("bad state"))), "bad state");
  // An int has no what() to quote, so a fixed text is used.
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace agent::logger
