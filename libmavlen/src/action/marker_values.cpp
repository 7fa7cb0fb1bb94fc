#include "action/marker_values.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "http/request.h"
#include "router/route.h"
#include "text/regex_options.h"

namespace mavlen::action {
namespace {

using router::MarkerString;
using router::MarkerValues;
using Type = router::RouteHeaderKind::Type;

// The program and automaton of one set stay within this.
constexpr std::int64_t kSetMemory = 2 << 20;
// Sets kept per thread, keyed by their expressions: the same rules match request after request.
constexpr std::size_t kKeptSets = 64;

// A set of whole-value expressions and, for each of its patterns, the expression it stands for.
struct WholeSet {
  std::unique_ptr<re2::RE2::Set> set;  // null: did not compile
  std::vector<bool> added;             // by expression: whether the set took it
};

std::shared_ptr<const WholeSet> whole_set(const std::vector<const MarkerString*>& regexes) {
  std::string key;
  for (const MarkerString* regex : regexes) {
    key += regex->ignore_case ? 'i' : 's';
    key += regex->regex;
    key += '\0';
  }
  thread_local std::unordered_map<std::string, std::shared_ptr<const WholeSet>> kept;
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  auto built = std::make_shared<WholeSet>();
  re2::RE2::Options options = text::regex_options();
  options.set_max_mem(kSetMemory);
  auto set = std::make_unique<re2::RE2::Set>(options, re2::RE2::ANCHOR_BOTH);
  for (const MarkerString* regex : regexes) {
    // The capture compiles "^" capture "$" with the marker string's case flag; "(?i:...)" gives
    // the same folding to this one expression of the set.
    const std::string pattern = regex->ignore_case ? "(?i:" + regex->regex + ")" : regex->regex;
    built->added.push_back(set->Add(pattern, nullptr) >= 0);
  }
  if (set->Compile()) built->set = std::move(set);
  if (kept.size() >= kKeptSets) kept.clear();
  kept.emplace(std::move(key), built);
  return built;
}

}  // namespace

HeaderCaptureIndex::HeaderCaptureIndex(const std::vector<const router::Route*>& routes,
                                       const http::Request& request) {
  if (request.headers.size() < kIndexedFields) return;  // no name can have enough fields
  // The condition expressions of each name, in first-seen order.
  std::unordered_map<std::string_view, std::vector<const MarkerString*>> by_name;
  for (const router::Route* route : routes) {
    for (const router::RouteHeader& condition : route->headers) {
      if (condition.kind.type == Type::MatchRegex && condition.kind.regex) {
        by_name[condition.name].push_back(&*condition.kind.regex);
      }
    }
  }
  if (by_name.empty()) return;
  std::unordered_map<std::string_view, std::size_t> fields;
  for (const http::Header& header : request.headers) {
    if (auto it = by_name.find(header.name); it != by_name.end()) ++fields[it->first];
  }
  std::vector<int> hits;
  for (const auto& [name, regexes] : by_name) {
    if (fields[name] < kIndexedFields) continue;
    const std::shared_ptr<const WholeSet> whole = whole_set(regexes);
    if (!whole->set) continue;
    // Pattern numbers count only the expressions the set took.
    std::vector<const MarkerString*> patterns;
    for (std::size_t i = 0; i < regexes.size(); ++i) {
      if (whole->added[i]) patterns.push_back(regexes[i]);
    }
    std::vector<std::size_t> ends(patterns.size(), 0);
    std::size_t left = patterns.size();
    bool failed = false;
    // From the last field back: the first match of an expression is its last.
    for (std::size_t at = request.headers.size(); at-- > 0 && left > 0;) {
      const http::Header& header = request.headers[at];
      if (header.name != name) continue;
      re2::RE2::Set::ErrorInfo error{re2::RE2::Set::kNoError};
      if (!whole->set->Match(re2::StringPiece(header.value.data(), header.value.size()), &hits,
                             &error) &&
          error.kind != re2::RE2::Set::kNoError) {
        failed = true;
        break;
      }
      for (const int hit : hits) {
        std::size_t& end = ends[static_cast<std::size_t>(hit)];
        if (end == 0) {
          end = at + 1;
          --left;
        }
      }
    }
    if (failed) continue;  // read field by field
    for (std::size_t i = 0; i < patterns.size(); ++i) ends_[patterns[i]] = ends[i];
  }
}

std::optional<std::size_t> HeaderCaptureIndex::end_of_whole_matches(
    const MarkerString& regex) const {
  if (auto it = ends_.find(&regex); it != ends_.end()) return it->second;
  return std::nullopt;
}

MarkerValues collect_marker_values(const router::Route& route, const http::Request& request,
                                   const HeaderCaptureIndex* index) {
  MarkerValues values =
      router::capture(route.path_and_query, request.path_and_query_skipped.path_and_query);
  auto overwrite = [&](MarkerValues more) {
    for (auto& [name, value] : more) values[name] = std::move(value);
  };
  if (route.host && request.host) overwrite(router::capture(*route.host, *request.host));
  for (const router::RouteHeader& condition : route.headers) {
    if (condition.kind.type != Type::MatchRegex || !condition.kind.regex) continue;
    const MarkerString& regex = *condition.kind.regex;
    // Read from the last field back, keeping for each name the first value found (the last in
    // field order), until every name the expression can give has one.
    std::size_t end = request.headers.size();
    if (index != nullptr) {
      if (auto whole = index->end_of_whole_matches(regex)) end = *whole;
    }
    std::size_t names = SIZE_MAX;  // learnt from the first capture
    MarkerValues found;
    for (std::size_t at = end; at-- > 0 && found.size() < names;) {
      const http::Header& header = request.headers[at];
      if (header.name != condition.name) continue;
      for (auto& [name, value] : router::capture(regex, header.value, &names)) {
        found.try_emplace(name, std::move(value));
      }
    }
    overwrite(std::move(found));
  }
  return values;
}

}  // namespace mavlen::action
