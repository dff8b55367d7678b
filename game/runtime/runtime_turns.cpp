// Human turns: the frozen snapshot and prompt context of each, the turn cache,
// partial words, closed turns, visibility, and the speculative prefills that
// prepare the brain while the human speaks or the companion is idle.
#include "game/runtime/companion_runtime.h"

#include <algorithm>
#include <limits>

#include "life/game_texts.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

// Trailing units that don't change the meaning of partial words. With them removed, "go there" and
// "go there..." compare equal in human_text and cause no second prefill.
bool is_strip_unit(char16_t unit) {
  switch (unit) {
    case u'\t': case u'\n': case u' ': case u'!': case u',': case u'.': case u':': case u';': case u'?':
    case u'\u2026':
      return true;
    default:
      return false;
  }
}

// The context comes first and the words last, so growing partial words only extend the prompt. The
// retry in tick builds the same layout and must stay in step with this one.
std::string typing_prompt(std::u16string_view context, std::u16string_view text) {
  return utf16_to_utf8(context) + "HUMAN\n" + utf16_to_utf8(text);
}

}  // namespace

// Freezes the world as it is now and builds the prompt context from it, with the extra sections in
// a fixed order. Turns with an id enter the cache; those without one, such as idle turns, live
// only as long as somebody holds them.
std::shared_ptr<GameRuntime::Turn> CompanionRuntime::make_turn(const std::optional<std::string>& turn_id,
                                                               std::u16string_view text, double now) {
  auto made = std::make_shared<Turn>();
  made->id = turn_id.value_or(std::string());
  made->created_at = now;
  made->snapshot = build_world_snapshot(world, deps.conversation->memory_store(), text);
  made->context = made->snapshot->prompt;
  if (last_command) made->last_command = nlohmann::ordered_json(*last_command);
  // The question is copied into the turn because begin_turn clears it right after this call;
  // human_message reads it back from there.
  if (social && social->asked && now - social->asked->asked_at < kAskedQuestionMs) {
    made->asked = social->asked;
    made->context += u"\nQUORIN ASKED THE HUMAN\n";
    // Dumping as JSON quotes the question and escapes line breaks, which keeps it one literal
    // within the sectioned prompt.
    made->context += utf8_to_utf16(nlohmann::json(utf16_to_utf8(social->asked->question)).dump());
    made->context += catalog_text16(20);
  }
  if (visit && !visit->handoff_delivered) made->context += utf8_to_utf16(visit->handoff_text);
  if (was_betrayed) {
    made->context += u"\nPLAYER BETRAYAL\n";
    const life::BetrayalPromptTexts betrayal = life::betrayal_prompt_texts();
    made->context += utf8_to_utf16(betrayal.first);
    if (trust_broken) {
      made->context += u"\n";
      made->context += utf8_to_utf16(betrayal.repeat);
    }
    made->context += u"\nTrust in the human has fallen.\n";
  }
  if (turn_id) {
    turns[*turn_id] = made;
    turn_order.push_back(*turn_id);
    // The oldest turn leaves the cache first. A reply or prefill that holds it keeps it alive.
    while (turn_order.size() > kTurnCacheLimit) {
      turns.erase(turn_order.front());
      turn_order.pop_front();
    }
  }
  return made;
}

// Removes the id from both containers, which have to agree for the eviction in make_turn to work.
void CompanionRuntime::forget_turn(const std::string& turn_id) {
  turns.erase(turn_id);
  turn_order.erase(std::remove(turn_order.begin(), turn_order.end(), turn_id), turn_order.end());
}

void CompanionRuntime::begin_turn(const std::string& turn_id, bool barge_in, double now) {
  advance_clock(now);
  // The human can't open a turn over an uninterruptible reply or dying words, whether still being
  // produced or already being spoken.
  const bool protected_reply = (active && (active->uninterruptible || active->dying_words)) ||
                               (line && (line->uninterruptible || line->kind == "dying words"));
  if (!is_live() || protected_reply || !world.world) return;
  idle_prefill_at = -1;
  idle_armed = false;
  event_deadline = -1;
  world_event.reset();
  last_human_at = now;
  reactions.pending = nullptr;
  if (barge_in) cancel_assistant("human speech", now);
  auto cached = turns.find(turn_id);
  // A cached turn keeps the snapshot from when it was first made. make_turn must run before the
  // question is cleared below, or the new turn would not carry it.
  turn = cached != turns.end() ? cached->second : make_turn(turn_id, u"", now);
  if (social) {
    social->question_open = false;
    social->asked.reset();
  }
  // Empty words: the brain can work through the long context before the first partial words
  // arrive.
  prefill_turn(turn, u"", false, now);
}

// Keeps one prefill of partial words going at a time. If "go" is being prepared when "go to" and
// "go to the" come in, only the last is kept in pending_text, and brain_prefill sends it when the
// first one succeeds.
void CompanionRuntime::human_text(const std::string& text, const std::string& turn_id, double now) {
  advance_clock(now);
  std::u16string words(trim_utf16(utf8_to_utf16(text)));
  while (!words.empty() && is_strip_unit(words.back())) words.pop_back();
  // Words for another turn, empty words and unchanged words start nothing.
  if (!turn || turn->id != turn_id || words.empty() || words == turn->text) return;
  turn->text = words;
  turn->pending_text = words;
  if (!turn->text_prefill) {
    turn->text_prefill = true;
    std::u16string pending = std::move(*turn->pending_text);
    turn->pending_text.reset();
    prefill_turn(turn, std::move(pending), false, now);
  }
}

// No id drops whatever turn is open; an id drops only that turn. The cache is untouched, so
// human_message can still find the turn.
void CompanionRuntime::drop_turn(const std::optional<std::string>& turn_id, double now) {
  advance_clock(now);
  if (!turn_id || (turn && turn->id == *turn_id)) turn = nullptr;
}

void CompanionRuntime::turn_closed(const json& event, double now) {
  advance_clock(now);
  std::string id;
  if (event.is_object()) {
    auto it = event.find("turnId");
    if (it != event.end() && it->is_string()) id = it->get<std::string>();
  }
  auto found = turn_close_times.find(id);
  // A second close only renews the time. The id keeps its place in the order list, so it is not
  // entered twice.
  if (found != turn_close_times.end()) {
    found->second = now;
  } else {
    turn_close_times.emplace(id, now);
    turn_close_order.push_back(id);
  }
  if (turn_close_times.size() > kTurnCloseLimit && !turn_close_order.empty()) {
    turn_close_times.erase(turn_close_order.front());
    turn_close_order.pop_front();
  }
}

// Hiding the game cancels only replies that ask a question or play a scene; other speech goes on.
// Showing it again restores nothing that was dropped.
void CompanionRuntime::set_visible(bool shown, double now) {
  advance_clock(now);
  visible = shown;
  if (shown) return;
  reaction_check_at = -1;
  reactions.pending = nullptr;
  if (social) {
    social->quiet_running = false;
    social->question_open = false;
    social->asked.reset();
  }
  const bool asks = (active && active->asks) || (line && line->asks);
  const bool scene = (active && scene_line(active->cue)) || (line && scene_line(line->kind));
  if (asks || scene) cancel_assistant("game hidden", now);
}

bool CompanionRuntime::can_start_moment() const {
  if (!is_live() || !visible || !app_connected || !world.world || turn || active || speaking || dispatch ||
      world_event || !reactions.pending.is_null() || wyrm_victory_due) {
    return false;
  }
  const ordered_json& message = *world.world;
  if (const ordered_json* player = member_object(&message, "player"); player && member_bool(*player, "isInCombat")) {
    return false;
  }
  if (const ordered_json* companion = member_object(&message, "companion");
      companion && member_bool(*companion, "isInCombat")) {
    return false;
  }
  if (const ordered_json* scene = member_object(&message, "scene")) {
    // A missing danger value counts as 0. The negated comparison also refuses a value that is not
    // a number.
    if (!(member_number(*scene, "danger", 0) < 0.5)) return false;
  }
  return true;
}

// Replaces any earlier prefill. The answer to the old ticket no longer matches and brain_prefill
// ignores it.
void CompanionRuntime::prefill_turn(const std::shared_ptr<Turn>& prefilled, std::u16string text, bool idle,
                                    double now) {
  Prefill next;
  next.context = prefilled->context;
  if (!text.empty()) {
    prefilled->pending_text.reset();
    // The turn may hold newer words than the caller passed; the newest ones win.
    if (!prefilled->text.empty()) text = prefilled->text;
  }
  next.text = std::move(text);
  next.idle = idle;
  next.turn = prefilled;
  next.epoch = epoch;
  emit({{"type", "brain_prefill_start"}, {"turnId", prefilled->id}, {"idle", idle}, {"partial", !next.text.empty()}});
  next.ticket = deps.conversation->brain_typing(typing_prompt(next.context, next.text), idle,
                                                std::numeric_limits<std::size_t>::max(), std::nullopt);
  next.attempts = 1;
  next.in_flight = next.ticket != 0;
  next.retry_at = next.ticket == 0 ? now + kPrefillRetryMs : -1;
  prefill = std::move(next);
}

// Takes the brain's answer to the latest prefill. A success sends on words that waited meanwhile,
// a failure sets a retry for tick, and a prefill no longer wanted is forgotten.
void CompanionRuntime::brain_prefill(const brain::Typing& typing, double now) {
  advance_clock(now);
  if (!prefill || typing.ticket != prefill->ticket) return;
  prefill->in_flight = false;
  std::shared_ptr<Turn> prefilled = prefill->turn;
  bool wanted = prefill->epoch == epoch;
  // An idle prefill is wanted while the companion could still start a moment, a human one while
  // its turn is open and no reply has begun.
  if (wanted) {
    wanted = prefill->idle ? can_start_moment() : (is_live() && turn == prefilled && !active);
  }
  if (wanted) {
    if (!typing.failed && typing.error.empty()) {
      emit({{"type", "brain_prefill"},
            {"turnId", prefilled->id},
            {"idle", prefill->idle},
            {"partial", !prefill->text.empty()},
            {"how", typing.how},
            {"tokens", typing.tokens},
            {"reused", typing.reused_tokens},
            {"computed", typing.computed_tokens},
            {"ms", typing.ms},
            {"prefixChars", static_cast<std::uint64_t>(prefill->context.size())}});
      // Cleared before prefill_turn stores the next one. The local pointer keeps the turn alive
      // past this.
      prefill.reset();
      if (prefilled->text_prefill && prefilled->pending_text && turn == prefilled && !active && !is_disconnected) {
        std::u16string pending = std::move(*prefilled->pending_text);
        prefilled->pending_text.reset();
        prefill_turn(prefilled, std::move(pending), false, now);
      } else {
        prefilled->text_prefill = false;
      }
      return;
    }
    // The prefill stays in place with its attempt count; tick sends it again. Idle prefills get no
    // second try.
    if (!prefill->idle && prefill->attempts < kPrefillAttempts) {
      prefill->retry_at = now + kPrefillRetryMs;
      return;
    }
  }
  prefill.reset();
  prefilled->text_prefill = false;
}

// Stores the present context and starts the wait; tick sends the prefill only if the context is
// still the same at the end. A wait in progress is not restarted.
void CompanionRuntime::refresh_idle_prompt(double now) {
  if (!idle_armed || idle_prefill_at >= 0 || !can_start_moment()) return;
  std::shared_ptr<Turn> idle_turn = make_turn(std::nullopt, u"", now);
  idle_prompt = idle_turn->context;
  idle_prefill_at = now + kIdlePrefillDelayMs;
}

}  // namespace quorin::game
