#include "router/marker_string.h"

#include <re2/re2.h>

#include <algorithm>
#include <string_view>

#include "router/transformer/replace.h"
#include "text/unicode_case.h"

namespace mavlen::router {
namespace {

constexpr std::string_view kEscaped = "\\.+*?()|[]{}^$#&-~";

std::string escape(std::string_view input) {
  std::string out;
  out.reserve(input.size() + input.size() / 4);
  for (char c : input) {
    if (kEscaped.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

StaticOrDynamic StaticOrDynamic::Static(std::string text) {
  return StaticOrDynamic(
      std::variant<std::string, MarkerString>(std::in_place_index<0>, std::move(text)));
}

StaticOrDynamic StaticOrDynamic::Dynamic(MarkerString marker_string) {
  return StaticOrDynamic(
      std::variant<std::string, MarkerString>(std::in_place_index<1>, std::move(marker_string)));
}

StaticOrDynamic compile_marker_string(std::string_view input,
                                      const std::vector<MarkerPattern>& markers, bool ignore_case) {
  auto literal = [&] {
    return StaticOrDynamic::Static(ignore_case ? text::to_lower(input) : std::string(input));
  };
  if (markers.empty()) return literal();

  MarkerString result;
  result.regex = escape(input);
  result.capture = result.regex;
  result.ignore_case = ignore_case;

  std::vector<const MarkerPattern*> ordered;
  ordered.reserve(markers.size());
  for (const MarkerPattern& marker : markers) ordered.push_back(&marker);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const MarkerPattern* a, const MarkerPattern* b) {
                     return a->name.size() > b->name.size();
                   });

  for (const MarkerPattern* marker : ordered) {
    const std::string placeholder = "@" + marker->name;
    if (result.regex.find(placeholder) == std::string::npos) continue;
    const std::string group = "(?P<" + marker->name + ">" + marker->expression + ")";
    result.regex =
        transformer::replace_all(result.regex, placeholder, "(?:" + marker->expression + ")");
    result.capture = transformer::replace_all(result.capture, placeholder, group);
    result.markers[marker->name] = group;
  }

  if (result.markers.empty()) return literal();
  return StaticOrDynamic::Dynamic(std::move(result));
}

MarkerValues capture(const StaticOrDynamic& pattern, std::string_view text) {
  MarkerValues values;
  const MarkerString* marker_string = pattern.marker_string();
  if (marker_string == nullptr) return values;

  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(!marker_string->ignore_case);
  const RE2 re("^" + marker_string->capture + "$", options);
  if (!re.ok()) return values;
  // RE2 accepts a group name given twice (the name then refers to its first group); a marker
  // whose placeholder occurs twice would capture only its first occurrence. Such an expression
  // counts as one that does not compile.
  if (re.CapturingGroupNames().size() != re.NamedCapturingGroups().size()) return values;

  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> submatches(static_cast<std::size_t>(groups) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                submatches.data(), groups + 1)) {
    return values;
  }
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    const re2::StringPiece& piece = submatches[static_cast<std::size_t>(index)];
    // A group that did not take part in the match has no data at all; an empty match does.
    if (piece.data() == nullptr) continue;
    values[name] = std::string(piece.data(), piece.size());
  }
  return values;
}

}  // namespace mavlen::router
