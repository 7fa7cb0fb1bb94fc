#pragma once

// A pause for busy-wait loops: tells the processor the thread is spinning (less power, and the
// other hardware thread of the core gets the pipeline) without giving up the CPU.

#include <atomic>

namespace base {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace base
