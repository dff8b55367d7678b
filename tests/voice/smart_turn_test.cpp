// The end-of-turn features against an independent NumPy implementation, the model
// on the real ONNX Runtime with tiny written models, and the worker's queue rules.
#include "voice/detect/smart_turn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace {

// Tests the end-of-turn detector from the inside out: features from PCM, the model's score, the
// audio statistics, and the worker that scores blocks on its own thread. Expected features and
// scores are read from fixture files. In the worker tests samples go into a ring, a snapshot
// becomes a pooled block, submit() returns a ticket, and the result is polled under that same
// ticket. The worker holds one request at a time, so a result has to be awaited before the next
// submission. Refusals are mostly compared by message, through error_of().
std::string fixture(const std::string& name) { return std::string(QUORIN_BINARY_DIR) + "/fixtures/voice/" + name; }

std::vector<float> read_floats(const std::string& name) {
  // Opened at its end so that tellg() gives the size in bytes; the seek back to 0 has to come
  // before the read.
  std::ifstream in(fixture(name), std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(in.tellg());
  std::vector<float> out(size / 4);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  return out;
}

double reference_score(const char* name) {
  std::ifstream in(fixture("smart_turn_reference.json"));
  return nlohmann::json::parse(in).at(name).get<double>();
}

// An empty string means that nothing was thrown. Exceptions not derived from std::exception pass
// through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SmartTurnFeatures, MatchTheNumpyReference) {
  // One object computes both signals, so anything left over from the first would show up in the
  // second.
  SmartTurnFeatures features;
  for (const char* name : {"short", "long"}) {
    const std::vector<float> x = read_floats(std::string("signal_") + name + ".f32");
    const std::vector<float> want = read_floats(std::string("features_") + name + ".f32");
    ASSERT_EQ(want.size(), 80u * 800u);
    const float* got = features.compute(x.data(), x.size());
    double worst = 0;
    // The subtraction is done in double, so float rounding of the difference does not blur a limit
    // as small as 1e-6.
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
    EXPECT_LE(worst, 1e-6) << name;
  }
}

TEST(SmartTurnFeatures, SilenceAndTheUsedWindow) {
  SmartTurnFeatures features;
  std::vector<float> silence(32000, 0.0f);
  const float* f = features.compute(silence.data(), silence.size());
  for (std::size_t i = 0; i < 80 * 800; ++i) ASSERT_EQ(f[i], -1.5f) << i;
  // No audio at all is valid when the length is 0, and gives the same value as silence. The null
  // pointer is refused further down, where the length is 5.
  features.compute(nullptr, 0);
  EXPECT_EQ(features.features()[12345], -1.5f);

  // Only the last 8 s are read: a bad sample in the first 2 s of 10 s is never seen.
  std::vector<float> ten(160000, 0.01f);
  // At 16 samples per millisecond, 160,000 samples are 10 s and the last 8 s start at index
  // 32,000. The out-of-range 3.0 at index 100 is therefore skipped, while the NaN at index 32,000
  // sits on the first sample that is read.
  ten[100] = 3.0f;
  EXPECT_NO_THROW(features.compute(ten.data(), ten.size()));
  ten[32000] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(error_of([&] { features.compute(ten.data(), ten.size()); }), "SmartTurn PCM must be finite and normalized");
  EXPECT_EQ(error_of([&] { features.compute(nullptr, 5); }), "Invalid SmartTurn PCM extent");
  // 16,000 * 1200 is 19,200,000, so this is one sample more than 20 minutes. It is refused for its
  // length even though only the last 8 s would be used.
  std::vector<float> huge(19200001, 0.0f);
  EXPECT_EQ(error_of([&] { features.compute(huge.data(), huge.size()); }), "Invalid SmartTurn PCM extent");
}

TEST(SmartTurnModel, ScoresThroughTheRuntimeAtApi24) {
  const std::vector<float> x = read_floats("signal_short.f32");
  for (const char* model : {"smart_turn.onnx", "smart_turn_dynamic.onnx"}) {
    SmartTurnModel m(fixture(model), 2);
    // The null pointer means that no cancel flag is given. The score is optional because a
    // cancelled run has none to return.
    const std::optional<float> p = m.score(x.data(), x.size(), nullptr);
    ASSERT_TRUE(p) << model;
    EXPECT_NEAR(*p, reference_score("short"), 2e-5) << model;
    // The bound buffers are reused: a second, different window scores its own audio.
    const std::vector<float> y = read_floats("signal_long.f32");
    EXPECT_NEAR(*m.score(y.data(), y.size(), nullptr), reference_score("long"), 2e-5) << model;
  }
  // The session's score function over a pooled block.
  const SmartTurnScore score = make_smart_turn_score(std::make_shared<SmartTurnModel>(fixture("smart_turn.onnx"), 2));
  audio::PcmRingBuffer ring(x.size());
  ring.append(x.data(), x.size());
  // One slot of exactly the signal's length, so the snapshot from 0 to x.size() fills the block
  // completely.
  audio::AudioBufferPool pool(1, x.size());
  const auto block = pool.snapshot(ring, 0, nullptr, 0, static_cast<double>(x.size()));
  ASSERT_TRUE(block);
  EXPECT_NEAR(*score(*block, nullptr), reference_score("short"), 2e-5);

  SmartTurnModel m(fixture("smart_turn.onnx"), 1);
  std::atomic<bool> cancel{true};
  // The flag is already set before the call, so the result is empty although model and audio are
  // both good. Cancelling is not reported as an error.
  EXPECT_FALSE(m.score(x.data(), x.size(), &cancel));
}

// Every row must fail while the model is being constructed, before any audio is scored, so a model
// that does not fit is found at load time. The rows with a bad thread count use the valid model
// file, which leaves the count as the only possible cause.
TEST(SmartTurnModel, RefusesModelsOfAnotherShape) {
  struct Case {
    const char* name;
    std::string path;
    int threads;
    const char* error;
  } cases[] = {
      {"no threads", fixture("smart_turn.onnx"), 0, "Invalid SmartTurn model/thread configuration"},
      {"too many threads", fixture("smart_turn.onnx"), 65, "Invalid SmartTurn model/thread configuration"},
      {"empty path", "", 2, "Invalid SmartTurn model/thread configuration"},
      {"two outputs", fixture("two_outputs.onnx"), 2, "SmartTurn requires one model input/output"},
      {"input name", fixture("wrong_input_name.onnx"), 2, "Unexpected SmartTurn model tensor name"},
      {"output name", fixture("wrong_output_name.onnx"), 2, "Unexpected SmartTurn model tensor name"},
      {"sequence output", fixture("sequence_output.onnx"), 2, "SmartTurn tensor type required"},
      {"double input", fixture("input_type.onnx"), 2, "Unexpected SmartTurn tensor type/rank"},
      {"rank-2 input", fixture("input_rank.onnx"), 2, "Unexpected SmartTurn tensor type/rank"},
      {"400 frames", fixture("input_dims.onnx"), 2, "Unexpected SmartTurn tensor dimensions"},
      {"rank-3 output", fixture("output_dims.onnx"), 2, "Unexpected SmartTurn tensor type/rank"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { SmartTurnModel m(c.path, c.threads); }), c.error) << c.name;
  }
  // A missing file fails with the runtime's own message.
  EXPECT_NE(error_of([&] { SmartTurnModel m(fixture("no_such_model.onnx"), 2); }), "");
}

TEST(SmartTurnModel, ProbabilityBounds) {
  std::vector<float> x(16000, 0.1f);
  SmartTurnModel one(fixture("output_exactly_one.onnx"), 1);
  // The upper bound is inclusive: exactly 1.0 is a valid probability. Anything above it is an
  // error and is not cut down to 1.
  EXPECT_EQ(one.score(x.data(), x.size(), nullptr), 1.0f);
  SmartTurnModel over(fixture("output_over_one.onnx"), 1);
  EXPECT_EQ(error_of([&] { over.score(x.data(), x.size(), nullptr); }), "Invalid SmartTurn probability");
}

TEST(SmartTurnAudioStats, MeasuresVoiceAndTail) {
  std::vector<float> x(6400, 0.0f);
  // A block is 320 samples or 20 ms, so 1600 loud samples make 100 ms of voice within 400 ms. Over
  // the whole input the RMS is sqrt(0.01 * 1600 / 6400) = 0.05, while the tail is pure silence and
  // measures 0.
  for (std::size_t i = 0; i < 1600; ++i) x[i] = (i % 2 ? 0.1f : -0.1f);  // 5 loud blocks
  const SmartTurnAudioStats s = smart_turn_audio_stats(x.data(), x.size());
  EXPECT_EQ(s.samples, 6400u);
  EXPECT_EQ(s.voiced_ms, 100.0);
  EXPECT_EQ(s.duration_ms, 400.0);
  EXPECT_NEAR(s.rms, std::sqrt(0.01 * 1600 / 6400), 1e-7);
  EXPECT_EQ(s.tail_rms, 0.0);
  // RMS 0.012 exactly is voiced; a trailing partial block never counts.
  std::vector<float> edge(330, 0.012f);
  EXPECT_EQ(smart_turn_audio_stats(edge.data(), edge.size()).voiced_ms, 20.0);
  // Empty input must give zeros and not a division by a sample count of 0.
  const SmartTurnAudioStats empty = smart_turn_audio_stats(nullptr, 0);
  EXPECT_EQ(empty.rms, 0.0);
  EXPECT_EQ(empty.duration_ms, 0.0);
  // One sample more than the 130,400 that the queue test submits successfully.
  std::vector<float> big(130401, 0.0f);
  EXPECT_EQ(error_of([&] { smart_turn_audio_stats(big.data(), big.size()); }), "Invalid SmartTurn metadata audio");
  edge[3] = 1.5f;
  EXPECT_EQ(error_of([&] { smart_turn_audio_stats(edge.data(), edge.size()); }), "Invalid normalized SmartTurn PCM");
}

// A worker driven on a real runner thread with a clock the test sets.
class WorkerHarness {
 public:
  // Members are built in declaration order, so clock_ exists before the worker whose clock reads
  // it, and runner_ comes last, when everything its thread uses is ready. An empty score function
  // is allowed here because run() is given true.
  explicit WorkerHarness(SmartTurnScore score = {}, std::function<void()> notify = {})
      : pool_(4, 140000), ring_(200000), worker_([this] { return clock_.load(); }) {
    runner_ = std::async(std::launch::async, [this, score, notify] { worker_.run(score, true, notify); });
  }
  ~WorkerHarness() {
    // The order matters: close() is what lets run() return, so waiting first would block forever.
    // wait() also does not rethrow, so a runner's exception cannot leave the destructor.
    worker_.close();
    runner_.wait();
  }

  audio::AudioBlock block(const std::vector<float>& samples) {
    // Positions in the ring keep counting up, so the range from the old end to the new end covers
    // exactly the samples just appended. Ring and pool both have room for more than 130,401
    // samples, which leaves it to the worker to refuse an oversized block.
    const std::uint64_t from = ring_.written();
    ring_.append(samples.data(), samples.size());
    return *pool_.snapshot(ring_, 0, nullptr, static_cast<double>(from), static_cast<double>(ring_.written()));
  }
  SmartTurnResult wait_result() {
    // Polls for about two seconds, then records a failure and returns an empty result, so a stuck
    // worker fails the test instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
      if (auto r = worker_.take_result()) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no result";
    return {};
  }
  void wait_idle_runner() {
    for (int i = 0; i < 2000 && worker_.state() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  audio::AudioBufferPool pool_;
  audio::PcmRingBuffer ring_;
  // In seconds, whereas warm-up budgets are in milliseconds. Atomic because the test writes it
  // while the runner thread may be reading it.
  std::atomic<double> clock_{1000.0};
  SmartTurnWorker worker_;
  std::future<void> runner_;
};

std::vector<float> voiced_then_quiet(double voiced_ms, double quiet_ms, float level, float tail) {
  // 16 samples per millisecond: 100 ms of voice and 300 ms of quiet give 6400 samples, the first
  // 1600 of them loud. Alternating signs make the RMS of the loud part equal to level.
  std::vector<float> out(static_cast<std::size_t>((voiced_ms + quiet_ms) * 16), tail);
  for (std::size_t i = 0; i < static_cast<std::size_t>(voiced_ms * 16); ++i) out[i] = (i % 2 ? level : -level);
  return out;
}

// The rows show what the fallback weighs. 100 ms of voice scores low even with a long quiet end,
// 300 ms followed by quiet scores high, and 400 ms without a quiet end is low again. Each result
// is flagged as heuristic so that it can be told from a model's score.
TEST(SmartTurnWorker, HeuristicWithoutAScoreFunction) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    double probability;
  } cases[] = {
      {"100 ms of voice", voiced_then_quiet(100, 300, 0.1f, 0.0f), 0.08},
      {"300 ms of voice then a quiet 200 ms", voiced_then_quiet(300, 200, 0.1f, 0.0f), 0.92},
      {"voice to the end", voiced_then_quiet(400, 0, 0.1f, 0.0f), 0.18},
  };
  WorkerHarness h;
  for (const auto& c : cases) {
    const std::uint64_t ticket = h.worker_.submit(h.block(c.samples));
    ASSERT_NE(ticket, 0u) << c.name;
    const SmartTurnResult r = h.wait_result();
    EXPECT_EQ(r.ticket, ticket) << c.name;
    EXPECT_EQ(r.status, 0u) << c.name;
    EXPECT_TRUE(r.heuristic) << c.name;
    EXPECT_DOUBLE_EQ(r.probability, c.probability) << c.name;
  }
}

// Status 0 carries a score, 1 means there was none, and 2 is a failure with its message.
// Exceptions have to be caught on the runner thread and turned into results, or the waiting side
// would never get an answer. With a score function present, a failure does not fall back to the
// heuristic.
TEST(SmartTurnWorker, ScoreFunctionOutcomes) {
  struct Case {
    const char* name;
    SmartTurnScore score;
    std::uint32_t status;
    double probability;
    const char* message;
  } cases[] = {
      {"scored", [](const audio::AudioBlock&, const std::atomic<bool>*) { return std::optional<float>(0.75f); }, 0,
       0.75, ""},
      {"no score", [](const audio::AudioBlock&, const std::atomic<bool>*) { return std::optional<float>(); }, 1, 0,
       ""},
      {"above one", [](const audio::AudioBlock&, const std::atomic<bool>*) { return std::optional<float>(1.5f); }, 2,
       0, "Invalid SmartTurn probability"},
      {"standard failure",
       [](const audio::AudioBlock&, const std::atomic<bool>*) -> std::optional<float> {
         throw std::runtime_error("model broke");
       },
       2, 0, "model broke"},
      {"foreign failure",
       [](const audio::AudioBlock&, const std::atomic<bool>*) -> std::optional<float> { throw 7; }, 2, 0,
       "Unknown SmartTurn failure"},
  };
  for (const auto& c : cases) {
    // A new harness for each row, because the score function is handed to run() once, when the
    // runner starts.
    WorkerHarness h(c.score);
    const std::uint64_t ticket = h.worker_.submit(h.block(std::vector<float>(3200, 0.05f)));
    const SmartTurnResult r = h.wait_result();
    EXPECT_EQ(r.ticket, ticket) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_DOUBLE_EQ(r.probability, c.probability) << c.name;
    EXPECT_STREQ(r.message, c.message) << c.name;
    EXPECT_FALSE(r.heuristic) << c.name;
    // 3200 samples at a steady 0.05 are 10 blocks of 20 ms, all of them voiced.
    if (c.status == 0) EXPECT_EQ(r.stats.voiced_ms, 200.0) << c.name;  // stats of the scored block
  }
}

TEST(SmartTurnWorker, QueueRules) {
  // Holds the score function inside its call, so the first request stays in flight while the
  // refusals below are checked. It has to be released before the harness goes away, since its
  // destructor waits for the runner.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> calls{0};
  WorkerHarness h([&](const audio::AudioBlock&, const std::atomic<bool>*) {
    ++calls;
    gate.wait();
    return std::optional<float>(0.5f);
  });
  // Neither refused block uses up a ticket: the first accepted request still gets number 1.
  EXPECT_EQ(error_of([&] { h.worker_.submit(h.block(std::vector<float>(130401, 0.0f))); }),
            "Invalid SmartTurn audio budget");
  EXPECT_EQ(error_of([&] { h.worker_.submit(audio::AudioBlock{}); }), "Invalid SmartTurn audio budget");
  const std::uint64_t first = h.worker_.submit(h.block(std::vector<float>(130400, 0.0f)));
  EXPECT_EQ(first, 1u);
  // Being busy is an ordinary answer, ticket 0, and not an exception. Block size errors throw.
  EXPECT_EQ(h.worker_.submit(h.block(std::vector<float>(320, 0.0f))), 0u);  // one in flight
  EXPECT_FALSE(h.worker_.cancel(first + 1));
  // A negative budget throws even while a request is running, whereas a valid budget in the same
  // state just returns false.
  EXPECT_EQ(error_of([&] { h.worker_.warm(-1); }), "Invalid SmartTurn idle budget");
  EXPECT_FALSE(h.worker_.warm(40));  // not idle
  // Cancelling the running request: the runner ends it itself, with no score.
  while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(h.worker_.cancel(first));
  // Released only after the cancel. The function then returns 0.5, yet the result has status 1 and
  // probability 0, so a score that arrives after the cancel is thrown away.
  release.set_value();
  SmartTurnResult r = h.wait_result();
  EXPECT_EQ(r.ticket, first);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.probability, 0.0);
  EXPECT_EQ(calls.load(), 1);
}

TEST(SmartTurnWorker, CancelBeforeTheRunnerTakesTheRequest) {
  SmartTurnWorker worker;  // no runner yet
  audio::AudioBufferPool pool(2, 1000);
  audio::PcmRingBuffer ring(1000);
  std::vector<float> s(320, 0.1f);
  ring.append(s.data(), s.size());
  const std::uint64_t ticket = worker.submit(*pool.snapshot(ring, 0, nullptr, 0, 320));
  EXPECT_TRUE(worker.cancel(ticket));
  // With no runner, the cancel itself must leave the result behind, so it can be taken at once
  // without polling.
  const auto r = worker.take_result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1u);
  EXPECT_EQ(r->ticket, ticket);
  EXPECT_EQ(worker.state(), 0u);
  // The pool slot went back with the cancel: both slots can be held again.
  EXPECT_TRUE(pool.snapshot(ring, 0, nullptr, 0, 320));
  EXPECT_TRUE(pool.snapshot(ring, 0, nullptr, 0, 320));
  worker.close();
  // After close() new work is turned down by return value, ticket 0 or false, and does not throw.
  EXPECT_EQ(worker.submit(*pool.snapshot(ring, 0, nullptr, 0, 320)), 0u);
  EXPECT_FALSE(worker.warm(0));
}

TEST(SmartTurnWorker, RunnerClaimAndProcessor) {
  SmartTurnWorker worker;
  // Neither a score function nor leave to go without one. The call fails before claiming the
  // worker, which is why the runner on the next line can still take it.
  EXPECT_EQ(error_of([&] { worker.run({}, false, {}); }), "Missing SmartTurn processor");
  auto runner = std::async(std::launch::async, [&] { worker.run({}, true, {}); });
  // The second runner is refused once the first has claimed the worker.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(error_of([&] { worker.run({}, true, {}); }), "SmartTurn runner already claimed");
  worker.close();
  // get() rethrows whatever ended the runner, so a failure on that thread also fails this test.
  runner.get();
}

TEST(SmartTurnWorker, WarmUpNeedsItsIdleBudget) {
  std::atomic<int> warmed{0};
  WorkerHarness h([](const audio::AudioBlock&, const std::atomic<bool>*) { return std::optional<float>(0.4f); },
                  [&] { ++warmed; });
  // Returns how many warm-ups ran, not whether the request was accepted, since warm() returns true
  // in both cases. An expected 0 waits through the whole loop, and the extra 5 ms would catch a
  // second warm-up.
  const auto warm_and_settle = [&](double budget) {
    const int before = warmed.load();
    EXPECT_TRUE(h.worker_.warm(budget));
    for (int i = 0; i < 200 && warmed.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return warmed.load() - before;
  };
  // The first request after the runner starts warms at once.
  EXPECT_EQ(warm_and_settle(40), 1);
  // A score is activity: 50 ms after it a 40 ms budget has passed, a 0 budget (100 ms) has not.
  h.worker_.submit(h.block(std::vector<float>(320, 0.0f)));
  h.wait_result();
  h.clock_ = h.clock_.load() + 0.05;
  EXPECT_EQ(warm_and_settle(0), 0);
  EXPECT_EQ(warm_and_settle(40), 1);
  // A warm-up counts as activity too. By now 149 ms have passed since the score but only 99 ms
  // since the last warm-up, so the 100 ms budget is not yet used up. Another 2 ms bring it to 101,
  // and the next request warms.
  h.clock_ = h.clock_.load() + 0.099;
  EXPECT_EQ(warm_and_settle(0), 0);
  h.clock_ = h.clock_.load() + 0.002;
  EXPECT_EQ(warm_and_settle(0), 1);
}

}  // namespace
}  // namespace quorin
