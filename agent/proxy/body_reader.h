#pragma once

// The byte streams of the response body pipeline: each stage reads chunk by chunk from the one
// below it (backend body, gzip decompressor, body filter, gzip compressor), so no body is ever
// held whole and a slow client slows the backend read down (back-pressure).

#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "agent/result.h"

namespace agent::proxy {

struct ReadResult {
  std::size_t Count = 0;         // bytes placed at the front of the caller's buffer
  bool Eof = false;              // the stream has ended (Count bytes may come with it)
  std::optional<Error> Failure;  // the stream broke; Count is 0
  // The failure is in the log already: the first stage that sees a failure logs it, once, and
  // every stage above passes it on as it is.
  bool Logged = false;
};

// A body read by one task at a time. A read may return 0 bytes without end or failure (a stage
// that holds bytes back); the caller reads again.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads at most buffer.size() bytes into `buffer`, which the stage may also use as scratch
  // space. `buffer` is never empty.
  virtual boost::asio::awaitable<ReadResult> Read(std::span<char> buffer) = 0;
  // Ends reading early or after the end: releases what the stage holds and closes the stage
  // below. Safe to repeat.
  virtual Status Close() = 0;
};

}  // namespace agent::proxy
