/*
 * Checks the operands, then returns a lazy array whose primitive divides each row of x by its root
 * mean square and multiplies it by the weight. On evaluation BlockRmsNorm queues a task on its
 * stream, and that task splits the rows over the shared pool. Bfloat16 rows take the AVX2 path
 * when platform::simd_path() allows it, and other rows take the scalar template. A row's result
 * depends only on that row, the weight and eps, so ranges write separate parts of the output
 * without locking.
 */
#include "asr/kernels/block_norm.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "asr/kernels/kernel_math.h"
#include "asr/kernels/vector_math.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace {
namespace mx = mlx::core;

constexpr std::size_t kRowGrain = 4;

template <class T>
void norm_rows(const T* x, const T* weight, std::size_t width, std::size_t begin, std::size_t end, float eps,
               T* out) {
  std::vector<float> row(width);
  for (std::size_t r = begin; r < end; ++r) {
    float squares = 0.0f;
    for (std::size_t i = 0; i < width; ++i) {
      row[i] = widen(x[r * width + i]);
      squares += row[i] * row[i];
    }
    // For a row {3, 4} with eps 0, squares is 25, the mean 12.5 and inv about 0.283, giving 0.849
    // and 1.131 before rounding and weighting. A positive eps keeps inv finite for an all-zero
    // row.
    const float inv = 1.0f / std::sqrt(squares / static_cast<float>(width) + eps);
    for (std::size_t i = 0; i < width; ++i) out[r * width + i] = T(widen(weight[i]) * round_to<T>(row[i] * inv));
  }
}

// The same for bfloat16 rows, eight values a vector: each row's squares in four
// chains of eight lanes, then across them. With one chain of adds a row, each
// waiting on the one before, and every value widened and rounded on its own,
// the prefill took 3-8 % longer (alternated block by block, 8 and 2 threads).
__attribute__((target("avx2,fma,f16c"))) void norm_rows_avx2(const bf16* x, const bf16* weight, std::size_t width,
                                                            std::size_t begin, std::size_t end, float eps,
                                                            bf16* out) {
  for (std::size_t r = begin; r < end; ++r) {
    const bf16* row = x + r * width;
    bf16* to = out + r * width;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    std::size_t i = 0;
    // A width of 77 takes two steps of 32, one step of 8 and five single values.
    for (; i + 32 <= width; i += 32) {
      for (int j = 0; j < 4; ++j) {
        const __m256 v = platform::load8(row + i + 8 * j);
        acc[j] = _mm256_fmadd_ps(v, v, acc[j]);
      }
    }
    for (; i + 8 <= width; i += 8) {
      const __m256 v = platform::load8(row + i);
      acc[0] = _mm256_fmadd_ps(v, v, acc[0]);
    }
    // The lanes add up in another order than in norm_rows, so the last bits of squares can differ
    // between the two.
    float squares =
        platform::horizontal_sum(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
    for (; i < width; ++i) squares += widen(row[i]) * widen(row[i]);
    const float inv = 1.0f / std::sqrt(squares / static_cast<float>(width) + eps);
    const __m256 scale = _mm256_set1_ps(inv);
    i = 0;
    for (; i + 8 <= width; i += 8) {
      const __m256 normed = round_bf16(_mm256_mul_ps(platform::load8(row + i), scale));
      platform::store8(to + i, _mm256_mul_ps(platform::load8(weight + i), normed));
    }
    // The tail also rounds before the weight is applied, as the vector loop does.
    for (; i < width; ++i) to[i] = bf16(widen(weight[i]) * round_to<bf16>(widen(row[i]) * inv));
  }
}

class BlockRmsNorm : public platform::CpuPrimitive {
 public:
  BlockRmsNorm(mx::Stream stream, float eps) : platform::CpuPrimitive(stream), eps_(eps) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // eps is copied into the task, which therefore needs nothing from this primitive when it runs.
    platform::dispatch_cpu_task(stream(), inputs, out, [eps = eps_](const std::vector<mx::array>& in, mx::array& o) {
      const std::size_t width = in[1].size();
      // All leading axes fold into rows: x of [2, 3, 4] gives 24 / 4 = 6. An empty weight gives no
      // rows instead of a division by zero.
      const std::size_t rows = width == 0 ? 0 : in[0].size() / width;
      with_out_type(in[0].dtype(), [&](auto tag) {
        using T = decltype(tag);
        const T* x = in[0].data<T>();
        const T* w = in[1].data<T>();
        T* y = o.data<T>();
        platform::CpuPool::shared().run_ranges(rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
          if constexpr (std::is_same_v<T, bf16>) {
            // norm_rows_avx2 is built for AVX2, FMA and F16C, so the check has to come before the
            // call.
            if (platform::simd_path()) return norm_rows_avx2(x, w, width, begin, end, eps, y);
          }
          norm_rows(x, w, width, begin, end, eps, y);
        });
      });
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "DecoderBlockRmsNorm"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast is unchecked: other must already be known to be a BlockRmsNorm.
    return eps_ == static_cast<const BlockRmsNorm&>(other).eps_;
  }

 private:
  float eps_;
};

}  // namespace

mx::array block_rms_norm(const mx::array& x, const mx::array& weight, float eps) {
  const bool typed = x.dtype() == mx::bfloat16 || x.dtype() == mx::float16 || x.dtype() == mx::float32;
  // The rank tests come before shape(-1) and shape(0), which need an axis to read.
  if (!typed || x.ndim() < 1 || weight.ndim() != 1 || weight.dtype() != x.dtype() || weight.shape(0) != x.shape(-1)) {
    throw std::invalid_argument("invalid block norm operands");
  }
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  // The kernels index plain pointers by r * width + i, so both operands must be in row order.
  return mx::array(x.shape(), x.dtype(), std::make_shared<BlockRmsNorm>(stream, eps),
                   {platform::row_ordered(x, stream), platform::row_ordered(weight, stream)});
}

}  // namespace quorin::asr
