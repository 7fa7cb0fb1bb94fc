/*
 * Supplies the scheme-specific pieces KeyedLevel works with, and holds the one explicit
 * instantiation that the header's extern template declaration relies on.
 */
#include "router/request_matcher/scheme.h"

#include "router/request_matcher/keyed_level_impl.h"

namespace mavlen::router::request_matcher {

std::optional<std::string_view> SchemeKey::request_key(const http::Request& request) {
  if (!request.scheme || request.scheme->empty()) {
    return std::nullopt;
  }
  // The view points into the request's own string, so it must not outlive the request.
  return std::string_view(*request.scheme);
}

TraceInfo SchemeKey::decision(std::string request_key, const std::string& branch_key) {
  return trace_info::Scheme{std::move(request_key), branch_key};
}

TraceInfo SchemeKey::missing(std::string request_key) {
  // Copied before the move empties it: for an unknown "ftp", both sides read "ftp".
  std::string against = request_key;
  return trace_info::Scheme{std::move(request_key), std::move(against)};
}

template class KeyedLevel<SchemeKey>;

SchemeMatcher SchemeMatcher::clone() const {
  SchemeMatcher copy;
  clone_into(copy);
  return copy;
}

}  // namespace mavlen::router::request_matcher
