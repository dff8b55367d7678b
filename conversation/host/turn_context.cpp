// The context every spoken reply carries, and the per-turn record in which a
// voice turn freezes it when it opens.
#include <limits>

#include "conversation/host/conversation.h"
#include "conversation/host/session_values.h"
#include "text/text_convert.h"

namespace quorin {

// Turns and everything else draw from separate engines, so extra draws on one side do not shift
// the sequence of the other.
double Conversation::draw_turn() { return uniform_draw(engine_a, 0, 1); }
double Conversation::draw_other() { return uniform_draw(engine_b, 0, 1); }

// Finds the turn's record or creates it. The wake state, context and local time are fixed at
// creation, so every later event of the turn works with the same values even if the state changes
// meanwhile.
HumanTurn& Conversation::human_turn(const std::string& turn_id) {
  if (const auto found = human_turns.find(turn_id); found != human_turns.end()) return found->second;
  // Drawn only for a new turn; asking for a known one uses up no random number.
  const double r = draw_turn();
  const WakeState wake = wake_state_lines(prompt_mood(), summoned, false, {}, r);
  HumanTurn turn;
  turn.opened_at = now_ms;
  turn.sleep_mode = wake.outcome;
  turn.mood_lines = wake.text;
  // No words are passed, since the record can be made before anything has been said.
  turn.context = prompt_context(turn.mood_lines, {});
  turn.live_allowed = summoned && !in_game;
  turn.local_time = services.local_time();
  human_turn_order.push_back(turn_id);
  // Drops the oldest turns from the order list and the map together. The id just added is spared,
  // as its record is stored only after this loop.
  while (human_turn_order.size() > kHumanTurnLimit) {
    const std::string oldest = std::move(human_turn_order.front());
    human_turn_order.pop_front();
    if (oldest != turn_id) human_turns.erase(oldest);
  }
  return human_turns.insert_or_assign(turn_id, std::move(turn)).first->second;
}

std::u16string Conversation::prompt_context(std::u16string_view mood_lines, std::u16string_view words) {
  ContextSections sections;
  sections.recalled = memory->recall(words);
  const bool has_personality = !personality.state.is_null();
  // True when the memory already holds exactly this personality text, which personality_block is
  // told about.
  const bool cached = memory->personalityText && *memory->personalityText == personality.block_text;
  sections.personality =
      personality_block(mood_lines, has_personality, personality.block_text, cached, personality.bond);
  sections.lived_context = life.lived_context_prompt(mood_lines, words);
  // Quoted until the return speech ends, which outlasts the 60 s return window.
  if (summoned && return_window && return_speech_end > now_ms) sections.return_context = return_speech;
  sections.return_conversation = return_conversation;
  sections.said_on_return = said_on_return;
  sections.last_follow_up = last_follow_up;
  sections.action_results = recent_action_results;
  sections.stored_pictures = pictures.stored_pictures_block();
  return action_results_block(sections);
}

// Returns nothing outside a summoning or during a game. The reply last heard is attached until
// tick clears it after a successful chat result.
std::optional<brain::Live> Conversation::live_context(std::u16string_view context) const {
  if (!summoned || in_game) return std::nullopt;
  brain::Live live;
  live.state = utf16_to_utf8(context);
  if (heard_reply) {
    live.reply = heard_reply->first;
    live.heard = heard_reply->second;
  }
  return live;
}

std::uint64_t Conversation::start_typing(const HumanTurn& turn, std::string prompt, bool idle_flag) {
  // Both must agree: live_allowed as frozen when the turn was opened, and live_context's test of
  // the state now. The returned ticket is 0 when no typing task was started.
  std::optional<brain::Live> live = turn.live_allowed ? live_context(turn.context) : std::nullopt;
  return response->typing(std::move(prompt), idle_flag, std::numeric_limits<std::size_t>::max(), std::move(live));
}

const std::u16string& Conversation::prompt_mood() const {
  // Keeps the mood text the brain was prefilled with if the state changed no more than 300 ms
  // afterwards and both texts agree on being asleep. Prefilled at 10000, a change at 10200 still
  // uses the snapshot, one at 10400 uses the current text.
  const bool use_snapshot = idle_prefilled && !idle_prefill_text.empty() && idle_prefill_text != state_text &&
                            state_changed_at >= idle_prefilled_at && state_changed_at <= idle_prefilled_at + 300 &&
                            has_asleep_mood(idle_prefill_text) == has_asleep_mood(state_text);
  return use_snapshot ? idle_prefill_text : state_text;
}

}  // namespace quorin
