// Reproducible token draws from a logits row: softmax at a temperature with an
// optional additive bias row, driven by a caller-supplied uniform number, over
// the whole row (64-id block sums and a bisection) or over given candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin::llama {

class Sampler {
 public:
  // Throws std::invalid_argument "Invalid sampler vocabulary" outside 1..262,144.
  explicit Sampler(std::uint64_t vocab);

  // Throws std::invalid_argument "Invalid Gemma sampling input" for a
  // non-finite temperature, "Invalid sampler draw" unless 0 <= u < 1.
  std::uint32_t draw(const float* logits, const float* bias, double temperature, double u);
  // Also "Invalid sampler ids" unless 1..vocab distinct ids below vocab.
  std::uint32_t draw_among(const float* logits, const std::uint32_t* ids, std::size_t count, double temperature,
                           double u);

  std::uint64_t vocab() const { return vocab_; }

 private:
  std::uint64_t vocab_;
  std::vector<float> blocks_;
  std::vector<std::uint32_t> ids_;
};

// The draw number of the draw counter under a seed (SplitMix64 based), in [0, 1).
double draw_number(std::uint64_t seed, std::uint64_t draws);

}  // namespace quorin::llama
