#pragma once

// Substitution of captured marker values into output texts (redirect targets, header and body
// filter values).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/rule.h"
#include "router/transformer/transformer.h"

namespace mavlen::router::transformer {

// A rule's marker, ready for substitution: its name and the transformers its value goes
// through, in the order of the marker's list.
struct PreparedMarker {
  std::string name;
  std::vector<PreparedTransformer> transformers;

  bool operator==(const PreparedMarker&) const = default;
};

// One prepared marker per marker of `rule`, in the rule's order. Transformers that do not
// prepare (unknown type, missing options) are left out.
std::vector<PreparedMarker> prepare_markers(const api::Rule& rule);

// For each marker of `markers` in order (the rule's order, not sorted by name length) that has
// a value in `values`: the value passed through the marker's transformers replaces every
// "@" name in `text`. Placeholders of markers without a value stay as they are.
std::string substitute_markers(std::string_view text,
                               const std::map<std::string, std::string>& values,
                               const std::vector<PreparedMarker>& markers);

}  // namespace mavlen::router::transformer
