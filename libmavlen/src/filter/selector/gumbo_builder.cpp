/*
 * Turns an HTML fragment into an element tree through gumbo's full HTML5 parse. A cheap pass over
 * the tokens first turns away input that nests too deep, so gumbo never sees it. The parsed nodes
 * are then walked in document order with an explicit stack, and each element becomes a matching
 * open and close on the tree builder.
 */
#include "filter/selector/gumbo_builder.h"

#include <gumbo.h>

#include <vector>

#include "html/tokenizer.h"

namespace mavlen::filter::selector {

namespace {

// The tag name as written in the source, from the raw start tag text ("<Foo-Bar a=1>").
std::string_view name_from_original(const GumboStringPiece& original) {
  std::string_view raw(original.data == nullptr ? "" : original.data, original.length);
  if (!raw.empty() && raw.front() == '<') raw.remove_prefix(1);
  std::size_t end = 0;
  while (end < raw.size()) {
    const char c = raw[end];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>') {
      break;
    }
    ++end;
  }
  return raw.substr(0, end);
}

// Gumbo has no normalized name for a tag it doesn't know, so a custom element takes its name from
// the source, with its letter case kept. That view points into the input HTML.
std::string_view element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  return name_from_original(element.original_tag);
}

void add_element(const GumboNode* node, element_tree_builder& builder) {
  const GumboElement& element = node->v.element;
  builder.open(element_name(element));
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    builder.add_attribute(attribute->name, attribute->value);
  }
}

// Void elements never get an end tag. If they were pushed, "<br><br>" would count as two levels.
bool is_void_element(std::string_view raw_name) {
  static constexpr std::string_view names[] = {
      "area",  "base",   "br",   "col",  "embed", "hr",     "image", "img",
      "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
  for (std::string_view n : names) {
    if (equals_lowered(raw_name, n)) return true;
  }
  return false;
}

bool same_name_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One linear pass over the tags with a stack of at most `max_fragment_depth` names.
bool nested_too_deep(std::string_view html) {
  thread_local std::vector<std::string_view> open;
  open.clear();
  html::HtmlTokenizer tokens(html);
  for (html::TokenKind kind; (kind = tokens.next_token()) != html::TokenKind::error;) {
    // A "/>" on a non-void element doesn't close it in HTML, so both kinds count as an opening.
    if (kind == html::TokenKind::start_tag || kind == html::TokenKind::self_closing_tag) {
      const std::string_view name = tokens.raw_tag_name();
      if (is_void_element(name)) continue;
      // Exactly `max_fragment_depth` open elements still pass; one more is refused.
      if (open.size() == max_fragment_depth) return true;
      open.push_back(name);
    } else if (kind == html::TokenKind::end_tag) {
      const std::string_view name = tokens.raw_tag_name();
      // An end tag closes the nearest open element of its name and all those inside it: with div,
      // p, b open, "</p>" leaves only div. Without a match it changes nothing.
      for (std::size_t i = open.size(); i-- > 0;) {
        if (same_name_folded(open[i], name)) {
          open.resize(i);
          break;
        }
      }
    }
  }
  return false;
}

}  // namespace

// False means the nesting was too deep, and `tree` is then untouched.
bool build_with_gumbo(std::string_view html, element_tree& tree) {
  if (nested_too_deep(html)) return false;
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // max_errors stays unlimited although the errors are not used: with a limit, gumbo mis-reads a
  // valueless attribute repeated after the limit ("<img s c s c>" gets an attribute "sc").
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());

  element_tree_builder builder(tree);
  // Iterative walk: the fragment may nest far deeper than the stack would allow recursion.
  struct frame {
    const GumboVector* children;
    unsigned next;
  };
  std::vector<frame> stack;
  stack.push_back({&output->root->v.element.children, 0});
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.next == top.children->length) {
      stack.pop_back();
      // The bottom frame is the root, which was never opened on the builder, so popping it closes
      // nothing.
      if (!stack.empty()) builder.close();
      continue;
    }
    // `next` advances before the push below, which may move the frames and leave `top` dangling.
    const auto* child = static_cast<const GumboNode*>(top.children->data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_ELEMENT:
        add_element(child, builder);
        stack.push_back({&child->v.element.children, 0});
        break;
      // The template's children are not walked, so it enters the tree as an empty element.
      case GUMBO_NODE_TEMPLATE:
        add_element(child, builder);
        builder.close();
        break;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      // Whitespace alone also counts as text.
      case GUMBO_NODE_WHITESPACE:
        builder.note_text();
        break;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  builder.finish();
  // Comes last because the frames and attribute strings point into `output`.
  gumbo_destroy_output(&options, output);
  return true;
}

}  // namespace mavlen::filter::selector
