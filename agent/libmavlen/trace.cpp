#include "agent/libmavlen/trace.h"

#include <cstdlib>
#include <utility>

namespace agent::libmavlen {

namespace {

// Copies engine-owned text and releases it; nothing for null.
std::optional<std::string> TakeText(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace

Trace::Trace(Trace&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Trace& Trace::operator=(Trace&& other) noexcept {
  if (this != &other) {
    Drop();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Trace::~Trace() { Drop(); }

std::optional<std::string> Trace::Serialize() {
  if (handle_ == nullptr) return std::nullopt;
  return TakeText(mavlen_api_trace_serialize_and_drop(std::exchange(handle_, nullptr)));
}

void Trace::Drop() {
  if (MAVLEN_RouterTrace* h = std::exchange(handle_, nullptr)) {
    std::free(mavlen_api_trace_serialize_and_drop(h));
  }
}

}  // namespace agent::libmavlen
