#pragma once

// Method level: routes without methods go to `any_method`; a route listing methods goes, shared,
// into the branch of each listed method. Methods compare exactly (case-sensitive); a request
// without method counts as "GET".

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "router/request_matcher/header.h"

namespace mavlen::router::request_matcher {

class MethodMatcher {
 public:
  using Methods = std::unordered_map<std::string, HeaderMatcher, TextHash, std::equal_to<>>;

  MethodMatcher() = default;
  MethodMatcher(MethodMatcher&&) noexcept = default;
  MethodMatcher& operator=(MethodMatcher&&) noexcept = default;

  void insert(const RouteRef& ref);
  // Removes from any_method, or else from every method branch holding the rule; emptied
  // method branches are dropped.
  bool remove(std::string_view rule_id);
  // any_method's routes, then those of the branch for the request's method.
  void match(const http::Request& request, HeaderConditions& conditions,
             std::vector<const Route*>& out);
  // any_method's decisions, then one per method branch, then, when no branch has the request's
  // method, a decision for it that was not carried out.
  void trace(const http::Request& request, HeaderConditions& conditions, std::vector<Trace>& out);
  std::uint64_t cache(std::uint64_t budget, std::uint64_t level);
  // Builds now every lookup index below that a first match would build.
  void prepare_indexes();
  std::uint64_t len() const { return count_; }
  bool is_empty() const { return count_ == 0; }
  MethodMatcher clone() const;

  const HeaderMatcher& any_method() const { return any_method_; }
  HeaderMatcher& any_method() { return any_method_; }
  const Methods& methods() const { return methods_; }
  Methods& methods() { return methods_; }

 private:
  HeaderMatcher any_method_;
  Methods methods_;
  std::uint64_t count_ = 0;
};

}  // namespace mavlen::router::request_matcher
