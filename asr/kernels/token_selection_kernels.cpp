// Greedy token selection: the tied output head scored block by block with the
// repetition penalty, then one id out of the block results; and the tied
// embedding's row of a chosen id, for the next step to start from.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/kernel_math.h"
#include "asr/kernels/qmv.h"
#include "asr/kernels/token_selection_kernels.h"
#include "platform/cpu_pool.h"

namespace quorin::asr {
namespace {

constexpr int kRowsPerBlock = 16;
constexpr std::size_t kBlocksPerTask = 4;
constexpr std::int32_t kNoId = std::numeric_limits<std::int32_t>::max();

// Higher score, or an equal score with a smaller id.
inline bool better(float score, std::int32_t id, float best_score, std::int32_t best_id) {
  return score > best_score || (score == best_score && id < best_id);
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
