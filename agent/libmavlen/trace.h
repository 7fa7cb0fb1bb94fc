#pragma once

// Host side of an engine trace (MAVLEN_RouterTrace): every decision a router took for one
// request, obtained from the EngineRouter (Trace) and read once as JSON.
//
//   Trace trace = router.Trace(request);
//   std::optional<std::string> json = trace.Serialize();  // consumes the trace
//
// A Trace owns its handle and releases it exactly once: the engine releases a trace only while
// serialising it, so Serialize consumes the handle, and destroying a Trace that was never
// serialised serialises and discards it. Move-only; used by one task at a time. A trace stays
// valid after the router and the request it was made from are gone.

#include <optional>
#include <string>

#include "mavlen/mavlen.h"

namespace agent::libmavlen {

class Trace {
 public:
  Trace() = default;  // null handle
  explicit Trace(MAVLEN_RouterTrace* handle) : handle_(handle) {}

  Trace(Trace&& other) noexcept;
  Trace& operator=(Trace&& other) noexcept;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  ~Trace();

  // The trace JSON; the handle is null afterwards. Nothing for a null handle or when the engine
  // could not serialise it.
  std::optional<std::string> Serialize();

  bool Null() const { return handle_ == nullptr; }

 private:
  void Drop();

  MAVLEN_RouterTrace* handle_ = nullptr;
};

}  // namespace agent::libmavlen
