#pragma once

// The action applied to a response: header filters (with names in canonical form) and the
// response body pipeline (streaming body filter, gzip decoded and encoded again around it).

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/libmavlen/action.h"
#include "agent/libmavlen/header_map.h"
#include "agent/logger/logger.h"
#include "agent/proxy/body_reader.h"
#include "base/mutex.h"

namespace agent::proxy {

// HTTP header fields in wire order; a header with several values gives one entry per value.
using Fields = std::vector<libmavlen::Header>;

// First value of `name` (compared without regard to case), or nothing.
const std::string* FindField(const Fields& fields, std::string_view name);
// Removes every entry of `name`.
void DeleteField(Fields& fields, std::string_view name);

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen in upper
// case, the others in lower case. A name holding a character that is not allowed in a header name
// (or a blank) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether `name` is a valid header name (an HTTP token) and `value` holds no CR, LF or NUL: only
// such pairs can be written without changing the message's framing.
bool IsSafeHeader(std::string_view name, std::string_view value);

// `NetHeaderToHeaderMap`: an engine header list holding every (name, value) pair of `fields`, in
// the same order, names in canonical form.
libmavlen::HeaderMap NetHeaderToHeaderMap(const Fields& fields);

// The same list built into storage this thread keeps (no allocation once grown), for the engine
// to read at once: valid until the next call on this thread, so never across a suspension.
const MAVLEN_HeaderMap* NetHeaderList(const Fields& fields);

// Logs the header pairs from rules that cannot be sent (CR, LF or NUL in the value, or a name that
// is no token), once per rule and process, at warning level. Thread-safe.
class UnsafeHeaderLog {
 public:
  explicit UnsafeHeaderLog(logger::Logger logger) : logger_(std::move(logger)) {}
  void Report(const libmavlen::Action& action, std::string_view name);

 private:
  // Warned rules are remembered up to this many; past it, every further one is warned again.
  static constexpr std::size_t kMaxRemembered = 10000;
  logger::Logger logger_;
  base::Mutex mu_;
  std::set<std::string> warned_ GUARDED_BY(mu_);
};

// Applies the action's header filters for `status` (and the rule-ids header when `addRuleIds`) to
// `fields`, which is replaced by the filtered pairs with canonical names: the response's own
// headers keep their order and added ones follow. Pairs that cannot be sent are dropped and
// reported to `unsafe`. Returns the filtered list as the engine hands it out (for the log entry),
// built into storage this thread keeps: valid until the next call of this function or of
// NetHeaderList on this thread, so never across a suspension. For a null action it is built only
// when `wantList`, and null otherwise. No allocation once the thread's storage and `fields` have
// grown.
const MAVLEN_HeaderMap* FilterHeaders(libmavlen::Action& action, Fields& fields,
                                      std::uint16_t status, bool addRuleIds,
                                      UnsafeHeaderLog& unsafe, bool wantList = true);

// `ProxyResponseBody`: runs the action's body filter over `originalBody`. Holds the action while
// the filter runs and releases it on the read that sees the end of the body, or on Close.
// Failures of the body below are logged at error level and passed up.
class ProxyResponseBody final : public BodyReader {
 public:
  ProxyResponseBody(libmavlen::Action action, std::unique_ptr<BodyReader> originalBody,
                    logger::Logger logger);
  ~ProxyResponseBody() override;
  ProxyResponseBody(const ProxyResponseBody&) = delete;
  ProxyResponseBody& operator=(const ProxyResponseBody&) = delete;

  boost::asio::awaitable<ReadResult> Read(std::span<char> buffer) override;
  Status Close() override;

  bool HoldsAction() const { return !action_.Null(); }

 private:
  std::size_t Take(std::span<char> buffer, std::size_t max);

  libmavlen::Action action_;
  std::unique_ptr<BodyReader> originalBody_;
  logger::Logger logger_;
  std::string buffer_;  // filtered bytes not yet handed out, from bufferPos_
  std::size_t bufferPos_ = 0;
  bool closed_ = false;
};

// `filterBody`: starts the action's body filter for `status`, removes "Content-Length" from
// `fields` and builds the body the client gets: when the first "Content-Encoding" value is exactly
// "gzip" and the body opens as gzip, decompressed, filtered and compressed again; otherwise the
// body's own bytes, filtered. "Content-Encoding" is left alone. Takes over the action and `body`.
boost::asio::awaitable<std::unique_ptr<BodyReader>> FilterBody(libmavlen::Action action,
                                                               std::uint16_t status, Fields& fields,
                                                               std::unique_ptr<BodyReader> body,
                                                               logger::Logger logger);

}  // namespace agent::proxy
