#include "agent/proxy/client_watch.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace agent::proxy {
namespace {

using Clock = DelayedWatches::Clock;
using ::testing::ElementsAre;

constexpr auto kDelay = std::chrono::milliseconds(20);

// Records when it was queued and when it was made due.
class Probe final : public DelayedWatches::Entry {
 public:
  Probe(std::string name, std::vector<std::string>& order)
      : name_(std::move(name)), order_(order) {}
  ~Probe() = default;

  void QueueOn(DelayedWatches& watches) {
    queued_ = Clock::now();
    watches.Add(*this);
  }
  Clock::duration Waited() const { return due_ - queued_; }
  int DueCount() const { return dueCount_; }

 private:
  void Due() override {
    due_ = Clock::now();
    ++dueCount_;
    order_.push_back(name_);
  }

  std::string name_;
  std::vector<std::string>& order_;
  Clock::time_point queued_{};
  Clock::time_point due_{};
  int dueCount_ = 0;
};

TEST(DelayedWatches, EntriesAreMadeDueInOrderAndNeverBeforeTheDelay) {
  boost::asio::io_context io;
  auto watches = DelayedWatches::Make(io.get_executor(), kDelay);
  std::vector<std::string> order;
  Probe a("a", order), b("b", order), c("c", order);
  a.QueueOn(*watches);
  b.QueueOn(*watches);
  // One queued while the timer is already waiting for the others.
  boost::asio::post(io, [&] { c.QueueOn(*watches); });
  io.run();  // returns once nothing is queued: the timer stops rearming
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));
  for (const Probe* p : {&a, &b, &c}) {
    EXPECT_EQ(p->DueCount(), 1);
    EXPECT_GE(p->Waited(), kDelay);
  }
}

TEST(DelayedWatches, RemovedEntriesAreNeverMadeDueAndEntriesCanBeQueuedAgain) {
  boost::asio::io_context io;
  auto watches = DelayedWatches::Make(io.get_executor(), kDelay);
  std::vector<std::string> order;
  Probe first("first", order), middle("middle", order), last("last", order);
  first.QueueOn(*watches);
  middle.QueueOn(*watches);
  last.QueueOn(*watches);
  // Unlinking the head, the middle and the tail of the queue in turn.
  watches->Remove(middle);
  watches->Remove(first);
  watches->Remove(middle);  // twice: no effect
  io.run();
  EXPECT_THAT(order, ElementsAre("last"));

  // Made due once: queued again, it is made due again; removed after being due, nothing happens.
  order.clear();
  watches->Remove(last);
  first.QueueOn(*watches);
  last.QueueOn(*watches);
  watches->Remove(last);
  io.restart();
  io.run();
  EXPECT_THAT(order, ElementsAre("first"));
  EXPECT_EQ(first.DueCount(), 1);
  EXPECT_EQ(last.DueCount(), 1);
  EXPECT_EQ(middle.DueCount(), 0);
}

}  // namespace
}  // namespace agent::proxy
