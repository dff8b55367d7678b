#include "brain/api/mlx_kernels.h"
#include "brain/api/mlx_support.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"

#include <mlx/ops.h>

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace quorin::brain {

namespace mx = mlx::core;

namespace {

// The angles as MLX's own CPU rope derives them: float32 positions times float32
// inverse frequencies, then cos and sin rounded to the rotated type. (MLX also scales
// the positions by 1, which leaves every float as it is.)
RopeAngles angles_of(int tokens, int offset, const mx::array& inverse, mx::Dtype type) {
  if (tokens < 1) throw std::invalid_argument("Invalid rope angles");
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  mx::array positions = mx::add(mx::arange(tokens, mx::float32, s), mx::array(offset, mx::int32), s);
  mx::array theta = mx::multiply(mx::expand_dims(positions, -1, s), inverse, s);
  return {platform::row_ordered(mx::astype(mx::cos(theta, s), type, s), s),
          platform::row_ordered(mx::astype(mx::sin(theta, s), type, s), s)};
}

// Pairs from..half-1 of one head: each product and each sum rounded to T, as MLX's
// composed rope rounds them.
template <typename T>
void rotate_row(const T* x, const T* c, const T* s, T* out, int half, int from = 0) {
  auto f = [](T v) { return static_cast<float>(v); };
  for (int i = from; i < half; ++i) {
    const float x1 = f(x[i]), x2 = f(x[i + half]), ci = f(c[i]), si = f(s[i]);
    out[i] = T(f(T(x1 * ci)) - f(T(x2 * si)));
    out[i + half] = T(f(T(x1 * si)) + f(T(x2 * ci)));
  }
}

// Eight values rounded to T and widened again.
template <typename T>
__attribute__((target("avx2,fma,f16c"))) inline __m256 rounded(__m256 v) {
  T t[8];
  platform::store8(t, v);
  return platform::load8(t);
}

// Eight pairs of a half type at a time, every product and sum rounded to T through
// the platform's stores, which round as T's scalar conversion does: the same bits as
// the loop above. (In float32 the compiler could fuse a product into the sum.)
template <typename T>
__attribute__((target("avx2,fma,f16c"))) void rotate_row_avx2(const T* x, const T* c, const T* s, T* out, int half) {
  int i = 0;
  for (; i + 8 <= half; i += 8) {
    const __m256 x1 = platform::load8(x + i), x2 = platform::load8(x + i + half);
    const __m256 ci = platform::load8(c + i), si = platform::load8(s + i);
    platform::store8(out + i, _mm256_sub_ps(rounded<T>(_mm256_mul_ps(x1, ci)), rounded<T>(_mm256_mul_ps(x2, si))));
    platform::store8(out + i + half, _mm256_add_ps(rounded<T>(_mm256_mul_ps(x1, si)), rounded<T>(_mm256_mul_ps(x2, ci))));
  }
  rotate_row(x, c, s, out, half, i);
}

// A decode step rotates a few heads; only a long prompt's rows are worth a split.
constexpr std::size_t kRopeSplitElements = 32768;

// x [B, T, N, D] in row order; out [B, N, T, D]; angles [T, D/2].
template <typename T>
void rotate_heads(const T* x, const T* c, const T* s, T* out, int b, int t, int n, int d) {
  const int half = d / 2;
  const bool simd = platform::simd_path();
  const std::size_t rows = static_cast<std::size_t>(b) * t * n;
  const std::size_t grain = std::max<std::size_t>(1, kRopeSplitElements / static_cast<std::size_t>(d));
  platform::CpuPool::shared().run_ranges(rows, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::size_t head = r % static_cast<std::size_t>(n);
      const std::size_t token = (r / static_cast<std::size_t>(n)) % static_cast<std::size_t>(t);
      const std::size_t batch = r / (static_cast<std::size_t>(n) * t);
      const T* row = x + r * d;
      T* to = out + ((batch * n + head) * t + token) * d;
      const T* ct = c + token * half;
      const T* st = s + token * half;
      if constexpr (!std::is_same_v<T, float>) {
        if (simd) {
          rotate_row_avx2(row, ct, st, to, half);
          continue;
        }
      }
      rotate_row(row, ct, st, to, half);
    }
  });
}

}  // namespace

void rope_heads_now(const mx::array& x, const mx::array& cos, const mx::array& sin, mx::array& o) {
  const int b = x.shape(0), t = x.shape(1), n = x.shape(2), d = x.shape(3);
  switch (x.dtype()) {
    case mx::float32:
      return rotate_heads(x.data<float>(), cos.data<float>(), sin.data<float>(), o.data<float>(), b, t, n, d);
    case mx::bfloat16:
      return rotate_heads(x.data<mx::bfloat16_t>(), cos.data<mx::bfloat16_t>(), sin.data<mx::bfloat16_t>(),
                          o.data<mx::bfloat16_t>(), b, t, n, d);
    default:
      return rotate_heads(x.data<mx::float16_t>(), cos.data<mx::float16_t>(), sin.data<mx::float16_t>(),
                          o.data<mx::float16_t>(), b, t, n, d);
  }
}

namespace {

class RopeHeads : public platform::CpuPrimitive {
 public:
  using platform::CpuPrimitive::CpuPrimitive;
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    platform::dispatch_cpu_task(stream(), inputs, out, [](std::vector<mx::array>& in, mx::array& o) {
      rope_heads_now(in[0], in[1], in[2], o);
    });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    const mx::Shape& s = inputs[0].shape();
    return {{s[0], s[2], s[1], s[3]}};
  }
  const char* name() const override { return "RopeHeads"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

}  // namespace

RopeAngles rope_angles(int tokens, int offset, int dims, float base, mx::Dtype type) {
  if (dims < 2 || dims % 2 != 0) throw std::invalid_argument("Invalid rope angles");
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const int half = dims / 2;
  mx::array inverse =
      mx::exp(mx::multiply(mx::arange(0, -half, -1, mx::float32, s), mx::array(std::log(base) / half, mx::float32), s), s);
  return angles_of(tokens, offset, inverse, type);
}

RopeAngles rope_angles(int tokens, int offset, const mx::array& periods, mx::Dtype type) {
  if (periods.ndim() != 1) throw std::invalid_argument("Invalid rope angles");
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  return angles_of(tokens, offset, mx::reciprocal(mx::astype(periods, mx::float32, s), s), type);
}

mx::array rope_heads(const mx::array& heads, const RopeAngles& angles) {
  const mx::Dtype t = heads.dtype();
  if ((t != mx::float32 && t != mx::bfloat16 && t != mx::float16) || heads.ndim() != 4 ||
      angles.cos.dtype() != t || angles.sin.dtype() != t || angles.cos.ndim() != 2 ||
      angles.cos.shape() != angles.sin.shape() || angles.cos.shape(0) != heads.shape(1) ||
      angles.cos.shape(1) * 2 != heads.shape(3)) {
    throw std::invalid_argument("Invalid rope operands");
  }
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const mx::Shape& h = heads.shape();
  return mx::array({h[0], h[2], h[1], h[3]}, t, std::make_shared<RopeHeads>(s),
                   {platform::row_ordered(heads, s), angles.cos, angles.sin});
}

}  // namespace quorin::brain
