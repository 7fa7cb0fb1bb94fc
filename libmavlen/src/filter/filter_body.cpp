#include "filter/filter_body.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "action/action.h"
#include "callback_log.h"
#include "filter/selector_check.h"
#include "html/tokenizer.h"

namespace mavlen::filter {
namespace {

using html::TokenKind;

// What a UTF-8 lead byte announces: the sequence's length (0 for a byte that cannot start one)
// and the range of its second byte (the others are 0x80-0xBF).
struct Utf8Lead {
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Utf8Lead utf8_lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// How many bytes from bytes[from] (need - 1 at most) continue the sequence `lead` announces.
std::size_t utf8_continuation(std::string_view bytes, std::size_t from, const Utf8Lead& lead) {
  std::size_t k = 1;
  for (; k < lead.need && from + k < bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[from + k]);
    if (k == 1 ? (c < lead.low || c > lead.high) : (c < 0x80 || c > 0xBF)) break;
  }
  return k;
}

// Length of the incomplete UTF-8 sequence that `bytes` ends with when the first invalid byte is at
// `error`: the bytes from there form the start of a well-formed sequence that the end cut. 0 when
// the bytes are ill-formed for another reason.
std::size_t incomplete_tail(std::string_view bytes, std::size_t error) {
  const std::size_t left = bytes.size() - error;
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(bytes[error]));
  if (lead.need == 0 || left >= lead.need) return 0;
  return utf8_continuation(bytes, error, lead) == left ? left : 0;
}

}  // namespace

std::optional<std::size_t> first_non_utf8(std::string_view bytes) {
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Runs of ASCII are skipped sixty-four, then sixteen bytes at a time; the page text between
    // two non-ASCII characters is usually hundreds of bytes.
#if defined(__SSE2__)
    while (i + 64 <= size) {
      const auto* block = reinterpret_cast<const __m128i*>(data + i);
      const __m128i any =
          _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                       _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
    while (i + 16 <= size) {
      const int high =
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
      if (high != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        break;
      }
      i += 16;
    }
#endif
    while (i < size && static_cast<unsigned char>(data[i]) < 0x80) ++i;
    if (i >= size) break;
    const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(data[i]));
    if (lead.need == 0 || utf8_continuation(bytes, i, lead) != lead.need) return i;
    i += lead.need;
  }
  return std::nullopt;
}

namespace {

// Lower-cases an ASCII tag name into `out`; false when the name holds non-ASCII bytes (Unicode
// lower-casing is then the tokenizer's).
bool lower_ascii_name(std::string_view name, std::string& out) {
  out.resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return false;
    out[i] = static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
  }
  return true;
}

// True when no byte of `s` has its high bit set. Names are short: a few overlapping word loads
// instead of a byte loop.
bool is_ascii(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::uint64_t acc = 0;
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      acc |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    return ((acc | word) & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return ((head | tail) & 0x80808080u) == 0;
  }
  if (n == 0) return true;
  return ((static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
           static_cast<unsigned char>(p[n - 1])) &
          0x80u) == 0;
}

// The bit of a tag name in FilterBodyAction::name_bits_: its first letter (either case) and its
// length, lengths past 8 sharing one bit.
std::size_t name_bit(std::size_t length, char first) {
  const std::size_t length_bucket = (length < 8 ? length : 8) - 1;
  return (static_cast<std::size_t>(static_cast<unsigned char>(first) & 31u) << 3) | length_bucket;
}

}  // namespace

std::optional<FilterBodyAction> FilterBodyAction::create(action::Action& action,
                                                         std::uint16_t response_status_code) {
  std::vector<Visitor> visitors;
  for (const action::BodyFilterAction& filter_action : action.body_filters) {
    const auto& codes = filter_action.on_response_status_codes;
    if (!codes.empty() &&
        std::find(codes.begin(), codes.end(), response_status_code) == codes.end()) {
      continue;
    }
    action::mark_rule_applied(action, filter_action.rule_id);
    if (auto body_action = BodyAction::from_filter(filter_action.filter)) {
      const int first = body_action->first_element();
      visitors.push_back(Visitor{first, no_name, std::move(*body_action)});
    }
  }
  if (visitors.empty()) return std::nullopt;
  return FilterBodyAction(std::move(visitors));
}

FilterBodyAction::FilterBodyAction(std::vector<Visitor> visitors) : visitors_(std::move(visitors)) {
  for (const Visitor& visitor : visitors_) {
    for (const std::string& name : visitor.action.element_names()) {
      if (name.empty()) continue;
      const std::size_t bit = name_bit(name.size(), name[0]);
      name_bits_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
  }
}

inline bool FilterBodyAction::may_concern(std::string_view raw_name) const {
  const std::size_t n = raw_name.size();
  if (n == 0) return true;
  // An ASCII name lower-cases to a name of the same length whose first letter differs at most in
  // case; a name with other bytes is lower-cased by Unicode rules and may change length.
  const std::size_t bit = name_bit(n, raw_name[0]);
  if ((name_bits_[bit >> 6] >> (bit & 63)) & 1u) return true;
  return !is_ascii(raw_name);
}

std::size_t FilterBodyAction::held_bytes() const {
  return buffered_bytes_ + last_buffer_.size() + utf8_tail_.size();
}

bool FilterBodyAction::concerns(std::string_view name) const {
  if (!buffers_.empty() && buffers_.back().tag_name == name) return true;
  for (const Visitor& visitor : visitors_) {
    if (visitor.enter != no_name && visitor.action.name(visitor.enter) == name) return true;
    if (visitor.leave != no_name && visitor.action.name(visitor.leave) == name) return true;
  }
  return false;
}

void FilterBodyAction::write(std::string_view text, std::string& out) {
  if (buffers_.empty()) {
    out.append(text);
  } else {
    buffers_.back().buffer.append(text);
    buffered_bytes_ += text.size();
  }
}

void FilterBodyAction::start_tag_step(std::string_view name, std::string& text) {
  int buffering = 0;
  bool wants_tree = false;
  bool changed = false;
  for (Visitor& visitor : visitors_) {
    if (visitor.enter == no_name || visitor.action.name(visitor.enter) != name) continue;
    const BodyStep step = visitor.action.enter_element(text);
    visitor.enter = step.next_enter;
    visitor.leave = step.next_leave;
    changed = changed || step.changed_text;
    if (step.buffer) {
      ++buffering;
      wants_tree = wants_tree || visitor.action.tests_selector();
    }
  }
  if (changed) stop_readers();
  if (buffering == 0) return;
  buffers_.push_back(BufferLink{std::string(), std::string(name), false});
  // The start tag is the first token of the element: a text changed on the way is not one.
  if (!wants_tree || changed) return;
  const std::size_t depth = buffers_.size() - 1;
  while (readers_.size() <= depth) readers_.push_back(std::make_unique<TreeReader>());
  TreeReader& reader = *readers_[depth];
  reader.reader.start(reader.tree, kept_attributes());
  buffers_.back().reading = true;
  ++reading_;
}

void FilterBodyAction::end_tag_step(std::string_view name, std::string& text) {
  const bool closes_buffer = !buffers_.empty() && buffers_.back().tag_name == name;
  const selector::element_tree* tree = nullptr;
  if (closes_buffer) {
    BufferLink& link = buffers_.back();
    if (link.reading) {
      link.reading = false;
      --reading_;
      TreeReader& reader = *readers_[buffers_.size() - 1];
      if (reader.reader.finish().accepted) tree = &reader.tree;
    }
    // The element's text is the buffer followed by the end tag: the end tag goes to the buffer
    // and the buffer becomes the text, so the element is not copied.
    std::string& held = link.buffer;
    buffered_bytes_ -= held.size();
    held.append(text);
    text.swap(held);
  }
  bool changed = false;
  for (Visitor& visitor : visitors_) {
    if (visitor.leave == no_name || visitor.action.name(visitor.leave) != name) continue;
    // The tree stands for the element's text only as long as no visitor has changed it.
    const BodyStep step = visitor.action.leave_element(text, changed ? nullptr : tree);
    visitor.enter = step.next_enter;
    visitor.leave = step.next_leave;
    changed = changed || step.changed_text;
  }
  if (closes_buffer) buffers_.pop_back();
  // The enclosing buffers were fed the element's tokens as they came; what they get instead is
  // `text`.
  if (changed) stop_readers();
}

void FilterBodyAction::feed_readers(html::TokenKind kind, std::string_view raw) {
  if (reading_ == 0) return;
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    BufferLink& link = buffers_[i];
    if (link.reading && !readers_[i]->reader.feed(kind, raw)) {
      link.reading = false;
      --reading_;
    }
  }
}

const std::vector<std::string>* FilterBodyAction::kept_attributes() {
  if (kept_attributes_) return kept_attributes_.get();
  std::vector<std::string> names;
  for (const Visitor& visitor : visitors_) {
    if (!visitor.action.tests_selector()) continue;
    const SelectorCheck* check = visitor.action.compiled_selector();
    if (check == nullptr) return nullptr;  // compiled at its first test, not before
    for (const std::string& name : check->attribute_names()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  kept_attributes_ = std::make_unique<const std::vector<std::string>>(std::move(names));
  return kept_attributes_.get();
}

void FilterBodyAction::stop_readers() {
  if (reading_ == 0) return;
  for (BufferLink& link : buffers_) link.reading = false;
  reading_ = 0;
}

void FilterBodyAction::release_held(std::string& out) {
  for (BufferLink& link : buffers_) out.append(link.buffer);
  buffers_.clear();
  reading_ = 0;
  buffered_bytes_ = 0;
  for (Visitor& visitor : visitors_) visitor.action.abandon_buffered_element();
}

void FilterBodyAction::enforce_bound(std::string& out) {
  if (buffered_bytes_ + last_buffer_.size() <= kMaxHeldBytes) return;
  if (!warned_bound_) {
    warned_bound_ = true;
    log(LogLevel::kWarn,
        "Body filter holds more than " + std::to_string(kMaxHeldBytes) +
            " bytes: what it holds is written out unchanged and the element is left as it is");
  }
  release_held(out);
  out.append(last_buffer_);
  last_buffer_.clear();
  raw_context_ = {};
}

void FilterBodyAction::run(std::string_view input, std::string& out) {
  html::HtmlTokenizer tokens(input, raw_context_);
  raw_context_ = {};
  // input[emitted, current token) passed through unchanged and is not yet appended to `out`;
  // such a pending run exists only while nothing is buffered.
  std::size_t emitted = 0;
  const auto flush_pending = [&](std::size_t up_to) {
    if (up_to > emitted) out.append(input.substr(emitted, up_to - emitted));
    emitted = up_to;
  };
  const auto hold_from = [&](std::size_t start, std::string_view context) {
    flush_pending(start);
    last_buffer_.assign(input.substr(start));
    raw_context_ = context;
  };
  std::string& name = scratch_;
  bool have_next = false;
  TokenKind kind = TokenKind::none;
  for (;;) {
    // The raw-text element whose content the token reads, if any. A token read ahead (after a
    // text token) never starts raw-text content: only a start tag does.
    const std::string_view context = have_next ? std::string_view() : tokens.raw_text_context();
    if (!have_next) kind = tokens.next_token();
    have_next = false;
    const TokenKind token_kind = kind;  // `kind` may move on to a token read ahead
    const std::size_t start = tokens.raw_offset();
    const std::string_view raw = tokens.raw();
    const std::size_t end = start + raw.size();
    switch (kind) {
      case TokenKind::error:
        // A chunk that ends right after a raw-text start tag: its content starts the next chunk.
        hold_from(start, context);
        return;
      case TokenKind::text: {
        if (!context.empty()) {
          // Content of a raw-text element: no tag can start inside it. Unless it is plaintext
          // (text to the end of the body), the element's end tag may be in the next chunk, so
          // content that ran into the end is read again then.
          if (context != "plaintext" && tokens.reached_end()) {
            hold_from(start, context);
            return;
          }
          break;
        }
        // Text with a "<" that ends where the input ends may be the start of a tag the chunk cut
        // (the tokenizer takes a "<" it cannot decide on as text). Text that ends earlier is
        // followed by a token the tokenizer has seen whole, or by an unfinished one that the
        // next round holds back: how its "<" reads is settled.
        if (end == input.size() && std::memchr(raw.data(), '<', raw.size()) != nullptr) {
          kind = tokens.next_token();
          if (kind == TokenKind::error) {
            hold_from(start, tokens.raw_text_context());  // possibly a tag the chunk cut
            return;
          }
          have_next = true;
        }
        break;
      }
      case TokenKind::comment:
      case TokenKind::doctype:
        if (tokens.reached_end()) {
          hold_from(start, {});  // its terminator may be in the next chunk
          return;
        }
        break;
      case TokenKind::start_tag:
      case TokenKind::end_tag:
      case TokenKind::self_closing_tag: {
        // A tag no visitor waits for and that does not end the current buffer passes through
        // like text.
        if (!may_concern(tokens.raw_tag_name())) break;
        if (!lower_ascii_name(tokens.raw_tag_name(), name)) {
          const auto lowered = tokens.tag_name();
          name.assign(lowered ? *lowered : std::string_view());
        }
        if (!concerns(name)) break;
        flush_pending(start);
        std::string text(raw);
        if (kind == TokenKind::end_tag) {
          feed_readers(kind, raw);
          end_tag_step(name, text);
        } else {
          start_tag_step(name, text);
          feed_readers(kind, raw);
          if (kind == TokenKind::self_closing_tag || is_void_element(name))
            end_tag_step(name, text);
        }
        write(text, out);
        emitted = end;
        if (buffered_bytes_ > kMaxHeldBytes) enforce_bound(out);
        continue;
      }
      case TokenKind::none:
        break;
    }
    // Everything else passes through unchanged.
    if (!buffers_.empty()) {
      feed_readers(token_kind, raw);
      write(raw, out);
      emitted = end;
      if (buffered_bytes_ > kMaxHeldBytes) enforce_bound(out);
    }
  }
}

std::string FilterBodyAction::filter_chunk(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + 64);
  if (last_buffer_.empty()) {
    run(chunk, out);
  } else {
    joined_.assign(last_buffer_);
    joined_.append(chunk);
    last_buffer_.clear();
    run(joined_, out);
  }
  enforce_bound(out);
  return out;
}

std::string FilterBodyAction::filter_bytes(std::string_view chunk) {
  std::string joined;
  if (!utf8_tail_.empty()) {
    joined = std::move(utf8_tail_);
    utf8_tail_.clear();
    joined.append(chunk);
    chunk = joined;
  }
  const auto error = first_non_utf8(chunk);
  if (!error) return filter_chunk(chunk);
  if (const std::size_t tail = incomplete_tail(chunk, *error); tail > 0) {
    std::string out = filter_chunk(chunk.substr(0, *error));
    utf8_tail_.assign(chunk.substr(*error));
    return out;
  }
  // Not text: what the filter holds goes out first, unchanged, so that no byte changes place.
  std::string out;
  release_held(out);
  out.append(last_buffer_);
  last_buffer_.clear();
  raw_context_ = {};
  out.append(chunk);
  return out;
}

std::string FilterBodyAction::end_body() {
  std::string out;
  for (BufferLink& link : buffers_) out.append(link.buffer);
  buffers_.clear();
  reading_ = 0;
  buffered_bytes_ = 0;
  out.append(last_buffer_);
  last_buffer_.clear();
  out.append(utf8_tail_);
  utf8_tail_.clear();
  return out;
}

}  // namespace mavlen::filter
