#pragma once

// The options every expression of the engine is compiled with: rule and condition texts are
// UTF-8, and an expression that does not compile is the caller's to report (RE2 would otherwise
// log it on its own).

#include <re2/re2.h>

namespace mavlen::text {

inline re2::RE2::Options regex_options() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  return options;
}

}  // namespace mavlen::text
