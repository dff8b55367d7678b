// The runtime of the companion's own adventure game ("quorin_web") and the base
// of the office game's runtime: the turns it freezes and prefills while the
// human speaks, the reply in progress with its brain chat, speech and page
// messages, the tick, and the state of the game it keeps between messages.
// Members are plain data so that the office runtime and the tests reach them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/commands/action_layer.h"
#include "game/host/game_visit.h"
#include "game/runtime/game_runtime.h"
#include "game/world/live/game_world.h"
#include "game/world/live/social_openings.h"
#include "game/world/live/world_snapshot.h"
#include "game/world/reactions/game_reactions.h"
#include "text/emotion_values.h"
#include "text/feedback.h"
#include "text/game_reply.h"
#include "tts/policy.h"

namespace quorin::game {

struct GameRuntime::Turn {
  std::string id;
  std::shared_ptr<Snapshot> snapshot;
  std::u16string context;
  std::u16string text;
  std::optional<std::u16string> pending_text;
  bool text_prefill = false;
  std::optional<SocialQuestion> asked;
  std::optional<nlohmann::ordered_json> last_command;  // in the key order of the runtime's copy
  double created_at = 0;
};

// {style, emotion, intensity} of a spoken chunk, before it becomes the stream's UTF-8 voice.
struct ReplyVoice {
  std::u16string style;
  std::optional<std::u16string> emotion;
  std::optional<double> intensity;
};

struct Dispatch {
  std::vector<nlohmann::json> commands;
  std::size_t next = 0;
  std::string text_id;
  std::string dispatch_id;
  std::int32_t revision = 0;
  std::shared_ptr<GameRuntime::Turn> turn;
  double deadline = 0;
};

struct PendingWorldEvent {
  std::u16string text;  // at most 700 units
  bool from_action = false;
  double at = 0;
  std::uint64_t epoch = 0;
  std::u16string speech;
};

struct DeferredAction {
  nlohmann::ordered_json event;
  std::u16string place;
  double deadline = 0;
};

struct SocialAnswer {
  std::string text_id;
  SocialQuestion question;
};

struct PointingContext {
  std::u16string place;
  double at = 0;
};

class CompanionRuntime : public GameRuntime {
 public:
  struct Mailbox {
    std::mutex lock;
    std::deque<std::string> chunks;
    bool done = false;
  };

  struct ArrivalPrep {
    bool in_flight = false;
    bool announced = false;
    std::u16string cell;
    std::u16string text;
    std::u16string style;
    std::uint64_t ticket = 0;
    std::shared_ptr<Mailbox> mailbox;
    std::unique_ptr<GameReply> parser;
    double started_at = 0;
  };

  struct Prefill {
    std::u16string context;
    std::u16string text;
    bool idle = false;
    std::shared_ptr<Turn> turn;
    std::int32_t attempts = 0;
    double retry_at = -1;
    bool in_flight = false;
    std::uint64_t epoch = 0;
    std::uint64_t ticket = 0;
  };

  struct Active {
    std::string request_id;
    std::int64_t audio_serial = 0;
    std::uint64_t chat_ticket = 0;
    double requested_at = 0;
    double first_audio_at = -1;
    bool awaiting_reply = false;
    bool finished = false;
    bool uninterruptible = false;
    bool struck_voice = false;
    bool dying_words = false;
    bool as_player_fell = false;
    bool praise = false;
    bool format_recovered = false;
    bool plan_rejected = false;
    bool spoke = false;
    bool speech_failed = false;
    bool fast_reply = false;
    bool repairing = false;
    bool plan_settled = false;
    bool pointing_followup = false;
    std::optional<std::string> cue;
    std::optional<std::string> command_text_id;
    std::optional<std::string> reason;
    std::optional<std::string> source;
    std::optional<SocialQuestion> asks;
    std::optional<Feedback> feedback;
    std::optional<double> temperature;
    std::string continuity;
    std::u16string speech_buffer;
    std::u16string text;
    std::u16string note;
    std::u16string reply_context;
    std::int64_t chunks_spoken = 0;
    std::int64_t chunks_done = 0;
    std::shared_ptr<Turn> turn;
    std::string text_id;
    std::string closed_turn_id;
    std::string turn_id;
    std::int32_t repeat_count = 0;
    bool status_question = false;
    bool repairable = false;
    std::optional<ReplyVoice> voice;
    std::unique_ptr<GameReply> parser;
    std::optional<Dispatch> plan;
    double queue_ms = 0;
    double first_text_ms = 0;
    bool first_text_seen = false;
    std::optional<double> closed_at;
    std::string reply_text;
    bool plan_dispatched = false;
    std::u16string repair_text;
    std::optional<SpeechEmotion> repair_tone;
    // Bytes of a character that a brain piece cut off, carried to the next piece.
    std::string utf8_tail;
  };

  struct SpokenLine {
    std::string request_id;
    std::string kind;
    std::u16string text;
    bool talked = false;
    bool uninterruptible = false;
    bool as_player_fell = false;
    std::optional<SocialQuestion> asks;
    std::optional<std::string> command_text_id;
  };

  // A row of the scene table: the area ("scene"."cellId") it belongs to, and its prompt text.
  struct SceneLine {
    std::optional<std::string> area;
    std::string text;
  };

  static constexpr std::size_t kTurnCacheLimit = 8;
  static constexpr std::size_t kTurnCloseLimit = 64;
  static constexpr std::int32_t kPrefillAttempts = 40;
  static constexpr double kPrefillRetryMs = 100;
  static constexpr double kIdlePrefillDelayMs = 600;
  static constexpr double kAskedQuestionMs = 300000;
  static constexpr std::size_t kProtestEchoUnits = 100;

  CompanionRuntime(Deps deps, Options options, double now);
  ~CompanionRuntime() override = default;
  CompanionRuntime(const CompanionRuntime&) = delete;
  CompanionRuntime& operator=(const CompanionRuntime&) = delete;

  // --- GameRuntime ---
  bool is_live() const override;
  bool is_speaking() const override;
  void playback_state(bool playing, const std::string& request_id, double now) override;
  bool replying() const override;
  std::string current_turn_id() const override;
  std::int64_t next_request_serial() override;
  void forget_turn(const std::string& turn_id) override;
  bool betrayed() const override;
  json emotions_json() const override;
  bool quiet() const override;
  void set_quiet(bool quiet) override;
  void drop_pending_reaction() override;
  void set_app_connected(bool connected) override;
  std::optional<std::string> heard_sounds(const ordered_json& scores, double now) override;
  void turn_closed(const json& event, double now) override;
  bool world_state(const ordered_json& state, double now) override;
  void prepare_arrival(const ordered_json& state, double now) override;
  void game_event(const ordered_json& event, double now) override;
  void action_result(const ordered_json& result, double now) override;
  void human_message(const std::string& text, const Utterance& utterance, double now) override;
  void human_text(const std::string& text, const std::string& turn_id, double now) override;
  void begin_turn(const std::string& turn_id, bool barge_in, double now) override;
  void drop_turn(const std::optional<std::string>& turn_id, double now) override;
  void cancel_assistant(const std::string& reason, double now) override;
  void set_visible(bool visible, double now) override;
  void playback_finished(const std::string& request_id, double now) override;
  void tick(double now) override;
  void disconnected(double now) override;
  ordered_json visit_summary(bool quiet, double now) override;
  std::int64_t request_serial() const override;
  std::unique_ptr<GameVisit> take_finished_visit() override;
  void brain_prefill(const brain::Typing& typing, double now) override;
  void chat_result(const brain::Result& result, double now) override;
  void speech_done(std::uint64_t serial, std::uint64_t chunk, const std::string& message, double now) override;
  void audio_started(std::uint64_t serial, double now) override;
  bool is_enabled() const override;

  std::unique_ptr<GameReply> make_reply() override;
  bool brain_busy() const override;
  std::shared_ptr<Turn> make_turn(const std::optional<std::string>& turn_id, std::u16string_view text,
                                  double now) override;
  std::u16string command_note(const std::vector<json>& commands, const Turn& turn,
                              const ordered_json& fast_plan) override;
  ordered_json immediate_plan(std::u16string_view text, const Turn& turn) override;
  void react_to_world(double now) override;
  bool can_start_moment() const override;
  std::vector<json> bind_steps(const std::vector<Step>& steps, const Turn& turn, std::u16string_view text) override;
  ordered_json fast_plan(std::u16string_view text, const Turn& turn) override;
  std::optional<std::vector<Step>> parse_command(std::u16string_view text, const Turn& turn) override;
  std::u16string turn_notes(const Turn& turn) override;
  std::u16string utterance_evidence(const Turn& turn, std::u16string_view text, bool pointing_follow_up) override;

  // --- operations the runtime's parts share ---
  void emit(json message);
  void publish_emotions();
  // Moves the emotions to what the words' feedback calls for under `key`; the classification.
  std::optional<Feedback> apply_feedback(std::u16string_view words, const std::string& key);
  void note_asked_question();
  double draw() const;  // deps.random, or 0 without one

  void prefill_turn(const std::shared_ptr<Turn>& turn, std::u16string text, bool idle, double now);
  void refresh_idle_prompt(double now);

  void generate_reply(Active& reply, std::u16string_view words, double now);

  // Settles a brain reply: its plan dispatched or rejected, its speech flushed, "assistant_done".
  void finish(Active& reply, double now);
  void fail_reply(Active& reply, const std::string& message);
  void start_repair(Active& reply, const brain::Result& result, double now);
  void repair_failed(Active& reply, const brain::Result& result);
  // Binds a candidate step list for the reply's turn and words; throws when it cannot.
  std::function<void(const std::vector<Step>&)> step_checker(Active& reply);

  // The route of an utterance whose words chose steps: bind, continue or
  // dispatch, then a reply with the command note or the plan's own words.
  void plan_route(std::u16string_view text, const std::shared_ptr<Turn>& route_turn, const std::string& text_id,
                  std::int32_t repeat_count, const Utterance& utterance, const std::vector<Step>& steps,
                  const ordered_json& plan, double now);
  std::u16string sound_note(const std::string& kind, bool bound) const;

  void start_reply(Active reply, json message, double now);
  void deliver_fast_reply(Active& reply, std::u16string_view text, const std::string& reason,
                          const std::string& style, double now);
  void push_reply_text(Active& reply, std::u16string_view text);
  void speak_chunk(Active& reply, std::u16string_view chunk);
  void try_complete(double now);
  // A reply record made by the runtime itself: "game:" and the next serial, source "reaction".
  Active runtime_reply(double now);

  // The scene row of a moment key, or null.
  static const SceneLine* scene_line(const std::optional<std::string>& key);
  static bool is_combat_reaction(std::string_view kind);
  static std::u16string world_event_line(std::string_view key);

  // Sends the command at the batch's next index, or ends the batch when none is left.
  void dispatch_actions(double now);
  void cancel_companion_actions(const std::string& reason, double now);

  // The arrival chat's result, its "arrival_ready" report, and the prepared
  // line spoken (or waited for) when the departure moment is due.
  void arrival_result(const brain::Result& result, double now);
  void announce_arrival();
  // Sends the arrival's one "arrival_ready"; later outcomes of the same arrival are not sent.
  void report_arrival(bool ready);
  bool use_arrival_line(double now);

  void lantern_lesson(double now);
  void player_died(const ordered_json& event, double now);
  void companion_struck(const ordered_json& event, double now);
  void say_reaction_line(const std::vector<std::string>& lines, const char* reason, const ordered_json& voice_spec,
                         double now);

  // The tick's reaction step: the boss victory, the sacrifice hint or the pending reaction.
  void check_reactions(double now);
  void schedule_reaction(bool retry, double now);
  void speak_reaction(const ordered_json& reaction, double now);
  void companion_died(double now);
  bool company_is_calm() const;
  void auto_fetch(const ordered_json& event, bool retry, double now);

  // --- members, in declaration order ---
  Deps deps;
  Options options;
  double clock = 0;
  GameWorld world;
  GameReactions reactions;
  std::optional<SocialState> social;
  std::unique_ptr<GameVisit> visit;
  std::optional<DeferredAction> deferred_action;
  std::string game_id;
  bool companion_replies = true;
  bool plan_first = false;
  ActionLayer actions;
  std::map<std::string, std::shared_ptr<Turn>> turns;
  std::deque<std::string> turn_order;
  std::shared_ptr<Turn> turn;
  std::int64_t serial = 0;  // request_serial
  std::uint64_t epoch = 0;
  bool is_disconnected = false;
  bool speaking = false;
  bool visible = true;
  bool app_connected = false;
  bool world_ready = false;
  bool companion_dead = false;
  bool was_betrayed = false;
  bool trust_broken = false;
  bool player_dead = false;
  bool idle_armed = true;
  bool wyrm_victory_seen = false;
  bool wyrm_victory_due = false;
  bool sacrifice_hint_due = false;
  double last_companion_line_at = -1e300;
  double last_human_at = -1e300;
  double last_player_move_at = -1e300;
  double last_protest_at = -1e300;
  double player_died_at = -1e300;
  double reactions_blocked_until = 0;
  std::int32_t blows = 0;
  EmotionList emotions;
  std::optional<Active> active;
  std::shared_ptr<Mailbox> mailbox;
  std::optional<SpokenLine> line;
  std::optional<Dispatch> dispatch;
  std::map<std::string, std::int32_t> utterance_counts;
  std::deque<std::string> utterance_order;
  std::optional<json> last_command;
  std::optional<PendingWorldEvent> world_event;
  double event_deadline = -1;
  double reaction_check_at = -1;
  double idle_prefill_at = -1;
  double protest_deadline = -1;
  bool reaction_check_retry = false;
  std::optional<std::u16string> idle_prompt;
  std::vector<SocialAnswer> social_answers;
  nlohmann::ordered_json death_line_rotation = nlohmann::ordered_json::object();
  std::vector<std::string> handled_death_ids;
  std::vector<std::string> handled_blow_ids;
  std::vector<std::string> fetch_event_ids;
  // Feedback applied per key, oldest first, one entry per key (at most kFeedbackHistoryLimit).
  std::vector<FeedbackHistoryEntry> feedback_history;
  std::map<std::string, double> sound_times;
  std::map<std::string, double> turn_close_times;
  std::deque<std::string> turn_close_order;
  std::optional<PointingContext> pointing_context;
  std::optional<ArrivalPrep> arrival;
  // "arrival_ready" was sent: the game has this arrival's outcome, and no new preparation starts.
  bool arrival_reported = false;
  std::string retry_request_id;
  std::u16string retry_text;
  std::optional<Prefill> prefill;

 protected:
  void advance_clock(double now);
  std::shared_ptr<Mailbox> new_mailbox();
};

// The line the companion says as the player dies, by its bond with the player.
struct DeathLine {
  std::u16string text;
  std::string label;  // "bonded", "hostile" or "guarded"
  std::string style;
};
DeathLine bond_label(double trust, double affection, double irritation, nlohmann::ordered_json& rotation,
                     const std::function<double()>& random);
// Sets the first entry of the name, or appends one.
void set_emotion(EmotionList& emotions, std::u16string_view name, double value);

// A live hostile actor by the runtime's own rule: a "health" that is not a
// number counts as alive ("abc" and "0" included), unlike the world's rule.
bool runtime_is_live_hostile(const nlohmann::ordered_json& actor);

// Readers of one member of an insertion-ordered object that fall back instead of throwing.
const nlohmann::ordered_json* member_object(const nlohmann::ordered_json* value, std::string_view key);
double member_number(const nlohmann::ordered_json& value, std::string_view key, double fallback);
std::string member_string(const nlohmann::ordered_json& value, std::string_view key, std::string fallback);
bool member_bool(const nlohmann::ordered_json& value, std::string_view key);

// One of seven fixed answers on whether the companion follows the player.
std::u16string follow_status_answer(const nlohmann::ordered_json& world_message);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string utf8_prefix(std::string_view text, std::size_t limit);
// The recent-line text of a read result.
std::string readable_summary(const std::string& name, const std::string& summary, bool has_text);
// The spoken line of an inspection or sniff; empty when there is nothing to say.
std::string observation_speech(const std::string& kind, const std::string& sniff, const std::string& content,
                               bool empty, bool unreadable, std::uint32_t variant);

// Steps of a plan object's "steps" array; anything else gives none.
std::vector<Step> steps_from_plan(const nlohmann::ordered_json& plan);
// Same id, "targetId" and "arguments".
bool same_command(const std::string& id, const nlohmann::json& command, const nlohmann::json& other);

// The text of `pieces` after `tail`, up to the last whole UTF-8 character; the
// bytes of a character cut off at the end stay in `tail` for the next piece.
std::u16string take_utf8_pieces(std::string& tail, const std::deque<std::string>& pieces);

// The struck companion's voice.
ReplyVoice struck_voice_style();
pocket::Policy::Options to_stream_voice(const ReplyVoice& voice);

// The reply's mailbox callback: text pieces and the end, under the mailbox lock.
brain::ChatCallback mailbox_callback(std::shared_ptr<CompanionRuntime::Mailbox> mailbox, bool marks_done);

}  // namespace quorin::game
