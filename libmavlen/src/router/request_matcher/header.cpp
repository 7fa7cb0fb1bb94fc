/*
 * Selects the routes whose header conditions hold for a request. HeaderMatcher::insert reduces a
 * route's headers to a sorted list of distinct conditions, interns them in the shared
 * HeaderConditions table and files the route under that list; match and trace ask the table
 * whether a group's conditions hold before they descend into its path matcher. Results in the
 * table are stamped with a generation number that begin_request advances, so it has to be called
 * before each new request. A condition not yet answered is tested on the gathered header values,
 * either alone or through a set covering one header name.
 */
#include "router/request_matcher/header.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <utility>

#include "http/request.h"
#include "router/trace.h"
#include "text/regex_options.h"
#include "text/unicode_case.h"

namespace mavlen::router::request_matcher {
namespace {

using Type = RouteHeaderKind::Type;

// Gives an object even when the pattern is invalid, so callers must test ok() before matching with
// it.
std::shared_ptr<const re2::RE2> compile_condition_regex(const std::string& pattern) {
  return std::make_shared<const re2::RE2>(pattern, text::regex_options());
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The expression that an RE2 set (unanchored) matches in a value exactly when the value makes
// the positive form of `condition` hold, or nothing for conditions a set does not answer. An
// operand that is not UTF-8 gives an expression the set rejects.
std::optional<std::string> set_pattern(const ValueCondition& condition) {
  const std::string& operand = condition.operand;
  switch (condition.type) {
    // Operand "a.b" gives ^a\.b$, with the dot quoted to stand for itself. The negative type
    // shares the expression, and answer_by_set inverts the answer through negated().
    case Type::IsEquals:
    case Type::IsNotEqualTo:
      return "^" + re2::RE2::QuoteMeta(operand) + "$";
    case Type::Contains:
    case Type::DoesNotContain:
      return re2::RE2::QuoteMeta(operand);
    case Type::StartsWith:
      return "^" + re2::RE2::QuoteMeta(operand);
    case Type::EndsWith:
      return re2::RE2::QuoteMeta(operand) + "$";
    case Type::MatchRegex:
      return operand;
    case Type::IsDefined:
    case Type::IsNotDefined:
      break;
  }
  return std::nullopt;
}

bool negated(Type type) { return type == Type::IsNotEqualTo || type == Type::DoesNotContain; }

// False for an empty list, so IsNotEqualTo and DoesNotContain, which negate it, hold when the
// header is absent.
template <class Predicate>
bool any_value(const std::vector<std::string_view>& values, Predicate predicate) {
  return std::any_of(values.begin(), values.end(), predicate);
}

}  // namespace

HeaderCondition header_condition(const RouteHeader& header) {
  HeaderCondition condition;
  condition.header_name = text::to_lower(header.name);
  condition.condition.type = header.kind.type;
  if (header.kind.type == Type::MatchRegex) {
    condition.condition.operand = header.kind.regex ? header.kind.regex->regex : std::string();
  } else {
    condition.condition.operand = header.kind.value;
  }
  return condition;
}

bool condition_holds(const HeaderCondition& condition, const re2::RE2* regex,
                     const std::vector<std::string_view>& values) {
  const std::string_view operand = condition.condition.operand;
  switch (condition.condition.type) {
    case Type::IsDefined:
      return !values.empty();
    case Type::IsNotDefined:
      return values.empty();
    case Type::IsEquals:
      return any_value(values, [&](std::string_view v) { return v == operand; });
    case Type::IsNotEqualTo:
      // Every value has to differ: with values "a" and "b", operand "b" gives false although "a"
      // differs.
      return !any_value(values, [&](std::string_view v) { return v == operand; });
    case Type::Contains:
      return any_value(values, [&](std::string_view v) { return v.find(operand) != v.npos; });
    case Type::DoesNotContain:
      return !any_value(values, [&](std::string_view v) { return v.find(operand) != v.npos; });
    case Type::EndsWith:
      return any_value(values, [&](std::string_view v) { return v.ends_with(operand); });
    case Type::StartsWith:
      return any_value(values, [&](std::string_view v) { return v.starts_with(operand); });
    case Type::MatchRegex:
      if (regex == nullptr || !regex->ok()) {
        return false;
      }
      return any_value(values, [&](std::string_view v) {
        // A match anywhere in the value is enough: b+ holds for "abbc". An expression meant for
        // the whole value must carry its own anchors.
        return re2::RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), *regex);
      });
  }
  return false;
}

// One interned condition: its compiled MatchRegex operand (when kept) and the result it had for
// the request of generation `stamp`.
struct HeaderConditions::Entry {
  HeaderCondition condition;
  std::uint32_t slot = 0;  // of the condition's header name, in values_
  // Null until an evaluation finds a value to match, and left null once the table keeps
  // kRegexMemoCapacity expressions.
  std::shared_ptr<const re2::RE2> regex;
  // `result` counts only while this equals generation_. Zero means never evaluated, since
  // begin_request never leaves generation_ at 0.
  std::uint32_t stamp = 0;
  bool result = false;
  // The answer of its name's set for the request of generation `set_stamp`.
  std::uint32_t set_stamp = 0;
  bool set_result = false;
};

// The set of one name slot, immutable once built: pattern i answers entry `entries[i]`. `set` is
// null when fewer than kSetConditions conditions could join it, it did not compile, or it ran out
// of memory on a value (the conditions are then answered one by one).
struct HeaderConditions::NameSet {
  std::vector<std::uint32_t> entries;
  std::unique_ptr<const re2::RE2::Set> set;
};

// Defined here because destroying or moving the containers needs the full definitions of Entry and
// NameSet.
HeaderConditions::HeaderConditions() = default;
HeaderConditions::~HeaderConditions() = default;
HeaderConditions::HeaderConditions(HeaderConditions&&) noexcept = default;
HeaderConditions& HeaderConditions::operator=(HeaderConditions&&) noexcept = default;

std::uint32_t HeaderConditions::intern(const HeaderCondition& condition) {
  // The proposed index is the position push_back will give the new entry; for a known condition
  // try_emplace ignores it and keeps the stored one.
  auto [it, added] = index_.try_emplace(condition, static_cast<std::uint32_t>(entries_.size()));
  if (added) {
    // Looked up as http::Request::header_values looks up a name: lower-cased (again).
    std::string lookup = text::to_lower(condition.header_name);
    if (is_ascii(lookup)) {
      // For "host" (4 bytes) the vector grows to 5 flags and flag 4 is set. gather_values skips
      // ASCII names whose length has no flag, so a length left out here would hide the header from
      // its conditions.
      if (ascii_name_lengths_.size() <= lookup.size()) {
        ascii_name_lengths_.resize(lookup.size() + 1, false);
      }
      ascii_name_lengths_[lookup.size()] = true;
    }
    // Used only when the name is new; otherwise the entry joins the existing slot, so conditions
    // on one name read the same values.
    const auto slot = static_cast<std::uint32_t>(name_slots_.size());
    const std::uint32_t entry_slot = name_slots_.try_emplace(std::move(lookup), slot).first->second;
    entries_.push_back(Entry{condition, entry_slot, nullptr, 0, false, 0, false});
    if (entry_slot < name_sets_.size()) {
      name_sets_[entry_slot].reset();  // built again, with this condition, on next need
    }
  }
  return it->second;
}

// `index` must be one that intern returned; it is not range-checked. The reference lasts until the
// next intern, which may reallocate entries_.
const HeaderCondition& HeaderConditions::at(std::uint32_t index) const {
  return entries_[index].condition;
}

std::size_t HeaderConditions::size() const { return entries_.size(); }

// Advancing the generation outdates the stored results at once, normally without visiting the
// entries.
void HeaderConditions::begin_request() {
  path_hash_.reset();
  if (++generation_ == 0) {
    // Wrapped around: stamps of old requests could look current.
    for (Entry& entry : entries_) {
      entry.stamp = 0;
      entry.set_stamp = 0;
    }
    std::fill(set_stamps_.begin(), set_stamps_.end(), 0);
    values_stamp_ = 0;
    generation_ = 1;
  }
}

std::optional<bool> HeaderConditions::remembered(std::uint32_t index) const {
  const Entry& entry = entries_[index];
  if (entry.stamp != generation_) {
    return std::nullopt;
  }
  return entry.result;
}

// Tries the cheapest source first: the remembered result, then the set of the condition's name
// when the request has many values or bytes for it, then condition_holds on the values themselves.
// Each path stamps the entry, so a repeated call returns at once.
bool HeaderConditions::holds(std::uint32_t index, const http::Request& request) {
  Entry& entry = entries_[index];
  if (entry.stamp == generation_) {
    return entry.result;
  }
  gather_values(request);
  const bool many =
      values_[entry.slot].size() >= kSetValues || value_bytes_[entry.slot] >= kSetBytes;
  const Type type = entry.condition.condition.type;
  const bool by_set = type != Type::IsDefined && type != Type::IsNotDefined;  // as set_pattern
  // A usable set may still leave this condition out, as with an expression RE2 rejects. Its
  // set_stamp is then not current, and the condition is evaluated alone below.
  if (many && by_set && answer_by_set(entry.slot) && entry.set_stamp == generation_) {
    entry.result = entry.set_result;
    entry.stamp = generation_;
    return entry.result;
  }
  // No value, no match: an expression is compiled only when there is something to match.
  std::shared_ptr<const re2::RE2> regex = entry.regex;
  if (entry.condition.condition.type == Type::MatchRegex && !regex &&
      !values_[entry.slot].empty()) {
    regex = compile_condition_regex(entry.condition.condition.operand);
    // Past the limit only the local pointer owns the expression, so it is freed on return and
    // compiled again for a later request. A failed compilation is kept and counted too, which
    // avoids repeating it.
    if (compiled_kept_ < kRegexMemoCapacity) {
      entry.regex = regex;
      ++compiled_kept_;
    }
  }
  entry.result = condition_holds(entry.condition, regex.get(), values_[entry.slot]);
  entry.stamp = generation_;
  return entry.result;
}

// Runs the set over the slot's values and stores an answer in each member entry, so that holds
// only has to read set_result for the name's other conditions.
bool HeaderConditions::answer_by_set(std::uint32_t slot) {
  if (name_sets_.size() < name_slots_.size()) {
    name_sets_.resize(name_slots_.size());
    set_stamps_.resize(name_slots_.size(), 0);
  }
  std::shared_ptr<const NameSet>& name_set = name_sets_[slot];
  if (!name_set) {
    auto built = std::make_shared<NameSet>();
    re2::RE2::Options options = text::regex_options();
    options.set_max_mem(kSetMemory);
    auto set = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
    for (std::uint32_t index = 0; index < entries_.size(); ++index) {
      if (entries_[index].slot != slot) continue;
      const std::optional<std::string> pattern = set_pattern(entries_[index].condition.condition);
      // Add numbers only the patterns it accepts, from 0 up, so pushing the index just then keeps
      // entries[i] in step with pattern i. If entries 3, 5 and 8 share the name and 5 is rejected,
      // pattern 1 is entry 8.
      if (pattern && set->Add(*pattern, nullptr) >= 0) built->entries.push_back(index);
    }
    if (built->entries.size() >= kSetConditions && set->Compile()) built->set = std::move(set);
    // Stored even when its set is null, so a failed or too small build is not repeated until
    // intern adds a condition on this name.
    name_set = std::move(built);
  }
  if (!name_set->set) return false;
  if (set_stamps_[slot] == generation_) return true;

  const std::vector<std::uint32_t>& members = name_set->entries;
  set_found_.assign(members.size(), 0);
  std::size_t left = members.size();
  for (std::string_view value : values_[slot]) {
    re2::RE2::Set::ErrorInfo error{re2::RE2::Set::kNoError};
    // Match returns false both for a miss and for a failure; only the error kind tells them apart.
    // A miss leaves set_hits_ empty, so the loop below does nothing.
    if (!name_set->set->Match(re2::StringPiece(value.data(), value.size()), &set_hits_, &error) &&
        error.kind != re2::RE2::Set::kNoError) {
      // No entry has been stamped yet, so the partial findings are simply dropped. `members` may
      // dangle after this assignment, hence the immediate return.
      name_set = std::make_shared<const NameSet>();  // answered one by one from now on
      return false;
    }
    for (const int hit : set_hits_) {
      char& found = set_found_[static_cast<std::size_t>(hit)];
      left -= found != 0 ? 0 : 1;
      found = 1;
    }
    // Further values cannot undo a match, so stopping early is right for the negated types as
    // well.
    if (left == 0) break;  // every condition's answer is known
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    Entry& entry = entries_[members[i]];
    entry.set_result =
        negated(entry.condition.condition.type) ? set_found_[i] == 0 : set_found_[i] != 0;
    entry.set_stamp = generation_;
  }
  set_stamps_[slot] = generation_;
  return true;
}

void HeaderConditions::gather_values(const http::Request& request) {
  if (values_stamp_ == generation_ && values_request_ == &request) {
    return;
  }
  values_stamp_ = generation_;
  values_request_ = &request;
  values_.resize(name_slots_.size());
  value_bytes_.assign(name_slots_.size(), 0);
  for (std::vector<std::string_view>& values : values_) {
    // A list grown by a request of very many fields of one name (a module frame may carry
    // millions) is let go rather than kept with the router.
    if (values.capacity() > kKeptValuesPerName) {
      // Swapping with an empty vector gives the storage up, which clear() would keep.
      std::vector<std::string_view>().swap(values);
    } else {
      values.clear();
    }
  }
  for (const http::Header& header : request.headers) {
    // The key header_values compares with: ASCII names lower-cased byte by byte (which is what
    // text::to_lower does to them), others through text::to_lower, whose result may differ in
    // length.
    if (is_ascii(header.name)) {
      if (header.name.size() >= ascii_name_lengths_.size() ||
          !ascii_name_lengths_[header.name.size()]) {
        continue;  // no ASCII condition name has this length, and no other can equal it
      }
      lowered_.assign(header.name);
      for (char& c : lowered_) {
        if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
      }
    } else {
      lowered_ = text::to_lower(header.name);
    }
    if (auto it = name_slots_.find(lowered_); it != name_slots_.end()) {
      values_[it->second].emplace_back(header.value);
      value_bytes_[it->second] += header.value.size();
    }
  }
}

std::size_t HeaderConditions::path_hash(std::string_view path_and_query) {
  if (!path_hash_) {
    path_hash_ = PathAndQueryMatcher::path_hash(path_and_query);
  }
  return *path_hash_;
}

// Entry stamps are copied and only have meaning relative to generation_, so it is copied with
// them: a copy restarting at 1 would take an old stamp of 3 for current two requests later. The
// gathered values and path hash are left out; values_stamp_ stays 0, which makes the copy gather
// again.
HeaderConditions HeaderConditions::clone() const {
  HeaderConditions copy;
  copy.index_ = index_;
  copy.entries_ = entries_;
  copy.name_slots_ = name_slots_;
  copy.ascii_name_lengths_ = ascii_name_lengths_;
  copy.name_sets_ = name_sets_;
  copy.set_stamps_.assign(set_stamps_.size(), 0);
  copy.generation_ = generation_;
  copy.compiled_kept_ = compiled_kept_;
  return copy;
}

void HeaderMatcher::insert(const RouteRef& ref) {
  ++count_;
  const Route& route = *ref.route;
  if (route.headers.empty()) {
    any_header_.insert(ref);
    return;
  }
  std::vector<HeaderCondition> key;
  key.reserve(route.headers.size());
  for (const RouteHeader& header : route.headers) {
    key.push_back(header_condition(header));
  }
  // Makes the key independent of header order and repetition: conditions B, A, A and A, B both
  // give the key A, B and share a group.
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    Group group;
    group.conditions.reserve(key.size());
    for (const HeaderCondition& condition : key) {
      // The indexes have meaning only in this table, so match and trace must be given the same
      // table or a clone of it.
      group.conditions.push_back(ref.conditions->intern(condition));
    }
    it = groups_.emplace(std::move(key), std::move(group)).first;
  }
  it->second.branch.insert(ref);
}

bool HeaderMatcher::remove(std::string_view rule_id) {
  bool removed = false;
  for (auto& [key, group] : groups_) {
    if (group.branch.remove(rule_id)) {
      removed = true;
      break;
    }
  }
  if (!removed) {
    removed = any_header_.remove(rule_id);
  }
  if (removed && count_ > 0) {
    --count_;
  }
  return removed;
}

const HeaderMatcher::GroupOrder& HeaderMatcher::ordered_groups() {
  if (order_.groups.size() != groups_.size()) {
    order_.groups.clear();
    order_.ends.clear();
    order_.conditions.clear();
    for (auto& [key, group] : groups_) {
      // The pointer stays valid as the map grows, since std::map does not move its elements.
      order_.groups.push_back(&group);
      order_.conditions.insert(order_.conditions.end(), group.conditions.begin(),
                               group.conditions.end());
      // Groups of 2 and 3 conditions give ends 2 and 5, so the second group's conditions are at
      // positions 2, 3 and 4.
      order_.ends.push_back(static_cast<std::uint32_t>(order_.conditions.size()));
    }
  }
  return order_;
}

void HeaderMatcher::match(const http::Request& request, HeaderConditions& conditions,
                          std::vector<const Route*>& out) {
  const std::string& path_and_query = request.matching_path_and_query();
  const std::size_t hash = conditions.path_hash(path_and_query);
  any_header_.match(path_and_query, hash, out);
  const GroupOrder& order = ordered_groups();
  const std::uint32_t* condition = order.conditions.data();
  for (std::size_t i = 0; i < order.groups.size(); ++i) {
    const std::uint32_t* const end = order.conditions.data() + order.ends[i];
    bool all_hold = true;
    for (; condition != end; ++condition) {
      if (!conditions.holds(*condition, request)) {
        all_hold = false;
        break;
      }
    }
    // After a false condition the pointer is still inside this group. Without this step the next
    // group would also be tested on the conditions left over here.
    condition = end;
    if (all_hold) {
      order.groups[i]->branch.match(path_and_query, hash, out);
    }
  }
}

void HeaderMatcher::trace(const http::Request& request, HeaderConditions& conditions,
                          std::vector<Trace>& out) {
  const std::string& path_and_query = request.matching_path_and_query();
  any_header_.trace(path_and_query, out);
  for (auto& [key, group] : groups_) {
    trace_info::HeaderGroup info;
    info.conditions.reserve(group.conditions.size());
    bool all_hold = true;
    for (std::uint32_t index : group.conditions) {
      const HeaderCondition& condition = conditions.at(index);
      TraceInfoHeaderCondition entry{std::nullopt, condition.header_name, condition.condition,
                                     false};
      if (all_hold) {
        // Asked before holds, which stores the result; in the other order every evaluated
        // condition would look cached. A condition already evaluated for an earlier group shows as
        // cached too.
        if (std::optional<bool> remembered = conditions.remembered(index)) {
          entry.result = *remembered;
          entry.cached = true;
        } else {
          entry.result = conditions.holds(index, request);
        }
        all_hold = *entry.result;
      }
      info.conditions.push_back(std::move(entry));
    }
    Trace decision{all_hold, true, group.branch.len(), std::move(info), {}};
    if (all_hold) {
      group.branch.trace(path_and_query, decision.children);
    }
    out.push_back(std::move(decision));
  }
}

HeaderMatcher HeaderMatcher::clone() const {
  HeaderMatcher copy;
  copy.any_header_ = any_header_.clone();
  for (const auto& [key, group] : groups_) {
    // The indexes are copied unchanged, so the copy needs a table in which they name the same
    // conditions, such as a clone of the original's. order_ starts empty and is filled on the
    // first match.
    copy.groups_.emplace(key, Group{group.conditions, group.branch.clone()});
  }
  copy.count_ = count_;
  return copy;
}

}  // namespace mavlen::router::request_matcher
