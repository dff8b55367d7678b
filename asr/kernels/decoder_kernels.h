// The decoder's eighteen kernels: their registered names, buffer names and the
// CPU body behind each slot.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "asr/kernels/kernel_launcher.h"

namespace quorin {

enum class DecoderKernel : std::size_t {
  qkv_norm_rope_prefill = 0,
  oproj_qmv = 1,
  fused_swiglu_qmv = 2,
  mlp_down_residual_qmv = 3,
  attention_residual_rms_norm = 4,
  qkv_norm_rope_step = 5,
  gqa_sdpa_merged = 6,
  oproj_residual_qmv = 7,
  residual_sum_rms_norm = 8,
  qkv_norm_rope_step_cache_write = 9,
  split_kv_gqa_sdpa = 10,
  lm_head_penalty_argmax_block = 11,
  penalty_argmax_final = 12,
  norm_qkv_qmv = 13,
  row_write_split_gqa_sdpa = 14,
  projection_qmv = 15,
  projection_residual_qmv = 16,
  residual_norm_swiglu = 17,
};
inline constexpr std::size_t kDecoderKernelCount = 18;

struct DecoderKernelSpec {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

const DecoderKernelSpec& decoder_kernel_spec(DecoderKernel kernel);
// Registers one kernel: its name, buffer names and CPU body.
KernelCallable register_decoder_kernel(DecoderKernel kernel);

}  // namespace quorin
