/*
 * Runs attention and convolution kernels on raw float arrays, with most of the arithmetic handed
 * to BLAS through gemm. Each kernel checks ranks and dimensions first, then asks the output
 * callback for storage, sizes its scratch lists and computes. The two attention kernels share
 * mask_rows and add_mask but normalise differently: attention_tail lets NaN through, while the
 * decoder form turns such rows into zeros. Leading dimensions do much of the work, letting
 * interleaved heads or shifted time windows be read in place without copying.
 */
#include "tts/custom_ops.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorin::pocket {
namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// C := alpha * A * op(B) + beta * C, row-major; empty products leave C scaled by beta.
void gemm(bool transpose_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
          std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
  // With k at 0 the product is empty and only the beta scaling is left. A beta of 0 stores plain
  // zeros instead of multiplying, because 0 times a NaN or infinity already in c would give NaN.
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
    }
    return;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans, static_cast<int>(m),
              static_cast<int>(n), static_cast<int>(k), alpha, a, static_cast<int>(lda), b, static_cast<int>(ldb),
              beta, c, static_cast<int>(ldc));
}

// Where the mask row of query j and head h starts, by the mask's rank.
struct MaskRows {
  std::size_t rank = 0;
  std::int64_t m1 = 0, m2 = 0, m3 = 0;
  bool query_broadcast = false, head_broadcast = false;

  // Gives an index into the flat mask. A broadcast axis pins its index to 0, so all queries or
  // heads share one row. For a mask [1,8,4,10], query 2 of head 3 starts at (2 + 3 * 4) * 10 =
  // 140.
  std::int64_t offset(std::int64_t j, std::int64_t h) const {
    if (rank == 1) return 0;
    const std::int64_t jq = query_broadcast ? 0 : j;
    if (rank == 2) return jq * m1;
    const std::int64_t hh = head_broadcast ? 0 : h;
    return (jq + hh * m2) * m3;
  }
};

// The mask's layout for rows of W keys; its last row must lie inside it.
MaskRows mask_rows(const OpShape& mask, std::int64_t queries, std::int64_t heads, std::int64_t width,
                   const char* shape_error, const char* mismatch_error) {
  MaskRows rows;
  rows.rank = mask.rank;
  if (mask.rank == 2) {
    rows.m1 = mask[1];
    rows.query_broadcast = mask[0] == 1;
  } else if (mask.rank == 4) {
    rows.m2 = mask[2];
    rows.m3 = mask[3];
    rows.query_broadcast = mask[2] == 1;
    rows.head_broadcast = mask[1] == 1;
  } else if (mask.rank != 1) {
    fail(shape_error);
  }
  // Offsets do not fall as the query or head index grows, so testing the last row covers the
  // earlier ones. With a mask [1,8,4,10], 4 queries, 8 heads and width 10, the last row starts at
  // (3 + 7 * 4) * 10 = 310 and ends at 320, exactly the mask's count.
  if (queries > 0 && heads > 0) {
    const std::int64_t last = rows.offset(queries - 1, heads - 1);
    if (last < 0 || last + width > mask.count()) fail(mismatch_error);
  }
  return rows;
}

// The mask is additive and goes on before the softmax: 0 leaves a score alone and -inf gives that
// position a weight of zero.
void add_mask(float* row, const float* mask, std::int64_t width) {
  for (std::int64_t i = 0; i < width; ++i) row[i] += mask[i];
}

// A row whose entries are all -inf becomes NaN, as the plain formula gives.
void softmax(float* row, std::int64_t width) {
  // Subtracting the peak makes the largest exponent 0, so exp cannot overflow for finite scores. A
  // row of 1000 and 1000 becomes 1 and 1, then 0.5 each, where exp(1000) would be infinite in
  // float.
  float peak = -std::numeric_limits<float>::infinity();
  for (std::int64_t i = 0; i < width; ++i) peak = std::max(peak, row[i]);
  float sum = 0.0f;
  for (std::int64_t i = 0; i < width; ++i) {
    row[i] = std::exp(row[i] - peak);
    sum += row[i];
  }
  const float inverse = 1.0f / sum;
  for (std::int64_t i = 0; i < width; ++i) row[i] *= inverse;
}

// The decoder's form: rows that cannot be normalised become zeros.
void guarded_softmax(float* row, std::int64_t width) {
  float peak = -std::numeric_limits<float>::infinity();
  for (std::int64_t i = 0; i < width; ++i) peak = std::max(peak, row[i]);
  // Catches a row that is wholly -inf, as when the mask hides every slot, and a row that holds
  // +inf. Both would otherwise subtract infinity from itself and give NaN.
  if (!std::isfinite(peak)) {
    std::fill(row, row + width, 0.0f);
    return;
  }
  float sum = 0.0f;
  for (std::int64_t i = 0; i < width; ++i) {
    row[i] = std::exp(row[i] - peak);
    sum += row[i];
  }
  // A NaN score slips past the peak search, since std::max keeps the old peak when the comparison
  // is false, but it makes the sum NaN. Writing the test as !(sum > 0) catches that, where sum <=
  // 0 would not.
  if (!(sum > 0.0f) || !std::isfinite(sum)) {
    std::fill(row, row + width, 0.0f);
    return;
  }
  const float inverse = 1.0f / sum;
  for (std::int64_t i = 0; i < width; ++i) row[i] *= inverse;
}

bool same_dims(const OpShape& a, const OpShape& b) {
  if (a.rank != b.rank) return false;
  for (std::size_t i = 0; i < a.rank; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::int64_t OpShape::count() const {
  std::int64_t n = 1;
  for (std::size_t i = 0; i < rank; ++i) n *= dims[i];
  return n;
}

OpShape OpShape::of(std::span<const std::int64_t> dims, const char* rank_error) {
  if (dims.size() > 5) fail(rank_error);
  OpShape shape;
  shape.rank = dims.size();
  std::copy(dims.begin(), dims.end(), shape.dims.begin());
  return shape;
}

// Scores each query against the n cached keys and the Q new keys in one row of W = n + Q entries,
// so that mask and softmax see a single sequence. The cached part fills columns 0 to n - 1 and the
// new part starts at column n. Only the first n of the C cache positions are read.
void attention_tail(const OpInput<float>& q, const OpInput<float>& cache, const OpInput<float>& new_k,
                    const OpInput<float>& new_v, const OpInput<std::int64_t>& cache_len, const OpInput<float>& scale,
                    const OpInput<float>& mask, const OpOutput& output, OpScratch& scratch) {
  constexpr const char* kMismatch = "AttentionTail input shape mismatch";
  if (q.shape.rank != 4 || cache.shape.rank != 5 || new_k.shape.rank != 5) {
    fail("AttentionTail expects q [1,H,Q,D], state [2,1,C,H,D], new K/V [1,1,Q,H,D]");
  }
  const std::int64_t H = q.shape[1], Q = q.shape[2], D = q.shape[3], C = cache.shape[2];
  if (cache_len.count() < 1 || scale.count() < 1) fail(kMismatch);
  const std::int64_t n = cache_len.data[0];
  const float alpha = scale.data[0];
  if (q.shape[0] != 1 || cache.shape[0] != 2 || cache.shape[1] != 1 || cache.shape[3] != H || cache.shape[4] != D ||
      new_k.shape[0] != 1 || new_k.shape[1] != 1 || new_k.shape[2] != Q || new_k.shape[3] != H ||
      new_k.shape[4] != D || !same_dims(new_v.shape, new_k.shape) || n < 0 || n > C) {
    fail(kMismatch);
  }
  const std::int64_t W = n + Q;
  MaskRows rows;
  // When n and Q are both 0 there is no row to mask, so the mask's shape is not examined and the
  // default layout goes unused.
  if (W >= 1) rows = mask_rows(mask.shape, Q, H, W, "AttentionTail unsupported mask shape", kMismatch);

  const std::int64_t out_dims[3] = {1, Q, H * D};
  float* out = output(0, out_dims);
  const std::int64_t row = H * D;  // stride between positions in the cache and the new rows
  const float* keys = cache.data;
  // The cache's first dimension separates keys from values, so the values begin after C whole
  // positions of keys.
  const float* values = cache.data + C * row;

  // A single query of 64 dimensions is computed with plain loops of fixed length instead of BLAS
  // calls. Here W is n + 1, so the only position that is not below n is the new row.
  if (Q == 1 && D == 64) {
    scratch.a.resize(static_cast<std::size_t>(W * H));
    for (std::int64_t h = 0; h < H; ++h) {
      const float* qh = q.data + h * D;
      float* scores = scratch.a.data() + h * W;
      for (std::int64_t p = 0; p < W; ++p) {
        const float* key = p < n ? keys + p * row + h * D : new_k.data + h * D;
        float dot = 0.0f;
        for (int d = 0; d < 64; ++d) dot += qh[d] * key[d];
        scores[p] = alpha * dot;
      }
      add_mask(scores, mask.data + rows.offset(0, h), W);
      softmax(scores, W);
      float acc[64] = {};
      for (std::int64_t p = 0; p < W; ++p) {
        const float* value = p < n ? values + p * row + h * D : new_v.data + h * D;
        const float weight = scores[p];
        for (int d = 0; d < 64; ++d) acc[d] += weight * value[d];
      }
      std::copy(acc, acc + 64, out + h * D);
    }
    return;
  }

  scratch.a.resize(static_cast<std::size_t>(Q * W));
  float* scores = scratch.a.data();
  for (std::int64_t h = 0; h < H; ++h) {
    const float* qh = q.data + h * Q * D;
    // Positions hold all heads side by side, so one head's rows lie H * D floats apart. Starting
    // at h * D with that stride presents them as a dense matrix: with H = 8 and D = 64, head 3
    // starts at 192 and steps by 512.
    gemm(true, Q, n, D, alpha, qh, D, keys + h * D, row, 0.0f, scores, W);
    gemm(true, Q, Q, D, alpha, qh, D, new_k.data + h * D, row, 0.0f, scores + n, W);
    for (std::int64_t j = 0; j < Q; ++j) {
      add_mask(scores + j * W, mask.data + rows.offset(j, h), W);
      softmax(scores + j * W, W);
    }
    gemm(false, Q, D, n, 1.0f, scores, W, values + h * D, row, 0.0f, out + h * D, row);
    // Adds the new rows' share to the cached share written by the call before. With n at 0 there
    // is no cached share, so beta 0 overwrites instead.
    gemm(false, Q, D, Q, 1.0f, scores + n, W, new_v.data + h * D, row, n > 0 ? 1.0f : 0.0f, out + h * D, row);
  }
}

// Attends as if the new rows had already been written into their cache slots, while reading the
// cache unchanged. Scores for replaced slots are overwritten before the softmax, and the output is
// corrected afterwards by the difference between new and old values. The slots within one head
// need to be distinct, because each new row applies its own correction.
void decoder_attention_tail(const OpInput<float>& q, const OpInput<float>& cache, const OpInput<float>& new_k,
                            const OpInput<float>& new_v, const OpInput<std::int64_t>& update_index,
                            const OpInput<float>& scale, const OpInput<float>& mask, const OpOutput& output,
                            OpScratch& scratch) {
  constexpr const char* kMismatch = "DecoderAttentionTail input shape mismatch";
  constexpr const char* kIndex = "DecoderAttentionTail update index out of range";
  if (q.shape.rank != 4 || new_k.shape.rank != 4 || new_v.shape.rank != 4 || update_index.shape.rank != 4 ||
      cache.shape.rank != 5) {
    fail("DecoderAttentionTail expects q/new K/V [1,H,Q,D], state [2,1,H,C,D]");
  }
  const std::int64_t H = q.shape[1], Q = q.shape[2], D = q.shape[3], C = cache.shape[3];
  if (q.shape[0] != 1 || cache.shape[0] != 2 || cache.shape[1] != 1 || cache.shape[2] != H || cache.shape[4] != D ||
      !same_dims(new_k.shape, q.shape) || !same_dims(new_v.shape, q.shape) ||
      !same_dims(update_index.shape, q.shape) || D < 1 || Q < 1 || C < 1 || scale.count() < 1) {
    fail(kMismatch);
  }
  const float alpha = scale.data[0];
  const MaskRows rows =
      mask_rows(mask.shape, Q, H, C, "DecoderAttentionTail unsupported mask shape", kMismatch);
  const std::int64_t out_dims[3] = {1, Q, H * D};
  float* out = output(0, out_dims);
  scratch.a.resize(static_cast<std::size_t>(Q * C));
  scratch.b.resize(static_cast<std::size_t>(Q * Q));
  float* scores = scratch.a.data();
  float* fresh = scratch.b.data();
  const std::int64_t row = H * D;

  for (std::int64_t h = 0; h < H; ++h) {
    const float* qh = q.data + h * Q * D;
    const float* keys = cache.data + h * C * D;
    // Here each head owns a contiguous block of C * D floats. The H key blocks come first, so the
    // value block of head h is block H + h.
    const float* values = cache.data + (H + h) * C * D;
    const float* kh = new_k.data + h * Q * D;
    const float* vh = new_v.data + h * Q * D;
    const std::int64_t* index = update_index.data + h * Q * D;
    gemm(true, Q, C, D, alpha, qh, D, keys, D, 0.0f, scores, C);
    gemm(true, Q, Q, D, alpha, qh, D, kh, D, 0.0f, fresh, Q);
    for (std::int64_t j = 0; j < Q; ++j) {
      float* s = scores + j * C;
      for (std::int64_t k = 0; k < Q; ++k) {
        // A new row replaces a whole slot, so only the first of its D index entries is read. The
        // range check has to come before the write into the score row.
        const std::int64_t slot = index[k * D];
        if (slot < 0 || slot >= C) fail(kIndex);
        s[slot] = fresh[j * Q + k];
      }
      // The mask is added after the overwrite, so it acts on the new scores as well, and its
      // columns stand for cache slots, not for positions in time.
      add_mask(s, mask.data + rows.offset(j, h), C);
      guarded_softmax(s, C);
    }
    gemm(false, Q, D, C, 1.0f, scores, C, values, D, 0.0f, out + h * D, row);
    // The product above weighted the old values, so each replaced slot still needs weight * (fresh
    // - old). With weight 0.25, old 2 and fresh 6, the product gave 0.5 and this adds 1, making
    // 1.5 = 0.25 * 6.
    for (std::int64_t j = 0; j < Q; ++j) {
      float* o = out + j * row + h * D;
      for (std::int64_t l = 0; l < Q; ++l) {
        const std::int64_t slot = index[l * D];
        if (slot < 0 || slot >= C) fail(kIndex);
        const float weight = scores[j * C + slot];
        const float* fresh_value = vh + l * D;
        const float* old_value = values + slot * D;
        for (std::int64_t d = 0; d < D; ++d) o[d] += weight * (fresh_value[d] - old_value[d]);
      }
    }
  }
}

void decoder_conv_transpose_overlap(const OpInput<float>& x, const OpInput<float>& w_now,
                                    const OpInput<float>& w_next, const OpInput<float>& bias,
                                    const OpInput<float>& state, const OpOutput& output, OpScratch& scratch) {
  if (x.shape.rank != 3 || w_now.shape.rank != 3 || w_next.shape.rank != 3 || state.shape.rank != 3 ||
      bias.shape.rank != 1) {
    fail("DecoderConvTransposeOverlap expects x [1,C,T], weights [S,C,O], bias [O], state [1,O,S]");
  }
  const std::int64_t Ci = x.shape[1], T = x.shape[2], S = w_now.shape[0], O = w_now.shape[2];
  if (x.shape[0] != 1 || w_now.shape[1] != Ci || !same_dims(w_next.shape, w_now.shape) || state.shape[0] != 1 ||
      state.shape[1] != O || state.shape[2] != S || bias.shape[0] != O || Ci < 1 || T < 1 || O < 1 || S < 1) {
    fail("DecoderConvTransposeOverlap input shape mismatch");
  }
  const std::int64_t y_dims[3] = {1, O, S * T};
  float* y = output(0, y_dims);
  const std::int64_t state_dims[3] = {1, O, S};
  float* new_state = output(1, state_dims);

  scratch.a.resize(static_cast<std::size_t>(T * Ci));
  scratch.b.resize(static_cast<std::size_t>(T * O));
  scratch.c.resize(static_cast<std::size_t>(T * O));
  float* xt = scratch.a.data();
  float* now = scratch.b.data();
  float* next = scratch.c.data();
  // Turns x from channels by time into time by channels, so that each tap below is one product of
  // T x Ci with Ci x O.
  for (std::int64_t c = 0; c < Ci; ++c) {
    for (std::int64_t t = 0; t < T; ++t) xt[t * Ci + c] = x.data[c * T + t];
  }
  // Each k fills every S-th output sample. Sample t * S + k sums the bias, the first-half tap of
  // frame t and the second-half tap of frame t - 1. With S = 2 and T = 3, k = 1 writes samples 1,
  // 3 and 5, and sample 3 joins frames 1 and 0.
  for (std::int64_t k = 0; k < S; ++k) {
    gemm(false, T, O, Ci, 1.0f, xt, Ci, w_now.data + k * Ci * O, O, 0.0f, now, O);
    gemm(false, T, O, Ci, 1.0f, xt, Ci, w_next.data + k * Ci * O, O, 0.0f, next, O);
    for (std::int64_t o = 0; o < O; ++o) {
      float* yo = y + o * S * T;
      yo[k] = bias.data[o] + now[o] + state.data[o * S + k];
      for (std::int64_t t = 1; t < T; ++t) yo[t * S + k] = bias.data[o] + now[t * O + o] + next[(t - 1) * O + o];
      // The last frame's second half has no following frame here, so it is carried over and takes
      // the place of next for frame 0 in the next call. It is stored without the bias, which is
      // added once, when the sample is completed.
      new_state[o * S + k] = next[(T - 1) * O + o];
    }
  }
}

void accel_conv(const OpInput<float>& x, const OpInput<float>& w, const OpInput<float>& bias, bool elu,
                const OpOutput& output, OpScratch& scratch) {
  if (x.shape.rank != 3 || w.shape.rank != 3 || bias.shape.rank != 1) {
    fail("AccelConv expects x [1,Cin,Tin], w [K,Cout,Cin], bias [Cout]");
  }
  const std::int64_t Cin = x.shape[1], Tin = x.shape[2], K = w.shape[0], Cout = w.shape[1];
  if (x.shape[0] != 1 || w.shape[2] != Cin || bias.shape[0] != Cout || Cin < 1 || Cout < 1 || K < 1 || Tin < K) {
    fail("AccelConv input shape mismatch");
  }
  const std::int64_t Tout = Tin - K + 1;
  const std::int64_t y_dims[3] = {1, Cout, Tout};
  float* y = output(0, y_dims);
  // The bias is laid down first because every product below runs with beta 1 and adds to y.
  for (std::int64_t o = 0; o < Cout; ++o) std::fill(y + o * Tout, y + (o + 1) * Tout, bias.data[o]);
  for (std::int64_t k = 0; k < K; ++k) {
    // Tap k multiplies x shifted by k samples; the stride stays Tin although only Tout columns are
    // used. With Tin = 5 and K = 3, Tout is 3 and k = 2 reads columns 2 to 4. Tin >= K, checked
    // above, keeps Tout at 1 or more.
    gemm(false, Cout, Tout, Cin, 1.0f, w.data + k * Cout * Cin, Cin, x.data + k, Tin, 1.0f, y, Tout);
  }
  if (!elu) return;
  const std::int64_t total = Cout * Tout;
  const float top = std::numeric_limits<float>::max();
  scratch.a.resize(static_cast<std::size_t>(total));
  float* negative = scratch.a.data();
  // Builds the ELU as max(v, 0) plus exp(min(v, 0)) - 1, of which at most one part is nonzero: 2
  // gives 2 + 0, and -1 gives 0 - 0.632. Infinities are clamped to the largest finite float, while
  // NaN fails every comparison and passes through.
  for (std::int64_t i = 0; i < total; ++i) {
    const float v = y[i];
    negative[i] = std::exp(v < -top ? -top : (v > 0.0f ? 0.0f : v)) - 1.0f;
    y[i] = (v < 0.0f ? 0.0f : (v > top ? top : v)) + negative[i];
  }
}

}  // namespace quorin::pocket
