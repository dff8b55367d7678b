#include "platform/float_product.h"

#include <mlx/ops.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/blas.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"

namespace quorin::platform {
namespace {

namespace mx = mlx::core;

// A tile of at most this many rows keeps x's block and w's block in the caches
// that sgemm packs them for.
constexpr std::size_t kRowTile = 256;
constexpr std::size_t kColumnStep = 16;
// Enough tiles that threads that finish first take up the slack of slower ones.
constexpr std::size_t kTilesPerThread = 4;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

template <typename T>
void widen(const mx::array& a, std::vector<float>& to) {
  const T* from = a.data<T>();
  to.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) to[i] = static_cast<float>(from[i]);
}

template <typename T>
void narrow(const std::vector<float>& from, mx::array& a) {
  T* to = a.data<T>();
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = static_cast<T>(from[i]);
}

class FloatProduct : public CpuPrimitive {
 public:
  explicit FloatProduct(mx::Stream stream) : CpuPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatch_cpu_task(stream(), inputs, out, [](const std::vector<mx::array>& in, mx::array& o) {
      const mx::array& x = in[0];
      const mx::array& w = in[1];
      const std::size_t k = static_cast<std::size_t>(w.shape(1));
      const std::size_t n = static_cast<std::size_t>(w.shape(0));
      const std::size_t m = x.size() / k;
      if (x.dtype() == mx::float32) {
        const float* bias = in.size() > 2 ? in[2].data<float>() : nullptr;
        float_product_rows(x.data<float>(), w.data<float>(), bias, o.data<float>(), m, n, k);
        return;
      }
      std::vector<float> xs, ws, bs, os(m * n);
      auto run = [&](auto tag) {
        using T = decltype(tag);
        widen<T>(x, xs);
        widen<T>(w, ws);
        if (in.size() > 2) widen<T>(in[2], bs);
        float_product_rows(xs.data(), ws.data(), in.size() > 2 ? bs.data() : nullptr, os.data(), m, n, k);
        narrow<T>(os, o);
      };
      if (x.dtype() == mx::bfloat16) {
        run(mx::bfloat16_t{});
      } else {
        run(mx::float16_t{});
      }
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    shape.back() = inputs[1].shape(0);
    return {shape};
  }
  const char* name() const override { return "FloatProduct"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

}  // namespace

void float_product_rows(const float* x, const float* w, const float* bias, float* out, std::size_t m, std::size_t n,
                        std::size_t k) {
  if (m == 0 || n == 0) return;
  blas_on_caller_thread();
  CpuPool& pool = CpuPool::shared();
  const std::size_t row_tiles = ceil_div(m, kRowTile);
  const std::size_t want = kTilesPerThread * pool.threads();
  const std::size_t steps = ceil_div(n, kColumnStep);
  std::size_t columns = std::clamp<std::size_t>(ceil_div(want, row_tiles), 1, ceil_div(steps, 2));
  // A whole number of rounds of the pool's threads.
  if (columns > pool.threads()) columns -= columns % pool.threads();
  const std::size_t row_tile = ceil_div(m, row_tiles);
  // Column tiles of whole steps, the larger ones first: rounded up to one width,
  // the encoder's 896 columns made 28 tiles for 32 places, and the split's last
  // round ran half empty.
  const std::size_t base = steps / columns, extra = steps % columns;
  const auto first_step = [&](std::size_t c) { return c * base + std::min(c, extra); };
  pool.run(static_cast<int>(row_tiles * columns), [&](int t) {
    const std::size_t r0 = static_cast<std::size_t>(t) / columns * row_tile;
    const std::size_t c = static_cast<std::size_t>(t) % columns;
    const std::size_t c0 = first_step(c) * kColumnStep;
    const std::size_t rows = std::min(m, r0 + row_tile) - r0;
    const std::size_t cols = std::min(n, first_step(c + 1) * kColumnStep) - c0;
    float* to = out + r0 * n + c0;
    float beta = 0.0f;
    if (bias) {
      for (std::size_t r = 0; r < rows; ++r) std::copy(bias + c0, bias + c0 + cols, to + r * n);
      beta = 1.0f;
    }
    if (k == 0) {
      if (!bias) {
        for (std::size_t r = 0; r < rows; ++r) std::fill(to + r * n, to + r * n + cols, 0.0f);
      }
      return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows), static_cast<blasint>(cols),
                static_cast<blasint>(k), 1.0f, x + r0 * k, static_cast<blasint>(k), w + c0 * k,
                static_cast<blasint>(k), beta, to, static_cast<blasint>(n));
  });
}

mx::array float_product(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias) {
  const mx::Dtype t = x.dtype();
  const bool types = (t == mx::float32 || t == mx::bfloat16 || t == mx::float16) && w.dtype() == t &&
                     (!bias || bias->dtype() == t);
  const bool shapes = x.ndim() >= 1 && w.ndim() == 2 && w.shape(1) == x.shape(-1) &&
                      (!bias || (bias->ndim() == 1 && bias->shape(0) == w.shape(0)));
  if (!types || !shapes) throw std::invalid_argument("Invalid float product operands");
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> inputs = {row_ordered(x, stream), row_ordered(w, stream)};
  if (bias) inputs.push_back(row_ordered(*bias, stream));
  mx::Shape shape = x.shape();
  shape.back() = w.shape(0);
  return mx::array(shape, t, std::make_shared<FloatProduct>(stream), std::move(inputs));
}

}  // namespace quorin::platform
