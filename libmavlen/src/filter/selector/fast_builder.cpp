#include "filter/selector/fast_builder.h"

#include <array>
#include <cstring>
#include <vector>

#include "filter/selector/gumbo_builder.h"
#include "html/tokenizer.h"

namespace mavlen::filter::selector {

namespace {

// How the HTML5 tree builder treats a start tag, as far as the fast path needs to know.
enum class tag_class : std::uint8_t {
  refused,           // own insertion rules, or not known well enough
  ordinary,          // phrasing content: inserted where it stands, closes nothing
  anchor,            // a: closes an open a
  button,            // closes an open button; ends the scope in which a p counts as open
  block,             // closes an open p; special (stops the li/dd/dt search)
  block_uncertain,   // closes an open p; parsers disagree on whether it stops the li/dd/dt search
  heading,           // block; also closes a heading that is the current element
  pre,               // block; drops a line break right after its start tag
  list_item,         // li: block; closes an open li
  description_item,  // dd, dt: block; close an open dd or dt
  void_ordinary,     // no content, no end tag
  void_block,        // hr: no content, closes an open p
  raw_text,          // script, style: content is text up to the end tag
};

struct tag_entry {
  std::string_view name;
  tag_class cls;
};

constexpr std::array<tag_entry, 86> tag_entries = {{
    {"a", tag_class::anchor},
    {"abbr", tag_class::ordinary},
    {"acronym", tag_class::ordinary},
    {"address", tag_class::block},
    {"area", tag_class::void_ordinary},
    {"article", tag_class::block},
    {"aside", tag_class::block},
    {"audio", tag_class::ordinary},
    {"b", tag_class::ordinary},
    {"bdi", tag_class::ordinary},
    {"bdo", tag_class::ordinary},
    {"big", tag_class::ordinary},
    {"blockquote", tag_class::block},
    {"br", tag_class::void_ordinary},
    {"button", tag_class::button},
    {"canvas", tag_class::ordinary},
    {"center", tag_class::block},
    {"cite", tag_class::ordinary},
    {"code", tag_class::ordinary},
    {"data", tag_class::ordinary},
    {"dd", tag_class::description_item},
    {"del", tag_class::ordinary},
    {"details", tag_class::block_uncertain},
    {"dfn", tag_class::ordinary},
    {"div", tag_class::block},
    {"dl", tag_class::block},
    {"dt", tag_class::description_item},
    {"em", tag_class::ordinary},
    {"embed", tag_class::void_ordinary},
    {"figcaption", tag_class::block},
    {"figure", tag_class::block},
    {"font", tag_class::ordinary},
    {"footer", tag_class::block},
    {"h1", tag_class::heading},
    {"h2", tag_class::heading},
    {"h3", tag_class::heading},
    {"h4", tag_class::heading},
    {"h5", tag_class::heading},
    {"h6", tag_class::heading},
    {"header", tag_class::block},
    {"hgroup", tag_class::block_uncertain},
    {"hr", tag_class::void_block},
    {"i", tag_class::ordinary},
    {"img", tag_class::void_ordinary},
    {"input", tag_class::void_ordinary},
    {"ins", tag_class::ordinary},
    {"kbd", tag_class::ordinary},
    {"label", tag_class::ordinary},
    {"li", tag_class::list_item},
    {"link", tag_class::void_ordinary},
    {"main", tag_class::block_uncertain},
    {"map", tag_class::ordinary},
    {"mark", tag_class::ordinary},
    {"menu", tag_class::block_uncertain},
    {"meta", tag_class::void_ordinary},
    {"meter", tag_class::ordinary},
    {"nav", tag_class::block},
    {"ol", tag_class::block},
    {"output", tag_class::ordinary},
    {"p", tag_class::block},
    {"picture", tag_class::ordinary},
    {"pre", tag_class::pre},
    {"progress", tag_class::ordinary},
    {"q", tag_class::ordinary},
    {"ruby", tag_class::ordinary},
    {"s", tag_class::ordinary},
    {"samp", tag_class::ordinary},
    {"script", tag_class::raw_text},
    {"section", tag_class::block},
    {"slot", tag_class::ordinary},
    {"small", tag_class::ordinary},
    {"source", tag_class::void_ordinary},
    {"span", tag_class::ordinary},
    {"strike", tag_class::ordinary},
    {"strong", tag_class::ordinary},
    {"style", tag_class::raw_text},
    {"sub", tag_class::ordinary},
    {"sup", tag_class::ordinary},
    {"time", tag_class::ordinary},
    {"track", tag_class::void_ordinary},
    {"tt", tag_class::ordinary},
    {"u", tag_class::ordinary},
    {"ul", tag_class::block},
    {"var", tag_class::ordinary},
    {"video", tag_class::ordinary},
    {"wbr", tag_class::void_ordinary},
}};

constexpr bool entries_sorted() {
  for (std::size_t i = 1; i < tag_entries.size(); ++i) {
    if (!(tag_entries[i - 1].name < tag_entries[i].name)) return false;
  }
  return true;
}
static_assert(entries_sorted(), "tag_entries must stay sorted for the binary search");

// Index of the first entry of each initial letter in the sorted table (26 = the end), so that a
// lookup compares a name with a handful of entries only.
constexpr std::array<std::uint8_t, 27> first_of_letter = [] {
  std::array<std::uint8_t, 27> out{};
  std::size_t e = 0;
  for (std::size_t letter = 0; letter < 26; ++letter) {
    while (e < tag_entries.size() &&
           static_cast<std::size_t>(tag_entries[e].name[0] - 'a') < letter) {
      ++e;
    }
    out[letter] = static_cast<std::uint8_t>(e);
  }
  out[26] = static_cast<std::uint8_t>(tag_entries.size());
  return out;
}();

// The first eight bytes of a name as one number (little-endian, zero-padded): names are compared
// as integers first, and byte by byte only past eight bytes.
constexpr std::uint64_t name_key(std::string_view name) {
  std::uint64_t key = 0;
  for (std::size_t k = 0; k < name.size() && k < 8; ++k) {
    key |= std::uint64_t{static_cast<unsigned char>(name[k])} << (8 * k);
  }
  return key;
}

constexpr std::array<std::uint64_t, tag_entries.size()> entry_keys = [] {
  std::array<std::uint64_t, tag_entries.size()> out{};
  for (std::size_t e = 0; e < tag_entries.size(); ++e) out[e] = name_key(tag_entries[e].name);
  return out;
}();

bool same_name(std::string_view a, std::uint64_t a_key, std::string_view b, std::uint64_t b_key) {
  return a_key == b_key && a.size() == b.size() && (a.size() <= 8 || a.substr(8) == b.substr(8));
}

// Lower-case tag names the table does not list: custom element names (with a hyphen) are
// ordinary elements to every HTML5 parser; every other name is refused.
tag_class classify(std::string_view lower_name, std::uint64_t key) {
  const auto letter = static_cast<std::size_t>(lower_name[0] - 'a');  // names start with a-z
  if (letter < 26) {
    for (std::size_t e = first_of_letter[letter]; e < first_of_letter[letter + 1]; ++e) {
      if (same_name(tag_entries[e].name, entry_keys[e], lower_name, key)) {
        return tag_entries[e].cls;
      }
    }
  }
  if (lower_name.find('-') != std::string_view::npos) return tag_class::ordinary;
  return tag_class::refused;
}

bool is_void(tag_class c) { return c == tag_class::void_ordinary || c == tag_class::void_block; }

bool closes_open_p(tag_class c) {
  switch (c) {
    case tag_class::block:
    case tag_class::block_uncertain:
    case tag_class::heading:
    case tag_class::pre:
    case tag_class::list_item:
    case tag_class::description_item:
    case tag_class::void_block:
      return true;
    default:
      return false;
  }
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_tag_name_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-'; }

bool is_attribute_name_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_' || c == ':' || c == '.' ||
         c == '@';
}

// Characters an unquoted value may hold without any HTML5 parser reading it differently.
bool is_unquoted_value_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_' || c == '.' || c == ':' ||
         c == ',' || c == ';' || c == '#' || c == '%' || c == '+' || c == '?' || c == '@' ||
         c == '!' || c == '*' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '|' || c == '~' || c == '$' || c == '^';
}

// Code points that some HTML5 parsers replace by U+FFFD in attribute values (controls other than
// whitespace, noncharacters).
bool is_replaced_code_point(std::uint32_t cp) {
  return (cp >= 0x01 && cp <= 0x08) || cp == 0x0b || (cp >= 0x0e && cp <= 0x1f) ||
         (cp >= 0x7f && cp <= 0x9f) || (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe;
}

// A quoted value is taken as it stands unless a character reference, a CR (normalised to LF),
// ill-formed UTF-8 or a replaced code point could change it.
bool is_plain_quoted_value(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size()) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c < 0x7f && c != '&') {
      ++i;
      continue;
    }
    if (c == '&' || c == '\r' || c == 0) return false;
    if (c < 0x80) {
      if (is_replaced_code_point(c)) return false;
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > v.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(v[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || is_replaced_code_point(cp)) {
      return false;
    }
    i += len;
  }
  return true;
}

constexpr std::size_t max_tag_name = 64;

// One start or end tag, re-read strictly from its raw text.
class strict_tag {
 public:
  // Fills name and attributes; answers false when the raw text is not of the plain form.
  template <typename Attribute>
  bool parse_start(std::string_view raw, std::vector<Attribute>& attributes) {
    attributes.clear();
    if (!parse_name(raw)) return false;
    std::size_t i = pos_;
    while (true) {
      if (i >= raw.size()) return false;
      if (raw[i] == '>') return i + 1 == raw.size();
      if (raw[i] == '/') {
        self_closing_ = true;
        return i + 2 == raw.size() && raw[i + 1] == '>';
      }
      if (!is_space(raw[i])) return false;  // attributes are separated by whitespace
      while (i < raw.size() && is_space(raw[i])) ++i;
      if (i >= raw.size()) return false;
      if (raw[i] == '>' || raw[i] == '/') continue;
      const std::size_t name_start = i;
      while (i < raw.size() && is_attribute_name_char(raw[i])) ++i;
      if (i == name_start || i >= raw.size()) return false;
      Attribute a{raw.substr(name_start, i - name_start), {}};
      if (raw[i] == '=') {
        ++i;
        if (i >= raw.size()) return false;
        if (raw[i] == '"' || raw[i] == '\'') {
          const char quote = raw[i];
          const std::size_t close = raw.find(quote, i + 1);
          if (close == std::string_view::npos) return false;
          a.value = raw.substr(i + 1, close - i - 1);
          if (!is_plain_quoted_value(a.value)) return false;
          i = close + 1;
          if (i >= raw.size() || !(is_space(raw[i]) || raw[i] == '>' || raw[i] == '/')) {
            return false;
          }
        } else {
          const std::size_t value_start = i;
          while (i < raw.size() && is_unquoted_value_char(raw[i])) ++i;
          if (i == value_start || i >= raw.size()) return false;
          if (!(is_space(raw[i]) || raw[i] == '>')) return false;
          a.value = raw.substr(value_start, i - value_start);
        }
      } else if (!(is_space(raw[i]) || raw[i] == '>' || raw[i] == '/')) {
        return false;
      }
      attributes.push_back(a);
    }
  }

  // "</name>" with optional whitespace before the ">".
  bool parse_end(std::string_view raw) {
    if (raw.size() < 2 || raw[1] != '/') return false;
    pos_ = 1;
    if (!parse_name(raw)) return false;
    std::size_t i = pos_;
    while (i < raw.size() && is_space(raw[i])) ++i;
    return i + 1 == raw.size() && raw[i] == '>';
  }

  std::string_view name() const { return std::string_view(name_, name_length_); }
  std::uint64_t key() const { return key_; }  // name_key(name())
  bool self_closing() const { return self_closing_; }

 private:
  bool parse_name(std::string_view raw) {
    std::size_t i = pos_ + 1;  // after "<" or "</"
    if (i >= raw.size() || !is_ascii_alpha(raw[i])) return false;
    const std::size_t start = i;
    while (i < raw.size() && is_tag_name_char(raw[i])) ++i;
    if (i - start > max_tag_name) return false;
    std::uint64_t key = 0;
    for (std::size_t k = start; k < i; ++k) {
      const char c = raw[k];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      name_[k - start] = lower;
      if (k - start < 8)
        key |= std::uint64_t{static_cast<unsigned char>(lower)} << (8 * (k - start));
    }
    key_ = key;
    name_length_ = i - start;
    pos_ = i;
    return true;
  }

  char name_[max_tag_name];
  std::size_t name_length_ = 0;
  std::uint64_t key_ = 0;
  std::size_t pos_ = 0;
  bool self_closing_ = false;
};

// A comment whose end every HTML5 tokenizer finds at the same "-->".
bool is_plain_comment(std::string_view raw) {
  if (raw.size() < 7 || raw.substr(0, 4) != "<!--" || raw.substr(raw.size() - 3) != "-->") {
    return false;
  }
  const std::string_view body = raw.substr(4, raw.size() - 7);
  if (!body.empty() && (body.front() == '>' || body.back() == '-')) return false;
  if (body.size() >= 2 && body.substr(0, 2) == "->") return false;
  return body.find("--") == std::string_view::npos;
}

// Text outside raw-text elements in which no HTML5 tokenizer would see the start of markup.
bool is_plain_text(std::string_view text) {
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    if (lt + 1 == text.size()) return true;  // a lone "<" at the end of the fragment is text
    const char next = text[lt + 1];
    if (is_ascii_alpha(next) || next == '/' || next == '!' || next == '?') return false;
  }
  return true;
}

// Raw text of a script or style element that does not run past the element's end tag.
bool ends_at_raw_end_tag(std::string_view text, std::string_view name) {
  for (std::size_t lt = text.find("</"); lt != std::string_view::npos;
       lt = text.find("</", lt + 1)) {
    const std::size_t after = lt + 2 + name.size();
    if (after > text.size()) break;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = text[lt + 2 + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (!same) continue;
    if (after == text.size()) return false;
    const char c = text[after];
    if (is_space(c) || c == '/' || c == '>') return false;
  }
  return true;
}

tag_class class_of(std::uint8_t stored) { return static_cast<tag_class>(stored); }

}  // namespace

void fast_tree_reader::push(std::string_view name, std::uint64_t key, std::uint8_t cls,
                            bool p_in_button_scope) {
  open_element& e = stack_.emplace_back();
  e.key = key;
  e.name_offset = static_cast<std::uint32_t>(names_.size());
  e.name_length = static_cast<std::uint32_t>(name.size());
  e.cls = cls;
  e.p_in_button_scope = p_in_button_scope;
  names_.append(name);
}

void fast_tree_reader::pop() {
  names_.resize(stack_.back().name_offset);
  stack_.pop_back();
}

// Walks the open elements from the innermost outwards, as the HTML5 tree builder does for li, dd
// and dt start tags, and answers why an element of `closing_class` would be closed (null when it
// would not).
const char* fast_tree_reader::item_search(std::uint8_t closing_class) const {
  for (std::size_t i = stack_.size(); i-- > 0;) {
    const open_element& e = stack_[i];
    const tag_class cls = class_of(e.cls);
    if (e.cls == closing_class) return "list item would close an open item";
    if (cls == tag_class::block_uncertain) return "list item inside an element of unsure kind";
    const bool special = cls == tag_class::block || cls == tag_class::heading ||
                         cls == tag_class::pre || cls == tag_class::list_item ||
                         cls == tag_class::description_item || cls == tag_class::button ||
                         cls == tag_class::raw_text || cls == tag_class::refused;
    const std::string_view n = name(e);
    if (special && n != "address" && n != "div" && n != "p") return nullptr;
  }
  return nullptr;
}

void fast_tree_reader::start(element_tree& tree, const std::vector<std::string>* kept_attributes) {
  kept_attributes_ = kept_attributes;
  stack_.clear();
  names_.clear();
  builder_.emplace(tree);
  // The synthetic root: special, and the end of every scope.
  push("html", name_key("html"), static_cast<std::uint8_t>(tag_class::refused), false);
  open_anchors_ = 0;
  open_buttons_ = 0;
  after_pre_start_ = false;
  text_ended_in_less_than_ = false;
  refusal_ = nullptr;
  finished_ = false;
}

bool fast_tree_reader::keeps(std::string_view attribute_name) const {
  if (kept_attributes_ == nullptr) return true;
  for (const std::string& kept : *kept_attributes_) {
    if (equals_lowered(attribute_name, kept)) return true;
  }
  return false;
}

void fast_tree_reader::abandon(const char* why) {
  if (refusal_ == nullptr) refusal_ = why;
}

bool fast_tree_reader::feed(html::TokenKind kind, std::string_view raw) {
  if (refusal_ != nullptr || finished_) return false;
  // An empty piece of text is no token: what the previous piece left pending stays pending.
  if (kind == html::TokenKind::text && raw.empty()) return true;
  const bool pre_line_check = after_pre_start_;
  after_pre_start_ = false;
  const bool after_less_than = text_ended_in_less_than_;
  text_ended_in_less_than_ = false;
  switch (kind) {
    case html::TokenKind::none:
      return true;
    case html::TokenKind::error:
      return refuse("unfinished tag");
    case html::TokenKind::text:
      if (after_less_than) {
        // "<" and what follows it came in two pieces: look at them as one run.
        const char next = raw[0];
        if (class_of(stack_.back().cls) == tag_class::raw_text) {
          if (next == '!' || next == '/') return refuse("raw text cut after <");
        } else if (is_ascii_alpha(next) || next == '/' || next == '!' || next == '?') {
          return refuse("markup inside text");
        }
      }
      return feed_text(raw, pre_line_check);
    case html::TokenKind::start_tag:
    case html::TokenKind::self_closing_tag:
      return feed_start_tag(raw);
    case html::TokenKind::end_tag:
      return feed_end_tag(raw);
    case html::TokenKind::comment:
      if (std::memchr(raw.data(), 0, raw.size()) != nullptr) return refuse("NUL byte");
      if (!is_plain_comment(raw)) return refuse("comment not of plain form");
      return true;
    case html::TokenKind::doctype:
      return refuse("doctype");
  }
  return refuse("unknown token");
}

bool fast_tree_reader::feed_text(std::string_view raw, bool pre_line_check) {
  // Every piece of text is checked on its own, so that the tokenizer's cuts are never taken on
  // trust.
  if (std::memchr(raw.data(), 0, raw.size()) != nullptr) return refuse("NUL byte");
  const open_element& top = stack_.back();
  if (class_of(top.cls) == tag_class::raw_text) {
    // Without "<!" there are no escaped states: the script ends at the first </script> for every
    // HTML5 tokenizer.
    if (name(top) == "script" && raw.find("<!") != std::string_view::npos) {
      return refuse("script text with <!");
    }
    if (!ends_at_raw_end_tag(raw, name(top))) return refuse("raw text past its end tag");
  } else if (raw.size() >= 2 && raw[0] == '<' && (raw[1] == '!' || raw[1] == '?')) {
    return refuse("CDATA section or markup declaration");
  } else if (!is_plain_text(raw)) {
    return refuse("markup inside text");
  }
  if (pre_line_check && (raw[0] == '\n' || raw[0] == '\r')) {
    return refuse("line break right after <pre>");
  }
  text_ended_in_less_than_ = raw.back() == '<';
  builder_->note_text();
  return true;
}

bool fast_tree_reader::feed_start_tag(std::string_view raw) {
  strict_tag tag;
  if (!tag.parse_start(raw, attributes_)) return refuse("start tag not of plain form");
  const std::string_view tag_name = tag.name();
  const tag_class cls = classify(tag_name, tag.key());
  if (cls == tag_class::refused) return refuse("element with its own parsing rules");
  const open_element& top = stack_.back();
  if (class_of(top.cls) == tag_class::raw_text) return refuse("tag inside raw text");
  if (tag.self_closing() && !is_void(cls)) return refuse("self-closing non-void element");
  if (closes_open_p(cls) && top.p_in_button_scope) return refuse("block inside p");
  if (cls == tag_class::heading && class_of(top.cls) == tag_class::heading) {
    return refuse("heading inside heading");
  }
  if (cls == tag_class::anchor && open_anchors_ > 0) return refuse("a inside a");
  if (cls == tag_class::button && open_buttons_ > 0) return refuse("button inside button");
  if (cls == tag_class::list_item || cls == tag_class::description_item) {
    if (const char* why = item_search(static_cast<std::uint8_t>(cls))) return refuse(why);
  }
  builder_->open(tag_name);
  for (const parsed_attribute& a : attributes_) {
    if (keeps(a.name)) builder_->add_attribute(a.name, a.value);
  }
  if (is_void(cls)) {
    builder_->close();
    return true;
  }
  if (stack_.size() > max_fragment_depth) return refuse("nested too deep");
  const bool p_scope = tag_name == "p" || (cls != tag_class::button && top.p_in_button_scope);
  push(tag_name, tag.key(), static_cast<std::uint8_t>(cls), p_scope);
  if (cls == tag_class::anchor) ++open_anchors_;
  if (cls == tag_class::button) ++open_buttons_;
  after_pre_start_ = cls == tag_class::pre;
  return true;
}

bool fast_tree_reader::feed_end_tag(std::string_view raw) {
  strict_tag tag;
  if (!tag.parse_end(raw)) return refuse("end tag not of plain form");
  if (stack_.size() == 1) return refuse("stray end tag");
  const open_element& top = stack_.back();
  if (!same_name(name(top), top.key, tag.name(), tag.key())) {
    return refuse("end tag does not close the current element");
  }
  const tag_class cls = class_of(stack_.back().cls);
  if (cls == tag_class::anchor) --open_anchors_;
  if (cls == tag_class::button) --open_buttons_;
  pop();
  builder_->close();
  return true;
}

fast_build_result fast_tree_reader::finish() {
  if (refusal_ != nullptr || finished_) return {false, refusal_ ? refusal_ : "finished twice"};
  finished_ = true;
  // Elements still open at the end are closed by the end of input without any change to the tree
  // (a buffered element ends at the first end tag of its name, so an outer element of the same
  // name is routinely left open). Raw text cut short is not taken on trust.
  if (class_of(stack_.back().cls) == tag_class::raw_text) {
    refusal_ = "raw text left open";
    return {false, refusal_};
  }
  builder_->finish();
  return {true, nullptr};
}

fast_build_result build_fast(std::string_view html, element_tree& tree) {
  if (std::memchr(html.data(), 0, html.size()) != nullptr) return {false, "NUL byte"};
  thread_local fast_tree_reader reader;
  reader.start(tree);
  html::HtmlTokenizer tokens(html);
  while (true) {
    const html::TokenKind kind = tokens.next_token();
    if (kind == html::TokenKind::error) {
      if (!tokens.raw().empty()) return {false, "unfinished tag"};
      return reader.finish();
    }
    if (!reader.feed(kind, tokens.raw())) return {false, reader.refusal()};
  }
}

}  // namespace mavlen::filter::selector
