// The audio encoder's stem convolutions as matrix products: each tile of output
// positions gathers its 3x3 patches and multiplies them by the kernel, on the
// float product's panels where they run and on OpenBLAS elsewhere, the tiles
// spread over the shared CPU pool.
#pragma once

#include <mlx/array.h>

#include "platform/float_product.h"

namespace quorin::asr {

// x [B, H, W, C] float32 (batch, mel, time, channels) convolved with w [O, 3, 3, C]
// float32 at stride 2 and padding 1 on both axes: [B, ceil(H/2), ceil(W/2), O].
mlx::core::array stem_convolution(const mlx::core::array& x, const mlx::core::array& w);

// gelu(stem_convolution(x, w), bias) with bias [O], bit for bit, in one pass.
mlx::core::array stem_convolution_gelu(const mlx::core::array& x, const mlx::core::array& w,
                                       const mlx::core::array& bias);

// A kernel [O, 3, 3, C] kept for the call below: where the panels run, packed
// once here instead of once a call (two 8 MB kernels in the encoder's stem).
platform::FloatWeights stem_weights(const mlx::core::array& w, platform::WeightArena* arena = nullptr);
// stem_convolution_gelu with the kernel as stem_weights made it.
mlx::core::array stem_convolution_gelu(const mlx::core::array& x, const platform::FloatWeights& w,
                                       const mlx::core::array& bias);

}  // namespace quorin::asr
