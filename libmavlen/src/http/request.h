#pragma once

// The engine request: the part of an HTTP request that rules look at, and the normalisation of
// its path and query for one router configuration (escaping, marketing parameters set aside,
// parameters sorted, optional lower-casing). A request owns all its texts; matching works on a
// normalised copy and never changes the caller's request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rule.h"
#include "http/header.h"
#include "json/forward.h"
#include "json/result.h"

namespace mavlen::http {

struct PathAndQueryWithSkipped {
  // The normalised path and query, from which actions capture marker values.
  std::string path_and_query;
  // What the router matches against: a lower-cased copy when the configuration asks for one.
  std::optional<std::string> path_and_query_matching;
  // The marketing parameters set aside ("name=value" or the bare name, joined by "&"), kept only
  // when they are to be passed on to a redirect target.
  std::optional<std::string> skipped_query_params;
  // The path and query before normalisation.
  std::string original;

  // Normalises `text` for `config`. Never fails: a text that does not parse as an origin-form
  // request target is logged and normalised without setting marketing parameters aside.
  static PathAndQueryWithSkipped from(const api::RouterConfig& config, std::string_view text);

  // The same, written into this value, whose texts keep their storage: normalising into the same
  // value again and again stops allocating once it has grown (unless the configuration lower-cases
  // or the query has parameters to sort). `text` must not point into this value.
  void assign_from(const api::RouterConfig& config, std::string_view text);

  bool operator==(const PathAndQueryWithSkipped&) const = default;
};

// The path and query, host and scheme of a URL, as a request built from that URL holds them.
struct UrlParts {
  std::string path_and_query;
  std::optional<std::string> host;
  std::optional<std::string> scheme;
};

// Parses `url` as an absolute or relative URI reference; the error is the URI parser's.
json::Result<UrlParts> split_url(std::string_view url);

struct Request {
  PathAndQueryWithSkipped path_and_query_skipped;
  // The path and query exactly as given when the request was built.
  std::optional<std::string> path_and_query;
  // As given; a port written with the host stays part of the text.
  std::optional<std::string> host;
  std::optional<std::string> scheme;
  // Absent counts as "GET" when matching.
  std::optional<std::string> method;
  // In arrival order.
  std::vector<Header> headers;

  // The engine interface's request: normalised with the default configuration; a missing path
  // and query stands for "/". Headers are added in order, values as given.
  static Request from_parts(std::optional<std::string_view> path_and_query,
                            std::optional<std::string_view> host,
                            std::optional<std::string_view> scheme,
                            std::optional<std::string_view> method,
                            const std::vector<Header>& headers);

  // The same parts written into this request, whose texts keep their storage (the headers are
  // left as they are: the caller sets them): building into one request again and again stops
  // allocating once it has grown. No text may point into this request.
  void assign_parts(std::optional<std::string_view> path_and_query,
                    std::optional<std::string_view> host, std::optional<std::string_view> scheme,
                    std::optional<std::string_view> method);

  // A GET request for `url` with no headers, normalised with the default configuration.
  static json::Result<Request> from_url(std::string_view url);

  // A request as a router with `config` sees it (impact analysis): host lower-cased when the
  // configuration ignores host case; no headers (add them with add_header and the
  // configuration's ignore_header_case).
  static Request for_router(const api::RouterConfig& config, std::string_view path_and_query,
                            std::optional<std::string_view> host,
                            std::optional<std::string_view> scheme,
                            std::optional<std::string_view> method);

  // The copy a router with `config` matches: path and query normalised again from the text the
  // request was built with, host and header values lower-cased as the configuration asks.
  Request normalised_for(const api::RouterConfig& config) const;

  // The same, written into `out` (not this request), whose texts and header list keep their
  // storage, so that a router normalising into one request stops allocating once it has grown.
  void normalise_into(const api::RouterConfig& config, Request& out) const;

  // Appends a header; the value is lower-cased first when `lower_case_value` is set.
  void add_header(std::string name, std::string_view value, bool lower_case_value);

  // Whether a header of that name exists, names compared ignoring case.
  bool header_exists(std::string_view name) const;

  // The values of the headers of that name (ignoring case), in request order. The views point
  // into this request.
  std::vector<std::string_view> header_values(std::string_view name) const;

  // The text the router matches paths and queries against.
  const std::string& matching_path_and_query() const;

  bool operator==(const Request&) const = default;
};

// Reads request JSON (a "path_and_query" object and a "headers" array are required).
json::Result<Request> parse_request(std::string_view text);

// Reads request JSON into `out` as parse_request would, reusing its texts and its header list, so
// that a request read into frame after frame stops allocating once grown. On failure `out` is
// reset to an empty request.
base::Status parse_request_into(std::string_view text, Request& out);

bool read_json(json::Value& value, Header& out);
bool read_json(json::Value& value, PathAndQueryWithSkipped& out);
bool read_json(json::Value& value, Request& out);
// Headers read into a list that already holds some reuse those elements (both keys of a header
// are required, so every reused element is overwritten in full).
bool read_json(json::Value& value, std::vector<Header>& out);

void write_json(json::JsonWriter& out, const Header& header);
void write_json(json::JsonWriter& out, const PathAndQueryWithSkipped& path);
void write_json(json::JsonWriter& out, const Request& request);

}  // namespace mavlen::http
