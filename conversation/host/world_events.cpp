// What happens in the jar: world and object events, the results of the
// companion's own actions, and the pump that decides when the companion
// reacts aloud to what is waiting.
#include <algorithm>
#include <string>

#include "conversation/host/conversation.h"
#include "conversation/turns/event_kinds.h"
#include "text/builtin_texts.h"
#include "text/json_members.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMealLedgerLimit = 32;
constexpr std::size_t kActionResultLimit = 8;
constexpr double kRecentStartsMs = 60000;
constexpr std::size_t kRecentStartLimit = 5;  // more starts than this within a minute: touches stop cutting in
constexpr double kEarlyInteractionMs = 3200;
constexpr double kIdleQuietMs = 8000;
constexpr std::size_t kSummonPrefix = 10;  // "summoning:"

bool starts_with(std::u16string_view text, std::u16string_view lead) { return text.starts_with(lead); }

const PendingFact* find_fact(const std::vector<PendingFact>& facts, std::u16string_view name) {
  for (const PendingFact& fact : facts) {
    if (fact.name == name) return &fact;
  }
  return nullptr;
}

// Facts of another type than expected count as false.
bool fact_is_true(const std::vector<PendingFact>& facts, std::u16string_view name) {
  const PendingFact* fact = find_fact(facts, name);
  const bool* value = fact ? std::get_if<bool>(&fact->value) : nullptr;
  return value != nullptr && *value;
}

bool fact_text_is(const std::vector<PendingFact>& facts, std::u16string_view name, std::u16string_view text) {
  const PendingFact* fact = find_fact(facts, name);
  const std::u16string* value = fact ? std::get_if<std::u16string>(&fact->value) : nullptr;
  return value != nullptr && *value == text;
}

bool is_final_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "rejected" || status == "cancelled";
}

bool is_known_status(std::string_view status) {
  return status == "queued" || status == "started" || is_final_status(status);
}

// The first line of the state text that begins with `lead`, or nothing.
std::optional<std::u16string_view> state_line(std::u16string_view state, std::u16string_view lead) {
  std::size_t at = 0;
  while (at <= state.size()) {
    std::size_t end = state.find(u'\n', at);
    if (end == std::u16string_view::npos) end = state.size();
    const std::u16string_view line = state.substr(at, end - at);
    if (line.starts_with(lead)) return line;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json event_json(const PendingEvent& event) {
  nlohmann::ordered_json facts = nlohmann::ordered_json::object();
  for (const PendingFact& fact : event.facts) {
    const std::string name = utf16_to_utf8(fact.name);
    if (const double* number = std::get_if<double>(&fact.value)) {
      facts[name] = *number;
    } else if (const std::u16string* text = std::get_if<std::u16string>(&fact.value)) {
      facts[name] = utf16_to_utf8(*text);
    } else {
      facts[name] = std::get<bool>(fact.value);
    }
  }
  return {{"id", utf16_to_utf8(event.id)},
          {"kind", utf16_to_utf8(event.kind)},
          {"summary", utf16_to_utf8(event.summary)},
          {"facts", std::move(facts)}};
}

bool all_ribbon_offers(const std::vector<PendingEvent>& events) {
  return std::all_of(events.begin(), events.end(), [](const PendingEvent& e) { return e.kind == u"ribbon.offered"; });
}

bool all_idle_opportunities(const std::vector<PendingEvent>& events) {
  return !events.empty() &&
         std::all_of(events.begin(), events.end(), [](const PendingEvent& e) { return e.kind == u"idle.opportunity"; });
}

bool painting_quiet_stale(const PendingEntry& entry, const PictureStore& pictures) {
  const PendingEvent& event = entry.event;
  if (event.kind != u"social.quiet" || !fact_text_is(event.facts, u"motive", u"painting")) return false;
  if (!event.target) return true;
  const std::string id = utf16_to_utf8(*event.target);
  for (const PictureRow& row : pictures.rows) {
    if (row.id == id && row.displayed && row.status == "ready") return false;
  }
  return true;
}

void Conversation::world_event(WorldEvent event, double now) {
  raise_clock(now);
  if (!jar_visible) return;
  if (event.id.empty()) event.id = utf8_to_utf16(services.make_id().substr(kSummonPrefix));
  const bool persistent = !config.data_dir.empty();
  const auto note_life_and_personality = [&](const PendingEvent& pending) {
    const nlohmann::ordered_json json = event_json(pending);
    life.observe_event(json);
    if (persistent) life_dirty = true;
    personality.record_world_event(Json::parse(json.dump()), wall_time_of(now));
    if (persistent) personality_dirty = true;
  };

  // Coming back from a game is greeted by the return itself; the event only informs.
  if (event.kind == u"human.returned" && now < return_window_until) {
    note_life_and_personality(make_pending_event(event, now));
    return;
  }
  if (event.kind == u"sound.snap" || event.kind == u"sound.whistle") {
    if (pending_return || (active_reply && active_reply->source == "game_return") ||
        (pending_heard && pending_heard->source == "game_return") || now < return_speech_end) {
      return;
    }
  }
  if (!events.add(std::move(event), now)) return;
  const PendingEvent p = events.recent.back();
  const std::u16string& kind = p.kind;

  if (kind == u"ball.kicked") events.remove(u"ball.followup");
  if (starts_with(kind, u"touch.") || starts_with(kind, u"human.") || starts_with(kind, u"ribbon.") ||
      kind == u"ball.kicked" || kind == u"bowl.filled") {
    cancel_continuation("activity", now);
  }
  if (kind == u"balloon.popped") {
    pending_return.reset();
    return_context_pair.reset();
    returned_calm = false;
    returned_angry = false;
    cancel_continuation("activity", now);
  }
  if (kind == u"meal.finished" && p.parent_id) {
    const std::u16string meal = *p.parent_id;
    const bool completed = fact_is_true(p.facts, u"completed");
    if (meal_ledger.find(meal) == meal_ledger.end()) {
      meal_ledger_order.push_back(meal);
      if (meal_ledger_order.size() > kMealLedgerLimit) {
        meal_ledger.erase(meal_ledger_order.front());
        meal_ledger_order.pop_front();
      }
    }
    meal_ledger[meal] = completed;
    if (!completed) {
      events.remove_by_id(meal);
      if (active_reply && active_reply->held && active_reply->held_event_id == meal) {
        abort_reply("meal interrupted", false, false, 0, now);
      }
    }
    release_meal_remark(now);
  }
  note_life_and_personality(p);
  if (kind == u"ribbon.withdrawn") {
    events.remove(u"ribbon.offered");
    if (active_reply && active_reply->source == "proactive") {
      const auto answered = interaction_events.find(active_reply->reply_id);
      if (answered != interaction_events.end() && !answered->second.empty() && all_ribbon_offers(answered->second)) {
        abort_reply("ribbon put away", false, false, 0, now);
      }
    }
  }
  // Any real activity ends a quiet moment; the companion's own actions do not.
  if (kind != u"idle.opportunity" && kind != u"social.quiet" && !starts_with(kind, u"action.")) {
    events.remove(u"social.quiet");
  }
  if (kind != u"idle.opportunity" && kind != u"sleep.announce" && kind != u"social.quiet" && kind != u"world.notice" &&
      kind != u"ribbon.withdrawn" && kind != u"action.started" && kind != u"action.queued") {
    emotion_state.note_experience(p.id, kind + u": " + p.summary, now);
  }

  // A reaction that cuts into the reply running now.
  const EventKind& row = event_kind(kind);
  const bool fresh_food = kind == u"bowl.filled" && fact_is_true(p.facts, u"urgentHunger");
  const auto recent = static_cast<std::size_t>(std::count_if(
      interaction_starts.begin(), interaction_starts.end(), [&](double start) { return now - start < kRecentStartsMs; }));
  const bool has_opportunity = std::any_of(events.pending.begin(), events.pending.end(),
                                           [&](const PendingEntry& entry) { return entry.event.id == p.id; });
  if (has_opportunity) {
    const bool human_reply = active_reply &&
                             (active_reply->source == "text" || active_reply->source == "voice" ||
                              active_reply->source == "voice_revision") &&
                             !active_reply->human_words.empty() && !active_reply->scripted && !active_reply->acted &&
                             !active_reply->calm_return && !active_reply->angry_return && !active_reply->return_context;
    const bool early_enough =
        active_reply && (active_reply->generation_started_at < 0 ||
                         (now - active_reply->generation_started_at >= 0 &&
                          now - active_reply->generation_started_at <= kEarlyInteractionMs));
    if (is_object_event(kind) && summoned && response->loaded() && !voice_turn_open && !typing_turn &&
        !pending_message && human_reply && !returned_betrayed && early_enough && recent <= kRecentStartLimit) {
      // The object cuts the answer short; the interaction reply answers both together.
      events.mark(p.id, u"", false, false);
      std::u16string words = active_reply->human_words;
      abort_reply("early object interaction", true, false, 0, now);
      early_interaction = EarlyInteraction{kind, std::move(words), now};
    } else if ((row.interrupts || fresh_food) && summoned && response->loaded() && (active_reply || page_playing)) {
      std::u16string note;
      std::string word;
      bool interrupt = true;
      if (fresh_food) {
        note = catalog_text16(2);
        word = "fresh food";
      } else if (kind != u"balloon.popped" && recent > kRecentStartLimit) {
        interrupt = false;
      } else {
        word = kind == u"balloon.popped" ? "balloon popping" : kind == u"touch.slapped" ? "slap" : "petting";
        note = kind == u"balloon.popped"
                   ? std::u16string(u" The pop interrupted your reply.")
                   : u" The touch interrupted your reply. React briefly to the " + utf8_to_utf16(word) +
                         u" in your own voice.";
      }
      if (interrupt) {
        const bool keep = fresh_food || kind == u"touch.stroked";
        // The queue's marks: `interrupting` keeps the playback going, `no_settle` skips the settle wait.
        events.mark(p.id, note, keep, fresh_food);
        const std::string reason = "interrupted by " + word;
        abort_reply(reason.c_str(), true, keep, fresh_food ? 60 : 0, now);
      }
    }
  }
  appraise_events(now);
}

void Conversation::action_result(const Json& message, double now) {
  raise_clock(now);
  const std::string status = json_string_or(message, "status", "");
  if (!is_known_status(status)) return;
  const std::string request_id = json_string_or(message, "requestId", "");
  const std::u16string code = utf8_to_utf16_strict(json_string_or(message, "code", ""));
  std::u16string target;
  if (const auto it = message.find("target"); it != message.end() && it->is_string()) {
    target = utf8_to_utf16_strict(it->get_ref<const std::string&>());
  }
  const std::u16string status16 = utf8_to_utf16(status);
  ActionResult record;
  record.code = cap_text(code, 16);
  record.target = target.empty() ? std::u16string(u"-") : cap_text(target, 40);
  record.status = status16;
  record.reason = cap_text(utf8_to_utf16_strict(json_string_or(message, "reason", "")), 180);
  const bool final_status = is_final_status(status);
  const bool persistent = !config.data_dir.empty();

  // Life and personality learn only from the actions this conversation dispatched, as planned.
  if (const auto plan = reply_plans.find(request_id); plan != reply_plans.end()) {
    const std::u16string planned_target =
        plan->second.target && !plan->second.target->empty() ? *plan->second.target : std::u16string(u"-");
    const std::u16string given_target = target.empty() ? std::u16string(u"-") : target;
    if (plan->second.code == code && planned_target == given_target) {
      Json copy = message;
      life.apply_action_result(
          nlohmann::ordered_json::parse(copy.dump(-1, ' ', false, Json::error_handler_t::replace)),
          plan->second.trigger_event);
      if (persistent) life_dirty = true;
      copy["shared"] = plan->second.words_flag;
      copy["picture"] = nullptr;
      if (status == "completed" && (code == u"L" || code == u"I")) {
        for (const PictureRow& row : pictures.rows) {
          if (!row.displayed || utf8_to_utf16(row.id) != target) continue;
          if (row.status == "ready") copy["picture"] = utf16_to_utf8(row.summary);
          break;
        }
      }
      personality.record_activity_result(copy, wall_time_of(now));
      if (persistent) personality_dirty = true;
    }
  }
  if (final_status && reply_plans.erase(request_id) > 0) std::erase(reply_plan_order, request_id);

  // The action continues the chain of events its interaction reply answered.
  if (const auto answered = interaction_events.find(request_id);
      answered != interaction_events.end() && !answered->second.empty()) {
    const PendingEvent first = answered->second.front();
    if (final_status) {
      interaction_events.erase(answered);
      std::erase(interaction_event_order, request_id);
    }
    WorldEvent chained;
    chained.id = utf8_to_utf16(services.make_id().substr(kSummonPrefix));
    chained.kind = u"action." + status16;
    if (!target.empty()) chained.target = target;
    chained.summary = record.code + u": " + status16;
    if (!record.reason.empty()) chained.summary += u" \u2014 " + record.reason;
    chained.chain = WorldChain{first.id, first.chain_id};
    world_event(std::move(chained), now);
  }

  recent_action_results.push_back(record);
  while (recent_action_results.size() > kActionResultLimit) recent_action_results.erase(recent_action_results.begin());
  if (final_status && code != u"awaken") {
    emotion_state.note_experience(u"action:" + utf8_to_utf16(request_id) + u":" + code,
                                  u"{\"code\":" + json_quote_utf16(record.code) + u",\"target\":" +
                                      json_quote_utf16(record.target) + u",\"status\":" + json_quote_utf16(status16) +
                                      u",\"reason\":" + json_quote_utf16(record.reason) + u"}",
                                  now);
  }
}

void Conversation::release_meal_remark(double now) {
  if (!active_reply || !active_reply->held) return;
  const bool expired = now >= active_reply->held_event_at + event_kind(u"meal.comment").lifetime_ms;
  if (jar_visible && !voice_turn_open) {
    const auto meal = meal_ledger.find(active_reply->held_event_id);
    if (meal == meal_ledger.end() && !expired) return;
    if (meal != meal_ledger.end() && meal->second && !expired) {
      if (page_playing) return;
      active_reply->held = false;
      meal_ledger.erase(meal);
      send_proactive_start(now);
      const std::vector<ResponseItem> held = std::move(active_reply->held_items);
      active_reply->held_items.clear();
      handle_reply_events(held, now);
      return;
    }
  }
  abort_reply("meal remark expired", false, false, 0, now);
}

void Conversation::appraise_events(double now) {
  raise_clock(now);
  release_meal_remark(now);
  if (waiting_interaction) {
    const bool expired = std::all_of(
        waiting_interaction->choice.events.begin(), waiting_interaction->choice.events.end(),
        [&](const PendingEvent& event) { return event.arrived_at + event_kind(event.kind).lifetime_ms <= now; });
    if (expired || !jar_visible || jar_suspended || contemplation_active || restoring_jar) {
      waiting_interaction.reset();
    } else if (active_reply || pending_message || voice_turn_open || turn_pending || response->busy()) {
      next_appraisal_at = now + kInteractionRetryMs;
      return;
    } else {
      const WaitingInteraction waiting = std::move(*waiting_interaction);
      waiting_interaction.reset();
      next_appraisal_at = -1;
      start_interaction_reply(waiting.choice, waiting.keep_playback, now);
      return;
    }
  }
  std::erase_if(events.pending, [&](const PendingEntry& entry) { return entry.expires_at <= now; });
  if (!jar_visible || contemplation_active || restoring_jar || events.pending.empty()) {
    next_appraisal_at = -1;
    return;
  }
  const bool typed_waiting = pending_message && pending_message->source_kind == 0;
  if (voice_turn_open || typed_waiting) {
    events.remove(u"ball.followup");
  } else {
    // A follow-up makes sense only while the ball lies in the jar and the companion is awake.
    const std::optional<std::u16string_view> ball = state_line(state_text, u"t1=");
    if (has_asleep_mood(state_text) || !ball || ball->find(u"in your mouth") != std::u16string_view::npos) {
      events.remove(u"ball.followup");
    }
  }
  std::erase_if(events.pending, [&](const PendingEntry& entry) { return painting_quiet_stale(entry, pictures); });
  if (voice_turn_open || typed_waiting) {
    events.remove(u"music.woke");
    events.remove(u"sound.woke");
  }
  if (voice_turn_open) events.remove(u"social.quiet");
  if (voice_turn_open || page_playing || active_reply || now - emotion_state.last_note_at < kIdleQuietMs) {
    events.remove(u"idle.opportunity");
  }
  if (events.pending.size() > 1) events.remove(u"sleep.announce");
  if (events.pending.empty()) {
    next_appraisal_at = -1;
    return;
  }

  double earliest = events.pending.front().event.arrived_at;
  bool interrupting = false;
  bool keep = false;
  bool urgent = false;
  bool only_follow_ups = true;
  bool unlimited = false;
  bool meal_preparation = true;
  for (const PendingEntry& entry : events.pending) {
    const PendingEvent& event = entry.event;
    earliest = std::min(earliest, event.arrived_at);
    // The queue's marks: `marked` cut into a reply, `interrupting` keeps its playback, `no_settle` is urgent.
    interrupting = interrupting || entry.marked;
    keep = keep || entry.interrupting;
    urgent = urgent || entry.no_settle;
    only_follow_ups = only_follow_ups && event.kind == u"ball.followup";
    unlimited = unlimited || event.kind == u"balloon.popped" ||
                (event.kind == u"bowl.filled" && fact_is_true(event.facts, u"urgentHunger"));
    meal_preparation = meal_preparation && event.kind == u"meal.comment" && fact_is_true(event.facts, u"preparing");
  }
  std::erase_if(interaction_starts, [&](double start) { return now - start >= kRecentStartsMs; });
  const double settle = earliest + (urgent ? 0 : 80) - now;
  const double spacing = interrupting ? 0 : last_appraisal_at + (only_follow_ups ? 500 : 2500) - now;
  const double rate = unlimited || interaction_starts.size() <= kRecentStartLimit
                          ? 0
                          : interaction_starts.front() + kRecentStartsMs - now;
  const double wait = std::max({settle, 0.0, spacing, rate});

  if (summoned && response->loaded() && !active_reply && !pending_message && !response->busy() && !voice_turn_open &&
      !turn_pending && (keep || meal_preparation || !page_playing) && wait <= 0) {
    EventChoice chosen = events.next(std::nullopt, now);
    if (chosen.events.empty()) {
      next_appraisal_at = -1;
      return;
    }
    last_appraisal_at = now;
    interaction_starts.push_back(now);
    next_appraisal_at = -1;
    Json ids = Json::array();
    for (const PendingEvent& event : chosen.events) ids.push_back(utf16_to_utf8(event.id));
    send({{"type", "event_appraisal"}, {"eventIds", std::move(ids)}, {"queueMs", now - earliest}}, now);
    start_interaction_reply(chosen, keep, now);
    return;
  }
  next_appraisal_at = now + (wait > 0 ? wait : 200);
}

}  // namespace quorin
