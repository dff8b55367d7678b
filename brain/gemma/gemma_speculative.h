// One speculative round of the full Gemma model: the drafter proposes a token,
// the target verifies the current token and the proposal in one two-token
// step, the round keeps what the target draws and takes the proposal back out
// of the caches when it was rejected. Every draw goes through `sample_token`
// with one of the two keys of the round's key pair.
#pragma once

#include "brain/gemma/gemma_model.h"

#include <mlx/array.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorin {

// The MTP key pair: the target's draws use `verify_key`, the drafter's `draft_key`.
struct MtpKeys {
  mlx::core::array verify_key;
  mlx::core::array draft_key;
};

struct MtpRound {
  std::int32_t accepted = 0;
  std::vector<std::uint32_t> tokens;
  std::optional<GemmaModel::MtpHandoff> handoff;  // empty once the budget is reached
};

// Both keys equal to `key` (uint32 [2]), evaluated; else "Invalid MTP RNG state".
MtpKeys split_mtp_key(const mlx::core::array& key);
// One draw; which = 1 uses and advances `draft_key`, 0 `verify_key`. At a
// temperature of 0 or below it is the biased argmax and the pair is untouched.
mlx::core::array mtp_sample(MtpKeys& keys, const mlx::core::array& logits, const mlx::core::array& mask, int which,
                            double temperature);

}  // namespace quorin
