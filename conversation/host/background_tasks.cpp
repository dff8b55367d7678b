// The brain's background work as the tick sees it: finished tasks routed to
// whatever waits for them, the periodic upkeep (saves, active time, the start
// of a contemplation, a game return waiting to be spoken), the one-by-one
// inspection of stored pictures and the compaction of the brain's history.
#include <algorithm>
#include <filesystem>

#include "conversation/host/conversation.h"
#include "text/json_members.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

// Also the most active time one upkeep pass may add, however long the gap since the last pass was.
constexpr double kUpkeepEveryMs = 5000;
constexpr double kInspectionRetryMs = 100;
// Counted from the hand-off's own `at`, not from its first try. With a try every 250 ms, a jar
// that stays busy for a minute loses the return.
constexpr double kReturnWindowMs = 60000;
constexpr double kReturnRetryMs = 250;
constexpr std::size_t kPictureErrorBytes = 180;
constexpr std::size_t kPictureErrorHead = 60;  // room for what failed; the rest keeps why
constexpr std::size_t kSummonPrefix = 10;  // "summoning:"

// UTF-8 continuation bytes carry the top bits 10, so 0x80 to 0xBF match while ASCII and lead bytes
// do not.
bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// A failure as a picture keeps it: at most kPictureErrorBytes, whole characters. A longer
// one keeps its start, which says what failed, and its end, which says why, with an
// ellipsis for the middle (mostly a long path) between them.
std::string picture_error(const std::string& text) {
  if (text.size() <= kPictureErrorBytes) return text;
  constexpr std::string_view kEllipsis = "\u2026";
  // `text[head]` is the first byte left out. Stepping back to a lead byte means the kept start
  // ends on a whole character.
  std::size_t head = kPictureErrorHead;
  while (head > 0 && continues_character(text[head])) --head;
  // The ellipsis takes 3 bytes, which leaves 180 - 60 - 3 = 117 for the end: a 300-byte text
  // resumes at byte 183. The loop below only moves forward, so the result can get shorter than 180
  // bytes but not longer.
  std::size_t tail = text.size() - (kPictureErrorBytes - kPictureErrorHead - kEllipsis.size());
  while (tail < text.size() && continues_character(text[tail])) ++tail;
  return text.substr(0, head) + std::string(kEllipsis) + text.substr(tail);
}

// The limit counts UTF-16 units, not bytes or characters; a text within it comes back unchanged.
std::u16string first_units(std::u16string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

// Empties the brain's queue in one call. Kind 4 goes to the observer alone and is dropped when
// none is set; kind 1 goes to the observer and then through the same maintenance as the remaining
// kinds.
void Conversation::drain_task_results(double now) {
  while (std::optional<brain::TaskResult> task = response->poll_task()) {
    if (task->kind == 4) {
      if (task_observer) task_observer(*task);
      continue;
    }
    if (task->kind == 1 && task_observer) task_observer(*task);
    run_maintenance(*task, now);
  }
}

// Finds out what was waiting for the ticket. The first matching branch takes the result, so the
// order of the tests matters; a result nobody waits for falls through without effect.
void Conversation::run_maintenance(const brain::TaskResult& result, double now) {
  const std::uint64_t ticket = result.ticket;
  // Closes the record of an appraisal that was cancelled earlier, and returns false when the
  // ticket has none so that the chain below can go on to its next test.
  const auto settle_cancelled = [&] {
    const auto entry = std::find_if(cancelled_appraisals.begin(), cancelled_appraisals.end(),
                                    [&](const CancelledAppraisal& c) { return c.ticket == ticket; });
    if (entry == cancelled_appraisals.end()) return false;
    const std::string id = utf16_to_utf8(entry->request.id);
    const bool stale = entry->epoch != context_epoch;
    send({{"type", "brain_review"},
          {"id", id},
          {"settled", true},
          {"cancelled", result.cancelled},
          {"skipped", result.skipped},
          {"why", result.why},
          {"prefillMs", result.prefill_ms},
          {"totalMs", result.total_ms},
          {"tokens", result.tokens},
          {"sinceCancelMs", now - entry->at},
          {"stale", stale}},
         now);
    // Only a timeout that still belongs to the current context reaches the emotion state; a stale
    // one is reported as settled and nothing more.
    if (entry->timed_out && !stale) {
      const AppraisalResult outcome = emotion_state.appraisal_timeout(entry->request);
      if (!outcome.outcome.empty()) {
        send({{"type", "emotion_appraisal_status"}, {"id", id}, {"outcome", utf16_to_utf8(outcome.outcome)}}, now);
      }
    }
    cancelled_appraisals.erase(entry);
    return true;
  };

  // A `context_task` of 0 means that no install is running, so the first test keeps a result with
  // ticket 0 from passing for one.
  if (context_task != 0 && ticket == context_task) {
    context_task = 0;
    context_size = 0;
    compaction_needed = false;
    if (!result.error.empty()) send({{"type", "brain_maintenance_error"}, {"message", result.error}}, now);
    // Plain compactions end here too. The install closes a contemplation only in its installing
    // phase, and `outcome` is set before that phase begins.
    if (contemplation && contemplation->phase == Contemplation::kInstalling) {
      if (!result.error.empty()) {
        finish_contemplation("context install: " + result.error, now);
      } else {
        const ReviewOutcome& outcome = *contemplation->outcome;
        Json installed = {{"type", "contemplation"},
                          {"active", false},
                          {"id", contemplation->id},
                          {"applied", outcome.applied},
                          {"reason", utf16_to_utf8(outcome.kind)},
                          {"detail", utf16_to_utf8(outcome.reason)},
                          {"version", static_cast<std::int64_t>(outcome.version)}};
        if (outcome.memory_result) installed["memory"] = Json::parse(outcome.memory_result->dump());
        send(std::move(installed), now);
        close_contemplation(now);
      }
    }
  } else if (contemplation && ticket == 0) {
    settle_cancelled();
  } else if (contemplation && ticket == contemplation->review_ticket) {
    if (!contemplation->interrupted) contemplation_review_result(result, now);
  } else if (inspection && (ticket == 0 || ticket == inspection->second)) {
    if (ticket == 0) {
      settle_cancelled();
    } else {
      inspection_result(result, now);
    }
  } else if (ticket != 0 && pending_appraisal && ticket == appraisal_ticket) {
    // The result is only parked here, and only if the context is still the one the appraisal was
    // asked in. Otherwise the whole request is dropped, which also lifts the in-flight mark that
    // holds back inspections, compaction and contemplation.
    if (appraisal_generation == context_epoch) {
      appraisal_result = result;
    } else {
      // The context moved on: the appraisal is stale and no longer in flight.
      pending_appraisal.reset();
      appraisal_ticket = 0;
      emotion_state.in_flight = false;
    }
  } else if (settle_cancelled()) {
  } else if (continuation_ticket != 0 && ticket == continuation_ticket) {
    // Handled like the appraisal: a result from an earlier context is thrown away, and clearing
    // the ticket lets the work that waits for it go on.
    if (continuation_epoch == context_epoch) {
      continuation_result = result;
    } else {
      continuation_ticket = 0;
    }
  }

  // Runs whichever branch matched above, so a ticket that has just ended a context install can
  // also answer the request filed under it. The loop must stop after the erase, which invalidates
  // the iterator.
  for (auto it = begin_again_requests.begin(); it != begin_again_requests.end(); ++it) {
    if (it->first != ticket) continue;
    if (result.error.empty()) {
      send({{"type", "begin_again_done"}, {"requestId", it->second}}, now);
    } else {
      send({{"type", "begin_again_error"}, {"requestId", it->second}, {"message", result.error}}, now);
    }
    begin_again_requests.erase(it);
    break;
  }
}

void Conversation::inspection_result(const brain::TaskResult& result, double now) {
  // Copied before the reset destroys it. The row may have gone while the brain was looking; then
  // the result is dropped, but the next inspection is still scheduled.
  const std::string id = inspection->first;
  inspection.reset();
  const PictureRow* row = pictures.find(id);
  if (row != nullptr) {
    // The picture keeps a short form of a failure; the log has it whole.
    const auto failed = [&](const std::string& error) {
      log_line("Native preview: picture " + id + " could not be inspected: " + error + "\n");
      pictures.set_inspection(id, "failed", std::nullopt, std::nullopt, utf8_to_utf16(picture_error(error)));
    };
    if (!result.error.empty()) {
      // Either flag puts the picture back to pending instead of failing it, so a later pass picks
      // it up again.
      failed(result.error);
    } else if (result.flags[0] || result.flags[1]) {
      pictures.set_inspection(id, "pending", std::nullopt, std::nullopt, u"");
    } else if (!result.image_failure.empty()) {
      failed(result.image_failure);
    } else {
      const std::u16string summary_text = utf8_to_utf16(result.summary);
      const std::u16string description_text = utf8_to_utf16(result.description);
      const std::u16string_view summary = trim_utf16(summary_text);
      const std::u16string_view description = trim_utf16(description_text);
      // Both texts must hold more than white space; one without the other counts as a failure.
      if (summary.empty() || description.empty()) {
        pictures.set_inspection(id, "failed", std::nullopt, std::nullopt, u"No visual description was returned.");
      } else {
        const std::u16string collapsed = collapse_white_space(summary);
        // White space is collapsed and trimmed before the cut, so none of the limit is spent on
        // it.
        const std::u16string cut = first_units(std::u16string(trim_utf16(collapsed)), kRewardSummaryUnits);
        pictures.set_inspection(id, "ready", cut, first_units(description_text, kRewardDescriptionUnits), u"");
        send({{"type", "brain_image"}, {"id", id}, {"ms", result.ms}, {"summary", utf16_to_utf8(cut)}}, now);
        // Looked up afresh, so the test does not rest on a pointer taken before the row was
        // updated.
        row = pictures.find(id);
        if (row != nullptr && row->displayed) {
          WorldEvent ready;
          // Keeps what follows the ten-character prefix. An id shorter than that would make
          // `substr` throw, so a replacement for `make_id` must return at least ten characters.
          ready.id = utf8_to_utf16(services.make_id().substr(kSummonPrefix));
          ready.kind = u"image.ready";
          ready.target = utf8_to_utf16(id);
          ready.summary = u"The human shared " + utf8_to_utf16(id) + u": " + cut + u". Its visual observations are available.";
          world_event(std::move(ready), now);
        }
      }
    }
    save_images();
  }
  pictures_changed(now);
  // A negative due time means nothing is scheduled. An inspection that already has a time keeps
  // it.
  if (!inspection_suspended && !inspection && inspection_due < 0) inspection_due = now + kInspectionRetryMs;
}

// While a contemplation runs, its timeouts replace the periodic saves and the counting of active
// time. The return, the meal remark and the pictures below still get their turn.
void Conversation::background_upkeep(double now) {
  if (contemplation) {
    contemplation_timeouts(now);
  } else if (upkeep_at == 0) {
    // The first pass only starts the interval; nothing is saved or counted yet.
    upkeep_at = now;
  } else if (now - upkeep_at >= kUpkeepEveryMs) {
    const double elapsed = now - upkeep_at;
    upkeep_at = now;
    if (personality_dirty) save_personality(true);
    if (life_dirty) save_life();
    if (jar_visible && !jar_suspended && !restoring_jar && !state_text.empty() && response->loaded()) {
      if (!personality.state.is_null()) {
        // The cap matters after a contemplation, during which `upkeep_at` stands still: a gap of
        // 25000 ms adds 5000. The saves came earlier in this pass, so the added time is written by
        // a later one.
        personality.add_active_time(std::min(elapsed, kUpkeepEveryMs));
        if (!config.data_dir.empty()) personality_dirty = true;
      }
      const bool quiet = summoned && !in_game && !active_reply && !pending_message && !voice_turn_open && !page_playing &&
                         !continuation_wait && continuation_ticket == 0 && !emotion_state.in_flight &&
                         !pending_appraisal && events.pending.empty() &&
                         now - emotion_state.last_note_at >= emotion_state.settle_ms && now >= next_contemplation_at;
      if (quiet) {
        const bool due = personality.review_due(force_review, wall_time_of(now));
        // The forced review is used up by the first quiet pass, whatever `review_due` answers;
        // until then it stays set.
        force_review = false;
        if (due) start_contemplation(now);
      }
    }
  }

  // A game return waiting to be spoken, when the jar can take it.
  if (pending_return && pending_return->due <= now) {
    if (now - pending_return->at > kReturnWindowMs) {
      pending_return.reset();
    } else if (!state_text.empty() && jar_visible && !jar_suspended && !restoring_jar && response->loaded() &&
               !response->busy() && !active_reply && !pending_message && !page_playing && !voice_turn_open &&
               !contemplation && !has_asleep_mood(state_text)) {
      // Moved out before the reset, because the reply and the speech below read their hand-off
      // from `started_return`.
      started_return = std::move(*pending_return);
      pending_return.reset();
      const std::string prompt = json_string_or(started_return->hand_off, "prompt", "");
      // With a prompt the brain makes the reply; without one the hand-off's own text is spoken in
      // its style.
      if (!prompt.empty()) {
        start_game_return_reply(utf8_to_utf16(prompt), now);
      } else {
        speak_text(utf8_to_utf16(json_string_or(started_return->hand_off, "text", "")),
                   utf8_to_utf16(json_string_or(started_return->hand_off, "style", "")), "game_return", now);
      }
    } else {
      pending_return->due = now + kReturnRetryMs;
    }
  }
  release_meal_remark(now);
  // Comes last, so a contemplation started earlier in this pass is seen by the inspection's busy
  // test, which then puts the picture off.
  if (inspection_due >= 0 && inspection_due <= now) inspect_picture(now);
}

void Conversation::inspect_picture(double now) {
  // Cleared first, because `later` sets a new time only when none is scheduled.
  inspection_due = -1;
  if (inspection_suspended || inspection) return;
  const PictureRow* chosen = nullptr;
  for (const PictureRow& row : pictures.rows) {
    if (row.status != "pending") continue;
    // Takes the first pending picture on display, or else the first pending one. With A hidden and
    // B and C displayed, all pending, B is chosen.
    if (!chosen || (row.displayed && !chosen->displayed)) chosen = &row;
  }
  // No retry is set here, so inspections rest until something else gives them a due time.
  if (!chosen) return;
  const auto later = [&] {
    if (!inspection_suspended && !inspection && inspection_due < 0) inspection_due = now + kInspectionRetryMs;
  };
  if (!response->loaded() || context_task != 0 || !jar_visible || state_text.empty() || voice_turn_open ||
      page_playing || active_reply || pending_message || continuation_wait || continuation_ticket != 0 ||
      emotion_state.in_flight || pending_appraisal || contemplation || now - emotion_state.last_note_at <= 100) {
    later();
    return;
  }
  const std::string id = chosen->id;
  // Without a data folder there is no file to read, and the picture fails just as one with an
  // empty file does.
  const std::string bytes = config.data_dir.empty() ? std::string() : read_text_file(picture_path(chosen->seq));
  if (bytes.empty()) {
    pictures.set_inspection(id, "failed", std::nullopt, std::nullopt, u"Picture bytes are missing");
    save_images();
    pictures_changed(now);
    later();
    return;
  }
  pictures.set_inspection(id, "inspecting", std::nullopt, std::nullopt, u"");
  const std::uint64_t ticket = response->inspect_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (ticket == 0) {
    // A refused request is no failure of the picture: it returns to pending and is tried again 100
    // ms later at the earliest.
    pictures.set_inspection(id, "pending", std::nullopt, std::nullopt, u"");
    later();
    return;
  }
  // The ticket is kept so that `run_maintenance` can match the result. While it is set no second
  // inspection starts.
  inspection = std::make_pair(id, ticket);
  save_images();
  pictures_changed(now);
}

// Does nothing unless the jar is in view and no turn, reply or other brain work is under way.
// `compaction_needed` survives both this test and a refusal by the brain, so a later call tries
// again.
void Conversation::start_compaction(double now) {
  if (!compaction_needed || !jar_visible || jar_suspended || restoring_jar || voice_turn_open || turn_pending ||
      typing_turn || contemplation || emotion_state.in_flight || continuation_ticket != 0 || active_reply ||
      pending_message || context_task != 0 || response->busy()) {
    return;
  }
  // The system text and memory tail are built anew, so the compacted history follows the memory as
  // it is now.
  const std::string text = config.system_text + "\n\n" + utf16_to_utf8(memory->system_tail());
  context_task = response->compact(config.compaction_keep, text);
  if (context_task == 0) return;
  compaction_needed = false;
  context_size = 0;
  send({{"type", "brain_compaction"}, {"keep", config.compaction_keep}}, now);
}

}  // namespace quorin
