/*
 * Runs one draft-and-verify round on the target model's caches. The drafter's draw only proposes;
 * the tokens handed back are the target's own draws, so a poor proposal costs speed and not
 * correctness. A round's handoff and updated keys are the input of the next round. Once drafting
 * has begun, a cancel or an exception resets the model instead of leaving a half-finished step in
 * the caches.
 */
#include "brain/gemma/gemma_speculative.h"

#include "brain/gemma/gemma_drafter.h"
#include "brain/gemma/gemma_policy.h"
#include "brain/gemma/gemma_vocabulary.h"

#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorin {

namespace mx = mlx::core;

MtpKeys split_mtp_key(const mx::array& key) {
  if (key.ndim() != 1 || key.shape(0) != 2 || key.dtype() != mx::uint32) {
    throw std::invalid_argument("Invalid MTP RNG state");
  }
  mx::array k = key;
  mx::eval(k);
  return MtpKeys{k, k};
}

mx::array mtp_sample(MtpKeys& keys, const mx::array& logits, const mx::array& mask, int which, double temperature) {
  if (temperature <= 0) return sample_token(logits, mask, std::nullopt, temperature);
  mx::array& selected = which == 1 ? keys.draft_key : keys.verify_key;
  auto [first, second] = mx::random::split(selected);
  mx::array r = sample_token(logits, mask, second, temperature);
  // Evaluating the new key together with the draw keeps the key chain from growing as an
  // unevaluated graph over many rounds.
  mx::eval({first, r});
  selected = first;
  return r;
}

std::optional<MtpRound> GemmaModel::mtp_round(const GemmaDrafter& drafter, const MtpHandoff& handoff,
                                              std::uint32_t token, const mx::array& mask, MtpKeys& keys,
                                              std::int32_t budget, const std::atomic<bool>& cancel,
                                              double temperature) {
  // The handoff must match the caches' current position, and the two-token step needs two free
  // places: with a capacity of 100, position 98 is the last one accepted.
  const bool valid = token < static_cast<std::uint32_t>(kGemmaVocabularySize) && budget >= 1 &&
                     std::isfinite(temperature) && mask.ndim() == 1 && mask.shape(0) == kGemmaVocabularySize &&
                     mask.dtype() == mx::float32 && handoff.states.shape() == mx::Shape{1, 1, hidden_} &&
                     handoff.states.dtype() == mx::bfloat16 && !caches_.empty() &&
                     handoff.position == caches_[0].position && handoff.position <= capacity_ - 2;
  if (!valid) throw std::invalid_argument("Invalid MTP round");
  auto cancelled = [&] { return cancel.load(std::memory_order_acquire); };
  if (cancelled()) return std::nullopt;
  // Draws advance this copy, so a cancelled or failed round leaves the caller's keys as they were.
  MtpKeys copy = keys;
  try {
    mx::array x = draft_input(static_cast<std::int32_t>(token), handoff.states);
    auto [projected, draft_logits] =
        drafter.forward(x, {handoff.sliding_keys, handoff.sliding_values}, {handoff.full_keys, handoff.full_values},
                        handoff.position - 1, handoff.position);
    (void)projected;  // never evaluated
    const std::uint32_t d =
        mtp_sample(copy, mx::reshape(draft_logits, {1, kGemmaVocabularySize}), mask, 1, temperature).item<std::uint32_t>();
    if (cancelled()) {
      reset();
      return std::nullopt;
    }
    const std::int32_t pair[2] = {static_cast<std::int32_t>(token), static_cast<std::int32_t>(d)};
    MtpHandoff v = step_for_mtp(pair, 2, true);
    MtpRound round;
    round.tokens.reserve(static_cast<std::size_t>(std::min(budget, 2)));
    if (cancelled()) {
      reset();
      return std::nullopt;
    }
    // Row 0 follows `token`, row 1 follows the proposal `d`, so row 1 counts only if row 0 drew
    // `d`. With d = 7, draws 7 then 9 give tokens {7, 9}; a first draw of 4 gives {4} and ends the
    // loop.
    for (int i = 0; i < 2; ++i) {
      mx::array row = mx::slice(v.states, {0, i, 0}, {1, i + 1, hidden_});
      mx::array logits = verify_logits(row);
      mx::array lp = mx::subtract(logits, mx::logsumexp(logits, -1, true));
      const std::uint32_t t = mtp_sample(copy, lp, mask, 0, temperature).item<std::uint32_t>();
      if (static_cast<std::int32_t>(round.tokens.size()) < budget) round.tokens.push_back(t);
      if (i == 0 && t == d) {
        round.accepted = 1;
        if (cancelled()) {
          reset();
          return std::nullopt;
        }
        continue;
      }
      break;
    }
    // Both keys leave the round equal, so the next proposal and the target's first draw split the
    // same key and use the same randomness, which favours agreement.
    copy.draft_key = copy.verify_key;
    if (cancelled()) {
      reset();
      return std::nullopt;
    }
    if (round.accepted == 0) rollback(0, 2);
    if (static_cast<std::int32_t>(round.tokens.size()) < budget) round.handoff = accept_mtp_handoff(v, round.accepted);
    keys = copy;
    return round;
  } catch (...) {
    reset();
    throw;
  }
}

}  // namespace quorin
