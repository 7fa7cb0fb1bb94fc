#pragma once

// A lookup index over a map from text to values: the same answers as the map's own find, with
// fewer memory accesses. A node-based hash map reaches an entry through its bucket array, a
// list link and the node; with tens of thousands of literal paths, each of those is a cache miss
// on every request. This index is one flat array of (hash, entry) slots with open addressing:
// a lookup reads one slot run and touches an entry only when its full hash matches.
//
// The index points at the map's entries, so it is valid only while the map is unchanged: the
// owner invalidates it on every change, and rebuilds it before the next lookup. It holds at most
// half as many entries as slots, 16 bytes per slot.

#include <bit>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavlen::router::request_matcher {

template <class Map>
class TextLookupIndex {
 public:
  using Entry = typename Map::value_type;  // std::pair<const std::string, Value>

  bool valid() const { return valid_; }
  void invalidate() {
    valid_ = false;
    slots_.clear();
  }

  void rebuild(Map& map) {
    slots_.assign(std::bit_ceil(map.size() * 2 + 2), Slot{});
    mask_ = slots_.size() - 1;
    for (Entry& entry : map) {
      const std::size_t hash = hash_of(entry.first);
      std::size_t i = hash & mask_;
      while (slots_[i].entry != nullptr) {
        i = (i + 1) & mask_;
      }
      slots_[i] = Slot{hash, &entry};
    }
    valid_ = true;
  }

  // The hash find() looks `text` up by: computed once, it serves every index of a request.
  static std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

  // Starts fetching the slot a find() with `hash` reads first, so that work done meanwhile (the
  // path tree's walk) hides the cache miss. Requires valid().
  void prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

  // The map's entry for exactly `text`, or null. Requires valid().
  Entry* find(std::string_view text) const { return find(text, hash_of(text)); }
  // The same, given hash_of(text).
  Entry* find(std::string_view text, std::size_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry == nullptr) {
        return nullptr;
      }
      if (slot.hash == hash && slot.entry->first == text) {
        return slot.entry;
      }
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    Entry* entry = nullptr;
  };

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  bool valid_ = false;
};

}  // namespace mavlen::router::request_matcher
