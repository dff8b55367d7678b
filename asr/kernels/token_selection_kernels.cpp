// Greedy token selection: the tied output head scored block by block with the
// repetition penalty, then one id out of the block results; and the tied
// embedding's row of a chosen id, for the next step to start from.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/kernel_math.h"
#include "asr/kernels/qmv.h"
#include "asr/kernels/token_selection_kernels.h"
#include "asr/kernels/vector_math.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace {

constexpr int kRowsPerBlock = 16;
constexpr std::size_t kBlocksPerTask = 4;
constexpr std::int32_t kNoId = std::numeric_limits<std::int32_t>::max();

// Higher score, or an equal score with a smaller id.
inline bool better(float score, std::int32_t id, float best_score, std::int32_t best_id) {
  return score > best_score || (score == best_score && id < best_id);
}

// A block's sixteen bfloat16 logits on AVX-512: rounded, the penalized lanes
// penalized, then the first lane of the highest, as the scalar loop below picks
// it (a NaN never wins; equal scores go to the smaller id). False where none of
// the `valid` lanes can win. Scalar, the block's choice was a tenth of the head
// beside its product on two threads. GCC 12 takes the narrowing intrinsic's
// undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) bool block_best_avx512(const float* scores, std::uint32_t penalized, int valid,
                                                        float penalty, float* best, int* lane) {
  alignas(32) bf16 rounded[kRowsPerBlock];
  platform::store16(rounded, _mm512_loadu_ps(scores));
  __m512 s = platform::load16(rounded);
  const __m512 factor = _mm512_set1_ps(penalty);
  const __mmask16 penalize = static_cast<__mmask16>(penalized);
  const __mmask16 negative = _mm512_cmp_ps_mask(s, _mm512_setzero_ps(), _CMP_LT_OQ);
  s = _mm512_mask_mul_ps(s, penalize & negative, s, factor);
  s = _mm512_mask_div_ps(s, penalize & static_cast<__mmask16>(~negative), s, factor);
  const __mmask16 candidates =
      _mm512_cmp_ps_mask(s, s, _CMP_ORD_Q) & static_cast<__mmask16>((1u << valid) - 1);
  if (candidates == 0) return false;
  const float top = _mm512_mask_reduce_max_ps(candidates, s);
  const __mmask16 at = _mm512_mask_cmp_ps_mask(candidates, s, _mm512_set1_ps(top), _CMP_EQ_OQ);
  *lane = __builtin_ctz(at);
  alignas(64) float values[kRowsPerBlock];
  _mm512_store_ps(values, s);
  *best = values[*lane];
  return true;
}
#pragma GCC diagnostic pop

// Lanes of a block's half h whose bits in `mask` are set, as a float mask.
__attribute__((target("avx2"))) inline __m256 half_lanes(std::uint32_t mask, int h) {
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i m = _mm256_set1_epi32(static_cast<int>(mask >> (8 * h) & 0xFF));
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(m, bits), bits));
}

// The same on AVX2, the block's two halves of eight lanes at once.
__attribute__((target("avx2,fma,f16c"))) bool block_best_avx2(const float* scores, std::uint32_t penalized, int valid,
                                                             float penalty, float* best, int* lane) {
  const __m256 factor = _mm256_set1_ps(penalty), lowest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 s[2], open[2];
  for (int h = 0; h < 2; ++h) {
    s[h] = round_bf16(_mm256_loadu_ps(scores + 8 * h));
    const __m256 penalize = half_lanes(penalized, h);
    const __m256 negative = _mm256_cmp_ps(s[h], _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 penalized_s = _mm256_blendv_ps(_mm256_div_ps(s[h], factor), _mm256_mul_ps(s[h], factor), negative);
    s[h] = _mm256_blendv_ps(s[h], penalized_s, penalize);
    open[h] = _mm256_and_ps(_mm256_cmp_ps(s[h], s[h], _CMP_ORD_Q), half_lanes((1u << valid) - 1, h));
  }
  const int candidates = _mm256_movemask_ps(open[0]) | _mm256_movemask_ps(open[1]) << 8;
  if (candidates == 0) return false;
  __m256 top = _mm256_max_ps(_mm256_blendv_ps(lowest, s[0], open[0]), _mm256_blendv_ps(lowest, s[1], open[1]));
  top = _mm256_max_ps(top, _mm256_permute2f128_ps(top, top, 1));
  top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, _MM_SHUFFLE(1, 0, 3, 2)));
  top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, _MM_SHUFFLE(2, 3, 0, 1)));
  const int at = (_mm256_movemask_ps(_mm256_cmp_ps(s[0], top, _CMP_EQ_OQ)) |
                  _mm256_movemask_ps(_mm256_cmp_ps(s[1], top, _CMP_EQ_OQ)) << 8) &
                 candidates;
  *lane = __builtin_ctz(static_cast<unsigned>(at));
  *best = _mm_cvtss_f32(_mm256_castps256_ps128(top));
  return true;
}

template <class T>
void lm_head_blocks(const KernelInvocation& call) {
  const std::size_t hidden = static_cast<std::size_t>(call.int_arg("HIDDEN_SIZE"));
  const std::int64_t vocab = call.int_arg("VOCAB_SIZE");
  const auto* codes = call.in<std::uint8_t>(0);
  const T* scales = call.in<T>(1);
  const T* biases = call.in<T>(2);
  const T* hidden_in = call.in<T>(3);
  const std::int32_t* ids = call.in<std::int32_t>(4);
  const float penalty = call.scalar_float(5);
  const std::int32_t count = call.scalar_int(6);
  float* block_scores = call.out<float>(0);
  std::int32_t* block_ids = call.out<std::int32_t>(1);
  const std::size_t blocks =
      static_cast<std::size_t>(std::get<1>(call.grid) / std::max(1, std::get<1>(call.threadgroup)));
  const std::size_t groups = hidden / kGroupSize;

  Scratch<float> x(hidden);
  for (std::size_t i = 0; i < hidden; ++i) x[i] = widen(hidden_in[i]);
  const QmvInput in = qmv_input(x.data(), hidden);
  // The history's ids as one bit each over the vocabulary, each set once however
  // often it occurs: looked up by every block instead of every block going over
  // the whole history (a step's 9,500 blocks by some 150 ids).
  std::vector<std::uint64_t> penalized_ids((blocks * kRowsPerBlock + 63) / 64, 0);
  for (std::int32_t j = 0; j < count; ++j) {
    if (ids[j] >= 0 && ids[j] < vocab) penalized_ids[static_cast<std::size_t>(ids[j]) / 64] |= 1ull << (ids[j] % 64);
  }

  // The widest vector form of the block's choice, if any.
  using BlockBest = bool (*)(const float*, std::uint32_t, int, float, float*, int*);
  const BlockBest block_best = platform::avx512_path() ? block_best_avx512
                               : platform::simd_path() ? block_best_avx2
                                                       : nullptr;
  // Four blocks a task, in pieces that shrink towards the end of the split: the
  // head is the largest product of a step, and a last piece of a 32nd of it would
  // keep the other threads waiting.
  const std::size_t tasks = (blocks + kBlocksPerTask - 1) / kBlocksPerTask;
  platform::CpuPool::shared().run(static_cast<int>(tasks), [&](int task) {
    const std::size_t begin = static_cast<std::size_t>(task) * kBlocksPerTask;
    const std::size_t end = std::min(blocks, begin + kBlocksPerTask);
    for (std::size_t b = begin; b < end; ++b) {
      float best = -std::numeric_limits<float>::infinity();
      std::int32_t best_id = kNoId;
      // The block's logits stay in a local array; none reach memory.
      float scores[kRowsPerBlock];
      const std::size_t first = b * kRowsPerBlock;
      const std::size_t last = std::min<std::size_t>(first + kRowsPerBlock, static_cast<std::size_t>(vocab));
      if (first < last) {
        qmv_range(codes + first * hidden, scales + first * groups, biases + first * groups, in, 0, last - first,
                  scores);
      }
      static_assert(64 % kRowsPerBlock == 0, "a block's bits lie in one word");
      const std::uint32_t penalized =
          static_cast<std::uint32_t>(penalized_ids[first / 64] >> (first % 64)) & ((1u << kRowsPerBlock) - 1);
      if constexpr (std::is_same_v<T, bf16>) {
        if (block_best) {
          int lane = 0;
          const int valid = first < last ? static_cast<int>(last - first) : 0;
          const bool found = valid > 0 && block_best(scores, penalized, valid, penalty, &best, &lane);
          block_scores[b] = best;
          block_ids[b] = found ? static_cast<std::int32_t>(first) + lane : kNoId;
          continue;
        }
      }
      for (int k = 0; k < kRowsPerBlock; ++k) {
        const std::int64_t id = static_cast<std::int64_t>(b) * kRowsPerBlock + k;
        float score = -std::numeric_limits<float>::infinity();
        std::int32_t sid = kNoId;
        if (id < vocab) {
          score = round_to<T>(scores[k]);
          if (penalized & (1u << k)) score = score < 0.0f ? score * penalty : score / penalty;
          sid = static_cast<std::int32_t>(id);
        }
        if (better(score, sid, best, best_id)) {
          best = score;
          best_id = sid;
        }
      }
      block_scores[b] = best;
      block_ids[b] = best_id;
    }
  });
}

// Dequantized as the framework does it: scale times code rounded to T, then the
// bias added and rounded again.
template <class T>
void embedding_rows(const KernelInvocation& call) {
  const std::size_t hidden = static_cast<std::size_t>(call.int_arg("HIDDEN_SIZE"));
  const std::int64_t vocab = call.int_arg("VOCAB_SIZE");
  const std::size_t groups = hidden / kGroupSize;
  const std::int32_t* ids = call.in<std::int32_t>(0);
  const auto* codes = call.in<std::uint8_t>(1);
  const T* scales = call.in<T>(2);
  const T* biases = call.in<T>(3);
  T* out = call.out<T>(0);
  for (std::size_t n = 0; n < call.input_sizes[0]; ++n) {
    T* row = out + n * hidden;
    const std::int64_t id = ids[n];
    // An id no argmax gives (its blocks all NaN) reads nothing past the table.
    if (id < 0 || id >= vocab) {
      std::fill(row, row + hidden, T(0.0f));
      continue;
    }
    const auto r = static_cast<std::size_t>(id);
    for (std::size_t g = 0; g < groups; ++g) {
      const float scale = widen(scales[r * groups + g]), bias = widen(biases[r * groups + g]);
      const std::uint8_t* c = codes + r * hidden + g * kGroupSize;
      for (std::size_t i = 0; i < kGroupSize; ++i) {
        row[g * kGroupSize + i] = T(round_to<T>(scale * static_cast<float>(c[i])) + bias);
      }
    }
  }
}

}  // namespace

void token_embedding_rows(const KernelInvocation& call) {
  with_out_type(call.dtype_arg("OUT_T"), [&](auto tag) { embedding_rows<decltype(tag)>(call); });
}

void lm_head_penalty_argmax_block(const KernelInvocation& call) {
  with_out_type(call.dtype_arg("OUT_T"), [&](auto tag) { lm_head_blocks<decltype(tag)>(call); });
}

void penalty_argmax_final(const KernelInvocation& call) {
  const int blocks = call.int_arg("NUM_BLOCKS");
  const float* scores = call.in<float>(0);
  const std::int32_t* ids = call.in<std::int32_t>(1);
  float best = -std::numeric_limits<float>::infinity();
  std::int32_t best_id = kNoId;
  for (int i = 0; i < blocks; ++i) {
    if (better(scores[i], ids[i], best, best_id)) {
      best = scores[i];
      best_id = ids[i];
    }
  }
  call.out<std::int32_t>(0)[0] = best_id;
}

}  // namespace quorin::asr
