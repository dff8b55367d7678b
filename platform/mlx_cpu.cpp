#include "platform/mlx_cpu.h"

#include <malloc.h>

#include <atomic>

namespace quorin::platform {
namespace {

std::atomic<bool>& portable_only() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& avx512_held() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& vnni_held() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void keep_freed_buffers() {
  // MLX's CPU allocator takes every buffer from malloc and frees it when the array
  // dies. With glibc's defaults a step's freed temporaries go back to the system and
  // fault in afresh on the next step, which cost a fifth of a decode step; keeping
  // the heap's top and leaving mid-sized buffers in the heap avoids that.
  static const bool once = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    return true;
  }();
  (void)once;
}

bool simd_path() {
  static const bool yes =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  return yes && !portable_only().load();
}

bool avx512_path() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes && simd_path() && !avx512_held().load();
}

void hold_back_avx512(bool hold) { avx512_held().store(hold); }

bool vnni_path() {
  static const bool yes = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
  return yes && avx512_path() && !vnni_held().load();
}

void hold_back_vnni(bool hold) { vnni_held().store(hold); }

void force_portable_path(bool portable) { portable_only().store(portable); }

}  // namespace quorin::platform
