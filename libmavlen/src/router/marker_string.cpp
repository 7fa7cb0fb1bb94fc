#include "router/marker_string.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "regex_radix_tree/literal_pattern.h"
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

namespace {

// A capture expression compiled once: the expression and the named groups it reports.
//
// A marker string with one marker between plain texts ("/docs/" group "/page-7") has one way to
// match a whole text: the plain texts at both ends, fixed in length, and the group's expression
// over the rest. The capture then needs no submatch search (RE2 runs its NFA for that, about 25
// ns a byte, where a yes-or-no test of the group's expression over the middle runs its DFA);
// `middle` holds that expression when the marker string has this shape.
struct CaptureExpression {
  CaptureExpression(const MarkerString& marker_string, const RE2::Options& options)
      : regex("^" + marker_string.capture + "$", options) {
    // RE2 accepts a group name given twice (the name then refers to its first group); a marker
    // whose placeholder occurs twice would capture only its first occurrence. Such an expression
    // counts as one that does not compile.
    usable =
        regex.ok() && regex.CapturingGroupNames().size() == regex.NamedCapturingGroups().size();
    if (usable) {
      groups.assign(regex.NamedCapturingGroups().begin(), regex.NamedCapturingGroups().end());
    }
    if (usable && groups.size() == 1 && marker_string.markers.size() == 1) {
      prepare_middle(marker_string, options);
    }
  }

  // The one-marker shape: plain head, the marker's group once, plain tail (literal_text: each
  // matches exactly one text under the case flag).
  void prepare_middle(const MarkerString& marker_string, const RE2::Options& options) {
    const auto& [name, group] = *marker_string.markers.begin();
    const std::string open = "(?P<" + name + ">";
    const std::string_view capture = marker_string.capture;
    const std::size_t at = capture.find(group);
    if (name != groups.front().first || at == std::string_view::npos ||
        capture.find(group, at + 1) != std::string_view::npos || !group.starts_with(open) ||
        !group.ends_with(")")) {
      return;
    }
    const std::string_view expression =
        std::string_view(group).substr(open.size(), group.size() - open.size() - 1);
    auto head = regex_radix_tree::literal_text(capture.substr(0, at), marker_string.ignore_case);
    auto tail = regex_radix_tree::literal_text(capture.substr(at + group.size()),
                                               marker_string.ignore_case);
    if (!head || !tail || !regex_radix_tree::stands_alone(expression)) return;
    auto compiled = std::make_unique<RE2>("(?:" + std::string(expression) + ")", options);
    if (!compiled->ok()) return;
    middle_head = std::move(*head);
    middle_tail = std::move(*tail);
    middle = std::move(compiled);
  }

  RE2 regex;
  bool usable = false;
  std::vector<std::pair<std::string, int>> groups;  // name -> group index
  std::unique_ptr<RE2> middle;                      // null: capture through `regex`
  std::string middle_head;
  std::string middle_tail;
};

// Compiled capture expressions of the calling thread, keyed by case flag and capture text.
// Building an expression costs far more than matching it, and the same rules' markers are
// captured request after request. At most kCapacity expressions are kept per thread (a short
// capture expression costs a few KiB once used); when the memo is full it is emptied and filled
// again with what comes next. Each thread has its own memo, so nothing is shared between threads;
// a router serves from one worker thread, so the memo holds that router's expressions.
class CaptureMemo {
 public:
  static constexpr std::size_t kCapacity = 1024;

  const CaptureExpression& get(const MarkerString& marker_string) {
    key_.clear();
    key_ += marker_string.ignore_case ? 'i' : 's';
    key_ += marker_string.capture;
    if (auto it = entries_.find(key_); it != entries_.end()) {
      return *it->second;
    }
    if (entries_.size() >= kCapacity) {
      entries_.clear();
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_case_sensitive(!marker_string.ignore_case);
    auto compiled = std::make_unique<const CaptureExpression>(marker_string, options);
    return *entries_.emplace(key_, std::move(compiled)).first->second;
  }

 private:
  std::unordered_map<std::string, std::unique_ptr<const CaptureExpression>> entries_;
  std::string key_;
};

}  // namespace

MarkerValues capture(const StaticOrDynamic& pattern, std::string_view text) {
  const MarkerString* marker_string = pattern.marker_string();
  if (marker_string == nullptr) return {};
  return capture(*marker_string, text);
}

MarkerValues capture(const MarkerString& marker_string, std::string_view text) {
  MarkerValues values;
  thread_local CaptureMemo memo;
  const CaptureExpression& expression = memo.get(marker_string);
  if (!expression.usable) return values;
  const RE2& re = expression.regex;

  if (expression.middle != nullptr) {
    const std::string_view head = expression.middle_head;
    const std::string_view tail = expression.middle_tail;
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) ||
        !text.ends_with(tail)) {
      return values;
    }
    const std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (RE2::FullMatch(re2::StringPiece(rest.data(), rest.size()), *expression.middle)) {
      values[expression.groups.front().first] = std::string(rest);
    }
    return values;
  }

  const int groups = re.NumberOfCapturingGroups();
  constexpr int kInline = 16;
  re2::StringPiece inline_submatches[kInline];
  std::vector<re2::StringPiece> more;
  re2::StringPiece* submatches = inline_submatches;
  if (groups + 1 > kInline) {
    more.resize(static_cast<std::size_t>(groups) + 1);
    submatches = more.data();
  }
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                submatches, groups + 1)) {
    return values;
  }
  for (const auto& [name, index] : expression.groups) {
    const re2::StringPiece& piece = submatches[index];
    // A group that did not take part in the match has no data at all; an empty match does.
    if (piece.data() == nullptr) continue;
    values[name] = std::string(piece.data(), piece.size());
  }
  return values;
}

}  // namespace mavlen::router
