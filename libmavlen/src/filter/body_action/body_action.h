#pragma once

// Body actions: the three ways a rule changes an element of an HTML response (`append_child`,
// `prepend_child`, `replace`), each following a path of tag names (`element_tree`, outer to inner,
// the last name being the target) while the document streams through.
//
// A body action only ever sees the raw text of tags and, for targets it asked to buffer, the
// whole text of the element. It answers each start and end tag it is shown with the tag names it
// waits for next and the text to write instead. The running filter (filter_body.h) decides which
// tags each action is shown and keeps the buffers.
//
// Selector sense: append_child and prepend_child insert their content only when no element of
// the buffered target matches the selector; replace replaces the target only when one does.
// Without a selector every target is changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rule.h"

namespace mavlen::filter {

class SelectorCheck;
namespace selector {
class element_tree;
}  // namespace selector

// The names an action waits for, as indexes into its element tree (`no_name` when absent).
inline constexpr int no_name = -1;

struct BodyStep {
  int next_enter = no_name;
  int next_leave = no_name;
  bool buffer = false;        // buffer the element just entered until its end tag
  bool changed_text = false;  // the text handed in was changed
};

enum class BodyActionKind { append_child, prepend_child, replace };

class BodyAction {
 public:
  // None for an empty element tree or an unknown action text.
  static std::optional<BodyAction> from_filter(const api::BodyFilter& filter);

  BodyAction(BodyAction&&) noexcept;
  BodyAction& operator=(BodyAction&&) noexcept;
  ~BodyAction();

  BodyActionKind kind() const { return kind_; }
  const std::string& name(int index) const {
    return element_tree_[static_cast<std::size_t>(index)];
  }

  // The element tree's names, outer to inner.
  const std::vector<std::string>& element_names() const { return element_tree_; }

  // Index of the first name of the element tree: what the action waits for first.
  int first_element() const { return 0; }

  // A start tag whose name is the one the action waits for to enter; `text` is the tag's raw text
  // and may be changed in place.
  BodyStep enter_element(std::string& text);

  // An end tag whose name is the one the action waits for to leave; `text` is the end tag's raw
  // text, or the whole buffered element when the action asked for it, and may be changed.
  // `tree`, when given, is the element tree of exactly `text` (built while it was buffered): the
  // selector is then tested on it instead of parsing `text` again.
  BodyStep leave_element(std::string& text, const selector::element_tree* tree = nullptr);

  // The element this action buffers could not be held (the filter wrote out what it held): when
  // the element is left, it is left unchanged whatever the selector says.
  void abandon_buffered_element();

  // Whether the action tests a selector on the elements it buffers.
  bool tests_selector() const { return has_selector(); }

  // The selector as compiled at the action's first test; null before it (and without selector).
  const SelectorCheck* compiled_selector() const { return selector_.get(); }

  // Whether the action waits for the end of an element it asked to buffer.
  bool awaits_buffered_element() const { return awaiting_buffered_; }

 private:
  BodyAction(BodyActionKind kind, const api::BodyFilter& filter);

  bool has_selector() const { return css_selector_ && !css_selector_->empty(); }
  bool selector_matches(std::string_view html, const selector::element_tree* tree);
  // Consumes the pending buffered element: true when it was abandoned.
  bool take_abandoned();

  BodyActionKind kind_;
  std::vector<std::string> element_tree_;
  std::size_t position_ = 0;
  std::optional<std::string> css_selector_;
  std::string content_;
  bool is_buffering_ = false;
  bool awaiting_buffered_ = false;
  bool abandoned_ = false;
  // Compiled at the first test and kept for the life of the filter.
  std::unique_ptr<SelectorCheck> selector_;
};

// Inserts `content` into `text`, in place, before the end tag that closes its first element (depth
// counted over start tags that are not void elements and end tags); false, and `text` unchanged,
// when that end tag never comes.
bool insert_before_first_element_end(std::string& text, std::string_view content);

// Inserts `content` into `text`, in place, right after its first start tag; false, and `text`
// unchanged, when there is none.
bool insert_after_first_start_tag(std::string& text, std::string_view content);

// One of the 13 void elements (area, base, br, col, embed, hr, img, input, meta, param, source,
// track, wbr); `name` in lower case.
bool is_void_element(std::string_view name);

}  // namespace mavlen::filter
