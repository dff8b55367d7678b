// CPU bodies of the decoder kernels, one function per kernel, each reading its
// buffers in the registered order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/qmv.h"

namespace quorin::asr {

void qkv_norm_rope_prefill(const KernelInvocation& call);
void qkv_norm_rope_step(const KernelInvocation& call);
void qkv_norm_rope_step_cache_write(const KernelInvocation& call);

void oproj_qmv(const KernelInvocation& call);
void oproj_residual_qmv(const KernelInvocation& call);
void projection_qmv(const KernelInvocation& call);
void projection_residual_qmv(const KernelInvocation& call);
void mlp_down_residual_qmv(const KernelInvocation& call);
void fused_swiglu_qmv(const KernelInvocation& call);
void norm_qkv_qmv(const KernelInvocation& call);
void residual_norm_swiglu(const KernelInvocation& call);
void attention_residual_rms_norm(const KernelInvocation& call);
void residual_sum_rms_norm(const KernelInvocation& call);

void gqa_sdpa_merged(const KernelInvocation& call);
void split_kv_gqa_sdpa(const KernelInvocation& call);
void row_write_split_gqa_sdpa(const KernelInvocation& call);

// A kernel can prepare the next chain member's product input beside its own rows
// (see GroupedInput), on the thread that runs both. begin_handing: the input of
// k values to fill and prepare by groups, or null where none is handed on here
// (outside a chain, off the 16-bit loop, k not whole groups). hand_over, once
// every group is prepared: the input is for the next member's read of `source`,
// where the values were stored as OUT_T.
GroupedInput* begin_handing(std::size_t k);
void hand_over(const void* source);
// The input of k values that the chain member before this one handed over for
// `source`, once; null otherwise.
const QmvInput* take_handed_input(const void* source, std::size_t k);
// How many products took a handed input, on every thread.
std::uint64_t handed_inputs_taken();

// Norm and rotation of what key-value head `kv` of one token's 4096 projected
// values needs: its two query heads into q [2 x 128], its key and value heads
// into k and v [128].
template <class T>
void prepare_step_group(const T* token, const T* q_weight, const T* k_weight, const float* cos_table,
                        const float* sin_table, int position, int kv, T* q, T* k, T* v);

}  // namespace quorin::asr
