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

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// An engine header list for the engine to read only (a request's headers, the input of header
// filters, the headers of a log entry), built into storage kept from one build to the next: once
// grown, a build costs no allocation. The list reads in the order of the pairs given, each text cut
// at a NUL byte as AddHeader cuts it. Move-only; used by one task at a time.
class HeaderListStorage {
 public:
  HeaderListStorage() = default;
  HeaderListStorage(const HeaderListStorage&) = delete;
  HeaderListStorage& operator=(const HeaderListStorage&) = delete;

  // Builds the list of `count` pairs, `pairAt(i)` giving the i-th as a pair of string_views
  // (name, value); `editName(char* begin, char* end)` may change the copied name in place before
  // it is cut at a NUL byte. Returns the first node (null for none), valid until the next Build,
  // Clear or Add, or the storage's end.
  template <typename PairAt, typename EditName>
  const MAVLEN_HeaderMap* Build(std::size_t count, PairAt&& pairAt, EditName&& editName) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto [name, value] = pairAt(i);
      total += name.size() + value.size() + 2;
    }
    LetGoOfLargeStorage();
    texts_.resize(total);
    nodes_.resize(count);
    char* at = texts_.data();
    for (std::size_t i = 0; i < count; ++i) {
      const auto [name, value] = pairAt(i);
      MAVLEN_HeaderMap& node = nodes_[i];
      node.name = Put(at, name);
      editName(node.name, node.name + name.size());
      node.value = Put(at, value);
      node.next = i + 1 < count ? &nodes_[i + 1] : nullptr;
    }
    return count == 0 ? nullptr : nodes_.data();
  }

  // The same list built pair by pair: Clear, then Add each pair in list order, then List.
  void Clear() {
    LetGoOfLargeStorage();
    texts_.clear();
    offsets_.clear();
  }
  void Add(std::string_view name, std::string_view value) {
    // Offsets until List: the texts may move while they grow.
    offsets_.push_back(texts_.size());
    texts_.append(name).push_back('\0');
    offsets_.push_back(texts_.size());
    texts_.append(value).push_back('\0');
  }
  // The number of pairs added since Clear, and the i-th of them (each text cut at a NUL byte).
  std::size_t Size() const { return offsets_.size() / 2; }
  std::pair<std::string_view, std::string_view> At(std::size_t i) const {
    return {std::string_view(texts_.data() + offsets_[2 * i]),
            std::string_view(texts_.data() + offsets_[2 * i + 1])};
  }
  // The first node of the pairs added since Clear (null for none), valid as Build's result is.
  const MAVLEN_HeaderMap* List() {
    const std::size_t count = Size();
    nodes_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      nodes_[i].name = texts_.data() + offsets_[2 * i];
      nodes_[i].value = texts_.data() + offsets_[2 * i + 1];
      nodes_[i].next = i + 1 < count ? &nodes_[i + 1] : nullptr;
    }
    return count == 0 ? nullptr : nodes_.data();
  }

 private:
  // Storage grown past this by one list far larger than usual is let go at the next build.
  static constexpr std::size_t kKeptBytes = 64 * 1024;
  void LetGoOfLargeStorage() {
    if (texts_.capacity() <= kKeptBytes) return;
    std::string().swap(texts_);
    std::vector<MAVLEN_HeaderMap>().swap(nodes_);
    std::vector<std::size_t>().swap(offsets_);
  }

  // Copies `text` and a NUL to `at`, which moves past them; returns where the copy starts.
  static char* Put(char*& at, std::string_view text) {
    char* start = at;
    text.copy(at, text.size());
    at[text.size()] = '\0';
    at += text.size() + 1;
    return start;
  }

  std::vector<MAVLEN_HeaderMap> nodes_;
  std::string texts_;
  std::vector<std::size_t> offsets_;  // name and value of each pair added
};

}  // namespace agent::libmavlen
