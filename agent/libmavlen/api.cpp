#include "agent/libmavlen/api.h"

#include <mavlen/mavlen.h>

#include <cstdlib>

namespace agent::libmavlen {

std::string GetRuleApiVersion() {
  char* text = mavlen_api_get_rule_api_version();
  if (text == nullptr) return {};
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace agent::libmavlen
