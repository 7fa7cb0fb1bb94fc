#pragma once

// The lookup index of a tree node's children: which children a lookup must test, found without
// testing them all.
//
// A child's literal head (literal_pattern.h) is text every value it matches begins with. Siblings
// share the head of their parent, so they differ first at the byte just after it, the key
// position. A child whose head reaches past the key position is filed under its head's byte
// there; the others are unfiled. For a value, only the unfiled children and those filed under
// the value's byte at the key position can match, so a lookup tests just those, still in tree
// order. Case-insensitive heads are lower case: a value's upper-case ASCII letter also looks in
// its lower-case bucket, and a value with a non-ASCII byte up to the key position makes every
// child a candidate (a character such as the Kelvin sign matches "k" but takes more bytes, so
// positions no longer line up).
//
// Skipping a child is answering "no match" for it without a test, which is only right for an
// expression known to compile: one that does not is reported at every test. While any filed
// child is not yet known to compile, lookups visit every child; each full visit tests them, which
// settles their verdicts (a pattern that does not compile keeps its node on full visits).
//
// The index holds positions into the node's child list; the node rebuilds it on the first lookup
// after its children change.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "regex_radix_tree/regex_tree_node.h"

namespace mavlen::regex_radix_tree {

class ChildIndex {
 public:
  using Children = std::vector<std::unique_ptr<RegexTreeNode>>;

  bool valid() const { return valid_; }
  void invalidate() { valid_ = false; }

  // Files every child of `children` (null entries are holes and are skipped); `key_position` is
  // the length of the parent's literal head (0 for the root or a parent without one).
  void rebuild(const Children& children, std::size_t key_position);

  // Calls `visit(position)` for every child a lookup for `value` must test, in ascending position
  // order. Afterwards, when some filed child was not known to compile, counts them again (the
  // visit may have settled them).
  template <class Visit>
  void for_each_candidate(std::string_view value, const Children& children, Visit&& visit);

 private:
  using Positions = std::vector<std::uint32_t>;

  bool needs_full_visit(std::string_view value) const;
  const Positions* bucket(unsigned char byte) const;
  void recount(const Children& children);

  bool valid_ = false;
  std::size_t key_position_ = 0;
  bool case_insensitive_ = false;                             // some filed child ignores case
  std::size_t unverified_ = 0;                                // filed children not known to compile
  std::vector<std::pair<unsigned char, Positions>> buckets_;  // ordered by byte
  Positions unfiled_;
};

template <class Visit>
void ChildIndex::for_each_candidate(std::string_view value, const Children& children,
                                    Visit&& visit) {
  if (needs_full_visit(value)) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i]) {
        visit(i);
      }
    }
    if (unverified_ > 0) {
      recount(children);
    }
    return;
  }
  // Up to three ascending lists, merged: the unfiled children, the value's byte's bucket and,
  // for case-insensitive children, the bucket of its lower-case form.
  const Positions* lists[3] = {&unfiled_, nullptr, nullptr};
  std::size_t at[3] = {0, 0, 0};
  if (key_position_ < value.size()) {
    const auto byte = static_cast<unsigned char>(value[key_position_]);
    lists[1] = bucket(byte);
    if (case_insensitive_ && byte >= 'A' && byte <= 'Z') {
      lists[2] = bucket(static_cast<unsigned char>(byte - 'A' + 'a'));
    }
  }
  for (;;) {
    std::size_t best = 3;
    std::uint32_t position = 0;
    for (std::size_t l = 0; l < 3; ++l) {
      if (lists[l] != nullptr && at[l] < lists[l]->size()) {
        const std::uint32_t candidate = (*lists[l])[at[l]];
        if (best == 3 || candidate < position) {
          best = l;
          position = candidate;
        }
      }
    }
    if (best == 3) {
      return;
    }
    ++at[best];
    visit(position);
  }
}

}  // namespace mavlen::regex_radix_tree
