/*
 * Runs one voice session: it feeds audio and commands into the turn engine and sends what happens
 * out as JSON text. The timed entry points first call set_time, whose value of now is the clock
 * for everything that follows in that call. push_audio steps the engine with new samples, while
 * tick polls for finished work, music and sound results. Engine callbacks build events, and
 * deliver is the single way out, where events of an unconfirmed turn may be held back or dropped.
 * Calls made from inside the send callback are refused if they need the clock.
 */
#include "voice/session/native_voice_session.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/json_members.h"
#include "voice/audio/browser_pcm.h"
#include "voice/detect/endpoint_hold.h"
#include "voice/sound/sound_rules.h"
#include "voice/sound/tempo_tracker.h"
#include "voice/sound/yamnet_host.h"
#include "voice/text/transcript_stitch.h"
#include "voice/turn/acoustic_evidence.h"
#include "voice/turn/qwen_turn.h"
#include "voice/turn/smart_turn_host.h"
#include "voice/turn/transcript_repair.h"
#include "voice/turn/voice_runtime.h"
#include "voice/turn/voice_turn_loop.h"

namespace quorin {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxCommandBytes = 65536;

// QUORIN_PREFILL_SILERO_FRAMES: one character, "0" or "2"; anything else is 1.
unsigned read_prefill_frames() {
  const char* v = std::getenv("QUORIN_PREFILL_SILERO_FRAMES");
  // The length test comes first, so "02" or an empty value also falls back to 1.
  if (v == nullptr || std::string_view(v).size() != 1) return 1;
  if (v[0] == '0') return 0;
  if (v[0] == '2') return 2;
  return 1;
}

// QUORIN_TURN_SILERO_MS read like the C library's atof (leading blanks, an optional
// sign, the longest number; no number gives 0), without the process locale, then
// clamped to 0..2000. "nan" stays not-a-number and disables the timeout.
double read_turn_silero_ms() {
  const char* v = std::getenv("QUORIN_TURN_SILERO_MS");
  if (v == nullptr) return 240;
  std::string_view text(v);
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  double value = 0;
  // from_chars accepts no leading plus, so the sign is taken off by hand above. Text after the
  // number is ignored: "300ms" gives 300, and "-5" becomes -5 and is then clamped to 0.
  const auto r = std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (r.ec != std::errc()) value = 0;
  if (negative) value = -value;
  // Users of this value test it with > 0, which is false for NaN, so a turn is then neither held
  // back nor timed out, just as with 0.
  if (std::isnan(value)) return value;
  if (value > 2000) return 2000;
  if (value < 0) return 0;
  return value;
}

std::optional<double> opt(const std::optional<double>& v) { return v; }

json number_or_null(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// A version-4 UUID from the system's random source, lower-case 8-4-4-4-12.
std::string random_uuid() {
  unsigned char b[16];
  arc4random_buf(b, sizeof b);
  // The high bits of bytes 6 and 8 are overwritten with the version and variant marks, for example
  // 0xAB becomes 0x4B in byte 6 and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace

// Later members keep references to earlier ones: recognition uses queue, smart_host uses
// recognition and smart_worker, and loop and runtime use most of the rest. Reordering the fields
// would change what is still alive during teardown. The callbacks capture this, so a State must
// stay at one address, which is why the session holds it through a pointer.
struct NativeVoiceSession::State {
  State(std::string id_, VoiceSend send_, QwenTranscribe transcribe, SmartTurnScore score, std::string label,
        std::shared_ptr<const SileroModel> silero, std::unique_ptr<yamnet::Worker> yamnet_worker);
  ~State();

  // Members in the order they are built; destroyed in reverse.
  std::string id;
  VoiceSend send;
  double now = 0;
  bool delivering = false;
  bool audio_started = false;
  bool playback_playing = false;
  bool reply_active = false;
  bool assistant_speaking = false;
  // Session time until which the assistant counts as audible after outgoing speech audio, even if
  // no playback report arrives. 0 means no such period.
  double assistant_audio_until = 0;
  QwenQueue queue{4, 480320};
  QwenTurn recognition{queue};
  SmartTurnWorker smart_worker;
  SmartTurnHost smart_host;
  TurnCommitState commit;
  TurnWindowState windows;
  CloseTimingInput close_timing;
  audio::PcmRingBuffer turn_ring{480000};
  audio::PcmRingBuffer quiet_ring{32000};
  audio::AudioBufferPool pool{6, 480320};
  unsigned prefill_frames = 1;
  double turn_silero_ms = 240;
  // Turn still waiting for the speech probe to confirm it, or 0 for none. It can be set while
  // held_turn is 0, since waiting for confirmation doesn't always hide the events.
  std::uint64_t prefill_turn = 0;
  double prefill_open_at = 0;
  double prefill_since = 0;
  std::unique_ptr<NativeVoiceProbe> probe;
  // Turn whose early events are collected in held_events instead of being sent; 0 means nothing is
  // held.
  std::uint64_t held_turn = 0;
  std::vector<json> held_events;
  // Nonzero only while turn_silent resets the loop, so that events caused by that reset are
  // swallowed.
  std::uint64_t silenced_turn = 0;
  std::unique_ptr<YamnetHost> yamnet;
  SoundRules sound;
  bool yamnet_armed = false;
  std::unique_ptr<RollingTempo> tempo;
  double last_audio_at = 0;
  std::unique_ptr<VoiceTurnLoop> loop;
  std::unique_ptr<VoiceRuntime> runtime;
  // Id of the latest sound event of kind 10, kept until an event of kind 11 refers back to it.
  std::string music_chain_id;
  bool asleep = false;
  bool failure_reported = false;

  void set_time(double t);
  void apply_assistant_rule();
  bool silero_confirms(double lower) const;
  std::string turn_id(std::uint64_t n) const { return id + "-turn-" + std::to_string(n); }
  std::string current_turn_id() const { return turn_id(commit.turn); }
  void deliver(json event);
  void release_held();
  void update_prefill();
  void turn_silent(double wait_ms);
  template <typename F>
  void engine(F&& step);

  void on_turn_open(const VoiceOpenEvent& e);
  void on_result_effects(const AsrResultEffects& fx);
  void on_commit(const CommitEvent& e);

  void sound_reset();
  void music_expiry();
  void take_yamnet_result();
  void report_music_beat();
  void emit_sound_events(const SoundObservations& observations);
  // The assistant's own audio could be taken for music, so music doesn't count while the assistant
  // is active or the sound rules are suppressed.
  bool music_active() const {
    return yamnet_armed && sound.music_playing && now >= sound.suppressed_until_ms && !loop->assistant_active();
  }
};

NativeVoiceSession::State::State(std::string id_, VoiceSend send_, QwenTranscribe transcribe, SmartTurnScore score,
                                 std::string label, std::shared_ptr<const SileroModel> silero,
                                 std::unique_ptr<yamnet::Worker> yamnet_worker)
    : id(std::move(id_)), send(std::move(send_)), smart_host(recognition, smart_worker, std::move(label)) {
  close_timing.pause_probe_after_ms = 120;
  prefill_frames = read_prefill_frames();
  turn_silero_ms = read_turn_silero_ms();
  // The id becomes the prefix of every turn id, and an empty send would fail at the first event,
  // so both are checked before any part of the engine is built.
  if (id.empty() || id.size() > 128 || !send) throw std::invalid_argument("Session identity/sink required");

  EndpointTickCallbacks cb;
  cb.on_commit = [this](const CommitEvent& e) { on_commit(e); };
  cb.on_user_message = [this](const CommitEvent& e) {
    deliver({{"type", "user_message"}, {"source", "voice"}, {"text", std::string(e.text)},
             {"turnId", turn_id(e.turn)}, {"at", e.at}});
  };
  cb.on_revision = [this](const CommitEvent& e) {
    deliver({{"type", "user_message"}, {"source", "voice_revision"}, {"text", std::string(e.text)},
             {"turnId", turn_id(e.turn)}, {"continuationTurnId", turn_id(e.continuation_turn.value_or(0))},
             {"at", e.at}});
  };
  // The engine reads the session's now, so all its timing follows the times passed in by the
  // caller.
  cb.clock = [this] { return now; };
  cb.on_endpoint = [this](const EndpointEvent& e) {
    // Only endpoint events of kind 1 become turn_close_pending. If the event has no reason of its
    // own, the name of its verdict stands in.
    if (e.kind != 1) return;
    deliver({{"type", "turn_close_pending"}, {"turnId", turn_id(e.turn)}, {"text", std::string(e.text)},
             {"reason", e.reason.empty() ? std::string(endpoint_verdict_name(e.verdict)) : std::string(e.reason)},
             {"at", e.at}});
  };
  cb.on_snapshot = [this](const AsrSnapshot& s, double at) {
    deliver({{"type", "final"}, {"turnId", current_turn_id()}, {"text", s.text}, {"raw", s.raw},
             {"kind", "speculative_reuse"}, {"reused", true}, {"startSample", s.start_sample},
             {"endSample", s.end_sample}, {"decodeMs", s.decode_ms}, {"queueMs", s.queue_ms}, {"at", at}});
  };
  cb.on_request_rejected = [this](const AsrRequest&, double at) {
    deliver({{"type", "asr_error"}, {"turnId", current_turn_id()}, {"message", "ASR queue rejected request"},
             {"at", at}});
  };
  cb.on_timeout = [this](std::uint64_t, double, double at) {
    deliver({{"type", "runtime_log"}, {"component", "turn"}, {"message", "ASR request timed out"}, {"at", at}});
  };
  SmartScoreCallbacks smart;
  smart.on_score = [this](const SmartScoreEvent& e) {
    deliver({{"type", "turn_score"}, {"turnId", turn_id(e.turn)}, {"pComplete", number_or_null(e.probability)},
             {"effective", number_or_null(e.effective)}, {"probe", e.probe}, {"probes", e.probes},
             {"silenceMs", e.silence_ms}, {"requestSilenceMs", e.request_silence_ms}, {"rttMs", e.rtt_ms},
             {"model", std::string(e.model)}, {"workerMs", number_or_null(e.total_ms)},
             {"inferenceMs", number_or_null(e.inference_ms)}, {"inferenceSpeechMs", number_or_null(opt(e.voiced_ms))},
             {"at", e.at}});
  };
  smart.on_score_error = [this](std::string_view message, double at) {
    deliver({{"type", "runtime_log"}, {"component", "turn"}, {"message", std::string(message)}, {"at", at}});
  };

  if (yamnet_worker) yamnet = std::make_unique<YamnetHost>(std::move(yamnet_worker));
  // The probe is built before the loop because the loop receives it as a raw pointer. Without a
  // model it stays null, and silero_confirms then returns false.
  if (silero) probe = std::make_unique<NativeVoiceProbe>(silero, 2, 0.35);

  VoiceLoopConfig config;
  config.native_turn_prefix = id;
  loop = std::make_unique<VoiceTurnLoop>(recognition, smart_host, commit, windows, close_timing, turn_ring, quiet_ring,
                                         pool, TurnWindows(1800, 2200, 1200, 400, 120, 1200, 2600, 20), cb, smart,
                                         config, probe.get());
  loop->on_turn_open = [this](const VoiceOpenEvent& e) { on_turn_open(e); };
  loop->on_pause = [this](bool paused, double at) {
    deliver({{"type", paused ? "turn_pause" : "turn_resume"}, {"turnId", current_turn_id()},
             {"text", recognition.text()}, {"at", at}});
  };
  loop->on_result_effects = [this](const AsrResultEffects& fx) { on_result_effects(fx); };
  loop->on_barge_in = [this](double at) {
    deliver({{"type", "barge_in"}, {"turnId", current_turn_id()}, {"speechMs", loop->speech_ms()},
             {"sileroPeak", close_timing.silero_peak}, {"at", at}});
  };
  runtime = std::make_unique<VoiceRuntime>(queue, smart_worker, *loop, std::move(transcribe), std::move(score), true,
                                           std::function<void()>());
}

NativeVoiceSession::State::~State() {
  // The runtime is closed while the loop, the queue and the callback targets still exist; members
  // are destroyed only after this body ends.
  if (runtime) runtime->close();
}

void NativeVoiceSession::State::set_time(double t) {
  // A call from within send would change the clock and the engine in the middle of an event, so it
  // is refused here before anything is altered.
  if (delivering) throw std::logic_error("Session unavailable");
  // Zero is excluded because other fields use 0 to mean that no time is set yet.
  if (!std::isfinite(t) || t <= 0) throw std::invalid_argument("Invalid session time");
  now = t;
  // This must follow the update of now, since the assistant's audio period can run out merely
  // because time passed.
  apply_assistant_rule();
  // The sound rules start at the first real session time and not in the constructor, where now is
  // still 0.
  if (yamnet && !yamnet_armed) {
    yamnet_armed = true;
    sound.start(now);
  }
}

void NativeVoiceSession::State::apply_assistant_rule() {
  // Any one of the four signals is enough. Code that changes one of them must call this again, or
  // the loop works with the old value until the next timed call. With assistant_audio_until at
  // 7000 the assistant is active at 6999 and no longer at 7000.
  loop->set_assistant_active(playback_playing || reply_active || assistant_speaking || now < assistant_audio_until);
}

// Tells whether the probe has heard speech recently enough to trust an opened turn. One frame
// needs the latest reading to qualify, two need the latest and the one before it, and zero asks
// for no evidence beyond a working probe.
bool NativeVoiceSession::State::silero_confirms(double lower) const {
  if (!probe || !probe->current()) return false;
  // A reading counts if it lies between lower and now, is at most 100 ms old and reaches 0.35.
  // With now 1000 and lower 850, a reading of 0.40 at 920 counts, but the same reading at 890 is
  // too old.
  const auto fresh = [&](const VoiceProbability& r) {
    return r.time_ms >= lower && r.time_ms <= now && now - r.time_ms <= 100 && r.probability >= 0.35;
  };
  if (prefill_frames == 1) return fresh(probe->latest);
  if (prefill_frames == 2) return fresh(probe->previous) && fresh(probe->latest);
  return true;
}

// Events pass two gates before they are sent. Those of a silenced turn vanish; for a held turn,
// four early types are stored and any other type first releases the stored ones. Events without a
// turnId skip both gates and may therefore overtake held ones.
void NativeVoiceSession::State::deliver(json event) {
  const auto* turn = event.contains("turnId") && event["turnId"].is_string() ? &event["turnId"] : nullptr;
  if (silenced_turn != 0 && turn != nullptr && *turn == turn_id(silenced_turn)) return;
  if (held_turn != 0 && turn != nullptr && *turn == turn_id(held_turn)) {
    const std::string type = event.value("type", "");
    if (type == "turn_open" || type == "turn_pause" || type == "turn_resume" || type == "turn_score") {
      held_events.push_back(std::move(event));
      return;
    }
    // The stored events go out first, so the receiver sees turn_open before a later event of the
    // same turn.
    release_held();
  }
  if (delivering) throw std::logic_error("Reentrant session delivery");
  // dump throws on text that isn't valid UTF-8. Calling it before the flag is set keeps such a
  // failure from leaving the session marked as delivering.
  const std::string text = event.dump();
  delivering = true;
  try {
    send(text);
  } catch (...) {
    // Without this, one exception from send would make every later timed call fail as reentrant.
    delivering = false;
    throw;
  }
  delivering = false;
}

void NativeVoiceSession::State::release_held() {
  if (held_turn == 0) return;
  // held_turn is cleared before the events are sent again; otherwise deliver would recognise them
  // as held and store them once more.
  held_turn = 0;
  std::vector<json> events = std::move(held_events);
  held_events.clear();
  for (json& e : events) deliver(std::move(e));
}

// Kind 0 reports that an endpointed turn resumed and kind 2 that a turn may continue an earlier
// one. Any other kind opens a turn and decides whether it must be confirmed first.
void NativeVoiceSession::State::on_turn_open(const VoiceOpenEvent& e) {
  if (e.kind == 0) {
    deliver({{"type", "turn_reset"}, {"turnId", turn_id(e.turn)}, {"reason", "speech_resumed_after_endpoint"},
             {"at", e.at}});
    return;
  }
  if (e.kind == 2) {
    const RepairCandidate& c = *e.candidate;
    deliver({{"type", "turn_repair_candidate"}, {"turnId", turn_id(e.turn)},
             {"repairRootTurnId", turn_id(c.root_turn)}, {"previous", c.text}, {"committed", c.committed},
             {"reason", repair_reason_name(c.reason)}, {"gapMs", c.gap_ms},
             {"continuationAudioOverlapMs", e.gap_ms}, {"at", e.at}});
    return;
  }
  // Two times are kept: the engine's opening time is the earliest a probe reading may have, while
  // prefill_since starts the measurement of the wait.
  prefill_open_at = e.at;
  prefill_since = now;
  // A turn is deferred only if a working probe could still confirm it. Without one, waiting would
  // serve no purpose and the turn is announced as not deferred.
  const bool deferred = prefill_frames != 0 && probe && probe->current() && !silero_confirms(prefill_open_at);
  prefill_turn = deferred ? e.turn : 0;
  json event = {{"type", "turn_open"}, {"turnId", turn_id(e.turn)}, {"startSample", e.start_sample},
                {"prerollMs", e.preroll_ms}, {"threshold", e.threshold}, {"at", e.at}};
  if (prefill_frames != 0) {
    event["prefillDeferred"] = deferred;
    event["prefillFrames"] = prefill_frames;
  }
  // Events are hidden only if a timeout can withdraw the turn. With a timeout of 0, turn_open goes
  // out at once marked as deferred, and only prefill_ready waits. This has to be set before
  // deliver below, so that turn_open itself is held.
  held_turn = deferred && turn_silero_ms > 0 ? e.turn : 0;
  held_events.clear();
  deliver(std::move(event));
}

void NativeVoiceSession::State::on_result_effects(const AsrResultEffects& fx) {
  if (fx.status == 2) {
    deliver({{"type", "asr_error"}, {"turnId", current_turn_id()}, {"at", now}});
    return;
  }
  if (fx.ignored) {
    json e = {{"type", "transcript_ignored"}, {"turnId", current_turn_id()}, {"raw", fx.text},
              {"reason", ignore_reason_name(fx.reason)},
              {"classification", fx.reason < 2 ? "non_speech" : "hallucination"}, {"at", now}};
    // The optional fields are added only when they hold a value, so a receiver can tell a missing
    // measurement from a measured zero.
    if (fx.has_request) {
      e["kind"] = request_kind_name(fx.request.kind);
      e["startSample"] = fx.request.start_sample;
      e["endSample"] = fx.request.end_sample;
    }
    if (fx.filter_reason) e["filterReason"] = filter_reason_name(*fx.filter_reason);
    if (fx.speech_ms) e["speechMs"] = *fx.speech_ms;
    if (fx.active_span_ms) e["activeSpanMs"] = *fx.active_span_ms;
    if (fx.peak_ratio) e["peakRatio"] = *fx.peak_ratio;
    if (fx.active_frames) e["activeFrames"] = *fx.active_frames;
    if (fx.voiced_frames) e["voicedFrames"] = *fx.voiced_frames;
    if (fx.speechlike_frames) e["speechlikeFrames"] = *fx.speechlike_frames;
    deliver(std::move(e));
    return;
  }
  if (fx.status != 4 || !fx.has_outcome || fx.outcome.declined) return;
  // Text counts as final only if the turn has reached its endpoint and the request wasn't of kind
  // 0; a rolling result that arrives after the endpoint still shows as partial.
  const bool final = windows.endpointed && fx.has_request && fx.request.kind != 0;
  deliver({{"type", final ? "final" : "partial"}, {"turnId", current_turn_id()}, {"text", recognition.text()},
           {"raw", fx.text}, {"at", now}});
}

void NativeVoiceSession::State::on_commit(const CommitEvent& e) {
  switch (e.kind) {
    case CommitEventKind::drop:
    case CommitEventKind::close: {
      // Drop code 3 replaces the engine's reason with a fixed one. Timing fields appear only when
      // the event carries timing.
      json event = {{"type", e.kind == CommitEventKind::drop ? "turn_drop" : "turn_close"},
                    {"turnId", turn_id(e.turn)},
                    {"text", std::string(e.text)},
                    {"reason", e.drop_code == 3 ? std::string("hallucination_filtered") : std::string(e.reason)},
                    {"at", e.at}};
      if (e.timing != nullptr) {
        event["sileroPeak"] = e.timing->silero_peak;
        event["speechMs"] = e.timing->speech_ms;
        event["speculativeReuse"] = e.timing->reused;
      }
      deliver(std::move(event));
      return;
    }
    case CommitEventKind::echo_merge:
    case CommitEventKind::continuation_merge:
    case CommitEventKind::revision: {
      const char* type = e.kind == CommitEventKind::echo_merge           ? "turn_final_consumed"
                         : e.kind == CommitEventKind::continuation_merge ? "turn_merge"
                                                                         : "turn_revision";
      // These three kinds join a turn to an earlier one. If no root is given, the turn is named as
      // its own root; an echo merge says how much was absorbed, and the other two name the
      // continuing turn and its text.
      json event = {{"type", type},
                    {"turnId", turn_id(e.turn)},
                    {"repairRootTurnId", turn_id(e.root_turn.value_or(e.turn))},
                    {"text", std::string(e.text)},
                    {"previous", std::string(e.previous)},
                    {"reason", repair_reason_name(e.merge_reason.value_or(0))},
                    {"mergeBranch", e.has_branch ? std::string(merge_branch_name(e.merge_branch)) : "echo_tail"},
                    {"at", e.at}};
      if (e.kind == CommitEventKind::echo_merge) {
        event["absorbed"] = e.absorbed;
      } else {
        event["continuationTurnId"] = turn_id(e.continuation_turn.value_or(0));
        event["continuation"] = std::string(e.continuation);
        event["replace"] = e.replace;
      }
      deliver(std::move(event));
      return;
    }
    default:
      return;  // evidence reports and refused closes are not reported
  }
}

// Ends the wait for confirmation in one of three ways: the turn is over or replaced, so its events
// are released; the timeout withdraws it; or speech is confirmed and prefill_ready follows the
// released events. It runs after each engine step, because that step may have changed the turn or
// the probe.
void NativeVoiceSession::State::update_prefill() {
  if (prefill_turn == 0) return;
  if (!commit.active || commit.turn != prefill_turn || windows.endpointed) {
    prefill_turn = 0;
    release_held();
    return;
  }
  // If the probe stops being current, this test fails and the turn is treated as ready, so it
  // doesn't hang on readings that no longer come.
  if (probe && probe->current() && prefill_frames != 0 && !silero_confirms(prefill_open_at)) {
    // Time spent while the assistant is active still counts, but the turn isn't withdrawn until
    // that ends. With a limit of 240 and a start at 1000, a step at 1230 keeps waiting and one at
    // 1250 withdraws the turn with a wait of 250.
    if (turn_silero_ms > 0 && !loop->assistant_active() && now - prefill_since >= turn_silero_ms) {
      prefill_turn = 0;
      turn_silent(now - prefill_since);
    }
    return;
  }
  prefill_turn = 0;
  release_held();
  deliver({{"type", "prefill_ready"}, {"turnId", current_turn_id()}, {"waitMs", now - prefill_since},
           {"frames", prefill_frames}, {"at", now}});
}

void NativeVoiceSession::State::turn_silent(double wait_ms) {
  // If the held events were already released, the receiver knows the turn, so it can no longer be
  // withdrawn silently.
  if (held_turn == 0 || held_turn != commit.turn) return;
  const std::uint64_t turn = held_turn;
  held_events.clear();
  held_turn = 0;
  // The reset can report on the very turn being withdrawn. Muting it keeps those events from
  // naming a turn that was never announced.
  silenced_turn = turn;
  try {
    loop->reset("no_speech", now);
  } catch (...) {
    silenced_turn = 0;
    throw;
  }
  // The mute must end before turn_silent is sent, because that event carries the same turnId.
  silenced_turn = 0;
  deliver({{"type", "turn_silent"}, {"turnId", turn_id(turn)}, {"waitMs", wait_ms}, {"at", now}});
}

// A step into the turn engine: its first failure is reported once before it propagates.
template <typename F>
void NativeVoiceSession::State::engine(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // While an event is being delivered, deliver would throw its own error and hide this one. The
    // flag is never cleared, so failed() stays true from here on.
    if (!failure_reported && !delivering) {
      failure_reported = true;
      deliver({{"type", "runtime_log"}, {"component", "voice"}, {"message", std::string(e.what())}, {"at", now}});
    }
    throw;
  }
}

void NativeVoiceSession::State::sound_reset() {
  // The tempo analysis is abandoned as well, since its audio belongs to the sound being reset.
  if (tempo) tempo->give_up();
  if (!yamnet_armed) return;
  sound.sound_reset(now);
  SoundObservations obs;
  obs.add({SoundObservationType::beat_inactive, 0, false, 0, 0});
  emit_sound_events(obs);
}

void NativeVoiceSession::State::music_expiry() {
  if (!sound.stop_deadline_ms || now < *sound.stop_deadline_ms) return;
  sound.stop_deadline_ms.reset();
  // The music can't be judged while the assistant is audible, so the decision moves on by 1500 ms:
  // a deadline checked at 10020 becomes 11520.
  if (loop->assistant_active() || now < sound.suppressed_until_ms) {
    sound.stop_deadline_ms = now + 1500;
    return;
  }
  // Music must have been absent for 4500 ms. If it was last heard at 6000 and now is 10020, only
  // 4020 ms have passed, so it continues and the deadline stays cleared.
  if (now - sound.last_music_ms < 4500) return;
  sound.stop_music();
  SoundObservations obs;
  obs.add({SoundObservationType::beat_inactive, 0, false, 0, 0});
  obs.add({SoundObservationType::music_stopped, 0, false, 0, 0});
  obs.add({SoundObservationType::observed, 11, asleep, 0, 0});
  emit_sound_events(obs);
}

void NativeVoiceSession::State::emit_sound_events(const SoundObservations& observations) {
  for (const SoundObservation& o : observations) {
    switch (o.type) {
      case SoundObservationType::observed: {
        json e = {{"id", random_uuid()},
                  {"kind", sound_observed_kind(o.kind)},
                  {"target", nullptr},
                  {"summary", sound_summary(o.kind)},
                  {"facts", json::object()}};
        // Confidence is rounded to two decimals, so 0.8764 is sent as 0.88.
        if (o.kind != 10 && o.kind != 11) e["facts"]["confidence"] = std::round(o.confidence * 100) / 100;
        if (o.kind == 7) e["facts"]["durationMs"] = o.duration_ms;
        if (o.asleep) e["evaluate"] = false;
        if (o.kind == 10) music_chain_id = e["id"].get<std::string>();
        // The event that ends the music points to the one that began it. The id is then cleared,
        // so a second ending can't attach to the same beginning.
        if (o.kind == 11 && !music_chain_id.empty()) {
          e["parentId"] = music_chain_id;
          e["chainId"] = music_chain_id;
          music_chain_id.clear();
        }
        deliver({{"type", "sound_observed"}, {"event", std::move(e)}});
        break;
      }
      case SoundObservationType::heard:
        deliver({{"type", "heard_sound"}, {"kind", sound_heard_kind(o.kind)}});
        break;
      case SoundObservationType::beat_inactive:
        deliver({{"type", "music_beat"}, {"active", false}});
        break;
      case SoundObservationType::music_playing:
        deliver({{"type", "music_state"}, {"playing", true}});
        break;
      case SoundObservationType::music_stopped:
        if (tempo) tempo->give_up();
        deliver({{"type", "music_state"}, {"playing", false}});
        break;
    }
  }
}

void NativeVoiceSession::State::take_yamnet_result() {
  std::optional<yamnet::YamnetResult> r = yamnet->take_result();
  if (!r) return;
  SoundScores scores;
  scores.ready = r->has_model;
  scores.asleep = asleep;
  scores.assistant_audio = loop->assistant_active();
  scores.now_ms = now;
  scores.audio_ms = r->audio_ms;
  scores.end_sample = static_cast<double>(r->end_sample);
  const std::vector<std::string>& names = yamnet->event_names();
  const auto score_of = [&](std::string_view name) -> std::optional<double> {
    if (!r->has_scores) return std::nullopt;
    // Scores and names are matched by index, so the loop stops at the shorter of the two.
    for (std::size_t i = 0; i < r->event_count && i < names.size(); ++i) {
      if (names[i] == name) return static_cast<double>(r->event_scores[i]);
    }
    return std::nullopt;
  };
  scores.bark = score_of("bark").value_or(0);
  scores.meow = score_of("meow").value_or(0);
  scores.whistle = score_of("whistle").value_or(0);
  scores.snap = score_of("snap").value_or(0);
  scores.clap = score_of("clap").value_or(0);
  scores.burp = score_of("burp").value_or(0);
  scores.fart = score_of("fart").value_or(0);
  scores.siren = score_of("siren").value_or(0);
  scores.music = score_of("music").value_or(0);
  // A missing speech score becomes NaN and not 0, which would claim that no speech was present.
  // The comparison with 0.55 below is false for NaN, so an unknown score doesn't block the tempo
  // analysis.
  scores.speech = score_of("speech").value_or(NAN);

  // Earlier evidence is cleared first, so a result without a model or a music score doesn't leave
  // old values in force.
  loop->set_music_evidence(0, 0, 0, 0, false);
  if (r->has_model) {
    if (const std::optional<double> music = score_of("music")) {
      // The start is the end minus the analysed length, held at zero: an end of 10000 with 16000
      // samples gives 0 instead of wrapping.
      loop->set_music_evidence(*music, r->audio_ms, r->end_sample - std::min(r->end_sample, r->samples),
                               r->end_sample, true);
    }
  }

  json event_scores = json::object();
  json top = json::array();
  json detected = json::array();
  if (r->has_scores) {
    for (std::size_t i = 0; i < r->event_count && i < names.size(); ++i) {
      event_scores[names[i]] = static_cast<double>(r->event_scores[i]);
    }
    for (std::size_t i = 0; i < r->top_count; ++i) {
      top.push_back({{"label", yamnet->worker().class_name(r->top[i].index)}, {"score", r->top[i].score}});
    }
    for (std::size_t i = 0; i < r->detected_count; ++i) {
      if (r->detected[i] < names.size()) detected.push_back(names[r->detected[i]]);
    }
  }
  deliver({{"type", "yamnet"},
           {"ready", r->has_model},
           {"scores", std::move(event_scores)},
           {"top", std::move(top)},
           {"detected", std::move(detected)},
           {"audioAt", r->audio_ms},
           {"endSample", r->end_sample},
           {"inferenceMs", r->has_scores ? std::rint(r->inference_ms * 1000) / 1000 : 0.0},
           {"at", now}});

  if (!yamnet_armed) return;
  emit_sound_events(SoundRules::decide(sound, scores, turn_ring));
  // Tempo analysis is requested only for clear music without speech and with at least 64000
  // samples in the ring, four seconds at 16 per millisecond. The analyser is created at the first
  // such moment, so other code must allow for a null tempo.
  if (sound.music_playing && now >= sound.suppressed_until_ms && !loop->assistant_active() && scores.music >= 0.5 &&
      !(scores.speech > 0.55) && turn_ring.filled() >= 64000) {
    if (!tempo) tempo = std::make_unique<RollingTempo>(RollingTempo::Limits{128000, 64000, 2500});
    tempo->request(turn_ring, true, now, last_audio_at, sound.music_since_ms, scores.music, scores.speech);
  }
}

void NativeVoiceSession::State::report_music_beat() {
  // The poll happens even when music isn't active, so the tracker learns that state too.
  const std::optional<TempoBeat> beat = tempo->poll(music_active(), now);
  if (!beat) return;
  deliver({{"type", "music_beat"},
           {"active", true},
           {"bpm", beat->bpm},
           {"periodMs", beat->period_ms},
           {"phaseMs", beat->phase_ms},
           {"confidence", beat->confidence},
           {"analysisMs", beat->analysis_ms}});
}

NativeVoiceSession::NativeVoiceSession(std::string id, VoiceSend send, QwenTranscribe transcribe, SmartTurnScore score,
                                       std::string model_label, std::shared_ptr<const SileroModel> silero,
                                       std::unique_ptr<yamnet::Worker> yamnet)
    : state_(std::make_unique<State>(std::move(id), std::move(send), std::move(transcribe), std::move(score),
                                     std::move(model_label), std::move(silero), std::move(yamnet))) {}

NativeVoiceSession::~NativeVoiceSession() = default;

unsigned NativeVoiceSession::prefill_frames() const { return state_->prefill_frames; }
double NativeVoiceSession::turn_silero_ms() const { return state_->turn_silero_ms; }
bool NativeVoiceSession::failed() const { return state_->failure_reported || state_->runtime->closed(); }
// Idle means that no recognition, turn score, sound result or tempo analysis is outstanding; a
// pending ticket of 0 stands for none. An open turn alone doesn't make the session busy.
bool NativeVoiceSession::idle() const {
  const State& s = *state_;
  return !s.recognition.in_flight() && !s.smart_host.outstanding() && (!s.yamnet || s.yamnet->pending_ticket() == 0) &&
         (!s.tempo || s.tempo->pending_ticket() == 0);
}
void NativeVoiceSession::set_asleep(bool asleep) { state_->asleep = asleep; }

void NativeVoiceSession::hello(std::string_view extra, double now) {
  State& s = *state_;
  s.set_time(now);
  json event = {{"type", "hello"},
                {"native", true},
                {"brain", false},
                {"tts", false},
                {"yamnet", {{"enabled", s.yamnet != nullptr}}},
                {"silero", {{"ready", s.probe != nullptr && s.probe->current()}}},
                {"asr", {{"ready", true}}},
                {"at", s.now}};
  // Parsing is set not to throw, so empty or malformed extra text simply leaves the standard
  // greeting. Keys that do parse replace the standard ones of the same name.
  const json more = json::parse(extra, nullptr, false);
  if (more.is_object()) {
    for (auto it = more.begin(); it != more.end(); ++it) event[it.key()] = it.value();
  }
  s.deliver(std::move(event));
}

void NativeVoiceSession::push_audio(const std::uint8_t* bytes, std::size_t size, double now) {
  State& s = *state_;
  s.set_time(now);
  // Packets outside start_audio and stop_audio are dropped before they are decoded, though they
  // still move the session clock.
  if (!s.audio_started) return;
  const BrowserPcmPacket packet = read_browser_pcm(bytes, size);
  s.engine([&] { s.runtime->push_frame(packet.samples.data(), packet.samples.size(), s.now); });
  s.update_prefill();
  s.last_audio_at = s.now;
  // The ring position is read after the engine step, so it includes what that step wrote.
  if (s.yamnet) s.yamnet->submit(packet.samples.data(), packet.samples.size(), s.turn_ring.written(), s.now);
}

void NativeVoiceSession::command(std::string_view text, double now) {
  State& s = *state_;
  s.set_time(now);
  // The size is checked before parsing, so an oversized command costs no parsing work.
  if (text.size() > kMaxCommandBytes) throw std::length_error("Session command limit");
  const json c = json::parse(text);
  const std::string type = c.at("type").get<std::string>();
  if (type == "reset") {
    const std::string reason = json_string_or(c, "reason", "reset");
    // The loop is reset while the old assistant state still applies. playback_playing and
    // reply_active are kept, so a reset during playback leaves the assistant active.
    s.engine([&] { s.loop->reset(reason, s.now); });
    s.assistant_speaking = false;
    s.assistant_audio_until = 0;
    s.apply_assistant_rule();
    s.sound_reset();
  } else if (type == "stop_audio") {
    // Cleared before the endpoint is forced, so later packets are refused even if the engine
    // throws.
    s.audio_started = false;
    s.engine([&] { s.loop->force_endpoint("audio_stopped", s.now); });
    s.sound_reset();
  } else if (type == "body_sound") {
    if (json_string_or(c, "kind", "") == "bark") s.sound_reset();
  } else if (type == "start_audio") {
    s.audio_started = true;
    s.deliver({{"type", "audio_started"}, {"at", s.now}});
  } else if (type == "finish_turn") {
    s.engine([&] { s.loop->force_endpoint("manual", s.now); });
  } else if (type == "playback_stop") {
    s.playback_playing = s.reply_active = s.assistant_speaking = false;
    s.assistant_audio_until = 0;
    s.apply_assistant_rule();
  } else if (type == "playback_state") {
    const bool playing = json_bool_or(c, "playing", false);
    s.playback_playing = playing;
    s.assistant_speaking = false;
    // A playback report is more exact than the estimate made from outgoing audio, so the estimate
    // is dropped once playing is confirmed.
    if (playing) s.assistant_audio_until = 0;
    s.apply_assistant_rule();
    s.sound_reset();
  } else if (type == "assistant_speaking") {
    const bool active = json_bool_or(c, "active", false);
    s.assistant_speaking = active;
    s.reply_active = false;
    if (!active) s.playback_playing = false;
    s.apply_assistant_rule();
  } else {
    // An unknown command is answered with an event and doesn't throw, so the session carries on.
    s.deliver({{"type", "native_unsupported"}, {"command", type}, {"at", s.now}});
  }
}

// Follows messages sent to the client to learn whether the assistant is speaking. It takes no time
// and doesn't go through set_time, so it works with the now of the last timed call.
void NativeVoiceSession::observe_outgoing(std::string_view type, bool clear_playback) {
  State& s = *state_;
  if (type == "tts_audio") {
    // Each audio message extends the period to 2000 ms from now, unless the client has already
    // reported playback.
    if (!s.playback_playing) s.assistant_audio_until = s.now + 2000;
  } else if (type == "playback_stop") {
    s.playback_playing = s.reply_active = s.assistant_speaking = false;
    s.assistant_audio_until = 0;
  } else if (type == "assistant_start") {
    s.reply_active = true;
  } else if (type == "assistant_done" || type == "assistant_complete") {
    s.reply_active = false;
  } else if (type == "assistant_abort") {
    s.reply_active = false;
    // An aborted reply may still have audio playing, so the playback flags are cleared only when
    // the caller says that playback was cleared too.
    if (clear_playback) {
      s.playback_playing = false;
      s.assistant_speaking = false;
      s.assistant_audio_until = 0;
    }
  }
  s.apply_assistant_rule();
}

void NativeVoiceSession::tick(double now) {
  State& s = *state_;
  s.set_time(now);
  // Expiry is judged on earlier results before a new one is taken. Beats come after the new
  // result, because that result may start the tempo analysis or stop the music.
  if (s.yamnet_armed) s.music_expiry();
  if (s.yamnet) s.take_yamnet_result();
  if (s.tempo) s.report_music_beat();
  s.engine([&] { s.runtime->poll(4, s.now); });
  // Comes last so that it sees turns opened, closed or confirmed by the poll above.
  s.update_prefill();
}

}  // namespace quorin
