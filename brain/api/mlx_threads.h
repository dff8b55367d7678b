// What our MLX primitives share on the CPU: their base, one fixed pool of
// threads, the heap setting for MLX's buffers, the run-time choice of the AVX2
// path and its lane sum.
#pragma once

#include <mlx/primitives.h>

#include <immintrin.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin::brain {

// A primitive evaluated on the CPU only, with no gradient.
class CpuPrimitive : public mlx::core::UnaryPrimitive {
 public:
  using mlx::core::UnaryPrimitive::UnaryPrimitive;
  void eval_gpu(const std::vector<mlx::core::array>&, mlx::core::array&) override {
    throw std::runtime_error(std::string(name()) + " has no GPU evaluation");
  }
  std::vector<mlx::core::array> vjp(const std::vector<mlx::core::array>&, const std::vector<mlx::core::array>&,
                                    const std::vector<int>&, const std::vector<mlx::core::array>&) override {
    throw std::runtime_error(std::string(name()) + " has no vjp");
  }
};

// The same for a primitive with several outputs.
class CpuMultiPrimitive : public mlx::core::Primitive {
 public:
  using mlx::core::Primitive::Primitive;
  void eval_gpu(const std::vector<mlx::core::array>&, std::vector<mlx::core::array>&) override {
    throw std::runtime_error(std::string(name()) + " has no GPU evaluation");
  }
  std::vector<mlx::core::array> vjp(const std::vector<mlx::core::array>&, const std::vector<mlx::core::array>&,
                                    const std::vector<int>&, const std::vector<mlx::core::array>&) override {
    throw std::runtime_error(std::string(name()) + " has no vjp");
  }
};

// The sum of a vector's eight lanes.
__attribute__((target("avx2,fma,f16c"))) inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Runs body(0) .. body(tasks - 1) over the pool and the calling thread and
// returns when all are done; one caller at a time, others wait their turn.
void run_on_pool(int tasks, const std::function<void(int)>& body);
// Tunes the process heap once for MLX's buffer churn (see the definition).
void keep_freed_buffers();
// AVX2, FMA and F16C are there and `force_portable_product` does not hold them back.
bool simd_path();

}  // namespace quorin::brain
