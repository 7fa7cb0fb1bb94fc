#pragma once

// A bounded queue of formatted log entries drained by one background writer thread.
//
// The threads that log (I/O threads among them) only take a short lock to append an entry; the
// writer hands the entries to the sink (files, syslog sockets, standard error) in the order they
// were pushed. When the queue holds `capacity` entries, further entries are counted and dropped;
// the next entry that finds room is preceded by one notice entry carrying the count, so the gap
// shows where it happened. (The notice may take the queue one entry past its bound.)
//
// At process exit every live queue is stopped (an exit handler registered by the first queue), so
// an entry pushed before exit reaches the sink. After Stop, Push hands entries to the sink on the
// caller's thread.
//
// Thread safety: every method may be called from any thread except the writer itself (the sink
// must not push into its own queue).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/logger/logger.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace agent::logger {

class LogQueue {
 public:
  // Writes one entry to the outputs. Called by one thread at a time.
  using Sink = std::function<void(Level level, std::string_view line)>;
  // Formats the notice entry that reports `dropped` entries lost to a full queue.
  using NoticeFormatter = std::function<std::string(std::uint64_t dropped)>;

  // Starts the writer thread. The thread inherits the caller's signal mask. `capacity` is at
  // least 1.
  LogQueue(std::size_t capacity, Sink sink, NoticeFormatter notice);
  // Stops the queue (see Stop).
  ~LogQueue();

  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Appends an entry; never waits for the sink. Drops and counts it when the queue is full.
  void Push(Level level, std::string line) EXCLUDES(mu_);

  // Returns once every entry pushed before the call has been handed to the sink, and a pending
  // drop count has been written as a notice.
  void Flush() EXCLUDES(mu_);

  // Writes what is queued (and a pending drop count), ends the writer thread and switches to
  // writing on the caller's thread. Idempotent.
  void Stop() EXCLUDES(mu_, stopMu_);

  // Entries dropped since the queue was made.
  std::uint64_t Dropped() const EXCLUDES(mu_);

 private:
  struct Entry {
    Level level;
    std::string line;
  };

  void Run() EXCLUDES(mu_);
  void PushNoticeLocked() REQUIRES(mu_);

  const std::size_t capacity_;
  const Sink sink_;
  const NoticeFormatter notice_;

  mutable base::Mutex mu_;
  std::condition_variable work_;     // signalled when an entry is queued or the writer must stop
  std::condition_variable written_;  // signalled when the writer has handed a batch to the sink
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  std::uint64_t pushed_ GUARDED_BY(mu_) = 0;      // entries ever queued
  std::uint64_t done_ GUARDED_BY(mu_) = 0;        // entries ever handed to the sink
  std::uint64_t unreported_ GUARDED_BY(mu_) = 0;  // dropped entries not yet in a notice
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;     // dropped entries, ever
  bool stopping_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = true;      // false once the writer has ended
  base::Mutex stopMu_ ACQUIRED_BEFORE(mu_);  // serialises Stop calls
  std::thread writer_;
};

}  // namespace agent::logger
