#pragma once

// Host side of the engine's header lists (MAVLEN_HeaderMap).
//
//   HeaderMap headers;
//   headers.AddHeader({"Accept", "text/html"});
//   headers.AddHeader({"Cookie", "a=1"});
//   headers.VisitAll([](std::string_view n, std::string_view v) { ... });  // Cookie, then Accept
//
// AddHeader puts each header in front of the list, as the engine does with the lists it returns,
// so headers that pass through the engine unchanged come back in the order they were added.
//
// A HeaderMap owns its nodes and texts (all malloc'd, as the interface requires) and releases them
// exactly once: on Drop, on destruction, or when a moved-to map is overwritten. It is move-only
// and used by one task at a time.

#include <string>
#include <string_view>

#include "mavlen/mavlen.h"

namespace agent::libmavlen {

struct Header {
  std::string Name;
  std::string Value;
};

class HeaderMap {
 public:
  HeaderMap() = default;
  // Takes ownership of a list handed out by the engine (null: the empty list).
  static HeaderMap Adopt(MAVLEN_HeaderMap* first);

  HeaderMap(HeaderMap&& other) noexcept;
  HeaderMap& operator=(HeaderMap&& other) noexcept;
  HeaderMap(const HeaderMap&) = delete;
  HeaderMap& operator=(const HeaderMap&) = delete;
  ~HeaderMap();

  // Copies name and value into new texts and puts the node in front of the list. A name or value
  // holding a NUL byte is cut at that byte, as the engine would read it.
  void AddHeader(const Header& header);

  // Calls `visit(std::string_view name, std::string_view value)` for every node, from the first
  // node to the last. A template, so that a visit costs no allocation of a function wrapper.
  template <typename Visit>
  void VisitAll(Visit&& visit) const {
    for (const MAVLEN_HeaderMap* n = first_; n != nullptr; n = n->next) {
      visit(std::string_view(n->name != nullptr ? n->name : ""),
            std::string_view(n->value != nullptr ? n->value : ""));
    }
  }

  // Releases every node and both of its texts; the map is empty afterwards. Safe to repeat.
  void Drop();

  // The first node, for passing the list to the engine (which only reads it); null when empty.
  const MAVLEN_HeaderMap* Get() const { return first_; }
  bool Empty() const { return first_ == nullptr; }

 private:
  MAVLEN_HeaderMap* first_ = nullptr;
};

}  // namespace agent::libmavlen
