#pragma once

// Host side of an engine request (MAVLEN_Request).
//
//   Request req = Request::NewRequestFromJson(bytes);   // null handle when the JSON is bad
//   if (req.Null()) ...                                  // the engine has logged why
//   std::optional<std::string> json = req.Serialize();
//
// A Request owns its handle and releases it exactly once (Drop, destruction, or overwrite by a
// move). It is move-only and used by one task at a time; while a router pool matches it, the
// caller waits and does not touch it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/libmavlen/header_map.h"
#include "mavlen/mavlen.h"

namespace agent::libmavlen {

class Request {
 public:
  Request() = default;  // null handle
  explicit Request(MAVLEN_Request* handle) : handle_(handle) {}

  // mavlen_request_create with the four texts and the list of `headers` (none when null). The
  // engine normalises the URL and skips header nodes that are not valid text. A text holding a
  // NUL byte is read up to that byte.
  static Request NewRequest(std::string_view url, std::string_view host, std::string_view scheme,
                            std::string_view method, const HeaderMap* headers = nullptr);
  // The same with the list's first node (null: no headers), which is only read during the call.
  // The four texts are made NUL-terminated in storage this thread keeps, and the engine request is
  // rebuilt (mavlen_request_create_into) from one that an earlier request of this thread gave back
  // on Drop: no allocation once grown. Only requests built from at most kKeptRequestBytes of text
  // are given back, at most kKeptRequests per thread; the others are released.
  static Request NewRequest(std::string_view url, std::string_view host, std::string_view scheme,
                            std::string_view method, const MAVLEN_HeaderMap* headers);
  static constexpr std::size_t kKeptRequestBytes = 8 * 1024;
  static constexpr std::size_t kKeptRequests = 32;

  // mavlen_request_json_deserialize; the handle is null when the JSON does not parse.
  static Request NewRequestFromJson(std::string_view json);

  Request(Request&& other) noexcept;
  Request& operator=(Request&& other) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // Reads request JSON `json` into this request (mavlen_request_json_deserialize_into), reusing
  // the engine request it holds (one is made on first use), so that a request read into again
  // and again stops allocating once grown. False when the JSON does not parse (the engine has
  // logged why): the request is then empty and must not be matched.
  bool ReadJson(const std::string& json);

  // Request JSON; nothing for a null handle or when the engine cannot serialise it.
  std::optional<std::string> Serialize() const;

  // Releases the handle (if any), or gives a request made by NewRequest back to this thread's
  // kept requests; the handle is null afterwards. Safe to repeat.
  void Drop();

  const MAVLEN_Request* Get() const { return handle_; }
  bool Null() const { return handle_ == nullptr; }

 private:
  MAVLEN_Request* handle_ = nullptr;
  bool keep_ = false;  // goes back to the kept requests on Drop
};

}  // namespace agent::libmavlen
