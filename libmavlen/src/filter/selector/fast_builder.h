#pragma once

// Builds the element tree of an HTML fragment straight from the tokens of the body filters' HTML
// tokenizer, without a full HTML5 parse, for the common case of well-formed markup.
//
// Contract: when it answers `accepted`, the tree is exactly the tree the HTML5 fragment parse
// (build_with_gumbo) gives for the same input. Whenever the HTML5 tree could differ from what the
// tokens say, it refuses and the caller falls back to the full parse. It is strict on purpose: a
// refusal only costs time, a wrong acceptance is a wrong answer. It refuses, among others:
//   - NUL bytes, elements left open at the end, end tags that do not close the current element,
//     nesting deeper than `max_fragment_depth`;
//   - anything the HTML5 tree builder closes or moves by itself: block elements (and hr, li, dd,
//     dt) while a p is open, li/dd/dt closing an open sibling, a heading right inside a heading,
//     a inside a, button inside button;
//   - elements with their own insertion rules: tables and their parts, forms, select and option,
//     template, svg and math, html/head/body/frameset, image, object, textarea, title, iframe,
//     noscript, noembed, noframes, xmp, plaintext, ruby parts, and any name it does not know
//     (custom element names with a hyphen are known to be ordinary);
//   - tags whose raw text is not of a plain form: ASCII names, attribute names from a safe ASCII
//     set, values quoted or of safe unquoted characters, without "&" (character references), CR,
//     control characters, noncharacters or ill-formed UTF-8, "/>" only on void elements, end tags
//     without attributes;
//   - comments other than plain "<!-- ... -->", doctypes, CDATA, processing instructions, script
//     text containing "<!", a pre whose content starts with a line break.
// The tokenizer only cuts the input: every tag, comment and piece of text is checked again here,
// so a cut that an HTML5 tokenizer would make elsewhere leads to a refusal, not to a wrong tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/selector/element_tree.h"
#include "html/tokenizer.h"

namespace mavlen::filter::selector {

struct fast_build_result {
  bool accepted = false;
  // Why the input was refused (static text), for tests and diagnostics; null when accepted.
  const char* refusal = nullptr;
};

// Replaces the content of `tree`; when the result is not accepted the tree is unspecified.
fast_build_result build_fast(std::string_view html, element_tree& tree);

// The same build, fed one token at a time by a caller that already tokenizes the fragment (the
// body filter reads every token of an element while it buffers it, so the element's tree is
// ready when its end tag comes, without a second pass over its bytes).
//
//   fast_tree_reader reader;
//   reader.start(tree);
//   for each token of the fragment: if (!reader.feed(kind, raw)) break;  // refused
//   if (reader.finish().accepted) ... tree is the fragment's tree ...
//
// Contract: for the tokens HtmlTokenizer cuts from a fragment, in order, with text runs outside
// raw-text elements possibly cut into several pieces at any byte (as a streaming caller cuts them
// at chunk ends; the content of a script or style comes whole), `finish` accepts exactly when
// build_fast accepts the whole fragment, with the same tree. A raw-text run cut into pieces is
// read conservatively: it may be refused where the whole run would not be. Unfinished tokens (the
// tokenizer's error token) are not fed. Reusable: `start` begins a new
// fragment and keeps the scratch buffers.
class fast_tree_reader {
 public:
  // Begins a fragment whose tree goes into `tree` (cleared; it must outlive the build). With
  // `kept_attributes` (lower-case names, kept alive by the caller until `finish`), only the
  // attributes of those names are stored: every tag is still checked in full, so the answer and
  // the tree's elements do not change, only the attributes no selector will ask about are left
  // out.
  void start(element_tree& tree, const std::vector<std::string>* kept_attributes = nullptr);

  // Reads the next token of the fragment; false once the fragment is refused or finished (later
  // tokens are then ignored).
  bool feed(html::TokenKind kind, std::string_view raw);

  // The end of the fragment: closes the elements left open and answers whether the tree stands.
  fast_build_result finish();

  // Refuses the fragment from the outside (the caller's bytes no longer are the tokens fed).
  void abandon(const char* why);

  // Why the fragment was refused (static text); null while it stands.
  const char* refusal() const { return refusal_; }

 private:
  struct open_element {
    std::uint64_t key;          // the name's first eight bytes as one number
    std::uint32_t name_offset;  // into names_
    std::uint32_t name_length;
    std::uint8_t cls;
    bool p_in_button_scope;  // a p is open with no button between it and this element
  };
  struct parsed_attribute {
    std::string_view name;
    std::string_view value;
  };
  bool refuse(const char* why) {
    refusal_ = why;
    return false;
  }
  std::string_view name(const open_element& e) const {
    return std::string_view(names_).substr(e.name_offset, e.name_length);
  }
  void push(std::string_view name, std::uint64_t key, std::uint8_t cls, bool p_in_button_scope);
  void pop();
  const char* item_search(std::uint8_t closing_class) const;
  bool feed_text(std::string_view raw, bool pre_line_check);
  bool feed_start_tag(std::string_view raw);
  bool feed_end_tag(std::string_view raw);

  bool keeps(std::string_view attribute_name) const;

  std::optional<element_tree_builder> builder_;
  const std::vector<std::string>* kept_attributes_ = nullptr;
  std::vector<parsed_attribute> attributes_;
  std::vector<open_element> stack_;  // stack_[0] is the synthetic root
  std::string names_;                // lower-case names of the open elements, back to back
  int open_anchors_ = 0;
  int open_buttons_ = 0;
  bool after_pre_start_ = false;
  // The last token was text ending in "<": markup may start across the cut.
  bool text_ended_in_less_than_ = false;
  const char* refusal_ = "not started";
  bool finished_ = false;
};

}  // namespace mavlen::filter::selector
