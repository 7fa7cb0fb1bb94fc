#pragma once

// Header level: routes without header conditions go to `any_header`; the others are grouped by
// their set of conditions, so that routes sharing a set are tested once. Conditions are interned
// in the router's HeaderConditions table, which also remembers, for the request being matched,
// every condition already evaluated: each condition is evaluated at most once per request, however
// many groups and branches use it.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/request_matcher/level.h"
#include "router/request_matcher/path_and_query.h"
#include "router/route.h"

namespace re2 {
class RE2;
}

namespace mavlen::http {
struct Request;
}

namespace mavlen::router::request_matcher {

// A route header condition without the marker details: MatchRegex keeps only the marker string's
// `regex` text. Ordered by type (in condition word order), then operand.
struct ValueCondition {
  RouteHeaderKind::Type type = RouteHeaderKind::Type::IsDefined;
  std::string operand;

  auto operator<=>(const ValueCondition&) const = default;
  bool operator==(const ValueCondition&) const = default;
};

// Ordered by header name (byte-wise), then by condition.
struct HeaderCondition {
  std::string header_name;  // lower-cased
  ValueCondition condition;

  auto operator<=>(const HeaderCondition&) const = default;
  bool operator==(const HeaderCondition&) const = default;
};

// The condition a route header stands for.
HeaderCondition header_condition(const RouteHeader& header);

// Whether `condition` holds for `request`. `regex` is the compiled MatchRegex operand (null when
// it did not compile, which makes the condition false); unused for the other types.
bool condition_holds(const HeaderCondition& condition, const re2::RE2* regex,
                     const http::Request& request);

// The router's table of distinct header conditions and the per-request memo of their results.
// MatchRegex operands are compiled on their first evaluation and kept, at most
// kRegexMemoCapacity of them per table; beyond that they are compiled for each evaluation.
class HeaderConditions {
 public:
  static constexpr std::size_t kRegexMemoCapacity = 1024;

  HeaderConditions();
  ~HeaderConditions();
  HeaderConditions(HeaderConditions&&) noexcept;
  HeaderConditions& operator=(HeaderConditions&&) noexcept;
  HeaderConditions(const HeaderConditions&) = delete;
  HeaderConditions& operator=(const HeaderConditions&) = delete;

  // The index of `condition`, added when new. Indexes never change.
  std::uint32_t intern(const HeaderCondition& condition);
  const HeaderCondition& at(std::uint32_t index) const;
  std::size_t size() const;

  // Forgets the results of the previous request.
  void begin_request();
  // The result remembered for this request, if the condition was evaluated.
  std::optional<bool> remembered(std::uint32_t index) const;
  // The condition's result for `request`, evaluated at most once per request.
  bool holds(std::uint32_t index, const http::Request& request);
  // PathAndQueryMatcher::path_hash of the request's matching path and query, computed once per
  // request (`path_and_query` must be that same text until the next begin_request).
  std::size_t path_hash(std::string_view path_and_query);

  // Deep copy (compiled operands are shared; they are immutable).
  HeaderConditions clone() const;

 private:
  struct Entry;

  std::map<HeaderCondition, std::uint32_t> index_;
  std::vector<Entry> entries_;
  std::uint32_t generation_ = 1;
  std::size_t compiled_kept_ = 0;
  std::optional<std::size_t> path_hash_;  // this request's, once computed
};

class HeaderMatcher : public LevelParts<HeaderMatcher> {
 public:
  // One set of conditions (in condition order) and the routes that have exactly that set.
  struct Group {
    std::vector<std::uint32_t> conditions;  // indexes into the router's HeaderConditions
    PathAndQueryMatcher branch;
  };
  using Groups = std::map<std::vector<HeaderCondition>, Group>;

  void insert(const RouteRef& ref);
  // Tries the groups in group order, then any_header. An emptied group stays.
  bool remove(std::string_view rule_id);
  // any_header's routes, then those of every group (in group order) whose conditions all hold.
  void match(const http::Request& request, HeaderConditions& conditions,
             std::vector<const Route*>& out);
  // any_header's decisions, then one per group (in group order) listing its conditions: results
  // from the request's memo (cached) or evaluated now, and no result after the first false one.
  void trace(const http::Request& request, HeaderConditions& conditions, std::vector<Trace>& out);
  HeaderMatcher clone() const;

  const PathAndQueryMatcher& any_header() const { return any_header_; }
  PathAndQueryMatcher& any_header() { return any_header_; }
  const Groups& condition_groups() const { return groups_; }
  Groups& condition_groups() { return groups_; }

 private:
  friend class LevelParts<HeaderMatcher>;
  template <class Visit>
  void for_each_part(Visit&& visit) {
    for (auto& [key, group] : groups_) {
      visit(group.branch);
    }
    visit(any_header_);
  }

  PathAndQueryMatcher any_header_;
  Groups groups_;
};

}  // namespace mavlen::router::request_matcher
