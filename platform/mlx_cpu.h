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
#include <string_view>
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

// Whether `a` is or will be in row order without a copy: evaluated so already
// (loaded weights), still to come from one of the primitives above, which always
// write fresh rows, or a reshape of such an array, which MLX makes as a view.
inline bool in_row_order(const mlx::core::array& a) {
  if (a.is_available()) return a.flags().row_contiguous;
  if (!a.has_primitive()) return false;
  const mlx::core::Primitive* p = &a.primitive();
  if (dynamic_cast<const CpuPrimitive*>(p) || dynamic_cast<const CpuMultiPrimitive*>(p)) return true;
  // By name: the MLX library exports no type information for its primitives.
  return std::string_view(p->name()) == "Reshape" && in_row_order(a.inputs()[0]);
}

// `a` itself when it is in row order (above), else a row-ordered copy on `stream`,
// so a primitive reads its inputs as flat rows.
inline mlx::core::array row_ordered(const mlx::core::array& a, mlx::core::Stream stream) {
  return in_row_order(a) ? a : mlx::core::contiguous(a, false, stream);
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

// Eight elements of float32, bfloat16 or float16 widened to float.
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const mlx::core::bfloat16_t* p) {
  const __m256i bits = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(bits, 16));
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const mlx::core::float16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Sixteen elements of float32, bfloat16 or float16 widened to float. GCC 12 takes
// the widening intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
__attribute__((target("avx512f"))) inline __m512 load16(const mlx::core::bfloat16_t* p) {
  const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}
__attribute__((target("avx512f"))) inline __m512 load16(const mlx::core::float16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
#pragma GCC diagnostic pop

// Eight floats stored as T, each rounded as MLX's scalar conversion to T rounds it:
// to nearest even, and a NaN becomes that type's NaN (bfloat16 0x7FC0, float16 the
// sign and 0x7D00).
__attribute__((target("avx2,fma,f16c"))) inline void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
__attribute__((target("avx2,fma,f16c"))) inline void store8(mlx::core::bfloat16_t* p, __m256 v) {
  const __m256i u = _mm256_castps_si256(v);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
  __m256i r = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(odd, _mm256_set1_epi32(0x7FFF))), 16);
  r = _mm256_blendv_epi8(r, _mm256_set1_epi32(0x7FC0), _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
  const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
}
// Sixteen at once, rounded as store8 rounds them. GCC 12 takes the narrowing
// intrinsic's undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline void store16(mlx::core::bfloat16_t* p, __m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  __m512i r = _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7FFF))), 16);
  r = _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), _mm512_set1_epi32(0x7FC0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(r));
}
#pragma GCC diagnostic pop
__attribute__((target("avx2,fma,f16c"))) inline void store8(mlx::core::float16_t* p, __m256 v) {
  const __m128i rounded = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256i u = _mm256_castps_si256(v);
  const __m256i nan = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x8000)),
                                      _mm256_set1_epi32(0x7D00));
  const __m256i unordered = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  const __m128i nan16 = _mm_packus_epi32(_mm256_castsi256_si128(nan), _mm256_extracti128_si256(nan, 1));
  const __m128i mask16 = _mm_packs_epi32(_mm256_castsi256_si128(unordered), _mm256_extracti128_si256(unordered, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_blendv_epi8(rounded, nan16, mask16));
}

// a and b joined along `axis` (their other axes equal, one dtype), copied over
// the CPU pool. MLX's concatenation copies on its stream's thread alone: a prompt
// block's keys and values joined to the cached prompt's kept the pool's seven
// other threads waiting for 3-4 % of the block. Throws std::invalid_argument
// "Invalid concatenation operands".
mlx::core::array pooled_concatenate(const mlx::core::array& a, const mlx::core::array& b, int axis);

// Tunes the process heap once for MLX's buffer churn (see the definition).
void keep_freed_buffers();
// AVX2, FMA and F16C are there and `force_portable_path` does not hold them back.
bool simd_path();
// AVX-512F as well, on the same terms.
bool avx512_path();
// AVX-512 with its byte and word forms (BW) and VNNI's integer multiply-adds, on
// the same terms and unless `hold_back_vnni` holds.
bool vnni_path();
// Holds later operations to their AVX-512 loops without VNNI where the processor
// has it, so tests check those too; false returns to the run-time choice.
void hold_back_vnni(bool hold);
// Holds later operations to their AVX2 loops where the processor has AVX-512 too,
// so tests check those on such a machine; false returns to the run-time choice.
void hold_back_avx512(bool hold);
// Holds later operations to their portable loops even where AVX2, FMA and F16C
// exist, so tests check both paths on one machine; false returns to the run-time
// choice.
void force_portable_path(bool portable);

}  // namespace quorin::platform
