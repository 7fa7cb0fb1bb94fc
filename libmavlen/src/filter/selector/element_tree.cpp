/*
 * Stores an HTML fragment as flat arrays linked by index, filled by a builder that tracks the
 * current element. Opening appends an element and links it to its parent and previous sibling;
 * closing fixes where its subtree ends and steps back to the parent. Names and values go into a
 * shared pool as offsets, which stay right when the pool grows. The tree is complete only after
 * the builder's finish.
 */
#include "filter/selector/element_tree.h"

#include <cassert>

#include "base/json_writer.h"

namespace mavlen::filter::selector {

void element_tree::clear() {
  elements_.clear();
  attributes_.clear();
  pool_.clear();
}

// Leaves *value untouched when nothing matches; an attribute with an empty value still answers
// true. The view points into the pool, so clearing or growing the tree invalidates it.
bool element_tree::find_attribute(element_id e, std::string_view lower_name,
                                  std::string_view* value) const {
  const element& el = elements_[e];
  for (std::uint32_t i = 0; i < el.attribute_count; ++i) {
    const stored_attribute& a = attributes_[el.first_attribute + i];
    if (text(a.name) == lower_name) {
      *value = text(a.value);
      return true;
    }
  }
  return false;
}

// Indentation is the number of ancestors still open at e. An element not yet closed has
// subtree_end 0 and is popped at once, so finish the tree before dumping.
std::string element_tree::dump() const {
  std::string out;
  std::vector<element_id> open;
  for (element_id e = 0; e < size(); ++e) {
    while (!open.empty() && subtree_end(open.back()) <= e) open.pop_back();
    out.append(open.size() * 2, ' ');
    out += '<';
    out += name(e);
    for (std::uint32_t i = 0; i < attribute_count(e); ++i) {
      attribute_view a = attribute(e, i);
      out += ' ';
      out += a.name;
      out += '=';
      base::append_quoted(out, a.value);
    }
    out += '>';
    if (is_empty(e)) out += " (empty)";
    out += '\n';
    open.push_back(e);
  }
  return out;
}

element_tree_builder::element_tree_builder(element_tree& tree) : tree_(tree) {
  tree_.clear();
  open("html");
}

element_tree::span element_tree_builder::store(std::string_view text, bool lower) {
  // The offset is taken before the pool grows, so it marks where the new bytes begin. `text` must
  // not view this pool, since the resize below can move it.
  element_tree::span s{static_cast<std::uint32_t>(tree_.pool_.size()),
                       static_cast<std::uint32_t>(text.size())};
  if (!lower) {
    tree_.pool_.append(text);
    return s;
  }
  // Lower-cased on the way in, through local pointers: a loop over the pool's own bytes reloads
  // the string's data pointer and size after every char store.
  tree_.pool_.resize(tree_.pool_.size() + text.size());
  char* out = tree_.pool_.data() + s.offset;
  const char* in = text.data();
  for (std::size_t i = 0, n = text.size(); i < n; ++i) {
    const char c = in[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return s;
}

void element_tree_builder::open(std::string_view name) {
  const element_id id = static_cast<element_id>(tree_.elements_.size());
  const element_tree::span name_span = store(name, true);
  // Filled in place: an element built aside and copied in is read back with wide loads over the
  // narrow stores that just wrote it, which stalls on every element.
  element_tree::element& el = tree_.elements_.emplace_back();
  el.name = name_span;
  el.parent = current_;
  el.first_attribute = static_cast<std::uint32_t>(tree_.attributes_.size());
  if (current_ != no_element) {
    // Looked up only after emplace_back, which may have moved the elements.
    element_tree::element& parent = tree_.elements_[current_];
    parent.has_content = true;
    if (parent.last_child == no_element) {
      parent.first_child = id;
    } else {
      element_tree::element& previous = tree_.elements_[parent.last_child];
      previous.next_sibling = id;
      el.previous_sibling = parent.last_child;
      // A first child keeps the default 1; the one after position 2 gets 3.
      el.child_position = previous.child_position + 1;
    }
    parent.last_child = id;
  }
  current_ = id;
  ++depth_;
}

void element_tree_builder::add_attribute(std::string_view name, std::string_view value) {
  assert(current_ != no_element);
  element_tree::element& el = tree_.elements_[current_];
  // An element's attributes form one contiguous run, so none can be added once a descendant has
  // stored its own.
  assert(el.first_attribute + el.attribute_count == tree_.attributes_.size());
  for (std::uint32_t i = 0; i < el.attribute_count; ++i) {
    // Checked before anything is stored, so a dropped duplicate leaves no bytes in the pool.
    if (equals_lowered(name, tree_.text(tree_.attributes_[el.first_attribute + i].name))) return;
  }
  const element_tree::span name_span = store(name, true);
  const element_tree::span value_span = store(value, false);
  element_tree::stored_attribute& a = tree_.attributes_.emplace_back();
  a.name = name_span;
  a.value = value_span;
  ++tree_.elements_[current_].attribute_count;
}

void element_tree_builder::note_text() {
  if (current_ != no_element) tree_.elements_[current_].has_content = true;
}

void element_tree_builder::close() {
  assert(current_ != no_element);
  element_tree::element& el = tree_.elements_[current_];
  // Every element added so far precedes this id: if div is 1 and its only child span is 2, both
  // end at 3, the id of the next element.
  el.subtree_end = static_cast<element_id>(tree_.elements_.size());
  current_ = el.parent;
  --depth_;
}

void element_tree_builder::finish() {
  while (current_ != no_element) close();
}

}  // namespace mavlen::filter::selector
