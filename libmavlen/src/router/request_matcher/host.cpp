/*
 * Sorts routes by host into one of three stores and answers a request by passing it to the method
 * level inside the stores that fit. insert picks exactly one store per route, which is why remove
 * can stop at the first store that held the rule. match and trace fall back to the routes without
 * a host according to what the same call has added so far, so the host lookups must run first.
 */
#include "router/request_matcher/host.h"

#include <span>

#include "http/request.h"
#include "router/request_matcher/tree_trace.h"
#include "router/trace.h"

namespace mavlen::router::request_matcher {

HostMatcher::HostMatcher() : tree_(tree_options()) {}

void HostMatcher::insert(const RouteRef& ref) {
  ++count_;
  const auto& host = ref.route->host;
  if (!host) {
    any_host_.insert(ref);
    return;
  }
  if (const MarkerString* marker_string = host->marker_string()) {
    tree_.insert(marker_string->regex, marker_string->ignore_case, ref);
    return;
  }
  const std::string& text = *host->static_text();
  // An empty host text counts as no host, so static_hosts_ never receives an empty key.
  if (text.empty()) {
    any_host_.insert(ref);
    return;
  }
  auto it = static_hosts_.find(std::string_view(text));
  if (it == static_hosts_.end()) {
    it = static_hosts_.emplace(text, MethodMatcher()).first;
  }
  it->second.insert(ref);
}

bool HostMatcher::remove(std::string_view rule_id) {
  bool removed = any_host_.remove(rule_id);
  if (!removed) {
    // Whether the tree held the rule is read from its length, which differs after the call only if
    // something was taken out.
    const std::uint64_t before = tree_.len();
    tree_.remove(rule_id);
    removed = tree_.len() != before;
  }
  if (!removed) {
    for (auto it = static_hosts_.begin(); it != static_hosts_.end(); ++it) {
      if (it->second.remove(rule_id)) {
        if (it->second.is_empty()) {
          // Erasing invalidates the iterator, so the loop must be left before it advances.
          static_hosts_.erase(it);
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

void HostMatcher::match(const http::Request& request, HeaderConditions& conditions,
                        std::vector<const Route*>& out) {
  // The caller may already have collected routes. With 3 in out on entry, any_host_ is consulted
  // only if the size is still 3 after the host lookups, which also happens when a host branch
  // exists but has no route for the request's method.
  const std::size_t start = out.size();
  if (request.host) {
    const std::string& host = *request.host;
    if (!tree_.is_empty()) {
      tree_.for_each_match(host,
                           [&](MethodMatcher& branch) { branch.match(request, conditions, out); });
    }
    if (auto it = static_hosts_.find(std::string_view(host)); it != static_hosts_.end()) {
      it->second.match(request, conditions, out);
    }
  }
  if (out.size() == start && !any_host_.is_empty()) {
    any_host_.match(request, conditions, out);
  }
}

void HostMatcher::trace(const http::Request& request, HeaderConditions& conditions,
                        std::vector<Trace>& out) {
  const std::size_t start = out.size();
  const std::string host = request.host.value_or(std::string());
  bool found = false;
  for (auto& [key, branch] : static_hosts_) {
    Trace entry{false, false, branch.len(), trace_info::HostStatic{host, key}, {}};
    // A missing host leaves the local text empty, so presence is tested separately from equality.
    if (request.host && key == host) {
      found = true;
      entry.matched = entry.executed = true;
      branch.trace(request, conditions, entry.children);
    }
    out.push_back(std::move(entry));
  }
  if (request.host) {
    out.push_back(tree_trace(tree_, host, trace_info::HostRegex{},
                             [&](MethodMatcher& branch, std::vector<Trace>& children) {
                               branch.trace(request, conditions, children);
                             }));
    if (!found) {
      out.push_back(Trace{true, false, 0, trace_info::HostStatic{host, std::nullopt}, {}});
    }
  }
  // Only entries added by this call are examined, and the temporary span is gone before any_host_
  // appends to out and possibly reallocates it.
  if (!has_routes(std::span<const Trace>(out).subspan(start))) {
    any_host_.trace(request, conditions, out);
  }
}

HostMatcher HostMatcher::clone() const {
  HostMatcher copy;
  copy.static_hosts_.reserve(static_hosts_.size());
  for (const auto& [host, branch] : static_hosts_) {
    copy.static_hosts_.emplace(host, branch.clone());
  }
  copy.tree_ = tree_.clone();
  copy.any_host_ = any_host_.clone();
  // Branches are copied directly instead of through insert, so the count has to be carried over
  // here.
  copy.count_ = count_;
  return copy;
}

}  // namespace mavlen::router::request_matcher
