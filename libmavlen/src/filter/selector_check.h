#pragma once

// The selector of one body action, compiled once for the life of a body filter and tested
// against every buffered target element.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/selector/element_tree.h"
#include "filter/selector/selector.h"

namespace mavlen::filter {

class SelectorCheck {
 public:
  // Compiles `selector`. One that does not parse is logged once, at error level, as
  // "Cannot parse selector {selector}: {error}", and then never matches.
  explicit SelectorCheck(std::string_view selector);

  // True when an element of the HTML fragment `html` (the element itself or one inside it)
  // matches.
  bool matches(std::string_view html) const;

  // The same test on the element tree of a fragment the caller has already built.
  bool matches(const selector::element_tree& tree) const;

  // The lower-case names of the attributes the selector can look at (none when it does not
  // parse): a tree built with only these answers `matches` as the full tree does.
  const std::vector<std::string>& attribute_names() const { return attribute_names_; }

 private:
  std::optional<selector::compiled_selector> compiled_;
  std::vector<std::string> attribute_names_;
};

}  // namespace mavlen::filter
