#pragma once

// The request log entry: what was asked for, how it was answered, which rules took part and
// where the request came from. Hosts that serve responses build one per request and hand its
// JSON to the log harvester, which ships entries to the management API in batches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter_header.h"
#include "json/forward.h"

namespace mavlen::action {
struct Action;
}  // namespace mavlen::action

namespace mavlen::http {
struct Request;
}  // namespace mavlen::http

namespace mavlen::api {

// The request side of an entry. JSON keys are camel case.
struct FromLog {
  // Rules behind the answer; absent when no action was given.
  std::optional<std::vector<std::string>> rule_ids;
  // Path and query as received.
  std::string url;
  std::optional<std::string> method;
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<std::string> referer;
  std::optional<std::string> user_agent;
  // Of the response.
  std::optional<std::string> content_type;

  bool operator==(const FromLog&) const = default;
};

struct Log {
  // Status sent to the client.
  std::uint16_t code = 0;
  // The response's Location header; empty when there is none.
  std::string to;
  // Milliseconds since the Unix epoch.
  std::uint64_t time = 0;
  // The component that handled the request.
  std::string proxy;
  // The client's address first, then every address listed in X-Forwarded-For headers.
  std::vector<std::string> ips;
  FromLog from;

  bool operator==(const Log&) const = default;
};

// Fills an entry. Request and response header names are recognised in any letter case; for
// User-Agent, Referer, Location and Content-Type the last header of the name wins; every
// X-Forwarded-For header adds its comma-separated pieces (trimmed, empty ones kept) in order.
// Rule ids: absent without an action; the action's rule ids while nothing of it has been applied;
// otherwise the rules applied.
Log create_log(const http::Request& request, std::uint16_t response_status_code,
               const filter::HeaderList& response_headers, const action::Action* action,
               std::string_view proxy, std::uint64_t time_ms, std::string_view client_ip);

// Compact JSON, keys in declaration order, every key present, absent values as null.
std::string create_log_in_json(const Log& log);

// One response header as the entry reads it.
struct LogHeader {
  std::string_view name;
  std::string_view value;
};

// Writes the JSON of the entry create_log fills for the same arguments, byte for byte as
// write_json writes that entry, straight from the request, the headers and the action: no text is
// copied on the way.
void write_log_json(json::JsonWriter& out, const http::Request& request,
                    std::uint16_t response_status_code,
                    const std::vector<LogHeader>& response_headers, const action::Action* action,
                    std::string_view proxy, std::uint64_t time_ms, std::string_view client_ip);

void write_json(json::JsonWriter& out, const FromLog& from);
void write_json(json::JsonWriter& out, const Log& log);

}  // namespace mavlen::api
