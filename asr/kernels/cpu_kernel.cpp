#include "asr/kernels/cpu_kernel.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorin::asr {
namespace mx = mlx::core;
namespace {

// Set while a thread runs pool work, so a nested split runs inline instead of
// waiting on the pool it is part of.
thread_local bool in_pool_work = false;

// Workers wait on one generation counter; the caller takes part in the work.
class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool pool;
    return pool;
  }

  void resize(unsigned threads) {
    std::lock_guard<std::mutex> run(run_mutex_);
    stop_workers();
    wanted_ = std::clamp(threads, 1u, 64u);
    for (unsigned i = 1; i < wanted_; ++i) workers_.emplace_back([this] { work(); });
  }

  unsigned threads() const { return wanted_; }

  void run(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& f) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    if (wanted_ <= 1 || count <= grain || in_pool_work) {
      f(0, count);
      return;
    }
    std::lock_guard<std::mutex> run(run_mutex_);
    const std::size_t chunks = std::min<std::size_t>((count + grain - 1) / grain, wanted_ * 4);
    const std::size_t step = (count + chunks - 1) / chunks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &f;
      count_ = count;
      step_ = step;
      next_.store(0);
      busy_ = static_cast<unsigned>(workers_.size());
      ++generation_;
    }
    work_cv_.notify_all();
    drain();
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

  ~WorkerPool() { stop_workers(); }

 private:
  WorkerPool() { resize(std::max(1u, std::thread::hardware_concurrency())); }

  void drain() {
    in_pool_work = true;
    for (;;) {
      const std::size_t begin = next_.fetch_add(step_);
      if (begin >= count_) break;
      (*job_)(begin, std::min(count_, begin + step_));
    }
    in_pool_work = false;
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      drain();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_cv_.notify_all();
    }
  }

  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    stopping_ = false;
  }

  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable work_cv_, done_cv_;
  std::vector<std::thread> workers_;
  unsigned wanted_ = 1;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0, step_ = 1;
  std::atomic<std::size_t> next_{0};
};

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
        template_args_(std::move(template_args)),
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
    std::vector<mx::array> in, out;
    for (const mx::array& a : inputs) {
      encoder.set_input_array(a);
      in.push_back(mx::array::unsafe_weak_copy(a));
    }
    for (mx::array& a : outputs) {
      encoder.set_output_array(a);
      out.push_back(mx::array::unsafe_weak_copy(a));
    }
    // The task may run after the graph has let go of this primitive: it owns
    // copies of everything it reads.
    encoder.dispatch([body = body_, grid = grid_, threadgroup = threadgroup_, args = template_args_,
                      in = std::move(in), out = std::move(out)]() mutable {
      KernelInvocation call;
      call.grid = grid;
      call.threadgroup = threadgroup;
      call.template_args = &args;
      std::vector<std::vector<char>> copies;
      for (const mx::array& a : in) {
        const void* data = a.data<void>();
        if (!a.flags().row_contiguous) {
          copies.emplace_back();
          gather_strided(a, copies.back());
          data = copies.back().data();
        }
        call.inputs.push_back(data);
        call.input_sizes.push_back(a.size());
        call.input_dtypes.push_back(a.dtype());
      }
      for (mx::array& a : out) {
        call.outputs.push_back(a.data<void>());
        call.output_sizes.push_back(a.size());
        call.output_dtypes.push_back(a.dtype());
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
  KernelTemplateArgs template_args_;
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

void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& f) {
  WorkerPool::instance().run(count, grain, f);
}

void set_kernel_threads(unsigned threads) { WorkerPool::instance().resize(threads); }

unsigned kernel_threads() { return WorkerPool::instance().threads(); }

}  // namespace quorin::asr
