#include "agent/server/io_contexts.h"

#include <gtest/gtest.h>

namespace agent::server {
namespace {

namespace asio = boost::asio;

TEST(IoContexts, PerThreadTakesTheContextsInTurnAndFindsThemBack) {
  asio::io_context a(1);
  asio::io_context b(1);
  asio::io_context other(1);
  IoContexts contexts = IoContexts::PerThread({&a, &b});
  ASSERT_EQ(contexts.all().size(), 2u);

  const asio::any_io_executor expected[] = {a.get_executor(), b.get_executor(), a.get_executor(),
                                            b.get_executor()};
  for (const auto& want : expected) {
    asio::any_io_executor got = contexts.Next();
    EXPECT_TRUE(got == want);
  }
  EXPECT_EQ(contexts.IndexOf(a.get_executor()), 0u);
  EXPECT_EQ(contexts.IndexOf(b.get_executor()), 1u);
  EXPECT_EQ(contexts.IndexOf(asio::make_strand(b)), 1u);
  EXPECT_EQ(contexts.IndexOf(other.get_executor()), 2u);  // not one of them

  // A copy refers to the same contexts but starts its own turn.
  IoContexts copy = contexts;
  copy.Next();
  EXPECT_TRUE(contexts.Next() == a.get_executor());
}

// On a shared context every connection gets a strand of its own: no two are the same executor
// (so they are not serialised against each other), and each belongs to the shared context.
TEST(IoContexts, SharedGivesEveryConnectionAStrandOfItsOwn) {
  asio::io_context io(2);
  IoContexts contexts = IoContexts::Shared(io);
  asio::any_io_executor first = contexts.Next();
  asio::any_io_executor second = contexts.Next();
  EXPECT_FALSE(first == second);
  EXPECT_FALSE(first == asio::any_io_executor(io.get_executor()));
  EXPECT_EQ(contexts.IndexOf(first), 0u);
  EXPECT_EQ(contexts.IndexOf(second), 0u);
}

}  // namespace
}  // namespace agent::server
