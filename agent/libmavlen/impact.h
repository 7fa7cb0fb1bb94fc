#pragma once

// Host side of impact analyses: the question (MAVLEN_Impact, read from impact JSON) and its
// answer (MAVLEN_Vec_ImpactResultItem, from the EngineRouter).
//
//   Impact question = Impact::NewImpactFromJson(bytes);  // null handle when the JSON is bad
//   ImpactResult result = router.Impact(question);
//   std::optional<std::string> json = result.Serialize();  // consumes the result
//
// Both own their handle and release it exactly once; move-only; used by one task at a time. A
// result stays valid after the router and the question it was made from are gone.

#include <optional>
#include <string>
#include <string_view>

#include "mavlen/mavlen.h"

namespace agent::libmavlen {

class Impact {
 public:
  Impact() = default;  // null handle
  explicit Impact(MAVLEN_Impact* handle) : handle_(handle) {}

  // mavlen_api_impact_deserialize; the handle is null when the JSON does not parse (the engine
  // logs the parse error).
  static Impact NewImpactFromJson(std::string_view json);

  Impact(Impact&& other) noexcept;
  Impact& operator=(Impact&& other) noexcept;
  Impact(const Impact&) = delete;
  Impact& operator=(const Impact&) = delete;
  ~Impact();

  const MAVLEN_Impact* Get() const { return handle_; }
  bool Null() const { return handle_ == nullptr; }

 private:
  MAVLEN_Impact* handle_ = nullptr;
};

class ImpactResult {
 public:
  ImpactResult() = default;  // null handle
  explicit ImpactResult(MAVLEN_Vec_ImpactResultItem* handle) : handle_(handle) {}

  ImpactResult(ImpactResult&& other) noexcept;
  ImpactResult& operator=(ImpactResult&& other) noexcept;
  ImpactResult(const ImpactResult&) = delete;
  ImpactResult& operator=(const ImpactResult&) = delete;
  ~ImpactResult();

  // The impact result JSON; the handle is null afterwards. Nothing for a null handle or when the
  // engine could not serialise it.
  std::optional<std::string> Serialize();

  bool Null() const { return handle_ == nullptr; }

 private:
  void Drop();

  MAVLEN_Vec_ImpactResultItem* handle_ = nullptr;
};

}  // namespace agent::libmavlen
