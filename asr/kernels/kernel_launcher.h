// Launch cache of the decoder's custom kernels: each slot keeps its eight most
// recent distinct launches and rebuilds outputs on a remembered primitive when
// a launch repeats, so the decode loop builds no kernel object per token.
#pragma once

#include <mlx/array.h>
#include <mlx/primitives.h>
#include <mlx/stream.h>
#include <mlx/utils.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace quorin {

using KernelTemplateArg = std::variant<int, bool, mlx::core::Dtype>;
using KernelTemplateArgs = std::vector<std::pair<std::string, KernelTemplateArg>>;
using KernelGrid = std::tuple<int, int, int>;

// The registered kernel: inputs, output shapes and dtypes, grid, threadgroup,
// template arguments, output-to-input aliases, initial value, verbose, stream.
using KernelCallable = std::function<std::vector<mlx::core::array>(
    const std::vector<mlx::core::array>&, const std::vector<mlx::core::Shape>&,
    const std::vector<mlx::core::Dtype>&, KernelGrid, KernelGrid, const KernelTemplateArgs&,
    const std::vector<int>&, std::optional<float>, bool, mlx::core::StreamOrDevice)>;

struct InputSignature {
  mlx::core::Dtype dtype = mlx::core::float32;
  int rank = 0;
  bool small = false;  // fewer than 8 elements
  bool operator==(const InputSignature&) const = default;
};

struct LaunchRecord {
  std::vector<InputSignature> inputs;
  std::vector<mlx::core::Shape> output_shapes;
  std::vector<mlx::core::Dtype> output_dtypes;
  KernelTemplateArgs template_args;
  std::array<std::int32_t, 3> grid{};
  std::array<std::int32_t, 3> threadgroup{};
  std::vector<int> aliases;
  int stream_index = -1;
  std::shared_ptr<mlx::core::Primitive> primitive;  // empty: unused record
};

struct KernelSlot {
  KernelCallable kernel;
  std::array<LaunchRecord, 8> records;
  std::uint64_t launches = 0;  // launches not found among the records
};

std::vector<mlx::core::array> launch_cached(KernelSlot& slot, const std::vector<mlx::core::array>& inputs,
                                            const std::vector<mlx::core::Shape>& output_shapes,
                                            const std::vector<mlx::core::Dtype>& output_dtypes, KernelGrid grid,
                                            KernelGrid threadgroup, const KernelTemplateArgs& template_args,
                                            const std::vector<int>& aliases);

// The common form: ("OUT_T", dtype) first among the template arguments, every
// output of that dtype, no aliases.
std::vector<mlx::core::array> launch_kernel(KernelSlot& slot, const std::vector<mlx::core::array>& inputs,
                                            const std::vector<mlx::core::Shape>& output_shapes,
                                            mlx::core::Dtype output_dtype, KernelGrid grid, KernelGrid threadgroup,
                                            const KernelTemplateArgs& template_args);

}  // namespace quorin
