/*
 * Implements a level that files routes under text keys, with a separate branch for routes without
 * keys. The Key type supplies the keys and the trace info, while these members do the branching
 * and keep the shared count. Unlike a fallback, the any branch contributes to each lookup in
 * addition to the branch of the request's key. A route may sit in several branches, so insert and
 * remove adjust the count once per call, not once per branch.
 */
#pragma once

// The members of KeyedLevel, for the source file that instantiates it for one key.

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.h"
#include "router/request_matcher/keyed_level.h"
#include "router/trace.h"

namespace mavlen::router::request_matcher {

template <LevelKey Key>
void KeyedLevel<Key>::insert(const RouteRef& ref) {
  // A route listing GET and POST enters two branches but raises the count by one; remove clears
  // both and lowers it by one.
  ++this->count_;
  const auto keys = Key::route_keys(*ref.route);
  if (keys.empty()) {
    any_.insert(ref);
    return;
  }
  for (const std::string& key : keys) {
    auto it = branches_.find(std::string_view(key));
    if (it == branches_.end()) {
      it = branches_.emplace(key, Branch()).first;
    }
    it->second.insert(ref);
  }
}

template <LevelKey Key>
bool KeyedLevel<Key>::remove(std::string_view rule_id) {
  bool removed = any_.remove(rule_id);
  if (!removed) {
    for (auto it = branches_.begin(); it != branches_.end();) {
      if (!it->second.remove(rule_id)) {
        ++it;
        continue;
      }
      removed = true;
      // erase returns the iterator after the dropped branch, so the scan continues without
      // touching an invalidated one.
      it = it->second.is_empty() ? branches_.erase(it) : std::next(it);
      if constexpr (Key::kOneBranchPerRoute) {
        break;
      }
    }
  }
  if (removed && this->count_ > 0) {
    --this->count_;
  }
  return removed;
}

template <LevelKey Key>
void KeyedLevel<Key>::match(const http::Request& request, HeaderConditions& conditions,
                            std::vector<const Route*>& out) {
  if (!any_.is_empty()) {
    any_.match(request, conditions, out);
  }
  // With no keyed branches there is nothing to look up, so the request's key is not even asked
  // for.
  if (branches_.empty()) {
    return;
  }
  if (const std::optional<std::string_view> key = Key::request_key(request)) {
    if (auto it = branches_.find(*key); it != branches_.end()) {
      it->second.match(request, conditions, out);
    }
  }
}

template <LevelKey Key>
void KeyedLevel<Key>::trace(const http::Request& request, HeaderConditions& conditions,
                            std::vector<Trace>& out) {
  any_.trace(request, conditions, out);
  const std::optional<std::string_view> key = Key::request_key(request);
  const std::string text(key.value_or(std::string_view()));
  bool found = false;
  for (auto& [branch_key, branch] : branches_) {
    Trace entry{false, false, branch.len(), Key::decision(text, branch_key), {}};
    // An absent key also yields an empty text, so the key's presence is checked before comparing.
    if (key && branch_key == text) {
      found = true;
      entry.matched = entry.executed = true;
      branch.trace(request, conditions, entry.children);
    }
    out.push_back(std::move(entry));
  }
  if (key && !found) {
    out.push_back(Trace{true, false, 0, Key::missing(text), {}});
  }
}

template <LevelKey Key>
void KeyedLevel<Key>::clone_into(KeyedLevel& copy) const {
  // The target must be empty, because emplace keeps an existing entry rather than replacing it.
  copy.any_ = any_.clone();
  copy.branches_.reserve(branches_.size());
  for (const auto& [key, branch] : branches_) {
    copy.branches_.emplace(key, branch.clone());
  }
  copy.count_ = this->count_;
}

}  // namespace mavlen::router::request_matcher
