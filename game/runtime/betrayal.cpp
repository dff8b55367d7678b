// The player's death, with a line of grief or scorn chosen by the bond, and the
// ritual blows of the player against the companion: hurt emotions, the
// betrayal memory, escalating protests and the dying words.
#include "game/runtime/companion_runtime.h"

#include <algorithm>
#include <cmath>

#include "game/world/struck_tables.h"
#include "life/game_texts.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

// Any label other than the two named falls back to the guarded lines.
const std::vector<std::u16string>& death_lines(const std::string& label) {
  if (label == "bonded") return life::death_lines_bonded();
  if (label == "hostile") return life::death_lines_hostile();
  return life::death_lines_guarded();
}

double emotion_value(const EmotionList& list, std::u16string_view name) {
  const EmotionEntry* entry = find_emotion(list, name);
  return entry ? entry->value : std::nan("");
}

// floor(draw × n) kept inside the list for any draw.
std::size_t line_index(double draw, std::size_t n) {
  // With 4 lines a draw of 0.99 gives 3, and a draw of exactly 1 gives 4, which the modulo wraps
  // to 0. Negative and NaN draws give 0. The list must not be empty, since n is the divisor.
  double scaled = draw * static_cast<double>(n);
  if (!(scaled >= 0)) scaled = 0;
  if (scaled > 4294967295.0) scaled = 4294967295.0;
  return static_cast<std::size_t>(static_cast<std::uint32_t>(scaled)) % n;
}

// Drops the oldest id once the limit is passed, so an event repeated after that many newer ones
// would count as new.
void remember_id(std::vector<std::string>& ids, const std::string& id, std::size_t limit) {
  ids.push_back(id);
  if (ids.size() > limit) ids.erase(ids.begin());
}

}  // namespace

// Picks the death line and its style. The bonded test comes first, so trust 0.6 with irritation
// 0.9 is still bonded. Unknown emotions arrive as NaN and fail every test, which leads to
// "guarded".
DeathLine bond_label(double trust, double affection, double irritation, nlohmann::ordered_json& rotation,
                     const std::function<double()>& random) {
  std::string label = "guarded";
  if (trust >= 0.55 || affection >= 0.55) {
    label = "bonded";
  } else if (irritation >= 0.65 && trust < 0.2 && affection < 0.2) {
    label = "hostile";
  }
  const std::vector<std::u16string>& lines = death_lines(label);
  const std::size_t n = lines.size();
  std::size_t index = 0;
  auto stored = rotation.find(label);
  if (stored != rotation.end() && stored->is_number_integer()) {
    // After the first random pick the lines go round in order, separately for each label: with 3
    // lines, a stored 2 leads to 0. A line therefore doesn't repeat until the others have had
    // their turn.
    index = (static_cast<std::size_t>(stored->get<std::int32_t>()) + 1) % n;
  } else {
    index = line_index(random ? random() : 0.0, n);
  }
  rotation[label] = static_cast<std::int32_t>(index);
  return {lines[index], label, label == "hostile" ? "neutral" : "quiet"};
}

// Overwrites the value or adds the emotion if it is absent. The value is stored as given, without
// clamping.
void set_emotion(EmotionList& emotions, std::u16string_view name, double value) {
  for (EmotionEntry& entry : emotions) {
    if (entry.name == name) {
      entry.value = value;
      return;
    }
  }
  emotions.push_back({std::u16string(name), value});
}

void CompanionRuntime::player_died(const ordered_json& event, double now) {
  if (companion_dead || player_dead) return;
  const ordered_json* player = member_object(world.world.get(), "player");
  const double health = player ? member_number(*player, "health", std::nan("")) : std::nan("");
  // The event alone isn't enough: the world must show health 0. Unknown health is NaN and fails
  // too. The id is recorded only after this test, so an event that came too early can be sent
  // again.
  if (!(health == 0)) return;
  const std::string id = member_string(event, "id", "");
  if (!id.empty()) {
    if (std::find(handled_death_ids.begin(), handled_death_ids.end(), id) != handled_death_ids.end()) return;
    remember_id(handled_death_ids, id, 32);
  }
  // Everything pending is dropped before the death line starts; cancelling afterwards would take
  // that line down as well.
  player_dead = true;
  player_died_at = now;
  reaction_check_at = -1;
  idle_prefill_at = -1;
  reactions.pending = nullptr;
  event_deadline = -1;
  world_event.reset();
  drop_turn(std::nullopt, now);
  turns.clear();
  turn_order.clear();
  cancel_companion_actions("player died", now);
  cancel_assistant("player died", now);
  emit({{"type", "pipeline_reset"}, {"reason", "player died"}});
  if (social) {
    social->quiet_running = false;
    social->clear_question();
  }
  // From here on only the speech is at stake. The resets above hold even when the companion is
  // quiet, hidden, disconnected or downed.
  if (reactions.quiet || !visible || !app_connected) return;
  if (const ordered_json* companion = member_object(world.world.get(), "companion");
      companion && member_bool(*companion, "isDowned")) {
    return;
  }
  const DeathLine said = bond_label(emotion_value(emotions, u"trust"), emotion_value(emotions, u"affection"),
                                    emotion_value(emotions, u"irritation"), death_line_rotation,
                                    [this] { return draw(); });
  Active reply = runtime_reply(now);
  reply.as_player_fell = true;
  reply.reason = "player_death";
  // A hostile line gets no voice of its own and goes out with just the neutral style from
  // bond_label.
  if (said.label != "hostile") {
    reply.voice = ReplyVoice{utf8_to_utf16(said.style), said.label == "bonded" ? u"fear" : u"sad", 0.65};
  }
  last_companion_line_at = now;
  start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "player_death"}},
              now);
  deliver_fast_reply(*active, said.text, "player_death", said.style, now);
}

// Every new blow updates the emotions, memory and trust, but not every one is answered aloud. A
// fatal blow is still handled when the companion is already marked dead.
void CompanionRuntime::companion_struck(const ordered_json& event, double now) {
  const bool fatal = member_bool(event, "fatal");
  if (companion_dead && !fatal) return;
  const std::string id = member_string(event, "id", "");
  if (!id.empty()) {
    // A repeated id returns before the blow is counted, so a resent event can't escalate the
    // protests.
    if (std::find(handled_blow_ids.begin(), handled_blow_ids.end(), id) != handled_blow_ids.end()) return;
    remember_id(handled_blow_ids, id, 128);
  }
  was_betrayed = true;
  wyrm_victory_due = false;
  ++blows;
  const double health = member_number(event, "health", std::nan(""));
  // Missing health is NaN and so never counts as badly hurt; a fatal blow is kept out because it
  // has its own path below.
  const bool badly_hurt = !fatal && std::isfinite(health) && health <= 0.5;
  // Must be worked out before the next line, which sets trust_broken for good.
  const bool first_badly_hurt = badly_hurt && !trust_broken;
  trust_broken = trust_broken || badly_hurt;
  reactions_blocked_until = now + 6000;

  EmotionList deltas;
  for (const auto& [name, value] : struck_emotions().items()) {
    if (value.is_number()) deltas.push_back({utf8_to_utf16(name), value.get<double>()});
  }
  apply_emotion_deltas(emotions, deltas);
  // These limits follow the table's deltas, so they have the last word. Sadness of 0.8 stays at
  // 0.8 after a light blow and rises to 0.95 after a severe one; irritation of 0.9 drops to 0.35,
  // so hurt outweighs anger.
  set_emotion(emotions, u"sadness", std::max(emotion_value(emotions, u"sadness"), badly_hurt ? 0.95 : 0.75));
  set_emotion(emotions, u"irritation", std::min(0.35, emotion_value(emotions, u"irritation")));
  set_emotion(emotions, u"playfulness", 0);
  publish_emotions();

  deps.conversation->memory_store().remember_world(utf8_to_utf16(catalog_text(fatal ? 35 : 36)),
                                                   std::u16string_view(u"game:betrayal"));
  deps.conversation->persist_memory();
  if (auto text = event.find("text"); text != event.end() && text->is_string()) world.push_recent_json(*text);

  if (fatal) {
    // Runs before the last words are started, so the reply below is created after the death has
    // been processed.
    companion_died(now);
    const std::vector<std::string>& lines = betrayal_lines();
    const std::u16string said = utf8_to_utf16(lines[line_index(draw(), lines.size())]);
    Active reply = runtime_reply(now);
    reply.struck_voice = true;
    reply.dying_words = true;
    reply.reason = "dying words";
    start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "dying words"}},
                now);
    Active& dying = *active;
    // The whole text is known already, so the reply is marked finished and reported done at once,
    // and the words then go to speech as a single segment.
    dying.finished = true;
    dying.fast_reply = true;
    emit({{"type", "assistant_done"},
          {"requestId", dying.request_id},
          {"text", utf16_to_utf8(said)},
          {"metrics", {{"route", "fast"}, {"reason", "dying words"}, {"wallMs", 0}}}});
    world.push_recent(u"Quorin, dying: " + said);
    const auto index = static_cast<std::uint64_t>(dying.chunks_spoken++);
    deps.conversation->speak_stream_segment(index, said, to_stream_voice(struck_voice_style()));
    dying.reply_text = utf16_to_utf8(said);
    return;
  }

  // Running commands stop on every blow that isn't fatal, even when no protest follows.
  cancel_companion_actions("hurt by the human", now);
  const bool protected_reply = active && active->uninterruptible;
  // The first two blows and any severe one always interrupt. From the third on, a light blow must
  // come at least 5 seconds after the last protest and must not cut into an uninterruptible reply:
  // one at 4 seconds changes the mood but stays unanswered.
  const bool interrupt =
      badly_hurt || first_badly_hurt || blows < 3 || (!protected_reply && now - last_protest_at >= 5000);
  if (!interrupt) return;
  cancel_assistant("player attacked Quorin", now);
  drop_turn(std::nullopt, now);
  turns.clear();
  turn_order.clear();
  reaction_check_at = -1;
  reactions.pending = nullptr;
  event_deadline = -1;
  world_event.reset();
  if (reactions.quiet || !visible || !app_connected) return;
  // Set only when a protest is really due, so silent blows don't extend the 5 second gap.
  last_protest_at = now;
  if (blows == 1) {
    say_reaction_line(struck_stop_lines(), "betrayal cry", struck_annoyed_emotion(), now);
  } else if (blows == 2) {
    say_reaction_line(struck_mad_lines(), "betrayal protest", struck_fear_emotion(), now);
  } else {
    // Later blows speak no fixed line here; they set a deadline 100 ms ahead instead.
    protest_deadline = now + 100;
  }
}

// Speaks one random line from the list at once. The reply is marked uninterruptible, which
// companion_struck respects for light blows from the third on.
void CompanionRuntime::say_reaction_line(const std::vector<std::string>& lines, const char* reason,
                                         const ordered_json& voice_spec, double now) {
  if (lines.empty()) return;
  const std::u16string said = utf8_to_utf16(lines[line_index(draw(), lines.size())]);
  Active reply = runtime_reply(now);
  reply.uninterruptible = true;
  reply.reason = reason;
  ReplyVoice voice;
  const std::string style = member_string(voice_spec, "style", "neutral");
  voice.style = utf8_to_utf16(style);
  // Emotion and intensity are optional: a missing or wrongly typed entry leaves the default of
  // ReplyVoice in place.
  if (auto emotion = voice_spec.find("emotion"); emotion != voice_spec.end() && emotion->is_string()) {
    voice.emotion = utf8_to_utf16(emotion->get<std::string>());
  }
  if (auto intensity = voice_spec.find("intensity"); intensity != voice_spec.end() && intensity->is_number()) {
    voice.intensity = intensity->get<double>();
  }
  reply.voice = std::move(voice);
  start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", reason}}, now);
  deliver_fast_reply(*active, said, reason, style, now);
}

}  // namespace quorin::game
