#include "http/request.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <concepts>
#include <type_traits>
#include <utility>

#include "callback_log.h"
#include "http/query.h"
#include "http/request_json_fast.h"
#include "json/json_writer.h"
#include "json/reader.h"
#include "json/record.h"
#include "kept_storage.h"
#include "text/hex.h"
#include "text/unicode_case.h"

namespace mavlen::http {

namespace {

// Step one of normalisation: spaces and backquotes escaped, then the control set encoded; written
// over `out`.
void escape_path_and_query(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() + 8);
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '`') continue;
    append_percent_encoded(out, text.substr(run, i - run), EncodeSet::kControl);
    out += c == ' ' ? "%20" : "%60";
    run = i + 1;
  }
  append_percent_encoded(out, text.substr(run), EncodeSet::kControl);
}

// Browsers send [ ] { } | \ ^ unescaped in queries (array-style parameters such as f[x]=1 are
// common), while the strict request-target grammar only allows them percent-encoded. Within the
// query (after the first "?"; a fragment still fails the parse) they and " < > are escaped for
// the parse alone: the parameters are decoded and written back with the query set afterwards, so
// the result is the same as if the client had escaped them. The path is left as it is. Writes
// the escaped text into `out`; false, leaving `out` alone, when there is nothing to escape.
bool escape_query_delimiters(std::string_view text, std::string& out) {
  static constexpr std::string_view kEscaped = "[]{}|\\^\"<>";
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t q = text.find('?');
  if (q == std::string_view::npos || text.find_first_of(kEscaped, q) == std::string_view::npos) {
    return false;
  }
  out.assign(text.substr(0, q + 1));
  out.reserve(text.size() + 8);
  for (const char c : text.substr(q + 1)) {
    if (kEscaped.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return true;
}

// True when `text` certainly parses as an origin-form request target without a query: a "/",
// then only characters a path segment may hold (unreserved, sub-delimiters, ":", "@", and "%"
// with two hex digits) and single slashes. False also for some texts that would parse (a "//",
// for one): those take the full parse.
bool plain_absolute_path(std::string_view text) {
  // Besides letters and digits: the unreserved marks, the sub-delimiters, ":" and "@".
  static constexpr std::string_view kSegmentMarks = "-._~!$&'()*+,;=:@";
  if (text.empty() || text[0] != '/') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kSegmentMarks.find(c) != std::string_view::npos) {
      continue;
    }
    if (c == '/' && (i + 1 == text.size() || text[i + 1] != '/')) continue;
    if (c == '%' && i + 2 < text.size() && text::is_hex_digit(text[i + 1]) &&
        text::is_hex_digit(text[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares a header name with a name already lower-cased by text::to_lower.
bool name_matches(std::string_view name, std::string_view lowered, bool lowered_is_ascii) {
  if (lowered_is_ascii && is_ascii(name)) {
    return name.size() == lowered.size() &&
           std::equal(name.begin(), name.end(), lowered.begin(),
                      [](char a, char b) { return ascii_lower(a) == b; });
  }
  return text::to_lower(name) == lowered;
}

// Sets `out` to `text`, reusing the storage of a text `out` already holds.
void assign(std::optional<std::string>& out, std::string_view text) {
  if (out) {
    out->assign(text);
  } else {
    out.emplace(text);
  }
}

void assign_optional(std::optional<std::string>& out, const std::optional<std::string>& text) {
  if (text) {
    assign(out, std::string_view(*text));
  } else {
    out.reset();
  }
}

void assign_optional_view(std::optional<std::string>& out, std::optional<std::string_view> text) {
  if (text) {
    assign(out, *text);
  } else {
    out.reset();
  }
}

std::optional<std::string> copy(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string> lower_if(std::optional<std::string_view> text, bool lower) {
  if (!text) return std::nullopt;
  return lower ? text::to_lower(*text) : std::string(*text);
}

}  // namespace

namespace {

// The default configuration, built once: a RouterConfig holds a set of texts, which requests made
// from parts would otherwise build and free every time.
const api::RouterConfig& default_config() {
  static const api::RouterConfig config;
  return config;
}

}  // namespace

PathAndQueryWithSkipped PathAndQueryWithSkipped::from(const api::RouterConfig& config,
                                                      std::string_view text) {
  PathAndQueryWithSkipped result;
  result.assign_from(config, text);
  return result;
}

void PathAndQueryWithSkipped::assign_from(const api::RouterConfig& config, std::string_view text) {
  // Scratch texts of this thread, kept from call to call so that they stop allocating. Nothing
  // called from here normalises again, so one set per thread is enough.
  thread_local std::string escaped;
  thread_local std::string query_escaped;
  thread_local std::string normalised;
  thread_local std::string kept;
  thread_local std::string skipped;
  escape_path_and_query(text, escaped);
  auto finish = [&](std::string_view result, bool pass_on) {
    if (config.ignore_path_and_query_case) {
      path_and_query_matching = text::to_lower(result);
    } else {
      assign(path_and_query_matching, result);
    }
    path_and_query.assign(result);
    if (pass_on) {
      assign(skipped_query_params, std::string_view(skipped));
    } else {
      skipped_query_params.reset();
    }
    original.assign(text);
  };

  // A path without a query has no parameters to set aside, and one that certainly parses comes
  // out of the parse as it went in: the parse is left out.
  if (!config.ignore_marketing_query_params || plain_absolute_path(escaped)) {
    finish(escaped, false);
  } else if (auto parsed = boost::urls::parse_origin_form(
                 escape_query_delimiters(escaped, query_escaped) ? query_escaped : escaped);
             !parsed) {
    // (The view returned by the parse points into the parsed text, which outlives it.)
    mavlen::log_error("cannot parse url " + escaped +
                      ", don't ignore markerting query params: " + parsed.error().message());
    finish(escaped, false);
  } else {
    const boost::urls::url_view& url = *parsed;
    normalised.assign(url.encoded_path());
    if (normalised.empty()) normalised = "/";
    kept.clear();
    skipped.clear();
    if (url.has_query()) {
      for (const auto& [name, value] : parse_query_pairs(url.encoded_query())) {
        std::string& target = config.marketing_query_params.count(name) ? skipped : kept;
        if (!target.empty()) target += '&';
        append_query_parameter(target, name, value);
      }
    }
    if (!kept.empty()) {
      normalised += '?';
      normalised += kept;
    }
    finish(normalised, config.pass_marketing_query_params_to_target && !skipped.empty());
  }
  // A path far longer than usual (a hostile one, up to the frame bound) would otherwise keep its
  // storage in this thread for good.
  if (escaped.capacity() > kKeptStorageBytes) {
    for (std::string* scratch : {&escaped, &query_escaped, &normalised, &kept, &skipped}) {
      std::string().swap(*scratch);
    }
  }
}

json::Result<UrlParts> split_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return json::Error(parsed.error().message());
  const boost::urls::url_view& uri = *parsed;

  UrlParts parts;
  parts.path_and_query = std::string(uri.encoded_path());
  if (parts.path_and_query.empty() && (uri.has_scheme() || !uri.has_authority())) {
    parts.path_and_query = "/";
  }
  if (uri.has_query()) {
    parts.path_and_query += '?';
    parts.path_and_query += uri.encoded_query();
  }
  if (uri.has_authority() && !uri.encoded_host().empty()) {
    parts.host = std::string(uri.encoded_host());
  }
  if (uri.has_scheme()) {
    // The two web schemes are spelled in lower case whatever the URL wrote; others as written.
    const std::string lowered = text::to_lower(uri.scheme());
    parts.scheme = lowered == "http" || lowered == "https" ? lowered : std::string(uri.scheme());
  }
  return parts;
}

Request Request::from_parts(std::optional<std::string_view> path_and_query,
                            std::optional<std::string_view> host,
                            std::optional<std::string_view> scheme,
                            std::optional<std::string_view> method,
                            const std::vector<Header>& headers) {
  Request request;
  request.assign_parts(path_and_query, host, scheme, method);
  request.headers.reserve(headers.size());
  for (const Header& header : headers) request.add_header(header.name, header.value, false);
  return request;
}

void Request::assign_parts(std::optional<std::string_view> path_and_query,
                           std::optional<std::string_view> host,
                           std::optional<std::string_view> scheme,
                           std::optional<std::string_view> method) {
  const std::string_view text = path_and_query.value_or("/");
  path_and_query_skipped.assign_from(default_config(), text);
  assign(this->path_and_query, text);
  assign_optional_view(this->host, host);
  assign_optional_view(this->scheme, scheme);
  assign_optional_view(this->method, method);
}

json::Result<Request> Request::from_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return parts.error();
  Request request;
  request.path_and_query_skipped =
      PathAndQueryWithSkipped::from(default_config(), parts->path_and_query);
  request.path_and_query = std::move(parts->path_and_query);
  request.host = std::move(parts->host);
  request.scheme = std::move(parts->scheme);
  request.method = "GET";
  return request;
}

Request Request::for_router(const api::RouterConfig& config, std::string_view path_and_query,
                            std::optional<std::string_view> host,
                            std::optional<std::string_view> scheme,
                            std::optional<std::string_view> method) {
  Request request;
  request.path_and_query_skipped = PathAndQueryWithSkipped::from(config, path_and_query);
  request.path_and_query = std::string(path_and_query);
  request.host = lower_if(host, config.ignore_host_case);
  request.scheme = copy(scheme);
  request.method = copy(method);
  return request;
}

Request Request::normalised_for(const api::RouterConfig& config) const {
  Request copy;
  normalise_into(config, copy);
  return copy;
}

void Request::normalise_into(const api::RouterConfig& config, Request& out) const {
  const std::string& source = path_and_query ? *path_and_query : path_and_query_skipped.original;
  out.path_and_query_skipped.assign_from(config, source);
  assign(out.path_and_query, std::string_view(source));
  if (host && config.ignore_host_case) {
    out.host = text::to_lower(*host);
  } else {
    assign_optional(out.host, host);
  }
  assign_optional(out.scheme, scheme);
  assign_optional(out.method, method);
  out.headers.resize(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    Header& copy = out.headers[i];
    copy.name.assign(headers[i].name);
    if (config.ignore_header_case) {
      copy.value = text::to_lower(headers[i].value);
    } else {
      copy.value.assign(headers[i].value);
    }
  }
}

void Request::add_header(std::string name, std::string_view value, bool lower_case_value) {
  headers.push_back(
      Header{std::move(name), lower_case_value ? text::to_lower(value) : std::string(value)});
}

bool Request::header_exists(std::string_view name) const {
  const std::string lowered = text::to_lower(name);
  const bool ascii = is_ascii(lowered);
  return std::any_of(headers.begin(), headers.end(), [&](const Header& header) {
    return name_matches(header.name, lowered, ascii);
  });
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  const std::string lowered = text::to_lower(name);
  const bool ascii = is_ascii(lowered);
  std::vector<std::string_view> values;
  for (const Header& header : headers) {
    if (name_matches(header.name, lowered, ascii)) values.emplace_back(header.value);
  }
  return values;
}

const std::string& Request::matching_path_and_query() const {
  return path_and_query_skipped.path_and_query_matching
             ? *path_and_query_skipped.path_and_query_matching
             : path_and_query_skipped.path_and_query;
}

json::Result<Request> parse_request(std::string_view text) {
  Request out;
  if (read_request_json_fast(text, out)) return out;
  return json::parse<Request>(text);
}

base::Status parse_request_into(std::string_view text, Request& out) {
  if (read_request_json_fast(text, out)) return base::Status::Ok();
  return json::parse_into(text, out);
}

template <class Visit, json::record_of<Header> Self>
void visit_fields(Visit& visit, Self& header) {
  visit("name", header.name);
  visit("value", header.value);
}

bool read_json(json::Value& value, Header& out) { return json::read_record(value, out); }

bool read_json(json::Value& value, std::vector<Header>& out) {
  struct Fill {
    std::vector<Header>& headers;
    std::size_t count = 0;
  } fill{out};
  const bool ok = value.array(&fill, [](json::Value& element, void* context, std::size_t) {
    Fill& f = *static_cast<Fill*>(context);
    if (f.count == f.headers.size()) f.headers.emplace_back();
    return read_json(element, f.headers[f.count++]);
  });
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(fill.count), out.end());
  return ok;
}

void write_json(json::JsonWriter& out, const Header& header) { json::write_record(out, header); }

template <class Visit, class Self>
void visit_fields(Visit& visit, Self& path) requires
    std::same_as<std::remove_const_t<Self>, PathAndQueryWithSkipped> {
  visit("path_and_query", path.path_and_query);
  visit("path_and_query_matching", path.path_and_query_matching);
  visit("skipped_query_params", path.skipped_query_params);
  visit("original", path.original);
}

bool read_json(json::Value& value, PathAndQueryWithSkipped& out) {
  return json::read_record(value, out);
}

void write_json(json::JsonWriter& out, const PathAndQueryWithSkipped& path) {
  json::write_record(out, path);
}

template <class Visit, json::record_of<Request> Self>
void visit_fields(Visit& visit, Self& request) {
  visit("path_and_query", request.path_and_query_skipped);
  visit("path_and_query_v2", request.path_and_query);
  visit("host", request.host);
  visit("scheme", request.scheme);
  visit("method", request.method);
  visit("headers", request.headers);
}

bool read_json(json::Value& value, Request& out) { return json::read_record(value, out); }

void write_json(json::JsonWriter& out, const Request& request) { json::write_record(out, request); }

}  // namespace mavlen::http
