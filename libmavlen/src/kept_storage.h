#pragma once

#include <cstddef>

namespace mavlen {

// Storage kept from one request to the next so that the hot path stops allocating (per-thread
// scratch texts of normalisation, the router handle's normalised request, the per-thread action
// writer) is released after a request or action that grew it past this size: one request far
// larger than usual (a hostile one, up to the frame bound) must not pin that much memory for good.
inline constexpr std::size_t kKeptStorageBytes = 64 * 1024;

}  // namespace mavlen
