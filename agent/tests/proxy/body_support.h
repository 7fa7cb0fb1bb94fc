#pragma once

// Doubles for the body pipeline tests: a scripted body and a way to run its coroutines.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <string>

#include "agent/proxy/body_reader.h"

namespace agent::proxy::testing {

// Runs `work` to its end on a private event loop and returns its result.
template <typename T>
T RunSync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

// Gives one scripted step per read: bytes (cut to the caller's buffer, the rest kept for the next
// read), an empty read, or a failure; ends after the last step.
class ScriptedBody final : public BodyReader {
 public:
  struct Step {
    std::string bytes;
    bool fail = false;
  };
  explicit ScriptedBody(std::deque<Step> steps, int* closes = nullptr)
      : steps_(std::move(steps)), closes_(closes) {}

  boost::asio::awaitable<ReadResult> Read(std::span<char> buffer) override {
    if (steps_.empty()) co_return ReadResult{0, true, std::nullopt};
    Step& s = steps_.front();
    if (s.fail) co_return ReadResult{0, false, Error("backend went away")};
    std::size_t k = std::min(buffer.size(), s.bytes.size());
    std::copy_n(s.bytes.data(), k, buffer.data());
    s.bytes.erase(0, k);
    if (s.bytes.empty()) steps_.pop_front();
    co_return ReadResult{k, steps_.empty(), std::nullopt};
  }
  Status Close() override {
    if (closes_ != nullptr) ++*closes_;
    return Status::Ok();
  }

 private:
  std::deque<Step> steps_;
  int* closes_;
};

// Reads `body` to its end with buffers of `chunk` bytes; the read counts go to `counts` when
// given. A failure ends the text with "<failure: ...>".
inline boost::asio::awaitable<std::string> ReadAll(BodyReader& body, std::size_t chunk = 4096,
                                                   std::vector<std::size_t>* counts = nullptr) {
  std::string out;
  std::string buf(chunk, '\0');
  for (int guard = 0; guard < 100000; ++guard) {
    ReadResult r = co_await body.Read(std::span<char>(buf.data(), buf.size()));
    if (r.Failure) co_return out + "<failure: " + r.Failure->text() + ">";
    if (counts != nullptr) counts->push_back(r.Count);
    out.append(buf.data(), r.Count);
    if (r.Eof) co_return out;
  }
  co_return out + "<no end>";
}

}  // namespace agent::proxy::testing
