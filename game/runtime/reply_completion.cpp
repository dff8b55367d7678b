// A brain reply's end: its final result matched to the reply, the failed chat
// and its status fallback, the last text drained, the plan validated and
// dispatched or rejected, a longest valid action prefix recovered, one repair
// chat for a reply the brain got wrong, and "assistant_done".
#include "game/runtime/companion_runtime.h"
#include "game/runtime/runtime_rules.h"

#include "game/commands/command_parser.h"
#include "text/builtin_texts.h"
#include "text/speech_chunks.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin::game {

namespace {

// These are the same values as in reply_speech.cpp, so the tail flushed by finish is split under
// the same limits as the text streamed before it.
constexpr SpeechChunkOptions kChunkOptions{170, 9, 4};

bool blank(std::u16string_view text) { return trim_utf16(text).empty(); }

// At most `units` UTF-16 code units, never half a surrogate pair.
std::u16string first_units(std::u16string_view text, std::size_t units) {
  // With units at 600, a high surrogate at index 599 moves the cut to 599 and drops the pair
  // whole. The step back reads text[cut - 1], so units must be at least 1.
  if (text.size() <= units) return std::u16string(text);
  std::size_t cut = units;
  if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
  return std::u16string(text.substr(0, cut));
}

// The start of a raw reply for the log: whole characters within 600 bytes,
// made valid UTF-8 (a stray byte becomes U+FFFD) so that it can be serialised.
std::string raw_reply_start(std::string_view text) {
  return utf16_to_utf8(utf8_to_utf16(utf8_prefix(text, 600)));
}

}  // namespace

// Answers from the world state alone, without the brain. The first matching test wins, from the
// most pressing state down: a downed companion that is also in combat says it can't follow, not
// that it is fighting.
std::u16string follow_status_answer(const nlohmann::ordered_json& world_message) {
  const nlohmann::ordered_json* companion = member_object(&world_message, "companion");
  if (!companion) return u"I'm not sure I'm keeping up. Where do you need me?";
  auto alive = companion->find("isAlive");
  // A missing or non-boolean isAlive does not count as dead, and a missing health defaults to 1,
  // so incomplete data does not make the companion claim to be down.
  const bool dead_flag = alive != companion->end() && alive->is_boolean() && !alive->get<bool>();
  if (member_bool(*companion, "isDowned") || dead_flag || member_number(*companion, "health", 1) == 0) {
    return u"I can't follow on my feet right now.";
  }
  if (member_bool(*companion, "isInCombat")) return u"I'm dealing with this fight first.";
  const std::string action = member_string(*companion, "currentAction", "");
  // These two actions are themselves ways of following, so they fall through to the tests below
  // instead of being reported as another order.
  if (!action.empty() && action != "dog_come_here" && action != "dog_follow") {
    return u"I'm still carrying out your last order.";
  }
  auto following = companion->find("isFollowing");
  if (following != companion->end() && following->is_boolean() && !following->get<bool>()) {
    return u"I'm holding my place at the moment.";
  }
  if (holding_place_rule().test(utf8_to_utf16(member_string(*companion, "bodyMode", "")))) {
    return u"I'm holding my place at the moment.";
  }
  if (member_bool(*companion, "isFollowing")) return u"Yes, you lead and I'll keep up.";
  return u"I'm not sure I'm keeping up. Where do you need me?";
}

// The returned function rejects steps by throwing and discards the bound commands. It holds the
// reply by reference, so it must not outlive that reply.
std::function<void(const std::vector<Step>&)> CompanionRuntime::step_checker(Active& reply) {
  return [this, &reply](const std::vector<Step>& steps) {
    if (!reply.turn) throw std::runtime_error("No turn for this reply.");
    bind_steps(steps, *reply.turn, reply.text);
  };
}

void CompanionRuntime::fail_reply(Active& reply, const std::string& message) {
  // The id is copied first because the reply is normally the object inside active, and the reset
  // destroys it. Callers must not touch their reference after this returns.
  const std::string id = reply.request_id;
  active.reset();
  emit({{"type", "assistant_speaking"}, {"active", speaking}});
  emit({{"type", "assistant_error"}, {"message", message}, {"requestId", id}});
}

// Settles the plan, says what is left and emits "assistant_done". It can also return with the
// reply unfinished and plan_rejected set; chat_result tests for that pair and fails the reply.
// Completion is left to try_complete, since speech may still be running.
void CompanionRuntime::finish(Active& reply, double now) {
  if (reply.finished) return;
  const bool event_reply = reply.source && *reply.source == "event";
  GameReply& parser = *reply.parser;
  if (event_reply || !reply.note.empty() || reply.praise) {
    // These replies are meant to be speech, so words without an action marker are accepted: a
    // fixed action line is appended to let the text plan, and an earlier rejection is lifted.
    if (!blank(parser.spoken) && !act_marker_rule().test(parser.text)) {
      parser.text += u"\nACT:N:-";
      parser.finished_valid = false;
      reply.format_recovered = true;
      reply.plan_rejected = false;
    }
  }
  if (reply.plan_rejected && !reply.status_question) return;

  ReplyPlan plan;
  try {
    // A status question takes just the remaining speech from the parser. Its text is not planned,
    // so a malformed action part cannot spoil the answer.
    if (reply.status_question) {
      reply.awaiting_reply = false;
      reply.finished = true;
      plan.speech = parser.append(u"", true);
    } else if (!reply.note.empty()) {
      reply.awaiting_reply = false;
      reply.finished = true;
      plan = parser.plan();
    } else {
      bool unusable = false;
      try {
        // The plan is tried on a separate parser holding the same text, so a throw leaves the real
        // parser and the reply's flags as they were.
        std::unique_ptr<GameReply> trial = make_reply();
        trial->text = parser.text;
        ReplyPlan tried = trial->plan();
        // When several steps parse but do not bind, the reply is sent back as unusable if a valid
        // prefix exists. If none does, it goes on, and the binding further down can throw into the
        // outer handler, which reports a rejected action.
        if (reply.repairable && tried.steps.size() >= 2) {
          try {
            if (!reply.turn) throw std::runtime_error("No turn for this reply.");
            bind_steps(tried.steps, *reply.turn, reply.text);
          } catch (const std::exception&) {
            if (parser.early_steps(step_checker(reply))) unusable = true;
          }
        }
      } catch (const std::exception&) {
        unusable = true;
      }
      if (unusable) {
        reply.plan_rejected = true;
        return;
      }
      reply.awaiting_reply = false;
      reply.finished = true;
      plan = parser.plan();
    }

    // A settled plan was dispatched while the reply was still streaming. The full plan may add
    // commands at its end but must not alter those already handed out: two early commands and a
    // bound list of four leave two to add.
    if (reply.plan_settled) {
      if (reply.plan && reply.note.empty() && reply.turn) {
        std::vector<json> bound = bind_steps(plan.steps, *reply.turn, reply.text);
        Dispatch& early = *reply.plan;
        if (bound.size() > early.commands.size()) {
          for (std::size_t i = 0; i < early.commands.size(); ++i) {
            if (early.commands[i] != bound[i]) {
              throw std::runtime_error("The late plan changed an already dispatched action.");
            }
          }
          // The early batch is still the current one, so just its command list is replaced and its
          // progress stays.
          if (dispatch && dispatch->text_id == early.text_id && dispatch->revision == early.revision) {
            dispatch->commands = bound;
          } else if (!dispatch && early.next == early.commands.size()) {
            // The early batch has run to its end and nothing took its place. The copy keeps its
            // next index, so dispatching resumes at the first added command.
            Dispatch batch = early;
            batch.commands = std::move(bound);
            dispatch = std::move(batch);
            dispatch_actions(now);
          }
        }
      }
    } else {
      std::vector<Step> steps = plan.steps;
      if (reply.repairable && reply.turn) {
        // The promise parser sees the spoken words and the human's text as well as the steps, so
        // the list bound below can differ from what the plan held.
        steps = commands::parse_reply_promise(steps, parser.spoken, reply.text, *reply.turn->snapshot);
      }
      if (!event_reply && !reply.status_question && !reply.praise && reply.turn) {
        std::vector<json> bound = bind_steps(steps, *reply.turn, reply.text);
        if (!bound.empty()) {
          // Running actions are cancelled once the new list has bound and is not empty, so a reply
          // that is mere talk leaves them running.
          cancel_companion_actions("new action", now);
          Dispatch batch;
          batch.commands = std::move(bound);
          batch.text_id = reply.text_id;
          batch.revision = reply.repeat_count;
          batch.turn = reply.turn;
          // The batch is stored twice: dispatch is the one being carried out, and reply.plan is
          // the record of what this reply started.
          dispatch = batch;
          reply.plan = std::move(batch);
          dispatch_actions(now);
        }
      }
      reply.plan_settled = true;
    }

    // With plan_first, streamed speech is held back until the action part is known. If nothing was
    // released by now, the whole spoken text is due instead of the plan's own speech.
    const std::u16string speech = plan_first && !reply.spoke ? parser.spoken : plan.speech;
    push_reply_text(reply, speech);
    reply.spoke = true;
  } catch (const std::exception& error) {
    // The finished flag is already set when control arrives here, so a rejected action still ends
    // in "assistant_done". Unspoken text is dropped, while chunks already sent to speech stay
    // sent.
    const std::string reason = error.what();
    if (!reply.plan_settled) cancel_companion_actions("action rejected", now);
    reply.speech_buffer.clear();
    world.push_recent(u"Action rejected: " + utf8_to_utf16(reason));
    emit({{"type", "game_action_rejected"}, {"message", reason}, {"requestId", reply.request_id}});
    // The event asks for a spoken correction of what was promised. A rejected event reply does not
    // raise one.
    if (game_id == "quorin_web" && !event_reply) {
      ordered_json failed = ordered_json::object();
      failed["type"] = "action_failed";
      failed["text"] = "The requested action was not carried out: " + reason +
                       ". Briefly correct your earlier agreement; do not claim success.";
      game_event(failed, now);
    }
  }

  // A status question must not end in silence. The answer comes from the turn's frozen snapshot,
  // and without a snapshot the empty object leads to the "not sure" line.
  if (reply.status_question && blank(parser.spoken)) {
    static const ordered_json no_world = ordered_json::object();
    const ordered_json& frozen = reply.turn && reply.turn->snapshot ? *reply.turn->snapshot->world : no_world;
    parser.spoken = follow_status_answer(frozen);
    const std::u16string answer = parser.spoken;
    push_reply_text(reply, answer);
  }

  // The true flag marks the end of the text, where push_reply_text passes false, so the remaining
  // words come out as chunks. They are copied before the buffer they were split from is cleared.
  SpeechChunkSplit split = split_speech_chunks(reply.speech_buffer, true, false, kChunkOptions);
  std::vector<std::u16string> chunks(split.chunks.begin(), split.chunks.end());
  reply.speech_buffer.clear();
  for (const std::u16string& chunk : chunks) speak_chunk(reply, chunk);

  json metrics = {{"queueMs", reply.queue_ms}, {"wallMs", now - reply.requested_at}};
  if (reply.first_text_seen) metrics["firstTokenMs"] = reply.first_text_ms;
  if (reply.format_recovered) metrics["formatRecovered"] = true;
  emit({{"type", "assistant_done"},
        {"requestId", reply.request_id},
        {"text", utf16_to_utf8(parser.spoken)},
        {"metrics", std::move(metrics)}});
  // try_complete reads this text when it builds the line that the playback reports refer to.
  reply.reply_text = utf16_to_utf8(parser.spoken);
}

// Matches a result to the arrival chat or the active reply by ticket, then takes one of three
// ways: a failed chat, the answer to a repair, or a normal end. Ticket 0 stands for no chat and
// matches nothing, so late results of replaced chats are dropped.
void CompanionRuntime::chat_result(const brain::Result& result, double now) {
  advance_clock(now);
  if (arrival && arrival->ticket == result.ticket && result.ticket != 0) {
    arrival_result(result, now);
    return;
  }
  if (!active || active->chat_ticket != result.ticket || result.ticket == 0) return;
  Active& reply = *active;
  // Clearing the ticket first keeps a later cancel from cancelling a finished chat. start_repair
  // may set a new one below.
  reply.chat_ticket = 0;
  if (result.status == 1 || result.cancelled) return;
  if (!reply.parser) reply.parser = make_reply();
  if (result.status != 0) {
    const std::string message = result.error.empty() ? std::string("brain error") : result.error;
    // If the brain fails on a status question before any words came, the answer is built from the
    // snapshot and delivered as a fast reply. Other failures end the reply with an error.
    if (reply.status_question && blank(reply.parser->spoken)) {
      emit({{"type", "runtime_log"},
            {"component", "game-reply"},
            {"message", "Status speech fallback: " + result.error},
            {"requestId", reply.request_id}});
      static const ordered_json no_world = ordered_json::object();
      const ordered_json& frozen = reply.turn && reply.turn->snapshot ? *reply.turn->snapshot->world : no_world;
      deliver_fast_reply(reply, follow_status_answer(frozen), "status fallback", "neutral", now);
      return;
    }
    fail_reply(reply, message);
    return;
  }

  if (mailbox) {
    std::deque<std::string> pieces;
    {
      // The pieces are swapped out in one step, so the lock is not held while they are parsed and
      // spoken.
      std::lock_guard<std::mutex> hold(mailbox->lock);
      pieces.swap(mailbox->chunks);
    }
    // The answer to a repair is read whole from result.text further down, so pieces are not parsed
    // while repairing.
    if (!reply.repairing) {
      // The result ends the chat: a character still cut off at the end is read leniently.
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        // A character can be split between pieces: if two bytes of a three-byte character end one
        // piece, they wait in utf8_tail for the third. The last piece has no successor, so its
        // tail is converted as it stands.
        std::u16string text = take_utf8_pieces(reply.utf8_tail, std::deque<std::string>{pieces[i]});
        if (i + 1 == pieces.size()) {
          text += utf8_to_utf16(reply.utf8_tail);
          reply.utf8_tail.clear();
        }
        const std::u16string speakable = reply.parser->append(text, false);
        if (!reply.first_text_seen) {
          reply.first_text_ms = now - reply.requested_at;
          reply.first_text_seen = true;
        }
        // With plan_first, text is released once both the action and the speech part have been
        // seen. Until then it collects in the parser, and finish says it if this point is not
        // reached.
        if (plan_first && !reply.plan_dispatched && reply.parser->has_act_and_say()) reply.plan_dispatched = true;
        if (!speakable.empty() && !(plan_first && !reply.plan_dispatched)) {
          push_reply_text(reply, speakable);
          reply.spoke = true;
        }
      }
      if (pieces.empty() && !reply.utf8_tail.empty()) {
        reply.parser->append(utf8_to_utf16(reply.utf8_tail), false);
        reply.utf8_tail.clear();
      }
    }
  }

  if (reply.repairing) {
    // Cleared before the answer is judged. From here the reply either finishes or fails, so a bad
    // repair does not start another.
    reply.repairing = false;
    std::unique_ptr<GameReply> repaired = make_reply();
    // Part of the reply may already have been shown or spoken. Those words are kept as they are
    // and the answer contributes just its actions; with plan_first, or with nothing shown, the
    // answer replaces the text as a whole.
    if (!reply.repair_text.empty() && !plan_first) {
      std::unique_ptr<GameReply> answer = make_reply();
      answer->text = utf8_to_utf16(result.text);
      // Only the answer's action lines join the shown text: the shown text is all that is
      // said, and a sentence after an action line would not plan.
      std::u16string tail;
      for (const std::u16string_view line : split_lines(answer->finished_text())) {
        const std::u16string_view trimmed = trim_utf16(line);
        if (!trimmed.starts_with(u"ACT:") && !trimmed.starts_with(u"N:")) continue;
        if (!tail.empty()) tail += u'\n';
        tail += line;
      }
      std::u16string shown = reply.repair_text;
      while (!shown.empty() && (shown.back() == u' ' || shown.back() == u'\t' || shown.back() == u'\n')) {
        shown.pop_back();
      }
      repaired->text = shown + u"\n" + std::u16string(trim_utf16(tail));
      // The parser is given the words already shown, so "assistant_done" reports them and not the
      // wording of the repair answer.
      repaired->spoken = reply.repair_text;
      repaired->style = reply.repair_tone;
    } else {
      repaired->text = utf8_to_utf16(result.text);
    }
    bool planned = true;
    try {
      std::unique_ptr<GameReply> trial = make_reply();
      trial->text = repaired->text;
      trial->plan();
    } catch (const std::exception&) {
      planned = false;
    }
    if (!planned) {
      repair_failed(reply, result);
      return;
    }
    reply.parser = std::move(repaired);
    // A rejection of the early action section was about the replaced text.
    reply.plan_rejected = false;
    // The text was assigned directly, which leaves spoken empty. The empty append lets the parser
    // work through it before finish reads spoken.
    if (plan_first) reply.parser->append(u"", false);
    finish(reply, now);
    // finish can raise a game event, so active is checked again here instead of relying on the
    // reference.
    if (active && active->plan_rejected && !active->finished) {
      repair_failed(*active, result);
      return;
    }
    try_complete(now);
    return;
  }

  // The text is tested here when the brain marked its own result as rejected. A reply that still
  // plans, and binds if repairable, goes on as usual; finish tests the unmarked ones.
  bool usable = true;
  if (!reply.format_recovered && result.rejected) {
    try {
      std::unique_ptr<GameReply> trial = make_reply();
      trial->text = reply.parser->text;
      ReplyPlan tried = trial->plan();
      if (reply.repairable) {
        if (!reply.turn) throw std::runtime_error("No turn for this reply.");
        bind_steps(tried.steps, *reply.turn, reply.text);
      }
    } catch (const std::exception&) {
      usable = false;
    }
  }
  if (!usable) {
    bool recovered = false;
    // Once a plan is settled its commands are out, so a shorter prefix may no longer replace the
    // text.
    if (reply.repairable && !reply.plan_settled) {
      if (std::optional<std::u16string> prefix = reply.parser->early_steps(step_checker(reply))) {
        emit({{"type", "runtime_log"},
              {"component", "game-reply"},
              {"message", "Recovered validated action prefix"},
              {"rawReply", utf16_to_utf8(first_units(reply.parser->text, 600))},
              {"recoveredReply", utf16_to_utf8(*prefix)},
              {"requestId", reply.request_id}});
        // finished_valid is cleared along with the direct change of the text, as finish does when
        // it appends an action line.
        reply.parser->text = *prefix;
        reply.parser->finished_valid = false;
        world.push_recent(catalog_text16(27));
        recovered = true;
      }
    }
    if (!recovered && !reply.status_question) {
      // With plan_first a repair would replace the whole reply, but some of it has been spoken, so
      // the reply fails instead.
      if (plan_first && reply.spoke && !blank(reply.parser->spoken)) {
        repair_failed(reply, result);
        return;
      }
      emit({{"type", "runtime_log"},
            {"component", "game-reply"},
            {"message", "Repairing an unusable model reply"},
            {"rawReply", raw_reply_start(result.text)},
            {"requestId", reply.request_id}});
      start_repair(reply, result, now);
      return;
    }
  }
  finish(reply, now);
  if (active && active->plan_rejected && !active->finished) {
    fail_reply(*active, "The brain returned an unusable reply.");
    return;
  }
  try_complete(now);
}

// Asks the brain once more with the same turn and context plus a repair instruction, at
// temperature 0. The words and tone so far are saved first, because chat_result joins them with
// the new answer. If no chat starts, the reply fails with the result that led here.
void CompanionRuntime::start_repair(Active& reply, const brain::Result& result, double) {
  reply.repair_text = reply.parser->spoken;
  reply.repair_tone = reply.parser->style;
  reply.repairing = true;
  const bool companion_game = game_id == "quorin_web";
  const bool event_reply = reply.source && *reply.source == "event";
  const bool speech_only =
      companion_game && (event_reply || !reply.note.empty() || reply.status_question || reply.praise);
  // The instruction says whether a plan is already out, so that the brain is told not to order the
  // same actions again.
  const std::string repair_line = std::string("\nREPAIR THE PREVIOUS MALFORMED REPLY (") +
                                  (reply.plan_settled ? "the current plan was already dispatched; do not repeat it"
                                                      : "no action was dispatched") +
                                  catalog_text(28);
  brain::Chat chat;
  chat.turn = (reply.turn ? utf16_to_utf8(reply.turn->context) : std::string()) + "HUMAN\n" + utf16_to_utf8(reply.text);
  chat.context = utf16_to_utf8(reply.reply_context) + repair_line + catalog_text(plan_first ? 29 : 30);
  chat.temperature = 0;
  chat.top_p = 0.95;
  chat.max_tokens =
      reply.status_question || scene_line(reply.cue) || (!reply.note.empty() && companion_game) ? 96 : 240;
  chat.keep = true;
  chat.act_first = plan_first;
  chat.act_check = speech_only;
  chat.act_always = true;
  chat.fixed_seed = false;
  // The fresh mailbox cuts off leftovers of the failed chat. The callback ignores the streamed
  // text and returns true, since the answer is taken from the final result.
  mailbox = new_mailbox();
  reply.chat_ticket = deps.conversation->brain_chat(
      std::move(chat), [](std::uint64_t, brain::Event, std::string_view, const brain::ReplyView&) { return true; });
  if (reply.chat_ticket != 0) return;
  reply.repairing = false;
  repair_failed(reply, result);
}

// Logs the start of the raw text and then ends the reply through fail_reply, so the reference is
// dead on return.
void CompanionRuntime::repair_failed(Active& reply, const brain::Result& result) {
  emit({{"type", "runtime_log"},
        {"component", "game-reply"},
        {"message", "Reply repair failed"},
        {"rawReply", raw_reply_start(result.text)},
        {"requestId", reply.request_id}});
  fail_reply(reply, "The brain returned an unusable reply.");
}

}  // namespace quorin::game
