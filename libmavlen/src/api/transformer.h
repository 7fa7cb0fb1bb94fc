#pragma once

#include <map>
#include <optional>
#include <string>

namespace mavlen::api {

// A transformation applied to a captured marker value before it is substituted into an
// output text. Both fields come straight from the rules JSON; an unknown `type` or missing
// options make the transformer a no-op when it is prepared (router/transformer/
// prepare_transformer.h).
struct Transformer {
  std::optional<std::string> type;
  std::optional<std::map<std::string, std::string>> options;

  bool operator==(const Transformer&) const = default;
};

}  // namespace mavlen::api
