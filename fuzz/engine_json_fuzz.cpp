// Feeds arbitrary bytes to the engine's JSON readers (rules message, router configuration,
// request) and checks what they accept: whatever parses must write back as JSON that parses to
// the same value, and normalisation must cope with any text a request carries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/rule_json.h"
#include "http/query.h"
#include "http/request.h"
#include "json/json_writer.h"

namespace {

template <class T, class Parse>
void round_trip(std::string_view text, Parse parse) {
  auto parsed = parse(text);
  if (!parsed.ok()) return;
  const std::string written = mavlen::json::to_json(*parsed);
  auto again = parse(written);
  if (!again.ok() || !(*again == *parsed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  round_trip<mavlen::api::RulesMessage>(text, mavlen::api::parse_rules_message);
  round_trip<mavlen::api::RouterConfig>(text, mavlen::api::parse_router_config);
  round_trip<mavlen::http::Request>(text, mavlen::http::parse_request);

  // Requests that parse are then matched: exercise their normalisation for two configurations.
  auto request = mavlen::http::parse_request(text);
  if (request.ok()) {
    mavlen::api::RouterConfig folding;
    folding.ignore_path_and_query_case = true;
    folding.ignore_host_case = true;
    folding.ignore_header_case = true;
    (void)request->normalised_for(folding);
    (void)request->normalised_for(mavlen::api::RouterConfig{});
    for (const auto& header : request->headers) (void)request->header_values(header.name);
  }

  // The text helpers work on raw bytes, whatever they are.
  (void)mavlen::http::sorted_query_text(text);
  (void)mavlen::http::PathAndQueryWithSkipped::from(mavlen::api::RouterConfig{}, text);
  (void)mavlen::http::Request::from_url(text);
  return 0;
}
