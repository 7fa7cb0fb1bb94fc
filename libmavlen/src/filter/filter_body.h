#pragma once

// The running body filter of one response: the action's body filters applied to an HTML body
// while it streams through, chunk by chunk.
//
//   auto filter = FilterBodyAction::create(action, 200);
//   if (filter) {
//     for (chunk : body) send(filter->filter_chunk(chunk));
//     send(filter->end_body());
//   }
//
// Every token passes through unchanged unless it belongs to an element under inspection. Held
// back are only: a token the chunk cut (an unfinished tag, comment, doctype or CDATA section,
// text ending in a possible tag start, the content of a raw-text element such as a script whose
// end tag has not come yet), and the elements being buffered (replace targets; append and
// prepend targets with a selector).
//
// Contracts:
//  - Chunk invariance: for any input and any way of cutting it into chunks, the concatenated
//    output (end_body included) equals the output for the whole input in one chunk. Raw-text
//    state and unfinished tokens are carried across chunks for this; so is an incomplete UTF-8
//    sequence at the end of a chunk when chunks come through filter_bytes.
//  - Bounded memory: the bytes held (buffers and the held-back tail) never stay above
//    `kMaxHeldBytes` after a call; past it, what is held is written out unchanged, the elements
//    being buffered are left unchanged, a warning is logged once per filter, and streaming goes
//    on.
//  - Bytes outside the elements a filter changes are never lost, duplicated or reordered.
//
// A filter belongs to one response and is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/body_action/body_action.h"
#include "filter/selector/element_tree.h"
#include "filter/selector/fast_builder.h"
#include "html/tokenizer.h"

namespace mavlen::action {
struct Action;
}  // namespace mavlen::action

namespace mavlen::filter {

// Most bytes one filter holds back at once (buffered elements and the unfinished tail).
inline constexpr std::size_t kMaxHeldBytes = 16u << 20;

// Offset of the first byte of `bytes` that does not start a well-formed UTF-8 sequence (a
// sequence cut by the end of `bytes` counts as ill-formed); none when all of it is UTF-8. The same
// answer as the C interface's check of texts, with ASCII runs skipped a vector at a time: every
// chunk of a body is checked.
std::optional<std::size_t> first_non_utf8(std::string_view bytes);

class FilterBodyAction {
 public:
  // The filter for a response with `response_status_code`, built from the action's body filters
  // whose status list is empty or holds the status; the rule of each such filter is marked
  // applied. None when no usable body filter is left (empty element trees and unknown action
  // texts are dropped).
  static std::optional<FilterBodyAction> create(action::Action& action,
                                                std::uint16_t response_status_code);

  // Filters one chunk of valid UTF-8 and returns the output available now.
  std::string filter_chunk(std::string_view chunk);

  // Filters one chunk of bytes: an incomplete UTF-8 sequence at its end is kept for the next
  // chunk; a chunk that is not UTF-8 otherwise is not filtered: what the filter holds is written
  // out unchanged, then the chunk, and filtering goes on with the next chunk.
  std::string filter_bytes(std::string_view chunk);

  // Everything still held back, unchanged, in document order: the open buffers from the outermost
  // in, then the unfinished tail. The filter is finished afterwards.
  std::string end_body();

  // Bytes held back right now (for tests and the bound).
  std::size_t held_bytes() const;

 private:
  struct Visitor {
    int enter = no_name;
    int leave = no_name;
    BodyAction action;
  };
  struct BufferLink {
    std::string buffer;  // since the element's start tag, start tag included
    std::string tag_name;
    // readers_[depth of this link] builds the element's tree from the tokens written into
    // `buffer`, for the selector test at its end; false when no visitor tests one, or when the
    // buffer no longer holds the tokens fed (a visitor changed a text on the way, or the reader
    // refused the element: the test then parses the buffered text).
    bool reading = false;
  };
  // The tree of one buffered element, built token by token while it is buffered.
  struct TreeReader {
    selector::fast_tree_reader reader;
    selector::element_tree tree;
  };

  explicit FilterBodyAction(std::vector<Visitor> visitors);

  void run(std::string_view input, std::string& out);
  void start_tag_step(std::string_view name, std::string& text);
  void end_tag_step(std::string_view name, std::string& text);
  // Hands a token written into the buffers to the tree readers of the open buffers.
  void feed_readers(html::TokenKind kind, std::string_view raw);
  // The buffers no longer hold exactly the tokens fed: their elements are tested from their text.
  void stop_readers();
  // The attributes the trees need: those of every visitor's selector, once all of them are
  // compiled (a tree is tested by whichever visitor leaves at its end); null (all) before.
  const std::vector<std::string>* kept_attributes();
  // Whether a tag of this lower-case name concerns any visitor or the current buffer.
  bool concerns(std::string_view name) const;
  // False when a tag whose name stands as `raw_name` in the source (any case) cannot concern any
  // visitor nor the current buffer: a test of its length and first letter against every name of
  // the visitors' element trees, without lower-casing it. True means: look at the lower-case name.
  bool may_concern(std::string_view raw_name) const;
  void write(std::string_view text, std::string& out);
  // Writes out everything held, unchanged, and gives up the elements being buffered.
  void release_held(std::string& out);
  void enforce_bound(std::string& out);

  std::vector<Visitor> visitors_;
  // One bit per (first letter, length up to 8) of the visitors' element tree names; see
  // may_concern. Buffers are only ever opened for such names.
  std::uint64_t name_bits_[4] = {0, 0, 0, 0};
  std::vector<BufferLink> buffers_;                   // a stack; back() is the current buffer
  std::size_t reading_ = 0;                           // links with `reading` set
  std::vector<std::unique_ptr<TreeReader>> readers_;  // readers_[i] serves buffers_[i]
  // On the heap: readers point at it, and the filter may move between chunks.
  std::unique_ptr<const std::vector<std::string>> kept_attributes_;
  std::size_t buffered_bytes_ = 0;  // sum of the buffers' sizes
  std::string last_buffer_;
  // Raw-text element (lower case, static) whose content the held-back tail starts in.
  std::string_view raw_context_;
  // Bytes of an incomplete UTF-8 sequence cut by the end of the last chunk (filter_bytes).
  std::string utf8_tail_;
  bool warned_bound_ = false;
  std::string scratch_;
  std::string joined_;
};

}  // namespace mavlen::filter
