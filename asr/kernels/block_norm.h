// The decoder's RMS norm over a prompt block on the CPU pool, a few rows a task,
// in place of the framework's composed form, which makes its passes over the
// whole block one after the other on one thread while the pool waits.
#pragma once

#include <mlx/array.h>

namespace quorin::asr {

// x [..., D] (bfloat16, float16 or float32) normed over its last axis with
// weight [D] of the same type, as the framework's own norm rounds it: in float,
// x / sqrt(mean(x^2) + eps) rounded to x's type, then times the weight, rounded
// again. Throws std::invalid_argument "invalid block norm operands" otherwise.
mlx::core::array block_rms_norm(const mlx::core::array& x, const mlx::core::array& weight, float eps);

}  // namespace quorin::asr
