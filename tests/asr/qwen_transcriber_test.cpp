/*
 * Runs whole transcriptions on a tiny model loaded from the fixture folder and compares the token
 * ids with a stored reference or with an earlier run. A call takes PCM and options, with an
 * optional cancel flag and an optional profile. However it ends, it must leave the decoder with an
 * active length of 0, because the next call refuses a decoder that still holds a cache. The prefix
 * cache and the suffix ids do outlive a call, and two tests follow when they are kept or replaced.
 * A trace hook lets one test cancel at an exact stage.
 */
#include "asr/qwen_transcriber.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asr/recognition_trace.h"
#include "tests/asr/asr_fixture.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

QwenModelDims tiny_dims(bool fused_steps = true) {
  QwenModelDims dims{testing::tiny_encoder_dims(), testing::tiny_decoder_dims()};
  dims.decoder.fused_steps = fused_steps;
  return dims;
}

// 480320 is the most samples a call may pass. `token_budget` bounds the decoder's positions, which
// prompt, audio and generated tokens share.
QwenTranscriber tiny_transcriber(std::uint64_t token_budget = 512, bool fused_steps = true) {
  return QwenTranscriber(testing::asr_folder(), tiny_dims(fused_steps), 480320, token_budget);
}

std::vector<float> reference_pcm() {
  // MLX arrays are lazy: `data` may be read only after `eval`. The samples are copied out because
  // the array ends with this function.
  mx::array pcm = testing::asr_reference().at("transcribe_pcm");
  mx::eval(pcm);
  return std::vector<float>(pcm.data<float>(), pcm.data<float>() + pcm.size());
}

QwenTranscriptionOptions twenty_tokens() {
  QwenTranscriptionOptions o;
  o.max_tokens = 20;
  return o;
}

// Compares the whole message but not the exception's type, so a failure at another check is told
// apart by its text alone.
template <class F>
void expect_message(F&& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "accepted, expected " << message;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

std::vector<std::int32_t> reference_tokens() {
  mx::array t = testing::asr_reference().at("transcribe_tokens");
  mx::eval(t);
  return std::vector<std::int32_t>(t.data<std::int32_t>(), t.data<std::int32_t>() + t.size());
}

TEST(QwenTranscriber, GreedyTokensMatchNumpyReference) {
  QwenTranscriber t = tiny_transcriber();
  // The default temperature of 0 makes the choice greedy, so the ids can be compared exactly.
  EXPECT_EQ(t.transcribe(reference_pcm(), twenty_tokens(), nullptr, nullptr).tokens, reference_tokens());
}

TEST(QwenTranscriber, FusedAndPlainStepRecipesGiveTheSameTokens) {
  QwenTranscriber fused = tiny_transcriber(512, true);
  QwenTranscriber plain = tiny_transcriber(512, false);
  const std::vector<float> pcm = reference_pcm();
  EXPECT_EQ(fused.transcribe(pcm, twenty_tokens(), nullptr, nullptr).tokens,
            plain.transcribe(pcm, twenty_tokens(), nullptr, nullptr).tokens);
  // Equal tokens alone would not show that two recipes ran. The launch counts do: the plain
  // decoder never launched the fused row-write kernel and did launch the split one.
  EXPECT_EQ(plain.decoder().kernel_slot(DecoderKernel::row_write_split_gqa_sdpa).launches, 0u);
  EXPECT_GT(plain.decoder().kernel_slot(DecoderKernel::split_kv_gqa_sdpa).launches, 0u);
}

TEST(QwenTranscriber, TranscribesWithProfileAndReleasesTheDecoder) {
  QwenTranscriber t = tiny_transcriber();
  const std::vector<float> pcm = reference_pcm();
  QwenTranscriptionProfile profile;
  const QwenTranscription r = t.transcribe(pcm, twenty_tokens(), nullptr, &profile);
  EXPECT_EQ(r.tokens.size(), 20u);
  EXPECT_EQ(r.status, GenerationStatus::token_limit);
  EXPECT_EQ(t.decoder().active_length(), 0);
  EXPECT_GT(profile.features_ms, 0.0);
  EXPECT_GT(profile.encoder_ms, 0.0);
  EXPECT_GT(profile.prefill_ms, 0.0);
  EXPECT_GT(profile.generate_ms, 0.0);
  // The same audio and options give the same tokens again, profiled or not.
  EXPECT_EQ(t.transcribe(pcm, twenty_tokens(), nullptr, nullptr).tokens, r.tokens);
}

TEST(QwenTranscriber, PrefixCacheHitRestoresWithoutRecomputing) {
  QwenTranscriber t = tiny_transcriber();
  const std::vector<float> pcm = reference_pcm();
  const QwenTranscription first = t.transcribe(pcm, twenty_tokens(), nullptr, nullptr);
  // The prefix is the prompt up to the first audio position, 9 ids without a context. The check is
  // an ASSERT because the lines below read the front of the cache.
  ASSERT_EQ(t.decoder().prefix_ids().size(), 9u);
  std::vector<std::uintptr_t> arrays;
  // An array's id tells which array it is and not what it holds. Equal ids after the second call
  // mean that the cache was kept, where a recomputed one would hold equal numbers under new ids.
  for (const LayerCache& c : t.decoder().prefix_cache()) arrays.push_back(c.keys.id());
  // Held, so that no later array can be made at the same address and take its id.
  const mlx::core::array kept = t.decoder().prefix_cache().front().keys;
  const QwenTranscription second = t.transcribe(pcm, twenty_tokens(), nullptr, nullptr);
  EXPECT_EQ(second.tokens, first.tokens);
  std::vector<std::uintptr_t> after;
  for (const LayerCache& c : t.decoder().prefix_cache()) after.push_back(c.keys.id());
  EXPECT_EQ(after, arrays);

  // Another context changes the prefix: it is computed again and replaces the cache.
  QwenTranscriptionOptions other = twenty_tokens();
  other.context = "hi";
  t.transcribe(pcm, other, nullptr, nullptr);
  // "hi" is one token, so the prefix grows from 9 ids to 10.
  EXPECT_EQ(t.decoder().prefix_ids().size(), 10u);
  EXPECT_NE(t.decoder().prefix_cache().front().keys.id(), arrays.front());
}

TEST(QwenTranscriber, CancelGivesCancelledAndTheNextCallWorks) {
  QwenTranscriber t = tiny_transcriber();
  const std::vector<float> pcm = reference_pcm();
  const QwenTranscription uncancelled = t.transcribe(pcm, twenty_tokens(), nullptr, nullptr);
  // The flag is set before the call, so no token may come out at all.
  std::atomic<bool> cancel{true};
  const QwenTranscription cancelled = t.transcribe(pcm, twenty_tokens(), &cancel, nullptr);
  EXPECT_EQ(cancelled.status, GenerationStatus::cancelled);
  EXPECT_TRUE(cancelled.text.empty());
  EXPECT_TRUE(cancelled.tokens.empty());
  EXPECT_EQ(t.decoder().active_length(), 0);

  // Cancelled while it runs: whatever stage it reached, the result says so
  // and the decoder is released.
  cancel = false;
  QwenTranscriptionOptions many = twenty_tokens();
  // The run must outlast the 30 ms of the stopper, so it asks for many tokens. The 32 positions of
  // prompt and audio plus 400 still fit the budget of 512.
  many.max_tokens = 400;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel = true;
  });
  const QwenTranscription midway = t.transcribe(pcm, many, &cancel, nullptr);
  // The join must come before the flag is cleared below; a stopper still running could set it
  // again and cancel the last call.
  stopper.join();
  EXPECT_EQ(midway.status, GenerationStatus::cancelled);
  EXPECT_TRUE(midway.text.empty());
  // Tokens made before the cancel may be returned, so only their number is bounded, while the text
  // must be empty.
  EXPECT_LT(midway.tokens.size(), 400u);
  EXPECT_EQ(t.decoder().active_length(), 0);

  cancel = false;
  EXPECT_EQ(t.transcribe(pcm, twenty_tokens(), &cancel, nullptr).tokens, uncancelled.tokens);
}

// Installs a trace hook for the guard's life.
class TraceHook {
 public:
  // `set_recognition_trace` hands back the hook it replaces. It is kept here and put back by the
  // destructor, so guards nest when they end in reverse order.
  explicit TraceHook(RecognitionTrace trace) : before_(set_recognition_trace(std::move(trace))) {}
  ~TraceHook() { set_recognition_trace(std::move(before_)); }
  // A copy would put the earlier hook back a second time, so copying is ruled out.
  TraceHook(const TraceHook&) = delete;
  TraceHook& operator=(const TraceHook&) = delete;

 private:
  RecognitionTrace before_;
};

// A cancel that lands right after the prefill is scheduled, before anything
// reads its first token: the call returns only once the prefill, and the
// encoder computed with it, are done, so that none of its work runs on beside
// the next call or past the program's exit.
TEST(QwenTranscriber, ACancelRightAfterThePrefillIsScheduledWaitsForIt) {
  QwenTranscriber t = tiny_transcriber();
  const std::vector<float> pcm = reference_pcm();
  std::atomic<bool> cancel{false};
  std::vector<std::string> marks;
  std::vector<mx::array> scheduled;
  QwenTranscription cancelled;
  {
    // The hook refers to locals of this test, so it lives in a block of its own and is gone before
    // they are read or the transcriber is used again.
    const TraceHook hook([&](const char* mark, double) {
      marks.emplace_back(mark);
      if (marks.back() != "prefill_scheduled") return;
      // The prompt's cache, every layer's keys and values: what the prefill computes.
      for (const LayerCache& c : t.decoder().active_cache()) {
        // Copying an MLX array shares its data, so these handles still show the state of the work
        // after the decoder has dropped its cache.
        scheduled.push_back(c.keys);
        scheduled.push_back(c.values);
      }
      cancel = true;
    });
    cancelled = t.transcribe(pcm, twenty_tokens(), &cancel, nullptr);
  }
  // The list ends at the mark where the flag was set: no later stage was reached.
  EXPECT_EQ(marks, (std::vector<std::string>{"start", "features", "encoder_graph", "prefix", "prefill_scheduled"}));
  EXPECT_EQ(cancelled.status, GenerationStatus::cancelled);
  EXPECT_TRUE(cancelled.tokens.empty());
  EXPECT_TRUE(cancelled.text.empty());
  EXPECT_EQ(t.decoder().active_length(), 0);
  // Keys and values make two arrays per layer. Without this check an empty list would pass the
  // loop below unseen.
  ASSERT_EQ(scheduled.size(), 2 * t.decoder().layer_count());
  for (std::size_t i = 0; i < scheduled.size(); ++i) {
    // `is_available` only asks. An `eval` here would wait for the work itself and hide a call that
    // returned too early.
    EXPECT_TRUE(scheduled[i].is_available()) << (i % 2 ? "values" : "keys") << " of layer " << i / 2;
  }
  cancel = false;
  EXPECT_EQ(t.transcribe(pcm, twenty_tokens(), &cancel, nullptr).tokens, reference_tokens());
}

TEST(QwenTranscriber, DecoderBudgetIsCheckedBeforePrefill) {
  // 18 prompt ids and 14 audio embeddings leave 8 of 40 positions: 9 more tokens do not fit.
  QwenTranscriber t = tiny_transcriber(40);
  const std::vector<float> pcm = reference_pcm();
  QwenTranscriptionOptions o;
  // The first token comes out of the prefill, so n tokens need n - 1 further positions. Ten need
  // 32 + 9 = 41 of the 40 and are refused; nine need exactly 40.
  o.max_tokens = 10;
  expect_message([&] { t.transcribe(pcm, o, nullptr, nullptr); }, "transcription exceeds decoder budget");
  // No prefill kernel was launched and no prefix was stored, so the refusal came before any
  // decoder work.
  EXPECT_EQ(t.decoder().kernel_slot(DecoderKernel::qkv_norm_rope_prefill).launches, 0u);
  EXPECT_TRUE(t.decoder().prefix_ids().empty());
  o.max_tokens = 9;
  EXPECT_EQ(t.transcribe(pcm, o, nullptr, nullptr).tokens.size(), 9u);
}

TEST(QwenTranscriber, UnreleasedDecoderFailsOnceThenRecovers) {
  QwenTranscriber t = tiny_transcriber();
  const std::vector<float> pcm = reference_pcm();
  const QwenTranscription good = t.transcribe(pcm, twenty_tokens(), nullptr, nullptr);
  const std::int32_t ids[] = {151644, 8948, 198};
  // Leaves a prefix active in the decoder, as a call that never released it would. The next call
  // must fail but also clear it, so that the one after gives the usual tokens.
  t.decoder().prefill_prefix(ids, 3, {});
  expect_message([&] { t.transcribe(pcm, twenty_tokens(), nullptr, nullptr); }, "transcriber cache was not released");
  EXPECT_EQ(t.decoder().active_length(), 0);
  EXPECT_EQ(t.transcribe(pcm, twenty_tokens(), nullptr, nullptr).tokens, good.tokens);
}

TEST(QwenTranscriber, RefusesBadInputAndOptions) {
  QwenTranscriber t = tiny_transcriber();
  // 160 samples are 10 ms, so this is 100 ms of valid audio. Each row edits a fresh copy, which
  // leaves a single thing wrong.
  std::vector<float> pcm(1600, 0.1f);
  struct Row {
    const char* name;
    std::function<void(std::vector<float>&, QwenTranscriptionOptions&)> edit;
    const char* message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The lengths are one below the shortest input and one above the budget. 1.0000001f rounds to
  // the next float above 1. The NaN sits in the last sample, so a check that stopped early would
  // miss it.
  const std::vector<Row> rows = {
      {"159 samples", [](auto& p, auto&) { p.resize(159); }, "transcription PCM exceeds budget or is shorter than 10ms"},
      {"over the budget", [](auto& p, auto&) { p.resize(480321, 0.0f); },
       "transcription PCM exceeds budget or is shorter than 10ms"},
      {"sample just above 1", [](auto& p, auto&) { p[7] = 1.0000001f; }, "invalid normalized PCM sample"},
      {"infinite sample", [&](auto& p, auto&) { p[0] = -inf; }, "invalid normalized PCM sample"},
      {"NaN sample", [&](auto& p, auto&) { p[1599] = nan; }, "invalid normalized PCM sample"},
      {"4097 tokens", [](auto&, auto& o) { o.max_tokens = 4097; }, "invalid transcription options"},
      {"4097-gram", [](auto&, auto& o) { o.no_repeat_ngram = 4097; }, "invalid transcription options"},
      {"NaN temperature", [&](auto&, auto& o) { o.temperature = nan; }, "invalid transcription options"},
      {"negative temperature", [](auto&, auto& o) { o.temperature = -0.5f; }, "invalid transcription options"},
      {"penalty below 1", [](auto&, auto& o) { o.repetition_penalty = 0.99f; }, "invalid transcription options"},
      {"NaN penalty", [&](auto&, auto& o) { o.repetition_penalty = nan; }, "invalid transcription options"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<float> p = pcm;
    QwenTranscriptionOptions o;
    o.max_tokens = 2;
    row.edit(p, o);
    expect_message([&] { t.transcribe(p, o, nullptr, nullptr); }, row.message);
    EXPECT_EQ(t.decoder().active_length(), 0);
  }
  // Both ends of the sample range are accepted, and exactly 160 samples make one frame.
  std::vector<float> edge(160, 1.0f);
  edge[3] = -1.0f;
  QwenTranscriptionOptions o;
  o.max_tokens = 3;
  const QwenTranscription r = t.transcribe(edge, o, nullptr, nullptr);
  EXPECT_EQ(r.tokens.size(), 3u);
  // Zero tokens is a valid request: the result is empty and ends at the token limit, with no
  // error.
  o.max_tokens = 0;
  const QwenTranscription none = t.transcribe(edge, o, nullptr, nullptr);
  EXPECT_TRUE(none.tokens.empty());
  EXPECT_TRUE(none.text.empty());
  EXPECT_EQ(none.status, GenerationStatus::token_limit);

  // 159 samples is below the shortest input a call accepts, and 4097 tokens is one past the
  // largest `max_tokens` allowed above.
  for (auto budgets : {std::pair<std::uint64_t, std::uint64_t>{159, 10}, {19200001, 10}, {480320, 0}, {480320, 4097}}) {
    expect_message([&] { QwenTranscriber(testing::asr_folder(), tiny_dims(), budgets.first, budgets.second); },
                   "invalid transcription budget");
  }
}

// A damaged, cut or missing weights file ends the load with an error that names it; an
// empty vocabulary is refused before the decoder is built.
TEST(QwenTranscriber, AFolderThatCannotLoadIsNamedInTheError) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("asr-damaged-" + std::to_string(::getpid()));
  const std::string weights = (folder / "model.safetensors").string();
  struct Row {
    const char* name;
    std::function<void()> damage;
    // Part of the message is enough, since the same row need not fix the rest of the wording.
    std::string names;  // a text the error must hold
  };
  const Row rows[] = {
      {"weights cut in half", [&] { fs::resize_file(weights, fs::file_size(weights) / 2); }, weights},
      {"weights replaced by text", [&] { std::ofstream(weights) << "garbage"; }, weights},
      {"weights missing", [&] { fs::remove(weights); }, weights},
      {"empty vocabulary", [&] { std::ofstream(folder / "vocab.json") << "{}"; },
       (folder / "vocab.json").string() + " does not cover the model's token ids"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The folder is built anew for each row, so the damage of one row does not reach the next.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(testing::asr_folder())) {
      fs::copy(entry.path(), folder / entry.path().filename());
    }
    row.damage();
    try {
      QwenTranscriber(folder.string(), tiny_dims(), 480320, 512);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(row.names), std::string::npos) << e.what();
    }
  }
  fs::remove_all(folder);
}

TEST(QwenTranscriber, GeneralPathsRunWithTheirOwnOptions) {
  QwenTranscriber t = tiny_transcriber();
  const std::vector<float> pcm = reference_pcm();
  struct Row {
    const char* name;
    float penalty;
    std::uint64_t ngram;
    float temperature;
  };
  // Each row moves one option away from the defaults of 1.05, 0 and 0. Only the number of tokens
  // is compared, as there is no reference for these settings.
  for (const Row& row : {Row{"greedy without penalty", 1.0f, 0, 0.0f}, Row{"n-gram ban", 1.05f, 1, 0.0f},
                         Row{"sampling", 1.05f, 0, 0.7f}}) {
    SCOPED_TRACE(row.name);
    QwenTranscriptionOptions o;
    o.max_tokens = 6;
    o.repetition_penalty = row.penalty;
    o.no_repeat_ngram = row.ngram;
    o.temperature = row.temperature;
    const QwenTranscription r = t.transcribe(pcm, o, nullptr, nullptr);
    EXPECT_EQ(r.tokens.size(), 6u);
    if (row.ngram == 1) {
      // Every id may appear once.
      std::vector<std::int32_t> sorted = r.tokens;
      std::sort(sorted.begin(), sorted.end());
      // After sorting, equal ids stand side by side, so finding no equal neighbours means that no
      // id was repeated.
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
    EXPECT_EQ(t.decoder().active_length(), 0);
  }
}

TEST(QwenTranscriber, SuffixCacheFollowsTheLanguage) {
  QwenTranscriber t = tiny_transcriber();
  const std::vector<float> pcm = reference_pcm();
  QwenTranscriptionOptions o;
  o.max_tokens = 2;
  t.transcribe(pcm, o, nullptr, nullptr);
  // These nine ids follow the audio in the prompt; with the nine of the prefix they make its 18
  // ids. 263 and 265 spell "language en", and both go when the language is reset.
  const std::vector<std::int32_t> english = {151670, 151645, 198, 151644, 77091, 198, 263, 265, 151704};
  EXPECT_EQ(t.suffix_ids(), english);
  o.language = std::string("de");
  t.transcribe(pcm, o, nullptr, nullptr);
  EXPECT_NE(t.suffix_ids(), english);
  o.language.reset();
  t.transcribe(pcm, o, nullptr, nullptr);
  EXPECT_EQ(t.suffix_ids(), (std::vector<std::int32_t>{151670, 151645, 198, 151644, 77091, 198, 151704}));
}

TEST(RecognizedText, TakesWhatFollowsTheMarkerTrimmed) {
  struct Row {
    const char* name;
    std::string decoded;
    std::string text;
  };
  // The escaped bytes are U+2028 and U+0085 in the white space row, and U+00A0 and U+3000 in the
  // last one. Only the first marker cuts; a second one stays in the text.
  const std::vector<Row> rows = {
      {"no marker keeps it all", "  hello there\n", "hello there"},
      {"text after the first marker", "language English<asr_text> hi <asr_text>x", "hi <asr_text>x"},
      {"only white space", " \t\r\n\xE2\x80\xA8\xC2\x85", ""},
      {"inner line breaks stay", "<asr_text>\na\nb\n", "a\nb"},
      {"no-break spaces trimmed", "\xC2\xA0ok\xE3\x80\x80", "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(recognized_text(row.decoded), row.text);
  }
  // The byte FF never occurs in UTF-8. It is refused here, whereas the tokenizer's decode puts a
  // replacement character for broken bytes.
  expect_message([] { recognized_text("<asr_text>\xFF"); }, "invalid transcript UTF-8");
}

}  // namespace
}  // namespace quorin
