// The companion withdraws now and then to reflect: the page acknowledges the
// pause, the brain proposes and may verify a personality change with a memory
// selection riding on the proposal, and the result is installed into the
// brain's context. One "contemplation" message starts it, one ends it.
#include <cmath>
#include <stdexcept>

#include "conversation/host/conversation.h"
#include "memory/memory_selection.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

constexpr double kReadyMs = 5000;
constexpr double kReviewMs = 30000;
// Counted from the start of the contemplation, not of the install. An acknowledgement at 5000 ms
// puts the review deadline at 35000, which leaves the install about 20 s even then.
constexpr double kInstallLimitMs = 55000;
constexpr double kPauseAfterErrorMs = 60000;

// Built once and kept for the whole run, so pointers to its lines stay valid.
const std::vector<std::u16string>& busy_lines() {
  static const std::vector<std::u16string> lines = {
      u"I'm not broken. I'm processing things. Some of them are your fault.",
      u"Give me a moment. I've had a thought, and the tail has objections.",
      u"I'm reconsidering several ancient grudges. Yours is still under review.",
      u"I need a moment to decide whether that was affection or indigestion.",
      u"Something about me is changing. I intend to complain about it.",
      catalog_text16(0),
      u"One moment. My dignity has become tangled in the leash.",
      u"I'm having a little personal growth. Do not make this embarrassing.",
  };
  return lines;
}

// Rebuilds the name a review was queued under, so it must match the ids passed to `review`. Every
// phase but proposing yields ":verify", hence callers check the phase first.
const char* review_suffix(Contemplation::Phase phase) { return phase == Contemplation::kProposing ? ":propose" : ":verify"; }

}  // namespace

void Conversation::start_contemplation(double now) {
  Contemplation next;
  // The tick time without its fraction: 12345.7 gives "contemplate:12345". The page's
  // acknowledgement has to bring this id back.
  next.id = "contemplate:" + std::to_string(static_cast<std::int64_t>(std::trunc(now)));
  next.started_at = now;
  next.ready_deadline = now + kReadyMs;
  std::vector<const std::u16string*> candidates;
  for (const std::u16string& line : busy_lines()) {
    // Leaving out the previous line keeps the same one from being shown twice in a row.
    if (line != last_busy_line) candidates.push_back(&line);
  }
  const auto pick = static_cast<std::size_t>(draw_other() * static_cast<double>(candidates.size()));
  // With seven candidates a draw of 0.5 picks index 3. The `min` keeps a draw of exactly 1 inside
  // the list.
  last_busy_line = *candidates[std::min(pick, candidates.size() - 1)];
  contemplation = std::move(next);
  contemplation_active = true;
  cancel_emotion_appraisal(false, now);
  send({{"type", "contemplation"}, {"active", true}, {"id", contemplation->id}, {"message", utf16_to_utf8(last_busy_line)}},
       now);
}

void Conversation::contemplation_timeouts(double now) {
  // Needs a running contemplation. `finish_contemplation` destroys what `c` refers to, so nothing
  // may read `c` after that call.
  Contemplation& c = *contemplation;
  if (c.phase == Contemplation::kWaiting && now > c.ready_deadline) {
    finish_contemplation("pause acknowledgement timed out", now);
  } else if ((c.phase == Contemplation::kProposing || c.phase == Contemplation::kVerifying) && !c.interrupted &&
             now > c.review_deadline) {
    // Cancelled before finishing, because the id and phase that name the review are gone
    // afterwards.
    response->cancel_review(c.id + review_suffix(c.phase));
    c.interrupted = true;
    finish_contemplation("contemplation timed out", now);
  } else if (c.phase == Contemplation::kInstalling && now > c.started_at + kInstallLimitMs) {
    // The install itself is not called back: `context_task` stays set, and its result is later
    // taken as that of a plain compaction.
    finish_contemplation("contemplation timed out", now);
  }
}

void Conversation::contemplation_ready(const std::string& id, bool ready, double now) {
  // Late, repeated or foreign acknowledgements end here; a second one for the same id finds the
  // phase already past waiting.
  if (!contemplation || contemplation->id != id || contemplation->phase != Contemplation::kWaiting) return;
  if (!ready) {
    finish_contemplation("client became busy", now);
    return;
  }
  try {
    MemoryReviewInput candidates = memory->review_candidates();
    std::optional<std::pair<std::vector<std::u16string>, std::vector<std::u16string>>> memory_part;
    if (!candidates.saved.empty() || !candidates.sources.empty()) {
      memory_part.emplace();
      for (const MemoryRecord& record : candidates.saved) memory_part->first.push_back(record.text);
      for (const ReviewSource& source : candidates.sources) memory_part->second.push_back(source.sentence);
      // Moved only after the texts were copied out. The candidates are kept because the selection
      // in the reply is later checked and applied against this same list.
      contemplation->memory_candidates = std::move(candidates);
    }
    contemplation->review = personality.review_prompt(
        memory_part, contemplation->memory_candidates ? contemplation->memory_candidates->generation : 0);
    const std::uint64_t ticket = response->review(contemplation->id + ":propose",
                                                  utf16_to_utf8(contemplation->review->prompt), brain::ReviewKind::proposal);
    if (ticket == 0) {
      finish_contemplation("review queue full", now);
      return;
    }
    // The phase changes only once the brain has accepted the review, so a refusal never leaves a
    // proposal waiting without a ticket.
    contemplation->review_ticket = ticket;
    contemplation->phase = Contemplation::kProposing;
    contemplation->review_deadline = now + kReviewMs;
  } catch (const std::exception& error) {
    finish_contemplation(error.what(), now);
  }
}

void Conversation::interrupt_contemplation(double now) {
  if (!contemplation) return;
  Contemplation& c = *contemplation;
  // In the waiting and installing phases no review is running, so there is nothing to cancel.
  if ((c.phase == Contemplation::kProposing || c.phase == Contemplation::kVerifying) && !c.interrupted) {
    response->cancel_review(c.id + review_suffix(c.phase));
    c.interrupted = true;
  }
  finish_contemplation("session interrupted", now);
}

void Conversation::contemplation_review_result(const brain::TaskResult& result, double now) {
  Contemplation& c = *contemplation;
  const double wall = wall_time_of(now);
  if (result.skipped || result.cancelled || !result.error.empty()) {
    // The retry is set in wall time, the clock `review_due` is also asked with, and saved at once.
    personality.set_retry(wall);
    save_personality(true);
    finish_contemplation(result.error.empty() ? std::string("reflection interrupted") : result.error, now);
    return;
  }
  try {
    const std::u16string reply = utf8_to_utf16_strict(result.output);
    ReviewOutcome outcome;
    if (c.phase == Contemplation::kProposing) {
      std::optional<ReviewOutcome> ended = personality.apply_review(*c.review, reply, wall);
      // No outcome means that the proposal needs a second review. The verification shares the
      // deadline set for the proposal, so both together have 30 s.
      if (!ended) {
        const std::uint64_t ticket = response->review(c.id + ":verify", utf16_to_utf8(c.review->verification_text.value_or(u"")),
                                                      brain::ReviewKind::verification);
        if (ticket == 0) throw std::runtime_error("review queue full");
        c.review_ticket = ticket;
        c.phase = Contemplation::kVerifying;
        return;
      }
      outcome = std::move(*ended);
    } else {
      outcome = personality.record_verification(*c.review, reply, wall);
    }
    if (c.memory_candidates) {
      // Has its own handler so that a bad memory selection is only noted in the outcome, while the
      // personality change still goes on to be installed.
      try {
        const OrderedJson& proposal = c.review->proposal;
        const OrderedJson* chosen = proposal.is_object() && proposal.contains("memory") ? &proposal["memory"] : nullptr;
        const MemorySelection selection = parse_memory_selection(chosen ? *chosen : OrderedJson(nullptr),
                                                                 c.memory_candidates->saved.size(),
                                                                 c.memory_candidates->sources.size());
        const MemorySelectionResult applied = memory->apply_selection(selection, *c.memory_candidates);
        PersonalityState::record_review_outcome(outcome, applied.applied, applied.added);
        persist_memory();
      } catch (const std::exception& error) {
        PersonalityState::record_review_outcome(outcome, error.what());
      }
    }
    // Stored before the install is tried: from here on a failure is reported together with what
    // was decided, and no retry is set.
    c.outcome = std::move(outcome);
    save_personality(true);
    // Must come before `system_tail` is read, so that the installed text carries the new
    // personality.
    memory->set_personality(personality.block_text);
    // Appraisals and continuations asked under the earlier context now count as stale when their
    // results arrive.
    ++context_epoch;
    const std::string text = config.system_text + "\n\n" + utf16_to_utf8(memory->system_tail());
    context_task = response->compact(config.compaction_keep, text);
    context_size = 0;
    compaction_needed = false;
    if (context_task == 0) throw std::runtime_error("context install queue full");
    c.phase = Contemplation::kInstalling;
  } catch (const std::exception& error) {
    // Without an outcome the review came to nothing and has to be tried again. With one, only the
    // memory or install steps after it failed.
    if (!c.outcome) {
      personality.set_retry(wall);
      save_personality(true);
    }
    finish_contemplation(error.what(), now);
  }
}

// The way out for every failure, timeout and interruption. A successful install skips it and calls
// `close_contemplation` directly, so the 60 s pause follows only an ending with an error.
void Conversation::finish_contemplation(std::string_view error, double now) {
  if (!contemplation) return;
  Json closed = {{"type", "contemplation"}, {"active", false}, {"id", contemplation->id}, {"error", std::string(error)}};
  if (contemplation->outcome) {
    closed["applied"] = contemplation->outcome->applied;
    closed["reason"] = utf16_to_utf8(contemplation->outcome->kind);
    closed["detail"] = utf16_to_utf8(contemplation->outcome->reason);
    closed["version"] = static_cast<std::int64_t>(contemplation->outcome->version);
  }
  next_contemplation_at = now + kPauseAfterErrorMs;
  send(std::move(closed), now);
  close_contemplation(now);
}

// Shared by both endings, after each has sent its closing message, which still needs the id and
// outcome.
void Conversation::close_contemplation(double now) {
  contemplation.reset();
  contemplation_active = false;
  send_personality(now);
  human_turns.clear();
  human_turn_order.clear();
  // Restarts the settling time, so neither a new contemplation nor a picture inspection follows at
  // once.
  emotion_state.last_note_at = now;
  next_appraisal_at = now;
}

}  // namespace quorin
