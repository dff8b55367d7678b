#include "platform/float_product.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/blas.h"
#include "platform/cpu_pool.h"
#include "platform/line_allocator.h"
#include "platform/mlx_cpu.h"
#include "platform/weight_arena.h"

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

// The panel product: 16 columns of w a panel, a row of x a broadcast value
// across a panel row, and each panel's piece of a block's inputs (see
// depth_block) kept in the first cache over every pass of its row tile. With
// AVX2, 6 rows of x by one panel a pass, so that the twelve accumulators, the
// panel's two vectors and a broadcast row value fill the sixteen registers.
// With AVX-512 a panel row is one vector: 6 rows by four panels, 24
// accumulators, four panel rows and the broadcast value of the 32 registers.
// Every load beside the multiply-adds costs them some of their rate here: at 12
// rows by two panels (14 loads to 24 multiply-adds, against 10) the encoder's
// products took 1.08-1.14 times as long, and a broadcast taken for one panel only
// (up to 24 rows by one) half as long again. A pass's rows of x are laid out
// input-major first ([k][rows], see pack_pass), so that its broadcasts read one
// run of memory at offsets the loop knows: read from twelve rows a row of x
// apart, they took twelve lines of the first cache at once (two of its sets where
// the rows lie 14 KB apart) and more registers for their addresses than the loop
// had.
constexpr std::size_t kPanel = 16;
constexpr std::size_t kPanelRows = 6;
constexpr std::size_t kWideRows = 6;
constexpr std::size_t kWidePanels = 4;

// Inputs of a block: the most, of 256, 128 or 64, whose panels for one pass (one
// to four of 16 columns) take at most two thirds of the first cache, the rest
// left to the pass's rows of x. With 32 KB, two panels of 256 (32 KB) went to
// the second cache at every pass, and a pass took 4-8 % longer than with 128.
std::size_t depth_block(std::size_t panels) {
  static const std::size_t first_cache = [] {
    const long bytes = sysconf(_SC_LEVEL1_DCACHE_SIZE);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : std::size_t{32768};
  }();
  std::size_t most = 256;
  while (most > 64 && panels * most * kPanel * sizeof(float) * 3 > first_cache * 2) most /= 2;
  return most;
}

const char kInvalid[] = "Invalid float product operands";

// One pass: rows of x (row stride k) by one panel or a group of them (each
// `stride` after the one before) over `depth` inputs, into sums of 16 a row (each
// panel's `sums_stride` after the one before), added to those there when
// `accumulate`. The AVX2 pass also asks for the `ahead` lines from `next`, one
// an input, in a loop of its own over the first inputs (see kernel_rows). With
// Store, on the inputs' last block, the sums plus bias (when not null) go
// straight to out (row stride n), each panel's columns as its mask says, instead
// of through `sums`.
struct PassArgs {
  const float* x;
  std::size_t k;
  const float* panel;
  std::size_t stride, depth;
  float* sums;
  std::size_t sums_stride;
  bool accumulate;
  const float* next;
  std::size_t ahead;
  float* out;
  std::size_t n;
  const float* bias;
  __mmask16 masks[kWidePanels];
};
using PanelPass = void (*)(const PassArgs&);

// Input i of a pass's rows by its panel, into the rows' sums.
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void panel_input(const float* x, std::size_t k,
                                                                           const float* panel, std::size_t i,
                                                                           __m256* lo, __m256* hi) {
  const __m256 b0 = _mm256_loadu_ps(panel + i * kPanel);
  const __m256 b1 = _mm256_loadu_ps(panel + i * kPanel + 8);
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    const __m256 v = _mm256_broadcast_ss(x + r * k + i);
    lo[r] = _mm256_fmadd_ps(v, b0, lo[r]);
    hi[r] = _mm256_fmadd_ps(v, b1, hi[r]);
  }
}

template <int R>
__attribute__((target("avx2,fma"))) void panel_pass(const PassArgs& a) {
  const float* x = a.x;
  const std::size_t k = a.k;
  const float* panel = a.panel;
  float* acc = a.sums;
  __m256 lo[R], hi[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    lo[r] = a.accumulate ? _mm256_loadu_ps(acc + r * kPanel) : _mm256_setzero_ps();
    hi[r] = a.accumulate ? _mm256_loadu_ps(acc + r * kPanel + 8) : _mm256_setzero_ps();
  }
  const float* next = a.next;
  const std::size_t ahead = std::min(a.ahead, a.depth), depth = a.depth;
  for (std::size_t i = 0; i < ahead; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(next + i * kPanel), _MM_HINT_T1);
    panel_input<R>(x, k, panel, i, lo, hi);
  }
#pragma GCC unroll 2
  for (std::size_t i = ahead; i < depth; ++i) panel_input<R>(x, k, panel, i, lo, hi);
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(acc + r * kPanel, lo[r]);
    _mm256_storeu_ps(acc + r * kPanel + 8, hi[r]);
  }
}

template <int R, int P, bool Store, bool Packed>
__attribute__((target("avx512f"))) void wide_pass(const PassArgs& a) {
  // Locals, since the stores below might alias the arguments.
  const float* x = a.x;
  const std::size_t k = a.k, stride = a.stride, sums_stride = a.sums_stride, n = a.n;
  const float* panel = a.panel;
  float *sums = a.sums, *out = a.out;
  __m512 sum[P][R];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) {
      sum[q][r] = a.accumulate ? _mm512_loadu_ps(sums + q * sums_stride + r * kPanel) : _mm512_setzero_ps();
    }
  }
  for (std::size_t i = 0; i < a.depth; ++i) {
    __m512 b[P];
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) b[q] = _mm512_loadu_ps(panel + q * stride + i * kPanel);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m512 v = _mm512_set1_ps(Packed ? x[i * R + r] : x[r * k + i]);
#pragma GCC unroll 4
      for (int q = 0; q < P; ++q) sum[q][r] = _mm512_fmadd_ps(v, b[q], sum[q][r]);
    }
  }
  if (Store) {
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) {
      // Without bias the sums as they are, as the AVX2 path stores them (a zero
      // added would turn an underflow's -0 into +0).
      if (a.bias) {
        const __m512 bias = _mm512_maskz_loadu_ps(a.masks[q], a.bias + q * kPanel);
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) sum[q][r] = _mm512_add_ps(sum[q][r], bias);
      }
#pragma GCC unroll 12
      for (int r = 0; r < R; ++r) _mm512_mask_storeu_ps(out + r * n + q * kPanel, a.masks[q], sum[q][r]);
    }
    return;
  }
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) _mm512_storeu_ps(sums + q * sums_stride + r * kPanel, sum[q][r]);
  }
}

// A micro-kernel: up to `rows` rows by `panels` panels a pass, its passes by
// [store][rows - 1], for a group of `panels` panels and for a last group of
// one; `stores` when its passes on the last block write the output, `asks` when
// its rows ask for the block the loop visits next (see kernel_rows).
struct Kernel {
  using Passes = std::array<std::array<PanelPass, kWideRows>, 2>;
  std::size_t rows, panels;
  std::array<Passes, kWidePanels> by_panels;  // [panels - 1]
  bool stores;
  bool packed;  // passes read x as pack_pass lays it out
  bool asks;
};

template <std::size_t R>
void add_narrow_passes(Kernel& kernel) {
  if constexpr (R > 0) {
    for (Kernel::Passes& passes : kernel.by_panels) {
      for (auto& by_rows : passes) by_rows[R - 1] = panel_pass<R>;
    }
    add_narrow_passes<R - 1>(kernel);
  }
}

template <std::size_t R, int P, bool Packed>
void add_wide_passes(Kernel& kernel) {
  if constexpr (R > 0) {
    kernel.by_panels[P - 1][0][R - 1] = wide_pass<R, P, false, Packed>;
    kernel.by_panels[P - 1][1][R - 1] = wide_pass<R, P, true, Packed>;
    add_wide_passes<R - 1, P, Packed>(kernel);
  }
}

// The passes of every group size, up to P panels.
template <int P, bool Packed>
void add_wide_groups(Kernel& kernel) {
  add_wide_passes<kWideRows, P, Packed>(kernel);
  if constexpr (P > 1) add_wide_groups<P - 1, Packed>(kernel);
}

// The kernel of the processor's widest path; on AVX-512, for x packed as
// pack_pass lays it out where `packed_rows`.
const Kernel& panel_kernel(bool packed_rows) {
  static const Kernel narrow = [] {
    Kernel k{kPanelRows, 1, {}, false, false, true};
    add_narrow_passes<kPanelRows>(k);
    return k;
  }();
  static const Kernel wide = [] {
    Kernel k{kWideRows, kWidePanels, {}, true, true, false};
    add_wide_groups<kWidePanels, true>(k);
    return k;
  }();
  static const Kernel wide_strided = [] {
    Kernel k{kWideRows, kWidePanels, {}, true, false, false};
    add_wide_groups<kWidePanels, false>(k);
    return k;
  }();
  if (!avx512_path()) return narrow;
  return packed_rows ? wide : wide_strided;
}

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

bool panel_path() { return simd_path(); }

namespace {

// w [n, k] row-major as panels into `packed`, over the pool; the last panel's
// columns past n are zeros.
void pack_panels(const float* w, std::size_t n, std::size_t k, float* packed) {
  const std::size_t count = ceil_div(n, kPanel);
  CpuPool::shared().run(static_cast<int>(count), [&](int p) {
    float* panel = packed + static_cast<std::size_t>(p) * k * kPanel;
    const std::size_t c0 = static_cast<std::size_t>(p) * kPanel, cols = std::min(kPanel, n - c0);
    for (std::size_t j = 0; j < cols; ++j) {
      const float* row = w + (c0 + j) * k;
      for (std::size_t i = 0; i < k; ++i) panel[i * kPanel + j] = row[i];
    }
    if (cols == kPanel) return;
    for (std::size_t i = 0; i < k; ++i) std::fill(panel + i * kPanel + cols, panel + (i + 1) * kPanel, 0.0f);
  });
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

// `rows` rows in passes of at most `most`, as even as that allows (104 rows in
// passes of 6 left one of 2), worked out once: a pass's rows from divisions
// at every pass made the products 1-3 % slower.
struct PassSplit {
  std::size_t passes, base, extra;
  PassSplit(std::size_t rows, std::size_t most)
      : passes(ceil_div(rows, most)), base(rows / passes), extra(rows % passes) {}
  std::size_t first(std::size_t pass) const { return pass * base + std::min(pass, extra); }
  std::size_t count(std::size_t pass) const { return base + (pass < extra ? 1 : 0); }
  std::size_t rows() const { return passes * base + extra; }
  // Passes [begin, end) alone, as rows from first(begin): the larger still come first.
  PassSplit part(std::size_t begin, std::size_t end) const {
    PassSplit p = *this;
    p.passes = end - begin;
    p.extra = std::min(p.passes, extra > begin ? extra - begin : 0);
    return p;
  }
};

// Pass `pass` of x's rows (k inputs each) input-major, where the wide passes
// read it: its c rows from row f at to + f * k, input i of row f + j at
// [i * c + j]. So the packed rows take the place of the rows themselves.
void pack_pass(const float* x, const PassSplit& split, std::size_t k, std::size_t pass, float* to) {
  const std::size_t f = split.first(pass), c = split.count(pass);
  float* block = to + f * k;
  for (std::size_t j = 0; j < c; ++j) {
    const float* row = x + (f + j) * k;
    for (std::size_t i = 0; i < k; ++i) block[i * c + j] = row[i];
  }
}

// The inputs in blocks, each block through every panel before the next, so that
// the rows' block stays in the second cache over all the panels. Each sum runs
// over the inputs in order, whoever computes it and on either vector width, so a
// split or a processor changes no result. x as the kernel's passes read it:
// packed where the kernel's are.
//
// Where the kernel asks, each pass over a panel's block asks for its share of the
// block the loop visits next, a line an input: a block's first pass reads its
// panel from memory (the encoder's layers read their weights once a call) faster
// than a core's reads in flight bring them, and so waited on every line. Asked
// for all in the first pass, with a check at every input of one loop, that pass
// took a third longer; in shares, each in a loop of its own over a pass's first
// inputs, the stem's tiles and the layers' products took 0.94-1.0 of that time
// (one thread and 8).
// The AVX-512 passes ask for nothing: the four lines an input of their four
// panels held the reads in flight that the pass's own loads needed, and without
// them the encoder's passes took 2.5 % less time on 8 threads, 1-2 % on 2.
void kernel_rows(const Kernel& kernel, const float* x, const float* panels, const float* bias, float* out,
                 const PassSplit& split, std::size_t first, std::size_t count, std::size_t n, std::size_t k) {
  thread_local LineVector<float> acc;  // grows only
  const std::size_t rows = split.rows();
  const std::size_t size = count * rows * kPanel;
  const std::size_t stride = k * kPanel, sums_stride = rows * kPanel;
  acc.resize(std::max(acc.size(), size));
  if (k == 0) std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(size), 0.0f);
  const std::size_t block = depth_block(kernel.panels);
  for (std::size_t d0 = 0; d0 < k; d0 += block) {
    const std::size_t depth = std::min(block, k - d0);
    const bool store = kernel.stores && d0 + depth == k;
    for (std::size_t p = 0; p < count; p += kernel.panels) {
      const std::size_t group = std::min(kernel.panels, count - p);
      const std::size_t c0 = (first + p) * kPanel;
      PassArgs a{};
      a.k = k;
      a.panel = panels + (first + p) * stride + d0 * kPanel;
      a.stride = stride;
      a.depth = depth;
      a.sums_stride = sums_stride;
      a.accumulate = d0 > 0;
      // The block after this one: the same inputs of the next group, else the
      // first group's next inputs; none after the last.
      const bool last_group = p + group == count;
      const float* next = last_group ? panels + first * stride + (d0 + depth) * kPanel : a.panel + group * stride;
      const std::size_t ahead = !kernel.asks ? 0 : last_group ? std::min(block, k - d0 - depth) : depth;
      a.n = n;
      a.bias = bias ? bias + c0 : nullptr;
      for (std::size_t q = 0; q < group; ++q) {
        a.masks[q] = static_cast<__mmask16>((1u << std::min(kPanel, n - c0 - q * kPanel)) - 1);
      }
      const Kernel::Passes& table = kernel.by_panels[group - 1];
      for (std::size_t pass = 0, r = 0; pass < split.passes; ++pass) {
        const std::size_t take = split.count(pass);
        a.x = kernel.packed ? x + r * k + d0 * take : x + r * k + d0;
        a.sums = acc.data() + p * sums_stride + r * kPanel;
        a.out = out + r * n + c0;
        const std::size_t from = ahead * pass / split.passes;
        a.next = next + from * kPanel;
        a.ahead = ahead * (pass + 1) / split.passes - from;
        table[store][take - 1](a);
        r += take;
      }
    }
  }
  if (kernel.stores && k > 0) return;
  for (std::size_t p = 0; p < count; ++p) {
    const std::size_t c0 = (first + p) * kPanel, cols = std::min(kPanel, n - c0);
    for (std::size_t r = 0; r < rows; ++r) {
      store_sums(acc.data() + (p * rows + r) * kPanel, bias ? bias + c0 : nullptr, cols, out + r * n + c0);
    }
  }
}

}  // namespace

void panel_rows(const float* x, const float* panels, const float* bias, float* out, std::size_t rows,
                std::size_t first, std::size_t count, std::size_t n, std::size_t k) {
  if (rows == 0 || count == 0) return;
  // Rows as they are: packed here for a call's own panels, the stem's 30 took 3-6 % longer.
  const Kernel& kernel = panel_kernel(false);
  kernel_rows(kernel, x, panels, bias, out, PassSplit(rows, kernel.rows), first, count, n, k);
}

void panel_product_rows(const float* x, const float* panels, const float* bias, float* out, std::size_t m,
                        std::size_t n, std::size_t k, const ProductFinish& finish) {
  if (m == 0 || n == 0) return;
  CpuPool& pool = CpuPool::shared();
  const Kernel& kernel = panel_kernel(true);
  // A group's panels: one pass's, so that on AVX-512 each broadcast serves four.
  const std::size_t count = ceil_div(n, kPanel), groups = ceil_div(count, kernel.panels);
  // Row slices of at most kRowTile rows, each in its passes.
  const std::size_t slice = ceil_div(m, ceil_div(m, kRowTile));
  std::vector<PassSplit> splits;
  std::size_t per_group = 0;
  for (std::size_t r0 = 0; r0 < m; r0 += slice) {
    splits.emplace_back(std::min(m, r0 + slice) - r0, kernel.rows);
    per_group += splits.back().passes;
  }
  // Packed once for every piece: a piece takes two panels, too few to pay for
  // packing its rows again.
  const float* rows_x = x;
  if (kernel.packed) {
    // The calling thread's buffer; the pool's threads reach it through `to`.
    thread_local LineVector<float> packed;  // grows only
    if (packed.size() < m * k) packed.resize(m * k);
    float* to = packed.data();
    const std::size_t passes = splits.front().passes;
    pool.run(static_cast<int>(splits.size() * passes), [&](int t) {
      const std::size_t s = static_cast<std::size_t>(t) / passes, pass = static_cast<std::size_t>(t) % passes;
      if (pass < splits[s].passes) pack_pass(x + s * slice * k, splits[s], k, pass, to + s * slice * k);
    });
    rows_x = to;
  }
  // Every group's passes, slice after slice, then the next group's, so that the
  // pieces running at once read one group's panels; the pieces shrink to one pass
  // at the end of the split. Tasks of a group's whole slice left the last round
  // of the encoder's 896 columns part empty: alternating call by call, the
  // encoder took 1-4 % less.
  pool.run_shrinking(groups * per_group, 1, [&](std::size_t u0, std::size_t u1) {
    for (std::size_t u = u0; u < u1;) {
      const std::size_t g = u / per_group;
      std::size_t begin = u % per_group, s = 0;
      while (begin >= splits[s].passes) begin -= splits[s++].passes;
      const PassSplit& whole = splits[s];
      const std::size_t end = std::min(whole.passes, begin + (u1 - u));
      const std::size_t r0 = s * slice + whole.first(begin);
      const PassSplit part = whole.part(begin, end);
      const std::size_t p = g * kernel.panels, group = std::min(kernel.panels, count - p);
      kernel_rows(kernel, rows_x + r0 * k, panels, bias, out + r0 * n, part, p, group, n, k);
      if (finish) finish(r0, part.rows(), p * kPanel, std::min(n, (p + group) * kPanel) - p * kPanel);
      u += end - begin;
    }
  });
}

void float_product_rows(const float* x, const float* w, const float* bias, float* out, std::size_t m, std::size_t n,
                        std::size_t k, const ProductFinish& finish) {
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
    } else {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows), static_cast<blasint>(cols),
                  static_cast<blasint>(k), 1.0f, x + r0 * k, static_cast<blasint>(k), w + c0 * k,
                  static_cast<blasint>(k), beta, to, static_cast<blasint>(n));
    }
    if (finish) finish(r0, rows, c0, cols);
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

namespace {
std::size_t panel_bytes(std::size_t n, std::size_t k) { return ceil_div(n, kPanel) * kPanel * k * sizeof(float); }
}  // namespace

FloatWeights float_weights(const mx::array& w, WeightArena* arena) {
  if (w.dtype() != mx::float32 || w.ndim() != 2) throw std::invalid_argument(kInvalid);
  FloatWeights f{w, w.shape(0), w.shape(1), false};
  if (!panel_path()) return f;
  mx::array rows = mx::contiguous(w);
  mx::eval(rows);
  const auto n = static_cast<std::size_t>(f.n), k = static_cast<std::size_t>(f.k);
  const mx::Shape shape = {static_cast<int>(ceil_div(n, kPanel)), f.k, static_cast<int>(kPanel)};
  const std::size_t bytes = panel_bytes(n, k);
  // Packed where the array then lives, in an arena: from a pointer of ours MLX
  // copies into a buffer of its own, whose data starts 8 bytes past malloc's
  // boundary, so that every panel row's load spanned two lines and the encoder's
  // products took 3-9 % longer; on small pages too, and with the weights twice
  // in memory while they loaded.
  std::optional<WeightArena> own;
  if (!arena) arena = &own.emplace(WeightArena::footprint(bytes));
  if (auto* at = static_cast<float*>(arena->place(bytes))) {
    pack_panels(rows.data<float>(), n, k, at);
    f.data = arena->adopt(at, bytes, shape, mx::float32);
  } else {
    auto* packed = new LineVector<float>(bytes / sizeof(float));
    pack_panels(rows.data<float>(), n, k, packed->data());
    f.data = mx::array(packed->data(), shape, mx::float32, [packed](void*) { delete packed; });
  }
  f.panels = true;
  return f;
}

std::size_t float_weights_bytes(int n, int k) {
  if (!panel_path()) return 0;
  return WeightArena::footprint(panel_bytes(static_cast<std::size_t>(n), static_cast<std::size_t>(k)));
}

mx::Shape product_shape(const mx::array& x, const FloatWeights& w, const std::optional<mx::array>& bias) {
  const bool fits = x.dtype() == mx::float32 && x.ndim() >= 1 && x.shape(-1) == w.k &&
                    (!bias || (bias->dtype() == mx::float32 && bias->ndim() == 1 && bias->shape(0) == w.n));
  if (!fits) throw std::invalid_argument(kInvalid);
  mx::Shape shape = x.shape();
  shape.back() = w.n;
  return shape;
}

mx::array float_product(const mx::array& x, const FloatWeights& w, const std::optional<mx::array>& bias) {
  if (!w.panels) return float_product(x, w.data, bias);
  const mx::Shape shape = product_shape(x, w, bias);
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> inputs = {row_ordered(x, stream), w.data};
  if (bias) inputs.push_back(row_ordered(*bias, stream));
  return mx::array(shape, mx::float32, std::make_shared<PanelProduct>(stream, w.n), std::move(inputs));
}

}  // namespace quorin::platform
