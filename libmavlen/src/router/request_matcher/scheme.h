#pragma once

// Scheme level, the top of the matcher chain: routes without scheme (or with an empty one) go to
// `any_scheme`, the others to the branch for their exact scheme text (case-sensitive). A request
// without scheme (or with an empty one) reaches only `any_scheme`.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "router/request_matcher/host.h"
#include "router/request_matcher/keyed_level.h"

namespace mavlen::router::request_matcher {

struct SchemeKey {
  using Branch = HostMatcher;
  static constexpr bool kOneBranchPerRoute = true;

  static std::span<const std::string> route_keys(const Route& route) {
    if (!route.scheme || route.scheme->empty()) {
      return {};
    }
    return {&*route.scheme, 1};
  }
  static std::optional<std::string_view> request_key(const http::Request& request);
  // The decision names the branch's scheme; a scheme no branch has is named on both sides.
  static TraceInfo decision(std::string request_key, const std::string& branch_key);
  static TraceInfo missing(std::string request_key);
};

extern template class KeyedLevel<SchemeKey>;

class SchemeMatcher : public KeyedLevel<SchemeKey> {
 public:
  SchemeMatcher clone() const;

  const Branches& schemes() const { return branches_; }
  const HostMatcher& any_scheme() const { return any_; }
  HostMatcher& any_scheme() { return any_; }
};

}  // namespace mavlen::router::request_matcher
