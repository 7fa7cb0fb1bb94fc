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
#include <limits>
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

  // Calls `visit(child, head_matched)` for every child a lookup for `value` must test, in tree
  // order. `head_matched` is true when the index compared the child's whole literal head with the
  // value and found that the value begins with it. Afterwards, when some filed child was not known
  // to compile, counts them again (the visit may have settled them).
  template <class Visit>
  void for_each_candidate(std::string_view value, const Children& children, Visit&& visit);

 private:
  // A filed child, with the start of its head after the key byte, so that most children the
  // value cannot match are passed over without reading the child itself.
  struct Filed {
    static constexpr std::size_t kTail = 14;

    RegexTreeNode* child = nullptr;
    std::uint32_t position = 0;
    unsigned char key = 0;        // the head's byte at the key position
    unsigned char tail_size = 0;  // head bytes held in `tail`, after the key byte
    bool whole_head = false;      // the head ends within key + tail
    bool ignore_case = false;
    char tail[kTail] = {};
  };
  using FiledRange = std::pair<const Filed*, const Filed*>;

  bool needs_full_visit(std::string_view value) const;
  FiledRange filed_under(unsigned char byte) const;
  // Whether the value may begin with the child's head, as far as the entry knows it.
  bool may_match(const Filed& filed, std::string_view value) const;
  void recount();

  // Nodes with few filed children (most of them) keep their keys here, in the node itself: the
  // search reads no memory of its own and compares them all at once.
  static constexpr std::size_t kInlineKeys = 16;

  // Read by every lookup: kept together at the start (with the node's own first members, they
  // fill the node's first two cache lines).
  bool valid_ = false;
  bool case_insensitive_ = false;  // some filed child ignores case
  std::size_t key_position_ = 0;
  std::size_t unverified_ = 0;  // filed children not known to compile
  std::vector<Filed> filed_;    // ordered by key byte, then position
  // filed_[i].key while filed_ has at most kInlineKeys entries; unused bytes are zero and never
  // reported (the search masks them out by count).
  unsigned char inline_keys_[kInlineKeys] = {};
  std::vector<std::pair<std::uint32_t, RegexTreeNode*>> unfiled_;  // ordered by position
  std::vector<unsigned char> keys_;  // filed_[i].key for larger nodes, searched by bisection
};

template <class Visit>
void ChildIndex::for_each_candidate(std::string_view value, const Children& children,
                                    Visit&& visit) {
  if (needs_full_visit(value)) {
    for (const auto& child : children) {
      if (child) {
        visit(*child, false);
      }
    }
    if (unverified_ > 0) {
      recount();
    }
    return;
  }
  // Up to three lists in position order, merged: the unfiled children, the children filed under
  // the value's byte and, for case-insensitive children, those under its lower-case form.
  FiledRange exact{nullptr, nullptr};
  FiledRange folded{nullptr, nullptr};
  if (key_position_ < value.size()) {
    const auto byte = static_cast<unsigned char>(value[key_position_]);
    exact = filed_under(byte);
    if (case_insensitive_ && byte >= 'A' && byte <= 'Z') {
      folded = filed_under(static_cast<unsigned char>(byte - 'A' + 'a'));
    }
  }
  auto next_unfiled = unfiled_.begin();
  constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
  for (;;) {
    const std::uint32_t u = next_unfiled != unfiled_.end() ? next_unfiled->first : kEnd;
    const std::uint32_t e = exact.first != exact.second ? exact.first->position : kEnd;
    const std::uint32_t f = folded.first != folded.second ? folded.first->position : kEnd;
    if (u == kEnd && e == kEnd && f == kEnd) {
      return;
    }
    if (u < e && u < f) {
      visit(*next_unfiled->second, false);
      ++next_unfiled;
      continue;
    }
    const bool from_folded = f < e;
    const Filed& filed = from_folded ? *folded.first++ : *exact.first++;
    // Under the lower-case form of the value's byte, only case-insensitive children match it.
    if ((from_folded && !filed.ignore_case) || !may_match(filed, value)) {
      continue;
    }
    // A case-insensitive comparison may have stopped early on a possible case variant, so only
    // a case-sensitive one settles the whole head.
    visit(*filed.child, filed.whole_head && !filed.ignore_case);
  }
}

}  // namespace mavlen::regex_radix_tree
