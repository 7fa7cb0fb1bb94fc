#include "filter/selector/gumbo_builder.h"

#include <gumbo.h>

#include <vector>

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

}  // namespace

void build_with_gumbo(std::string_view html, element_tree& tree) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;  // errors are not used; do not record them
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
      if (!stack.empty()) builder.close();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(top.children->data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_ELEMENT:
        add_element(child, builder);
        stack.push_back({&child->v.element.children, 0});
        break;
      case GUMBO_NODE_TEMPLATE:
        add_element(child, builder);
        builder.close();
        break;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        builder.note_text();
        break;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  builder.finish();
  gumbo_destroy_output(&options, output);
}

}  // namespace mavlen::filter::selector
