#pragma once

// What the proxy answers when a request cannot be forwarded, and the standard reason phrases.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/logger/logger.h"

namespace agent::proxy {

// The standard reason phrase of an HTTP status code ("Moved Permanently" for 301), empty for a
// code without one.
std::string_view StatusText(unsigned status);

// Why forwarding failed before the backend's response headers were in.
enum class ForwardFailure {
  kTimeout,      // the backend could not be reached in time
  kNetwork,      // connection refused, reset, TLS failure, unknown host ...
  kEndOfStream,  // the backend closed the connection before its response headers
  kCanceled,     // the client went away
  kOther,        // anything else (for example a response that does not parse)
};

struct ForwardError {
  ForwardFailure Kind = ForwardFailure::kOther;
  std::string Text;
};

// The answer for a failed forward: status code and body.
struct ErrorAnswer {
  unsigned Status = 500;
  std::string Body;
};

// Answers requests whose forwarding failed: logs "[proxy] cannot forward request: <error>" at
// error level and picks the answer: 504 for a time-out, 502 for other network errors and an
// unexpected end of stream, 499 "Client Closed Request" when the client went away, 500 otherwise;
// the body is the status code's reason phrase except for 499. Thread-safe.
class LoggingErrorHandler {
 public:
  explicit LoggingErrorHandler(logger::Logger logger) : logger_(std::move(logger)) {}

  ErrorAnswer ServeError(const ForwardError& error) const;

 private:
  const logger::Logger logger_;
};

}  // namespace agent::proxy
