#include "agent/libmavlen/request.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace agent::libmavlen {

Request Request::NewRequest(std::string_view url, std::string_view host, std::string_view scheme,
                            std::string_view method, const HeaderMap* headers) {
  return NewRequest(url, host, scheme, method, headers != nullptr ? headers->Get() : nullptr);
}

namespace {

// Engine requests given back by Drop, to be rebuilt by the next NewRequest of this thread.
class KeptRequests {
 public:
  KeptRequests() = default;
  KeptRequests(const KeptRequests&) = delete;
  KeptRequests& operator=(const KeptRequests&) = delete;
  ~KeptRequests() {
    for (MAVLEN_Request* r : kept_) mavlen_request_drop(r);
    ended = true;
  }
  // Set when this thread's kept requests are gone (the thread ends): later ones are released.
  static thread_local bool ended;
  // A kept request, or null when there is none.
  MAVLEN_Request* Take() {
    if (kept_.empty()) return nullptr;
    MAVLEN_Request* r = kept_.back();
    kept_.pop_back();
    return r;
  }
  // Keeps `r`, or releases it when enough are kept.
  void Give(MAVLEN_Request* r) {
    if (kept_.size() >= Request::kKeptRequests) {
      mavlen_request_drop(r);
      return;
    }
    if (kept_.capacity() == 0) kept_.reserve(Request::kKeptRequests);
    kept_.push_back(r);
  }

 private:
  std::vector<MAVLEN_Request*> kept_;
};

thread_local bool KeptRequests::ended = false;

KeptRequests& ThreadKeptRequests() {
  thread_local KeptRequests kept;
  return kept;
}

}  // namespace

Request Request::NewRequest(std::string_view url, std::string_view host, std::string_view scheme,
                            std::string_view method, const MAVLEN_HeaderMap* headers) {
  thread_local std::string texts;
  texts.clear();
  // Offsets, not pointers: the texts may move while the buffer grows.
  std::size_t at[4];
  std::size_t i = 0;
  for (std::string_view text : {url, host, scheme, method}) {
    at[i++] = texts.size();
    texts.append(text).push_back('\0');
  }
  std::size_t bytes = texts.size();
  for (const MAVLEN_HeaderMap* n = headers; n != nullptr && bytes <= kKeptRequestBytes;
       n = n->next) {
    bytes += (n->name != nullptr ? std::strlen(n->name) : 0) +
             (n->value != nullptr ? std::strlen(n->value) : 0);
  }
  const char* base = texts.c_str();
  Request out;
  MAVLEN_Request* kept = KeptRequests::ended ? nullptr : ThreadKeptRequests().Take();
  if (kept != nullptr) {
    mavlen_request_create_into(kept, base + at[0], base + at[1], base + at[2], base + at[3],
                               headers);
    out.handle_ = kept;
  } else {
    out.handle_ =
        mavlen_request_create(base + at[0], base + at[1], base + at[2], base + at[3], headers);
  }
  // A request grown past the bound is not kept: its storage would stay with the thread.
  out.keep_ = bytes <= kKeptRequestBytes;
  if (texts.capacity() > kKeptRequestBytes) std::string().swap(texts);
  return out;
}

Request Request::NewRequestFromJson(std::string_view json) {
  const std::string text(json);
  return Request(mavlen_request_json_deserialize(text.c_str()));
}

bool Request::ReadJson(const std::string& json) {
  if (handle_ == nullptr) {
    handle_ = mavlen_request_create(nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  keep_ = false;  // JSON may grow it past what is kept
  return mavlen_request_json_deserialize_into(handle_, json.c_str());
}

Request::Request(Request&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), keep_(std::exchange(other.keep_, false)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    Drop();
    handle_ = std::exchange(other.handle_, nullptr);
    keep_ = std::exchange(other.keep_, false);
  }
  return *this;
}

Request::~Request() { Drop(); }

std::optional<std::string> Request::Serialize() const {
  if (handle_ == nullptr) return std::nullopt;
  char* text = mavlen_request_json_serialize(handle_);
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  std::free(text);
  return out;
}

void Request::Drop() {
  MAVLEN_Request* h = std::exchange(handle_, nullptr);
  if (h == nullptr) return;
  if (std::exchange(keep_, false) && !KeptRequests::ended) {
    ThreadKeptRequests().Give(h);
  } else {
    mavlen_request_drop(h);
  }
}

}  // namespace agent::libmavlen
