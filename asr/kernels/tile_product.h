// The prompt block's 8-bit product on the CPU's tile registers: codes widened
// to bfloat16 (exact: they are integers up to 255), the block's bfloat16
// activations as they are, so every code x activation product is exact and
// accumulates in float within a group of 64; each group's sum is then scaled by
// its row's scale, and the bias term goes through the group sums, as in the
// vector product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "asr/kernels/kernel_math.h"

namespace quorin::asr {

// The CPU has tile registers with bfloat16 products and the system lets this
// process use them (asked once).
bool tile_product_available();

// A block of bfloat16 activations laid out for the tile product: per 32 inputs,
// per 16 tokens, the 16 pairs of inputs of each of the 16 tokens (tokens past the
// block are zeros), so that one group's tiles for every token lie in one run;
// and the float group sums, group by group over the padded tokens.
struct TileActivations {
  std::size_t tokens = 0, k = 0, tiles = 0;
  std::vector<std::uint32_t> pairs;  // [k / 32][tiles][16 pairs][16 tokens]
  std::vector<float> sums;           // [k / 64][tiles * 16]
};
// Lays x out into `into`, whose buffers are kept from one block to the next;
// the tokens spread over the CPU pool.
void tile_activations(const bf16* x, std::size_t tokens, std::size_t k, TileActivations& into);

// out[t * out_stride + r - begin] for every token and the rows [begin, end) of
// the projection with codes [rows, k], scales and biases [rows, k / 64]. Runs on
// the calling thread.
inline constexpr std::size_t kTileRows = 32;
void tile_product_rows(const TileActivations& x, const std::uint8_t* codes, const bf16* scales, const bf16* biases,
                       std::size_t begin, std::size_t end, bf16* out, std::size_t out_stride);

}  // namespace quorin::asr
