#include "asr/kernels/cpu_kernel.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>
#include <mlx/stream.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/cpu_pool.h"

namespace quorin::asr {
namespace mx = mlx::core;
namespace {

// Chains handed to the stream and not yet run to their end. A chain's task lets
// the pool's workers sleep only when no other chain was handed on after it: a
// decode that builds each step while the one before computes has the next chain
// waiting, and workers put to sleep there were still waking through its first
// splits.
std::atomic<int> chains_pending{0};

// A held array at least this large is a member's weights, which every step reads
// from memory: the pool's threads ask for them while the member before ends.
constexpr std::size_t kAheadAtLeast = 64 * 1024;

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

thread_local std::uint64_t members_run = 0, running_member = 0;

// One launch's view of its buffers, made when the launch is scheduled and read
// when its task runs.
struct PreparedLaunch {
  KernelInvocation call;
  // Inputs read at run time: strided ones, or ones whose buffer is not there yet.
  std::vector<std::pair<std::size_t, mx::array>> late;

  void run(const KernelBody& body, const KernelTemplateArgs* args) {
    call.template_args = args;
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
    body(call);
  }
};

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
    std::vector<const mx::array*> in;
    in.reserve(inputs.size());
    for (const mx::array& a : inputs) in.push_back(&a);
    std::vector<mx::array*> out;
    out.reserve(outputs.size());
    for (mx::array& a : outputs) out.push_back(&a);
    PreparedLaunch launch = prepare(in, out);
    // The primitive may be gone by the time the task runs: it shares what it reads.
    mx::cpu::get_command_encoder(stream()).dispatch(
        [body = body_, args = template_args_, launch = std::move(launch)]() mutable { launch.run(*body, args.get()); });
  }

  // Gives the outputs their buffers and takes plain pointers to every buffer:
  // the stream keeps each input's and output's buffer until the task has run, and
  // a step makes over a hundred launches, where a copy of an array costs several
  // allocations. Only a strided input, or one whose buffer is not there yet, goes
  // along as an array and is read at run time.
  PreparedLaunch prepare(const std::vector<const mx::array*>& inputs, const std::vector<mx::array*>& outputs) const {
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const int alias = o < aliases_.size() ? aliases_[o] : -1;
      if (alias >= 0) {
        // In place, as the device facility does: the output is the input's buffer.
        const mx::array& source = *inputs[static_cast<std::size_t>(alias)];
        if (!source.flags().row_contiguous) throw std::invalid_argument("[" + name_ + "] aliased input is strided");
        // In a chain the output may be that input itself.
        if (outputs[o] != &source) outputs[o]->copy_shared_buffer(source);
      } else if (!outputs[o]->data_shared_ptr()) {
        outputs[o]->set_data(mx::allocator::malloc(outputs[o]->nbytes()));
      }  // else a chain's scratch, which has its buffer
    }
    PreparedLaunch launch;
    KernelInvocation& call = launch.call;
    call.grid = grid_;
    call.threadgroup = threadgroup_;
    call.inputs.reserve(inputs.size());
    call.input_sizes.reserve(inputs.size());
    call.input_dtypes.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const mx::array& a = *inputs[i];
      const void* data = a.data<void>();
      if (!a.flags().row_contiguous || (data == nullptr && a.size() > 0)) {
        launch.late.emplace_back(i, mx::array::unsafe_weak_copy(a));
        data = nullptr;
      }
      call.inputs.push_back(data);
      call.input_sizes.push_back(a.size());
      call.input_dtypes.push_back(a.dtype());
    }
    call.outputs.reserve(outputs.size());
    call.output_sizes.reserve(outputs.size());
    call.output_dtypes.reserve(outputs.size());
    for (mx::array* a : outputs) {
      call.outputs.push_back(a->data<void>());
      call.output_sizes.push_back(a->size());
      call.output_dtypes.push_back(a->dtype());
    }
    return launch;
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("decoder kernels run on the CPU");
  }

  const char* name() const override { return name_.c_str(); }
  bool aliased(std::size_t output) const { return output < aliases_.size() && aliases_[output] >= 0; }
  std::size_t alias(std::size_t output) const { return static_cast<std::size_t>(aliases_[output]); }
  const KernelBody& body() const { return *body_; }
  const KernelTemplateArgs* template_args() const { return template_args_.get(); }

 private:
  std::string name_;
  std::shared_ptr<const KernelBody> body_;
  KernelGrid grid_, threadgroup_;
  std::shared_ptr<const KernelTemplateArgs> template_args_;
  std::vector<int> aliases_;
};

// Where a chain member's input comes from, or its output goes: one of the chain's
// inputs (its outside arrays), one of the arrays its plan holds, one of the
// chain's outputs (the results its caller reads, in the caller's order), or the
// plan's scratch, which no one outside the chain sees.
struct ChainRef {
  enum Kind : std::uint8_t { outside, held, output, scratch } kind = outside;
  std::size_t index = 0;
  bool operator==(const ChainRef&) const = default;
};

struct ChainMember {
  std::shared_ptr<CpuKernel> kernel;
  std::vector<ChainRef> inputs;
  std::vector<ChainRef> outputs;
  bool operator==(const ChainMember&) const = default;
};

// The buffers of the outputs that only later members read, made once with the
// plan: every output of a chain is a sibling of every other, which costs the
// framework work in the square of their number at each step, on the thread that
// builds it and on the stream's.
class ChainScratch {
 public:
  ChainScratch(const std::vector<mx::Shape>& shapes, const std::vector<mx::Dtype>& dtypes) {
    arrays_.reserve(shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      // Never part of a graph: only its buffer is read and written.
      mx::array& a = arrays_.emplace_back(shapes[i], dtypes[i], nullptr, std::vector<mx::array>{});
      a.set_data(mx::allocator::malloc(a.nbytes()));
    }
  }
  mx::array& operator[](std::size_t i) { return arrays_[i]; }

 private:
  std::vector<mx::array> arrays_;
};

class ChainedKernels : public mx::Primitive {
  using Weights = std::vector<std::vector<platform::CpuPool::Ahead>>;

  static Weights weights_of(const std::vector<ChainMember>& members, const std::vector<mx::array>& held) {
    Weights weights(members.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
      for (const ChainRef& r : members[m].inputs) {
        if (r.kind != ChainRef::held || held[r.index].nbytes() < kAheadAtLeast) continue;
        const mx::array& a = held[r.index];
        if (weights[m].size() == platform::CpuPool::kMostAhead) break;
        weights[m].push_back({a.data<std::uint8_t>(), a.nbytes()});
      }
    }
    return weights;
  }

 public:
  ChainedKernels(mx::Stream stream, std::vector<ChainMember> members, std::vector<mx::array> held,
                 const std::vector<mx::Shape>& scratch_shapes, const std::vector<mx::Dtype>& scratch_dtypes)
      : mx::Primitive(stream),
        members_(std::make_shared<const std::vector<ChainMember>>(std::move(members))),
        held_(std::make_shared<const std::vector<mx::array>>(std::move(held))),
        weights_(std::make_shared<const Weights>(weights_of(*members_, *held_))),
        scratch_(std::make_shared<ChainScratch>(scratch_shapes, scratch_dtypes)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    std::vector<PreparedLaunch> launches;
    launches.reserve(members_->size());
    std::vector<const mx::array*> in;
    std::vector<mx::array*> out;
    ChainScratch& scratch = *scratch_;
    for (const ChainMember& m : *members_) {
      in.clear();
      for (const ChainRef& r : m.inputs) {
        in.push_back(r.kind == ChainRef::outside ? &inputs[r.index]
                     : r.kind == ChainRef::held  ? &(*held_)[r.index]
                     : r.kind == ChainRef::output ? &outputs[r.index]
                                                  : &scratch[r.index]);
      }
      out.clear();
      for (const ChainRef& r : m.outputs) {
        // An output written in place and no result is its outside buffer.
        out.push_back(r.kind == ChainRef::output    ? &outputs[r.index]
                      : r.kind == ChainRef::scratch ? &scratch[r.index]
                      : r.kind == ChainRef::held    ? const_cast<mx::array*>(&(*held_)[r.index])
                                                    : const_cast<mx::array*>(&inputs[r.index]));
      }
      launches.push_back(m.kernel->prepare(in, out));
    }
    // The held arrays and the scratch go along: the plan may be replaced before
    // the task runs. Tasks of one stream run one at a time, so one scratch serves
    // every step built on the plan.
    chains_pending.fetch_add(1);
    mx::cpu::get_command_encoder(stream()).dispatch(
        [members = members_, held = held_, scratch = scratch_, launches = std::move(launches),
         weights = weights_]() mutable {
          struct Outside {
            ~Outside() {
              running_member = 0;
              // Until a next chain the stream runs the framework's small tasks and
              // the builder its graph: spinning, the workers would take their CPUs.
              if (chains_pending.fetch_sub(1) == 1) platform::CpuPool::shared().rest();
            }
          } outside;
          for (std::size_t i = 0; i < launches.size(); ++i) {
            const CpuKernel& k = *(*members)[i].kernel;
            running_member = ++members_run;
            platform::CpuPool::look_ahead(i + 1 < weights->size() ? std::span((*weights)[i + 1])
                                                                 : std::span<const platform::CpuPool::Ahead>());
            launches[i].run(k.body(), k.template_args());
          }
        });
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("decoder kernels run on the CPU");
  }

  const char* name() const override { return "ChainedKernels"; }

 private:
  std::shared_ptr<const std::vector<ChainMember>> members_;
  std::shared_ptr<const std::vector<mx::array>> held_;
  // Per member, its weights: the held arrays large enough to come from memory.
  std::shared_ptr<const Weights> weights_;
  std::shared_ptr<ChainScratch> scratch_;
};

}  // namespace

struct KernelChain::Plan {
  int stream_index = -1;  // streams belong to threads: a plan serves its own
  std::vector<ChainMember> members;
  std::vector<std::uintptr_t> held;  // the held arrays, by identity
  std::vector<mx::Shape> shapes;     // of the results
  std::vector<mx::Dtype> dtypes;
  std::vector<mx::Shape> scratch_shapes;
  std::vector<mx::Dtype> scratch_dtypes;
  // The outside arrays of the call that made the plan, for building on it again
  // without the launches.
  std::vector<std::uintptr_t> outside_ids;
  std::vector<mx::Shape> outside_shapes;
  std::vector<mx::Dtype> outside_dtypes;
  std::shared_ptr<ChainedKernels> primitive;
};

namespace {

std::vector<mx::array> build_on(const KernelChain::Plan& plan, const std::vector<mx::array>& outside) {
  return mx::array::make_arrays(plan.shapes, plan.dtypes, plan.primitive, outside);
}

}  // namespace

std::vector<mx::array> launch_chained(KernelChain& chain, const std::vector<mx::array>& launches,
                                      const std::vector<mx::array>& results, const std::vector<mx::array>& keep) {
  if (launches.empty()) throw std::invalid_argument("an empty chain of launches");
  // Only a finished, row-major array can be held: no task of the graph computes
  // it, and its buffer is read where it is.
  std::unordered_map<std::uintptr_t, const mx::array*> keepable;
  for (const mx::array& a : keep) {
    if (a.status() != mx::array::Status::unscheduled && a.is_available() && a.flags().row_contiguous) {
      keepable.emplace(a.id(), &a);
    }
  }
  std::unordered_map<std::uintptr_t, std::size_t> wanted_results;
  for (const mx::array& r : results) wanted_results.emplace(r.id(), wanted_results.size());
  KernelChain::Plan wanted;
  wanted.shapes.resize(results.size());
  wanted.dtypes.resize(results.size(), mx::float32);
  std::vector<bool> found(results.size(), false);
  std::vector<mx::array> outside, held;
  std::unordered_map<std::uintptr_t, ChainRef> seen;
  for (const mx::array& a : launches) {
    auto kernel = a.has_primitive() ? std::dynamic_pointer_cast<CpuKernel>(a.primitive_ptr()) : nullptr;
    if (!kernel) throw std::invalid_argument("a chained launch is not a pending CPU kernel");
    ChainMember m{kernel, {}, {}};
    m.inputs.reserve(a.inputs().size());
    for (const mx::array& in : a.inputs()) {
      auto [it, fresh] = seen.try_emplace(in.id());
      if (fresh) {
        if (keepable.count(in.id())) {
          it->second = {ChainRef::held, held.size()};
          held.push_back(in);
          wanted.held.push_back(in.id());
        } else {
          it->second = {ChainRef::outside, outside.size()};
          outside.push_back(in);
        }
      }
      m.inputs.push_back(it->second);
    }
    const std::vector<mx::array> outputs = a.outputs();
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      ChainRef ref;
      if (auto r = wanted_results.find(outputs[o].id()); r != wanted_results.end()) {
        ref = {ChainRef::output, r->second};
        wanted.shapes[r->second] = outputs[o].shape();
        wanted.dtypes[r->second] = outputs[o].dtype();
        found[r->second] = true;
      } else if (kernel->aliased(o)) {
        // Written in place: the output is its input's buffer, which the caller holds.
        ref = m.inputs[kernel->alias(o)];
      } else {
        ref = {ChainRef::scratch, wanted.scratch_shapes.size()};
        wanted.scratch_shapes.push_back(outputs[o].shape());
        wanted.scratch_dtypes.push_back(outputs[o].dtype());
      }
      seen.insert_or_assign(outputs[o].id(), ref);
      m.outputs.push_back(ref);
    }
    wanted.members.push_back(std::move(m));
  }
  if (std::find(found.begin(), found.end(), false) != found.end()) {
    throw std::invalid_argument("a chain's result is no output of its launches");
  }
  for (const mx::array& a : outside) {
    wanted.outside_ids.push_back(a.id());
    wanted.outside_shapes.push_back(a.shape());
    wanted.outside_dtypes.push_back(a.dtype());
  }
  const mx::Stream stream = launches.front().primitive().stream();
  wanted.stream_index = stream.index;
  const KernelChain::Plan* plan = chain.plan.get();
  if (!plan || plan->stream_index != wanted.stream_index || plan->members != wanted.members ||
      plan->outside_ids.size() != outside.size() || plan->held != wanted.held || plan->shapes != wanted.shapes ||
      plan->dtypes != wanted.dtypes || plan->scratch_shapes != wanted.scratch_shapes ||
      plan->scratch_dtypes != wanted.scratch_dtypes) {
    wanted.primitive = std::make_shared<ChainedKernels>(stream, wanted.members, std::move(held),
                                                        wanted.scratch_shapes, wanted.scratch_dtypes);
    chain.plan = std::make_shared<const KernelChain::Plan>(std::move(wanted));
    ++chain.plans;
    plan = chain.plan.get();
  }
  return build_on(*plan, outside);
}

bool chain_reads(const KernelChain& chain, const std::vector<mx::array>& outside) {
  const KernelChain::Plan* plan = chain.plan.get();
  if (!plan || plan->outside_ids.size() != outside.size()) return false;
  for (std::size_t i = 0; i < outside.size(); ++i) {
    if (plan->outside_ids[i] != outside[i].id()) return false;
  }
  return true;
}

std::optional<std::vector<mx::array>> relaunch_chained(KernelChain& chain, const std::vector<mx::array>& outside,
                                                       std::optional<std::size_t> any_length) {
  const KernelChain::Plan* plan = chain.plan.get();
  if (!plan || plan->stream_index != mx::default_stream(mx::default_device()).index ||
      plan->outside_shapes.size() != outside.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < outside.size(); ++i) {
    if (outside[i].dtype() != plan->outside_dtypes[i]) return std::nullopt;
    const bool free = any_length == i && outside[i].ndim() == 1 && plan->outside_shapes[i].size() == 1;
    if (!free && outside[i].shape() != plan->outside_shapes[i]) return std::nullopt;
  }
  ++chain.relaunches;
  return build_on(*plan, outside);
}

std::uint64_t chain_member_serial() { return running_member; }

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
