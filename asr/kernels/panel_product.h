// The prompt block's 8-bit product where the CPU has no tile registers: six rows
// at a time, a few groups of 64 inputs at a time, the rows are dequantized once
// (scale x code + bias, as the portable path rounds them) and multiplied by every
// token of the block in register tiles of six rows by up to four vectors of
// tokens, broadcasting the weights against a panel of the block laid out once a
// product. The vectors are the widest the CPU has: sixteen lanes with AVX-512,
// else eight with AVX2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "asr/kernels/kernel_math.h"

namespace quorin::asr {

// A block of activations as float, per block of `width` tokens the width tokens'
// values of each input side by side (tokens past the block are zeros):
// [blocks][k][width]. The width says which vectors the product runs on.
struct PanelActivations {
  std::size_t tokens = 0, k = 0, width = 0;
  std::vector<float> values;
};

// Lays x [tokens, k] out into `into`, whose buffer is kept from one block to the
// next, for the widest vectors the process may use (platform::avx512_path, else
// platform::simd_path, which must hold); the inputs spread over the CPU pool.
template <class T>
void panel_activations(const T* x, std::size_t tokens, std::size_t k, PanelActivations& into);

// out[t * out_stride + r - begin] for every token and the rows [begin, end) of
// the projection with codes [rows, k], scales and biases [rows, k / 64]. Runs on
// the calling thread.
inline constexpr std::size_t kPanelRows = 6;
template <class T>
void panel_product_rows(const PanelActivations& x, const std::uint8_t* codes, const T* scales, const T* biases,
                        std::size_t begin, std::size_t end, T* out, std::size_t out_stride);

}  // namespace quorin::asr
