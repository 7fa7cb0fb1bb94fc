#include "agent/libmavlen/request.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace agent::libmavlen {

Request Request::NewRequest(std::string_view url, std::string_view host, std::string_view scheme,
                            std::string_view method, const HeaderMap* headers) {
  // The std::string copies are the NUL-terminated texts; they live until the call returns.
  const std::string u(url), h(host), s(scheme), m(method);
  return Request(mavlen_request_create(u.c_str(), h.c_str(), s.c_str(), m.c_str(),
                                       headers != nullptr ? headers->Get() : nullptr));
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
