// The key-value cache of one attention layer of the Gemma target model. A
// full-attention cache keeps every position up to the context capacity in one
// storage allocated on the first append; a sliding-window cache keeps the last
// window positions in a storage that grows by 256 rows and then turns as a ring.
// Speculative verification appends 2..8 tokens and `rollback` takes back the
// rejected tail. Copies share their arrays; appends build new ones.
#pragma once

#include "brain/gemma/gemma_dims.h"

#include <mlx/array.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace quorin {

inline constexpr std::int32_t kGemmaContextLimit = 262144;
inline constexpr std::int32_t kGemmaStepLimit = 512;

struct GemmaCache {
  bool full = false;
  std::int32_t capacity = 0;
  std::int32_t window = 0;
  std::int32_t kv_heads = 0;
  std::int32_t position = 0;
  std::int32_t write = 0;
  std::int32_t last_append = 0;
  std::optional<mlx::core::array> keys;
  std::optional<mlx::core::array> values;
  std::int32_t head_dim = 0;  // D: the dims' global head dim when full, else the sliding one

  // Throws std::invalid_argument "Invalid Gemma cache capacity".
  GemmaCache(bool full, std::int32_t context_capacity, std::int32_t window, std::int32_t head_override,
             const GemmaDims& dims = GemmaDims::full());

  // Boolean [T, L] band mask for a multi-token sliding append, none otherwise.
  std::optional<mlx::core::array> mask(std::int32_t tokens) const;
  // Stores bfloat16 [1, kv_heads, T, D] keys and values; returns what this step attends over.
  std::pair<mlx::core::array, mlx::core::array> append(const mlx::core::array& k, const mlx::core::array& v);
  // Takes back the b - a - 1 rejected positions of the last append of b tokens.
  void rollback(std::int32_t a, std::int32_t b);
  // Stored keys and values in position order.
  std::pair<mlx::core::array, mlx::core::array> handoff() const;
  // Stored keys and values in position order (the last window of a sliding cache).
  std::pair<mlx::core::array, mlx::core::array> fallback_handoff() const;
  // One storage in position order.
  mlx::core::array ordered(const mlx::core::array& storage) const;
  void clear();

 private:
  mlx::core::array write_full(const std::optional<mlx::core::array>& storage, const mlx::core::array& rows) const;
  mlx::core::array extend_window(const std::optional<mlx::core::array>& storage, const mlx::core::array& rows) const;
  // Returns the new storage and the row the token went to.
  std::pair<mlx::core::array, std::int32_t> write_ring(const std::optional<mlx::core::array>& storage,
                                                       const mlx::core::array& row) const;
  void check_fits(std::int32_t tokens) const;
};

// Rows begin..end-1 along axis 2 of a [1, H, S, D] array.
mlx::core::array slice_rows(const mlx::core::array& a, std::int32_t begin, std::int32_t end);
// Slice update of `rows` into `storage` from row `offset` on.
mlx::core::array write_rows(const mlx::core::array& storage, const mlx::core::array& rows, std::int32_t offset);

}  // namespace quorin
