/*
 * Bridges the Pocket operators to ONNX Runtime: each kernel function turns the runtime's untyped
 * inputs into typed views and calls the operator with the node's own scratch. pocket_ops() ties
 * names, input and output types and these functions together, and register_pocket_ops() adds them
 * to session options as one domain. The API table, the environment, the operator descriptions and
 * the domain are function-local statics, each built on first use after the ones it depends on.
 */
#include "tts/pocket_runtime.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/blas.h"
#include "platform/ort_custom_ops.h"
#include "tts/custom_ops.h"

namespace quorin::pocket {
namespace {

using platform::ort::CustomOp;
using platform::ort::CustomOpSpec;
using platform::ort::KernelContext;

constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;

// One node's kernel: its scratch lists, reserved once, and the ELU switch.
struct Kernel {
  OpScratch scratch;
  bool elu = false;
};

// A, B and C are the starting capacities of the three scratch lists; reserving leaves the lists
// empty and only spares growth during a run. The kernel leaves here as a bare void*, so it lives
// until destroy_kernel casts it back to the same type and deletes it.
template <std::size_t A, std::size_t B = 0, std::size_t C = 0, bool Elu = false>
void* make_kernel() {
  auto* k = new Kernel;
  k->scratch.a.reserve(A);
  k->scratch.b.reserve(B);
  k->scratch.c.reserve(C);
  k->elu = Elu;
  return k;
}

void destroy_kernel(void* kernel) { delete static_cast<Kernel*>(kernel); }

template <typename T>
OpInput<T> take(const KernelContext& context, std::size_t index, const char* rank_error) {
  // The cast is unchecked: T must agree with the element type listed for this input in
  // pocket_ops().
  const KernelContext::Input in = context.input(index);
  return OpInput<T>{static_cast<const T*>(in.data), OpShape::of(in.dims, rank_error)};
}

OpOutput outputs(const KernelContext& context) {
  // The returned function holds the context by reference, so it may be used only during the kernel
  // call that made it.
  return [&context](std::size_t index, std::span<const std::int64_t> dims) {
    return static_cast<float*>(context.output(index, dims));
  };
}

void attention_tail_kernel(void* kernel, const KernelContext& c) {
  constexpr const char* rank = "AttentionTail unsupported rank";
  // Input 4 is the int64 one, in step with the `attention` list in pocket_ops(); moving an input
  // means changing both.
  attention_tail(take<float>(c, 0, rank), take<float>(c, 1, rank), take<float>(c, 2, rank),
                 take<float>(c, 3, rank), take<std::int64_t>(c, 4, rank), take<float>(c, 5, rank),
                 take<float>(c, 6, rank), outputs(c), static_cast<Kernel*>(kernel)->scratch);
}

void decoder_attention_tail_kernel(void* kernel, const KernelContext& c) {
  constexpr const char* rank = "DecoderAttentionTail unsupported rank";
  decoder_attention_tail(take<float>(c, 0, rank), take<float>(c, 1, rank), take<float>(c, 2, rank),
                         take<float>(c, 3, rank), take<std::int64_t>(c, 4, rank), take<float>(c, 5, rank),
                         take<float>(c, 6, rank), outputs(c), static_cast<Kernel*>(kernel)->scratch);
}

void conv_transpose_kernel(void* kernel, const KernelContext& c) {
  constexpr const char* rank = "DecoderConvTransposeOverlap unsupported rank";
  decoder_conv_transpose_overlap(take<float>(c, 0, rank), take<float>(c, 1, rank), take<float>(c, 2, rank),
                                 take<float>(c, 3, rank), take<float>(c, 4, rank), outputs(c),
                                 static_cast<Kernel*>(kernel)->scratch);
}

void accel_conv_kernel(void* kernel, const KernelContext& c) {
  constexpr const char* rank = "AccelConv unsupported rank";
  // Serves AccelConv and AccelConvElu alike; the flag set by make_kernel is all that tells them
  // apart here.
  auto* k = static_cast<Kernel*>(kernel);
  accel_conv(take<float>(c, 0, rank), take<float>(c, 1, rank), take<float>(c, 2, rank), k->elu, outputs(c),
             k->scratch);
}

// The five descriptions, in registration order; they live for the whole process.
const std::array<std::unique_ptr<CustomOp>, 5>& pocket_ops() {
  static const std::array<std::unique_ptr<CustomOp>, 5> ops = [] {
    const std::vector<ONNXTensorElementDataType> attention = {kFloat, kFloat, kFloat, kFloat, kInt64, kFloat, kFloat};
    std::array<std::unique_ptr<CustomOp>, 5> out;
    out[0] = std::make_unique<CustomOp>(
        kPocketOrtApiVersion, CustomOpSpec{"AttentionTail", "CPUExecutionProvider", attention, {kFloat},
                                           make_kernel<32768>, attention_tail_kernel, destroy_kernel});
    out[1] = std::make_unique<CustomOp>(
        kPocketOrtApiVersion,
        CustomOpSpec{"DecoderAttentionTail", "CPUExecutionProvider", attention, {kFloat}, make_kernel<16384, 256>,
                     decoder_attention_tail_kernel, destroy_kernel});
    out[2] = std::make_unique<CustomOp>(
        kPocketOrtApiVersion,
        CustomOpSpec{"DecoderConvTransposeOverlap", "CPUExecutionProvider", {kFloat, kFloat, kFloat, kFloat, kFloat},
                     {kFloat, kFloat}, make_kernel<131072, 131072, 131072>, conv_transpose_kernel, destroy_kernel});
    out[3] = std::make_unique<CustomOp>(
        kPocketOrtApiVersion, CustomOpSpec{"AccelConv", "CPUExecutionProvider", {kFloat, kFloat, kFloat}, {kFloat},
                                           make_kernel<32768>, accel_conv_kernel, destroy_kernel});
    out[4] = std::make_unique<CustomOp>(
        kPocketOrtApiVersion,
        CustomOpSpec{"AccelConvElu", "CPUExecutionProvider", {kFloat, kFloat, kFloat}, {kFloat},
                     make_kernel<32768, 0, 0, true>, accel_conv_kernel, destroy_kernel});
    return out;
  }();
  return ops;
}

}  // namespace

const platform::ort::Api& pocket_api() {
  // If the constructor throws, the static stays unset, so the next call runs it again.
  static const platform::ort::Api api(kPocketOrtApiVersion, "ONNX Runtime does not offer API version 23");
  return api;
}

const platform::ort::Env& pocket_env() {
  // pocket_api() finishes first, so at exit the environment is destroyed before the API table it
  // came from.
  static const platform::ort::Env env = pocket_api().env(ORT_LOGGING_LEVEL_ERROR, "pocket_tts");
  return env;
}

void register_pocket_ops(const platform::ort::SessionOptions& options) {
  // The kernels run on the runtime's threads and start none of their own.
  platform::blas_on_caller_thread();
  static const platform::ort::CustomOpDomain domain = [] {
    // The domain gets bare pointers; ownership stays with the static array, which is complete
    // before the domain and so outlives it at exit.
    const auto& ops = pocket_ops();
    const CustomOp* list[5] = {ops[0].get(), ops[1].get(), ops[2].get(), ops[3].get(), ops[4].get()};
    return platform::ort::custom_op_domain(pocket_api(), "pockettts", list);
  }();
  // Runs on each call, since each set of session options needs the domain, while the domain itself
  // is shared.
  platform::ort::add_custom_op_domain(pocket_api(), options, domain);
}

}  // namespace quorin::pocket
