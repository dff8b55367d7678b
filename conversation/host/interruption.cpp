// Stopping what the companion is doing when something more important happens:
// the active reply, a waiting continuation check and a pending emotion appraisal.
#include "conversation/host/conversation.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

// Converts playback time to samples: 24 per millisecond is 24000 a second.
constexpr double kSamplesPerMs = 24;
// A ninth cancelled appraisal pushes out the oldest.
constexpr std::size_t kCancelledAppraisalLimit = 8;

// Walks the segments in playing order and weights each by its units, not its duration. With
// segments of 10 units over 24000 samples and 30 units over 48000, a stop 2000 ms after the start
// covers 48000 samples: all of the first and half of the second, so (10 + 15) / 40 = 0.625.
double heard_fraction(const ActiveReply& reply, double stop_at) {
  std::uint64_t total = 0;
  for (const auto& segment : reply.segments) total += segment.first;
  // Playback that was never reported as started counts as nothing heard. The zero total is caught
  // here because it is the divisor below.
  if (total == 0 || reply.playback_started_at < 0) return 0;
  double remaining = (stop_at - reply.playback_started_at) * kSamplesPerMs;
  double heard = 0;
  for (const auto& [units, samples] : reply.segments) {
    // A segment without samples ends the walk, which also prevents a division by zero; what
    // follows it counts as unheard.
    if (!(remaining > 0) || samples == 0) break;
    heard += static_cast<double>(units) * std::min(remaining / static_cast<double>(samples), 1.0);
    remaining -= static_cast<double>(samples);
  }
  return heard / static_cast<double>(total);
}

}  // namespace

// Clears the waiting work even when no reply is active, so callers also use it as a general stop.
// Anything that should survive, such as a new pending_message, must be set after this call.
void Conversation::abort_reply(const char* reason, bool stop_page_playback, bool keep_playback,
                               std::int32_t stop_delay_ms, double now) {
  pending_message.reset();
  early_interaction.reset();
  cancel_continuation("activity", now);
  pending_heard.reset();
  cancel_emotion_appraisal(false, now);
  // With a delay the page plays on only until the stop, so the speech stream is not kept although
  // the page message still says keepPlayback.
  const bool keep = stop_delay_ms == 0 ? keep_playback : false;
  if (!keep && kept_speech) {
    ResponseItem end;
    end.kind = kItemClosed;
    // Ends the stream kept from an earlier reply; forgetting it without this item would leave the
    // speech side without its end.
    end.request_id = kept_speech->stream_id;
    (void)speech->on_reply_event(end, pocket::Policy::Options{});
    kept_speech.reset();
  }
  if (!active_reply) {
    if (stop_delay_ms != 0 && page_playing) {
      send({{"type", "playback_stop"}, {"reason", reason}, {"keepPlayback", true}, {"playbackStopDelayMs", stop_delay_ms}},
           now);
    }
    if (page_playing && !keep_playback) send({{"type", "playback_stop"}, {"reason", reason}}, now);
    return;
  }
  const ActiveReply reply = std::move(*active_reply);
  // Moving out of an optional leaves it engaged, so it is reset explicitly. This happens before
  // the closing items are fed, so nothing reached from there sees the reply as active.
  active_reply.reset();
  speech_backlog.clear();
  if (!reply.scripted && !keep) {
    // A delayed stop counts the speech the page will still play: with now at 5000 and a delay of
    // 300, the fraction is taken at 5300.
    const double stop_at = keep_playback ? now + stop_delay_ms : now;
    heard_reply = std::make_pair(reply.reply_id, heard_fraction(reply, stop_at));
  }
  if (reply.scripted) {
    // Scripted speech has no brain stream: its own stream is ended at the controller.
    ResponseItem end;
    end.kind = kItemClosed;
    end.request_id = reply.speech_stream;
    (void)speech->on_reply_event(end, pocket::Policy::Options{});
  }
  const std::vector<ResponseItem> closing = response->abort();
  // Speech is kept only if audio had begun and no earlier speech is being kept. Then just the
  // unfinished items are fed on; in the other case all closing items are, which lets the stream
  // end.
  if (keep && !kept_speech && reply.first_audio_at >= 0 && !reply.scripted) {
    kept_speech = KeptSpeech{reply.reply_id, reply_serial, reply.stream_id};
    for (const ResponseItem& item : closing) {
      if (item.kind == kItemUnfinished) feed_speech(item);
    }
  } else {
    for (const ResponseItem& item : closing) feed_speech(item);
  }
  if (keep_playback) {
    nlohmann::json message = {{"type", "assistant_abort"}, {"requestId", reply.reply_id}, {"reason", reason},
                              {"keepPlayback", true}};
    if (stop_delay_ms != 0) message["playbackStopDelayMs"] = stop_delay_ms;
    send(std::move(message), now);
  } else if (reply.held) {
    // No assistant_abort is sent for a held reply, and its playback stop goes out only if the
    // caller asked for one and the page is playing.
    if (stop_page_playback && page_playing) send({{"type", "playback_stop"}, {"reason", reason}}, now);
  } else {
    send({{"type", "assistant_abort"}, {"requestId", reply.reply_id}, {"reason", reason}}, now);
    send({{"type", "playback_stop"}, {"reason", reason}}, now);
  }
}

void Conversation::cancel_continuation(const char* reason, double now) {
  continuation_wait.reset();
  // Advances on each call, even when no check was outstanding.
  ++continuation_generation;
  // Ticket 0 means no check is running. The id is used here before the ticket is cleared, and the
  // page hears of a cancellation only when there was something to cancel.
  if (continuation_ticket != 0) {
    response->cancel_review(continuation_id);
    send({{"type", "continuation_status"}, {"outcome", "cancelled"}, {"reason", reason}, {"id", continuation_id}}, now);
  }
  continuation_ticket = 0;
  continuation_result.reset();
}

void Conversation::cancel_emotion_appraisal(bool timed_out, double now) {
  if (!pending_appraisal) return;
  // Copied first, because the pending appraisal is moved away below while the id is still needed.
  const std::string id = utf16_to_utf8(pending_appraisal->id);
  send({{"type", "emotion_appraisal_status"}, {"id", id}, {"outcome", timed_out ? "cancelling timeout" : "cancelled"}},
       now);
  response->cancel_review(id);
  if (cancelled_appraisals.size() >= kCancelledAppraisalLimit) cancelled_appraisals.pop_front();
  // The ticket has to be stored before it is zeroed below. The record also keeps the context epoch
  // and whether a timeout was the cause.
  cancelled_appraisals.push_back(CancelledAppraisal{appraisal_ticket, std::move(*pending_appraisal), timed_out, context_epoch, now});
  pending_appraisal.reset();
  appraisal_ticket = 0;
  appraisal_result.reset();
}

// True means the words were a request to stop and are used up; the caller must not answer them as
// a message.
bool Conversation::stop_speech(std::u16string_view words, double now) {
  if (!is_enough_request(words)) return false;
  typing_turn.reset();
  pending_return.reset();
  deferred_return.reset();
  turn_pending = false;
  turn_prefill_retry = -1;
  abort_reply("speech stop", false, false, 0, now);
  // Sent unconditionally, since abort_reply stays silent when no reply is active and the page is
  // not known to be playing.
  send({{"type", "playback_stop"}, {"reason", "speech stop"}}, now);
  return true;
}

void Conversation::accept_user_message(std::u16string text, int source_kind, std::string source_name, double now) {
  raise_clock(now);
  // Tested before the contemplation check, so a request to stop works even while other messages
  // are being dropped.
  if (stop_speech(text, now)) return;
  // A return line parked for the voice turn is stale once the user has spoken.
  deferred_return.reset();
  turn_pending = false;
  if (source_kind == 0) voice_started_turn = false;
  turn_prefill_retry = -1;
  if (contemplation_active) return;
  if (active_reply) abort_reply("superseded", false, false, 0, now);
  // Stored after the abort, which would otherwise erase it.
  pending_message = PendingMessage{std::move(text), source_kind, std::move(source_name), now};
  begin_human_turn(now);
}

void Conversation::set_presence(bool visible, double now) {
  // A repeated report changes nothing, so hidden_since keeps the time the jar was first hidden.
  if (jar_visible == visible) return;
  jar_visible = visible;
  if (!visible) {
    inspection_suspended = true;
    inspection_due = -1;
    if (inspection) response->cancel_image();
    interrupt_contemplation(now);
    cancel_continuation("activity", now);
    events.pending.clear();
    waiting_interaction.reset();
    cancel_emotion_appraisal(false, now);
    hidden_since = now;
    // Only replies the companion began itself are stopped; an answer to the human carries on while
    // the jar is hidden.
    if (active_reply && (active_reply->source == "continuation" || active_reply->source == "proactive")) {
      abort_reply("jar hidden", false, false, 0, now);
    }
  } else {
    jar_suspended = false;
    hidden_since = -1;
    emotion_state.last_request_at = now;
    inspection_suspended = false;
    // An inspection already running or scheduled is left as it is; otherwise one falls due 100 ms
    // after the jar appears.
    if (!inspection && inspection_due < 0) inspection_due = now + 100;
  }
}

}  // namespace quorin
