#pragma once

// What a tree leaf holds, seen by the tree without knowing its type: the tree only needs its
// length, removal by rule id and a deep copy. RegexRadixTree<Store> wraps its store type in
// TypedLeafStore<Store> (regex_radix_tree.h).

#include <cstdint>
#include <memory>
#include <string_view>

namespace mavlen::regex_radix_tree {

class LeafStore {
 public:
  LeafStore() = default;
  LeafStore(const LeafStore&) = delete;
  LeafStore& operator=(const LeafStore&) = delete;
  virtual ~LeafStore() = default;

  // Number of routes held.
  virtual std::uint64_t len() const = 0;
  // Takes every route with this rule id out of the store.
  virtual void remove(std::string_view rule_id) = 0;
  // Deep copy.
  virtual std::unique_ptr<LeafStore> clone() const = 0;
};

// Creates an empty store for a new leaf.
using LeafStoreFactory = std::unique_ptr<LeafStore> (*)();

// Puts the item being inserted into the store of the leaf chosen for it. A plain function and a
// context pointer, so that the tree needs no template code for it.
struct ItemSink {
  void* item = nullptr;
  void (*put)(void* item, LeafStore& store) = nullptr;
};

// Receives, in tree order, the stores of the leaves a lookup found.
struct StoreSink {
  void* out = nullptr;
  void (*accept)(void* out, LeafStore& store) = nullptr;
};

}  // namespace mavlen::regex_radix_tree
