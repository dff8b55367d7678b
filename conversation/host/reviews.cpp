// Background reviews by the brain between turns: the emotion appraisal of what
// the companion lived through, and the check after playback whether to add
// one more line.
#include <string>

#include "conversation/host/conversation.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

// All times here are milliseconds on the `now` clock passed into each call. The comparison is
// strict: an appraisal sent at 1000 is cancelled by the first pass later than 5500.
constexpr double kAppraisalTimeoutMs = 4500;
constexpr double kContinuationTimeoutMs = 6000;
// Counted from the end of playback, not from the request, and tested twice: before the question
// goes to the brain and again when the answer is back.
constexpr double kContinuationStaleMs = 10000;
constexpr std::size_t kWorldBytes = 500;

// The names are the keys that normalize_emotions and apply_emotion_deltas work with, and
// emotion_delta_json sends them on to the page, so a renamed entry changes that message too.
EmotionList current_emotions(const EmotionLevels& e) {
  return {{u"fear", e.fear},           {u"irritation", e.irritation},   {u"pride", e.pride},
          {u"curiosity", e.curiosity}, {u"playfulness", e.playfulness}, {u"sadness", e.sadness},
          {u"affection", e.affection}, {u"awe", e.awe},                 {u"trust", e.trust}};
}

Json emotion_delta_json(const EmotionList& deltas) {
  Json out = Json::object();
  for (const EmotionEntry& entry : deltas) out[utf16_to_utf8(entry.name)] = entry.value;
  return out;
}

// The state text up to its "RECENT" section, at most 500 bytes, never ending inside a character.
std::u16string appraisal_world(const std::string& state) {
  // Without a "RECENT" section find returns npos, and substr then takes the whole text.
  std::string world = state.substr(0, state.find("\nRECENT"));
  if (world.size() > kWorldBytes) {
    // world[end] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the cut
    // would split a character, so the end moves back to that character's lead byte. A three-byte
    // character at 499 to 501 gives end = 499 and is dropped whole.
    std::size_t end = kWorldBytes;
    while (end > 0 && (static_cast<unsigned char>(world[end]) & 0xC0) == 0x80) --end;
    world.resize(end);
  }
  return utf8_to_utf16(world);
}

}  // namespace

// Handles one appraisal at a time over many ticks. While one is pending, a call reports that it
// runs, applies its result or times it out, and then returns; a new request is considered only on
// a call that finds none pending.
void Conversation::run_review(double now) {
  if (pending_appraisal) {
    const std::string key = utf16_to_utf8(pending_appraisal->id);
    // The review may wait behind other work, so "running" goes out only once the brain names this
    // id as its current review, and the flag keeps later ticks from repeating it.
    if (!appraisal_running_sent && response->running_review() == key) {
      appraisal_running_sent = true;
      send({{"type", "brain_review"}, {"id", key}, {"phase", "running"}}, now);
    }
    if (appraisal_result) {
      // Taken out and cleared before it is applied, so an exception further down cannot make the
      // next tick apply the same result again.
      const brain::TaskResult result = std::move(*appraisal_result);
      appraisal_result.reset();
      const EmotionList current = emotions ? current_emotions(*emotions) : EmotionList{};
      // The model's text may hold broken byte sequences: read leniently, never thrown on.
      const AppraisalResult applied =
          emotion_state.apply_appraisal(*pending_appraisal, result.skipped || result.cancelled,
                                        utf8_to_utf16(result.output), current, result.tokens, result.total_ms, busy());
      if (applied.deltas) {
        // The deltas are added to the normalized list, not to the raw levels, and the sum is
        // normalized again when it is stored. The page gets only the deltas.
        EmotionList next = normalize_emotions(current);
        apply_emotion_deltas(next, *applied.deltas);
        emotions = normalized_emotion_levels(next);
        send({{"type", "emotion_appraisal"}, {"id", key}, {"delta", emotion_delta_json(*applied.deltas)}}, now);
      }
      if (!applied.outcome.empty()) {
        send({{"type", "emotion_appraisal_status"},
              {"id", key},
              {"outcome", utf16_to_utf8(applied.outcome)},
              {"totalMs", applied.total_ms},
              {"tokens", applied.tokens}},
             now);
      }
      pending_appraisal.reset();
      appraisal_ticket = 0;
      return;
    }
    // Reached only while no result is there, so an answer that arrives late but before this pass
    // is still applied.
    if (now - appraisal_sent_at > kAppraisalTimeoutMs) cancel_emotion_appraisal(true, now);
    return;
  }
  if (emotion_state.lines.empty() || emotion_state.in_flight || busy()) return;
  // Two separate waits must be over: the settle time since the last note, so that a burst of
  // events is judged together, and the minimum interval since the last request.
  if (now < emotion_state.last_note_at + emotion_state.settle_ms ||
      now < emotion_state.last_request_at + emotion_state.request_interval_ms || !emotions) {
    return;
  }
  std::optional<AppraisalRequest> request =
      emotion_state.appraisal_request(busy(), current_emotions(*emotions), appraisal_world(state_text_utf8), now);
  if (!request) return;
  appraisal_ticket = response->review(utf16_to_utf8(request->id), utf16_to_utf8(request->text), brain::ReviewKind::other);
  appraisal_sent_at = now;
  appraisal_generation = context_epoch;
  // Ticket 0 means the review was not taken. in_flight has to be cleared here, or the check at the
  // top of the idle path would block every later appraisal.
  if (appraisal_ticket == 0) {
    emotion_state.in_flight = false;
    return;
  }
  const std::string key = utf16_to_utf8(request->id);
  pending_appraisal = std::move(*request);
  appraisal_running_sent = false;
  send({{"type", "emotion_appraisal_status"}, {"id", key}, {"outcome", "started"}}, now);
}

// Asks the brain whether to add a line after playback. A nonzero continuation_ticket marks a
// question under way; otherwise the call waits for a finished playback whose delay has passed and
// sends the question.
void Conversation::run_continuation(double now) {
  // Busy for a continuation: anything else going on, an appraisal in flight, events waiting.
  const auto occupied = [&] {
    return restoring_jar || context_task != 0 || typing_turn || turn_pending || voice_turn_open || contemplation_active ||
           !jar_visible || jar_suspended || !summoned || active_reply || pending_message || page_playing ||
           emotion_state.in_flight || !events.pending.empty();
  };
  if (continuation_ticket != 0) {
    if (continuation_result) {
      const brain::TaskResult result = std::move(*continuation_result);
      continuation_result.reset();
      // Cleared before the branches below, so each outcome, the early returns included, frees the
      // slot for the next continuation.
      continuation_ticket = 0;
      const bool busy_now = occupied();
      // The conversation may have moved on while the brain was thinking, so the conditions are
      // tested afresh. Error and skip are reported ahead of staleness, and a stale answer is
      // dropped without being parsed.
      const bool stale = continuation_generation != continuation_generation_at_start || busy_now ||
                         now - continuation_played_at > kContinuationStaleMs;
      if (!result.error.empty()) {
        send({{"type", "continuation_status"}, {"outcome", "failed"}, {"message", result.error}, {"id", continuation_id}},
             now);
        return;
      }
      if (result.skipped || result.cancelled) {
        send({{"type", "continuation_status"}, {"outcome", "skipped"}, {"id", continuation_id}}, now);
        return;
      }
      if (stale) {
        send({{"type", "continuation_status"},
              {"outcome", "blocked"},
              {"reason", busy_now ? "busy" : "stale"},
              {"id", continuation_id}},
             now);
        return;
      }
      const ContinuationDecision decision = parse_continuation_decision(utf8_to_utf16(result.output));
      Json status = {{"type", "continuation_status"},
                     {"outcome", utf16_to_utf8(decision.outcome)},
                     {"id", continuation_id},
                     {"totalMs", result.total_ms}};
      if (!decision.addition.empty()) status["addition"] = utf16_to_utf8(decision.addition);
      if (!decision.reason.empty()) status["reason"] = utf16_to_utf8(decision.reason);
      send(std::move(status), now);
      // The status goes out first, so the page learns the decision before the assistant_start of
      // the spoken line.
      if (decision.outcome == u"continue") speak_text(decision.addition, u"", "continuation", now);
      return;
    }
    if (now - continuation_sent_at > kContinuationTimeoutMs) cancel_continuation("timeout", now);
    return;
  }
  // A negative playback_end means that the playback has not ended yet.
  if (!continuation_wait || continuation_wait->playback_end < 0 ||
      now - continuation_wait->playback_end < config.continuation_delay_ms) {
    return;
  }
  // Consumed before the checks, so one playback leads to at most one question: a blocked attempt
  // is reported and not tried again.
  const ContinuationWait wait = std::move(*continuation_wait);
  continuation_wait.reset();
  const double played = wait.playback_end;
  if (occupied()) {
    send({{"type", "continuation_status"}, {"outcome", "blocked"}, {"reason", "busy"}}, now);
    return;
  }
  if (now - played > kContinuationStaleMs) {
    send({{"type", "continuation_status"}, {"outcome", "blocked"}, {"reason", "stale"}}, now);
    return;
  }
  // The prompt takes the elapsed time in seconds: 2500 ms becomes 2.5.
  const std::u16string prompt = continuation_prompt(wait.turns, wait.context, (now - played) / 1000);
  continuation_id = wait.request_id + ":continuation";
  continuation_played_at = played;
  continuation_sent_at = now;
  continuation_ticket = response->review(continuation_id, utf16_to_utf8(prompt), brain::ReviewKind::continuation);
  continuation_epoch = context_epoch;
  continuation_generation_at_start = continuation_generation;
  // With ticket 0 the next call goes back to the waiting path, where the wait is already gone, so
  // a full queue ends this attempt.
  if (continuation_ticket != 0) {
    send({{"type", "continuation_status"}, {"outcome", "checking"}, {"id", continuation_id}}, now);
  } else {
    send({{"type", "continuation_status"}, {"outcome", "blocked"}, {"reason", "queue full"}}, now);
  }
}

}  // namespace quorin
