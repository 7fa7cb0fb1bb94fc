#include "http/request_json_fast.h"

#include <cstring>
#include <optional>
#include <string>

#include "http/request.h"

namespace mavlen::http {

namespace {

// Reads the text front to back; every step either takes what it expects or fails, leaving the
// caller to give up on the quick reading.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Takes `expected` exactly.
  bool Take(std::string_view expected) {
    if (static_cast<std::size_t>(end_ - at_) < expected.size() ||
        std::memcmp(at_, expected.data(), expected.size()) != 0) {
      return false;
    }
    at_ += expected.size();
    return true;
  }

  // Takes a JSON string of printable ASCII without escapes: its content is then the value's
  // text as is, and needs neither unescaping nor a UTF-8 check (control characters, which JSON
  // does not allow unescaped, and every non-ASCII text go to the general reader).
  bool String(std::string_view& content) {
    if (at_ == end_ || *at_ != '"') return false;
    const char* begin = ++at_;
    for (; at_ != end_; ++at_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        content = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }

  bool AtEnd() const { return at_ == end_; }

 private:
  const char* at_;
  const char* end_;
};

bool Text(Cursor& in, std::string& out) {
  std::string_view content;
  if (!in.String(content)) return false;
  out.assign(content);
  return true;
}

// A text or null; the target keeps its storage.
bool TextOrNull(Cursor& in, std::optional<std::string>& out) {
  if (in.Take("null")) {
    out.reset();
    return true;
  }
  std::string_view content;
  if (!in.String(content)) return false;
  if (out) {
    out->assign(content);
  } else {
    out.emplace(content);
  }
  return true;
}

}  // namespace

bool read_request_json_fast(std::string_view text, Request& out) {
  Cursor in(text);
  PathAndQueryWithSkipped& path = out.path_and_query_skipped;
  if (!(in.Take(R"({"path_and_query":{"path_and_query":)") && Text(in, path.path_and_query) &&
        in.Take(R"(,"path_and_query_matching":)") && TextOrNull(in, path.path_and_query_matching) &&
        in.Take(R"(,"skipped_query_params":)") && TextOrNull(in, path.skipped_query_params) &&
        in.Take(R"(,"original":)") && Text(in, path.original) &&
        in.Take(R"(},"path_and_query_v2":)") && TextOrNull(in, out.path_and_query) &&
        in.Take(R"(,"host":)") && TextOrNull(in, out.host) && in.Take(R"(,"scheme":)") &&
        TextOrNull(in, out.scheme) && in.Take(R"(,"method":)") && TextOrNull(in, out.method) &&
        in.Take(R"(,"headers":[)"))) {
    return false;
  }
  std::size_t count = 0;
  if (!in.Take("]")) {
    do {
      // Headers read before keep their storage, as the general reader keeps it.
      if (count == out.headers.size()) out.headers.emplace_back();
      Header& header = out.headers[count++];
      if (!(in.Take(R"({"name":)") && Text(in, header.name) && in.Take(R"(,"value":)") &&
            Text(in, header.value) && in.Take("}"))) {
        return false;
      }
    } while (in.Take(","));
    if (!in.Take("]")) return false;
  }
  if (!in.Take("}") || !in.AtEnd()) return false;
  out.headers.resize(count);
  return true;
}

}  // namespace mavlen::http
