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
#include <unordered_map>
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

// Whether `condition` holds for a request whose headers named `condition.header_name` (names
// compared ignoring case) have `values`, in request order. `regex` is the compiled MatchRegex
// operand (null when it did not compile, which makes the condition false); unused for the other
// types.
bool condition_holds(const HeaderCondition& condition, const re2::RE2* regex,
                     const std::vector<std::string_view>& values);

// The router's table of distinct header conditions and the per-request memo of their results.
// MatchRegex operands are compiled on their first evaluation and kept, at most
// kRegexMemoCapacity of them per table; beyond that they are compiled for each evaluation.
//
// The values each condition reads are gathered once per request: on the first evaluation, every
// header name of the request is lower-cased once and looked up among the names the conditions
// use, so a request of many fields against many conditions costs fields + conditions, not their
// product. Names compare as http::Request::header_values compares them.
//
// A request may also carry many fields of one name that many conditions read (64 KiB of header
// holds 10,000 fields), or one long field. Once a name has kSetValues values in a request, or
// kSetBytes bytes of values, and at least kSetConditions conditions on it compare values
// (equality, containment, start, end, expression), those are answered together: an RE2 set of
// one expression per condition reads each value once, instead of each condition reading every
// value. (A set reads every byte; a few conditions, each of which may stop early and which are
// evaluated only as groups need them, cost less.) The set of a name is built
// on first need and kept (its program and automaton within kSetMemory); conditions it cannot take
// (operands that are not UTF-8, expressions it rejects), and all of a name's conditions when its
// set does not fit or fails on a value, are answered one by one as before. Results are the same
// either way.
class HeaderConditions {
 public:
  static constexpr std::size_t kRegexMemoCapacity = 1024;
  static constexpr std::size_t kSetValues = 16;
  static constexpr std::size_t kSetBytes = 4096;
  static constexpr std::size_t kSetConditions = 16;
  static constexpr std::int64_t kSetMemory = 2 << 20;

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
  // The condition's result for `request`, evaluated at most once per request. Between two
  // begin_request calls, every call is for the same request, which stays alive and unchanged
  // until the next begin_request (the values gathered from it are read again).
  bool holds(std::uint32_t index, const http::Request& request);
  // PathAndQueryMatcher::path_hash of the request's matching path and query, computed once per
  // request (`path_and_query` must be that same text until the next begin_request).
  std::size_t path_hash(std::string_view path_and_query);

  // Deep copy (compiled operands are shared; they are immutable).
  HeaderConditions clone() const;

 private:
  struct Entry;
  struct NameSet;

  // Fills values_ from `request` unless already filled for this request.
  void gather_values(const http::Request& request);
  // Answers every condition that the set of name slot `slot` takes, for this request's values of
  // that name, unless already done; false when the slot has no usable set.
  bool answer_by_set(std::uint32_t slot);

  std::map<HeaderCondition, std::uint32_t> index_;
  std::vector<Entry> entries_;
  // The lower-cased names the conditions read, each with its slot in values_; and which name
  // lengths occur among the ASCII ones, so that most other ASCII header names are passed over
  // without a lookup.
  std::unordered_map<std::string, std::uint32_t> name_slots_;
  // By name slot; shared with clones until a condition on the name is added.
  std::vector<std::shared_ptr<const NameSet>> name_sets_;
  // By name slot: the request generation whose values its set last answered.
  std::vector<std::uint32_t> set_stamps_;
  std::vector<int> set_hits_;    // scratch for one value's matching patterns
  std::vector<char> set_found_;  // scratch: which patterns some value matched
  std::vector<bool> ascii_name_lengths_;
  // For the request of generation values_stamp_: the values of each slot's name, in request
  // order (the views point into that request). Storage is kept from request to request, up to
  // kKeptValuesPerName values a name.
  static constexpr std::size_t kKeptValuesPerName = 256;
  std::vector<std::vector<std::string_view>> values_;
  std::vector<std::size_t> value_bytes_;  // by slot: the bytes of its values
  std::uint32_t values_stamp_ = 0;
  const http::Request* values_request_ = nullptr;
  std::string lowered_;  // scratch for a header name being looked up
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

  // groups_ in order, as flat lists: a request walks every group, and stepping through the map's
  // nodes and each group's own list of conditions cost more than testing the conditions. Group
  // i's conditions are conditions[ends[i - 1] .. ends[i]). Groups are never erased, so lists
  // shorter than the map are stale; a copy starts empty, since it would point into the other map.
  struct GroupOrder {
    std::vector<Group*> groups;
    std::vector<std::uint32_t> ends;
    std::vector<std::uint32_t> conditions;
    GroupOrder() = default;
    GroupOrder(const GroupOrder&) {}
    GroupOrder& operator=(const GroupOrder&) {
      groups.clear();
      return *this;
    }
    GroupOrder(GroupOrder&&) noexcept = default;
    GroupOrder& operator=(GroupOrder&&) noexcept = default;
  };
  // The groups in order, brought up to date first.
  const GroupOrder& ordered_groups();

  PathAndQueryMatcher any_header_;
  Groups groups_;
  GroupOrder order_;
};

}  // namespace mavlen::router::request_matcher
