#pragma once

// A streaming HTML lexer for the body filters. It cuts one piece of HTML into tokens and hands
// out, for every token, the exact source bytes it was cut from, so that a filter can re-assemble
// its input byte for byte and change only what it means to change.
//
// It follows the HTML tokenization rules in a simplified, forgiving form: it never fails (unknown
// constructs become text or comments), keeps the content of raw-text elements (script, style,
// textarea, title, ...) as text, and reports an input that ends inside a start or end tag as an
// ErrorToken whose raw text is the unfinished tag, so that the caller can hold it back until the
// next chunk arrives.
//
//   HtmlTokenizer tokens(chunk);
//   for (TokenKind kind; (kind = tokens.next_token()) != TokenKind::error;) {
//     out.append(tokens.raw());
//   }
//   hold_back(tokens.raw(), tokens.buffered());  // unfinished tag, if any
//
// Cost: one pass over the input; text runs are found with memchr; raw(), buffered(), tag names
// and attribute spans are views into the input. No allocation per token once the internal
// buffers (tag-name lower-casing, attribute list) have grown to the largest tag seen.
//
// The input must outlive the tokenizer and every view it hands out. Every token boundary falls on
// an ASCII byte, so for valid UTF-8 input every text handed out is valid UTF-8 too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mavlen::html {

enum class TokenKind {
  none,              // before the first next_token()
  error,             // end of input, also inside a start or end tag
  text,              // character data, raw text of raw-text elements, CDATA sections
  start_tag,         // <div class="a">
  end_tag,           // </div>
  self_closing_tag,  // a start tag whose last byte before ">" is "/": <br/>
  comment,           // comments, "</>", bogus comments (<?...>, <!x...>, "</" + non-letter)
  doctype,           // <!DOCTYPE ...> in any case
};

// One attribute of the current tag as it stands in the source: the value without its quotes and
// with character references left as they are. A valueless attribute has an empty value and
// `has_value` false.
struct Attribute {
  std::string_view key;
  std::string_view value;
  bool has_value = false;
};

// One token of a batch read by HtmlTokenizer::next_tokens: what the pull accessors answer for
// it, as offsets into the input.
struct Token {
  std::size_t offset = 0;       // raw_offset()
  std::size_t size = 0;         // raw().size()
  std::size_t name_offset = 0;  // raw_tag_name(), as it stands in the source
  std::size_t name_size = 0;
  TokenKind kind = TokenKind::none;
  bool reached_end = false;  // reached_end()
};

class HtmlTokenizer {
 public:
  // `context_tag`: when its lower-case form names a raw-text element (iframe, noembed, noframes,
  // noscript, plaintext, script, style, textarea, title, xmp), the input is taken as the content
  // of such an element.
  explicit HtmlTokenizer(std::string_view input, std::string_view context_tag = {});

  // Reads the next token. After the first `error`, every call answers `error` again.
  TokenKind next_token();

  // Reads tokens into `out` until it is full or the input is exhausted, and answers how many it
  // stored; the `error` token is not stored. Cuts the same tokens as next_token() would, without
  // a call and a hand-over through the members per token. Afterwards the accessors below
  // describe the last token read: the `error` token when the input is exhausted (kind() then
  // answers `error`), otherwise the last token stored. An empty `out` reads nothing.
  //
  //   Token batch[64];
  //   do {
  //     const std::size_t n = tokens.next_tokens(batch);
  //     for (std::size_t i = 0; i < n; ++i) use(batch[i]);
  //   } while (tokens.kind() != TokenKind::error);
  std::size_t next_tokens(std::span<Token> out);

  TokenKind kind() const { return kind_; }

  // The exact source bytes of the current token (empty for an `error` at a token boundary; the
  // unfinished tag for an `error` inside one).
  std::string_view raw() const { return input_.substr(raw_start_, raw_end_ - raw_start_); }

  // The input after the current token, not yet read.
  std::string_view buffered() const { return input_.substr(raw_end_); }

  // Offset of the current token's first byte in the input.
  std::size_t raw_offset() const { return raw_start_; }

  // True when the current token ran into the end of the input: the input may end before the
  // token would (an unterminated comment, raw text whose end tag has not come yet, a text run).
  bool reached_end() const { return eof_; }

  // The lower-case name of the raw-text element whose content the next token reads (set by its
  // start tag; "plaintext" stays set for good), or empty. A caller that cuts a stream into pieces
  // passes it as the next piece's context tag.
  std::string_view raw_text_context() const { return raw_text_tag_; }

  // For start, end and self-closing tags with a non-empty name: the name, lower-cased (Unicode
  // lower-casing). Handed out once per token: later calls for the same token answer nothing. The
  // view is valid until the next call of next_token() or tag_name().
  std::optional<std::string_view> tag_name();

  // The tag name as it stands in the source (any case), without consuming it; empty for other
  // tokens.
  std::string_view raw_tag_name() const {
    return std::string_view(input_.data() + data_start_, data_end_ - data_start_);
  }

  // Attributes of the current start or self-closing tag, in source order (end tags have none).
  // Read from the tag's source at the first call for the token: the lexer itself only finds where
  // a tag ends. Valid until the next call of next_token().
  const std::vector<Attribute>& attributes();

 private:
  // Byte reader of the less common constructs (comments, markup declarations, raw text): `read()`
  // answers the byte at pos_ and advances, or -1 at the end (and sets `eof_`).
  int read();
  void step_back();

  // The input is looked at in 64-byte blocks (offsets multiple of 64 from its start): each block
  // is classified once, with SIMD, into one bit mask per byte class the lexer stops at, and the
  // tag and text scanners then find their next stop with a shift and a count of trailing zeros
  // instead of a loop over bytes. A token is ~24 bytes on real pages, so one classification serves
  // several tokens. Only the block the lexer is in is kept.
  struct BlockMasks {
    std::uint64_t less_than = 0;
    std::uint64_t greater_than = 0;
    std::uint64_t space = 0;  // the five whitespace bytes
    std::uint64_t slash = 0;
    std::uint64_t equals = 0;
    std::uint64_t double_quote = 0;
    std::uint64_t single_quote = 0;
    std::uint64_t not_space = 0;  // the input's bytes that are not whitespace
  };
  void classify_block(std::size_t base);
  // The first position >= from whose byte is in the classes that `Select` picks out of the block
  // masks (the input size when there is none).
  template <typename Select>
  std::size_t find_class(std::size_t from, Select select);
  // Like find_class for one byte that is often far away (text runs, quoted values): after the
  // current block, the rest is searched with memchr rather than classified.
  template <typename Select>
  std::size_t find_far(std::size_t from, Select select, char byte);

  // Reads the token that starts at `start` (where pos_ stands): answers its kind and sets `end`
  // past its last byte. Positions stay in locals on the common paths.
  TokenKind read_token(std::size_t start, std::size_t& end);
  bool read_raw_text_content(std::size_t start);
  TokenKind read_content(std::size_t start, std::size_t& end);
  TokenKind read_tag_at(std::size_t lt, char after_lt, std::size_t& end);
  TokenKind read_other_construct(std::size_t lt, char after_lt, std::size_t& end);
  TokenKind read_markup_declaration();
  std::size_t read_tag(std::size_t name_start);
  void read_attributes();
  void skip_whitespace();
  void read_until_close_angle();
  bool match_raw_end_tag(std::string_view name);
  void read_raw_text(std::string_view name);
  void read_script_data();
  void read_comment();
  void read_cdata();
  bool starts_with_folded(std::string_view word) const;

  std::string_view input_;
  std::size_t pos_ = 0;  // the byte reader's position: the less common constructs use it
  std::size_t block_ = static_cast<std::size_t>(-1);  // offset of the classified block
  BlockMasks masks_;
  bool eof_ = false;
  std::size_t raw_start_ = 0;
  std::size_t raw_end_ = 0;
  std::size_t data_start_ = 0;  // tag name span
  std::size_t data_end_ = 0;
  std::string_view raw_text_tag_;  // lower-case name of the raw-text element whose content is next
  TokenKind kind_ = TokenKind::none;
  std::vector<Attribute> attributes_;
  bool attributes_pending_ = false;  // attributes_ not yet read for the current start tag
  std::size_t attributes_from_ = 0;  // end of the current start tag's name
  std::string lowered_name_;
};

// True for the ten raw-text element names (lower case).
bool is_raw_text_element(std::string_view lower_name);

}  // namespace mavlen::html
