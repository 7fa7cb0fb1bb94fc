// Feeds arbitrary bytes to the HTML tokenizer and checks its contract: it always ends, the raw
// texts of its tokens tile the input exactly (no byte lost, repeated or reordered), tags have a
// name, attributes are spans of their tag in source order, and after the first error every
// answer is an error. A second tokenizer reads the same input in batches (next_tokens), which
// must cut the same tokens.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "html/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mavlen::html::HtmlTokenizer;
  using mavlen::html::TokenKind;
  if (size == 0) return 0;
  // The first byte picks the context element (none most of the time).
  static constexpr std::string_view kContexts[] = {"",       "",      "",      "",
                                                   "script", "STYLE", "title", "plaintext"};
  const std::string_view context = kContexts[data[0] % 8];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  HtmlTokenizer tokens(input, context);
  HtmlTokenizer batches(input, context);
  std::vector<mavlen::html::Token> batch(1 + data[0] / 8 % 7);
  std::size_t batch_read = 0;
  std::size_t batch_stored = 0;
  std::size_t covered = 0;
  for (std::size_t steps = 0;; ++steps) {
    if (steps > input.size() + 2) std::abort();  // every token but the last consumes a byte
    const TokenKind kind = tokens.next_token();
    if (tokens.raw_offset() != covered) std::abort();
    if (kind != TokenKind::error) {
      if (batch_read == batch_stored) {
        if (batches.kind() == TokenKind::error) std::abort();  // the batches ended early
        batch_stored = batches.next_tokens(batch);
        batch_read = 0;
        if (batch_stored == 0) std::abort();
      }
      const mavlen::html::Token& t = batch[batch_read++];
      const std::string_view name = tokens.raw_tag_name();
      if (t.kind != kind || t.offset != tokens.raw_offset() || t.size != tokens.raw().size() ||
          t.reached_end != tokens.reached_end() || t.name_size != name.size() ||
          (!name.empty() &&
           t.name_offset != static_cast<std::size_t>(name.data() - input.data()))) {
        std::abort();
      }
    } else {
      if (batch_read != batch_stored) std::abort();
      if (batches.kind() != TokenKind::error && batches.next_tokens(batch) != 0) std::abort();
      if (batches.kind() != TokenKind::error || batches.raw_offset() != tokens.raw_offset() ||
          batches.raw().size() != tokens.raw().size()) {
        std::abort();
      }
    }
    covered += tokens.raw().size();
    if (tokens.raw().data() + tokens.raw().size() != tokens.buffered().data()) std::abort();
    if (kind == TokenKind::start_tag || kind == TokenKind::end_tag ||
        kind == TokenKind::self_closing_tag) {
      if (!tokens.tag_name() || tokens.tag_name()) std::abort();  // once, then absent
      // Attributes are read from the tag's source on demand: every key and value lies inside it,
      // in source order, and end tags have none.
      const std::string_view raw = tokens.raw();
      const char* last = raw.data();
      for (const auto& attribute : tokens.attributes()) {
        if (kind == TokenKind::end_tag || attribute.key.empty()) std::abort();
        if (attribute.key.data() < last) std::abort();
        last = attribute.key.data() + attribute.key.size();
        if (last > raw.data() + raw.size()) std::abort();
        if (!attribute.value.empty()) {
          if (attribute.value.data() < last) std::abort();
          last = attribute.value.data() + attribute.value.size();
          if (last > raw.data() + raw.size()) std::abort();
        }
      }
    }
    if (kind == TokenKind::error) {
      if (covered + tokens.buffered().size() != input.size()) std::abort();
      if (!tokens.buffered().empty()) std::abort();
      if (tokens.next_token() != TokenKind::error) std::abort();
      break;
    }
    if (tokens.raw().empty()) std::abort();
  }
  return 0;
}
