#pragma once

// Completion handlers for tasks started with co_spawn that nobody awaits (accept loops,
// connections, update loops, flushes). With asio::detached an exception that escapes such a task
// vanishes; these log it instead:
//
//   asio::co_spawn(io, Accept(), logger::LogTaskEnd(log_, "accept loop"));
//   asio::co_spawn(io, Serve(socket), logger::LogTaskEnd(log_, "connection"));  // gives Status
//
// An escaped exception is logged at error level as "<task> ended by an exception: <what>"; a task
// that returns a failed Status logs "<task> ended: <error>" at debug level (its failure
// is its own business, such as a module closing its connection); a normal end logs nothing.
// `done` (optional) runs afterwards, however the task ended. Copyable; safe on any thread.

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "agent/logger/logger.h"
#include "agent/result.h"

namespace agent::logger {

// The text of the exception held by `error` ("unknown exception" for one that is not a
// std::exception); empty for a null pointer.
std::string ExceptionText(std::exception_ptr error);

class LogTaskEnd {
 public:
  LogTaskEnd(Logger log, std::string task, std::function<void()> done = nullptr)
      : log_(std::move(log)), task_(std::move(task)), done_(std::move(done)) {}

  void operator()(std::exception_ptr error) const {
    Escaped(error);
    if (done_) done_();
  }
  void operator()(std::exception_ptr error, const Status& status) const {
    Escaped(error);
    if (!error && !status.ok()) log_.Debugf("{} ended: {}", task_, status.error().text());
    if (done_) done_();
  }

 private:
  void Escaped(std::exception_ptr error) const {
    if (error) log_.Errorf("{} ended by an exception: {}", task_, ExceptionText(error));
  }

  Logger log_;
  std::string task_;
  std::function<void()> done_;
};

}  // namespace agent::logger
