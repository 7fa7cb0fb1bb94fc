#pragma once

// A quick reader for the request JSON in the one shape that web-server modules and the agent
// write: no whitespace, the keys in the order the request's writer uses, texts of printable
// ASCII without escapes.
// Reading that shape by hand costs a fraction of the general JSON reader; anything else (another
// key order, an escape, whitespace, a missing or unknown key, a malformed document) is left to
// the general reader, which then gives the result or the error.

#include <string_view>

namespace mavlen::http {

struct Request;

// Reads `text` into `out` when it has exactly the shape above; true then, with `out` as the
// general reader would leave it. False when `text` has any other shape: `out` may then be partly
// written, and must be read again by the general reader (which overwrites every field).
bool read_request_json_fast(std::string_view text, Request& out);

}  // namespace mavlen::http
