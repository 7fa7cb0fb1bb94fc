// Feeds arbitrary bytes to the request JSON readers and checks that the quick reader, which takes
// the one shape modules write, never gives another result than the general reader: whatever the
// quick reader accepts must be what the general reader reads from the same text, read into a
// request that already held other values, and a text the general reader refuses must leave the
// request empty with the general reader's error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/request.h"
#include "http/request_json_fast.h"
#include "json/reader.h"

namespace {

using mavlen::http::Request;

// A request with something in every field and more headers than short documents hold: reading
// into it must leave nothing of it behind.
Request Used() {
  Request r = Request::from_parts("/old?x=1", "old.example", "http", "POST",
                                  {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}});
  r.path_and_query_skipped.skipped_query_params = "utm_source=x";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Request general;
  const base::Status general_status = mavlen::json::parse_into(text, general);

  Request quick = Used();
  if (mavlen::http::read_request_json_fast(text, quick)) {
    if (!general_status.ok() || !(quick == general)) std::abort();
  }

  // The reader the engine uses: the quick one first, the general one for any other shape.
  Request into = Used();
  const base::Status st = mavlen::http::parse_request_into(text, into);
  if (st.ok() != general_status.ok()) std::abort();
  if (st.ok() && !(into == general)) std::abort();
  if (!st.ok() && (st.error().text() != general_status.error().text() || !(into == Request{}))) {
    std::abort();
  }
  return 0;
}
