/*
 * Turns a rule's markers into names with transformer lists, then fills texts with them, one pass
 * over the whole text per marker that has a value. Each pass works on the previous result, so the
 * marker order affects the output.
 */
#include "router/transformer/prepared_marker.h"

#include "router/transformer/prepare_transformer.h"

namespace mavlen::router::transformer {

std::vector<PreparedMarker> prepare_markers(const api::Rule& rule) {
  std::vector<PreparedMarker> prepared;
  if (!rule.markers) return prepared;
  prepared.reserve(rule.markers->size());
  for (const api::Marker& marker : *rule.markers) {
    PreparedMarker& entry = prepared.emplace_back();
    entry.name = marker.name;
    // A marker without a transformer list keeps its entry, so its value is substituted unchanged.
    if (!marker.transformers) continue;
    for (const api::Transformer& transformer : *marker.transformers) {
      if (auto ready = prepare_transformer(transformer)) {
        entry.transformers.push_back(std::move(*ready));
      }
    }
  }
  return prepared;
}

std::string substitute_markers(std::string_view text,
                               const std::map<std::string, std::string>& values,
                               const std::vector<PreparedMarker>& markers) {
  std::string result(text);
  for (const PreparedMarker& marker : markers) {
    const auto value = values.find(marker.name);
    if (value == values.end()) continue;
    // With markers a then ab and the value 1 for a, "@ab" becomes "1b" in the first pass.
    result = replace_all(result, "@" + marker.name,
                         apply_transformers(marker.transformers, value->second));
  }
  return result;
}

}  // namespace mavlen::router::transformer
