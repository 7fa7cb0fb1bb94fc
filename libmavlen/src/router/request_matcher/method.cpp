#include "router/request_matcher/method.h"

#include "http/request.h"
#include "router/trace.h"

namespace mavlen::router::request_matcher {

void MethodMatcher::insert(const RouteRef& ref) {
  ++count_;
  const auto& methods = ref.route->methods;
  if (!methods || methods->empty()) {
    any_method_.insert(ref);
    return;
  }
  for (const std::string& method : *methods) {
    auto it = methods_.find(std::string_view(method));
    if (it == methods_.end()) {
      it = methods_.emplace(method, HeaderMatcher()).first;
    }
    it->second.insert(ref);
  }
}

bool MethodMatcher::remove(std::string_view rule_id) {
  bool removed = any_method_.remove(rule_id);
  if (!removed) {
    for (auto it = methods_.begin(); it != methods_.end();) {
      if (it->second.remove(rule_id)) {
        removed = true;
        if (it->second.is_empty()) {
          it = methods_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  if (removed && count_ > 0) {
    --count_;
  }
  return removed;
}

void MethodMatcher::match(const http::Request& request, HeaderConditions& conditions,
                          std::vector<const Route*>& out) {
  if (!any_method_.is_empty()) {
    any_method_.match(request, conditions, out);
  }
  if (methods_.empty()) {
    return;
  }
  const std::string_view method = request.method ? std::string_view(*request.method) : "GET";
  if (auto it = methods_.find(method); it != methods_.end()) {
    it->second.match(request, conditions, out);
  }
}

void MethodMatcher::trace(const http::Request& request, HeaderConditions& conditions,
                          std::vector<Trace>& out) {
  any_method_.trace(request, conditions, out);
  const std::string method = request.method.value_or("GET");
  bool found = false;
  for (auto& [key, branch] : methods_) {
    Trace entry{false, false, branch.len(), trace_info::Method{method, key}, {}};
    if (key == method) {
      found = true;
      entry.matched = entry.executed = true;
      branch.trace(request, conditions, entry.children);
    }
    out.push_back(std::move(entry));
  }
  if (!found) {
    out.push_back(Trace{true, false, 0, trace_info::Method{method, std::nullopt}, {}});
  }
}

std::uint64_t MethodMatcher::cache(std::uint64_t budget, std::uint64_t level) {
  budget = any_method_.cache(budget, level);
  for (auto& [method, branch] : methods_) {
    budget = branch.cache(budget, level);
  }
  return budget;
}

void MethodMatcher::prepare_indexes() {
  any_method_.prepare_indexes();
  for (auto& [method, branch] : methods_) {
    branch.prepare_indexes();
  }
}

MethodMatcher MethodMatcher::clone() const {
  MethodMatcher copy;
  copy.any_method_ = any_method_.clone();
  copy.methods_.reserve(methods_.size());
  for (const auto& [method, branch] : methods_) {
    copy.methods_.emplace(method, branch.clone());
  }
  copy.count_ = count_;
  return copy;
}

}  // namespace mavlen::router::request_matcher
