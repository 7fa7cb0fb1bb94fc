/*
 * Runs an action's header filters over a header list in a single forward pass, so a later filter
 * sees what earlier ones added, changed or removed. The copying entry point delegates to the
 * in-place one, which picks filters by status code and hands each to the operation dispatcher. The
 * joined rule ids are appended after that pass, so no filter can touch them.
 */
#include "filter/filter_header.h"

#include <algorithm>

namespace mavlen::filter {
namespace {

// Sets the value of every header called `name`, at its place; false when there is none.
bool replace_all(HeaderList& headers, const std::string& name, const std::string& value) {
  bool found = false;
  for (HeaderField& field : headers) {
    if (field.name == name) {
      field.value = value;
      found = true;
    }
  }
  return found;
}

}  // namespace

void apply_header_filter(const api::HeaderFilter& filter, HeaderList& headers) {
  if (filter.action == "add") {
    headers.push_back({filter.header, filter.value});
  } else if (filter.action == "remove") {
    std::erase_if(headers, [&](const HeaderField& field) { return field.name == filter.header; });
  } else if (filter.action == "replace") {
    replace_all(headers, filter.header, filter.value);
  } else if (filter.action == "override") {
    // Falls back to an append only when no header matched: with two headers of the name, both get
    // the value and the count stays two.
    if (!replace_all(headers, filter.header, filter.value)) {
      headers.push_back({filter.header, filter.value});
    }
  }
}

HeaderList filter_headers(action::Action& action, const HeaderList& headers,
                          std::uint16_t response_status_code, bool add_rule_ids) {
  HeaderList out = headers;
  filter_headers_in_place(action, out, response_status_code, add_rule_ids);
  return out;
}

void filter_headers_in_place(action::Action& action, HeaderList& out,
                             std::uint16_t response_status_code, bool add_rule_ids) {
  // The loop holds references into action.header_filters while action is passed on as mutable, so
  // marking a rule must not add or remove header filters.
  for (const action::HeaderFilterAction& filter_action : action.header_filters) {
    const auto& codes = filter_action.on_response_status_codes;
    if (!codes.empty() &&
        std::find(codes.begin(), codes.end(), response_status_code) == codes.end()) {
      continue;
    }
    action::mark_rule_applied(action, filter_action.rule_id);
    apply_header_filter(filter_action.filter, out);
  }
  if (add_rule_ids) {
    std::size_t size = 0;
    // Counts one separator per id, one more than is written: "a" and "bc" reserve 5 bytes for the
    // 4 of "a;bc".
    for (const std::string& id : action.rule_ids) size += id.size() + 1;
    std::string ids;
    ids.reserve(size);
    for (std::size_t i = 0; i < action.rule_ids.size(); ++i) {
      if (i > 0) ids += ';';
      ids += action.rule_ids[i];
    }
    out.push_back({std::string(kRuleIdsHeader), std::move(ids)});
  }
}

}  // namespace mavlen::filter
