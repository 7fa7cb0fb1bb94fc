/*
 * Answers whether an HTML fragment holds an element that matches a selector: a size check, then
 * tree building, then the match on the finished tree. The overload taking selector text compiles
 * it first and hands over to the other, so both apply the same limits.
 */
#include "filter/selector/selector_matches.h"

#include <cstdint>
#include <string>

#include "callback_log.h"
#include "filter/selector/element_tree.h"
#include "filter/selector/fast_builder.h"
#include "filter/selector/gumbo_builder.h"
#include "filter/selector/matcher.h"

namespace mavlen::filter::selector {

namespace {

// The tree stores offsets as 32-bit numbers; a fragment this large is never buffered in practice.
constexpr std::size_t max_fragment_size = 0x7fffffffu;

}  // namespace

bool selector_matches(std::string_view html, const compiled_selector& selector) {
  // The limit itself passes: 2147483647 bytes go on to the parse, one byte more is refused.
  if (html.size() > max_fragment_size) {
    log_error("Fragment of " + std::to_string(html.size()) +
              " bytes too large for the selector test");
    return false;
  }
  thread_local element_tree tree;
  // Gumbo runs only when build_fast does not accept the fragment, and fills the same tree; the
  // error below needs both to fail.
  if (!build_fast(html, tree).accepted && !build_with_gumbo(html, tree)) {
    log_error("Cannot test selector " + selector.text() + ": fragment nested deeper than " +
              std::to_string(max_fragment_depth) + " elements");
    return false;
  }
  return matches_any(tree, selector);
}

bool selector_matches(std::string_view html, std::string_view selector) {
  const compile_result compiled = compile_selector(selector);
  if (!compiled.ok()) {
    log_error("Cannot parse selector " + std::string(selector) + ": " + compiled.error().message());
    return false;
  }
  return selector_matches(html, compiled.value());
}

}  // namespace mavlen::filter::selector
