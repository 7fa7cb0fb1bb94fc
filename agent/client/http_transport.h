#pragma once

// `HttpTransport`: runs the HTTP transfers of every management API client of the process on one
// thread, through one libcurl multi handle.
//
//   auto transport = HttpTransport::Create();
//   CURLcode rc = co_await AsyncPerform(transport, easy);   // from any coroutine
//   ...
//   transport->Shutdown();                                  // at shutdown: cancels what is left
//
// Why one thread: a transfer that waits for a slow or silent API holds no thread, so any number
// of projects can wait on the API at once while the others' updates and log batches go on. Idle
// connections are kept for reuse in the multi handle's cache, which is bounded
// (kMaxCachedConnections), and at most kMaxRunning transfers run at once, so the descriptors of
// the API client do not grow with the number of projects.
//
// Threads. Start and Shutdown may be called from any thread. Completion callbacks run on the
// transport's thread (or on the caller's, for a Start after Shutdown) and must not block; they
// typically post to the waiting caller's executor. The easy handle belongs to the transport from
// Start until its callback runs; the caller frees it afterwards.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace agent::client {

class HttpTransport {
 public:
  using Done = std::function<void(CURLcode)>;

  // Idle connections kept for reuse across all clients.
  static constexpr long kMaxCachedConnections = 16;
  // Transfers run at once; further ones wait in a queue, without a descriptor, until one ends (a
  // burst of new projects cannot exhaust the process's descriptors). A transfer's time-out
  // starts when it runs.
  static constexpr std::size_t kMaxRunning = 64;

  // Starts the transfer thread.
  static std::shared_ptr<HttpTransport> Create();
  // Shuts down (cancels what is left) and joins the thread.
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Runs the transfer of `easy` (fully set up; its own time-out applies) and calls `done` once
  // with curl's result. After Shutdown, `done` is called at once with CURLE_ABORTED_BY_CALLBACK.
  void Start(CURL* easy, Done done) EXCLUDES(mu_);

  // Ends every transfer in progress or waiting with CURLE_ABORTED_BY_CALLBACK (their callbacks
  // run before this returns), and stops the thread. Idempotent.
  void Shutdown() EXCLUDES(mu_);

  // Transfers started and not yet completed.
  std::size_t InFlight() const EXCLUDES(mu_);

 private:
  HttpTransport();
  void Loop() EXCLUDES(mu_);

  CURLM* const multi_;
  mutable base::Mutex mu_;
  std::vector<std::pair<CURL*, Done>> waiting_ GUARDED_BY(mu_);  // handed over, not yet added
  std::size_t inFlight_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Used by the transfer thread only.
  std::deque<std::pair<CURL*, Done>> queued_;  // waiting for a running slot
  std::unordered_map<CURL*, Done> active_;
  std::thread thread_;
};

// Performs `easy` on `transport` and resumes the awaiting coroutine on its own executor with
// curl's result. The executor is kept busy (outstanding work) while the transfer runs, so a pool
// that is joined waits for the transfer to complete or be cancelled.
boost::asio::awaitable<CURLcode> AsyncPerform(std::shared_ptr<HttpTransport> transport, CURL* easy);

}  // namespace agent::client
