/*
 * Compiles a selector once, at construction, and runs both match tests on the stored result, which
 * stays empty after a parse failure.
 */
#include "filter/selector_check.h"

#include <fmt/format.h>

#include "callback_log.h"
#include "filter/selector/matcher.h"
#include "filter/selector/selector_matches.h"

namespace mavlen::filter {

SelectorCheck::SelectorCheck(std::string_view selector) {
  selector::compile_result result = selector::compile_selector(selector);
  if (result.ok()) {
    // This empties the result, so the names below are read from compiled_.
    compiled_ = std::move(result.value());
    attribute_names_ = selector::attribute_names_used(*compiled_);
  } else {
    log_error(fmt::format("Cannot parse selector {}: {}", selector, result.error().message()));
  }
}

bool SelectorCheck::matches(std::string_view html) const {
  // An empty compiled_ stops here, so a failed parse is not logged again per fragment.
  return compiled_ && selector::selector_matches(html, *compiled_);
}

bool SelectorCheck::matches(const selector::element_tree& tree) const {
  return compiled_ && selector::matches_any(tree, *compiled_);
}

}  // namespace mavlen::filter
