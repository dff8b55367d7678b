// What the conversation-engine tests share: the tiny model folder's tokenizer,
// a model over the first 512 ids as its allowed rows, a sampling policy over
// the same rows, texts of an exact token count, and checks of error texts.
#pragma once

#include "brain/gemma/gemma_model.h"
#include "brain/gemma/gemma_policy.h"
#include "brain/gemma/gemma_tokenizer.h"
#include "tests/brain/gemma/gemma_model_fixture.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace quorin::engine_testing {

inline constexpr int kRowCount = 512;
inline constexpr std::int32_t kEos = 1;  // "<eos>" of the fixture tokenizer

inline std::vector<std::int32_t> rows() {
  std::vector<std::int32_t> r(kRowCount);
  std::iota(r.begin(), r.end(), 0);
  return r;
}

inline std::vector<std::uint32_t> row_ids() {
  std::vector<std::uint32_t> r(kRowCount);
  std::iota(r.begin(), r.end(), 0u);
  return r;
}

inline const GemmaTokenizer& tokenizer(const std::filesystem::path& folder = gemma_tiny_folder()) {
  static const GemmaTokenizer t(folder / "tokenizer.json");
  return t;
}

inline const GemmaPolicy& policy() {
  static const GemmaPolicy p = [] {
    const std::vector<std::uint32_t> r = row_ids();
    const std::vector<std::uint32_t> tones = {300, 301};
    return GemmaPolicy(r, {}, tones, 0.0);
  }();
  return p;
}

inline std::unique_ptr<GemmaModel> tiny_model(std::int32_t capacity = 4096,
                                              const std::filesystem::path& folder = gemma_tiny_folder()) {
  return GemmaTestAccess::model(folder, rows(), capacity);
}

// Digits are not among the corpus's characters, so each one is a byte token
// and never merges with its neighbours: n digits encode to exactly n ids.
inline std::string digits(std::size_t n, std::size_t offset = 0) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + (i + offset) % 10);
  return s;
}

inline bool caches_empty(const GemmaModel& model) {
  for (const GemmaCache& c : model.caches()) {
    if (c.position != 0 || c.keys) return false;
  }
  return true;
}

// Every layer's keys and values equal bit for bit.
inline bool same_caches(const std::vector<GemmaCache>& a, const std::vector<GemmaCache>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].position != b[i].position || !a[i].keys != !b[i].keys) return false;
    if (!a[i].keys) continue;
    const auto [ka, va] = a[i].handoff();
    const auto [kb, vb] = b[i].handoff();
    if (!mlx::core::array_equal(ka, kb).item<bool>() || !mlx::core::array_equal(va, vb).item<bool>()) return false;
  }
  return true;
}

// The text of the exception `run` throws, or "no exception".
inline std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace quorin::engine_testing
