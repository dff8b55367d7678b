// The companion's conversation behind the jar page: one object per run, built
// on the start-up thread from its configuration and then driven through
// ConversationHost by the loopback server's transport thread (plus direct
// calls of the game host). It owns the brain, the speech controller, the
// memory, personality, emotion, life and picture state, and the write-behind
// writer of the state files.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/api/brain.h"
#include "conversation/game_host_seam.h"
#include "conversation/game_runtime_seam.h"
#include "conversation/host/conversation_config.h"
#include "conversation/host/persist_queue.h"
#include "conversation/turns/continuation.h"
#include "conversation/turns/event_queue.h"
#include "conversation/turns/reply_prompt.h"
#include "conversation/turns/world_event.h"
#include "conversation/pictures/picture_store.h"
#include "conversation/turns/prompt_sections.h"
#include "life/life_state.h"
#include "memory/cached_memory_store.h"
#include "personality/emotion_state.h"
#include "personality/personality_review.h"
#include "personality/personality_state.h"
#include "server/conversation_host.h"
#include "text/feedback.h"
#include "tts/response_speech.h"

namespace quorin {

// What the conversation takes from its surroundings; every member may be left
// empty for the real one. Tests replay clocks, draws and ids through these.
struct ConversationServices {
  std::function<double()> wall_clock;               // wall-clock ms, whole
  std::function<double()> steady_clock;             // ms; times the context install
  std::function<std::string()> make_id;             // new summoning ids
  std::function<std::string()> local_time;          // the local-time line of a turn
  std::optional<std::uint64_t> seed;                // seeds both draw engines when set
  std::function<double()> memory_random;            // the memory store's draws in [0, 1)
  pocket::EngineFactory speech_engine;              // the speech worker's engine
  PersistQueue::Log persist_log;                    // the writer's failure lines
  std::function<void(std::string_view)> log;        // other diagnostics
  std::function<void()> pause;                      // one wait of the bounded polls (1 ms)
  // Asked between the build's steps and in its waits; true gives the build up (ConversationStopped).
  std::function<bool()> stopping;
};

// Thrown by the constructor once `stopping` answered true: the parts built so far were
// unwound, their threads ended, and the state files are as they were or wholly rewritten.
class ConversationStopped : public std::runtime_error {
 public:
  ConversationStopped() : std::runtime_error("conversation build stopped") {}
};

// One spoken human turn; its context is frozen when the turn opens so that a
// typing prefill and the later request share their prefix.
struct HumanTurn {
  double opened_at = 0;
  std::u16string merged_events;
  int sleep_mode = 0;  // 0 awake, 1 stays asleep, 2 woken by this turn
  std::u16string mood_lines;
  std::u16string context;
  std::string local_time;
  bool sleep_response_sent = false;
  std::u16string prefilled_partial;
  bool live_allowed = false;
  bool prefill_deferred = false;
};

struct HeardTurn {
  std::u16string role;  // "human" or "dog"
  std::u16string words;
};

// A reply that is done and waits for the page to report its playback end.
struct PendingHeard {
  std::string request_id;
  std::string source;
  std::u16string human_words;
  std::u16string reply_words;
  bool calm_return = false;
  bool angry_return = false;
  bool return_context = false;
};

// The reply in flight and its timing, segments and flags.
struct ActiveReply {
  std::uint64_t stream_id = 0;  // 0 for scripted speech
  std::uint64_t speech_stream = 0;  // the id the speech controller knows the reply by
  std::string reply_id;         // "native:" + serial
  std::string source;
  std::string answered_turn;
  bool scripted = false;
  std::u16string spoken_text;
  std::u16string human_words;
  double requested_at = 0;
  double generation_started_at = -1;
  double first_audio_at = -1;
  double last_audio_at = -1;
  double playback_started_at = -1;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;  // code points, audio samples
  bool done_received = false;
  bool abort_sent = false;
  bool acted = false;
  std::uint64_t audio_chunks = 0;
  std::optional<pocket::Policy::Options> speech_style;
  std::optional<life::Observation> trigger_event;
  bool nap_announcement = false;
  bool held = false;
  bool replaces_playback = false;
  std::u16string held_event_id;  // the meal a held remark waits for
  double held_event_at = 0;
  double announce_at = 0;
  std::string social_motive;
  std::vector<ResponseItem> held_items;
  bool calm_return = false;
  bool angry_return = false;
  bool return_context = false;
  std::u16string memory_text;
};

struct ReplyPlan {
  std::u16string code;
  std::optional<std::u16string> target;
  bool words_flag = false;
  std::optional<life::Observation> trigger_event;
};

struct ContinuationWait {
  std::string request_id;
  std::vector<HeardLine> turns;
  std::u16string context;
  double playback_end = -1;
};

struct KeptSpeech {
  std::string request_id;
  std::uint64_t audio_serial = 0;
  std::uint64_t stream_id = 0;
};

// Words being typed in the page, with the turn context their prefill uses.
struct TypingTurn {
  HumanTurn turn;
  std::u16string text;
  double due = -1;
  double expires = 0;
};

// A game-return turn waiting for the tick: the hand-off, when it came, when it is due.
struct PendingReturn {
  nlohmann::json hand_off;
  double at = 0;
  double due = 0;
};

// Human words cut short by an object thrown into the jar, answered together
// with that object by the next interaction reply.
struct EarlyInteraction {
  std::u16string kind;
  std::u16string words;
  double at = 0;
};

// An interaction reply that came while an aborted reply still held the brain;
// the pump starts it once the brain is free.
struct WaitingInteraction {
  EventChoice choice;
  bool keep_playback = false;
};

// An emotion appraisal given up before its brain task ended; the task's end is still reported.
struct CancelledAppraisal {
  std::uint64_t ticket = 0;
  AppraisalRequest request;
  bool timed_out = false;
  std::uint64_t epoch = 0;  // context_epoch when it was cancelled
  double at = 0;
};

// The companion withdrawing to review its personality and memories.
struct Contemplation {
  enum Phase : int { kWaiting = 0, kProposing = 1, kVerifying = 2, kInstalling = 3 };
  std::string id;
  double started_at = 0;
  double ready_deadline = 0;
  double review_deadline = 0;
  Phase phase = kWaiting;
  std::optional<PersonalityReview> review;
  std::uint64_t review_ticket = 0;
  std::optional<MemoryReviewInput> memory_candidates;
  std::optional<ReviewOutcome> outcome;
  bool interrupted = false;
};

struct LastFeedback {
  std::u16string kind;
  std::string turn_id;
  double at = 0;
  bool repeated = false;
};

class Conversation final : public ConversationHost, public GameHostSeam, public GameConversation {
 public:
  using Config = ConversationConfig;
  using Services = ConversationServices;

  static constexpr std::size_t kHeardTurnLimit = 8;
  static constexpr std::size_t kHeardWordsUnits = 1200;
  static constexpr std::size_t kHumanTurnLimit = 8;
  static constexpr double kIdleAfterMs = 80000;
  static constexpr std::size_t kWarmPasses = 60000;
  static constexpr std::size_t kInstallPolls = 120000;
  static constexpr std::uint64_t kMemoryRecordLimit = 160;
  static constexpr double kSaveEveryMs = 5000;
  static constexpr double kInteractionRetryMs = 200;  // a waiting interaction looks at the brain again
  static constexpr double kIdlePrefillAfterChatMs = 1000;

  // Builds everything: state files, speech warm-up, the brain's system context. Throws
  // ConversationStopped when `stopping` answers true before the build is done.
  explicit Conversation(Config config, Services services = {});
  ~Conversation() override;
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // --- ConversationHost ---
  // std::invalid_argument "conversation needs a send sink" for an empty text sink.
  void connect(Sink text, Sink binary, QueuedBytes queued, double now) override;
  void disconnect(double now) override;
  void voice_event(std::string_view text, double now) override;
  bool receive(std::string_view text, double now) override;
  void tick(double now) override;
  bool asleep() override;
  HttpReply http(std::string_view method, std::string_view path, std::string_view content_type, double now,
                 std::string_view body) override;

  // --- page link ---
  bool client_message(const nlohmann::json& message, double now);
  void send(nlohmann::json message, double now);
  void send_ordered(nlohmann::ordered_json message, double now);  // members stay in the order given
  void send_personality(double now);
  bool busy() const;

  // --- persistence ---
  void persist_memory();
  void save_life();
  void save_personality(bool write_now);
  void save_summoning();
  // The picture files whose removal waits for an images.json without their rows, by their
  // removal names.
  std::vector<std::string> blob_removal_paths() const;
  void save_images();
  // save_images, returning once images.json is on disk: no error then, else why it could not
  // be written. At once without a data folder, or when this run leaves images.json as it found it.
  std::error_code save_images_now();
  std::string summoning_json() const;
  std::string personality_json() const;
  std::filesystem::path picture_path(std::int64_t seq) const;
  // A picture's file waits here for its removal to reach images.json. The rename is the
  // record of the removal: a start deletes only files that this program set aside so.
  std::filesystem::path picture_removal_path(std::int64_t seq) const;

  // --- state text, focus and idleness ---
  void set_state_text(std::string_view text, bool game);
  bool check_idle(double now);
  void note_activity(double now);
  void note_voice_activity(double now);
  bool prefill_idle();
  std::string typing_prompt(const HumanTurn& turn, std::u16string_view partial, std::string_view prefix) const;
  std::u16string open_summoning_cue() const;
  void human_typing(const nlohmann::json& message, double now);
  // Starts the open voice turn's prefill with its partial words; a refusal retries after 100 ms.
  void start_turn_prefill(const std::string& turn_id, const HumanTurn& turn, std::u16string_view partial, double now);
  // The tick's typing prefill steps: jar restore, typed text, idle, voice turn, one finished prefill.
  void prefill_upkeep(double now);

  // --- world events: the appraisal pump and the companion's own replies ---
  // Settles a held meal remark, then starts one interaction reply when the moment is right.
  void appraise_events(double now);
  // Plays a held meal remark once its meal was completed in time, else aborts it.
  void release_meal_remark(double now);
  void start_interaction_reply(const EventChoice& choice, bool keep_playback, double now);
  void send_proactive_start(double now);

  // --- pictures ---
  // Tells the page about a changed collection.
  void pictures_changed(double now);
  // Schedules an inspection 100 ms ahead unless one is suspended, running or scheduled.
  void arm_inspection(double now);
  // Renames a picture's file to its removal name and notes it in blob_removals; no file there
  // is no failure. Nothing is touched while images.json is kept as found.
  std::error_code set_aside_picture(std::int64_t seq);
  // Gives a set-aside file its name back, for a removal that did not reach images.json.
  void put_back_picture(std::int64_t seq);

  // --- the human turn context ---
  HumanTurn& human_turn(const std::string& turn_id);
  std::u16string prompt_context(std::u16string_view mood_lines, std::u16string_view words);
  std::optional<brain::Live> live_context(std::u16string_view context) const;
  std::uint64_t start_typing(const HumanTurn& turn, std::string prompt, bool idle);
  const std::u16string& prompt_mood() const;
  double draw_turn();   // engine A, [0, 1)
  double draw_other();  // engine B, [0, 1)

  // --- emotions ---
  nlohmann::json emotions_json() const;
  void set_emotions(const nlohmann::json& values, double now);

  // --- replies: the human turn, the stream, interruption, scripted speech ---
  void begin_human_turn(double now);
  // The chat of a reply turn: the last turn line and suffix, the prompt's note, budget and
  // keep flag, and the configured sampling.
  brain::Chat reply_chat(const ReplyPrompt& prompt, const std::string& request_id) const;
  // The reply record of a started brain request, or none after telling the page it failed.
  std::optional<ActiveReply> started_reply(const brain::Started& started, const std::string& request_id,
                                           std::string source, double now);
  void handle_reply_events(const std::vector<ResponseItem>& items, double now);
  void feed_speech(const ResponseItem& item);
  void abort_reply(const char* reason, bool stop_page_playback, bool keep_playback, std::int32_t stop_delay_ms,
                   double now);
  void cancel_continuation(const char* reason, double now);
  void cancel_emotion_appraisal(bool timed_out, double now);
  bool stop_speech(std::u16string_view words, double now);
  void speak_text(std::u16string_view text, std::u16string_view tone, const std::string& source, double now);
  void set_presence(bool visible, double now);
  void drain_speech(double now);
  void send_tts_audio(const pocket::ResponseSpeech::Event& event, double now);
  void drain_task_results(double now);
  void run_maintenance(const brain::TaskResult& result, double now);
  // The tick's background steps: upkeep and contemplation, the picture inspection, the compaction.
  void background_upkeep(double now);
  void inspect_picture(double now);
  void start_compaction(double now);
  void run_review(double now);
  void run_continuation(double now);
  void contemplation_ready(const std::string& id, bool ready, double now);
  void interrupt_contemplation(double now);
  void finish_contemplation(std::string_view error, double now);
  void close_contemplation(double now);

 private:
  void start_contemplation(double now);
  void contemplation_timeouts(double now);
  void contemplation_review_result(const brain::TaskResult& result, double now);
  void inspection_result(const brain::TaskResult& result, double now);

 public:
  nlohmann::ordered_json parse_action_plan(const JarPlan& plan) const;

  // --- messages whose effect the dispatcher starts ---
  void accept_user_message(std::u16string text, int source_kind, std::string source_name, double now);
  void world_event(WorldEvent event, double now);
  void action_result(const nlohmann::json& message, double now);
  void playback_finished(std::string_view request_id, double now);
  void begin_again(const nlohmann::json& request_id, double now);

  // Wall-clock ms of a steady time: the wall clock minus how far `now` lies behind now_ms.
  double wall_time_of(double now) const;
  void raise_clock(double now);

  // ---------------------------------------------------------------- members
  // Declaration order is construction order; `persist` is declared after every
  // member whose destruction does work, so its writer stops first.
  Services services;
  double now_ms = 0;
  double activity_at = -1;
  bool focused = true;
  bool idle = false;
  bool idle_typing_cancelled = false;
  std::optional<std::pair<std::string, double>> heard_reply;  // request id, fraction heard
  double idle_prefill_due = -1;
  double state_changed_at = -1;
  bool idle_prefilled = false;
  double idle_prefilled_at = -1;
  double idle_prefill_at = -1;
  std::u16string idle_prefill_text;
  std::uint64_t idle_typing = 0;
  std::unordered_set<std::uint64_t> typing_tickets;
  bool voice_started_turn = false;
  bool turn_pending = false;
  double turn_prefill_retry = -1;
  Config config;
  Sink text_sink;
  Sink binary_sink;
  QueuedBytes queued_bytes;
  std::unique_ptr<brain::Response> response;
  std::unique_ptr<pocket::ResponseSpeech> speech;
  struct PendingMessage {
    std::u16string text;
    int source_kind = 0;
    std::string source_name;
    double at = 0;
  };
  std::optional<PendingMessage> pending_message;
  double turn_closed_at = -1;
  bool voice_turn_open = false;
  bool typing_prefill = true;
  bool in_game = false;
  std::unique_ptr<CachedMemoryStore> memory;
  std::optional<std::vector<std::u16string>> summoning_turns;
  std::uint64_t summoning_limit = 5;
  std::u16string state_text;
  std::string state_text_utf8;
  bool summoned = false;
  std::optional<EmotionLevels> emotions;
  std::u16string speech_tone = u"neutral";
  std::u16string last_reply_text;
  std::map<std::string, HumanTurn> human_turns;
  std::deque<std::string> human_turn_order;
  double context_install_ms = 0;
  std::uint64_t context_size = 0;
  std::uint64_t context_task = 0;
  bool compaction_needed = false;
  std::vector<std::pair<std::uint64_t, nlohmann::json>> begin_again_requests;
  EventQueue events;
  bool jar_visible = true;
  bool jar_suspended = false;
  double hidden_since = -1;
  std::vector<ActionResult> recent_action_results;
  std::deque<HeardTurn> heard_turns;
  std::optional<PendingHeard> pending_heard;
  std::u16string last_continuation_words;
  // Game-return texts read by the turn context; the return itself fills them.
  std::u16string return_speech;
  bool return_window = false;
  double return_window_until = -1;
  std::u16string return_conversation;
  std::u16string said_on_return;
  std::u16string last_follow_up;
  int return_turns = 0;
  double return_speech_end = -1;
  bool returned_calm = false;
  bool returned_angry = false;
  bool returned_betrayed = false;
  std::optional<std::pair<std::u16string, std::u16string>> return_context_pair;
  // Pictures whose files are set aside under their removal names, to be deleted once an
  // images.json without their rows is on disk.
  std::vector<std::int64_t> blob_removals;
  std::error_code set_aside_failure;  // the last picture file that could not be set aside
  PictureStore pictures;
  std::optional<std::pair<std::string, std::uint64_t>> inspection;  // picture id, ticket
  double inspection_due = 0;
  bool inspection_suspended = false;
  EmotionState emotion_state;
  life::LifeState life;
  bool life_dirty = false;
  PersonalityState personality;
  bool personality_dirty = false;
  std::optional<std::pair<double, double>> sent_traits;
  std::uint64_t context_epoch = 0;
  std::uint64_t reply_serial = 0;
  // Typed turns are "native:text:<stamp>-<serial>": the stamp is this run's start, past every
  // stamp a stored memory carries, so no id of an earlier run comes back.
  std::uint64_t text_turn_stamp = 0;
  // State files kept as they were found (a newer version, not a plain file): never written this run.
  std::set<std::string> kept_files;
  bool page_playing = false;
  bool page_has_played = false;
  std::optional<ActiveReply> active_reply;
  // The reply the brain closed on its own before its chat result came.
  std::string brain_closed_reply;
  std::deque<ResponseItem> speech_backlog;
  std::optional<KeptSpeech> kept_speech;
  std::optional<ContinuationWait> continuation_wait;
  std::uint64_t continuation_ticket = 0;
  std::string continuation_id;
  std::uint64_t continuation_generation = 0;
  std::optional<brain::TaskResult> continuation_result;
  double continuation_sent_at = 0;
  double continuation_played_at = -1;
  std::uint64_t continuation_generation_at_start = 0;
  std::uint64_t continuation_epoch = 0;
  std::optional<AppraisalRequest> pending_appraisal;
  std::uint64_t appraisal_ticket = 0;
  double appraisal_sent_at = 0;
  std::uint64_t appraisal_generation = 0;
  bool appraisal_running_sent = false;
  std::optional<brain::TaskResult> appraisal_result;
  std::deque<CancelledAppraisal> cancelled_appraisals;
  std::map<std::string, ReplyPlan> reply_plans;
  std::deque<std::string> reply_plan_order;
  std::map<std::string, std::string> turn_requests;
  std::deque<std::string> turn_request_order;
  std::vector<FeedbackHistoryEntry> feedback_history;
  std::optional<LastFeedback> last_feedback;
  std::vector<std::u16string> memory_answers;
  std::u16string tone_words;
  std::string last_turn_line;
  std::string last_suffix;
  std::string last_live;
  std::string turn_local_time;
  std::string voice_turn_id;
  std::string closed_turn_id;
  bool contemplation_active = false;  // kept equal to contemplation.has_value()
  std::optional<Contemplation> contemplation;
  double next_contemplation_at = 0;
  std::u16string last_busy_line;
  bool force_review = true;
  double upkeep_at = 0;
  // Sees reset and game-lease results before the conversation does.
  std::function<void(const brain::TaskResult&)> task_observer;
  bool restoring_jar = false;
  bool restore_failed = false;
  double restore_started_at = 0;
  double restore_retry_at = -1;
  std::string restore_prefill_text;
  std::optional<brain::Live> restore_live;
  std::uint64_t restore_typing = 0;
  std::optional<TypingTurn> typing_turn;
  std::uint64_t turn_typing = 0;
  std::int32_t prefill_budget = 0;
  std::optional<PendingReturn> pending_return;
  std::optional<PendingReturn> started_return;
  std::optional<PendingReturn> deferred_return;
  double next_appraisal_at = -1;
  double last_appraisal_at = 0;
  std::vector<double> interaction_starts;  // oldest first, the last minute
  std::optional<EarlyInteraction> early_interaction;
  std::optional<WaitingInteraction> waiting_interaction;
  std::map<std::u16string, bool> meal_ledger;  // meals seen ending; true when completed
  std::deque<std::u16string> meal_ledger_order;
  std::map<std::string, std::vector<PendingEvent>> interaction_events;  // by request id
  std::deque<std::string> interaction_event_order;
  std::vector<char> frame_buffer;
  std::mt19937_64 engine_a;
  std::mt19937_64 engine_b;
  // --- a game trip: the game host's and the game runtime's side of the conversation ---
  brain::Response& brain() override;
  CachedMemoryStore& memory_store() override;
  GameConversation* runtime_conversation() override;
  GameHooks& game_hooks() override;
  nlohmann::json leave_for_game(double now) override;
  void restore_jar(double now) override;
  bool jar_restoring() const override;
  bool jar_restore_failed() const override;
  bool game_return_pending() const override;
  void return_from_game(const nlohmann::json& summary, double now) override;
  void reset_speech_stream() override;
  std::u16string personality_text() const override;
  std::uint64_t brain_chat(brain::Chat chat, brain::ChatCallback callback) override;
  bool brain_cancel_chat(std::uint64_t ticket) override;
  std::uint64_t brain_typing(std::string text, bool idle, std::size_t limit, std::optional<brain::Live> live) override;
  bool brain_busy() const override;
  std::uint64_t open_speech_stream(bool reuse, double now) override;
  void speak_stream_segment(std::uint64_t sequence, std::u16string text, const pocket::Policy::Options& options) override;
  void speak_game_text(std::u16string_view text, const pocket::Policy::Options& options, double now) override;
  PreparedSpeech prepared_speech() const override;
  void start_game_return_reply(std::u16string_view prompt, double now);
  // The tick while a game holds the companion: brain results go to the game's hooks.
  void game_tick(double now);
  // Collects the result of a game chat that outlived its trip, so the chat slot is free for the jar.
  void collect_game_leftovers();
  // The drain's part for the game speech stream: held audio released, waiting events offered.
  void release_held_game_speech(double now);
  void offer_game_speech();
  // Sends one chunk of the game stream: request id, audio serial, segment, append.
  using GameChunkSender = std::function<void(const std::string&, std::uint64_t, std::uint64_t, bool)>;
  // True when the event belonged to the game speech stream.
  bool game_speech_event(const pocket::ResponseSpeech::Event& event, const GameChunkSender& send_chunk);
  GameHooks game_bridge;
  bool stream_open = false;
  std::uint64_t stream_serial = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t stream_chunks = 0;
  std::optional<pocket::Policy::Options> stream_options;
  std::deque<ResponseItem> stream_backlog;
  bool stream_armed = false;   // the stream's audio is held back
  bool prepared_done = false;
  bool prepared_failed = false;
  std::uint64_t prepared_samples = 0;
  std::deque<std::vector<std::int16_t>> prepared_audio;
  std::u16string prepared_text;
  bool skip_prepared_text = false;
  std::unique_ptr<PersistQueue> persist;

 private:
  // The system text the brain holds: the base prompt, then personality and saved memories.
  std::string context_text();
  void install_context();
  void warm();
  void load_summoning(std::string_view text);
  void load_personality(std::string_view text);
  void load_pictures(PictureStore::Callbacks callbacks);
  void remove_stale_temporaries() const;
  std::filesystem::path data_folder() const;
  // Reads one state file through the shared reader; a kept file joins kept_files.
  template <typename Load>
  void load_state(const char* name, Load&& load);
  void queue_file(const char* name, std::string text, std::vector<std::string> remove_after = {});
  void log_line(std::string_view line) const;
  void pause() const;
  // Between the build's steps: a stop gives up the brain's work in hand and the build.
  void stop_point();
  double steady_ms() const;
};

// {"id","kind","summary","facts"} of an event, for the life and personality states.
nlohmann::ordered_json event_json(const PendingEvent& event);

// Every event is a ribbon offer (true for none).
bool all_ribbon_offers(const std::vector<PendingEvent>& events);

// The request of an interaction reply: no words, flag word 3, its flag bytes.
ResponseRequest interaction_request(std::uint64_t serial, bool quiet_choice, bool speech_only);

// Every event is an idle opportunity (false for none).
bool all_idle_opportunities(const std::vector<PendingEvent>& events);

// A quiet moment meant for the picture on the easel, when that picture is no
// longer displayed and inspected.
bool painting_quiet_stale(const PendingEntry& entry, const PictureStore& pictures);

// Only white space and pause punctuation (or nothing).
bool is_silent_text(std::u16string_view text);

// The page's words for a picture that could not be stored or removed ("The picture could not
// be saved"): a full disk is named, any other failure keeps the words alone.
std::string picture_failure_text(std::string_view what, const std::error_code& failure);

// The nine values of an emotion list: its normalized form read by name.
EmotionLevels normalized_emotion_levels(const EmotionList& list);

// The memory store's options for a summoning id (UTF-8, converted strictly).
MemoryStore::Options memory_options(const ConversationConfig& config, const std::string& summoning_id,
                                    std::function<double()> random, std::function<double()> clock);

}  // namespace quorin
