/*
 * Stores the keys and values of one attention layer and decides which rows the next tokens go to.
 * `append` picks one of three layouts: rows written at `position` in a full cache, a trimmed and
 * extended storage for several tokens in a sliding cache, or one ring row for a single token. In a
 * sliding cache `write` is the row after the newest entry, while `position` counts the tokens of
 * the sequence. `mask` belongs before the `append` of the same tokens, since both work from the
 * old `position`.
 */
#include "brain/gemma/gemma_cache.h"

#include <mlx/ops.h>

#include <algorithm>
#include <stdexcept>

namespace quorin {

namespace mx = mlx::core;

namespace {

constexpr std::int32_t kRingGrowth = 256;

const char* const kCapacityExceeded = "Gemma cache capacity/position exceeded";

mx::array zero_rows(std::int32_t heads, std::int32_t rows, std::int32_t dim) {
  return mx::zeros({1, heads, rows, dim}, mx::bfloat16);
}

}  // namespace

mx::array slice_rows(const mx::array& a, std::int32_t begin, std::int32_t end) {
  const auto& s = a.shape();
  return mx::slice(a, {0, 0, begin, 0}, {s[0], s[1], end, s[3]});
}

mx::array write_rows(const mx::array& storage, const mx::array& rows, std::int32_t offset) {
  const auto& s = rows.shape();
  return mx::slice_update(storage, rows, mx::Shape{0, 0, offset, 0}, mx::Shape{s[0], s[1], offset + s[2], s[3]});
}

GemmaCache::GemmaCache(bool full_layer, std::int32_t context_capacity, std::int32_t window_size,
                       std::int32_t head_override, const GemmaDims& dims)
    : full(full_layer),
      capacity(full_layer ? context_capacity : window_size),
      window(window_size),
      kv_heads(head_override != 0 ? head_override : (full_layer ? dims.global_kv_heads : dims.kv_heads)),
      head_dim(full_layer ? dims.global_head_dim : dims.head_dim) {
  // A `head_override` of 0 has taken the head count from the record by now; a negative one ends
  // here.
  if (context_capacity < 1 || context_capacity > kGemmaContextLimit || (window_size != 1024 && window_size != 512) ||
      kv_heads <= 0) {
    throw std::invalid_argument("Invalid Gemma cache capacity");
  }
}

void GemmaCache::check_fits(std::int32_t tokens) const {
  // `tokens` is bounded first, so the sum stays far from 32-bit overflow.
  if (tokens < 1 || tokens > kGemmaStepLimit || position + tokens > kGemmaContextLimit) {
    throw std::invalid_argument(kCapacityExceeded);
  }
  // Only a full cache runs out of rows; a sliding one drops its oldest rows and goes on.
  if (full && capacity - position < tokens) throw std::invalid_argument(kCapacityExceeded);
}

std::optional<mx::array> GemmaCache::mask(std::int32_t tokens) const {
  check_fits(tokens);
  if (full || tokens == 1 || position == 0) return std::nullopt;
  // The old rows that `extend_window` keeps. With a window of 1024, `position` 2000 and 4 tokens,
  // b is 1023 and the length 1027; the last query, 1026, sees keys 3..1026, exactly 1024 rows.
  const std::int32_t b = std::min(position, window - 1);
  const std::int32_t length = b + tokens;
  mx::array q = mx::reshape(mx::arange(b, b + tokens, mx::int32), {tokens, 1});
  mx::array k = mx::reshape(mx::arange(0, length, mx::int32), {1, length});
  return mx::logical_and(mx::greater_equal(q, k), mx::less(q, mx::add(k, mx::array(window, mx::int32))));
}

mx::array GemmaCache::ordered(const mx::array& t) const {
  const std::int32_t rows = t.shape(2);
  if (full) return slice_rows(t, 0, position);
  // Nothing lies behind `write`: the storage is exactly full, or the ring's newest entry is in its
  // last row.
  if (write == rows) return t;
  // A storage longer than the window comes from a multi-token append and is in
  // position order; rows from `write` on were taken back by a rollback.
  if (write >= position || rows > window) return slice_rows(t, 0, write);
  // A turned ring: with a window of 512, `position` 515 and `write` 3, rows 3..511 are older than
  // rows 0..2.
  return mx::concatenate({slice_rows(t, write, rows), slice_rows(t, 0, write)}, 2);
}

mx::array GemmaCache::write_full(const std::optional<mx::array>& storage, const mx::array& rows) const {
  mx::array base = storage ? *storage : zero_rows(kv_heads, capacity, head_dim);
  return write_rows(base, rows, position);
}

mx::array GemmaCache::extend_window(const std::optional<mx::array>& storage, const mx::array& rows) const {
  if (!storage) return rows;
  mx::array t = ordered(*storage);
  const std::int32_t have = t.shape(2);
  // One row short of the window, because the first new token takes a place in its own window.
  const std::int32_t keep = std::min(have, window - 1);
  return mx::concatenate({slice_rows(t, have - keep, have), rows}, 2);
}

std::pair<mx::array, std::int32_t> GemmaCache::write_ring(const std::optional<mx::array>& storage,
                                                          const mx::array& row) const {
  const std::int32_t p = position;
  std::int32_t w = write;
  mx::array t = storage ? *storage : zero_rows(kv_heads, kRingGrowth, head_dim);
  if (!storage) {
    w = p;
  } else if (t.shape(2) > window) {
    // After a multi-token append: the window of rows that ends at `write`, so a
    // rolled-back tail never stays in the ring.
    const std::int32_t start = std::max(write - window, 0);
    t = slice_rows(t, start, write);
    w = write - start;
  }
  const std::int32_t rows = t.shape(2);
  if (storage && p >= rows && rows < window) {
    // The cap makes the storage end at exactly `window` rows: with 778 rows and a window of 1024
    // it grows by 246, not 256.
    const std::int32_t grow = std::min(window - p, kRingGrowth);
    if (grow > 0) {
      t = mx::concatenate({t, zero_rows(kv_heads, grow, head_dim)}, 2);
      w = p;
    }
  }
  // Past the last row the ring starts again at 0, where the oldest entry lies.
  const std::int32_t i = w == window ? 0 : w;
  return {write_rows(t, row, i), i};
}

std::pair<mx::array, mx::array> GemmaCache::append(const mx::array& k, const mx::array& v) {
  if (k.ndim() != 4 || k.shape(0) != 1 || k.shape(1) != kv_heads || k.shape(3) != head_dim ||
      k.dtype() != mx::bfloat16 || v.shape() != k.shape() || v.dtype() != mx::bfloat16) {
    throw std::invalid_argument("Invalid Gemma cache tensor");
  }
  const std::int32_t tokens = k.shape(2);
  check_fits(tokens);
  const std::int32_t p = position;
  std::optional<mx::array> out_k;
  std::optional<mx::array> out_v;
  if (full) {
    keys = write_full(keys, k);
    values = write_full(values, v);
    // Rows after the new tokens are zeros or leftovers of a rollback, so they are cut off.
    out_k = slice_rows(*keys, 0, p + tokens);
    out_v = slice_rows(*values, 0, p + tokens);
  } else if (tokens >= 2) {
    keys = extend_window(keys, k);
    values = extend_window(values, v);
    write = keys->shape(2);
    out_k = *keys;
    out_v = *values;
  } else {
    auto [nk, row] = write_ring(keys, k);
    // Both calls read the same `position` and `write`, so a key and its value land in the same
    // row; `write` may move only after both.
    auto [nv, row_v] = write_ring(values, v);
    (void)row_v;
    keys = nk;
    values = nv;
    write = row + 1;
    // Until the ring is full, the unused rows after the newest one are cut off. Later the whole
    // ring goes out in storage order, which need not be position order.
    if (p + 1 < window) {
      out_k = slice_rows(*keys, 0, p + 1);
      out_v = slice_rows(*values, 0, p + 1);
    } else {
      out_k = *keys;
      out_v = *values;
    }
  }
  position = p + tokens;
  last_append = tokens;
  return {*out_k, *out_v};
}

void GemmaCache::rollback(std::int32_t a, std::int32_t b) {
  if (a < 0 || a >= b || b < 2 || b > 8 || b != last_append || b > position || (!full && b > write)) {
    throw std::invalid_argument("Invalid Gemma speculative rollback");
  }
  // With b = 4 and a = 1, r is 2 and two of the four tokens stay. The arrays are untouched; later
  // appends overwrite or cut off the dropped rows.
  const std::int32_t r = b - a - 1;
  position -= r;
  if (!full) write -= r;
  // b is at least 2, so a second rollback fails until another append has run.
  last_append = 0;
}

std::pair<mx::array, mx::array> GemmaCache::handoff() const {
  if (!keys || !values || position <= 0) throw std::logic_error("Empty Gemma cache handoff");
  return {ordered(*keys), ordered(*values)};
}

std::pair<mx::array, mx::array> GemmaCache::fallback_handoff() const {
  if (!keys || !values || position <= 0) throw std::logic_error("Empty fallback cache handoff");
  // Position order, also after the ring has turned: the fallback layout places
  // each entry by its position.
  return {ordered(*keys), ordered(*values)};
}

void GemmaCache::clear() {
  keys.reset();
  values.reset();
  position = 0;
  write = 0;
  last_append = 0;
}

}  // namespace quorin
