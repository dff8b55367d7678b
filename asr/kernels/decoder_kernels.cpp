/*
 * Ties each DecoderKernel slot to a registered name, its ordered buffer names and the CPU function
 * that does the work. register_decoder_kernel finds the slot's row by enum number, picks the body
 * through a switch and passes both to asr::cpu_kernel, which makes the callable. Rows and switch
 * cases are kept separately and have to agree, because a body reads its buffers by position in the
 * order its row lists them. The table is built once and callers only get const access to it.
 */
#include "asr/kernels/decoder_kernels.h"

#include <array>
#include <stdexcept>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/decoder_kernel_bodies.h"
#include "asr/kernels/token_selection_kernels.h"

namespace quorin {
namespace {

// A row's position is its enum value: qkv_norm_rope_step_cache_write is 9, so its row is the
// tenth. Two swapped rows still compile, but each name and buffer list would then go with the
// other's body. One row too few compiles as well and leaves the last slot with a null name and
// empty lists.
const std::array<DecoderKernelSpec, kDecoderKernelCount>& specs() {
  // A function-local static is built on the first call, under the language's own lock, so
  // references into it stay good until the program ends.
  static const std::array<DecoderKernelSpec, kDecoderKernelCount> table = {{
      {"qwen_qkv_norm_rope_prefill", {"qkv", "qWeight", "kWeight", "cosTable", "sinTable"}, {"qOut", "kOut", "vOut"}},
      {"qwen_oproj_mlx_derived_qmv", {"weight", "scales", "biases", "hidden"}, {"out"}},
      {"qwen_fused_swiglu_qmv",
       {"gateWeight", "gateScales", "gateBiases", "upWeight", "upScales", "upBiases", "hidden"},
       {"out"}},
      {"qwen_mlp_down_residual_qmv", {"weight", "scales", "biases", "hidden", "residual"}, {"out"}},
      {"qwen_attention_residual_mlx_derived_rms_norm", {"residual", "attn", "weight"}, {"sumOut", "normOut"}},
      {"qwen_qkv_norm_rope_step", {"qkv", "qWeight", "kWeight", "cosTable", "sinTable", "offset"},
       {"qOut", "kOut", "vOut"}},
      {"qwen_mlx_derived_gqa_sdpa_merged_v2", {"queries", "keys", "values", "keyLen", "attnScale"}, {"out"}},
      {"qwen_oproj_residual_mlx_derived_qmv", {"weight", "scales", "biases", "hidden", "residual"}, {"sumOut"}},
      {"qwen_residual_sum_mlx_derived_rms_norm", {"sumIn", "weight"}, {"normOut"}},
      {"qwen_qkv_norm_rope_step_cache_write",
       {"qkv", "qWeight", "kWeight", "cosTable", "sinTable", "ropeOffset", "keyCacheIn", "valueCacheIn", "writeIndex",
        "cacheLen"},
       {"qOut", "keyCacheOut", "valueCacheOut"}},
      {"qwen_split_kv_mlx_derived_gqa_sdpa_merged",
       {"queries", "baseKeys", "baseValues", "generatedKeys", "generatedValues", "baseLen", "generatedLen",
        "generatedStride", "attnScale"},
       {"out"}},
      {"qwen_fused_lm_head_penalty_ids_argmax_block",
       {"weight", "scales", "biases", "hidden", "penaltyIds", "penalty", "penaltyCount"},
       {"blockScores", "blockIds"}},
      {"qwen_penalty_argmax_final", {"blockScores", "blockIds"}, {"token"}},
      {"qwen_norm_qkv_qmv", {"hidden", "normWeight", "weight", "scales", "biases"}, {"out"}},
      {"qwen_row_write_split_gqa_sdpa",
       {"qkv", "qWeight", "kWeight", "cosTable", "sinTable", "ropeOffset", "baseKeys", "baseValues", "keyCacheIn",
        "valueCacheIn", "baseLen", "writeIndex", "generatedStride", "attnScale"},
       {"out", "keyCacheOut", "valueCacheOut"}},
      {"qwen_projection_qmv", {"weight", "scales", "biases", "hidden"}, {"out"}},
      {"qwen_projection_residual_qmv", {"weight", "scales", "biases", "hidden", "residual"}, {"out"}},
      {"qwen_residual_norm_swiglu",
       {"residual", "attn", "normWeight", "gateWeight", "gateScales", "gateBiases", "upWeight", "upScales",
        "upBiases"},
       {"sumOut", "out"}},
  }};
  return table;
}

asr::KernelBody body_of(DecoderKernel kernel) {
  using K = DecoderKernel;
  // Without a default case, the compiler can warn when a new enumerator has no body here.
  switch (kernel) {
    case K::qkv_norm_rope_prefill: return asr::qkv_norm_rope_prefill;
    case K::oproj_qmv: return asr::oproj_qmv;
    case K::fused_swiglu_qmv: return asr::fused_swiglu_qmv;
    case K::mlp_down_residual_qmv: return asr::mlp_down_residual_qmv;
    case K::attention_residual_rms_norm: return asr::attention_residual_rms_norm;
    case K::qkv_norm_rope_step: return asr::qkv_norm_rope_step;
    case K::gqa_sdpa_merged: return asr::gqa_sdpa_merged;
    case K::oproj_residual_qmv: return asr::oproj_residual_qmv;
    case K::residual_sum_rms_norm: return asr::residual_sum_rms_norm;
    case K::qkv_norm_rope_step_cache_write: return asr::qkv_norm_rope_step_cache_write;
    case K::split_kv_gqa_sdpa: return asr::split_kv_gqa_sdpa;
    // This body and the next are not among those declared in decoder_kernel_bodies.h.
    case K::lm_head_penalty_argmax_block: return asr::lm_head_penalty_argmax_block;
    case K::penalty_argmax_final: return asr::penalty_argmax_final;
    case K::norm_qkv_qmv: return asr::norm_qkv_qmv;
    case K::row_write_split_gqa_sdpa: return asr::row_write_split_gqa_sdpa;
    case K::projection_qmv: return asr::projection_qmv;
    case K::projection_residual_qmv: return asr::projection_residual_qmv;
    case K::residual_norm_swiglu: return asr::residual_norm_swiglu;
  }
  // Only a value outside the enum gets here, and during registration the table lookup has already
  // thrown for it.
  throw std::invalid_argument("unknown decoder kernel");
}

}  // namespace

const DecoderKernelSpec& decoder_kernel_spec(DecoderKernel kernel) {
  // at() checks the range, so a value cast from 18 or more throws std::out_of_range instead of
  // reading past the table.
  return specs().at(static_cast<std::size_t>(kernel));
}

KernelCallable register_decoder_kernel(DecoderKernel kernel) {
  const DecoderKernelSpec& spec = decoder_kernel_spec(kernel);
  // The name and lists are copied into cpu_kernel's by-value parameters, so the shared row stays
  // whole for later registrations.
  return asr::cpu_kernel(spec.name, spec.inputs, spec.outputs, body_of(kernel));
}

}  // namespace quorin
