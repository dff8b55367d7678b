// What our MLX operations on the CPU share, the stand-ins for the device kernels
// the models were written for: their bases (no GPU evaluation, no gradient), row
// order of their inputs, the heap setting for MLX's buffers, the run-time choice
// of the AVX2 path and its lane sum. Their threads are the CPU pool's.
#pragma once

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <immintrin.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorin::platform {

// One output.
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

// Several outputs.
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

// `a` itself when it is evaluated and in row order already (loaded weights), else
// a row-ordered copy on `stream`, so a primitive reads its inputs as flat rows.
inline mlx::core::array row_ordered(const mlx::core::array& a, mlx::core::Stream stream) {
  return a.is_available() && a.flags().row_contiguous ? a : mlx::core::contiguous(a, false, stream);
}

// Gives `out` a buffer of its own, records the inputs and the output with the
// stream's encoder and runs task(inputs, out) on the stream's thread. The task
// holds its own handles on the arrays: it may run after the graph has let go of
// the primitive.
template <class Task>
void dispatch_cpu_task(mlx::core::Stream stream, const std::vector<mlx::core::array>& inputs, mlx::core::array& out,
                       Task task) {
  namespace mx = mlx::core;
  out.set_data(mx::allocator::malloc(out.nbytes()));
  auto& encoder = mx::cpu::get_command_encoder(stream);
  std::vector<mx::array> in;
  in.reserve(inputs.size());
  for (const mx::array& a : inputs) {
    encoder.set_input_array(a);
    in.push_back(mx::array::unsafe_weak_copy(a));
  }
  encoder.set_output_array(out);
  encoder.dispatch([in = std::move(in), o = mx::array::unsafe_weak_copy(out), task = std::move(task)]() mutable {
    task(in, o);
  });
}

// The sum of a vector's eight lanes.
__attribute__((target("avx2,fma,f16c"))) inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Tunes the process heap once for MLX's buffer churn (see the definition).
void keep_freed_buffers();
// AVX2, FMA and F16C are there and `force_portable_path` does not hold them back.
bool simd_path();
// Holds later operations to their portable loops even where AVX2, FMA and F16C
// exist, so tests check both paths on one machine; false returns to the run-time
// choice.
void force_portable_path(bool portable);

}  // namespace quorin::platform
