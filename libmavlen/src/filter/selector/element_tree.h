#pragma once

// The element tree the selector matcher works on: the elements of one parsed HTML fragment, with
// what selectors can ask about them and nothing else (no text content, no comments).
//
// Layout: one arena per fragment. Elements are stored in document order (pre-order), so the
// descendants of element e are exactly the elements (e, subtree_end(e)); names and attribute
// texts live in one string pool and are referred to by offset. `clear()` keeps every buffer's
// capacity, so a tree reused across fragments allocates nothing once it has grown to the largest
// fragment seen.
//
// Element 0 is always the synthetic root (the `html` element above the fragment). It is the
// parent of the fragment's top-level elements, the element `:root` matches, and never a
// candidate of a selector test; the fragment's own elements are 1 .. size() - 1.
//
// Invariants kept by the builders (see `element_tree_builder`): names are lower-case ASCII when
// the source name was ASCII; attribute names are unique per element (the first one of a name
// wins, as in HTML parsing) and lower-case ASCII.
//
// Not thread-safe; one owner at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavlen::filter::selector {

// True when `name`, ASCII letters lower-cased, equals `lower_name`.
inline bool equals_lowered(std::string_view name, std::string_view lower_name) {
  if (name.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_name[i]) return false;
  }
  return true;
}

using element_id = std::uint32_t;
inline constexpr element_id no_element = 0xffffffffu;

class element_tree {
 public:
  struct attribute_view {
    std::string_view name;
    std::string_view value;
  };

  element_tree() = default;

  // Drops every element but keeps the buffers for the next fragment. The tree is then empty
  // (not even the root): builders start with `element_tree_builder`.
  void clear();

  std::uint32_t size() const { return static_cast<std::uint32_t>(elements_.size()); }
  static constexpr element_id root() { return 0; }

  std::string_view name(element_id e) const { return text(elements_[e].name); }
  element_id parent(element_id e) const { return elements_[e].parent; }
  element_id first_child(element_id e) const { return elements_[e].first_child; }
  element_id next_sibling(element_id e) const { return elements_[e].next_sibling; }
  element_id previous_sibling(element_id e) const { return elements_[e].previous_sibling; }
  // One past the last descendant of e.
  element_id subtree_end(element_id e) const { return elements_[e].subtree_end; }
  // 1-based position of e among the element children of its parent (1 for the root).
  std::uint32_t child_position(element_id e) const { return elements_[e].child_position; }
  // Number of element children of e.
  std::uint32_t child_count(element_id e) const {
    const element_id last = elements_[e].last_child;
    return last == no_element ? 0 : elements_[last].child_position;
  }
  // True when e has no element child and no text child (comments do not count).
  bool is_empty(element_id e) const { return !elements_[e].has_content; }

  std::uint32_t attribute_count(element_id e) const { return elements_[e].attribute_count; }
  attribute_view attribute(element_id e, std::uint32_t i) const {
    const stored_attribute& a = attributes_[elements_[e].first_attribute + i];
    return {text(a.name), text(a.value)};
  }
  // The value of the attribute called `lower_name`, or nullptr-like absence.
  bool find_attribute(element_id e, std::string_view lower_name, std::string_view* value) const;

  // A canonical text form of the tree, one element a line, indented by depth:
  //   <div class="a" id="b"> (empty)
  // for tests that compare trees built different ways.
  std::string dump() const;

 private:
  friend class element_tree_builder;

  struct span {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  struct stored_attribute {
    span name;
    span value;
  };
  struct element {
    span name;
    element_id parent = no_element;
    element_id first_child = no_element;
    element_id last_child = no_element;
    element_id next_sibling = no_element;
    element_id previous_sibling = no_element;
    element_id subtree_end = 0;
    std::uint32_t first_attribute = 0;
    std::uint32_t attribute_count = 0;
    std::uint32_t child_position = 1;
    bool has_content = false;
  };

  std::string_view text(span s) const { return std::string_view(pool_).substr(s.offset, s.length); }

  std::vector<element> elements_;
  std::vector<stored_attribute> attributes_;
  std::string pool_;
};

// Fills an element tree in document order: open an element, add its attributes, add its children
// (and note text), close it. Opening the first element after `start` opens the synthetic root.
//
//   element_tree_builder b(tree);       // clears the tree and opens the root "html"
//   b.open("div"); b.add_attribute("class", "x"); b.note_text(); b.close();
//   b.finish();                          // closes whatever is open
//
// Names handed in are lower-cased (ASCII) on the way in. A second attribute with a name already
// present on the element is dropped.
class element_tree_builder {
 public:
  explicit element_tree_builder(element_tree& tree);

  void open(std::string_view name);
  // Adds an attribute to the element opened last; only valid before its first child is opened.
  void add_attribute(std::string_view name, std::string_view value);
  // The current element has a text child.
  void note_text();
  void close();
  // Closes every open element down to and including the root.
  void finish();

  element_id current() const { return current_; }
  std::uint32_t depth() const { return depth_; }

 private:
  element_tree::span store(std::string_view text, bool lower);

  element_tree& tree_;
  element_id current_ = no_element;
  std::uint32_t depth_ = 0;
};

}  // namespace mavlen::filter::selector
