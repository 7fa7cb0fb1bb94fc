#pragma once

// Method level: routes without methods go to `any_method`; a route listing methods goes, shared,
// into the branch of each listed method. Methods compare exactly (case-sensitive); a request
// without method counts as "GET".

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "router/request_matcher/header.h"
#include "router/request_matcher/keyed_level.h"

namespace mavlen::router::request_matcher {

struct MethodKey {
  using Branch = HeaderMatcher;
  static constexpr bool kOneBranchPerRoute = false;

  static std::span<const std::string> route_keys(const Route& route) {
    if (!route.methods) {
      return {};
    }
    return *route.methods;
  }
  static std::optional<std::string_view> request_key(const http::Request& request);
  // A method no branch has is a decision without a branch method.
  static TraceInfo decision(std::string request_key, const std::string& branch_key);
  static TraceInfo missing(std::string request_key);
};

extern template class KeyedLevel<MethodKey>;

class MethodMatcher : public KeyedLevel<MethodKey> {
 public:
  MethodMatcher clone() const;

  const HeaderMatcher& any_method() const { return any_; }
  HeaderMatcher& any_method() { return any_; }
  const Branches& methods() const { return branches_; }
  Branches& methods() { return branches_; }
};

}  // namespace mavlen::router::request_matcher
