#include "agent/libmavlen/request.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace agent::libmavlen {

Request Request::NewRequest(std::string_view url, std::string_view host, std::string_view scheme,
                            std::string_view method, const HeaderMap* headers) {
  return NewRequest(url, host, scheme, method, headers != nullptr ? headers->Get() : nullptr);
}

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
  const char* base = texts.c_str();
  return Request(
      mavlen_request_create(base + at[0], base + at[1], base + at[2], base + at[3], headers));
}

Request Request::NewRequestFromJson(std::string_view json) {
  const std::string text(json);
  return Request(mavlen_request_json_deserialize(text.c_str()));
}

bool Request::ReadJson(const std::string& json) {
  if (handle_ == nullptr) {
    handle_ = mavlen_request_create(nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return mavlen_request_json_deserialize_into(handle_, json.c_str());
}

Request::Request(Request&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    Drop();
    handle_ = std::exchange(other.handle_, nullptr);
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
  if (MAVLEN_Request* h = std::exchange(handle_, nullptr)) mavlen_request_drop(h);
}

}  // namespace agent::libmavlen
