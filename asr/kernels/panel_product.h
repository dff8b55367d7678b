// The prompt block's 8-bit product where the CPU has no tile registers: six rows
// at a time, a few groups of 64 inputs at a time, the rows are dequantized once
// (scale x code + bias, as the portable path rounds them) and multiplied by every
// token of the block in register tiles of six rows by up to four vectors of
// tokens, broadcasting the weights against a panel of the block laid out once a
// product. The vectors are the widest the CPU has: sixteen lanes with AVX-512,
// else eight with AVX2.
//
// A block of 16-bit activations goes on 16-bit integer panels instead: a 16-bit
// multiply-add takes two inputs of a vector of tokens in one instruction, where
// a float multiply-add takes one (sixteen tokens on AVX-512, fused with the
// accumulator's add where the CPU has VNNI; eight on AVX2). Each token's group of
// 64 is held in whole steps of a power of two that brings its largest magnitude
// to at most 32767 (at most half a step, 2^-16 of that magnitude, off a value;
// far below the output's own rounding), the codes stay integers, and a group's
// integer sums are exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "asr/kernels/kernel_math.h"
#include "platform/line_allocator.h"

namespace quorin::asr {

// A block of activations as float, per block of `width` tokens the width tokens'
// values of each input side by side (tokens past the block are zeros):
// [blocks][k][width]. The width says which vectors the product runs on.
struct PanelActivations {
  std::size_t tokens = 0, k = 0, width = 0;
  platform::LineVector<float> values;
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

// A block of activations as 16-bit whole steps for the integer panels, per block
// of 16 tokens: [blocks][k / 2][16 tokens] pairs of inputs (one 32-bit word, the
// even input low), the blocks block_words apart, and per group of 64 each
// token's step and float sum: [blocks][k / 64][16]. Tokens past the block are
// zeros.
struct Int16PanelActivations {
  std::size_t tokens = 0, k = 0, blocks = 0, block_words = 0;
  // Kept from one block to the next, so at least as long as the layout says.
  platform::LineVector<std::uint32_t> pairs;
  platform::LineVector<float> steps, sums;
};
inline constexpr std::size_t kInt16PanelTokens = 16;

// Lays x [tokens, k] out into `into` (its buffers kept from one block to the
// next), its groups spread over the CPU pool; platform::simd_path must hold.
// False where a value is not finite or a group's largest is too small to scale:
// such a block goes on the float panels, which carry it as they always have.
template <class T>
bool int16_panel_activations(const T* x, std::size_t tokens, std::size_t k, Int16PanelActivations& into);

// As panel_product_rows, on the integer panels, on AVX-512 (AVX512BW) where the
// process may use it, else on AVX2: the sums are exact, so both give the same bits.
template <class T>
void int16_panel_product_rows(const Int16PanelActivations& x, const std::uint8_t* codes, const T* scales,
                              const T* biases, std::size_t begin, std::size_t end, T* out, std::size_t out_stride);

// Whether blocks of 16-bit values go on the integer panels: with AVX2 and no
// AVX-512, or with AVX-512 and its 16-bit multiply-add (AVX512BW). An AVX-512
// processor without it keeps the float panels of sixteen lanes.
bool int16_panel_path();

}  // namespace quorin::asr
