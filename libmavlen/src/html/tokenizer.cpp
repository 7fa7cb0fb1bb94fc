#include "html/tokenizer.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/unicode_case.h"

namespace mavlen::html {
namespace {

constexpr int kEnd = -1;

[[maybe_unused]] inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Index of the first `c` in [from, size) of `data`, or `size`. Most hits in markup are a few
// bytes away (the next "<" after a tag, the closing quote of a short value), where a library call
// costs more than the scan; the first 16 bytes are therefore looked at inline, the rest by memchr.
inline std::size_t find_byte(const char* data, std::size_t from, std::size_t size, char c) {
#if defined(__SSE2__)
  if (size - from >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
    from += 16;
  }
#endif
  const void* hit = std::memchr(data + from, c, size - from);
  return hit == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
}

bool is_whitespace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

constexpr std::array<std::string_view, 10> kRawTextElements = {
    "iframe", "noembed", "noframes", "noscript", "plaintext",
    "script", "style",   "textarea", "title",    "xmp"};

// The raw-text element `name` names in any ASCII case, as one of the static lower-case names (so
// the tokenizer keeps a view that outlives the input), or empty.
std::string_view raw_text_element_of(std::string_view name) {
  if (name.size() < 3 || name.size() > 9) return {};
  switch (ascii_lower(name[0])) {  // called for every start tag: most names fail here
    case 'i':
    case 'n':
    case 'p':
    case 's':
    case 't':
    case 'x':
      break;
    default:
      return {};
  }
  for (std::string_view candidate : kRawTextElements) {
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = ascii_lower(name[i]) == candidate[i];
    }
    if (same) return candidate;
  }
  return {};
}

}  // namespace

bool is_raw_text_element(std::string_view lower_name) {
  for (std::string_view candidate : kRawTextElements) {
    if (candidate == lower_name) return true;
  }
  return false;
}

HtmlTokenizer::HtmlTokenizer(std::string_view input, std::string_view context_tag) : input_(input) {
  if (!context_tag.empty()) {
    // The context is given in any case, Unicode included; only ASCII names can be raw-text
    // elements, and a non-ASCII byte can never lower-case into one of them.
    raw_text_tag_ = raw_text_element_of(context_tag);
  }
}

int HtmlTokenizer::read() {
  if (pos_ >= input_.size()) {
    eof_ = true;
    return kEnd;
  }
  return static_cast<unsigned char>(input_[pos_++]);
}

// Only ever called after a read() that returned a byte.
void HtmlTokenizer::step_back() { --pos_; }

void HtmlTokenizer::classify_block(std::size_t base) {
  const std::size_t left = input_.size() - base;
  const char* bytes = input_.data() + base;
  alignas(16) char tail[64];
  if (left < 64) {
    // The last block is classified from a zero-padded copy: NUL is in no class, so padding bits
    // are clear in every mask.
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, bytes, left);
    bytes = tail;
  }
  BlockMasks m;
#if defined(__SSE2__)
  for (int i = 0; i < 4; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
    const auto bits = [&](__m128i hit) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)) & 0xFFFFu)
             << (16 * i);
    };
    // "\t", "\n", "\f", "\r" are 9 to 13 without 11: one range test instead of four compares.
    const __m128i from_tab = _mm_sub_epi8(b, _mm_set1_epi8('\t'));
    const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
    const __m128i controls = _mm_andnot_si128(_mm_cmpeq_epi8(from_tab, _mm_set1_epi8(2)), in_range);
    m.space |= bits(_mm_or_si128(controls, _mm_cmpeq_epi8(b, _mm_set1_epi8(' '))));
    m.less_than |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8('<')));
    m.greater_than |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8('>')));
    m.slash |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8('/')));
    m.equals |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8('=')));
    m.double_quote |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')));
    m.single_quote |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8('\'')));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const char c = bytes[i];
    if (is_space(c)) m.space |= bit;
    if (c == '<') m.less_than |= bit;
    if (c == '>') m.greater_than |= bit;
    if (c == '/') m.slash |= bit;
    if (c == '=') m.equals |= bit;
    if (c == '"') m.double_quote |= bit;
    if (c == '\'') m.single_quote |= bit;
  }
#endif
  // Only the bytes of the input count as "not whitespace", so that no search answers a position
  // past its end.
  m.not_space = ~m.space & (left < 64 ? (std::uint64_t{1} << left) - 1 : ~std::uint64_t{0});
  masks_ = m;
  block_ = base;
}

template <typename Select>
[[gnu::always_inline]] inline std::size_t HtmlTokenizer::find_class(std::size_t from,
                                                                    Select select) {
  const std::size_t size = input_.size();
  while (from < size) {
    const std::size_t base = from & ~std::size_t{63};
    if (base != block_) classify_block(base);
    const std::uint64_t hits = select(masks_) >> (from - base);
    if (hits != 0) return from + static_cast<std::size_t>(__builtin_ctzll(hits));
    from = base + 64;
  }
  return size;
}

template <typename Select>
[[gnu::always_inline]] inline std::size_t HtmlTokenizer::find_far(std::size_t from, Select select,
                                                                  char byte) {
  const std::size_t size = input_.size();
  if (from >= size) return size;
  const std::size_t base = from & ~std::size_t{63};
  if (base != block_) classify_block(base);
  const std::uint64_t hits = select(masks_) >> (from - base);
  if (hits != 0) return from + static_cast<std::size_t>(__builtin_ctzll(hits));
  if (base + 64 >= size) return size;
  return find_byte(input_.data(), base + 64, size, byte);
}

namespace {

constexpr auto kNotSpace = [](const auto& m) { return m.not_space; };
constexpr auto kLessThan = [](const auto& m) { return m.less_than; };
constexpr auto kGreaterThan = [](const auto& m) { return m.greater_than; };
constexpr auto kDoubleQuote = [](const auto& m) { return m.double_quote; };
constexpr auto kSingleQuote = [](const auto& m) { return m.single_quote; };
constexpr auto kNameEnd = [](const auto& m) { return m.space | m.slash | m.greater_than; };
constexpr auto kKeyEnd = [](const auto& m) {
  return m.space | m.slash | m.equals | m.greater_than;
};
constexpr auto kEqualsOrGreater = [](const auto& m) { return m.equals | m.greater_than; };
constexpr auto kUnquotedEnd = [](const auto& m) { return m.space | m.greater_than; };

}  // namespace

void HtmlTokenizer::skip_whitespace() { pos_ = find_class(pos_, kNotSpace); }

void HtmlTokenizer::read_until_close_angle() {
  const std::size_t at = find_far(pos_, kGreaterThan, '>');
  if (at == input_.size()) {
    pos_ = input_.size();
    eof_ = true;
    return;
  }
  pos_ = at + 1;
}

bool HtmlTokenizer::starts_with_folded(std::string_view word) const {
  if (input_.size() - pos_ < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_upper(input_[pos_ + i]) != word[i]) return false;
  }
  return true;
}

namespace {

// Bit (first letter - 'a') of kRawTextInitials[length] is set when a raw-text element name of
// that length starts with that letter: a start tag's name is turned away by one lookup instead of
// a call and the comparisons of raw_text_element_of.
constexpr std::array<std::uint32_t, 10> kRawTextInitials = [] {
  std::array<std::uint32_t, 10> initials{};
  for (std::string_view name : kRawTextElements) {
    initials[name.size()] |= std::uint32_t{1} << (name[0] - 'a');
  }
  return initials;
}();

inline bool may_be_raw_text_element(std::string_view name) {
  if (name.size() >= kRawTextInitials.size()) return false;
  const unsigned letter = static_cast<unsigned>((static_cast<unsigned char>(name[0]) | 0x20) - 'a');
  return letter < 26 && ((kRawTextInitials[name.size()] >> letter) & 1) != 0;
}

}  // namespace

TokenKind HtmlTokenizer::next_token() {
  const std::size_t start = raw_end_;
  raw_start_ = start;
  std::size_t end = start;
  kind_ = read_token(start, end);
  raw_end_ = end;
  return kind_;
}

std::size_t HtmlTokenizer::next_tokens(std::span<Token> out) {
  // The position goes from token to token in a register; the members the accessors read are
  // written once, for the last token.
  std::size_t start = raw_end_;
  std::size_t end = start;
  std::size_t stored = 0;
  TokenKind kind = kind_;
  std::size_t last_start = raw_start_;
  while (stored < out.size()) {
    kind = read_token(start, end);
    last_start = start;
    if (kind == TokenKind::error) break;
    Token& token = out[stored++];
    token.offset = start;
    token.size = end - start;
    token.name_offset = data_start_;
    token.name_size = data_end_ - data_start_;
    token.kind = kind;
    token.reached_end = eof_;
    start = end;
  }
  if (stored > 0 || kind == TokenKind::error) {
    raw_start_ = last_start;
    raw_end_ = end;
    kind_ = kind;
  }
  return stored;
}

[[gnu::always_inline]] inline TokenKind HtmlTokenizer::read_token(std::size_t start,
                                                                  std::size_t& end) {
  data_start_ = data_end_ = start;
  attributes_.clear();
  attributes_pending_ = false;
  if (eof_) [[unlikely]] {
    end = start;
    return TokenKind::error;
  }
  if (!raw_text_tag_.empty()) [[unlikely]] {
    if (read_raw_text_content(start)) {
      end = pos_;
      return TokenKind::text;
    }
  }
  return read_content(start, end);
}

bool HtmlTokenizer::read_raw_text_content(std::size_t start) {
  pos_ = start;
  if (raw_text_tag_ == "plaintext") {
    pos_ = input_.size();  // everything after <plaintext> is text; the tag stays set
  } else if (raw_text_tag_ == "script") {
    read_script_data();
    raw_text_tag_ = {};
  } else {
    read_raw_text(raw_text_tag_);
    raw_text_tag_ = {};
  }
  // Empty raw text (its end tag comes first): the token is read as content from `start`.
  return pos_ > start;
}

[[gnu::always_inline]] inline TokenKind HtmlTokenizer::read_content(std::size_t start,
                                                                    std::size_t& end) {
  const std::size_t size = input_.size();
  const char* data = input_.data();
  std::size_t from = start;
  for (;;) {
    const std::size_t lt = find_far(from, kLessThan, '<');
    if (lt + 1 >= size) {
      end = size;
      eof_ = true;
      // A lone "<" at the end is text.
      return size > start ? TokenKind::text : TokenKind::error;
    }
    const char c = data[lt + 1];
    const bool letter = is_letter(static_cast<unsigned char>(c));
    if (!(letter || c == '/' || c == '!' || c == '?')) {
      from = lt + 1;
      continue;
    }
    if (lt > start) {
      // The text before the construct is a token of its own; the construct is read next time.
      end = lt;
      return TokenKind::text;
    }
    if (letter || c == '/') return read_tag_at(lt, c, end);
    return read_other_construct(lt, c, end);
  }
}

[[gnu::always_inline]] inline TokenKind HtmlTokenizer::read_tag_at(std::size_t lt, char after_lt,
                                                                   std::size_t& end) {
  if (after_lt != '/') {
    end = read_tag(lt + 1);
    if (eof_) return TokenKind::error;
    attributes_from_ = data_end_;
    attributes_pending_ = true;
    if (may_be_raw_text_element(raw_tag_name())) [[unlikely]] {
      if (std::string_view raw_tag = raw_text_element_of(raw_tag_name()); !raw_tag.empty()) {
        raw_text_tag_ = raw_tag;  // takes effect at the next token
      }
    }
    return input_[end - 2] == '/' ? TokenKind::self_closing_tag : TokenKind::start_tag;
  }
  const std::size_t size = input_.size();
  const std::size_t name = lt + 2;
  if (name >= size) {  // "</" at the end is text
    end = size;
    eof_ = true;
    return TokenKind::text;
  }
  const char c = input_[name];
  if (is_letter(static_cast<unsigned char>(c))) {
    end = read_tag(name);
    return eof_ ? TokenKind::error : TokenKind::end_tag;
  }
  if (c == '>') {
    end = name + 1;
    return TokenKind::comment;
  }
  pos_ = name;
  read_until_close_angle();
  end = pos_;
  return TokenKind::comment;
}

TokenKind HtmlTokenizer::read_other_construct(std::size_t lt, char after_lt, std::size_t& end) {
  TokenKind kind = TokenKind::comment;
  if (after_lt == '?') {
    pos_ = lt + 1;
    read_until_close_angle();
  } else {  // "<!"
    pos_ = lt + 2;
    kind = read_markup_declaration();
  }
  end = pos_;
  return kind;
}

TokenKind HtmlTokenizer::read_markup_declaration() {
  // "<!" has been read.
  const int first = read();
  if (first == kEnd) return TokenKind::comment;
  const int second = read();
  if (second == kEnd) return TokenKind::comment;
  if (first == '-' && second == '-') {
    read_comment();
    return TokenKind::comment;
  }
  pos_ -= 2;
  if (starts_with_folded("DOCTYPE")) {
    pos_ += 7;
    skip_whitespace();
    read_until_close_angle();
    return TokenKind::doctype;
  }
  if (input_.substr(pos_).starts_with("[CDATA[")) {
    pos_ += 7;
    read_cdata();
    return TokenKind::text;
  }
  read_until_close_angle();
  return TokenKind::comment;
}

void HtmlTokenizer::read_comment() {
  for (int dashes = 2;;) {
    if (dashes == 0) {
      // No dash pending: nothing before the next "-" can end the comment.
      pos_ = find_byte(input_.data(), pos_, input_.size(), '-');
    }
    const int c = read();
    if (c == kEnd) return;
    if (c == '-') {
      ++dashes;
      continue;
    }
    if (c == '>' && dashes >= 2) return;
    if (c == '!' && dashes >= 2) {
      const int next = read();
      if (next == kEnd || next == '>') return;
    }
    dashes = 0;
  }
}

void HtmlTokenizer::read_cdata() {
  for (int brackets = 0;;) {
    const int c = read();
    if (c == kEnd) return;
    if (c == ']') {
      ++brackets;
      continue;
    }
    if (c == '>' && brackets >= 2) return;
    brackets = 0;
  }
}

[[gnu::always_inline]] inline std::size_t HtmlTokenizer::read_tag(std::size_t name_start) {
  // `name_start` is the name's first byte, a letter. The name ends at whitespace, "/" or ">".
  // After it only the end of the tag is looked for: it is the first ">" outside a quoted value,
  // and a quote opens a value only as the first non-whitespace byte after an "=" that ends a key.
  // Every "=" met outside values ends a key (keys end at "="; whitespace and "/" between keys are
  // skipped), so the walk goes from "=" to "=" and skips each value whole. The attributes
  // themselves are read only when asked for (read_attributes), which most callers never do.
  // Answers the position after the ">", or the input size with eof_ set when the tag is cut.
  const std::size_t size = input_.size();
  const char* data = input_.data();
  data_start_ = name_start;
  std::size_t at = find_class(name_start + 1, kNameEnd);
  data_end_ = at;
  for (;;) {
    at = find_class(at, kEqualsOrGreater);
    if (at == size) break;
    if (data[at] == '>') return at + 1;
    at = find_class(at + 1, kNotSpace);  // the value's first byte
    if (at == size) break;
    const char c = data[at];
    if (c == '"') {
      at = find_far(at + 1, kDoubleQuote, c);
    } else if (c == '\'') {
      at = find_far(at + 1, kSingleQuote, c);
    } else {  // unquoted (or empty when ">" follows the "=")
      at = find_class(at, kUnquotedEnd);
      if (at == size) break;
      if (data[at] == '>') return at + 1;
    }
    if (at == size) break;
    ++at;  // past the closing quote or the whitespace
  }
  eof_ = true;
  return size;
}

void HtmlTokenizer::read_attributes() {
  // Runs over a complete start tag, from the end of its name to its ">": no stop below can reach
  // the end of the input. A key ends at whitespace, "/", "=" or ">" (whitespace and "/" are
  // consumed); an unquoted value ends at whitespace or ">" (whitespace is consumed).
  attributes_pending_ = false;
  const char* data = input_.data();
  std::size_t at = attributes_from_;
  for (;;) {
    at = find_class(at, kNotSpace);
    if (at >= raw_end_ || data[at] == '>') return;
    const std::size_t key_start = at;
    at = find_class(at, kKeyEnd);
    const std::size_t key_end = at;
    if (data[at] != '=' && data[at] != '>') ++at;
    at = find_class(at, kNotSpace);
    std::size_t value_start = 0;
    std::size_t value_end = 0;
    bool has_value = false;
    if (data[at] == '=') {
      has_value = true;
      at = find_class(at + 1, kNotSpace);
      const char c = data[at];
      if (c == '"' || c == '\'') {
        value_start = at + 1;
        value_end = c == '"' ? find_far(value_start, kDoubleQuote, c)
                             : find_far(value_start, kSingleQuote, c);
        at = value_end + 1;
      } else if (c != '>') {  // ">" right after "=": an empty value, and the ">" is read again
        value_start = at;
        at = find_class(at, kUnquotedEnd);
        value_end = at;
        if (data[at] != '>') ++at;
      }
    }
    if (key_end > key_start) {
      Attribute& a = attributes_.emplace_back();
      a.key = std::string_view(data + key_start, key_end - key_start);
      a.value = std::string_view(data + value_start, value_end - value_start);
      a.has_value = has_value;
    }
  }
}

const std::vector<Attribute>& HtmlTokenizer::attributes() {
  if (attributes_pending_) read_attributes();
  return attributes_;
}

bool HtmlTokenizer::match_raw_end_tag(std::string_view name) {
  // "</" has just been read.
  const std::size_t start = pos_ - 2;
  for (char expected : name) {
    const int c = read();
    if (c == kEnd) return false;
    if (c != expected && c != ascii_upper(expected)) {
      step_back();
      return false;
    }
  }
  const int c = read();
  if (c == kEnd) return false;
  if (is_whitespace(c) || c == '/' || c == '>') {
    pos_ = start;
    return true;
  }
  step_back();
  return false;
}

void HtmlTokenizer::read_raw_text(std::string_view name) {
  for (;;) {
    const void* hit = std::memchr(input_.data() + pos_, '<', input_.size() - pos_);
    if (hit == nullptr) {
      pos_ = input_.size();
      eof_ = true;
      return;
    }
    pos_ = static_cast<std::size_t>(static_cast<const char*>(hit) - input_.data()) + 1;
    const int c = read();
    if (c == kEnd) return;
    if (c != '/') {
      step_back();
      continue;
    }
    if (match_raw_end_tag(name)) return;
    if (eof_) return;
  }
}

void HtmlTokenizer::read_script_data() {
  enum class State {
    data,
    less_than,
    escape_start,
    escape_start_dash,
    escaped,
    escaped_dash,
    escaped_dash_dash,
    escaped_less_than,
    double_escape_start,
    double_escaped,
    double_escaped_dash,
    double_escaped_dash_dash,
    double_escaped_less_than,
    double_escape_end,
  };
  State state = State::data;
  for (;;) {
    if (state == State::data) {
      const void* hit = std::memchr(input_.data() + pos_, '<', input_.size() - pos_);
      if (hit == nullptr) {
        pos_ = input_.size();
        eof_ = true;
        return;
      }
      pos_ = static_cast<std::size_t>(static_cast<const char*>(hit) - input_.data()) + 1;
      state = State::less_than;
      continue;
    }
    if (state == State::double_escape_start) {
      // The letter after "<" was stepped back: "script" in any case, then a delimiter.
      bool matched = true;
      for (char expected : std::string_view("script")) {
        const int c = read();
        if (c == kEnd) return;
        if (c != expected && c != ascii_upper(expected)) {
          step_back();
          matched = false;
          break;
        }
      }
      if (matched) {
        const int c = read();
        if (c == kEnd) return;
        if (is_whitespace(c) || c == '/' || c == '>') {
          state = State::double_escaped;
          continue;
        }
        step_back();
      }
      state = State::escaped;
      continue;
    }
    if (state == State::double_escape_end) {
      if (match_raw_end_tag("script")) {
        pos_ += 9;  // past "</script" and the byte after it
        state = State::escaped;
      } else {
        if (eof_) return;
        state = State::double_escaped;
      }
      continue;
    }
    const int c = read();
    if (c == kEnd) return;
    switch (state) {
      case State::less_than:
        if (c == '/') {
          if (match_raw_end_tag("script")) return;
          if (eof_) return;
          state = State::data;
        } else if (c == '!') {
          state = State::escape_start;
        } else {
          step_back();
          state = State::data;
        }
        break;
      case State::escape_start:
        if (c == '-') {
          state = State::escape_start_dash;
        } else {
          step_back();
          state = State::data;
        }
        break;
      case State::escape_start_dash:
        if (c == '-') {
          state = State::escaped_dash_dash;
        } else {
          step_back();
          state = State::data;
        }
        break;
      case State::escaped:
        if (c == '-') state = State::escaped_dash;
        if (c == '<') state = State::escaped_less_than;
        break;
      case State::escaped_dash:
        state = c == '-'   ? State::escaped_dash_dash
                : c == '<' ? State::escaped_less_than
                           : State::escaped;
        break;
      case State::escaped_dash_dash:
        state = c == '-'   ? State::escaped_dash_dash
                : c == '<' ? State::escaped_less_than
                : c == '>' ? State::data
                           : State::escaped;
        break;
      case State::escaped_less_than:
        if (c == '/') {
          if (match_raw_end_tag("script")) return;
          if (eof_) return;
          state = State::escaped;
        } else if (is_letter(c)) {
          step_back();
          state = State::double_escape_start;
        } else {
          step_back();
          state = State::data;
        }
        break;
      case State::double_escaped:
        if (c == '-') state = State::double_escaped_dash;
        if (c == '<') state = State::double_escaped_less_than;
        break;
      case State::double_escaped_dash:
        state = c == '-'   ? State::double_escaped_dash_dash
                : c == '<' ? State::double_escaped_less_than
                           : State::double_escaped;
        break;
      case State::double_escaped_dash_dash:
        state = c == '-'   ? State::double_escaped_dash_dash
                : c == '<' ? State::double_escaped_less_than
                : c == '>' ? State::data
                           : State::double_escaped;
        break;
      case State::double_escaped_less_than:
        if (c == '/') {
          state = State::double_escape_end;
        } else {
          step_back();
          state = State::double_escaped;
        }
        break;
      default:
        break;
    }
  }
}

std::optional<std::string_view> HtmlTokenizer::tag_name() {
  if (kind_ != TokenKind::start_tag && kind_ != TokenKind::end_tag &&
      kind_ != TokenKind::self_closing_tag) {
    return std::nullopt;
  }
  const std::string_view name = raw_tag_name();
  if (name.empty()) return std::nullopt;
  data_start_ = data_end_;  // handed out once
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    lowered_name_.assign(name);
    for (char& c : lowered_name_) c = ascii_lower(c);
  } else {
    lowered_name_ = text::to_lower(name);
  }
  return std::string_view(lowered_name_);
}

}  // namespace mavlen::html
