// The sampling policy of Gemma generation: five additive bias vectors built
// from the allowed rows, the banned tokens and the delivery tokens ("tones"),
// the two first-token draws (full vocabulary and row space, with the
// temperature boost and the forced delivery token), and the free draws used for
// every later token. Results are lazy uint32 MLX arrays.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorin {

class GemmaPolicy {
 public:
  // Throws std::invalid_argument.
  GemmaPolicy(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> bans,
              std::span<const std::uint32_t> tones, double boost);

  // First token over the full vocabulary: [] for [262144] logits, [n] for [n, 262144].
  mlx::core::array sample(const mlx::core::array& logits, bool delivery_token, bool has_prefix,
                          const std::optional<mlx::core::array>& key, double temperature) const;
  // First token over the row space: the drawn row index.
  mlx::core::array sample_nucleus(const mlx::core::array& row_logits, bool delivery_token, bool has_prefix,
                                  const std::optional<mlx::core::array>& key, double temperature, double top_p) const;
  void check(const mlx::core::array& logits, int width, bool batched, const std::optional<mlx::core::array>& key) const;

  double boost() const { return boost_; }
  const std::vector<std::uint32_t>& rows() const { return rows_; }
  // vocab_rows, vocab_allowed, vocab_tones, row_allowed, row_tones.
  const std::vector<mlx::core::array>& masks() const { return masks_; }

 private:
  double first_temperature(double t) const;

  double boost_;
  std::vector<std::uint32_t> rows_;
  std::vector<mlx::core::array> masks_;
};

void check_sampling_input(const mlx::core::array& logits, const std::optional<mlx::core::array>& key,
                          double temperature);
// Biased greedy (temperature <= 0) or temperature draw over the last axis.
mlx::core::array sample_token(const mlx::core::array& logits, const mlx::core::array& mask,
                              const std::optional<mlx::core::array>& key, double temperature);
// Top-p draw among the 64 best entries of a one-dimensional vector.
mlx::core::array nucleus_sample(const mlx::core::array& logits, const std::optional<mlx::core::array>& key,
                                double temperature, double top_p);

}  // namespace quorin
