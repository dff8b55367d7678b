/*
 * Looks up each launch in its slot's records by stream, grids, input signatures, output shapes and
 * dtypes, template arguments and aliases. A match wraps the new inputs around the stored
 * primitive; a miss calls the slot's kernel and records the primitive behind its first output.
 * Nothing here locks the slot, so launches on one slot must not overlap.
 */
#include "asr/kernels/kernel_launcher.h"

#include <mlx/utils.h>

namespace quorin {
namespace mx = mlx::core;
namespace {

std::array<std::int32_t, 3> triple(KernelGrid g) { return {std::get<0>(g), std::get<1>(g), std::get<2>(g)}; }

// Order counts: the same pairs in another order do not match. The variant index must agree too, so
// int 1 and bool true differ.
bool same_args(const KernelTemplateArgs& a, const KernelTemplateArgs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || a[i].second.index() != b[i].second.index()) return false;
    if (a[i].second != b[i].second) return false;
  }
  return true;
}

}  // namespace

std::vector<mx::array> launch_cached(KernelSlot& slot, const std::vector<mx::array>& inputs,
                                     const std::vector<mx::Shape>& output_shapes,
                                     const std::vector<mx::Dtype>& output_dtypes, KernelGrid grid,
                                     KernelGrid threadgroup, const KernelTemplateArgs& template_args,
                                     const std::vector<int>& aliases) {
  const mx::Stream stream = mx::default_stream(mx::default_device());
  std::vector<InputSignature> signatures;
  signatures.reserve(inputs.size());
  for (const mx::array& in : inputs) {
    // Extents are left out: inputs [5, 64] and [6, 64] of one dtype give equal signatures, and can
    // share a record if all else matches.
    signatures.push_back({in.dtype(), static_cast<int>(in.ndim()), in.size() < 8});
  }
  const auto g = triple(grid);
  const auto t = triple(threadgroup);
  for (const LaunchRecord& r : slot.records) {
    if (!r.primitive || r.stream_index != stream.index || r.grid != g || r.threadgroup != t ||
        r.inputs != signatures || r.output_shapes != output_shapes || r.output_dtypes != output_dtypes ||
        !same_args(r.template_args, template_args) || r.aliases != aliases) {
      continue;
    }
    return mx::array::make_arrays(output_shapes, output_dtypes, r.primitive, inputs);
  }
  std::vector<mx::array> outputs = slot.kernel(inputs, output_shapes, output_dtypes, grid, threadgroup,
                                               template_args, aliases, std::nullopt, false, stream);
  // Only misses advance the count, so the ninth miss (launches = 8) overwrites record 0, the
  // oldest stored, however often it has matched since.
  LaunchRecord& r = slot.records[slot.launches % slot.records.size()];
  r.inputs = std::move(signatures);
  r.output_shapes = output_shapes;
  r.output_dtypes = output_dtypes;
  r.template_args = template_args;
  r.grid = g;
  r.threadgroup = t;
  r.aliases = aliases;
  r.stream_index = stream.index;
  // With no outputs the primitive stays null, and the lookup passes over this record.
  r.primitive = outputs.empty() ? nullptr : outputs.front().primitive_ptr();
  ++slot.launches;
  return outputs;
}

std::vector<mx::array> launch_kernel(KernelSlot& slot, const std::vector<mx::array>& inputs,
                                     const std::vector<mx::Shape>& output_shapes, mx::Dtype output_dtype,
                                     KernelGrid grid, KernelGrid threadgroup,
                                     const KernelTemplateArgs& template_args) {
  KernelTemplateArgs args;
  args.reserve(template_args.size() + 1);
  args.emplace_back("OUT_T", output_dtype);
  args.insert(args.end(), template_args.begin(), template_args.end());
  // One dtype per output shape, as launch_cached takes them in parallel.
  const std::vector<mx::Dtype> dtypes(output_shapes.size(), output_dtype);
  return launch_cached(slot, inputs, output_shapes, dtypes, grid, threadgroup, args, {});
}

}  // namespace quorin
