#pragma once

// `IoContexts`: the I/O contexts that network connections are served on, and which of them takes
// the next connection.
//
//   IoContexts contexts = IoContexts::PerThread({&a, &b});  // each run by one thread of its own
//   socket = co_await acceptor.async_accept(contexts.Next(), token);
//
// Two shapes:
// - Per thread (the module service): every context is run by exactly one thread. A connection
//   accepted onto one has all its handlers run by that thread, one at a time: it needs no strand,
//   and none of its completions crosses to another thread. Other threads may still post to a
//   context (the router's workers deliver answers that way), so the contexts keep their locking.
// - Shared: one context that any number of threads run. Every Next() is then a strand of its own
//   on it, so that a connection is still served by one handler at a time.
//
// A value type; copies refer to the same contexts (which must outlive them) but each has its own
// round-robin position. Next is used by one caller at a time (an accept loop); the rest from any
// thread.

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace agent::server {

class IoContexts {
 public:
  // Contexts each run by one thread only. `contexts` must not be empty.
  static IoContexts PerThread(std::vector<boost::asio::io_context*> contexts) {
    return IoContexts(std::move(contexts), /*shared=*/false);
  }
  // One context run by any number of threads.
  static IoContexts Shared(boost::asio::io_context& io) { return IoContexts({&io}, true); }

  // The executor for the next connection: the contexts in turn, or a new strand of the shared
  // context.
  boost::asio::any_io_executor Next() {
    boost::asio::io_context& io = *contexts_[next_];
    next_ = next_ + 1 == contexts_.size() ? 0 : next_ + 1;
    if (shared_) return boost::asio::make_strand(io.get_executor());
    return io.get_executor();
  }

  // Every context, in the order Next takes them.
  const std::vector<boost::asio::io_context*>& all() const { return contexts_; }

  // The position in all() of the context that runs `executor` (a strand counts as its context);
  // all().size() for an executor of another context.
  std::size_t IndexOf(const boost::asio::any_io_executor& executor) const {
    const boost::asio::execution_context* context =
        &boost::asio::query(executor, boost::asio::execution::context);
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      if (context == contexts_[i]) return i;
    }
    return contexts_.size();
  }

 private:
  IoContexts(std::vector<boost::asio::io_context*> contexts, bool shared)
      : contexts_(std::move(contexts)), shared_(shared) {}

  std::vector<boost::asio::io_context*> contexts_;
  bool shared_;
  std::size_t next_ = 0;
};

}  // namespace agent::server
