#pragma once

// A minimal leaf store for the tree tests: a list of (rule id, tag) entries in insertion order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavlen::regex_radix_tree::testing {

struct TestRoute {
  std::string id;
  std::string tag;
};

class TestRouteList {
 public:
  void insert(TestRoute route) { routes_.push_back(std::move(route)); }
  void remove(std::string_view rule_id) {
    std::erase_if(routes_, [&](const TestRoute& route) { return route.id == rule_id; });
  }
  std::uint64_t len() const { return routes_.size(); }
  std::vector<TestRoute>& routes() { return routes_; }
  const std::vector<TestRoute>& routes() const { return routes_; }

  // "id,id,..." for compact expectations.
  std::string ids() const {
    std::string out;
    for (const auto& route : routes_) {
      if (!out.empty()) {
        out += ',';
      }
      out += route.id;
    }
    return out;
  }

 private:
  std::vector<TestRoute> routes_;
};

}  // namespace mavlen::regex_radix_tree::testing
