// The back end's fixed token policy from the configuration's "rows", "bans"
// and "tones" id lists and the first-token boost: which tokens may appear at
// all, which may not open a reply, and which a tone-first reply opens with.
#pragma once

#include "brain/llama/sampler.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin::llama {

class Policy {
 public:
  // Throws std::invalid_argument "Invalid Gemma first-token boost", "Invalid
  // Gemma policy metadata", "Invalid/duplicate Gemma row" or
  // "Invalid/duplicate Gemma policy token".
  Policy(const std::uint32_t* rows, std::size_t row_count, const std::uint32_t* bans, std::size_t ban_count,
         const std::uint32_t* tones, std::size_t tone_count, double boost);

  // The first token of a reply. Throws std::invalid_argument "Invalid Gemma temperature".
  std::uint32_t sample(const float* logits, double temperature, double u, bool tone_first, bool has_prefix);

  double boost() const { return boost_; }
  const std::vector<std::uint32_t>& rows() const { return rows_; }
  const std::vector<std::uint32_t>& tones() const { return tones_; }
  const float* later_row() const { return later_row_.data(); }
  const float* first_row() const { return first_row_.data(); }
  Sampler& sampler() { return sampler_; }

 private:
  double boost_;
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint32_t> tones_;
  std::vector<float> later_row_;
  std::vector<float> first_row_;
  Sampler sampler_;
};

}  // namespace quorin::llama
