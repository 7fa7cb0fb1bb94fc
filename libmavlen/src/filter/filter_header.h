#pragma once

// Response header filtering: the header filters of an action applied to a response's header list.
//
// A header list is ordered and may hold one name several times; names compare byte for byte
// (case-sensitively), so "Location" and "location" are different headers. Filtering never
// changes its input and never fails: unknown operations are ignored, a remove or replace with no
// header of its name changes nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"

namespace mavlen::filter {

struct HeaderField {
  std::string name;
  std::string value;

  bool operator==(const HeaderField&) const = default;
};

using HeaderList = std::vector<HeaderField>;

// The response header the rule ids are reported in when the host asks for it.
inline constexpr std::string_view kRuleIdsHeader = "X-Mavlen-RuleIds";

// Applies the action's header filters that hold for `response_status_code` (0: no response
// exists yet; a filter with an empty status list always holds) to `headers`, in order, each on
// the result of the previous one, and marks the rule of every filter that holds as applied (also
// one whose operation is unknown). With `add_rule_ids` set, "X-Mavlen-RuleIds" is appended last,
// holding the action's rule ids joined with ";" (empty when there are none).
HeaderList filter_headers(action::Action& action, const HeaderList& headers,
                          std::uint16_t response_status_code, bool add_rule_ids);

// The same, applied to `headers` in place: no copy of the list.
void filter_headers_in_place(action::Action& action, HeaderList& headers,
                             std::uint16_t response_status_code, bool add_rule_ids);

// The four operations; an unknown `filter.action` returns the list unchanged.
void apply_header_filter(const api::HeaderFilter& filter, HeaderList& headers);

}  // namespace mavlen::filter
