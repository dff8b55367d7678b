// The decoder's 8-bit affine product of a block of activations on the CPU,
// standing in for the framework's own CPU product: rows spread over the CPU
// pool, each weight row read once for the whole block, float accumulation, one
// rounding to the activations' type. From eight tokens (prompt blocks) of
// bfloat16 the product runs on the CPU's tile registers where it has them; else,
// with AVX2 or AVX-512, on the panel product (on 16-bit integer panels for
// 16-bit activations); on the portable path each piece's rows are dequantized
// once and multiplied by the block on OpenBLAS.
#pragma once

#include <mlx/array.h>

namespace quorin::asr {

// x [..., in] (bfloat16, float16 or float32) times the transposed matrix with
// codes uint32 [out, in/4], scales and biases [out, in/64]: [..., out] in x's type.
mlx::core::array quantized_matmul_8bit(const mlx::core::array& x, const mlx::core::array& weight,
                                       const mlx::core::array& scales, const mlx::core::array& biases);

// residual [..., out] plus that product, the sum rounded to x's type as the
// framework's add of the two stored arrays would round it.
mlx::core::array quantized_matmul_8bit(const mlx::core::array& x, const mlx::core::array& weight,
                                       const mlx::core::array& scales, const mlx::core::array& biases,
                                       const mlx::core::array& residual);

// silu(x . gate) x (x . up) with the same shapes for both projections, each step
// rounded to x's type as the framework's chain of operations would store it.
mlx::core::array quantized_swiglu_8bit(const mlx::core::array& x, const mlx::core::array& gate_weight,
                                       const mlx::core::array& gate_scales, const mlx::core::array& gate_biases,
                                       const mlx::core::array& up_weight, const mlx::core::array& up_scales,
                                       const mlx::core::array& up_biases);

}  // namespace quorin::asr
