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

#include <string_view>

#include "filter/selector/element_tree.h"

namespace mavlen::filter::selector {

struct fast_build_result {
  bool accepted = false;
  // Why the input was refused (static text), for tests and diagnostics; null when accepted.
  const char* refusal = nullptr;
};

// Replaces the content of `tree`; when the result is not accepted the tree is unspecified.
fast_build_result build_fast(std::string_view html, element_tree& tree);

}  // namespace mavlen::filter::selector
