#include "router/marker_string.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "regex_radix_tree/literal_pattern.h"
#include "router/transformer/replace.h"
#include "text/regex_options.h"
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
    if (usable && groups.size() == 2 && marker_string.markers.size() == 2) {
      prepare_runs(marker_string, options);
    }
  }

  // Where marker `name`'s group stands in `capture` (once, spelled "(?P<name>" expression ")"),
  // and the expression it holds; nothing when it stands elsewhere or twice.
  struct GroupPlace {
    std::size_t at = 0;
    std::size_t size = 0;
    std::string_view expression;
  };
  static std::optional<GroupPlace> place_of(std::string_view capture, const std::string& name,
                                            const std::string& group) {
    const std::string open = "(?P<" + name + ">";
    const std::size_t at = capture.find(group);
    if (at == std::string_view::npos || capture.find(group, at + 1) != std::string_view::npos ||
        !group.starts_with(open) || !group.ends_with(")")) {
      return std::nullopt;
    }
    return GroupPlace{at, group.size(),
                      std::string_view(group).substr(open.size(), group.size() - open.size() - 1)};
  }

  // The one-marker shape: plain head, the marker's group once, plain tail (literal_text: each
  // matches exactly one text under the case flag).
  void prepare_middle(const MarkerString& marker_string, const RE2::Options& options) {
    const auto& [name, group] = *marker_string.markers.begin();
    const std::string_view capture = marker_string.capture;
    const auto place = place_of(capture, name, group);
    if (name != groups.front().first || !place) return;
    auto head =
        regex_radix_tree::literal_text(capture.substr(0, place->at), marker_string.ignore_case);
    auto tail = regex_radix_tree::literal_text(capture.substr(place->at + place->size),
                                               marker_string.ignore_case);
    if (!head || !tail || !regex_radix_tree::stands_alone(place->expression)) return;
    auto compiled = std::make_unique<RE2>("(?:" + std::string(place->expression) + ")", options);
    if (!compiled->ok()) return;
    middle_head = std::move(*head);
    middle_tail = std::move(*tail);
    middle = std::move(compiled);
  }

  // The two-run shape: plain head, a group whose expression is one character item repeated,
  // plain text, a second such group, plain tail ("/docs/" [a-z/]+ "/section-7/" .* ".html").
  // A run of single characters matches every stretch of its longest run that ends on a character
  // boundary, and the greedy first group takes the longest stretch that leaves a match to the
  // rest. So the capture needs the longest run of the first item from the head on (one pass of
  // RE2's DFA), the last place of the middle text within it, and one test of the second item's
  // run over what is left: if that fails, every earlier place leaves a longer text to the second
  // group that ends with the one that failed, and fails too.
  struct Runs {
    std::string head, middle, tail;
    std::string first_name, second_name;
    bool first_at_least_one = false;
    bool second_at_least_one = false;
    std::unique_ptr<RE2> first;   // the first item repeated
    std::unique_ptr<RE2> second;  // the second item repeated
    // How far the search for `middle` from the end may move left when the byte under the start of
    // its window is b: the first place of b in `middle` after its first byte, else its length.
    std::uint8_t shift[256] = {};

    // The last place at or before `at` and at or after `lowest` where `middle` (not empty)
    // stands in `text`, or npos.
    std::size_t rfind_middle(std::string_view text, std::size_t at, std::size_t lowest) const {
      const std::size_t m = middle.size();
      for (;;) {
        if (text.compare(at, m, middle) == 0) return at;
        const std::size_t step = shift[static_cast<unsigned char>(text[at])];
        if (at < lowest + step) return std::string_view::npos;
        at -= step;
      }
    }
  };

  void prepare_runs(const MarkerString& marker_string, const RE2::Options& options) {
    const std::string_view capture = marker_string.capture;
    std::vector<std::pair<GroupPlace, const std::string*>> found;  // with the marker's name
    for (const auto& [name, group] : marker_string.markers) {
      const auto place = place_of(capture, name, group);
      if (!place) return;
      found.emplace_back(*place, &name);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first.at < b.first.at; });
    const GroupPlace& first = found[0].first;
    const GroupPlace& second = found[1].first;
    const std::size_t first_end = first.at + first.size;
    if (first_end > second.at) return;
    auto runs = std::make_unique<Runs>();
    const auto first_item =
        regex_radix_tree::repeated_character(first.expression, runs->first_at_least_one);
    const auto second_item =
        regex_radix_tree::repeated_character(second.expression, runs->second_at_least_one);
    const bool ignore_case = marker_string.ignore_case;
    auto head = regex_radix_tree::literal_text(capture.substr(0, first.at), ignore_case);
    auto middle = regex_radix_tree::literal_text(capture.substr(first_end, second.at - first_end),
                                                 ignore_case);
    auto tail =
        regex_radix_tree::literal_text(capture.substr(second.at + second.size), ignore_case);
    if (!first_item || !second_item || !head || !middle || !tail) return;
    // A middle text longer than a shift can tell is left to the submatch search.
    if (middle->size() > 255) return;
    runs->first = std::make_unique<RE2>("(?:" + std::string(*first_item) + ")*", options);
    runs->second = std::make_unique<RE2>("(?:" + std::string(*second_item) + ")*", options);
    if (!runs->first->ok() || !runs->second->ok()) return;
    const std::size_t m = middle->size();
    for (std::uint8_t& shift : runs->shift) shift = static_cast<std::uint8_t>(m);
    for (std::size_t j = m; j-- > 1;) {
      runs->shift[static_cast<unsigned char>((*middle)[j])] = static_cast<std::uint8_t>(j);
    }
    runs->head = std::move(*head);
    runs->middle = std::move(*middle);
    runs->tail = std::move(*tail);
    runs->first_name = *found[0].second;
    runs->second_name = *found[1].second;
    two_runs = std::move(runs);
  }

  RE2 regex;
  bool usable = false;
  std::vector<std::pair<std::string, int>> groups;  // name -> group index
  std::unique_ptr<RE2> middle;                      // null: capture through `regex`
  std::string middle_head;
  std::string middle_tail;
  std::unique_ptr<Runs> two_runs;  // null: not the two-run shape
};

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The capture of the two-run shape (see CaptureExpression::Runs), as RE2's submatch search on
// "^" capture "$" gives it.
void capture_runs(const CaptureExpression::Runs& runs, std::string_view text,
                  MarkerValues& values) {
  const std::string_view middle = runs.middle;
  if (text.size() < runs.head.size() + middle.size() + runs.tail.size() ||
      !text.starts_with(runs.head) || !text.ends_with(runs.tail)) {
    return;
  }
  const std::size_t start = runs.head.size();
  const std::size_t end = text.size() - runs.tail.size();
  re2::StringPiece found;
  // The first run: the longest stretch from `start` of the first item's characters.
  if (!runs.first->Match(re2::StringPiece(text.data() + start, end - start), 0, end - start,
                         RE2::ANCHOR_START, &found, 1)) {
    return;
  }
  const std::size_t first_stop = start + found.size();
  const std::size_t lowest = start + (runs.first_at_least_one ? 1 : 0);
  if (first_stop < lowest) return;
  // The first group ends at `at`, where the middle text stands; the second begins after it. Inside
  // a run, a character boundary is a byte that does not continue a character; the middle text is
  // whole characters, so only an empty one can stand inside a character (`at` is then `after`).
  // The second group must keep its "+".
  std::size_t at = std::min(first_stop, end - middle.size());
  if (at < lowest) return;
  if (runs.second_at_least_one && at + middle.size() == end) {
    if (at == lowest) return;
    --at;
  }
  for (;;) {
    if (!middle.empty()) {
      at = runs.rfind_middle(text, at, lowest);
      if (at == std::string_view::npos) return;
    }
    const std::size_t after = at + middle.size();
    if (after == end || !continues_character(text[after])) break;
    if (at == lowest) return;
    --at;
  }
  const std::size_t after = at + middle.size();
  if (!runs.second->Match(re2::StringPiece(text.data() + after, end - after), 0, end - after,
                          RE2::ANCHOR_BOTH, nullptr, 0)) {
    return;
  }
  values[runs.first_name] = std::string(text.substr(start, at - start));
  values[runs.second_name] = std::string(text.substr(after, end - after));
}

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
    RE2::Options options = text::regex_options();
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

MarkerValues capture(const MarkerString& marker_string, std::string_view text, std::size_t* names) {
  MarkerValues values;
  thread_local CaptureMemo memo;
  const CaptureExpression& expression = memo.get(marker_string);
  if (names != nullptr) *names = expression.usable ? expression.groups.size() : 0;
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

  if (expression.two_runs != nullptr) {
    capture_runs(*expression.two_runs, text, values);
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
