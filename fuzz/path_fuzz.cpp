// Feeds arbitrary paths without a query to normalisation, which leaves the URL parser out for the
// paths a quick check says it would give back unchanged, and checks the result against the parser
// itself: a path the parser takes comes out as the parser's path, without a log record; a path the
// parser refuses comes out as it went in, with exactly one error record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "api/rule.h"
#include "callback_log.h"
#include "http/request.h"

namespace {

// Error records logged during one input (records are passed on synchronously).
int records = 0;

void CountRecord(char* text, void* user_data, std::int16_t /*level*/) {
  ++*static_cast<int*>(user_data);
  std::free(text);
}

// Printable ASCII other than the characters the first escaping step rewrites (the space and the
// backquote), and no "?": the text reaches the parser, or the quick check, as it is.
bool UnescapedPathOnly(std::string_view text) {
  for (const char c : text) {
    if (c <= ' ' || c >= 0x7f || c == '`' || c == '?') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!UnescapedPathOnly(text)) return 0;
  static const bool installed = [] {
    mavlen::set_log_callback(CountRecord, &records);
    return true;
  }();
  (void)installed;

  mavlen::api::RouterConfig config;
  config.ignore_marketing_query_params = true;
  records = 0;
  const auto result = mavlen::http::PathAndQueryWithSkipped::from(config, text);

  auto parsed = boost::urls::parse_origin_form(text);
  if (parsed) {
    std::string expected(parsed->encoded_path());
    if (expected.empty()) expected = "/";
    if (result.path_and_query != expected || records != 0) std::abort();
  } else if (result.path_and_query != text || records != 1) {
    std::abort();
  }
  if (result.skipped_query_params.has_value()) std::abort();
  return 0;
}
