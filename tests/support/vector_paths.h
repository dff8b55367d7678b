// The loops this processor can run the recognizer's kernels on, widest first and
// the portable one last, so that a test checks each of them on one machine.
#pragma once

#include <vector>

#include "platform/mlx_cpu.h"

namespace quorin::testing {

struct VectorPath {
  const char* name;
  bool hold_back_avx512;
  bool portable;
  bool hold_back_vnni = false;
};

inline std::vector<VectorPath> vector_paths() {
  std::vector<VectorPath> paths;
  const bool avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
  const bool vnni = avx512 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
  if (vnni) paths.push_back({"AVX-512 VNNI", false, false});
  if (avx512) paths.push_back({"AVX-512", false, false, vnni});
  if (avx2) paths.push_back({"AVX2", true, false});
  paths.push_back({"portable", true, true});
  return paths;
}

// Later operations run on `path` until the guard goes, then on the widest again.
class UsePath {
 public:
  explicit UsePath(const VectorPath& path) {
    platform::hold_back_avx512(path.hold_back_avx512);
    platform::force_portable_path(path.portable);
    platform::hold_back_vnni(path.hold_back_vnni);
  }
  ~UsePath() {
    platform::hold_back_avx512(false);
    platform::force_portable_path(false);
    platform::hold_back_vnni(false);
  }
  UsePath(const UsePath&) = delete;
  UsePath& operator=(const UsePath&) = delete;
};

}  // namespace quorin::testing
