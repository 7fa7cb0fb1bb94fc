/*
 * Supplies the method-specific parts of the keyed level and instantiates its members here,
 * matching the extern template declaration in the header.
 */
#include "router/request_matcher/method.h"

#include "router/request_matcher/keyed_level_impl.h"

namespace mavlen::router::request_matcher {

std::optional<std::string_view> MethodKey::request_key(const http::Request& request) {
  // The result is never empty, and a view of the request's own method must not outlive that
  // request.
  return request.method ? std::string_view(*request.method) : std::string_view("GET");
}

TraceInfo MethodKey::decision(std::string request_key, const std::string& branch_key) {
  return trace_info::Method{std::move(request_key), branch_key};
}

TraceInfo MethodKey::missing(std::string request_key) {
  return trace_info::Method{std::move(request_key), std::nullopt};
}

template class KeyedLevel<MethodKey>;

MethodMatcher MethodMatcher::clone() const {
  MethodMatcher copy;
  clone_into(copy);
  return copy;
}

}  // namespace mavlen::router::request_matcher
