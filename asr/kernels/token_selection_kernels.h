// CPU bodies of the two greedy token selection kernels.
#pragma once

#include "asr/kernels/cpu_kernel.h"

namespace quorin::asr {

// Inputs weight, scales, biases, hidden, penaltyIds, penalty, penaltyCount;
// outputs the best (score, id) of every block of 16 vocabulary rows.
void lm_head_penalty_argmax_block(const KernelInvocation& call);
// Inputs blockScores, blockIds; output the chosen id.
void penalty_argmax_final(const KernelInvocation& call);

}  // namespace quorin::asr
