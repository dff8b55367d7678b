#include "asr/kernels/cpu_kernel.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace quorin::asr {
namespace mx = mlx::core;
namespace {

// Gathers a strided input into a row-major copy.
void gather_strided(const mx::array& a, std::vector<char>& out) {
  const std::size_t item = a.itemsize();
  out.resize(a.size() * item);
  const auto& shape = a.shape();
  const auto& strides = a.strides();
  const char* base = a.data<char>();
  std::vector<int> index(shape.size(), 0);
  for (std::size_t n = 0; n < a.size(); ++n) {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) offset += static_cast<std::int64_t>(index[d]) * strides[d];
    std::memcpy(out.data() + n * item, base + offset * static_cast<std::int64_t>(item), item);
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

class CpuKernel : public mx::Primitive {
 public:
  CpuKernel(mx::Stream stream, std::string name, std::shared_ptr<const KernelBody> body, KernelGrid grid,
            KernelGrid threadgroup, KernelTemplateArgs template_args, std::vector<int> aliases)
      : mx::Primitive(stream),
        name_(std::move(name)),
        body_(std::move(body)),
        grid_(grid),
        threadgroup_(threadgroup),
        template_args_(std::make_shared<const KernelTemplateArgs>(std::move(template_args))),
        aliases_(std::move(aliases)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const int alias = o < aliases_.size() ? aliases_[o] : -1;
      if (alias >= 0) {
        // In place, as the device facility does: the output is the input's buffer.
        const mx::array& source = inputs[static_cast<std::size_t>(alias)];
        if (!source.flags().row_contiguous) throw std::invalid_argument("[" + name_ + "] aliased input is strided");
        outputs[o].copy_shared_buffer(source);
      } else {
        outputs[o].set_data(mx::allocator::malloc(outputs[o].nbytes()));
      }
    }
    // The task takes plain pointers: the stream keeps every input's and output's
    // buffer until it has run, and a step makes over a hundred launches, where a
    // copy of an array costs several allocations. Only a strided input, or one
    // whose buffer is not there yet, goes along as an array and is read at run time.
    KernelInvocation call;
    call.grid = grid_;
    call.threadgroup = threadgroup_;
    call.inputs.reserve(inputs.size());
    call.input_sizes.reserve(inputs.size());
    call.input_dtypes.reserve(inputs.size());
    std::vector<std::pair<std::size_t, mx::array>> late;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const mx::array& a = inputs[i];
      encoder.set_input_array(a);
      const void* data = a.data<void>();
      if (!a.flags().row_contiguous || (data == nullptr && a.size() > 0)) {
        late.emplace_back(i, mx::array::unsafe_weak_copy(a));
        data = nullptr;
      }
      call.inputs.push_back(data);
      call.input_sizes.push_back(a.size());
      call.input_dtypes.push_back(a.dtype());
    }
    call.outputs.reserve(outputs.size());
    call.output_sizes.reserve(outputs.size());
    call.output_dtypes.reserve(outputs.size());
    for (mx::array& a : outputs) {
      encoder.set_output_array(a);
      call.outputs.push_back(a.data<void>());
      call.output_sizes.push_back(a.size());
      call.output_dtypes.push_back(a.dtype());
    }
    // The primitive may be gone by the time the task runs: it shares what it reads.
    encoder.dispatch([body = body_, args = template_args_, call = std::move(call), late = std::move(late)]() mutable {
      call.template_args = args.get();
      std::vector<std::vector<char>> copies;
      copies.reserve(late.size());
      for (auto& [index, a] : late) {
        if (a.flags().row_contiguous) {
          call.inputs[index] = a.data<void>();
        } else {
          copies.emplace_back();
          gather_strided(a, copies.back());
          call.inputs[index] = copies.back().data();
        }
      }
      (*body)(call);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("decoder kernels run on the CPU");
  }

  const char* name() const override { return name_.c_str(); }

 private:
  std::string name_;
  std::shared_ptr<const KernelBody> body_;
  KernelGrid grid_, threadgroup_;
  std::shared_ptr<const KernelTemplateArgs> template_args_;
  std::vector<int> aliases_;
};

}  // namespace

int KernelInvocation::int_arg(const char* name) const {
  for (const auto& [key, value] : *template_args) {
    if (key == name) {
      if (const int* v = std::get_if<int>(&value)) return *v;
      if (const bool* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    }
  }
  throw std::invalid_argument(std::string("missing kernel template argument ") + name);
}

mx::Dtype KernelInvocation::dtype_arg(const char* name) const {
  for (const auto& [key, value] : *template_args) {
    if (key == name) {
      if (const mx::Dtype* d = std::get_if<mx::Dtype>(&value)) return *d;
    }
  }
  throw std::invalid_argument(std::string("missing kernel template argument ") + name);
}

KernelCallable cpu_kernel(std::string name, std::vector<std::string> input_names,
                          std::vector<std::string> output_names, KernelBody body) {
  auto shared_body = std::make_shared<const KernelBody>(std::move(body));
  return [name = std::move(name), inputs_expected = input_names.size(), outputs_expected = output_names.size(),
          shared_body](const std::vector<mx::array>& inputs, const std::vector<mx::Shape>& shapes,
                       const std::vector<mx::Dtype>& dtypes, KernelGrid grid, KernelGrid threadgroup,
                       const KernelTemplateArgs& template_args, const std::vector<int>& aliases,
                       std::optional<float> init, bool, mx::StreamOrDevice s) {
    if (inputs.size() != inputs_expected || shapes.size() != outputs_expected || dtypes.size() != outputs_expected) {
      throw std::invalid_argument("[" + name + "] wrong number of inputs or outputs");
    }
    if (!aliases.empty()) {
      if (aliases.size() != outputs_expected || init) {
        throw std::invalid_argument("[" + name + "] invalid output aliases");
      }
      for (std::size_t o = 0; o < aliases.size(); ++o) {
        if (aliases[o] < 0) continue;
        if (static_cast<std::size_t>(aliases[o]) >= inputs.size()) {
          throw std::invalid_argument("[" + name + "] invalid output aliases");
        }
        const mx::array& in = inputs[static_cast<std::size_t>(aliases[o])];
        if (in.shape() != shapes[o] || in.dtype() != dtypes[o]) {
          throw std::invalid_argument("[" + name + "] aliased output differs from its input");
        }
      }
    }
    const mx::Stream stream = mx::to_stream(s);
    auto primitive =
        std::make_shared<CpuKernel>(stream, name, shared_body, grid, threadgroup, template_args, aliases);
    return mx::array::make_arrays(shapes, dtypes, primitive, inputs);
  };
}

}  // namespace quorin::asr
