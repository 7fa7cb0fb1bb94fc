/*
 * Steps one action along its path of tag names and edits the text of the target it reaches.
 * enter_element and leave_element share position_: the first moves it inward, the second outward,
 * and both answer with the names to wait for next, so each must be called only for a tag last
 * asked for. When the outcome depends on the whole element, enter_element requests buffering and
 * leave_element edits the full text; otherwise the content is attached to the tag itself. Two
 * flags tell leave_element whether the buffered element was given up in between.
 */
#include "filter/body_action/body_action.h"

#include "filter/selector_check.h"
#include "html/tokenizer.h"

namespace mavlen::filter {

bool is_void_element(std::string_view name) {
  // Asked for every tag a filter looks at: most names are turned away by their first letter, the
  // rest by one comparison of their length and bytes.
  if (name.size() < 2 || name.size() > 6) return false;
  switch (name[0]) {
    case 'a':
      return name == "area";
    case 'b':
      return name == "br" || name == "base";
    case 'c':
      return name == "col";
    case 'e':
      return name == "embed";
    case 'h':
      return name == "hr";
    case 'i':
      return name == "img" || name == "input";
    case 'm':
      return name == "meta";
    case 'p':
      return name == "param";
    case 's':
      return name == "source";
    case 't':
      return name == "track";
    case 'w':
      return name == "wbr";
    default:
      return false;
  }
}

// Self-closing tags leave the depth alone, as void elements do. For a div holding a br and then a
// p, the depth runs 1, 1, 2, 1, 0, so the content lands before the div's end tag.
bool insert_before_first_element_end(std::string& text, std::string_view content) {
  html::HtmlTokenizer tokens(text);
  int depth = 0;
  for (;;) {
    const html::TokenKind kind = tokens.next_token();
    if (kind == html::TokenKind::error) return false;
    if (kind == html::TokenKind::start_tag) {
      const auto name = tokens.tag_name();
      if (!name || !is_void_element(*name)) ++depth;
    } else if (kind == html::TokenKind::end_tag) {
      if (--depth == 0) {
        text.insert(tokens.raw_offset(), content);
        return true;
      }
    }
  }
}

bool insert_after_first_start_tag(std::string& text, std::string_view content) {
  html::HtmlTokenizer tokens(text);
  for (;;) {
    const html::TokenKind kind = tokens.next_token();
    if (kind == html::TokenKind::error) return false;
    if (kind == html::TokenKind::start_tag) {
      text.insert(tokens.raw_offset() + tokens.raw().size(), content);
      return true;
    }
  }
}

std::optional<BodyAction> BodyAction::from_filter(const api::BodyFilter& filter) {
  // Past this check the path has at least one name, so index 0, the first name waited for, exists.
  if (filter.element_tree.empty()) return std::nullopt;
  if (filter.action == "append_child") return BodyAction(BodyActionKind::append_child, filter);
  if (filter.action == "prepend_child") return BodyAction(BodyActionKind::prepend_child, filter);
  if (filter.action == "replace") return BodyAction(BodyActionKind::replace, filter);
  return std::nullopt;
}

BodyAction::BodyAction(BodyActionKind kind, const api::BodyFilter& filter)
    : kind_(kind),
      element_tree_(filter.element_tree),
      css_selector_(filter.css_selector),
      content_(filter.value) {}

// Defined here because destroying the unique_ptr needs the complete SelectorCheck, which the
// header only declares.
BodyAction::BodyAction(BodyAction&&) noexcept = default;
BodyAction& BodyAction::operator=(BodyAction&&) noexcept = default;
BodyAction::~BodyAction() = default;

bool BodyAction::selector_matches(std::string_view html, const selector::element_tree* tree) {
  // Dereferences css_selector_ unchecked: call this only once has_selector() holds.
  if (!selector_) selector_ = std::make_unique<SelectorCheck>(*css_selector_);
  return tree != nullptr ? selector_->matches(*tree) : selector_->matches(html);
}

void BodyAction::abandon_buffered_element() {
  if (awaiting_buffered_) abandoned_ = true;
}

bool BodyAction::take_abandoned() {
  const bool abandoned = abandoned_;
  abandoned_ = false;
  awaiting_buffered_ = false;
  return abandoned;
}

BodyStep BodyAction::enter_element(std::string& text) {
  const int current = static_cast<int>(position_);
  // With the names html, body, div, entering html moves position_ to 1 and answers enter 1, leave
  // 0.
  if (position_ + 1 < element_tree_.size()) {
    ++position_;
    return {static_cast<int>(position_), current, false};
  }
  // The target.
  BodyStep step{no_name, current, false};
  switch (kind_) {
    case BodyActionKind::append_child:
      step.buffer = has_selector();
      break;
    case BodyActionKind::prepend_child:
      if (has_selector()) {
        is_buffering_ = true;
        step.buffer = true;
      } else {
        // The content follows the start tag's own text, so nothing has to be buffered.
        text.append(content_);
        step.changed_text = true;
      }
      break;
    case BodyActionKind::replace:
      is_buffering_ = true;
      step.buffer = true;
      break;
  }
  if (step.buffer) {
    awaiting_buffered_ = true;
    abandoned_ = false;
  }
  return step;
}

BodyStep BodyAction::leave_element(std::string& text, const selector::element_tree* tree) {
  const int current = static_cast<int>(position_);
  const std::size_t position_before = position_;
  int parent = no_name;
  bool changed = false;
  switch (kind_) {
    case BodyActionKind::append_child: {
      if (position_ >= 1) parent = static_cast<int>(--position_);
      // Uses the position from before the decrement: with three names, position 2 passes (3 <= 3)
      // and position 1 does not.
      if (element_tree_.size() <= position_before + 1) {
        if (!has_selector()) {
          text.insert(0, content_);
          changed = true;
        } else if (!take_abandoned() && !selector_matches(text, tree)) {
          changed = insert_before_first_element_end(text, content_);
        }
      }
      break;
    }
    case BodyActionKind::prepend_child: {
      if (position_ >= 1) parent = static_cast<int>(--position_);
      if (is_buffering_ && has_selector()) {
        is_buffering_ = false;
        // take_abandoned() stands first so that its flags are cleared whatever the selector says.
        // An abandoned element is not tested, as its beginning has already been written out.
        if (!take_abandoned() && !selector_matches(text, tree)) {
          changed = insert_after_first_start_tag(text, content_);
        }
      }
      break;
    }
    case BodyActionKind::replace: {
      // After a buffered element position_ stays on the target and no name to leave is reported,
      // so the next such element is entered as a target again.
      if (position_ >= 1 && !is_buffering_) parent = static_cast<int>(--position_);
      if (is_buffering_) {
        is_buffering_ = false;
        if (!take_abandoned() && (!has_selector() || selector_matches(text, tree))) {
          // Replaces the whole element, its start and end tags included.
          text = content_;
          changed = true;
        }
      }
      break;
    }
  }
  return {current, parent, false, changed};
}

}  // namespace mavlen::filter
