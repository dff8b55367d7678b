// The runtime's periodic step: streamed brain text into the parser and on to
// speech, refused chats and prefills tried again, the idle prefill, due
// reactions and world moments, action time-outs, and completion.
#include "game/runtime/companion_runtime.h"

#include <limits>

#include "game/world/reactions/reaction_keys.h"
#include "life/game_texts.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

// Length of the longest prefix of `bytes` that does not end inside a UTF-8
// sequence; the cut-off bytes wait for the next piece.
std::size_t complete_utf8_prefix(std::string_view bytes) {
  // Steps back over at most four continuation bytes to the last lead byte and compares the length
  // it announces with the bytes present. For E2 82, back is 1, the lead E2 needs 3 bytes, only 2
  // are there, and the result is 0: both bytes wait.
  const std::size_t size = bytes.size();
  std::size_t back = 0;
  while (back < size && back < 4 && (static_cast<unsigned char>(bytes[size - 1 - back]) & 0xC0) == 0x80) ++back;
  // Empty input, or a few continuation bytes with no lead before them, is passed on whole; no
  // later piece could complete it.
  if (back == size) return size;
  const auto lead = static_cast<unsigned char>(bytes[size - 1 - back]);
  // An invalid lead keeps need at 1, so malformed bytes are never held back. The part that is held
  // is at most three bytes long.
  std::size_t need = 1;
  if ((lead & 0xE0) == 0xC0) need = 2;
  else if ((lead & 0xF0) == 0xE0) need = 3;
  else if ((lead & 0xF8) == 0xF0) need = 4;
  if (need > back + 1) return size - back - 1;
  return size;
}

// Milliseconds a pending reaction stays worth speaking, counted from its "at". A blood trail noted
// at 10000 may still be spoken at 55000; a kind not named here is dropped after 14000.
double reaction_lifetime(const std::string& kind) {
  if (kind == "player_struck_dog" || kind == "charms_sanctum") return 12000;
  if (is_place_entry_key(kind) || kind == "blood_trail" || kind == "wyrm_approach" || kind == "charms_restored") {
    return 45000;
  }
  return 4000;
}

// Kinds that check_reactions schedules again when somebody is speaking; it drops other scene kinds
// unless they were allowed to interrupt.
bool long_lived(const std::string& kind) {
  return is_place_entry_key(kind) || kind == "blood_trail" || kind == "wyrm_approach" || kind == "charms_restored" ||
         kind == "player_struck_dog";
}

}  // namespace

// Joins the bytes held from the last call with the new pieces and converts only whole characters.
// The caller must hand in the same tail for the whole of one reply: with E2 82 held, the piece AC
// completes the euro sign.
std::u16string take_utf8_pieces(std::string& tail, const std::deque<std::string>& pieces) {
  std::string bytes = std::move(tail);
  tail.clear();
  for (const std::string& piece : pieces) bytes += piece;
  const std::size_t keep = complete_utf8_prefix(bytes);
  tail = bytes.substr(keep);
  bytes.resize(keep);
  return utf8_to_utf16(bytes);
}

// The sections run in a fixed order and each tests the state anew, because an earlier one may have
// started or cancelled a reply. A time of -1 means "not set"; each due time is cleared before its
// work begins, so that work can set a new one.
void CompanionRuntime::tick(double now) {
  advance_clock(now);
  if (is_disconnected) return;

  announce_arrival();

  // Brain text of the reply in progress.
  if (active && active->chat_ticket != 0 && mailbox) {
    // The pieces are swapped out under the lock and parsed after its release, so the side that
    // fills the mailbox waits only for the swap.
    std::deque<std::string> pieces;
    {
      std::lock_guard<std::mutex> hold(mailbox->lock);
      pieces.swap(mailbox->chunks);
    }
    // Pieces that come in during a repair have already left the mailbox and are discarded.
    if (!active->repairing) {
      for (const std::string& piece : pieces) {
        // Tested for each piece, in case handling the previous one ended the reply; the reference
        // below would otherwise have no object.
        if (!active) break;
        Active& reply = *active;
        if (!reply.first_text_seen) {
          reply.first_text_ms = now - reply.requested_at;
          reply.first_text_seen = true;
        }
        std::string& tail = reply.utf8_tail;
        // Empty when the piece ends inside its first character; the bytes then stay in the reply's
        // tail until the next piece.
        const std::u16string text = take_utf8_pieces(tail, std::deque<std::string>{piece});
        if (text.empty() || !reply.parser) continue;
        const std::u16string speakable = reply.parser->append(text, false);
        // With plan_first, no speech is pushed until this block has run, so the commands go out
        // ahead of the words. It runs once per reply, when the parser first has both sections.
        if (plan_first && !reply.plan_dispatched && reply.parser->has_act_and_say()) {
          try {
            std::optional<std::vector<Step>> steps = reply.parser->action_section_plan();
            if (steps) {
              // These replies are words only: their plan is marked settled without being bound,
              // and actions already running go on.
              const bool event_reply = reply.source && *reply.source == "event";
              if (event_reply || reply.status_question || reply.praise) {
                reply.plan_settled = true;
              } else {
                // Steps are bound against the turn's frozen snapshot, so a reply without a turn
                // gets no commands. An empty list leaves the running batch alone.
                std::vector<json> commands = reply.turn ? bind_steps(*steps, *reply.turn, reply.text)
                                                        : std::vector<json>();
                if (!commands.empty()) {
                  // Must come before dispatch is overwritten, so that the cancellation meets the
                  // old batch and not the new one.
                  cancel_companion_actions("new action", now);
                  Dispatch batch;
                  batch.commands = std::move(commands);
                  batch.text_id = reply.text_id;
                  batch.revision = reply.repeat_count;
                  batch.turn = reply.turn;
                  // dispatch takes a copy; the reply keeps its own batch, which outlasts any later
                  // change to dispatch.
                  dispatch = batch;
                  reply.plan = std::move(batch);
                  dispatch_actions(now);
                }
                reply.plan_settled = true;
              }
            }
          } catch (const std::exception& error) {
            reply.plan_rejected = true;
            emit({{"type", "game_action_rejected"}, {"message", error.what()}, {"requestId", reply.request_id}});
          }
          // Set after success and failure alike. A rejected plan is therefore not parsed again
          // with the next piece, and the speech waiting on it can start.
          reply.plan_dispatched = true;
        }
        if (!speakable.empty() && (!plan_first || reply.plan_dispatched)) {
          push_reply_text(reply, speakable);
          reply.spoke = true;
        }
      }
    }
  }

  // A chat the brain refused.
  if (!retry_request_id.empty()) {
    // The retry is stale once another reply has taken over, a chat is already running for this
    // one, or it has no turn. If only the brain is busy, the id stays and the next tick looks
    // again.
    if (!active || active->request_id != retry_request_id || active->chat_ticket != 0 || !active->turn) {
      retry_request_id.clear();
    } else if (!brain_busy()) {
      // The id is cleared and the words are copied before the call, so generate_reply is free to
      // set both again.
      retry_request_id.clear();
      const std::u16string words = retry_text;
      generate_reply(*active, words, now);
    }
  }

  // A refused prefill.
  if (prefill && !prefill->in_flight && prefill->retry_at >= 0 && now >= prefill->retry_at) {
    prefill->retry_at = -1;
    // An idle prefill ends here instead of being retried: its turn was never made the current one,
    // so the comparison with turn fails.
    if (prefill->attempts <= kPrefillAttempts - 1 && prefill->epoch == epoch && is_live() && turn == prefill->turn &&
        !active) {
      // The human may have said more since the refusal; the retry sends the newest words.
      if (!prefill->text.empty() && !prefill->turn->text.empty()) prefill->text = prefill->turn->text;
      prefill->ticket = deps.conversation->brain_typing(
          utf16_to_utf8(prefill->context) + "HUMAN\n" + utf16_to_utf8(prefill->text), false,
          std::numeric_limits<std::size_t>::max(), std::nullopt);
      // Ticket 0 is a refusal and sets the next try. Refused tries count as attempts too, which
      // bounds the loop.
      prefill->in_flight = prefill->ticket != 0;
      if (prefill->ticket == 0) prefill->retry_at = now + kPrefillRetryMs;
      ++prefill->attempts;
    } else {
      // Lowering the flag lets the next partial words in human_text start a prefill of their own.
      if (prefill->turn) prefill->turn->text_prefill = false;
      prefill.reset();
    }
  }

  // The idle prefill, once the idle prompt stayed the same for a while.
  if (idle_prefill_at >= 0 && now >= idle_prefill_at) {
    idle_prefill_at = -1;
    if (idle_armed && can_start_moment()) {
      std::shared_ptr<Turn> idle_turn = make_turn(std::nullopt, u"", now);
      // The context is built again and compared with the one refresh_idle_prompt stored. If the
      // world has changed, nothing is sent and idle_armed stays set, so a later refresh can start
      // the wait again; after a send, the next human utterance has to arm it.
      if (idle_prompt && *idle_prompt == idle_turn->context) {
        idle_armed = false;
        prefill_turn(idle_turn, u"", true, now);
      }
    }
  }

  // Reactions and world moments.
  if (reaction_check_at >= 0 && now >= reaction_check_at) {
    reaction_check_at = -1;
    // When this test fails the check is skipped, not postponed; another one has to be scheduled.
    if (is_live() && visible && app_connected && now - player_died_at >= 5000) check_reactions(now);
  }

  // The world-event prompt.
  if (event_deadline >= 0 && now >= event_deadline) {
    event_deadline = -1;
    if (world_event) {
      // An event is lost when the human has a turn open, when it is over 20 seconds old, or when
      // the epoch has moved on.
      if (is_disconnected || turn || now - world_event->at > 20000 || world_event->epoch != epoch) {
        world_event.reset();
      } else if (active || speaking || dispatch) {
        // Looks again in half a second. The event's own time stays as it was, so the 20-second
        // limit ends the waiting.
        event_deadline = now + 500;
      } else {
        PendingWorldEvent pending = std::move(*world_event);
        world_event.reset();
        // Events that come from an action skip the 20-second gap between companion lines; others
        // that fall inside the gap are dropped.
        if (pending.from_action || now - last_companion_line_at >= 20000) {
          if (!pending.speech.empty()) {
            // Only a live world takes a fast reply; one it refused would stay installed.
            if (is_live() && !reactions.quiet && visible && app_connected && !companion_dead) {
              Active reply = runtime_reply(now);
              reply.reason = "sniff_report";
              start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "sniff_report"}},
                          now);
              last_companion_line_at = now;
              deliver_fast_reply(*active, pending.speech, "sniff_report", "quiet", now);
            }
          } else {
            last_companion_line_at = now;
            Utterance event;
            event.source = "event";
            human_message(std::string(catalog_text(34)) + utf16_to_utf8(pending.text), event, now);
          }
        }
      }
    }
  }

  // The protest after a blow.
  if (protest_deadline >= 0 && now >= protest_deadline) {
    protest_deadline = -1;
    if (is_live() && !turn && !active && !reactions.quiet && visible && app_connected) {
      Utterance event;
      event.source = "event";
      // While this reply is active, begin_turn returns early and human_message accepts only
      // events, so the human can't cut the protest short.
      event.uninterruptible = true;
      human_message("WORLD EVENT (not a human command). Blow " + std::to_string(blows) + " of 4. " +
                        life::betrayal_prompt_texts().first + " " + life::betrayal_prompt_texts().repeat +
                        catalog_text(37),
                    event, now);
    }
  }

  // A dispatched command that never reported back.
  if (dispatch && dispatch->deadline > 0 && now >= dispatch->deadline) {
    // Read while dispatch still holds the batch. Without a usable id the string stays empty and
    // the time-out is handled all the same.
    std::string id;
    if (dispatch->next < dispatch->commands.size()) {
      const json& command = dispatch->commands[dispatch->next];
      auto it = command.find("id");
      if (it != command.end() && it->is_string()) id = it->get<std::string>();
    }
    world.push_recent(utf8_to_utf16(id + " failed: no completion receipt"));
    cancel_companion_actions("action timeout", now);
  }

  // Runs last so that it sees the text, plans and time-outs of this same step.
  try_complete(now);
}

// Handles at most one matter per call, in order of rank: the victory scene, the sacrifice hint,
// then the pending reaction. A matter that has to wait schedules another check and returns, which
// also holds back those below it.
void CompanionRuntime::check_reactions(double now) {
  const ordered_json* message = world.world.get();
  if (wyrm_victory_due) {
    const ordered_json* player = member_object(message, "player");
    const ordered_json* companion = member_object(message, "companion");
    // Missing player or companion data counts as healthy. The due flag stays set until the scene
    // is calm, with 1200 ms passed since the human last spoke.
    const bool calm = !turn && !active && !speaking && now - last_human_at >= 1200 &&
                      (!player || member_number(*player, "health", 1) > 0) &&
                      (!companion || (member_number(*companion, "health", 1) > 0 && !member_bool(*companion, "isDowned")));
    if (!calm) {
      schedule_reaction(true, now);
      return;
    }
    wyrm_victory_due = false;
    // Only an explicit boolean false counts as dead. The due flag is already cleared, so a dead
    // companion loses this scene for good.
    const bool dead_flag = companion && companion->contains("isAlive") && (*companion)["isAlive"].is_boolean() &&
                           !(*companion)["isAlive"].get<bool>();
    if (companion_dead || dead_flag) return;
    reactions.pending = nullptr;
    last_companion_line_at = now;
    Utterance event;
    event.source = "event";
    event.reason = "wyrm_victory";
    event.temperature = 0.9;
    human_message("WORLD EVENT (not a human command): " + scene_line(std::string("wyrm_victory"))->text +
                      catalog_text(19),
                  event, now);
    return;
  }
  if (sacrifice_hint_due) {
    if (companion_dead || was_betrayed) {
      sacrifice_hint_due = false;
      return;
    }
    if (turn || active || speaking || now - last_human_at < 1200) {
      schedule_reaction(true, now);
      return;
    }
    sacrifice_hint_due = false;
    Active reply = runtime_reply(now);
    reply.cue = "sacrifice_hint";
    last_companion_line_at = now;
    start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "sacrifice_hint"}},
                now);
    deliver_fast_reply(*active, u"Hmmm, maybe it requires a sacrifice of some sort?", "sacrifice_hint", "quiet", now);
    return;
  }
  if (reactions.pending.is_null()) return;

  const std::string kind = member_string(reactions.pending, "kind", "");
  const bool same_cell_departure = kind == "jar_departure" && arrival.has_value();
  const double at = member_number(reactions.pending, "at", now);
  if (now - at > reaction_lifetime(kind)) {
    reactions.pending = nullptr;
    return;
  }
  const bool busy = active || speaking;
  bool interrupt = false;
  // Records that may_interrupt was asked, which tells a refusal apart from a question never put.
  bool consulted = false;
  if (busy || turn) {
    // Small finds are not worth saying late, so they are dropped when anybody is speaking. The
    // rfind call with position 0 tests for a prefix.
    if (kind == "rummage" || kind.rfind("pickup", 0) == 0) {
      reactions.pending = nullptr;
      return;
    }
    if (busy) {
      std::optional<std::string> current;
      if (active) {
        current = active->cue;
      } else if (line) {
        current = line->kind;
      }
      interrupt = reactions.may_interrupt(current ? std::optional<std::string_view>(*current) : std::nullopt);
      consulted = true;
    }
  }
  // Scene kinds wait while someone speaks or a turn is open. Only a permitted player_struck_dog
  // goes on to cut in; other permitted or long-lived kinds are scheduled again, and the rest are
  // dropped.
  if (scene_line(kind) && (consulted || turn)) {
    if (interrupt && kind == "player_struck_dog") {
      // spoken below, cutting into what is said now
    } else {
      if (interrupt || long_lived(kind)) {
        schedule_reaction(true, now);
      } else {
        reactions.pending = nullptr;
      }
      return;
    }
  }
  // During speech the interrupt verdict alone decides; in silence the human must have been quiet
  // for 1200 ms.
  const bool may_speak = !turn && (consulted ? interrupt : now - last_human_at >= 1200);
  ordered_json taken = may_speak ? reactions.take_line(interrupt) : ordered_json();
  if (taken.is_null() || !taken.is_object()) {
    schedule_reaction(true, now);
    return;
  }
  const std::string kind2 = member_string(taken, "kind", "");
  // The running speech is cancelled only once a line has really been taken, so a failed attempt
  // leaves it untouched.
  if (interrupt) cancel_assistant("combat reaction: " + kind2, now);
  if (kind2 == "jar_departure" && same_cell_departure && use_arrival_line(now)) return;
  if (scene_line(kind2)) {
    last_companion_line_at = now;
    Utterance event;
    event.source = "event";
    event.reason = kind2;
    event.temperature = 0.9;
    human_message(utf16_to_utf8(world_event_line(kind2)), event, now);
    return;
  }
  speak_reaction(taken, now);
}

}  // namespace quorin::game
