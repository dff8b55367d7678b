#include "brain/llama/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorin::llama {
namespace {

constexpr std::size_t kBlock = 64;
constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;

std::uint64_t mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

void check_draw(double temperature, double u) {
  if (!std::isfinite(temperature)) throw std::invalid_argument("Invalid Gemma sampling input");
  if (!(u >= 0.0 && u < 1.0)) throw std::invalid_argument("Invalid sampler draw");
}

// std::fmax for a running maximum that is never NaN itself: a NaN value leaves
// it alone. Written as a comparison so that the loop stays inline and vectorizes.
float larger(float top, float x) { return x > top ? x : top; }

bool greedy(double temperature) { return temperature <= 0.0 || !std::isfinite(1.0 / temperature); }

// exp(max(x, -104)) in single precision. Below -87.3 the result is denormal
// or zero, far under one part in 2^24 of the largest weight (1), and the
// library's underflow path is slow; those weights count as zero.
float weight(float scaled, float top) {
  const float x = scaled - top;
  return x > -87.3f ? std::exp(x) : 0.0f;
}

// The id of the largest value (the first among equals); 0 when nothing compares.
template <typename Value>
std::uint32_t argmax(std::size_t n, Value value, const std::uint32_t* ids) {
  bool found = false;
  float best = 0;
  std::uint32_t best_id = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = value(i);
    if (x != x) continue;
    if (!found || x > best) {
      found = true;
      best = x;
      best_id = ids ? ids[i] : static_cast<std::uint32_t>(i);
    }
  }
  return best_id;
}

}  // namespace

double draw_number(std::uint64_t seed, std::uint64_t draws) {
  const std::uint64_t a = mix(draws + kGamma);
  const std::uint64_t b = mix((seed ^ a) + kGamma);
  return static_cast<double>(b >> 11) * 0x1p-53;
}

Sampler::Sampler(std::uint64_t vocab) : vocab_(vocab) {
  if (vocab < 1 || vocab > 262144) throw std::invalid_argument("Invalid sampler vocabulary");
  blocks_.assign((vocab + kBlock - 1) / kBlock, 0.0f);
  ids_.assign(vocab, 0);
}

std::uint32_t Sampler::draw(const float* logits, const float* bias, double temperature, double u) {
  check_draw(temperature, u);
  const std::size_t n = vocab_;
  const auto value = [&](std::size_t i) { return bias ? logits[i] + bias[i] : logits[i]; };
  if (greedy(temperature)) return argmax(n, value, nullptr);
  const float s = static_cast<float>(1.0 / temperature);
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) top = larger(top, s * value(i));
  if (!std::isfinite(top)) return argmax(n, value, nullptr);

  float running = 0.0f;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const std::size_t end = std::min(n, (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) running += weight(s * value(i), top);
    blocks_[b] = running;
  }
  const double target = static_cast<double>(running) * u;
  const auto hit = std::upper_bound(blocks_.begin(), blocks_.end(), target,
                                    [](double t, float cumulative) { return t < static_cast<double>(cumulative); });
  if (hit != blocks_.end()) {
    const std::size_t b = static_cast<std::size_t>(hit - blocks_.begin());
    float sum = b ? blocks_[b - 1] : 0.0f;
    const std::size_t end = std::min(n, (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) {
      sum += weight(s * value(i), top);
      if (static_cast<double>(sum) > target) return static_cast<std::uint32_t>(i);
    }
  }
  // Rounding left no id past the target: the last weighted id of the last block that added weight.
  for (std::size_t b = blocks_.size(); b-- > 0;) {
    const float before = b ? blocks_[b - 1] : 0.0f;
    if (!(blocks_[b] > before)) continue;
    const std::size_t end = std::min(n, (b + 1) * kBlock);
    for (std::size_t i = end; i-- > b * kBlock;) {
      if (weight(s * value(i), top) > 0.0f) return static_cast<std::uint32_t>(i);
    }
    return static_cast<std::uint32_t>(end - 1);
  }
  return static_cast<std::uint32_t>(n - 1);
}

std::uint32_t Sampler::draw_among(const float* logits, const std::uint32_t* ids, std::size_t count,
                                  double temperature, double u) {
  check_draw(temperature, u);
  if (count < 1 || count > vocab_ || !ids) throw std::invalid_argument("Invalid sampler ids");
  std::copy(ids, ids + count, ids_.begin());
  std::sort(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    if (ids_[i] >= vocab_ || (i && ids_[i] == ids_[i - 1])) throw std::invalid_argument("Invalid sampler ids");
  }
  const std::uint32_t* sorted = ids_.data();
  const auto value = [&](std::size_t i) { return logits[sorted[i]]; };
  if (greedy(temperature)) return argmax(count, value, sorted);
  const float s = static_cast<float>(1.0 / temperature);
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < count; ++i) top = larger(top, s * value(i));
  if (!std::isfinite(top)) return argmax(count, value, sorted);

  // Block sums over the candidates grouped by id / 64, in ascending order.
  float total = 0.0f;
  for (std::size_t i = 0; i < count; ++i) total += weight(s * value(i), top);
  const double target = static_cast<double>(total) * u;
  float running = 0.0f;
  std::size_t last_weighted = count;
  for (std::size_t i = 0; i < count; ++i) {
    const float w = weight(s * value(i), top);
    running += w;
    if (w > 0.0f) last_weighted = i;
    if (static_cast<double>(running) > target) return sorted[i];
  }
  return sorted[last_weighted < count ? last_weighted : count - 1];
}

}  // namespace quorin::llama
