/*
 * Checks the token lists once, at construction, and turns them into masks over the vocabulary: 0
 * for an allowed token, kExcluded for the rest. sample then hands the sampler either the tone list
 * or the mask of rows without bans, together with a temperature raised by the boost.
 */
#include "brain/llama/policy.h"

#include "brain/llama/llama_context.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorin::llama {
namespace {

constexpr float kExcluded = -1e30f;

}  // namespace

Policy::Policy(const std::uint32_t* rows, std::size_t row_count, const std::uint32_t* bans, std::size_t ban_count,
               const std::uint32_t* tones, std::size_t tone_count, double boost)
    : boost_(boost), sampler_(kVocabulary) {
  if (!std::isfinite(boost)) throw std::invalid_argument("Invalid Gemma first-token boost");
  if (row_count < 64 || row_count > static_cast<std::size_t>(kVocabulary) || tone_count < 1 ||
      tone_count > row_count || ban_count > row_count) {
    throw std::invalid_argument("Invalid Gemma policy metadata");
  }
  later_row_.assign(kVocabulary, kExcluded);
  for (std::size_t i = 0; i < row_count; ++i) {
    // A 0 already in the mask means the id was listed before, so no separate set is needed.
    if (rows[i] >= static_cast<std::uint32_t>(kVocabulary) || later_row_[rows[i]] == 0.0f) {
      throw std::invalid_argument("Invalid/duplicate Gemma row");
    }
    later_row_[rows[i]] = 0.0f;
  }
  const auto check_list = [&](const std::uint32_t* ids, std::size_t count) {
    std::vector<std::uint8_t> seen(kVocabulary, 0);
    for (std::size_t i = 0; i < count; ++i) {
      // Bans and tones must both be among the rows. seen is new for each list, so one id may stand
      // in both.
      if (ids[i] >= static_cast<std::uint32_t>(kVocabulary) || later_row_[ids[i]] != 0.0f || seen[ids[i]]) {
        throw std::invalid_argument("Invalid/duplicate Gemma policy token");
      }
      seen[ids[i]] = 1;
    }
  };
  check_list(bans, ban_count);
  check_list(tones, tone_count);
  rows_.assign(rows, rows + row_count);
  tones_.assign(tones, tones + tone_count);
  first_row_ = later_row_;
  for (std::size_t i = 0; i < ban_count; ++i) first_row_[bans[i]] = kExcluded;
}

std::uint32_t Policy::sample(const float* logits, double temperature, double u, bool tone_first, bool has_prefix) {
  if (!std::isfinite(temperature) || !std::isfinite(boost_)) throw std::invalid_argument("Invalid Gemma temperature");
  // With a boost of 0.15, 0.7 becomes 0.85 and 0.95 is capped at 1. A temperature of 0 or below
  // gives 0, without the boost.
  const double t = temperature > 0.0 ? std::min(boost_ + temperature, 1.0) : 0.0;
  // This draw uses the tone list alone; the bans do not apply to it.
  if (tone_first && !has_prefix) return sampler_.draw_among(logits, tones_.data(), tones_.size(), t, u);
  return sampler_.draw(logits, first_row_.data(), t, u);
}

}  // namespace quorin::llama
