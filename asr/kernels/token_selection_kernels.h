// CPU bodies of the two greedy token selection kernels and of the embedding of
// the chosen token.
#pragma once

#include "asr/kernels/cpu_kernel.h"

namespace quorin::asr {

// Inputs weight, scales, biases, hidden, penaltyIds, penalty, penaltyCount;
// outputs the best (score, id) of every block of 16 vocabulary rows.
void lm_head_penalty_argmax_block(const KernelInvocation& call);
// Inputs blockScores, blockIds; output the chosen id.
void penalty_argmax_final(const KernelInvocation& call);
// Inputs tokens (int32 [n]), weight, scales, biases of the tied embedding;
// output the tokens' dequantized rows [n, HIDDEN_SIZE] of OUT_T, zeros for an id
// outside VOCAB_SIZE.
void token_embedding_rows(const KernelInvocation& call);

}  // namespace quorin::asr
