#pragma once

// Scheme level, the top of the matcher chain: routes without scheme (or with an empty one) go to
// `any_scheme`, the others to the branch for their exact scheme text (case-sensitive).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "router/request_matcher/host.h"

namespace mavlen::router::request_matcher {

class SchemeMatcher {
 public:
  using Schemes = std::unordered_map<std::string, HostMatcher, TextHash, std::equal_to<>>;

  SchemeMatcher() = default;
  SchemeMatcher(SchemeMatcher&&) noexcept = default;
  SchemeMatcher& operator=(SchemeMatcher&&) noexcept = default;

  void insert(const RouteRef& ref);
  // Tries any_scheme, then the scheme branches, and stops at the first that held the rule; an
  // emptied scheme branch is dropped.
  bool remove(std::string_view rule_id);
  // any_scheme's routes, then those of the branch for the request's scheme (when it has one).
  void match(const http::Request& request, HeaderConditions& conditions,
             std::vector<const Route*>& out);
  // any_scheme's decisions, then one per scheme branch (entered for the request's scheme), then,
  // when the request has a scheme no branch has, a decision for it that was not carried out.
  void trace(const http::Request& request, HeaderConditions& conditions, std::vector<Trace>& out);
  std::uint64_t cache(std::uint64_t budget, std::uint64_t level);
  // Builds now every lookup index below that a first match would build.
  void prepare_indexes();
  std::uint64_t len() const { return count_; }
  bool is_empty() const { return count_ == 0; }
  SchemeMatcher clone() const;

  const Schemes& schemes() const { return schemes_; }
  const HostMatcher& any_scheme() const { return any_scheme_; }
  HostMatcher& any_scheme() { return any_scheme_; }

 private:
  Schemes schemes_;
  HostMatcher any_scheme_;
  std::uint64_t count_ = 0;
};

}  // namespace mavlen::router::request_matcher
