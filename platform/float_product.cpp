#include "platform/float_product.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <immintrin.h>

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
      // Without inputs x is empty: its rows are the output's.
      const std::size_t m = k > 0 ? x.size() / k : n > 0 ? o.size() / n : 0;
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

// The panel product: 16 columns of w a panel, 6 rows of x a pass, so that the
// twelve accumulators, the panel's two vectors and a broadcast row value fill
// the sixteen registers, and each panel's piece of kDepthBlock inputs (16 KB)
// stays in the first cache over every pass of its row tile.
constexpr std::size_t kPanel = 16;
constexpr std::size_t kPanelRows = 6;
constexpr std::size_t kDepthBlock = 256;

const char kInvalid[] = "Invalid float product operands";

// With Ahead, the pass also asks for the block of `ahead` inputs the loop visits
// next, a line an input: a block's first pass reads its panel from memory (the
// encoder's layers read their weights once a call) faster than a core's reads in
// flight bring it, and so waited on every line.
template <int R, bool Ahead>
__attribute__((target("avx2,fma"))) void panel_pass(const float* x, std::size_t k, const float* panel,
                                                   std::size_t depth, float* acc, bool accumulate,
                                                   const float* next, std::size_t ahead) {
  __m256 lo[R], hi[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    lo[r] = accumulate ? _mm256_loadu_ps(acc + r * kPanel) : _mm256_setzero_ps();
    hi[r] = accumulate ? _mm256_loadu_ps(acc + r * kPanel + 8) : _mm256_setzero_ps();
  }
#pragma GCC unroll 2
  for (std::size_t i = 0; i < depth; ++i) {
    if (Ahead && i < ahead) _mm_prefetch(reinterpret_cast<const char*>(next + i * kPanel), _MM_HINT_T1);
    const __m256 b0 = _mm256_loadu_ps(panel + i * kPanel);
    const __m256 b1 = _mm256_loadu_ps(panel + i * kPanel + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_broadcast_ss(x + r * k + i);
      lo[r] = _mm256_fmadd_ps(a, b0, lo[r]);
      hi[r] = _mm256_fmadd_ps(a, b1, hi[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(acc + r * kPanel, lo[r]);
    _mm256_storeu_ps(acc + r * kPanel + 8, hi[r]);
  }
}

using PanelPass = void (*)(const float*, std::size_t, const float*, std::size_t, float*, bool, const float*,
                           std::size_t);
constexpr PanelPass kPasses[2][kPanelRows] = {
    {panel_pass<1, false>, panel_pass<2, false>, panel_pass<3, false>, panel_pass<4, false>, panel_pass<5, false>,
     panel_pass<6, false>},
    {panel_pass<1, true>, panel_pass<2, true>, panel_pass<3, true>, panel_pass<4, true>, panel_pass<5, true>,
     panel_pass<6, true>}};

class PanelProduct : public CpuPrimitive {
 public:
  PanelProduct(mx::Stream stream, int n) : CpuPrimitive(stream), n_(n) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatch_cpu_task(stream(), inputs, out, [n = n_](const std::vector<mx::array>& in, mx::array& o) {
      const std::size_t k = static_cast<std::size_t>(in[1].shape(1));
      if (n == 0) return;
      panel_product_rows(in[0].data<float>(), in[1].data<float>(), in.size() > 2 ? in[2].data<float>() : nullptr,
                         o.data<float>(), o.size() / static_cast<std::size_t>(n), static_cast<std::size_t>(n), k);
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    shape.back() = n_;
    return {shape};
  }
  const char* name() const override { return "PanelProduct"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    return static_cast<const PanelProduct&>(other).n_ == n_;
  }

 private:
  int n_;
};

}  // namespace

bool panel_path() { return simd_path() && !avx512_path(); }

namespace {

// w [n, k] row-major as panels, over the pool.
std::vector<float> pack_panels(const float* w, std::size_t n, std::size_t k) {
  const std::size_t count = ceil_div(n, kPanel);
  std::vector<float> packed(count * k * kPanel, 0.0f);
  CpuPool::shared().run(static_cast<int>(count), [&](int p) {
    float* panel = packed.data() + static_cast<std::size_t>(p) * k * kPanel;
    const std::size_t c0 = static_cast<std::size_t>(p) * kPanel;
    for (std::size_t j = 0; j < std::min(kPanel, n - c0); ++j) {
      const float* row = w + (c0 + j) * k;
      for (std::size_t i = 0; i < k; ++i) panel[i * kPanel + j] = row[i];
    }
  });
  return packed;
}

// A row of a panel's sums (plus the bias) into its place in the output; in
// vectors where the panel is whole, since this ran a twentieth of the product.
__attribute__((target("avx2,fma"))) void store_sums(const float* sums, const float* bias, std::size_t cols,
                                                   float* to) {
  if (cols == kPanel) {
    __m256 lo = _mm256_loadu_ps(sums), hi = _mm256_loadu_ps(sums + 8);
    if (bias) {
      lo = _mm256_add_ps(lo, _mm256_loadu_ps(bias));
      hi = _mm256_add_ps(hi, _mm256_loadu_ps(bias + 8));
    }
    _mm256_storeu_ps(to, lo);
    _mm256_storeu_ps(to + 8, hi);
    return;
  }
  for (std::size_t j = 0; j < cols; ++j) to[j] = bias ? sums[j] + bias[j] : sums[j];
}

}  // namespace

// The inputs in blocks, each block through every panel before the next, so that
// the rows' block stays in the second cache over all the panels. Each sum runs
// over the inputs in order, whoever computes it, so a split changes no result.
void panel_rows(const float* x, const float* panels, const float* bias, float* out, std::size_t rows,
                std::size_t first, std::size_t count, std::size_t n, std::size_t k) {
  thread_local std::vector<float> acc;  // grows only
  const std::size_t size = count * rows * kPanel;
  acc.resize(std::max(acc.size(), size));
  if (k == 0) std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(size), 0.0f);
  for (std::size_t d0 = 0; d0 < k; d0 += kDepthBlock) {
    const std::size_t depth = std::min(kDepthBlock, k - d0);
    for (std::size_t p = 0; p < count; ++p) {
      const float* panel = panels + (first + p) * k * kPanel + d0 * kPanel;
      float* sums = acc.data() + p * rows * kPanel;
      // The block after this one: the same inputs of the next panel, else the
      // first panel's next inputs; none after the last.
      const bool last_panel = p + 1 == count;
      const float* next = last_panel ? panels + first * k * kPanel + (d0 + depth) * kPanel : panel + k * kPanel;
      const std::size_t ahead = last_panel ? std::min(kDepthBlock, k - d0 - depth) : depth;
      for (std::size_t r = 0; r < rows; r += kPanelRows) {
        const std::size_t take = std::min(kPanelRows, rows - r);
        const bool first_pass = r == 0 && ahead > 0;
        kPasses[first_pass][take - 1](x + r * k + d0, k, panel, depth, sums + r * kPanel, d0 > 0, next, ahead);
      }
    }
  }
  for (std::size_t p = 0; p < count; ++p) {
    const std::size_t c0 = (first + p) * kPanel, cols = std::min(kPanel, n - c0);
    for (std::size_t r = 0; r < rows; ++r) {
      store_sums(acc.data() + (p * rows + r) * kPanel, bias ? bias + c0 : nullptr, cols, out + r * n + c0);
    }
  }
}

void panel_product_rows(const float* x, const float* panels, const float* bias, float* out, std::size_t m,
                        std::size_t n, std::size_t k) {
  if (m == 0 || n == 0) return;
  const std::size_t row_tiles = ceil_div(m, kRowTile);
  const std::size_t row_tile = ceil_div(m, row_tiles);
  const std::size_t count = ceil_div(n, kPanel);
  CpuPool::shared().run(static_cast<int>(row_tiles * count), [&](int t) {
    const std::size_t r0 = static_cast<std::size_t>(t) / count * row_tile;
    const std::size_t p = static_cast<std::size_t>(t) % count;
    panel_rows(x + r0 * k, panels, bias, out + r0 * n, std::min(m, r0 + row_tile) - r0, p, 1, n, k);
  });
}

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
  if (!types || !shapes) throw std::invalid_argument(kInvalid);
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> inputs = {row_ordered(x, stream), row_ordered(w, stream)};
  if (bias) inputs.push_back(row_ordered(*bias, stream));
  mx::Shape shape = x.shape();
  shape.back() = w.shape(0);
  return mx::array(shape, t, std::make_shared<FloatProduct>(stream), std::move(inputs));
}

FloatWeights float_weights(const mx::array& w) {
  if (w.dtype() != mx::float32 || w.ndim() != 2) throw std::invalid_argument(kInvalid);
  FloatWeights f{w, w.shape(0), w.shape(1), false};
  if (!panel_path()) return f;
  mx::array rows = mx::contiguous(w);
  mx::eval(rows);
  const std::size_t count = ceil_div(static_cast<std::size_t>(f.n), kPanel);
  // The array takes the packed buffer over instead of copying it: the encoder's
  // weights are hundreds of megabytes, packed at every load.
  auto* packed = new std::vector<float>(
      pack_panels(rows.data<float>(), static_cast<std::size_t>(f.n), static_cast<std::size_t>(f.k)));
  f.data = mx::array(packed->data(), {static_cast<int>(count), f.k, static_cast<int>(kPanel)}, mx::float32,
                     [packed](void*) { delete packed; });
  f.panels = true;
  return f;
}

mx::array float_product(const mx::array& x, const FloatWeights& w, const std::optional<mx::array>& bias) {
  if (!w.panels) return float_product(x, w.data, bias);
  const bool fits = x.dtype() == mx::float32 && x.ndim() >= 1 && x.shape(-1) == w.k &&
                    (!bias || (bias->dtype() == mx::float32 && bias->ndim() == 1 && bias->shape(0) == w.n));
  if (!fits) throw std::invalid_argument(kInvalid);
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> inputs = {row_ordered(x, stream), w.data};
  if (bias) inputs.push_back(row_ordered(*bias, stream));
  mx::Shape shape = x.shape();
  shape.back() = w.n;
  return mx::array(shape, mx::float32, std::make_shared<PanelProduct>(stream, w.n), std::move(inputs));
}

}  // namespace quorin::platform
