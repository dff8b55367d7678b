// The Pocket model operators against plain loops written from their
// definitions: attention over cache and new rows, the decoder's slot
// attention, the overlapping transposed convolution and the valid convolution
// with ELU, with their shape, mask and index checks.
#include "tts/custom_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {

using quorin::pocket::OpInput;
using quorin::pocket::OpOutput;
using quorin::pocket::OpScratch;
using quorin::pocket::OpShape;

// A fixed seed makes a run repeatable, and giving operands different seeds keeps a mix-up of two
// of them visible. The distribution may differ between standard libraries, which does no harm
// because the expected values are computed from the same data.
std::vector<float> random(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

OpShape shape(std::vector<std::int64_t> dims) { return OpShape::of(dims, "rank"); }

// The OpInput only points into data, so the vector has to outlive the operator call. dims is not
// compared with data.size(), which lets the shape tests describe one buffer in several ways.
template <typename T>
OpInput<T> input(const std::vector<T>& data, std::vector<std::int64_t> dims) {
  return OpInput<T>{data.data(), shape(std::move(dims))};
}

// Collects outputs by index.
struct Outputs {
  // Map nodes do not move when another key is inserted, so the pointer handed out for output 0
  // stays valid after output 1 is requested.
  std::map<std::size_t, std::vector<float>> values;
  std::map<std::size_t, std::vector<std::int64_t>> dims;
  // The returned callable holds this, so the Outputs object must stay alive and in place while an
  // operator runs. Each call records the dims, sizes the storage from their product and returns
  // where to write.
  OpOutput sink() {
    return [this](std::size_t index, std::span<const std::int64_t> d) {
      dims[index].assign(d.begin(), d.end());
      std::int64_t n = 1;
      for (const auto x : d) n *= x;
      // A recognisable fill value: an element the operator leaves unwritten stays at -12345 and
      // fails the comparison instead of passing as a plausible zero.
      values[index].assign(static_cast<std::size_t>(n), -12345.0f);
      return values[index].data();
    };
  }
};

// Returns the message of a runtime_error, or a fixed text when nothing is thrown, so a check that
// does not fire fails with a readable difference.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// An expected NaN must be met by a NaN, which needs its own branch because a NaN fails the near
// comparison. The size check ends only this helper, not the calling test, and keeps the loop
// inside both vectors.
void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tolerance) << i;
    }
  }
}

// Softmax from its definition; `guarded` gives zeros where the row cannot be normalised.
std::vector<double> softmax(std::vector<double> row, bool guarded) {
  // Subtracting the peak keeps each exponent at or below 0, so exp cannot overflow. In a row of
  // only -inf the peak is -inf too, and -inf minus -inf is NaN: unguarded, the whole row turns
  // NaN; guarded, it is replaced by zeros.
  double peak = -std::numeric_limits<double>::infinity();
  for (double x : row) peak = std::max(peak, x);
  if (guarded && !std::isfinite(peak)) return std::vector<double>(row.size(), 0.0);
  double sum = 0.0;
  for (double& x : row) {
    x = std::exp(x - peak);
    sum += x;
  }
  // With a finite peak the sum contains exp(0) = 1, so this catches a NaN score: std::max(peak, x)
  // skips it, but it still spoils the sum.
  if (guarded && !(sum > 0.0 && std::isfinite(sum))) return std::vector<double>(row.size(), 0.0);
  for (double& x : row) x /= sum;
  return row;
}

struct MaskCase {
  std::vector<std::int64_t> dims;  // empty: rank 1 of W zeros
  bool mask_last_row = false;      // -inf over the last query's whole row
};

// The mask value added to score (j, h, p) by the rank rules.
float mask_at(const std::vector<float>& mask, const std::vector<std::int64_t>& dims, std::int64_t j, std::int64_t h,
              std::int64_t p) {
  if (dims.size() == 1) return mask[p];
  if (dims.size() == 2) return mask[(dims[0] == 1 ? 0 : j) * dims[1] + p];
  // A dimension of 1 is broadcast by pinning its index to 0. With dims {1, 2, 3, 6}, head 1, query
  // 2 and position 4 read element (2 + 1 * 3) * 6 + 4 = 34.
  const std::int64_t jq = dims[2] == 1 ? 0 : j, hh = dims[1] == 1 ? 0 : h;
  return mask[(jq + hh * dims[2]) * dims[3] + p];
}

// One attention setup: the first n of C cache rows are in use and Q new rows follow them, so the
// scores have W = n + Q columns.
struct AttentionRow {
  const char* name;
  std::int64_t H, Q, D, C, n;
  std::vector<std::int64_t> mask_dims;  // in terms of W: -1 stands for W
};

// Takes dims by value, so the table row keeps its -1. The width passed in differs: W for attention
// over cache plus new rows, C for the decoder.
std::vector<std::int64_t> resolve(std::vector<std::int64_t> dims, std::int64_t width) {
  for (auto& d : dims) {
    if (d == -1) d = width;
  }
  return dims;
}

std::vector<float> mask_values(const std::vector<std::int64_t>& dims, unsigned seed) {
  std::int64_t n = 1;
  for (auto d : dims) n *= d;
  auto m = random(static_cast<std::size_t>(n), seed, 0.5f);
  // The step of 7 moves the blocked column from row to row. For dims {4, 6} it hits elements 0, 7,
  // 14 and 21, which are columns 0, 1, 2 and 3; the callers then reopen column 0 in each row.
  for (std::size_t i = 0; i < m.size(); i += 7) m[i] = -std::numeric_limits<float>::infinity();
  return m;
}

TEST(PocketOperators, AttentionTailMatchesPlainAttention) {
  const std::vector<AttentionRow> rows = {
      {"general_mask_rank_1", 2, 3, 8, 10, 4, {-1}},
      {"no_cached_positions", 2, 3, 8, 10, 0, {-1}},
      {"full_cache", 2, 2, 8, 6, 6, {-1}},
      {"mask_rank_2_per_query", 3, 4, 4, 5, 2, {4, -1}},
      {"mask_rank_2_broadcast", 3, 4, 4, 5, 2, {1, -1}},
      {"mask_rank_4_per_head_and_query", 2, 3, 8, 7, 3, {1, 2, 3, -1}},
      {"mask_rank_4_broadcast_heads", 2, 3, 8, 7, 3, {1, 1, 3, -1}},
      {"fast_path_one_query_d64", 4, 1, 64, 12, 9, {-1}},
      {"fast_path_no_cache", 2, 1, 64, 12, 0, {1, 2, 1, -1}},
  };
  for (const AttentionRow& row : rows) {
    SCOPED_TRACE(row.name);
    // W may exceed the capacity: with a full cache of 6 and 2 new rows it is 8, since new rows are
    // read beside the cache and need no slot in it.
    const std::int64_t H = row.H, Q = row.Q, D = row.D, C = row.C, n = row.n, W = n + Q;
    const auto q = random(H * Q * D, 1);
    auto cache = random(2 * C * H * D, 2);
    const auto nk = random(Q * H * D, 3), nv = random(Q * H * D, 4);
    const std::vector<std::int64_t> len = {n};
    const std::vector<float> scale = {0.35f};
    const auto mdims = resolve(row.mask_dims, W);
    auto mask = mask_values(mdims, 5);
    // Keep at least one finite entry per row so every row normalises.
    for (std::size_t i = 0; i < mask.size(); i += static_cast<std::size_t>(W)) mask[i] = 0.0f;

    Outputs out;
    OpScratch scratch;
    quorin::pocket::attention_tail(input(q, {1, H, Q, D}), input(cache, {2, 1, C, H, D}),
                                   input(nk, {1, 1, Q, H, D}), input(nv, {1, 1, Q, H, D}), input(len, {1}),
                                   input(scale, {1}), input(mask, mdims), out.sink(), scratch);
    EXPECT_EQ(out.dims[0], (std::vector<std::int64_t>{1, Q, H * D}));

    std::vector<double> want(static_cast<std::size_t>(Q * H * D));
    for (std::int64_t h = 0; h < H; ++h) {
      for (std::int64_t j = 0; j < Q; ++j) {
        std::vector<double> s(static_cast<std::size_t>(W));
        for (std::int64_t p = 0; p < W; ++p) {
          double dot = 0;
          for (std::int64_t d = 0; d < D; ++d) {
            // The cache is laid out [2,1,C,H,D], keys in half 0 and values in half 1, which the
            // written-out 0 * C and 1 * C select. A position p below n reads the cache; with n =
            // 4, p = 5 reads new row 1.
            const float key = p < n ? cache[((0 * C + p) * H + h) * D + d] : nk[((p - n) * H + h) * D + d];
            dot += q[(h * Q + j) * D + d] * key;
          }
          s[p] = 0.35 * dot + mask_at(mask, mdims, j, h, p);
        }
        // Unguarded, as the operator gives NaN for a fully blocked row; the mask above keeps that
        // from happening here.
        s = softmax(s, false);
        for (std::int64_t d = 0; d < D; ++d) {
          double acc = 0;
          for (std::int64_t p = 0; p < W; ++p) {
            const float value = p < n ? cache[((1 * C + p) * H + h) * D + d] : nv[((p - n) * H + h) * D + d];
            acc += s[p] * value;
          }
          want[(j * H + h) * D + d] = acc;
        }
      }
    }
    expect_near_all(out.values[0], want, 1e-4);
  }
}

TEST(PocketOperators, AttentionRowsMaskedEverywhere) {
  // AttentionTail gives NaN for such a row, the decoder's operator zeros.
  const std::int64_t H = 1, Q = 2, D = 4, C = 3, n = 1, W = n + Q;
  const auto q = random(H * Q * D, 1), cache = random(2 * C * H * D, 2);
  const auto nk = random(Q * H * D, 3), nv = random(Q * H * D, 4);
  const std::vector<std::int64_t> len = {n};
  const std::vector<float> scale = {1.0f};
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> mask(Q * W, 0.0f);
  // Row 1 of the mask starts at offset W, so only query 1 is blocked and query 0 remains as a
  // control.
  for (std::int64_t p = 0; p < W; ++p) mask[W + p] = -inf;
  Outputs out;
  OpScratch scratch;
  quorin::pocket::attention_tail(input(q, {1, H, Q, D}), input(cache, {2, 1, C, H, D}), input(nk, {1, 1, Q, H, D}),
                                 input(nv, {1, 1, Q, H, D}), input(len, {1}), input(scale, {1}),
                                 input(mask, {Q, W}), out.sink(), scratch);
  for (std::int64_t d = 0; d < D; ++d) {
    EXPECT_FALSE(std::isnan(out.values[0][d]));
    EXPECT_TRUE(std::isnan(out.values[0][D + d]));
  }

  // This mask is C wide instead of W, because the decoder's new rows take over cache slots and add
  // no columns.
  std::vector<float> dmask(Q * C, 0.0f);
  for (std::int64_t c = 0; c < C; ++c) dmask[C + c] = -inf;
  const auto dcache = random(2 * H * C * D, 6);
  std::vector<std::int64_t> index(H * Q * D, 0);
  // The slot of query 1 sits at the first element of its D-long stretch, so with one head index[D]
  // sends it to slot 2 while query 0 takes slot 0.
  index[D] = 2;
  Outputs dout;
  quorin::pocket::decoder_attention_tail(input(q, {1, H, Q, D}), input(dcache, {2, 1, H, C, D}),
                                         input(nk, {1, H, Q, D}), input(nv, {1, H, Q, D}), input(index, {1, H, Q, D}),
                                         input(scale, {1}), input(dmask, {Q, C}), dout.sink(), scratch);
  for (std::int64_t d = 0; d < D; ++d) {
    EXPECT_FALSE(std::isnan(dout.values[0][d]));
    EXPECT_EQ(dout.values[0][D + d], 0.0f);
  }
}

// No cache length here: the decoder attends over all C slots, and blocking some of them is left to
// the mask.
struct DecoderRow {
  const char* name;
  std::int64_t H, Q, D, C;
  std::vector<std::int64_t> mask_dims;  // -1 stands for C
};

TEST(PocketOperators, DecoderAttentionTailEqualsAttentionOverTheUpdatedCache) {
  const std::vector<DecoderRow> rows = {
      {"one_query", 2, 1, 8, 6, {-1}},
      {"several_queries", 3, 3, 4, 9, {3, -1}},
      {"mask_rank_4", 2, 2, 8, 5, {1, 2, 2, -1}},
      {"head_size_64", 2, 2, 64, 16, {1, 1, 1, -1}},
  };
  for (const DecoderRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t H = row.H, Q = row.Q, D = row.D, C = row.C;
    const auto q = random(H * Q * D, 11), cache = random(2 * H * C * D, 12);
    const auto nk = random(H * Q * D, 13), nv = random(H * Q * D, 14);
    // The fill of -7 is out of range, so an operator that checked another element would throw and
    // fail the test.
    std::vector<std::int64_t> index(H * Q * D, -7);  // only [0,h,k,0] is read
    for (std::int64_t h = 0; h < H; ++h) {
      // The modulo wraps slots past the end: with C = 9, head 1 gets 3, 6 and 0. Within a head the
      // slots are distinct, so the order of writing does not affect the reference.
      for (std::int64_t k = 0; k < Q; ++k) index[(h * Q + k) * D] = (h * 2 + k * 3 + 1) % C;  // distinct per head
    }
    const std::vector<float> scale = {0.2f};
    const auto mdims = resolve(row.mask_dims, C);
    auto mask = mask_values(mdims, 15);
    for (std::size_t i = 0; i < mask.size(); i += static_cast<std::size_t>(C)) mask[i] = 0.0f;
    const auto cache_before = cache;

    Outputs out;
    OpScratch scratch;
    quorin::pocket::decoder_attention_tail(input(q, {1, H, Q, D}), input(cache, {2, 1, H, C, D}),
                                           input(nk, {1, H, Q, D}), input(nv, {1, H, Q, D}),
                                           input(index, {1, H, Q, D}), input(scale, {1}), input(mask, mdims),
                                           out.sink(), scratch);
    EXPECT_EQ(cache, cache_before) << "the cache input is never written";

    // The reference does what the operator must only appear to do: it writes the new keys and
    // values into a copy of the cache, then attends over that copy.
    std::vector<float> updated = cache;
    for (std::int64_t h = 0; h < H; ++h) {
      for (std::int64_t k = 0; k < Q; ++k) {
        const std::int64_t slot = index[(h * Q + k) * D];
        for (std::int64_t d = 0; d < D; ++d) {
          // Here the head index comes before the slot, [2,1,H,C,D], the reverse of the layout used
          // by attention_tail.
          updated[((0 * H + h) * C + slot) * D + d] = nk[(h * Q + k) * D + d];
          updated[((1 * H + h) * C + slot) * D + d] = nv[(h * Q + k) * D + d];
        }
      }
    }
    std::vector<double> want(static_cast<std::size_t>(Q * H * D));
    for (std::int64_t h = 0; h < H; ++h) {
      for (std::int64_t j = 0; j < Q; ++j) {
        std::vector<double> s(static_cast<std::size_t>(C));
        for (std::int64_t c = 0; c < C; ++c) {
          double dot = 0;
          for (std::int64_t d = 0; d < D; ++d) dot += q[(h * Q + j) * D + d] * updated[((0 * H + h) * C + c) * D + d];
          s[c] = 0.2 * dot + mask_at(mask, mdims, j, h, c);
        }
        // Guarded, because this operator answers zeros for a row that cannot be normalised.
        s = softmax(s, true);
        for (std::int64_t d = 0; d < D; ++d) {
          double acc = 0;
          for (std::int64_t c = 0; c < C; ++c) acc += s[c] * updated[((1 * H + h) * C + c) * D + d];
          want[(j * H + h) * D + d] = acc;
        }
      }
    }
    expect_near_all(out.values[0], want, 1e-4);
  }
}

struct ErrorRow {
  const char* name;
  std::function<void()> run;
  const char* message;
};

TEST(PocketOperators, AttentionShapeMaskAndIndexChecks) {
  // With H = 2 and C = 5 the two cache layouts have different dims but the same 80 elements, so
  // swapping them can be noticed only by comparing dims.
  const std::int64_t H = 2, Q = 1, D = 4, C = 5;
  const auto q = random(H * Q * D, 1), cache = random(2 * C * H * D, 2);
  const auto nk = random(Q * H * D, 3), nv = random(Q * H * D, 4);
  const std::vector<float> scale = {1.0f};
  const std::vector<float> mask(64, 0.0f);
  OpScratch scratch;
  Outputs out;
  // Varies the length and three of the shapes and keeps the rest valid. The mask width has to
  // follow n + Q: for a length of C + 1 it is C + 2, so the length itself causes the error and not
  // the mask.
  const auto tail = [&](std::int64_t n, std::vector<std::int64_t> qd, std::vector<std::int64_t> md,
                        std::vector<std::int64_t> vd) {
    const std::vector<std::int64_t> len = {n};
    quorin::pocket::attention_tail(input(q, std::move(qd)), input(cache, {2, 1, C, H, D}), input(nk, {1, 1, Q, H, D}),
                                   input(nv, std::move(vd)), input(len, {1}), input(scale, {1}),
                                   input(mask, std::move(md)), out.sink(), scratch);
  };
  const std::vector<std::int64_t> index_ok(H * Q * D, 0);
  const auto decoder = [&](std::vector<std::int64_t> index, std::vector<std::int64_t> md,
                           std::vector<std::int64_t> cd) {
    quorin::pocket::decoder_attention_tail(input(q, {1, H, Q, D}), input(cache, std::move(cd)),
                                           input(nk, {1, H, Q, D}), input(nv, {1, H, Q, D}),
                                           input(index, {1, H, Q, D}), input(scale, {1}), input(mask, std::move(md)),
                                           out.sink(), scratch);
  };
  // Ranks up to five are accepted, the rank of the cache; seven dims exceed that while the shape
  // is built, before an operator is called.
  const std::vector<std::int64_t> seven(7, 1);
  const std::vector<ErrorRow> rows = {
      {"cache_len_above_capacity", [&] { tail(C + 1, {1, H, Q, D}, {C + 2}, {1, 1, Q, H, D}); },
       "AttentionTail input shape mismatch"},
      {"negative_cache_len", [&] { tail(-1, {1, H, Q, D}, {C}, {1, 1, Q, H, D}); },
       "AttentionTail input shape mismatch"},
      {"q_of_rank_3", [&] { tail(2, {H, Q, D}, {3}, {1, 1, Q, H, D}); },
       "AttentionTail expects q [1,H,Q,D], state [2,1,C,H,D], new K/V [1,1,Q,H,D]"},
      {"q_with_other_head_size", [&] { tail(2, {1, H, Q * 2, D / 2}, {4}, {1, 1, Q, H, D}); },
       "AttentionTail input shape mismatch"},
      {"new_v_of_another_shape", [&] { tail(2, {1, H, Q, D}, {3}, {1, 1, Q, H * D}); },
       "AttentionTail input shape mismatch"},
      {"mask_rank_3", [&] { tail(2, {1, H, Q, D}, {1, 1, 3}, {1, 1, Q, H, D}); }, "AttentionTail unsupported mask shape"},
      {"mask_too_short", [&] { tail(2, {1, H, Q, D}, {2}, {1, 1, Q, H, D}); }, "AttentionTail input shape mismatch"},
      {"rank_above_five", [&] { OpShape::of(seven, "AttentionTail unsupported rank"); },
       "AttentionTail unsupported rank"},
      {"update_index_at_capacity",
       [&] {
         auto index = index_ok;
         // With Q = 1, element D is the slot of head 1, so the check has to go beyond the first
         // head. C is the first slot past the end.
         index[D] = C;
         decoder(index, {C}, {2, 1, H, C, D});
       },
       "DecoderAttentionTail update index out of range"},
      {"negative_update_index",
       [&] {
         auto index = index_ok;
         index[0] = -1;
         decoder(index, {C}, {2, 1, H, C, D});
       },
       "DecoderAttentionTail update index out of range"},
      {"decoder_mask_rank_3", [&] { decoder(index_ok, {1, 1, C}, {2, 1, H, C, D}); },
       "DecoderAttentionTail unsupported mask shape"},
      {"decoder_cache_in_flow_layout", [&] { decoder(index_ok, {C}, {2, 1, C, H, D}); },
       "DecoderAttentionTail input shape mismatch"},
      {"decoder_cache_of_rank_4", [&] { decoder(index_ok, {C}, {2, H, C, D}); },
       "DecoderAttentionTail expects q/new K/V [1,H,Q,D], state [2,1,H,C,D]"},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of(row.run), row.message);
  }
}

// y[o, t*S + k] = bias + tap k of frame t + tap S + k of frame t - 1 (or the state).
std::vector<double> conv_transpose_reference(const std::vector<float>& x, const std::vector<float>& now,
                                             const std::vector<float>& next, const std::vector<float>& bias,
                                             const std::vector<float>& state, std::int64_t Ci, std::int64_t T,
                                             std::int64_t S, std::int64_t O, std::vector<double>* new_state) {
  std::vector<double> y(static_cast<std::size_t>(O * S * T));
  for (std::int64_t o = 0; o < O; ++o) {
    for (std::int64_t t = 0; t < T; ++t) {
      for (std::int64_t k = 0; k < S; ++k) {
        double v = bias[o];
        for (std::int64_t c = 0; c < Ci; ++c) v += x[c * T + t] * now[(k * Ci + c) * O + o];
        // The first frame has no predecessor in this call, so its overlap comes from the state
        // left by the previous call.
        if (t == 0) {
          v += state[o * S + k];
        } else {
          for (std::int64_t c = 0; c < Ci; ++c) v += x[c * T + t - 1] * next[(k * Ci + c) * O + o];
        }
        // Output column of tap k in frame t: with S = 3, frame 1 and tap 2 land in column 5.
        y[o * S * T + t * S + k] = v;
      }
    }
  }
  // The new state is the overlap of the last frame without the bias. The next call adds the bias
  // itself, so including it here would count it twice.
  new_state->assign(static_cast<std::size_t>(O * S), 0.0);
  for (std::int64_t o = 0; o < O; ++o) {
    for (std::int64_t k = 0; k < S; ++k) {
      double v = 0;
      for (std::int64_t c = 0; c < Ci; ++c) v += x[c * T + T - 1] * next[(k * Ci + c) * O + o];
      (*new_state)[o * S + k] = v;
    }
  }
  return y;
}

TEST(PocketOperators, ConvTransposeCarriesItsOverlap) {
  struct Row {
    const char* name;
    std::int64_t Ci, T, S, O;
  };
  for (const Row& row : {Row{"one_frame", 3, 1, 2, 4}, Row{"several_frames", 5, 6, 3, 2}, Row{"wide", 16, 4, 8, 12}}) {
    SCOPED_TRACE(row.name);
    const auto x = random(row.Ci * row.T, 21), now = random(row.S * row.Ci * row.O, 22);
    const auto next = random(row.S * row.Ci * row.O, 23), bias = random(row.O, 24), state = random(row.O * row.S, 25);
    Outputs out;
    OpScratch scratch;
    quorin::pocket::decoder_conv_transpose_overlap(
        input(x, {1, row.Ci, row.T}), input(now, {row.S, row.Ci, row.O}), input(next, {row.S, row.Ci, row.O}),
        input(bias, {row.O}), input(state, {1, row.O, row.S}), out.sink(), scratch);
    std::vector<double> want_state;
    const auto want = conv_transpose_reference(x, now, next, bias, state, row.Ci, row.T, row.S, row.O, &want_state);
    EXPECT_EQ(out.dims[0], (std::vector<std::int64_t>{1, row.O, row.S * row.T}));
    EXPECT_EQ(out.dims[1], (std::vector<std::int64_t>{1, row.O, row.S}));
    expect_near_all(out.values[0], want, 1e-4);
    expect_near_all(out.values[1], want_state, 1e-4);
  }

  // Frame by frame with the carried state equals both frames at once.
  const std::int64_t Ci = 4, S = 3, O = 5;
  const auto x = random(Ci * 2, 31), now = random(S * Ci * O, 32), next = random(S * Ci * O, 33);
  const auto bias = random(O, 34), state = random(O * S, 35);
  OpScratch scratch;
  Outputs whole;
  quorin::pocket::decoder_conv_transpose_overlap(input(x, {1, Ci, 2}), input(now, {S, Ci, O}), input(next, {S, Ci, O}),
                                                 input(bias, {O}), input(state, {1, O, S}), whole.sink(), scratch);
  std::vector<float> x0(Ci), x1(Ci);
  for (std::int64_t c = 0; c < Ci; ++c) {
    // x is stored channel by channel, so the two frames alternate: frame 0 in the even elements
    // and frame 1 in the odd ones.
    x0[c] = x[c * 2];
    x1[c] = x[c * 2 + 1];
  }
  Outputs first, second;
  quorin::pocket::decoder_conv_transpose_overlap(input(x0, {1, Ci, 1}), input(now, {S, Ci, O}),
                                                 input(next, {S, Ci, O}), input(bias, {O}), input(state, {1, O, S}),
                                                 first.sink(), scratch);
  // The order matters: this call reads the state written by the one before, so first must be
  // filled by now and kept until this returns.
  quorin::pocket::decoder_conv_transpose_overlap(input(x1, {1, Ci, 1}), input(now, {S, Ci, O}),
                                                 input(next, {S, Ci, O}), input(bias, {O}),
                                                 input(first.values[1], {1, O, S}), second.sink(), scratch);
  for (std::int64_t o = 0; o < O; ++o) {
    for (std::int64_t k = 0; k < S; ++k) {
      // A row of the joint output has 2 * S elements. For o = 1 and S = 3, elements 6 to 8 come
      // from frame 0 and 9 to 11 from frame 1.
      EXPECT_NEAR(whole.values[0][o * 2 * S + k], first.values[0][o * S + k], 1e-5);
      EXPECT_NEAR(whole.values[0][o * 2 * S + S + k], second.values[0][o * S + k], 1e-5);
    }
  }
  for (std::int64_t i = 0; i < O * S; ++i) EXPECT_NEAR(whole.values[1][i], second.values[1][i], 1e-5);
}

TEST(PocketOperators, ValidConvolutionWithAndWithoutElu) {
  struct Row {
    const char* name;
    std::int64_t Cin, Tin, K, Cout;
    bool elu;
  };
  for (const Row& row : {Row{"one_column", 3, 4, 4, 2, false}, Row{"long", 6, 40, 3, 5, false},
                         Row{"elu", 6, 40, 3, 5, true}, Row{"pointwise_elu", 8, 7, 1, 8, true}}) {
    SCOPED_TRACE(row.name);
    const auto x = random(row.Cin * row.Tin, 41), w = random(row.K * row.Cout * row.Cin, 42);
    const auto bias = random(row.Cout, 43);
    Outputs out;
    OpScratch scratch;
    quorin::pocket::accel_conv(input(x, {1, row.Cin, row.Tin}), input(w, {row.K, row.Cout, row.Cin}),
                               input(bias, {row.Cout}), row.elu, out.sink(), scratch);
    // Without padding the kernel fits in Tin - K + 1 places: 40 - 3 + 1 = 38 for the long row, and
    // a single column when the kernel is as long as the input.
    const std::int64_t Tout = row.Tin - row.K + 1;
    EXPECT_EQ(out.dims[0], (std::vector<std::int64_t>{1, row.Cout, Tout}));
    std::vector<double> want(static_cast<std::size_t>(row.Cout * Tout));
    for (std::int64_t o = 0; o < row.Cout; ++o) {
      for (std::int64_t t = 0; t < Tout; ++t) {
        double v = bias[o];
        for (std::int64_t k = 0; k < row.K; ++k) {
          // The kernel is not flipped: tap k reads column t + k. Since t stays below Tout, the
          // index reaches Tin - 1 at most.
          for (std::int64_t c = 0; c < row.Cin; ++c) v += w[(k * row.Cout + o) * row.Cin + c] * x[c * row.Tin + t + k];
        }
        want[o * Tout + t] = row.elu && v < 0 ? std::exp(v) - 1.0 : v;
      }
    }
    expect_near_all(out.values[0], want, 1e-4);
  }

  // A result of -1 becomes exp(-1) - 1, one of 2.5 stays.
  const std::vector<float> x = {1.0f}, w = {1.0f, 1.0f}, bias = {-2.0f, 1.5f};
  Outputs out;
  OpScratch scratch;
  quorin::pocket::accel_conv(input(x, {1, 1, 1}), input(w, {1, 2, 1}), input(bias, {2}), true, out.sink(), scratch);
  EXPECT_NEAR(out.values[0][0], std::exp(-1.0) - 1.0, 1e-6);
  EXPECT_FLOAT_EQ(out.values[0][1], 2.5f);
}

TEST(PocketOperators, ConvolutionShapeChecks) {
  const auto data = random(256, 1);
  Outputs out;
  OpScratch scratch;
  // The valid call would be x {1,2,8}, w {3,4,2} and bias {4}; each AccelConv row changes one of
  // them. In the first, 2 - 3 + 1 leaves no output column.
  const auto conv = [&](std::vector<std::int64_t> xd, std::vector<std::int64_t> wd, std::vector<std::int64_t> bd) {
    quorin::pocket::accel_conv(input(data, std::move(xd)), input(data, std::move(wd)), input(data, std::move(bd)),
                               false, out.sink(), scratch);
  };
  // wd serves as the shape of both weight tensors, so it is copied; moving it into one would leave
  // the other with an empty vector.
  const auto convt = [&](std::vector<std::int64_t> xd, std::vector<std::int64_t> wd, std::vector<std::int64_t> sd) {
    quorin::pocket::decoder_conv_transpose_overlap(input(data, std::move(xd)), input(data, wd), input(data, wd),
                                                   input(data, {4}), input(data, std::move(sd)), out.sink(), scratch);
  };
  const std::vector<ErrorRow> rows = {
      {"input_shorter_than_kernel", [&] { conv({1, 2, 2}, {3, 4, 2}, {4}); }, "AccelConv input shape mismatch"},
      {"channels_disagree", [&] { conv({1, 3, 8}, {3, 4, 2}, {4}); }, "AccelConv input shape mismatch"},
      {"bias_of_rank_2", [&] { conv({1, 2, 8}, {3, 4, 2}, {1, 4}); },
       "AccelConv expects x [1,Cin,Tin], w [K,Cout,Cin], bias [Cout]"},
      {"batch_of_two", [&] { conv({2, 2, 8}, {3, 4, 2}, {4}); }, "AccelConv input shape mismatch"},
      {"transpose_state_of_other_stride", [&] { convt({1, 2, 3}, {2, 2, 4}, {1, 4, 3}); },
       "DecoderConvTransposeOverlap input shape mismatch"},
      {"transpose_without_frames", [&] { convt({1, 2, 0}, {2, 2, 4}, {1, 4, 2}); },
       "DecoderConvTransposeOverlap input shape mismatch"},
      {"transpose_x_of_rank_2", [&] { convt({2, 3}, {2, 2, 4}, {1, 4, 2}); },
       "DecoderConvTransposeOverlap expects x [1,C,T], weights [S,C,O], bias [O], state [1,O,S]"},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of(row.run), row.message);
  }
}

}  // namespace
