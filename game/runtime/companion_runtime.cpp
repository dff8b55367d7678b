// Construction, the small operations, emotions and their feedback update, the
// end of a connection and the visit summary.
#include "game/runtime/companion_runtime.h"

#include <cmath>
#include <utility>

#include "game/commands/tarnwick_actions.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

// Builds the companion's state from its options and moves it in small steps that the rest of the
// runtime relies on. Time enters through advance_clock, and the world and reaction objects read it
// back through lambdas, so a caller's `now` has to be applied before they are used. Emotions start
// from the options' JSON, change through apply_feedback, and go out through publish_emotions as a
// callback and a message. Losing the connection cancels work under way, empties the turn state and
// then has the conversation persist its memory.
EmotionList emotions_from_options(const nlohmann::json& value) {
  EmotionList list;
  auto number = [](const nlohmann::json& item) {
    // A value that is not a number becomes NaN instead of being skipped, so its name still reaches
    // normalize_emotions.
    return item.is_number() ? item.get<double>() : std::nan("");
  };
  if (value.is_null()) return normalize_emotions(list);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) list.push_back({utf8_to_utf16(it.key()), number(*it)});
  } else if (value.is_array()) {
    std::size_t index = 0;
    // Items are named by position: [0.2, 0.7] becomes "0" = 0.2 and "1" = 0.7 before normalizing.
    for (const auto& item : value) list.push_back({utf8_to_utf16(std::to_string(index++)), number(item)});
  } else {
    list.push_back({u"", number(value)});
  }
  return normalize_emotions(list);
}

}  // namespace

// Members initialize in declaration order: deps, options and clock come before world and
// reactions, so the lambdas' sources exist when those two are built. The lambdas capture `this`,
// which stays valid because the class cannot be copied.
CompanionRuntime::CompanionRuntime(Deps deps_in, Options options_in, double now)
    : deps(std::move(deps_in)),
      options(std::move(options_in)),
      clock(now),
      world(options.game_id, [this] { return clock; }),
      reactions([this] { return clock; }, [this] { return draw(); }) {
  // Ownership leaves options here; the visit member holds it until take_finished_visit hands it
  // out.
  visit = std::move(options.visit);
  game_id = options.game_id;
  serial = options.request_serial;
  app_connected = options.app_connected;
  // With world_lifecycle set the runtime starts not ready, and a "world_loaded" event in
  // game_event makes it ready.
  world_ready = !options.world_lifecycle;
  emotions = emotions_from_options(options.emotions);
  // One game takes only the bind function, the other the whole action layer plus social state. For
  // other ids `social` stays empty, so its users test it first.
  if (game_id == "brindlemoor") {
    actions.bind = commands::tarnwick_actions().bind;
  } else if (game_id == "quorin_web") {
    social.emplace(now, [this] { return draw(); });
    actions = commands::tarnwick_actions();
  }
  reactions.quiet = options.quiet;
}

void CompanionRuntime::advance_clock(double now) {
  // An earlier time or NaN is ignored: with clock at 500, a `now` of 480 leaves it at 500.
  if (!std::isnan(now) && now > clock) clock = now;
}

double CompanionRuntime::draw() const { return deps.random ? deps.random() : 0.0; }

// Betrayal is not part of this test; code that cares checks was_betrayed as well, as
// lantern_lesson does.
bool CompanionRuntime::is_live() const { return world_ready && !is_disconnected && !companion_dead && !player_dead; }
bool CompanionRuntime::is_speaking() const { return speaking; }
bool CompanionRuntime::replying() const { return active.has_value(); }
std::string CompanionRuntime::current_turn_id() const { return turn ? turn->id : std::string(); }
// `serial` holds the last number used, so a starting value of 7 gives 8 first.
std::int64_t CompanionRuntime::next_request_serial() { return ++serial; }
bool CompanionRuntime::betrayed() const { return was_betrayed; }
bool CompanionRuntime::quiet() const { return reactions.quiet; }
void CompanionRuntime::set_quiet(bool quiet) { reactions.quiet = quiet; }
void CompanionRuntime::drop_pending_reaction() { reactions.pending = nullptr; }
void CompanionRuntime::set_app_connected(bool connected) { app_connected = connected; }
std::int64_t CompanionRuntime::request_serial() const { return serial; }
bool CompanionRuntime::is_enabled() const { return true; }
std::unique_ptr<GameReply> CompanionRuntime::make_reply() { return std::make_unique<GameReply>(); }
bool CompanionRuntime::brain_busy() const { return deps.conversation && deps.conversation->brain_busy(); }
GameRuntime::ordered_json CompanionRuntime::immediate_plan(std::u16string_view, const Turn&) { return nullptr; }
std::u16string CompanionRuntime::turn_notes(const Turn&) { return {}; }

GameRuntime::json CompanionRuntime::emotions_json() const {
  json out = json::object();
  for (const EmotionEntry& entry : emotions) out[utf16_to_utf8(entry.name)] = entry.value;
  return out;
}

std::unique_ptr<GameVisit> CompanionRuntime::take_finished_visit() {
  // Moving out leaves `visit` null, so a second call returns null. A visit without a departure
  // time stays held.
  if (visit && visit->departed_at.has_value()) return std::move(visit);
  return nullptr;
}

void CompanionRuntime::emit(json message) {
  if (deps.send) deps.send(std::move(message));
}

void CompanionRuntime::publish_emotions() {
  if (deps.emotions) deps.emotions(emotions_json());
  emit({{"type", "game_emotions"}, {"emotions", emotions_json()}});
}

// Words without feedback are still passed on, so a key seen before can be revised by them. The
// classification is returned even when nothing was published.
std::optional<Feedback> CompanionRuntime::apply_feedback(std::u16string_view words, const std::string& key) {
  std::optional<Feedback> fb = classify_feedback(words);
  // One history entry per key: a revision moves the emotions to what the new
  // classification asks for and records only what the limits let through.
  if (revise_feedback(feedback_history, utf8_to_utf16(key), fb, emotions)) publish_emotions();
  return fb;
}

void CompanionRuntime::note_asked_question() {
  std::optional<SocialQuestion> question;
  // The reply in progress takes precedence; the spoken line counts only when that reply asks
  // nothing.
  if (active && active->asks) {
    question = active->asks;
  } else if (line) {
    question = line->asks;
  }
  // The question is registered only while speech is playing, and its time is stamped before it is
  // moved into social state.
  if (speaking && question && question->kind == "social_opening" && social) {
    social->question_open = true;
    question->asked_at = clock;
    social->asked = std::move(question);
  }
}

std::shared_ptr<CompanionRuntime::Mailbox> CompanionRuntime::new_mailbox() { return std::make_shared<Mailbox>(); }

brain::ChatCallback mailbox_callback(std::shared_ptr<CompanionRuntime::Mailbox> mailbox, bool marks_done) {
  // The callback shares ownership of the mailbox, so a late call still has a valid lock and queue.
  return [mailbox = std::move(mailbox), marks_done](std::uint64_t, brain::Event event, std::string_view text,
                                                    const brain::ReplyView&) {
    if (event == brain::Event::piece) {
      std::lock_guard<std::mutex> hold(mailbox->lock);
      // The piece arrives as a view, so it is copied into a string of its own.
      mailbox->chunks.emplace_back(text);
    } else if (event == brain::Event::end && marks_done) {
      std::lock_guard<std::mutex> hold(mailbox->lock);
      mailbox->done = true;
    }
    return true;
  };
}

void CompanionRuntime::disconnected(double now) {
  advance_clock(now);
  // Set before the cancellations, so is_live is already false while they run.
  is_disconnected = true;
  reaction_check_at = -1;
  idle_prefill_at = -1;
  reactions.pending = nullptr;
  // A negative deadline means none is set; game_event relies on that when it arms the next one.
  event_deadline = -1;
  world_event.reset();
  cancel_companion_actions("game disconnected", now);
  cancel_assistant("game disconnected", now);
  turn = nullptr;
  turns.clear();
  turn_order.clear();
  prefill.reset();
  if (deps.conversation) deps.conversation->persist_memory();
}

GameRuntime::ordered_json CompanionRuntime::visit_summary(bool quiet, double now) {
  advance_clock(now);
  // Without a visit, for example after take_finished_visit, the result is JSON null and memory is
  // not persisted here.
  if (!visit) return nullptr;
  std::optional<ordered_json> summary = visit->return_summary(quiet);
  if (deps.conversation) deps.conversation->persist_memory();
  if (summary) return std::move(*summary);
  return nullptr;
}

}  // namespace quorin::game
