/*
 * Builds the encoder's float32 GELU, layer norm and finished linear products as MLX primitives on
 * the CPU stream. The public functions check the operands, bring them into row order and return an
 * unevaluated array; the arithmetic runs when MLX evaluates it and eval_cpu dispatches a task.
 * GELU and layer norm split that task over the shared pool, while a linear product finishes its
 * blocks through a callback. Both GELU routes end in gelu_span, which picks AVX-512, AVX2 or
 * scalar code at run time, as layer norm does for its rows. The vector forms approximate erf or
 * add in another order, so the last bits can differ between processors.
 */
#include "asr/kernels/encoder_ops.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "platform/cpu_pool.h"
#include "asr/kernels/vector_math.h"
#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace {
namespace mx = mlx::core;

// Values per task: small enough to spread the stem's first layer over every
// thread, large enough that one split does not cost more than its work.
constexpr std::size_t kGeluGrain = 16384;
// The same kind of grain, counted in layer norm rows: at a width of 896, four rows are 3584
// values.
constexpr std::size_t kRowGrain = 4;

// 1.4142135 is the square root of 2. For v = 1, erf(0.7071) is about 0.6827, which gives 1.6827 /
// 2 = 0.8413. This form serves processors on neither vector path.
float gelu_exact(float v) { return v * (1.0f + std::erf(v / 1.4142135f)) / 2.0f; }

// The biases of the next `lanes` values, `at` being the first one's place in a
// row of `width`: a pointer into bias where they lie side by side, else their copy
// in b. `at` moves on past them, so no value costs a division.
inline const float* next_biases(const float* bias, std::size_t width, std::size_t& at, std::size_t lanes, float* b) {
  // With width 10 and 8 lanes, the first call returns bias itself and leaves `at` at 8. The second
  // would run past the row, so it copies places 8, 9 and 0 to 5 and leaves `at` at 6.
  if (at + lanes <= width) {
    const float* run = bias + at;
    at += lanes;
    // `at` has to stay below width between calls, because the copy loop reads bias[at] before it
    // tests for the wrap.
    if (at == width) at = 0;
    return run;
  }
  // This also serves a width smaller than `lanes`, going round the row as often as needed; b needs
  // room for `lanes` values.
  for (std::size_t j = 0; j < lanes; ++j) {
    b[j] = bias[at];
    if (++at == width) at = 0;
  }
  // The copy lasts only until the next call with the same b, so callers load it at once.
  return b;
}

// GCC 12 takes some intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// GELU of sixteen values with erf(z) = 1 - (a1 t + ... + a5 t^5) e^(-z^2),
// t = 1 / (1 + p z) for z >= 0 (absolute error below 1.5e-7), odd in z; beyond
// |z| = 4 erf is 1 to float precision.
__attribute__((target("avx512f"))) inline __m512 gelu16(__m512 v) {
  // Scaling by 1 / sqrt(2) turns GELU's argument into erf's.
  const __m512 z = _mm512_mul_ps(v, _mm512_set1_ps(0.707106781f));
  // The clamp also keeps the exponent below from going under -16. For a NaN the minimum yields 4,
  // but the last product multiplies by v itself, so the result is still NaN.
  const __m512 a = _mm512_min_ps(_mm512_abs_ps(z), _mm512_set1_ps(4.0f));
  const __m512 t =
      _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(a, _mm512_set1_ps(0.3275911f), _mm512_set1_ps(1.0f)));
  // Horner's scheme from a5 down to a1; the extra product with t at the end is there because the
  // polynomial has no constant term.
  __m512 poly = _mm512_set1_ps(1.061405429f);
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-1.453152027f));
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(1.421413741f));
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-0.284496736f));
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(0.254829592f));
  poly = _mm512_mul_ps(poly, t);
  // (0 - a) * a is -a^2; negating before the product gives the negative exponent directly.
  const __m512 gauss = exp_negative(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), a), a));
  const __m512 magnitude = _mm512_fnmadd_ps(poly, gauss, _mm512_set1_ps(1.0f));
  // erf takes z's sign.
  const __mmask16 negative = _mm512_cmp_ps_mask(z, _mm512_setzero_ps(), _CMP_LT_OQ);
  const __m512 erf = _mm512_mask_sub_ps(magnitude, negative, _mm512_setzero_ps(), magnitude);
  return _mm512_mul_ps(_mm512_mul_ps(v, _mm512_add_ps(_mm512_set1_ps(1.0f), erf)), _mm512_set1_ps(0.5f));
}

// y[i] = GELU(x[i] + bias[(first + i) % width]) for i < n, bias null for none.
__attribute__((target("avx512f"))) void gelu_avx512(const float* x, const float* bias, std::size_t width,
                                                     std::size_t first, std::size_t n, float* y) {
  // One division places the whole span in the bias row; from there next_biases only steps and
  // wraps.
  std::size_t i = 0, at = bias ? first % width : 0;
  alignas(64) float b[16] = {};
  for (; i + 16 <= n; i += 16) {
    __m512 v = _mm512_loadu_ps(x + i);
    if (bias) v = _mm512_add_ps(v, _mm512_loadu_ps(next_biases(bias, width, at, 16, b)));
    _mm512_storeu_ps(y + i, gelu16(v));
  }
  if (i < n) {
    // Between 1 and 15 values are left here, so the shift fits: 5 left give the mask 0x1f.
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512 v = _mm512_maskz_loadu_ps(tail, x + i);
    // The pointer may have only n - i readable values behind it, so the load is masked just as the
    // one from x is.
    if (bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(tail, next_biases(bias, width, at, n - i, b)));
    // The masked store leaves y beyond n alone, where another task's range may begin.
    _mm512_mask_storeu_ps(y + i, tail, gelu16(v));
  }
}

// The same on eight lanes where the processor has AVX2 but not AVX-512.
__attribute__((target("avx2,fma"))) inline __m256 gelu8(__m256 v) {
  const __m256 z = _mm256_mul_ps(v, _mm256_set1_ps(0.707106781f));
  // Clearing the sign bit with -0.0 as the mask gives the absolute value.
  const __m256 a = _mm256_min_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), z), _mm256_set1_ps(4.0f));
  const __m256 t =
      _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
  __m256 poly = _mm256_set1_ps(1.061405429f);
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-1.453152027f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(1.421413741f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-0.284496736f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(0.254829592f));
  poly = _mm256_mul_ps(poly, t);
  const __m256 gauss = exp_negative(_mm256_mul_ps(_mm256_sub_ps(_mm256_setzero_ps(), a), a));
  const __m256 magnitude = _mm256_fnmadd_ps(poly, gauss, _mm256_set1_ps(1.0f));
  const __m256 negative = _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_LT_OQ);
  // blendv takes the negated magnitude where the comparison set the lane's sign bit, that is for z
  // < 0.
  const __m256 erf = _mm256_blendv_ps(magnitude, _mm256_sub_ps(_mm256_setzero_ps(), magnitude), negative);
  return _mm256_mul_ps(_mm256_mul_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), erf)), _mm256_set1_ps(0.5f));
}

__attribute__((target("avx2,fma"))) void gelu_avx2(const float* x, const float* bias, std::size_t width,
                                                    std::size_t first, std::size_t n, float* y) {
  alignas(32) float b[8] = {};
  // As in the AVX-512 form, `at` starts at the bias that belongs to x[0].
  std::size_t i = 0, at = bias ? first % width : 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(next_biases(bias, width, at, 8, b)));
    _mm256_storeu_ps(y + i, gelu8(v));
  }
  if (i < n) {
    // The partial last vector through a zero-padded copy.
    alignas(32) float v[8] = {}, out[8], tail_biases[8] = {};
    // Only n - i biases are valid behind this pointer, so they are copied one by one and not
    // loaded as a full vector.
    const float* tail = bias ? next_biases(bias, width, at, n - i, b) : nullptr;
    for (std::size_t j = 0; i + j < n; ++j) {
      v[j] = x[i + j];
      if (tail) tail_biases[j] = tail[j];
    }
    // Without a bias, tail_biases stays zero and the addition changes no result. Lanes past the
    // end compute GELU of zero, and the copy loop below drops them.
    _mm256_store_ps(out, gelu8(_mm256_add_ps(_mm256_load_ps(v), _mm256_load_ps(tail_biases))));
    for (std::size_t j = 0; i + j < n; ++j) y[i + j] = out[j];
  }
}
#pragma GCC diagnostic pop

// One row of layer norm: the mean, then the mean square around it, each summed
// in order.
void layer_norm_row(const float* row, const float* w, const float* b, std::size_t width, float eps, float* to) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < width; ++i) sum += row[i];
  const float mean = sum / static_cast<float>(width);
  float squares = 0.0f;
  for (std::size_t i = 0; i < width; ++i) squares += (row[i] - mean) * (row[i] - mean);
  // The variance divides by width, not width - 1. For the row 1, 3 the mean is 2 and the squares
  // sum to 2, so inv is about 1 and the values become -1 and 1 before w and b. eps is under the
  // root so that a constant row, whose squares are 0, does not divide by zero: with a positive eps
  // its output is just b.
  const float inv = 1.0f / std::sqrt(squares / static_cast<float>(width) + eps);
  for (std::size_t i = 0; i < width; ++i) to[i] = (row[i] - mean) * inv * w[i] + b[i];
}

// The same with the sums in sixteen lanes, added across them at the end: one add
// after the other over a row of 896 waited on each add, and at two threads the
// layers' norms took about as long as their attention.
__attribute__((target("avx512f"))) void layer_norm_row_avx512(const float* row, const float* w, const float* b,
                                                              std::size_t width, float eps, float* to) {
  // Width 20 gives whole = 16 and the tail mask 0xf; width 896 gives whole = 896 and an empty
  // mask, with which the masked loads read no memory and yield zeros.
  const std::size_t whole = width / 16 * 16;
  const __mmask16 tail = static_cast<__mmask16>((1u << (width - whole)) - 1);
  // The leftover values start the sum, so no separate pass is needed for them after the loop.
  __m512 sum = _mm512_maskz_loadu_ps(tail, row + whole);
  for (std::size_t i = 0; i < whole; i += 16) sum = _mm512_add_ps(sum, _mm512_loadu_ps(row + i));
  const float mean = _mm512_reduce_add_ps(sum) / static_cast<float>(width);
  const __m512 m = _mm512_set1_ps(mean);
  // The subtraction is masked too: otherwise each unused lane would hold 0 - mean and add mean^2
  // to the squares.
  const __m512 last = _mm512_maskz_sub_ps(tail, _mm512_maskz_loadu_ps(tail, row + whole), m);
  __m512 squares = _mm512_mul_ps(last, last);
  for (std::size_t i = 0; i < whole; i += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(row + i), m);
    squares = _mm512_fmadd_ps(d, d, squares);
  }
  const __m512 inv =
      _mm512_set1_ps(1.0f / std::sqrt(_mm512_reduce_add_ps(squares) / static_cast<float>(width) + eps));
  // This loop takes the tail as its last round; when width is a multiple of 16 it ends before the
  // empty mask would be used.
  for (std::size_t i = 0; i < width; i += 16) {
    const __mmask16 lanes = i < whole ? static_cast<__mmask16>(0xffff) : tail;
    const __m512 d = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, row + i), m), inv);
    const __m512 v = _mm512_add_ps(_mm512_mul_ps(d, _mm512_maskz_loadu_ps(lanes, w + i)),
                                   _mm512_maskz_loadu_ps(lanes, b + i));
    _mm512_mask_storeu_ps(to + i, lanes, v);
  }
}

// Eight lanes for the whole vectors and plain loops for the up to seven values after them. At
// width 20, two vectors cover 16 values and the loops take the last 4.
__attribute__((target("avx2,fma"))) void layer_norm_row_avx2(const float* row, const float* w, const float* b,
                                                            std::size_t width, float eps, float* to) {
  const std::size_t whole = width / 8 * 8;
  __m256 sum = _mm256_setzero_ps();
  for (std::size_t i = 0; i < whole; i += 8) sum = _mm256_add_ps(sum, _mm256_loadu_ps(row + i));
  // The lanes are folded into one float first, so that the leftover values can be added to the
  // same total before the mean is taken.
  float total = platform::horizontal_sum(sum);
  for (std::size_t i = whole; i < width; ++i) total += row[i];
  const float mean = total / static_cast<float>(width);
  const __m256 m = _mm256_set1_ps(mean);
  __m256 squares = _mm256_setzero_ps();
  for (std::size_t i = 0; i < whole; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(row + i), m);
    squares = _mm256_fmadd_ps(d, d, squares);
  }
  float square_total = platform::horizontal_sum(squares);
  for (std::size_t i = whole; i < width; ++i) square_total += (row[i] - mean) * (row[i] - mean);
  const float inverse = 1.0f / std::sqrt(square_total / static_cast<float>(width) + eps);
  // The factor is kept both as a float and as a vector, so the leftover values are scaled by
  // exactly what the vector part uses.
  const __m256 inv = _mm256_set1_ps(inverse);
  for (std::size_t i = 0; i < whole; i += 8) {
    const __m256 d = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(row + i), m), inv);
    _mm256_storeu_ps(to + i, _mm256_add_ps(_mm256_mul_ps(d, _mm256_loadu_ps(w + i)), _mm256_loadu_ps(b + i)));
  }
  for (std::size_t i = whole; i < width; ++i) to[i] = (row[i] - mean) * inverse * w[i] + b[i];
}

// Elementwise GELU over x and an optional bias. It holds no settings: the number of inputs tells
// whether there is a bias, so two of these primitives are always equivalent and only their inputs
// can differ.
class Gelu : public platform::CpuPrimitive {
 public:
  explicit Gelu(mx::Stream stream) : platform::CpuPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    platform::dispatch_cpu_task(stream(), inputs, out, [](const std::vector<mx::array>& in, mx::array& o) {
      const float* x = in[0].data<float>();
      const float* bias = in.size() > 1 ? in[1].data<float>() : nullptr;
      // With no bias the width is just a placeholder that keeps gelu_span's arguments valid.
      const std::size_t width = bias ? in[1].size() : 1;
      float* y = o.data<float>();
      platform::CpuPool::shared().run_ranges(in[0].size(), kGeluGrain, [&](std::size_t begin, std::size_t end) {
        // Passing begin as `first` keeps the biases in step wherever the pool cuts: with 896
        // biases, a range starting at value 16384 begins at bias 16384 % 896 = 256.
        gelu_span(x + begin, bias, width, begin, end - begin, y + begin);
      });
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "EncoderGelu"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

// Normalizes each last-axis row of x by itself, with weight and bias as the second and third
// inputs. No row depends on another, so the way the pool divides them does not affect the result.
class LayerNorm : public platform::CpuPrimitive {
 public:
  LayerNorm(mx::Stream stream, float eps) : platform::CpuPrimitive(stream), eps_(eps) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // eps is copied into the task, which therefore does not need the primitive to be alive when it
    // runs.
    platform::dispatch_cpu_task(stream(), inputs, out, [eps = eps_](const std::vector<mx::array>& in, mx::array& o) {
      const std::size_t width = in[1].size();
      // An empty weight means zero rows, which avoids a division by zero.
      const std::size_t rows = width == 0 ? 0 : in[0].size() / width;
      const float* x = in[0].data<float>();
      const float* w = in[1].data<float>();
      const float* b = in[2].data<float>();
      float* y = o.data<float>();
      // The row function is chosen once per task; the three share one signature, so the loop below
      // is the same for each.
      const auto norm = platform::avx512_path() ? layer_norm_row_avx512
                        : platform::simd_path()   ? layer_norm_row_avx2
                                                  : layer_norm_row;
      platform::CpuPool::shared().run_ranges(rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) norm(x + r * width, w, b, width, eps, y + r * width);
      });
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "EncoderLayerNorm"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast is valid only for another LayerNorm, so the caller has to have matched the
    // primitives' types first.
    return eps_ == static_cast<const LayerNorm&>(other).eps_;
  }

 private:
  float eps_;
};

// x times the kept weights plus bias, then GELU of the result or the residual
// (a fourth input) added to it, in the product's tasks.
class FinishedLinear : public platform::CpuPrimitive {
 public:
  FinishedLinear(mx::Stream stream, int n, bool panels, bool residual)
      : platform::CpuPrimitive(stream), n_(n), panels_(panels), residual_(residual) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    platform::dispatch_cpu_task(stream(), inputs, out, [n = n_, panels = panels_](const std::vector<mx::array>& in,
                                                                                 mx::array& o) {
      const std::size_t width = static_cast<std::size_t>(n);
      const std::size_t k = static_cast<std::size_t>(in[0].shape(-1));
      // The leading axes fold into one count of rows: an output of [2, 50, 3584] with n = 3584
      // gives m = 100.
      const std::size_t m = width == 0 ? 0 : o.size() / width;
      float* y = o.data<float>();
      const float* residual = in.size() > 3 ? in[3].data<float>() : nullptr;
      // Rewrites one block of y in place. It has to run exactly once per value, after the value's
      // sum and bias are complete, since a second GELU or a second residual would change the
      // result. A block with r0 = 2 and c0 = 64 starts at y + 2 * width + 64.
      const platform::ProductFinish finish = [&](std::size_t r0, std::size_t rows, std::size_t c0, std::size_t cols) {
        for (std::size_t r = r0; r < r0 + rows; ++r) {
          float* to = y + r * width + c0;
          if (residual) {
            const float* from = residual + r * width + c0;
            // The same offset fits both arrays because finished_linear requires the residual to
            // have the output's shape and puts it in row order.
            for (std::size_t c = 0; c < cols; ++c) to[c] = from[c] + to[c];
          } else {
            // The product already took the bias, so none is passed here. Input and output may be
            // the same memory because gelu_span loads each group of values before it stores to
            // their places.
            gelu_span(to, nullptr, 1, 0, cols, to);
          }
        }
      };
      const float* x = in[0].data<float>();
      const float* bias = in[2].data<float>();
      // The flag describes how the weights in in[1] are laid out, so it has to come from the same
      // FloatWeights as the data.
      if (panels) {
        platform::panel_product_rows(x, in[1].data<float>(), bias, y, m, width, k, finish);
      } else {
        platform::float_product_rows(x, in[1].data<float>(), bias, y, m, width, k, finish);
      }
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    // Only the last axis changes: x of [2, 50, 896] with n = 3584 gives [2, 50, 3584].
    shape.back() = n_;
    return {shape};
  }
  const char* name() const override { return "EncoderFinishedLinear"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const FinishedLinear&>(other);
    return n_ == o.n_ && panels_ == o.panels_ && residual_ == o.residual_;
  }

 private:
  int n_;
  // residual_ serves only the comparison above; the task itself tells by the number of inputs.
  bool panels_, residual_;
};

mx::array finished_linear(const mx::array& x, const platform::FloatWeights& w, const mx::array& bias,
                          const mx::array* residual) {
  const mx::Shape shape = platform::product_shape(x, w, bias);
  // The shapes have to be equal, with no broadcasting, because the finish step reads the residual
  // at the output's own offsets.
  if (residual && (residual->dtype() != mx::float32 || residual->shape() != shape)) {
    throw std::invalid_argument("Invalid float product operands");
  }
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  // eval_cpu reads these by position: x, weights, bias, then the residual if there is one. Each is
  // brought into row order because the kernels walk raw pointers and do not look at strides.
  std::vector<mx::array> inputs = {platform::row_ordered(x, stream), platform::row_ordered(w.data, stream),
                                   platform::row_ordered(bias, stream)};
  if (residual) inputs.push_back(platform::row_ordered(*residual, stream));
  return mx::array(shape, mx::float32, std::make_shared<FinishedLinear>(stream, w.n, w.panels, residual != nullptr),
                   std::move(inputs));
}

bool last_axis_vector(const mx::array& x, const mx::array& v) {
  // The length has to match exactly, so a vector of one value is not stretched. x's rank is tested
  // before its last axis is read, as a scalar has none.
  return v.ndim() == 1 && v.dtype() == mx::float32 && x.ndim() >= 1 && v.shape(0) == x.shape(-1);
}

}  // namespace

void gelu_span(const float* x, const float* bias, std::size_t width, std::size_t first, std::size_t n, float* y) {
  // The widest path is tried first. These checks have to stay in front of the calls, because the
  // vector functions are compiled for instructions that some processors lack.
  if (platform::avx512_path()) return gelu_avx512(x, bias, width, first, n, y);
  if (platform::simd_path()) return gelu_avx2(x, bias, width, first, n, y);
  for (std::size_t i = 0; i < n; ++i) y[i] = gelu_exact(bias ? x[i] + bias[(first + i) % width] : x[i]);
}

mx::array gelu(const mx::array& x, const std::optional<mx::array>& bias) {
  // The bias is checked here because the kernels trust its size: they step through it as one row
  // of x's last axis.
  if (x.dtype() != mx::float32 || (bias && !last_axis_vector(x, *bias))) {
    throw std::invalid_argument("Invalid encoder GELU operands");
  }
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> inputs = {platform::row_ordered(x, stream)};
  if (bias) inputs.push_back(platform::row_ordered(*bias, stream));
  return mx::array(x.shape(), mx::float32, std::make_shared<Gelu>(stream), std::move(inputs));
}

mx::array layer_norm(const mx::array& x, const mx::array& weight, const mx::array& bias, float eps) {
  if (x.dtype() != mx::float32 || !last_axis_vector(x, weight) || !last_axis_vector(x, bias)) {
    throw std::invalid_argument("Invalid encoder layer norm operands");
  }
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  // The task takes the inputs in this order: x, weight, bias. Swapping the last two would pass
  // every check, as both have the same shape and dtype.
  return mx::array(x.shape(), mx::float32, std::make_shared<LayerNorm>(stream, eps),
                   {platform::row_ordered(x, stream), platform::row_ordered(weight, stream),
                    platform::row_ordered(bias, stream)});
}

mx::array linear_gelu(const mx::array& x, const platform::FloatWeights& w, const mx::array& bias) {
  // A null residual selects the GELU ending; a product gets one ending or the other, never both.
  return finished_linear(x, w, bias, nullptr);
}

mx::array linear_residual(const mx::array& x, const platform::FloatWeights& w, const mx::array& bias,
                          const mx::array& residual) {
  // The pointer is used only during this call; what the primitive keeps is the array that
  // row_ordered returns.
  return finished_linear(x, w, bias, &residual);
}

}  // namespace quorin::asr
