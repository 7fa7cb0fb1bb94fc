// Fuzzes the selector test: selector parsing on any bytes, both tree builders on any fragment, and
// the fast path's contract: whenever it accepts a fragment, its tree and the matcher's answer are
// those of the full HTML5 parse.
//
// Input layout: the first byte is the selector length n, the next n bytes the selector, the rest
// the HTML fragment.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "filter/selector/element_tree.h"
#include "filter/selector/fast_builder.h"
#include "filter/selector/gumbo_builder.h"
#include "filter/selector/matcher.h"
#include "filter/selector/selector.h"
#include "filter/selector/selector_matches.h"

using namespace mavlen::filter::selector;

namespace {

[[noreturn]] void fail(const char* what, std::string_view html, const std::string& a,
                       const std::string& b) {
  std::fprintf(stderr, "%s\nfragment: %.*s\nfast:\n%s\nfull:\n%s\n", what,
               static_cast<int>(html.size()), html.data(), a.c_str(), b.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = data[0];
  if (size < 1 + n) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, n);
  const std::string_view html(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);

  const compile_result compiled = compile_selector(text);
  if (!compiled.ok() && compiled.error().offset > text.size()) {
    fail("error offset beyond the selector", text, compiled.error().message(), "");
  }

  static element_tree full;
  static element_tree fast;
  const bool parsed = build_with_gumbo(html, full);
  const bool accepted = build_fast(html, fast).accepted;
  if (accepted && !parsed)
    fail("fast path accepted a fragment the full parse refused", html, "", "");
  if (accepted) {
    const std::string fast_dump = fast.dump();
    const std::string full_dump = full.dump();
    if (fast_dump != full_dump) fail("trees differ", html, fast_dump, full_dump);
    if (compiled.ok() &&
        matches_any(fast, compiled.value()) != matches_any(full, compiled.value())) {
      fail("answers differ", html, compiled.value().text(), "");
    }
  }
  if (compiled.ok() && parsed) {
    const bool answer = selector_matches(html, compiled.value());
    if (answer != matches_any(full, compiled.value())) fail("public answer differs", html, "", "");
  }
  return 0;
}
