#include "asr/kernels/stem_convolution.h"

#include <mlx/ops.h>

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "asr/kernels/encoder_ops.h"
#include "platform/blas.h"
#include "platform/cpu_pool.h"
#include "platform/float_product.h"
#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace {
namespace mx = mlx::core;

// Output positions per product: each product packs the whole kernel (480 x 4320
// values for the wide layers) again, so a tile must be long enough to repay it.
constexpr std::size_t kMaxTile = 256;
// On the panels a tile's patches go through every panel a block of inputs at a
// time: 96 positions keep a block's patches and all the sums in the second cache.
constexpr std::size_t kPanelTile = 96;
// The split hands out whole passes of the panels' rows, but for the last piece.
constexpr std::size_t kMinPanelTile = 6;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

struct Geometry {
  std::size_t batch, height, width, channels, outputs, out_height, out_width;
};

// Output positions [p0, p1): patches gathered as rows of 9 * C values in the
// kernel's (row, column, channel) order, zeros where the window hangs over the edge.
void gather_patches(const Geometry& g, const float* x, std::size_t p0, std::size_t p1, std::vector<float>& patches) {
  const std::size_t c = g.channels, k = 9 * c;
  patches.resize((p1 - p0) * k);
  for (std::size_t p = p0; p < p1; ++p) {
    const std::size_t b = p / (g.out_height * g.out_width);
    const std::size_t oh = p / g.out_width % g.out_height;
    const std::size_t ow = p % g.out_width;
    float* row = patches.data() + (p - p0) * k;
    for (std::size_t kh = 0; kh < 3; ++kh) {
      const std::ptrdiff_t ih = static_cast<std::ptrdiff_t>(2 * oh + kh) - 1;
      for (std::size_t kw = 0; kw < 3; ++kw) {
        const std::ptrdiff_t iw = static_cast<std::ptrdiff_t>(2 * ow + kw) - 1;
        float* to = row + (kh * 3 + kw) * c;
        if (ih < 0 || iw < 0 || ih >= static_cast<std::ptrdiff_t>(g.height) ||
            iw >= static_cast<std::ptrdiff_t>(g.width)) {
          std::fill(to, to + c, 0.0f);
        } else {
          const std::size_t at = (b * g.height + static_cast<std::size_t>(ih)) * g.width + static_cast<std::size_t>(iw);
          const float* from = x + at * c;
          std::copy(from, from + c, to);
        }
      }
    }
  }
}

void convolve_tile(const Geometry& g, const float* x, const float* w, float* out, std::size_t p0, std::size_t p1,
                   std::vector<float>& patches) {
  const std::size_t k = 9 * g.channels;
  gather_patches(g, x, p0, p1, patches);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(p1 - p0), static_cast<blasint>(g.outputs),
              static_cast<blasint>(k), 1.0f, patches.data(), static_cast<blasint>(k), w, static_cast<blasint>(k), 0.0f,
              out + p0 * g.outputs, static_cast<blasint>(g.outputs));
}

// One position's nine patch values (a one-channel layer's) by every panel of the
// kernel ([count][9][16]) into row [count * 16], each sum the chain of nine
// multiply-adds from zero that the panels' passes take, so the same bits. Through
// the passes, the first stem layer's nine inputs cost less in multiply-adds than
// in each pass's set-up and in copying its sums out; a row at a time, the layer
// with its GELU took 0.80-0.84 of its time on 1, 2 and 8 threads.
__attribute__((target("avx2,fma"))) void nine_input_row(const float* patch, const float* panels, std::size_t count,
                                                        float* row) {
  __m256 v[9];
  for (int j = 0; j < 9; ++j) v[j] = _mm256_broadcast_ss(patch + j);
  for (std::size_t p = 0; p < count; ++p) {
    const float* panel = panels + p * 9 * 16;
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    for (int j = 0; j < 9; ++j) {
      lo = _mm256_fmadd_ps(v[j], _mm256_loadu_ps(panel + j * 16), lo);
      hi = _mm256_fmadd_ps(v[j], _mm256_loadu_ps(panel + j * 16 + 8), hi);
    }
    _mm256_storeu_ps(row + p * 16, lo);
    _mm256_storeu_ps(row + p * 16 + 8, hi);
  }
}

// The kernel comes as a FloatWeights' data: panels, or the rows [O, 9C] for
// sgemm. With a third input, GELU of each output plus that bias follows in the
// same task, on the tile's rows while they are still in the caches, instead of a
// pass of its own over the whole output.
class StemConvolution : public platform::CpuPrimitive {
 public:
  StemConvolution(mx::Stream stream, int outputs, bool packed)
      : platform::CpuPrimitive(stream), outputs_(outputs), packed_(packed) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const bool packed = packed_;
    platform::dispatch_cpu_task(stream(), inputs, out, [packed](const std::vector<mx::array>& in, mx::array& o) {
      const mx::array& x = in[0];
      const mx::array& w = in[1];
      const Geometry g{static_cast<std::size_t>(x.shape(0)), static_cast<std::size_t>(x.shape(1)),
                       static_cast<std::size_t>(x.shape(2)), static_cast<std::size_t>(x.shape(3)),
                       static_cast<std::size_t>(o.shape(3)), static_cast<std::size_t>(o.shape(1)),
                       static_cast<std::size_t>(o.shape(2))};
      const std::size_t positions = g.batch * g.out_height * g.out_width;
      platform::CpuPool& pool = platform::CpuPool::shared();
      const float* xs = x.data<float>();
      float* os = o.data<float>();
      const float* gelu_bias = in.size() > 2 ? in[2].data<float>() : nullptr;
      const auto activate = [&](std::size_t p, std::size_t last) {
        float* rows = os + p * g.outputs;
        if (gelu_bias) gelu_span(rows, gelu_bias, g.outputs, 0, (last - p) * g.outputs, rows);
      };
      if (packed) {
        // Packed once, not once a tile as sgemm packs it.
        const std::size_t k = 9 * g.channels;
        const float* panels = w.data<float>();
        const std::size_t count = (g.outputs + 15) / 16;
        // Pieces that shrink towards the end of the split, each cut into tiles of
        // even length, at most kPanelTile positions, every tile reading the whole
        // kernel. In tiles of one size, whole rounds of the pool's threads, the
        // threads waited on the last round's slowest tile for a sixth of the third
        // layer's time on 8 threads (a twenty-fifth now; alternated call by call,
        // the encoder took 0.96-0.99 of its time on 8 threads, 0.95-1.0 on 2); a
        // piece cut into a tile of 8 after whole tiles of 96 read the kernel for a
        // twelfth of the work.
        pool.run_shrinking(positions, kMinPanelTile, [&](std::size_t begin, std::size_t end) {
          thread_local std::vector<float> patches;
          const std::size_t cuts = ceil_div(end - begin, kPanelTile);
          for (std::size_t i = 0; i < cuts; ++i) {
            const std::size_t p = begin + (end - begin) * i / cuts, last = begin + (end - begin) * (i + 1) / cuts;
            gather_patches(g, xs, p, last, patches);
            if (g.channels == 1) {
              thread_local std::vector<float> row;
              row.resize(count * 16);
              for (std::size_t q = p; q < last; ++q) {
                nine_input_row(patches.data() + (q - p) * k, panels, count, row.data());
                float* to = os + q * g.outputs;
                if (gelu_bias) {
                  gelu_span(row.data(), gelu_bias, g.outputs, 0, g.outputs, to);
                } else {
                  std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(g.outputs), to);
                }
              }
              continue;
            }
            platform::panel_rows(patches.data(), panels, nullptr, os + p * g.outputs, last - p, 0, count, g.outputs,
                                 k);
            activate(p, last);
          }
        });
        return;
      }
      platform::blas_on_caller_thread();
      // Small inputs still give every thread a few tiles.
      const std::size_t tile = std::clamp<std::size_t>(positions / (4 * pool.threads()), 8, kMaxTile);
      const float* ws = w.data<float>();
      pool.run_ranges(positions, tile, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> patches;
        for (std::size_t p = begin; p < end; p += kMaxTile) {
          const std::size_t last = std::min(end, p + kMaxTile);
          convolve_tile(g, xs, ws, os, p, last, patches);
          activate(p, last);
        }
      });
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    const mx::array& x = inputs[0];
    return {{x.shape(0), (x.shape(1) + 1) / 2, (x.shape(2) + 1) / 2, outputs_}};
  }
  const char* name() const override { return "StemConvolution"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const StemConvolution&>(other);
    return outputs_ == o.outputs_ && packed_ == o.packed_;
  }

 private:
  int outputs_;
  bool packed_;
};

// x by the kept kernel, with GELU plus *bias after it when bias is given.
mx::array convolution(const mx::array& x, const platform::FloatWeights& w, const mx::array* bias) {
  if (x.ndim() != 4 || x.dtype() != mx::float32 || 9 * x.shape(3) != w.k ||
      (bias && (bias->ndim() != 1 || bias->dtype() != mx::float32 || bias->shape(0) != w.n))) {
    throw std::invalid_argument("Invalid stem convolution operands");
  }
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> inputs = {platform::row_ordered(x, stream), platform::row_ordered(w.data, stream)};
  if (bias) inputs.push_back(platform::row_ordered(*bias, stream));
  const mx::Shape shape = {x.shape(0), (x.shape(1) + 1) / 2, (x.shape(2) + 1) / 2, w.n};
  return mx::array(shape, mx::float32, std::make_shared<StemConvolution>(stream, w.n, w.panels), std::move(inputs));
}

}  // namespace

mx::array stem_convolution(const mx::array& x, const mx::array& w) {
  return convolution(x, stem_weights(w), nullptr);
}

mx::array stem_convolution_gelu(const mx::array& x, const mx::array& w, const mx::array& bias) {
  return convolution(x, stem_weights(w), &bias);
}

platform::FloatWeights stem_weights(const mx::array& w, platform::WeightArena* arena) {
  if (w.ndim() != 4 || w.dtype() != mx::float32 || w.shape(1) != 3 || w.shape(2) != 3) {
    throw std::invalid_argument("Invalid stem convolution operands");
  }
  return platform::float_weights(mx::reshape(w, {w.shape(0), 9 * w.shape(3)}), arena);
}

mx::array stem_convolution_gelu(const mx::array& x, const platform::FloatWeights& w, const mx::array& bias) {
  return convolution(x, w, &bias);
}

}  // namespace quorin::asr
