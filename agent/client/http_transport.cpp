/*
 * Drives curl transfers on one thread and lets coroutines await them. Start puts a handle in
 * waiting_ under mu_ and wakes the thread; Loop moves it to queued_, then to active_ once a slot
 * is free, and gathers ended transfers in a list whose callbacks run without the lock.
 * AsyncPerform wraps Start as an awaitable and posts the result to the coroutine's executor.
 * Shutdown sets stopping_, on which Loop cancels what is left and returns.
 */
#include "agent/client/http_transport.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::client {

namespace asio = boost::asio;

namespace {
// How long the thread sleeps in one poll when nothing happens; transfers' own time-outs are
// handled by curl within that wait.
constexpr int kPollMillis = 1000;
}  // namespace

std::shared_ptr<HttpTransport> HttpTransport::Create() {
  return std::shared_ptr<HttpTransport>(new HttpTransport());
}

HttpTransport::HttpTransport() : multi_(curl_multi_init()) {
  if (multi_ == nullptr) std::abort();  // as fatal as an allocation failure
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  try {
    // Started in the body, once the members that Loop uses are initialised and the cache bound is
    // set.
    thread_ = std::thread(&HttpTransport::Loop, this);
  } catch (const std::system_error&) {
    std::abort();
  }
}

HttpTransport::~HttpTransport() {
  Shutdown();
  curl_multi_cleanup(multi_);
}

void HttpTransport::Start(CURL* easy, Done done) {
  {
    base::MutexLock lock(mu_);
    // Checked under the same lock as the push. Loop reads stopping_ and takes waiting_ together,
    // so no transfer can be added after its last look and lose its callback.
    if (!stopping_) {
      waiting_.emplace_back(easy, std::move(done));
      ++inFlight_;
      curl_multi_wakeup(multi_);
      return;
    }
  }
  // Called with the lock released, so the callback may itself use Start or InFlight.
  done(CURLE_ABORTED_BY_CALLBACK);
}

void HttpTransport::Shutdown() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    curl_multi_wakeup(multi_);
  }
  // A thread cannot join itself, so a call from a completion callback skips the join, as does a
  // call after the thread was joined.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t HttpTransport::InFlight() const {
  base::MutexLock lock(mu_);
  return inFlight_;
}

void HttpTransport::Loop() {
  std::vector<std::pair<CURL*, Done>> added;
  std::vector<std::pair<Done, CURLcode>> finished;
  // The count drops after the callbacks, so InFlight still includes a transfer whose callback is
  // running.
  auto complete = [&] {
    for (auto& [done, rc] : finished) done(rc);
    if (!finished.empty()) {
      base::MutexLock lock(mu_);
      inFlight_ -= finished.size();
    }
    finished.clear();
  };
  for (;;) {
    bool stopping;
    {
      base::MutexLock lock(mu_);
      stopping = stopping_;
      added.swap(waiting_);
    }
    for (auto& item : added) queued_.push_back(std::move(item));
    added.clear();
    // With none active and 70 queued, 64 are added and 6 stay for later rounds.
    while (!stopping && !queued_.empty() && active_.size() < kMaxRunning) {
      auto [easy, done] = std::move(queued_.front());
      queued_.pop_front();
      if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        finished.emplace_back(std::move(done), CURLE_ABORTED_BY_CALLBACK);
      } else {
        active_.emplace(easy, std::move(done));
      }
    }
    if (stopping) {
      for (auto& [easy, done] : queued_) {
        finished.emplace_back(std::move(done), CURLE_ABORTED_BY_CALLBACK);
      }
      queued_.clear();
      for (auto& [easy, done] : active_) {
        // Detached before its callback runs, because the caller may free the handle from then on.
        curl_multi_remove_handle(multi_, easy);
        finished.emplace_back(std::move(done), CURLE_ABORTED_BY_CALLBACK);
      }
      active_.clear();
      complete();
      return;
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Copied before the handle is removed: removal invalidates the message.
      CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      if (auto it = active_.find(easy); it != active_.end()) {
        finished.emplace_back(std::move(it->second), rc);
        active_.erase(it);
      }
    }
    complete();
    // Slots freed by this round go to the queue at once.
    if (!queued_.empty() && active_.size() < kMaxRunning) continue;
    curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
  }
}

asio::awaitable<CURLcode> AsyncPerform(std::shared_ptr<HttpTransport> transport, CURL* easy) {
  auto initiation = [transport = std::move(transport), easy](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
    // std::function needs a copyable target and the handler can be move-only, so it is shared.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    transport->Start(easy, [work, h](CURLcode rc) {
      // Posted, not called: the coroutine would otherwise resume on the transfer thread and hold
      // up the other transfers.
      asio::post(work->get_executor(), [work, h, rc]() mutable { std::move (*h)(rc); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(CURLcode)>(std::move(initiation),
                                                                             asio::use_awaitable);
}

}  // namespace agent::client
