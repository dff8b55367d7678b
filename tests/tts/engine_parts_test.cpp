// The engine's parts on synthetic input: 16-bit conversion and its ramp, the
// PCM adapter, the speech-onset gate and its fades, the first-chunk report,
// sentence pieces, thread budgets, model file choice, the noise generator,
// the latent batches and the generation thread's word on what follows, and a
// failing frame step reaching the caller of the pass.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "speech_test_support.h"
#include "tts/engine_impl.h"
#include "tts/flow_context.h"
#include "tts/generation_pass.h"
#include "tts/noise.h"
#include "tts/onset_gate.h"
#include "tts/pcm_output.h"
#include "tts/stage_timing.h"

namespace {

namespace fs = std::filesystem;
using namespace quorin::pocket;

// The ramp scales sample i of a stream by (i + 1) / 432. Full scale 32767 thus gives 75.85,
// rounded to 76, at index 0, 151.7, rounded to 152, at index 1, and 32691 at index 430. Index 431
// is the first at full level.
TEST(PocketPcm, ConvertsWithTheStreamRamp) {
  PcmScratch scratch;
  std::vector<float> full(500, 1.0f);
  auto out = scratch.convert(full.data(), full.size());
  EXPECT_EQ(out[0], 76);
  EXPECT_EQ(out[1], 152);
  EXPECT_EQ(out[430], static_cast<std::int16_t>(std::floor(431.0 / 432.0 * 32767.0 + 0.5)));
  EXPECT_EQ(out[431], 32767);
  EXPECT_EQ(out[499], 32767);
  // Input outside -1 to 1 is clamped, and the low end is -32767, so both signs reach the same
  // magnitude. The two fractions land exactly halfway between integers: 2.5 goes down to 2 and 3.5
  // up to 4, which plain rounding up would not give.
  std::vector<float> odd = {-2.0f, std::nanf(""), 2.5f / 32767.0f, 3.5f / 32767.0f, 7.0f};
  out = scratch.convert(odd.data(), odd.size());  // the ramp is over: values pass unscaled
  EXPECT_EQ(out[0], -32767);
  EXPECT_EQ(out[1], 0) << "NaN is silence, not full scale";
  EXPECT_EQ(out[2], 2) << "ties to even";
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(out[4], 32767);
  // The ramp position lives in the scratch and carries over from call to call, so only a restart
  // makes the next stream fade in again.
  scratch.restart();
  out = scratch.convert(odd.data(), 1);
  // The clamp comes before the ramp: -2.0 first becomes -32767, and 1/432 of that is -75.85,
  // rounded to -76. Ramping the raw -2.0 would give about -152.
  EXPECT_EQ(out[0], static_cast<std::int16_t>(std::floor(1.0 / 432.0 * -32767.0 + 0.5)));
  // One sample more than the 65536 a single conversion takes. The adapter in the next test cuts
  // its input into slices of that size, so longer audio must go through it.
  std::vector<float> big(65537, 0.0f);
  try {
    scratch.convert(big.data(), big.size());
    ADD_FAILURE() << "no error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Pocket PCM scratch exceeded");
  }
}

// The adapter cuts audio into slices of at most 65536 samples, converts each in the shared scratch
// and hands it to the consumer. It returns false once the pass has to end. The result and the
// error are filled in through references, so the test reads them after each call.
TEST(PocketPcm, AdapterHandsSlicesAndStops) {
  PcmScratch scratch;
  std::vector<float> audio(150000, 0.25f);
  std::atomic<bool> cancel{false};
  std::exception_ptr error;
  std::vector<std::size_t> spans;
  Engine::Result result;
  Engine::Consumer keep = [&](std::span<const std::int16_t> s) {
    spans.push_back(s.size());
    return true;
  };
  PcmAdapter adapter(cancel, result, scratch, keep, error);
  EXPECT_TRUE(adapter(audio.data(), audio.size()));
  // 150000 samples make two full slices, 131072 samples together, and a rest of 18928.
  EXPECT_EQ(spans, (std::vector<std::size_t>{65536, 65536, 18928}));
  EXPECT_EQ(result.samples, 150000);
  EXPECT_EQ(result.chunks, 3);
  EXPECT_TRUE(adapter(audio.data(), 0));

  Engine::Result refused;
  int calls = 0;
  // Accepts the first slice and refuses the second. The refused slice is not counted, so the
  // result stays at 65536 samples and one chunk, and a refusal is reported as stopped.
  Engine::Consumer second_refused = [&](std::span<const std::int16_t>) { return ++calls < 2; };
  PcmAdapter refusing(cancel, refused, scratch, second_refused, error);
  EXPECT_FALSE(refusing(audio.data(), audio.size()));
  EXPECT_EQ(refused.samples, 65536);
  EXPECT_EQ(refused.chunks, 1);
  EXPECT_TRUE(refused.stopped);

  Engine::Result thrown;
  // An exception from the consumer does not leave the adapter. It is kept in the shared pointer
  // for later and the call returns false, while stopped stays false, which tells a failure from a
  // refusal.
  Engine::Consumer throwing = [](std::span<const std::int16_t>) -> bool { throw std::runtime_error("sink"); };
  PcmAdapter failing(cancel, thrown, scratch, throwing, error);
  EXPECT_FALSE(failing(audio.data(), 10));
  EXPECT_FALSE(thrown.stopped);
  ASSERT_TRUE(error);

  // A flag set before the call ends it before the consumer is reached, so not even the first slice
  // is handed over.
  cancel = true;
  Engine::Result cancelled;
  spans.clear();
  PcmAdapter stopped(cancel, cancelled, scratch, keep, error);
  EXPECT_FALSE(stopped(audio.data(), 10));
  EXPECT_TRUE(spans.empty());
  EXPECT_TRUE(cancelled.stopped);
}

// The gain curve the gate's fades are checked against: 0 at j = 0, 1 at j = length, and flat at
// both ends. Halfway, at j = 360 of 720, x is 0.5 and the gain is 0.25 * 2 = 0.5.
float smoothstep(std::size_t j, std::size_t length) {
  const float x = static_cast<float>(j) / static_cast<float>(length);
  return x * x * (3.0f - 2.0f * x);
}

// A sine of 0.3 radians a sample has a period of about 21 samples. At amplitude 0.1 it counts as
// speech for the gate, while the constant 0.001 used elsewhere counts as quiet.
std::vector<float> voiced_windows(std::size_t windows, float amplitude = 0.1f) {
  std::vector<float> out(windows * OnsetGate::kWindow);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = amplitude * std::sin(0.3f * static_cast<float>(i));
  return out;
}

// Collects what the gate lets through, one vector for each hand-over. The gate's callback holds
// this rig's address, so a rig must stay where it was built. The vector is declared before the
// gate, so it exists before the callback can use it and is destroyed after the gate.
struct GateRig {
  std::vector<std::vector<float>> handed;
  OnsetGate gate;
  explicit GateRig(OnsetGate::Options options)
      : gate(options, [this](const float* s, std::size_t n) {
          handed.emplace_back(s, s + n);
          return true;
        }) {
    gate.start();
    gate.reset();
  }
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& h : handed) n += h.size();
    return n;
  }
};

TEST(PocketOnsetGate, OpensAtTheTenthVoicedWindowWithItsPreroll) {
  GateRig rig(OnsetGate::Options{});
  std::vector<float> input(480 + 2 * OnsetGate::kWindow, 0.0f);  // skipped, then two quiet pre-roll windows
  // A small mark inside the pre-roll. With zeros alone the comparison below could not tell whether
  // the pre-roll came from the right place in the input.
  input[500] = 0.001f;
  const auto speech = voiced_windows(12);
  input.insert(input.end(), speech.begin(), speech.end());
  ASSERT_TRUE(rig.gate.push(input.data(), input.size()));
  EXPECT_FALSE(rig.gate.closed());
  ASSERT_EQ(rig.handed.size(), 2u);
  ASSERT_EQ(rig.handed[0].size(), 12 * OnsetGate::kWindow) << "two pre-roll and ten voiced windows together";
  // The fade begins with the pre-roll, not with the first voiced window: sample 0 of the hand-over
  // is input sample 480, and gain reaches 1 at j = 720. From there on samples must come through
  // unchanged.
  for (std::size_t j = 0; j < rig.handed[0].size(); ++j) {
    const float original = input[480 + j];
    const float want = j < 720 ? original * smoothstep(j, 720) : original;
    ASSERT_FLOAT_EQ(rig.handed[0][j], want) << j;
  }
  EXPECT_EQ(rig.handed[1].size(), 2 * OnsetGate::kWindow) << "the rest passes the open gate";
  EXPECT_FLOAT_EQ(rig.handed[1][0], input[480 + 12 * OnsetGate::kWindow]);
}

TEST(PocketOnsetGate, GivesUpAfterOneSecond) {
  GateRig rig(OnsetGate::Options{});
  std::vector<float> quiet(30000, 0.001f);
  ASSERT_TRUE(rig.gate.push(quiet.data(), quiet.size()));
  EXPECT_FALSE(rig.gate.closed());
  // Of 30000 samples 6000 arrive, so the 480 skipped at the start count towards the 24000 that are
  // dropped. After that the gate opens although nothing voiced was heard, or a very quiet voice
  // would stay mute.
  EXPECT_EQ(rig.total(), 30000u - 24000u) << "the skip and a second of examined audio are dropped";
  // Opening by timeout fades in like opening on speech: gain 0 at the first sample handed over and
  // full level 720 samples later.
  EXPECT_NEAR(rig.handed[0][0], 0.0f, 1e-9);
  EXPECT_FLOAT_EQ(rig.handed[0][720], 0.001f);
}

TEST(PocketOnsetGate, HoldsDropsAndFlushes) {
  // Three quiet windows inside a candidate drop it, pre-roll and all.
  GateRig drop(OnsetGate::Options{});
  // The leading 480 samples are the part the gate skips, so the two voiced windows are the first
  // it examines. Two are too few to open it, and the three quiet ones that follow end the
  // candidate.
  std::vector<float> input(480, 0.0f);
  const auto two = voiced_windows(2);
  input.insert(input.end(), two.begin(), two.end());
  input.insert(input.end(), 3 * OnsetGate::kWindow, 0.0f);
  ASSERT_TRUE(drop.gate.push(input.data(), input.size()));
  EXPECT_TRUE(drop.gate.closed());
  EXPECT_TRUE(drop.handed.empty());
  EXPECT_TRUE(drop.gate.flush()) << "nothing left to hand over";
  EXPECT_TRUE(drop.handed.empty());

  // After the skip, 100 samples are only kept.
  GateRig carry(OnsetGate::Options{});
  std::vector<float> skip(480 + 100, 0.2f);
  ASSERT_TRUE(carry.gate.push(skip.data(), skip.size()));
  EXPECT_TRUE(carry.handed.empty());

  // A candidate still held at the end of the sentence goes out on flush, faded in.
  GateRig held(OnsetGate::Options{});
  std::vector<float> short_speech(480, 0.0f);
  const auto three = voiced_windows(3);
  short_speech.insert(short_speech.end(), three.begin(), three.end());
  ASSERT_TRUE(held.gate.push(short_speech.data(), short_speech.size()));
  EXPECT_TRUE(held.handed.empty());
  // Three voiced windows are short of the ten that open the gate, so without the flush a very
  // short sentence would be lost whole.
  ASSERT_TRUE(held.gate.flush());
  ASSERT_EQ(held.handed.size(), 1u);
  ASSERT_EQ(held.handed[0].size(), 3 * OnsetGate::kWindow);
  // No audio lies between the skip and the speech, so there is no pre-roll and the fade starts on
  // the first voiced sample. At index 100 the gain is about 0.053.
  EXPECT_FLOAT_EQ(held.handed[0][100], three[100] * smoothstep(100, 720));
}

// In these rows either quick_start or short_fade is enough for the 720-sample fade, and only with
// both off is it 3600. The gate starts open only with quick_start on and trimming off; a slow
// start keeps it closed even without trimming.
TEST(PocketOnsetGate, FadeLengthsWithoutTrimming) {
  struct Row {
    const char* name;
    bool quick_start, short_fade, trim_silence;
    bool closed;
    std::int64_t fade;
  };
  for (const Row& row : {Row{"quick_start_without_trim", true, false, false, false, 720},
                         Row{"slow_start", false, false, false, true, 3600},
                         Row{"slow_start_short_fade", false, true, false, true, 720},
                         Row{"factory", true, false, true, true, 720}}) {
    SCOPED_TRACE(row.name);
    OnsetGate::Options o;
    o.quick_start = row.quick_start;
    o.short_fade = row.short_fade;
    o.trim_silence = row.trim_silence;
    GateRig rig(o);
    EXPECT_EQ(rig.gate.closed(), row.closed);
    EXPECT_EQ(rig.gate.fade_length(), row.fade);
  }
  OnsetGate::Options open;
  // With only trimming turned off, the default options give an open gate, so audio passes from the
  // first sample with no skip and no wait for speech.
  open.trim_silence = false;
  GateRig rig(open);
  std::vector<float> ones(1000, 1.0f);
  ASSERT_TRUE(rig.gate.push(ones.data(), 600));
  ASSERT_TRUE(rig.gate.push(ones.data(), 400));
  EXPECT_FLOAT_EQ(rig.handed[0][0], 0.0f);
  // The first push used 600 of the 720 fade samples, so the second begins at a gain of about 0.926
  // and not at 0. Its sample 200 is number 800 of the stream, past the end of the fade.
  EXPECT_FLOAT_EQ(rig.handed[1][0], smoothstep(600, 720)) << "the fade runs across hand-overs";
  EXPECT_FLOAT_EQ(rig.handed[1][200], 1.0f);
  // Puts the fade back to its beginning while the gate stays open, so the next ten samples start
  // from silence again.
  rig.gate.restart_fade();
  ASSERT_TRUE(rig.gate.push(ones.data(), 10));
  EXPECT_FLOAT_EQ(rig.handed[2][0], 0.0f);
}

TEST(PocketStageTiming, FirstChunkReportAndStatistics) {
  // Each line shows the time since the start and then the step from the mark before it, the first
  // one counted from zero: 9.135 - 0.0042 is 9.1308, printed as 9.131.
  const std::vector<StageMark> marks = {{"stream_start", 0.0042}, {"sentences_split", 9.135}, {"tokenized", 12.345}};
  EXPECT_EQ(FirstChunkStages::format(marks),
            "  First-chunk stages:\n"
            "    stream_start            0.004ms  +0.004ms\n"
            "    sentences_split         9.135ms  +9.131ms\n"
            "    tokenized               12.345ms  +3.210ms\n");
  EXPECT_EQ(FirstChunkStages::format({}), "  First-chunk stages:\n");
  // Names are padded to 24 characters but not cut. This one has 27, so no space is left and the
  // time follows directly: the name's 24 runs into 1.000ms.
  EXPECT_EQ(FirstChunkStages::format({{"a_stage_name_longer_than_24", 1.0}}),
            "  First-chunk stages:\n    a_stage_name_longer_than_241.000ms  +1.000ms\n");

  FirstChunkStages off(false);
  off.mark("stream_start");
  EXPECT_TRUE(off.marks().empty());
  FirstChunkStages on(true);
  on.mark("stream_start");
  on.mark("first_callback");
  ASSERT_EQ(on.marks().size(), 2u);
  EXPECT_STREQ(on.marks()[1].stage, "first_callback");
  // Two marks may fall on the same clock reading, so equal times are allowed.
  EXPECT_LE(on.marks()[0].ms, on.marks()[1].ms);

  // The profile is one object shared by the whole process. It is cleared before and after, so
  // stages timed by other tests do not show up here, nor these there.
  StageProfile& profile = StageProfile::instance();
  profile.clear();
  { ScopedStage quiet("quiet"); }
  EXPECT_TRUE(profile.snapshot().empty()) << "the switch is off at start";
  profile.set_enabled(true);
  // The stage is recorded when its scope is left, even by an exception, so a failing step still
  // appears with a count of one. The switch has to be on for that, unlike for the block above.
  try {
    ScopedStage failing("load_audio");
    throw std::runtime_error("voice prompt gone");
  } catch (const std::runtime_error&) {
  }
  // Turning the switch off stops new records but keeps those already taken, which the snapshot
  // then returns.
  profile.set_enabled(false);
  const auto stats = profile.snapshot();
  ASSERT_EQ(stats.count("load_audio"), 1u);
  EXPECT_EQ(stats.at("load_audio").count, 1);
  EXPECT_EQ(stats.at("load_audio").min_ms, stats.at("load_audio").max_ms);
  profile.clear();
}

TEST(PocketSentences, SplitsIntoPieces) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  };
  // 699 characters without a sentence end, which is too long for one piece. It is cut after the
  // commas, and the blank behind each comma is dropped.
  const std::string commas = std::string(250, 'a') + ", " + std::string(250, 'b') + ", " + std::string(195, 'c');
  // With no comma or blank to cut at, the text is cut hard every 300 characters: 700 becomes 300,
  // 300 and 100.
  const std::string solid(700, 'x');
  const std::vector<Row> rows = {
      {"abbreviation", "Mr. Smith arrived. He sat down.", {"Mr. Smith arrived.", "He sat down."}},
      {"ellipsis", "Wait... what?", {"Wait... what?"}},
      {"decimal", "It costs 3.50 dollars.", {"It costs 3.50 dollars."}},
      {"quote_after_stop", "He said \"go.\"Then left.", {"He said \"go.", "\"Then left."}},
      {"unicode_ellipsis", "Well\xE2\x80\xA6 fine.", {"Well\xE2\x80\xA6 fine."}},
      {"no_sentence_end", "just words here", {"just words here"}},
      {"white_space_only", "   ", {"   "}},
      {"long_with_commas", commas, {std::string(250, 'a') + ",", std::string(250, 'b') + ",", std::string(195, 'c')}},
      {"long_without_breaks", solid, {std::string(300, 'x'), std::string(300, 'x'), std::string(100, 'x')}},
  };
  // The pieces are compared as they come from the split, before any cleaning. That is why the
  // quote after "go." opens the second piece: the cut falls right behind the stop.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(split_sentences(row.text), row.pieces);
  }
  // Curly double quotes and backticks go even from inside the text, and the flag decides whether
  // commas, semicolons and colons become blanks. In the next case the trailing apostrophe
  // survives, because two blanks stand behind it when the end marks are taken off.
  EXPECT_EQ(clean_piece("  \"\xE2\x80\x9CHello\xE2\x80\x9D, `there`'", false), "Hello, there");
  EXPECT_EQ(clean_piece("'there'  ", false), "there'") << "end marks go before the trim";
  EXPECT_EQ(clean_piece("\xE2\x80\x98\xE2\x80\x99quoted\xE2\x80\x98", false), "quoted");
  EXPECT_EQ(clean_piece("a,b;c:d", true), "a b c d");
  // A piece made of nothing but quotes becomes empty, so whoever uses the result must expect an
  // empty text.
  EXPECT_EQ(clean_piece("\"\"", false), "");
}

TEST(PocketConstruction, ThreadBudgetsAndModelFiles) {
  Engine::Options plain;
  struct Row {
    const char* name;
    Engine::Options options;
    unsigned hardware;
    ThreadCounts want;
  };
  Engine::Options factory = Engine::Options::factory(Engine::Settings{"m", "v", false});
  // Without counts of their own, ten processors give 5, split into 3 and 2, and one processor
  // still gives 1 everywhere rather than half of one. The factory's larger counts are held to the
  // processors present: on two, its 3 and 4 come down to 2.
  const std::vector<Row> rows = {
      {"ten_processors", plain, 10, {5, 3, 2, 5}},
      {"four_processors", plain, 4, {2, 1, 1, 2}},
      {"one_processor", plain, 1, {1, 1, 1, 1}},
      {"factory_anywhere", factory, 64, {32, 3, 4, 2}},
      {"factory_on_two_processors", factory, 2, {2, 2, 2, 2}},
      {"factory_on_one_processor", factory, 1, {1, 1, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ThreadCounts t = thread_counts(row.options, row.hardware);
    EXPECT_EQ(t.budget, row.want.budget);
    EXPECT_EQ(t.ar, row.want.ar);
    EXPECT_EQ(t.decoder, row.want.decoder);
    EXPECT_EQ(t.full, row.want.full);
  }
  EXPECT_EQ(factory.tokenizer_path, "m/tokenizer.model");
  EXPECT_FLOAT_EQ(factory.temperature, 0.6f);
  EXPECT_TRUE(factory.quick_start && factory.trim_silence && !factory.commas_as_spaces);

  quorin::test::SpeechTempFolder folder;
  // One byte is enough, since the choice depends on which files exist and not on what they hold.
  // With none there, the plain int8 names are the answer all the same.
  const auto touch = [&](const std::string& name) { std::ofstream(folder.path() / name) << "x"; };
  Engine::Options o;
  o.models_folder = folder.str();
  ModelChoice c = choose_models(o);
  EXPECT_EQ(c.flow_main_label, "flow_lm_main_int8");
  EXPECT_FALSE(c.flow_delta);
  EXPECT_EQ(c.decoder_label, "mimi_decoder_int8");
  touch("flow_lm_main_delta_attn_flow_int8.onnx");
  touch("flow_lm_main_delta_attn_int8.onnx");
  touch("mimi_decoder_delta_convtr_int8.onnx");
  touch("mimi_decoder_delta_attn_int8.onnx");
  // All candidates now exist, so this shows the order of preference: the fused flow model before
  // the delta one, and the convtr decoder before the attn one.
  c = choose_models(o);
  EXPECT_EQ(c.flow_main_label, "flow_lm_main_delta_attn_flow_int8");
  EXPECT_TRUE(c.flow_fused && c.flow_delta);
  EXPECT_EQ(c.decoder_label, "mimi_decoder_delta_convtr_int8");
  o.flow_steps = 2;
  c = choose_models(o);
  EXPECT_EQ(c.flow_main_label, "flow_lm_main_delta_attn_int8") << "two flow steps never take a fused model";
  EXPECT_FALSE(c.flow_fused);
  o.precision = "INT8";
  c = choose_models(o);
  EXPECT_EQ(c.flow_main_label, "flow_lm_main") << "only the exact text int8 gives the suffix";
  o.precision = "int8";
  // The delta files are still in the folder, so the option alone must turn the choice back to the
  // plain int8 models.
  o.delta_models = false;
  c = choose_models(o);
  EXPECT_EQ(c.flow_main_path, folder.str() + "/flow_lm_main_int8.onnx");
  EXPECT_EQ(c.decoder_path, folder.str() + "/mimi_decoder_int8.onnx");
}

TEST(PocketNoise, SeedsReplayAndScaleZeroIsSilent) {
  // The generator keeps its state between calls, so seeding starts the sequence over. The replay
  // must match bit for bit, because equal seeds have to give equal audio.
  seed_noise(42);
  std::vector<float> first;
  for (int i = 0; i < 64; ++i) first.push_back(gaussian_noise(1.0f));
  seed_noise(42);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(gaussian_noise(1.0f), first[i]) << i;
  seed_noise(43);
  EXPECT_NE(gaussian_noise(1.0f), first[0]);
  // The argument is the standard deviation. For 20000 draws at 2.0 the mean strays by about 2 /
  // sqrt(20000) = 0.014, so 0.05 leaves room, and the fixed seed keeps the outcome the same from
  // run to run.
  double sum = 0, squares = 0;
  seed_noise(1);
  for (int i = 0; i < 20000; ++i) {
    const float g = gaussian_noise(2.0f);
    sum += g;
    squares += g * g;
  }
  EXPECT_NEAR(sum / 20000, 0.0, 0.05);
  EXPECT_NEAR(std::sqrt(squares / 20000), 2.0, 0.05);
  for (int i = 0; i < 1000; ++i) {
    const float u = uniform_noise();
    ASSERT_GE(u, 0.0f);
    ASSERT_LE(u, 1.0f);
  }
}

// The pass's batch rule: a full batch goes to the decoder at once when another
// latent is sure to follow, and otherwise only with one more queued or at the
// end; at the end batches keep their size, and the one that empties the queue
// is the sentence's last.
TEST(PocketGeneration, BatchesAreTakenWhenFullAndKnownLast) {
  // With one latent queued and one wanted, the pass may go on only if another is announced;
  // otherwise it waits, because that latent might be the last. A second one in the queue settles
  // it: the first is then surely not the last.
  struct Row {
    const char* name;
    std::size_t queued, want;
    bool follows, done;
    std::optional<std::size_t> count;  // none: the pass waits
    bool last;
  } rows[] = {
      {"first latent with more to come", 1, 1, true, false, 1, false},
      {"first latent that may be the last", 1, 1, false, false, std::nullopt, false},
      {"one beyond the batch", 2, 1, false, false, 1, false},
      {"batch not yet full", 14, 15, true, false, std::nullopt, false},
      {"full batch with more to come", 15, 15, true, false, 15, false},
      {"end with less than a batch", 4, 15, false, true, 4, true},
      {"end with more than a batch keeps its size", 20, 15, false, true, 15, false},
      {"end with exactly a batch", 15, 15, false, true, 15, true},
      {"end with nothing queued", 0, 15, false, true, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LatentQueue queue;
    // Only the number of latents matters here, not their content.
    queue.latents.resize(row.queued);
    queue.follows = row.follows;
    queue.done = row.done;
    const std::optional<LatentBatch> batch = queue.batch(row.want);
    // Checked before the batch is read, since a waiting pass gets no batch at all. An empty batch
    // is something else: with nothing queued at the end, a count of 0 marked last tells the pass
    // that the sentence is over.
    ASSERT_EQ(batch.has_value(), row.count.has_value());
    if (!batch) continue;
    EXPECT_EQ(batch->count, *row.count);
    EXPECT_EQ(batch->last, row.last);
  }
}

// The generation thread says with each latent whether more follow, so the pass
// takes a sentence's first latent at once where it can and never takes its
// last latents as an ordinary batch, however the sentence ends.
TEST(PocketGeneration, LatentsSayWhetherMoreFollow) {
  // An infinite threshold decides where speech ends without regard to the model's scores: plus
  // infinity is not exceeded, so the frame limit ends the sentence, and minus infinity is exceeded
  // at the first frame.
  constexpr float kNever = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    float eos_threshold;
    std::int32_t max_frames, frames_after_eos;
    std::size_t latents;
    // With three frames after the end of speech, another latent is certain until the final ones.
    // With none, each latent may turn out to be the last, so nothing can be announced.
    bool follows;  // another latent is announced while the sentence runs
  } rows[] = {
      {"ends at the frame limit", kNever, 6, 3, 6, true},
      {"ends after the frames that follow the end of speech", -kNever, 50, 3, 3, true},
      {"no frames follow the end of speech", kNever, 5, 0, 5, false},
      {"ends where speech ends", -kNever, 50, 0, 0, false},
  };
  quorin::test::SpeechTempFolder folder;
  fs::copy(QUORIN_POCKET_ENGINE "/models", folder.path() / "models", fs::copy_options::recursive);
  fs::copy(QUORIN_POCKET_ENGINE "/voices", folder.path() / "voices", fs::copy_options::recursive);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine::Options o = Engine::Options::factory(
        Engine::Settings{(folder.path() / "models").string(), (folder.path() / "voices").string(), false});
    o.disk_cache = false;
    o.eos_threshold = row.eos_threshold;
    Engine::Impl engine(o);
    engine.flow_runner->rebuild();
    const TokenTensor tokens{{3, 5, 7}, {1, 3}};
    FlowContext context(engine, tokens, row.max_frames, row.frames_after_eos);
    TensorBuffer voice({1, 3, 1024});
    context.prefill(voice.values.data(), voice.values.size(), voice.dims);
    context.prefill_text();

    LatentQueue queue;
    // Runs on its own thread, as the batches are taken while latents are still being made. It uses
    // the context and the queue by reference, so both have to outlive it.
    std::thread producer([&] { generate_latents(context, queue, nullptr); });
    std::vector<LatentBatch> batches;
    std::size_t taken = 0;
    for (;;) {
      std::unique_lock lock(queue.lock);
      std::optional<LatentBatch> batch;
      // The condition stores the batch it finds, so the one used below was judged under the same
      // lock that guards the queue. Asking again after the wait is not needed.
      queue.ready.wait(lock, [&] { return (batch = queue.batch(1)).has_value(); });
      if (!queue.done) EXPECT_EQ(queue.follows, row.follows);
      // batch() only says how many latents to take. Removing them is the taker's part and happens
      // under the same lock, before the next call counts the queue again.
      for (std::size_t i = 0; i < batch->count; ++i) queue.latents.pop_front();
      taken += batch->count;
      batches.push_back(*batch);
      if (batch->last) break;
      ASSERT_GT(batch->count, 0u) << "a batch taken as ordinary was the sentence's last";
    }
    producer.join();
    EXPECT_FALSE(queue.error);
    EXPECT_EQ(taken, row.latents);
    // Batches of one are asked for, so a sentence with latents ends in a batch of exactly one. An
    // empty last batch is right only when the sentence had no latents.
    EXPECT_EQ(batches.back().count, std::min<std::size_t>(row.latents, 1));
  }
}

TEST(PocketGeneration, FailingFrameStepReachesTheCaller) {
  quorin::test::SpeechTempFolder folder;
  fs::copy(QUORIN_POCKET_ENGINE "/models", folder.path() / "models", fs::copy_options::recursive);
  fs::copy(QUORIN_POCKET_ENGINE "/voices", folder.path() / "voices", fs::copy_options::recursive);
  Engine::Options o = Engine::Options::factory(
      Engine::Settings{(folder.path() / "models").string(), (folder.path() / "voices").string(), false});
  o.disk_cache = false;
  Engine::Impl engine(o);
  // The failure happens on the generation thread, but it must come out of generate() on the
  // calling thread with its type and message intact, rather than end the process or leave the pass
  // waiting.
  engine.flow_head.reset();  // every frame step on the generation thread now fails
  TensorBuffer voice({1, 3, 1024});
  int calls = 0;
  try {
    // The callback always asks for more, so a pass that ends early can only have ended because of
    // the error.
    generate(engine, "Hello there.", voice, [&](const float*, std::size_t) { return ++calls > 0; }, 500);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Flow head is not loaded");
  }
  // Decode frame counts below one are refused up front.
  Engine::Options zero = o;
  // With zero frames to a batch the decoder would get nothing to work on, so the constructor
  // refuses the value before any speech is asked for.
  zero.decode_frames = 0;
  EXPECT_THROW(Engine::Impl bad(zero), std::invalid_argument);
}

}  // namespace
