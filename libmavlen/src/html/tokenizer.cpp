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

// Byte classes for the scanning loops of tags: one table lookup per byte instead of a chain of
// comparisons.
enum : unsigned char {
  kSpace = 1,        // the five whitespace bytes
  kNameEnd = 2,      // ends a tag name: whitespace, "/", ">"
  kKeyEnd = 4,       // ends an attribute key: whitespace, "/", "=", ">"
  kUnquotedEnd = 8,  // ends an unquoted attribute value: whitespace, ">"
};

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> classes{};
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) {
    classes[c] = kSpace | kNameEnd | kKeyEnd | kUnquotedEnd;
  }
  classes['/'] = kNameEnd | kKeyEnd;
  classes['>'] = kNameEnd | kKeyEnd | kUnquotedEnd;
  classes['='] = kKeyEnd;
  return classes;
}

constexpr std::array<unsigned char, 256> kClasses = make_classes();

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

inline bool has_class(char c, unsigned char cls) {
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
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

void HtmlTokenizer::skip_whitespace() {
  while (pos_ < input_.size() && has_class(input_[pos_], kSpace)) ++pos_;
}

std::size_t HtmlTokenizer::scan_until(unsigned char cls) const {
  std::size_t at = pos_;
  const std::size_t size = input_.size();
#if defined(__SSE2__)
  // Names, keys and values are short and of every length, so a byte loop mispredicts its exit on
  // nearly every tag; sixteen bytes at a time the end is found without a branch on each byte.
  const char* data = input_.data();
  while (size - at >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\n')),
                     _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\f')),
                                  _mm_cmpeq_epi8(b, _mm_set1_epi8('\r')))));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('>')));
    if (cls & (kNameEnd | kKeyEnd)) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('/')));
    if (cls & kKeyEnd) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('=')));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
    at += 16;
  }
#endif
  while (at < size && !has_class(input_[at], cls)) ++at;
  return at;
}

void HtmlTokenizer::read_until_close_angle() {
  const std::size_t at = find_byte(input_.data(), pos_, input_.size(), '>');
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

TokenKind HtmlTokenizer::next_token() {
  raw_start_ = raw_end_;
  data_start_ = data_end_ = raw_start_;
  attributes_.clear();
  if (eof_) {
    raw_end_ = raw_start_;
    return kind_ = TokenKind::error;
  }
  if (!raw_text_tag_.empty()) {
    if (raw_text_tag_ == "plaintext") {
      pos_ = input_.size();  // everything after <plaintext> is text; the tag stays set
    } else if (raw_text_tag_ == "script") {
      read_script_data();
      raw_text_tag_ = {};
    } else {
      read_raw_text(raw_text_tag_);
      raw_text_tag_ = {};
    }
    if (pos_ > raw_start_) {
      raw_end_ = pos_;
      return kind_ = TokenKind::text;
    }
  }
  kind_ = read_content();
  raw_end_ = pos_;
  return kind_;
}

TokenKind HtmlTokenizer::read_content() {
  for (;;) {
    const std::size_t lt = find_byte(input_.data(), pos_, input_.size(), '<');
    if (lt == input_.size()) {
      pos_ = input_.size();
      eof_ = true;
      return pos_ > raw_start_ ? TokenKind::text : TokenKind::error;
    }
    pos_ = lt + 1;
    const int c = read();
    if (c == kEnd) return TokenKind::text;  // a lone "<" at the end is text
    if (!(is_letter(c) || c == '/' || c == '!' || c == '?')) {
      step_back();
      continue;
    }
    if (lt > raw_start_) {
      // The text before the construct is a token of its own; the construct is read next time.
      pos_ = lt;
      return TokenKind::text;
    }
    if (is_letter(c)) return read_start_tag();
    if (c == '/') return read_end_tag();
    if (c == '?') {
      step_back();
      read_until_close_angle();
      return TokenKind::comment;
    }
    return read_markup_declaration();
  }
}

TokenKind HtmlTokenizer::read_start_tag() {
  read_tag(/*keep_attributes=*/true);
  if (eof_) return TokenKind::error;
  if (std::string_view raw_tag = raw_text_element_of(raw_tag_name()); !raw_tag.empty()) {
    raw_text_tag_ = raw_tag;  // takes effect at the next call
  }
  return input_[pos_ - 2] == '/' ? TokenKind::self_closing_tag : TokenKind::start_tag;
}

TokenKind HtmlTokenizer::read_end_tag() {
  const int c = read();
  if (c == kEnd) return TokenKind::text;  // "</" at the end is text
  if (c == '>') return TokenKind::comment;
  if (is_letter(c)) {
    read_tag(/*keep_attributes=*/false);
    return eof_ ? TokenKind::error : TokenKind::end_tag;
  }
  step_back();
  read_until_close_angle();
  return TokenKind::comment;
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

void HtmlTokenizer::read_tag(bool keep_attributes) {
  read_tag_name();
  if (eof_) return;
  for (;;) {
    skip_whitespace();
    const int c = read();
    if (c == kEnd || c == '>') return;
    step_back();
    if (!read_tag_attribute(keep_attributes)) return;
  }
}

void HtmlTokenizer::read_tag_name() {
  // The first letter has been read.
  data_start_ = pos_ - 1;
  pos_ = scan_until(kNameEnd);
  data_end_ = pos_;
  if (pos_ == input_.size()) {
    eof_ = true;
  } else if (has_class(input_[pos_], kSpace)) {
    ++pos_;  // whitespace ends the name and is consumed; "/" and ">" are read again
  }
}

// Reads one attribute; false when the input ended inside it.
bool HtmlTokenizer::read_tag_attribute(bool keep) {
  const std::size_t key_start = pos_;
  pos_ = scan_until(kKeyEnd);
  if (pos_ == input_.size()) {
    eof_ = true;
    return false;
  }
  const std::size_t key_end = pos_;
  // Whitespace and "/" end the key and are consumed; "=" and ">" are read again.
  if (has_class(input_[pos_], kSpace) || input_[pos_] == '/') ++pos_;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  bool has_value = false;
  skip_whitespace();
  if (pos_ == input_.size()) {
    eof_ = true;
    return false;
  }
  if (input_[pos_] == '=') {
    ++pos_;
    has_value = true;
    skip_whitespace();
    if (pos_ == input_.size()) {
      eof_ = true;
      return false;
    }
    const char c = input_[pos_];
    if (c == '"' || c == '\'') {
      value_start = pos_ + 1;
      value_end = find_byte(input_.data(), value_start, input_.size(), c);
      if (value_end == input_.size()) {
        pos_ = input_.size();
        eof_ = true;
        return false;
      }
      pos_ = value_end + 1;
    } else if (c != '>') {  // ">" right after "=": an empty value, and the ">" is read again
      value_start = pos_;
      pos_ = scan_until(kUnquotedEnd);
      if (pos_ == input_.size()) {
        eof_ = true;
        return false;
      }
      value_end = pos_;
      if (input_[pos_] != '>') ++pos_;  // whitespace is consumed
    }
  }
  if (keep && key_end > key_start) {
    // Written field by field into its slot: a whole struct built on the stack and copied in
    // costs store-forwarding stalls on this hot path.
    Attribute& a = attributes_.emplace_back();
    a.key = std::string_view(input_.data() + key_start, key_end - key_start);
    a.value = std::string_view(input_.data() + value_start, value_end - value_start);
    a.has_value = has_value;
  }
  return true;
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

std::string_view HtmlTokenizer::raw_tag_name() const {
  return input_.substr(data_start_, data_end_ - data_start_);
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
