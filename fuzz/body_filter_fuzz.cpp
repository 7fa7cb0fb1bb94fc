// Feeds arbitrary documents, filters and chunkings to the body filter and checks its contracts:
// for a UTF-8 document the output does not depend on where the body is cut into chunks, a filter
// whose elements never occur changes nothing (whatever the bytes), and what it holds back stays
// bounded. Selector text comes from the input
// too, so broken selectors are exercised along the way. The element tree the filter builds from
// the tokens it reads (text runs cut where the chunks cut them) must be the one built from the
// whole document, and be accepted exactly when that one is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"
#include "ffi_helpers.h"
#include "filter/filter_body.h"
#include "filter/selector/element_tree.h"
#include "filter/selector/fast_builder.h"
#include "html/tokenizer.h"

namespace {

using mavlen::filter::FilterBodyAction;

struct Reader {
  std::string_view rest;
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  // Text up to the next 0x01 byte.
  std::string_view text() {
    const auto end = rest.find('\x01');
    const std::string_view out = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return out;
  }
};

std::string run(mavlen::action::Action action, std::string_view doc,
                const std::vector<std::size_t>& cuts) {
  auto filter = FilterBodyAction::create(action, 200);
  if (!filter) std::abort();
  std::string out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    out += filter->filter_bytes(doc.substr(at, cut - at));
    if (filter->held_bytes() > mavlen::filter::kMaxHeldBytes) std::abort();
    at = cut;
  }
  out += filter->filter_bytes(doc.substr(at));
  return out + filter->end_body();
}

// The document's tokens fed one by one to the incremental tree reader, every text token cut at
// the chunk boundaries that fall inside it, against the tree build of the whole document.
void check_tree_reader(std::string_view doc, const std::vector<std::size_t>& cuts) {
  using namespace mavlen::filter::selector;
  element_tree whole;
  const fast_build_result expected = build_fast(doc, whole);
  element_tree fed;
  fast_tree_reader reader;
  reader.start(fed);
  mavlen::html::HtmlTokenizer tokens(doc);
  fast_build_result got;
  for (;;) {
    // The filter holds the content of raw-text elements until it is whole: only other text is cut.
    const bool raw_text = !tokens.raw_text_context().empty();
    const mavlen::html::TokenKind kind = tokens.next_token();
    if (kind == mavlen::html::TokenKind::error) {
      got = tokens.raw().empty() ? reader.finish() : fast_build_result{false, "unfinished tag"};
      break;
    }
    const std::size_t start = tokens.raw_offset();
    const std::string_view raw = tokens.raw();
    if (kind != mavlen::html::TokenKind::text || raw_text) {
      reader.feed(kind, raw);
      continue;
    }
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      if (cut <= start + at || cut >= start + raw.size()) continue;
      reader.feed(kind, raw.substr(at, cut - start - at));
      at = cut - start;
    }
    reader.feed(kind, raw.substr(at));
  }
  if (got.accepted != expected.accepted) std::abort();
  if (got.accepted && fed.dump() != whole.dump()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::vector<std::string>> kTrees = {
      {"div"}, {"body", "div"},  {"html", "body"}, {"div", "p"},
      {"p"},   {"head", "meta"}, {"script"}};
  static const char* kKinds[] = {"append_child", "prepend_child", "replace"};
  Reader in{std::string_view(reinterpret_cast<const char*>(data), size)};

  mavlen::action::Action action;
  const int filters = 1 + in.byte() % 3;
  for (int i = 0; i < filters; ++i) {
    mavlen::api::BodyFilter filter;
    filter.action = kKinds[in.byte() % 3];
    filter.element_tree = kTrees[in.byte() % kTrees.size()];
    filter.value = "[" + std::to_string(i) + "]";
    if (const std::uint8_t s = in.byte(); s % 2 == 1) filter.css_selector = std::string(in.text());
    action.body_filters.push_back({filter, {}, "r" + std::to_string(i)});
  }
  std::vector<std::size_t> cuts;
  const int pieces = in.byte() % 16;
  const std::string_view doc = in.rest;
  for (int i = 0; i < pieces && !doc.empty(); ++i) cuts.push_back(in.byte() % (doc.size() + 1));
  std::sort(cuts.begin(), cuts.end());

  // Chunks that are not UTF-8 pass unfiltered, so where such a document is cut changes what is
  // filtered: the invariance holds for text documents.
  if (!mavlen::ffi::utf8_error_offset(doc)) {
    const std::string whole = run(action, doc, {});
    if (run(action, doc, cuts) != whole) std::abort();
  }

  check_tree_reader(doc, cuts);

  mavlen::action::Action inert;
  // Tag names are compared lower-cased, so a tree name with a capital letter never occurs.
  inert.body_filters.push_back({{"replace", "Y", {"Never"}, std::nullopt}, {}, "r"});
  if (run(inert, doc, cuts) != doc) std::abort();
  return 0;
}
