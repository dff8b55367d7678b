#include "asr/kernels/encoder_ops.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace {
namespace mx = mlx::core;

// Values per task: small enough to spread the stem's first layer over every
// thread, large enough that one split does not cost more than its work.
constexpr std::size_t kGeluGrain = 16384;
constexpr std::size_t kRowGrain = 4;

class Gelu : public platform::CpuPrimitive {
 public:
  explicit Gelu(mx::Stream stream) : platform::CpuPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    platform::dispatch_cpu_task(stream(), inputs, out, [](const std::vector<mx::array>& in, mx::array& o) {
      const float* x = in[0].data<float>();
      const float* bias = in.size() > 1 ? in[1].data<float>() : nullptr;
      const std::size_t width = bias ? in[1].size() : 1;
      float* y = o.data<float>();
      platform::CpuPool::shared().run_ranges(in[0].size(), kGeluGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const float v = bias ? x[i] + bias[i % width] : x[i];
          y[i] = v * (1.0f + std::erf(v / 1.4142135f)) / 2.0f;
        }
      });
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "EncoderGelu"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

class LayerNorm : public platform::CpuPrimitive {
 public:
  LayerNorm(mx::Stream stream, float eps) : platform::CpuPrimitive(stream), eps_(eps) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    platform::dispatch_cpu_task(stream(), inputs, out, [eps = eps_](const std::vector<mx::array>& in, mx::array& o) {
      const std::size_t width = in[1].size();
      const std::size_t rows = width == 0 ? 0 : in[0].size() / width;
      const float* x = in[0].data<float>();
      const float* w = in[1].data<float>();
      const float* b = in[2].data<float>();
      float* y = o.data<float>();
      platform::CpuPool::shared().run_ranges(rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          const float* row = x + r * width;
          float sum = 0.0f;
          for (std::size_t i = 0; i < width; ++i) sum += row[i];
          const float mean = sum / static_cast<float>(width);
          float squares = 0.0f;
          for (std::size_t i = 0; i < width; ++i) squares += (row[i] - mean) * (row[i] - mean);
          const float inv = 1.0f / std::sqrt(squares / static_cast<float>(width) + eps);
          float* to = y + r * width;
          for (std::size_t i = 0; i < width; ++i) to[i] = (row[i] - mean) * inv * w[i] + b[i];
        }
      });
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "EncoderLayerNorm"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    return eps_ == static_cast<const LayerNorm&>(other).eps_;
  }

 private:
  float eps_;
};

bool last_axis_vector(const mx::array& x, const mx::array& v) {
  return v.ndim() == 1 && v.dtype() == mx::float32 && x.ndim() >= 1 && v.shape(0) == x.shape(-1);
}

}  // namespace

mx::array gelu(const mx::array& x, const std::optional<mx::array>& bias) {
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
  return mx::array(x.shape(), mx::float32, std::make_shared<LayerNorm>(stream, eps),
                   {platform::row_ordered(x, stream), platform::row_ordered(weight, stream),
                    platform::row_ordered(bias, stream)});
}

}  // namespace quorin::asr
