#include "router/request_matcher/scheme.h"

#include "http/request.h"
#include "router/trace.h"

namespace mavlen::router::request_matcher {

void SchemeMatcher::insert(const RouteRef& ref) {
  ++count_;
  const auto& scheme = ref.route->scheme;
  if (!scheme || scheme->empty()) {
    any_scheme_.insert(ref);
    return;
  }
  auto it = schemes_.find(std::string_view(*scheme));
  if (it == schemes_.end()) {
    it = schemes_.emplace(*scheme, HostMatcher()).first;
  }
  it->second.insert(ref);
}

bool SchemeMatcher::remove(std::string_view rule_id) {
  bool removed = any_scheme_.remove(rule_id);
  if (!removed) {
    for (auto it = schemes_.begin(); it != schemes_.end(); ++it) {
      if (it->second.remove(rule_id)) {
        if (it->second.is_empty()) {
          schemes_.erase(it);
        }
        removed = true;
        break;
      }
    }
  }
  if (removed && count_ > 0) {
    --count_;
  }
  return removed;
}

void SchemeMatcher::match(const http::Request& request, HeaderConditions& conditions,
                          std::vector<const Route*>& out) {
  if (!any_scheme_.is_empty()) {
    any_scheme_.match(request, conditions, out);
  }
  if (request.scheme && !schemes_.empty()) {
    if (auto it = schemes_.find(std::string_view(*request.scheme)); it != schemes_.end()) {
      it->second.match(request, conditions, out);
    }
  }
}

void SchemeMatcher::trace(const http::Request& request, HeaderConditions& conditions,
                          std::vector<Trace>& out) {
  any_scheme_.trace(request, conditions, out);
  const std::string scheme = request.scheme.value_or(std::string());
  bool found = false;
  for (auto& [key, branch] : schemes_) {
    Trace entry{false, false, branch.len(), trace_info::Scheme{scheme, key}, {}};
    if (!scheme.empty() && key == scheme) {
      found = true;
      entry.matched = entry.executed = true;
      branch.trace(request, conditions, entry.children);
    }
    out.push_back(std::move(entry));
  }
  if (!scheme.empty() && !found) {
    out.push_back(Trace{true, false, 0, trace_info::Scheme{scheme, scheme}, {}});
  }
}

std::uint64_t SchemeMatcher::cache(std::uint64_t budget, std::uint64_t level) {
  if (budget == 0) {
    return 0;
  }
  budget = any_scheme_.cache(budget, level);
  for (auto& [scheme, branch] : schemes_) {
    budget = branch.cache(budget, level);
  }
  return budget;
}

void SchemeMatcher::prepare_indexes() {
  any_scheme_.prepare_indexes();
  for (auto& [scheme, branch] : schemes_) {
    branch.prepare_indexes();
  }
}

SchemeMatcher SchemeMatcher::clone() const {
  SchemeMatcher copy;
  copy.any_scheme_ = any_scheme_.clone();
  copy.schemes_.reserve(schemes_.size());
  for (const auto& [scheme, branch] : schemes_) {
    copy.schemes_.emplace(scheme, branch.clone());
  }
  copy.count_ = count_;
  return copy;
}

}  // namespace mavlen::router::request_matcher
