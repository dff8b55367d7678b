// Our stand-in for registering a device kernel: the decoder's kernels are CPU
// functions wrapped in an MLX primitive, launched with the same inputs,
// outputs, geometry, template arguments and output-to-input aliases.
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr/kernels/kernel_launcher.h"

namespace quorin::asr {

// What a body sees of one launch: geometry, template arguments and flat
// row-major views of its inputs and outputs.
struct KernelInvocation {
  KernelGrid grid;
  KernelGrid threadgroup;
  const KernelTemplateArgs* template_args = nullptr;
  std::vector<const void*> inputs;
  std::vector<std::size_t> input_sizes;
  std::vector<mlx::core::Dtype> input_dtypes;
  std::vector<void*> outputs;
  std::vector<std::size_t> output_sizes;
  std::vector<mlx::core::Dtype> output_dtypes;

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
// reading outside arrays or earlier launches' outputs. Returns every launch's
// outputs, computed together; the arrays passed in are left unevaluated. The
// plan holds those of `keep` that are computed and row-major (a layer's weights)
// instead of taking them in each time: each input costs the framework work on
// both threads, for every launch.
std::vector<std::vector<mlx::core::array>> launch_chained(KernelChain& chain,
                                                          const std::vector<mlx::core::array>& launches,
                                                          const std::vector<mlx::core::array>& keep = {});
// Whether the chain's plan was made from exactly these outside arrays, in this
// order: the order in which its launches first read them, the held ones left out.
bool chain_reads(const KernelChain& chain, const std::vector<mlx::core::array>& outside);
// Builds on the plan from outside arrays in its order, without the launches,
// when each has the shape and dtype that the plan was made from.
std::optional<std::vector<std::vector<mlx::core::array>>> relaunch_chained(
    KernelChain& chain, const std::vector<mlx::core::array>& outside);

}  // namespace quorin::asr
