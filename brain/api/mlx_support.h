// The two things the facade asks of MLX itself: its buffer limits, set before
// an MLX back end is built, and its version text.
#pragma once

#include <cstdint>
#include <string>

namespace quorin::brain {

// Zero leaves MLX's own limit.
void apply_mlx_limits(std::uint64_t cache_limit, std::uint64_t wired_limit);
// "major.minor.patch" of the MLX this library was built against.
std::string mlx_version_text();

}  // namespace quorin::brain

#if __has_include(<mlx/array.h>)
#include <mlx/array.h>

#include "platform/mlx_attention.h"

#include <optional>
#include <vector>

namespace quorin::brain {

// x [..., K] (float32, bfloat16 or float16) times the transpose of a 4-bit
// affine weight as MLX stores it: w uint32 [N, K/8], scales and biases [N, K/64]
// (bfloat16 or float16), groups of 64. Returns [..., N] in x's dtype. On the CPU
// it splits the output rows over the shared CPU pool (platform/cpu_pool.h) and
// reads each weight byte once per call,
// accumulating in float32 group by group.
mlx::core::array quantized_product(const mlx::core::array& x, const mlx::core::array& w,
                                   const mlx::core::array& scales, const mlx::core::array& biases);
// One table of that layout.
struct QuantizedTables {
  mlx::core::array w, scales, biases;
};
// The same product of one input with several tables (a layer's projections of one
// normed state), one result per table in order, computed as one run over the pool.
std::vector<mlx::core::array> quantized_products(const mlx::core::array& x, const std::vector<QuantizedTables>& tables);
// Rows ids (int32, any shape) of a 4-bit table in the same layout, dequantized:
// the first `columns` values (a multiple of 64) of each, code * scale + bias in
// the tables' dtype, rounded as MLX's own operations round them; [..., columns].
// An id outside the table gives zeros.
mlx::core::array quantized_rows(const mlx::core::array& ids, const mlx::core::array& w,
                                const mlx::core::array& scales, const mlx::core::array& biases, int columns);
// The gated tanh-form GELU, 0.5 * gate * (1 + tanh(0.7978846 * (gate + 0.044715 *
// gate^3))) * up, elementwise on the CPU over the pool; same shapes and dtype, each
// operation rounded to it as MLX's own fused kernel of that expression gives it.
mlx::core::array gelu_gate(const mlx::core::array& gate, const mlx::core::array& up);
// MLX's root-mean-square norm over the last axis (float32 mean square, the row times
// the reciprocal root rounded to the result type, then times `weight` in that type), as
// one operation instead of MLX's composed eight; many rows are spread over the pool.
// The result type is x's, or float32 when `weight` has another floating type, as MLX
// promotes them.
mlx::core::array rms_norm(const mlx::core::array& x, const std::optional<mlx::core::array>& weight, float eps);
// tanh(z / cap) * cap elementwise on the CPU, each operation rounded to z's dtype
// (float32, bfloat16 or float16) as MLX's own fused kernel gives it, over the pool.
mlx::core::array soft_cap(const mlx::core::array& z, float cap);
// Rotary angles for positions offset..offset+tokens-1: cos and sin [tokens, dims/2]
// in `type`, derived with MLX's own operations in the order its CPU rope takes them
// (float32 positions times float32 inverse frequencies, then rounded to `type`). One
// set serves every layer of a step that rotates alike.
struct RopeAngles {
  mlx::core::array cos, sin;
};
// Frequencies base^(-2i/dims).
RopeAngles rope_angles(int tokens, int offset, int dims, float base, mlx::core::Dtype type = mlx::core::bfloat16);
// Frequencies 1/periods[i] (an infinite period leaves its pair still); dims = 2 * periods.
RopeAngles rope_angles(int tokens, int offset, const mlx::core::array& periods,
                       mlx::core::Dtype type = mlx::core::bfloat16);
// heads [B, T, N, D] (float32, bfloat16 or float16, of the angles' type, D = 2 *
// their width): each head rotated by its token's angles in halves, as MLX's rope
// (not traditional, all D dims) gives it for the transposed heads, bit for bit;
// returns [B, N, T, D]. One operation in place of the transpose and MLX's composed
// rope, which costs twenty on the CPU.
mlx::core::array rope_heads(const mlx::core::array& heads, const RopeAngles& angles);
// The pooled attention, shared with the recognizer's encoder (platform/mlx_attention.h).
using platform::attention;
// Holds later products, norms and attention to the portable loop even where AVX2, FMA and
// F16C exist, so tests check both paths on one machine; false returns to the
// run-time choice.
void force_portable_product(bool portable);

}  // namespace quorin::brain
#endif
