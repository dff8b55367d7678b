// Our stand-in for registering a device kernel: the decoder's kernels are CPU
// functions wrapped in an MLX primitive, launched with the same inputs,
// outputs, geometry, template arguments and output-to-input aliases.
#pragma once

#include <mlx/array.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asr/kernels/kernel_launcher.h"

namespace quorin::asr {

// At most N values, kept in place: a launch's lists are made on one thread and
// dropped on another for every kernel of every step, where each heap list cost
// two trips through the allocator.
template <class T, std::size_t N>
class InlineList {
 public:
  explicit InlineList(const T& fill = T()) : items_(filled(fill, std::make_index_sequence<N>{})) {}

  void reserve(std::size_t n) const {
    if (n > N) throw std::length_error("too many kernel buffers");
  }
  void push_back(const T& v) {
    if (size_ == N) throw std::length_error("too many kernel buffers");
    items_[size_++] = v;
  }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  std::size_t size() const { return size_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }

 private:
  template <std::size_t... I>
  static std::array<T, N> filled(const T& fill, std::index_sequence<I...>) {
    return {{(static_cast<void>(I), fill)...}};
  }
  std::array<T, N> items_;
  std::size_t size_ = 0;
};

// What a body sees of one launch: geometry, template arguments and flat
// row-major views of its inputs and outputs.
struct KernelInvocation {
  static constexpr std::size_t kMaxInputs = 16, kMaxOutputs = 4;
  KernelGrid grid;
  KernelGrid threadgroup;
  const KernelTemplateArgs* template_args = nullptr;
  InlineList<const void*, kMaxInputs> inputs{nullptr};
  InlineList<std::size_t, kMaxInputs> input_sizes;
  InlineList<mlx::core::Dtype, kMaxInputs> input_dtypes{mlx::core::float32};
  InlineList<void*, kMaxOutputs> outputs{nullptr};
  InlineList<std::size_t, kMaxOutputs> output_sizes;
  InlineList<mlx::core::Dtype, kMaxOutputs> output_dtypes{mlx::core::float32};

  int int_arg(const char* name) const;
  mlx::core::Dtype dtype_arg(const char* name) const;
  template <class T>
  const T* in(std::size_t i) const { return static_cast<const T*>(inputs[i]); }
  template <class T>
  T* out(std::size_t i) const { return static_cast<T*>(outputs[i]); }
  // A one-element int32 or float32 input.
  int scalar_int(std::size_t i) const { return *in<int>(i); }
  float scalar_float(std::size_t i) const { return *in<float>(i); }
};

using KernelBody = std::function<void(const KernelInvocation&)>;

// Inside a chain's task, the running member's number among all the members this
// thread has run (so a kernel can leave something for the member right after
// it, with nothing of the framework's between them); 0 outside a chain.
std::uint64_t chain_member_serial();

// Makes the registered callable of one kernel. Aliased outputs take over their
// input's buffer and the body writes only the rows it produces.
KernelCallable cpu_kernel(std::string name, std::vector<std::string> input_names,
                          std::vector<std::string> output_names, KernelBody body);

// Launches that run one after another in a single task of the stream: the
// framework's own work between two tasks (queueing, waking, releasing inputs)
// costs more than a small product takes. The chain remembers its last plan and
// builds on it while the members and their wiring repeat.
struct KernelChain {
  struct Plan;
  std::shared_ptr<const Plan> plan;
  std::uint64_t plans = 0;       // chains that differed from the remembered plan
  std::uint64_t relaunches = 0;  // builds on the plan without the launches
};

// `launches` are results of cpu_kernel launches, one array per launch, each
// reading outside arrays or earlier launches' outputs. Returns `results`, outputs
// of the launches, computed together, in their order; the other outputs live in
// the plan's scratch, seen only by later launches, but for an output written in
// place into an outside buffer: that one is the buffer, which the caller holds.
// The arrays passed in are left unevaluated. The plan holds those of `keep` that
// are computed and row-major (the weights) instead of taking them in each time:
// each input costs the framework work on both threads, for every launch.
std::vector<mlx::core::array> launch_chained(KernelChain& chain, const std::vector<mlx::core::array>& launches,
                                             const std::vector<mlx::core::array>& results,
                                             const std::vector<mlx::core::array>& keep = {});
// Whether the chain's plan was made from exactly these outside arrays, in this
// order: the order in which its launches first read them, the held ones left out.
bool chain_reads(const KernelChain& chain, const std::vector<mlx::core::array>& outside);
// Builds on the plan from outside arrays in its order, without the launches,
// when each has the shape and dtype that the plan was made from; the vector at
// `any_length` may have another length, where its kernel reads as much of it as
// another input tells.
std::optional<std::vector<mlx::core::array>> relaunch_chained(KernelChain& chain,
                                                             const std::vector<mlx::core::array>& outside,
                                                             std::optional<std::size_t> any_length = std::nullopt);

}  // namespace quorin::asr
