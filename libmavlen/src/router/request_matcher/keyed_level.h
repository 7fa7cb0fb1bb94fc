#pragma once

// A level keyed by one text of the route and the request (the scheme, the method): routes without
// a key go to the `any` branch, a route with keys goes, shared, into the branch of each key, and a
// request reaches the `any` branch and the branch of its own key. Keys compare exactly
// (case-sensitive). What differs between such levels is their LevelKey: where the keys come
// from, the branch type and the trace info. The members are defined in keyed_level_impl.h and
// instantiated once per key, next to it.

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "router/request_matcher/level.h"
#include "router/trace.h"

namespace mavlen::router::request_matcher {

// The description of a keyed level.
template <class Key>
concept LevelKey = RequestLevel<typename Key::Branch> &&
    requires(const Route& route, const http::Request& request, std::string text,
             const std::string& branch_key) {
  // A route has at most one key: a rule is removed from the first branch that held it.
  { Key::kOneBranchPerRoute } -> std::convertible_to<bool>;
  // The route's keys; none sends it to the any branch.
  { Key::route_keys(route) } -> std::same_as<std::span<const std::string>>;
  // The request's key; none reaches only the any branch.
  { Key::request_key(request) } -> std::same_as<std::optional<std::string_view>>;
  // The trace info of a branch, and of a request key no branch has.
  { Key::decision(text, branch_key) } -> std::same_as<TraceInfo>;
  { Key::missing(text) } -> std::same_as<TraceInfo>;
};

template <LevelKey Key>
class KeyedLevel : public LevelParts<KeyedLevel<Key>> {
 public:
  using Branch = typename Key::Branch;
  using Branches = std::unordered_map<std::string, Branch, TextHash, std::equal_to<>>;

  void insert(const RouteRef& ref);
  // Tries the any branch, then the keyed branches: every branch holding the rule, or only the
  // first when a route has at most one key. Emptied keyed branches are dropped.
  bool remove(std::string_view rule_id);
  // The any branch's routes, then those of the branch for the request's key.
  void match(const http::Request& request, HeaderConditions& conditions,
             std::vector<const Route*>& out);
  // The any branch's decisions, then one per keyed branch (entered for the request's key), then,
  // when the request has a key no branch has, a decision for it that was not carried out.
  void trace(const http::Request& request, HeaderConditions& conditions, std::vector<Trace>& out);

 protected:
  friend class LevelParts<KeyedLevel<Key>>;
  template <class Visit>
  void for_each_part(Visit&& visit) {
    visit(any_);
    for (auto& [key, branch] : branches_) {
      visit(branch);
    }
  }
  // Deep copy into `copy` (a new, empty level).
  void clone_into(KeyedLevel& copy) const;

  Branch any_;
  Branches branches_;
};

}  // namespace mavlen::router::request_matcher
