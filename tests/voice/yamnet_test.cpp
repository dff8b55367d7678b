// The sound-event classifier's class map, events and evaluation, the model on the
// real LiteRT with the tiny written model, and the worker's gates and results.
#include "voice/sound/yamnet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorin::yamnet {
namespace {

// 521 names with the by-name events' classes at fixed places.
std::vector<std::string> names() {
  // The filler names give each of the kClasses positions its own text, so a lookup by name can
  // only land on a class that the table below puts there.
  std::vector<std::string> n;
  for (std::size_t i = 0; i < kClasses; ++i) n.push_back("Class " + std::to_string(i));
  // Later tests use these positions as bare numbers (62 for the snap, 70 for the bark, 35 and 396
  // for the whistle), so moving an entry here means changing those expectations too.
  const std::pair<std::size_t, const char*> named[] = {
      {0, "Speech"},   {132, "Music"},    {70, "Bark"},     {76, "Meow"},  {35, "Whistling"},
      {396, "Whistle"}, {62, "Finger snapping"}, {63, "Clapping"}, {66, "Applause"},
      {54, "Burping, eructation"}, {55, "Fart"}, {390, "Siren"}};
  for (const auto& [i, name] : named) n[i] = name;
  return n;
}

// Writes a class map of the given number of rows and returns its path. The stream is closed when
// the function returns, so the text is on disk before a caller opens it. An existing file of the
// same name is overwritten.
std::filesystem::path write_map(const std::string& name, std::size_t rows, bool broken_row = false) {
  const auto path = std::filesystem::temp_directory_path() / name;
  // Binary mode keeps the line ends as written on every platform: the header ends in a bare
  // newline, the rows in a carriage return and newline, and the loader has to take both.
  std::ofstream out(path, std::ios::binary);
  out << "index,mid,display_name\n";
  const auto n = names();
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string shown = i < n.size() ? n[i] : "Extra";
    if (broken_row && i == 3) {
      out << "3 only one comma\n";
      continue;
    }
    out << i << ",/m/" << i << ",\"" << shown << "\"\r\n";
    if (i == 10) out << "\r\n";  // blank lines are skipped
  }
  return path;
}

// Turns a thrown std::exception into its message, so a test can compare the exact text. Anything
// thrown that isn't a std::exception passes through and fails the calling test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(YamnetClassMap, ReadsNamesAndRefusesBadFiles) {
  const auto good = load_class_map(write_map("quorin_map_good.csv", 521));
  ASSERT_EQ(good.size(), 521u);
  EXPECT_EQ(good[54], "Burping, eructation");  // the comma inside the quoted name stays
  EXPECT_EQ(good[0], "Speech");
  // All the files are written while this table is built, before the first one is loaded, so each
  // case needs a file name of its own.
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* error;
  } cases[] = {
      {"520 rows", write_map("quorin_map_short.csv", 520), "incomplete class map"},
      {"522 rows", write_map("quorin_map_long.csv", 522), "oversized class map"},
      {"a row with one comma", write_map("quorin_map_broken.csv", 521, true), "invalid class map row"},
      {"missing file", std::filesystem::temp_directory_path() / "quorin_no_map.csv", "cannot open class map"},
      {"no path", std::filesystem::path(), "missing class map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { load_class_map(c.path); }), c.error) << c.name;
}

TEST(YamnetLabels, EventsResolveByIndexAndName) {
  Labels labels(names());
  // Matching ignores case and surrounding spaces, and an unknown name is skipped. An event left
  // with no class at all is dropped, so three go in and two come out, and "last" moves up to
  // position 1.
  labels.set_events({{"finger_snap", {std::string("  FINGER SNAPPING "), std::string("no such sound")}},
                     {"gone", {std::string("nothing known")}},
                     {"last", {-1.0, 520.0, 3.9}}});
  ASSERT_EQ(labels.events.size(), 2u);
  EXPECT_EQ(labels.events[0].classes, std::vector<std::size_t>{62});
  // Of -1.0, 520.0 and 3.9, the negative index is skipped, 520 is kept and 3.9 is cut to 3. The
  // classes stay in the order given, not sorted.
  EXPECT_EQ(labels.events[1].classes, (std::vector<std::size_t>{520, 3}));
  // This is a position in events, not the class index 62.
  EXPECT_EQ(labels.finger_snap_event, 0u);
  // 521 is one past the last class. Unlike a negative index, which is skipped, it makes set_events
  // throw.
  EXPECT_EQ(error_of([&] { labels.set_events({{"x", {521.0}}}); }), "class index");
  EXPECT_EQ(error_of([&] { labels.set_events({{"x", {NAN}}}); }), "nonfinite class index");
  EXPECT_EQ(error_of([&] { labels.set_events({{"x", {1.0}}, {"x", {2.0}}}); }), "duplicate event name");
  EXPECT_EQ(labels.events.size(), 2u);  // a refused list leaves the events as they were
  EXPECT_EQ(error_of([] { Labels short_list(std::vector<std::string>(520)); }), "expected 521 class names");

  std::vector<float> scores(kClasses, 0.1f);
  scores[7] = 0.8f;
  scores[3] = 0.8f;  // a tie ranks the lower index first
  scores[520] = 0.12345f;
  labels.evaluate(scores.data(), scores.size(), 3);
  ASSERT_EQ(labels.top.size(), 3u);
  EXPECT_EQ(labels.top[0].index, 3u);
  EXPECT_EQ(labels.top[1].index, 7u);
  EXPECT_EQ(labels.top[2].index, 520u);
  // Ranked scores are rounded to three decimals: 0.12345 becomes 0.123.
  EXPECT_DOUBLE_EQ(labels.top[2].score, 0.123);
  // An event takes the highest score among its classes. This one covers 520 (0.12345) and 3 (0.8),
  // so it gets 0.8, neither their sum nor their mean.
  EXPECT_FLOAT_EQ(labels.event_scores[1], 0.8f);
  scores[9] = NAN;
  EXPECT_EQ(error_of([&] { labels.evaluate(scores.data(), scores.size(), 8); }), "nonfinite score");
  // The NaN is still at index 9, inside these 520 scores, so this message also shows that the
  // count is checked before the values.
  EXPECT_EQ(error_of([&] { labels.evaluate(scores.data(), 520, 8); }), "expected 521 scores");
}

TEST(YamnetConfig, DefaultEventsAndThresholds) {
  const Config c = default_config(names());
  const std::vector<std::pair<std::string, double>> want = {
      {"laugh", 0.3},  {"scream", 0.3}, {"sigh", 0.1},  {"hmm", 0.15},  {"wow", 0.12},   {"growl", 0.15},
      {"whistle", 0.55}, {"snap", 0.5}, {"clap", 0.5},  {"burp", 0.5},  {"fart", 0.5},   {"bark", 0.65},
      {"meow", 0.65},  {"siren", 0.85}, {"music", 0.5}, {"speech", 0.5}};
  ASSERT_EQ(c.events.size(), want.size());
  // events and event_thresholds are parallel lists, so one index has to name the same event in
  // both. The order of the table above is therefore part of what is checked.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(c.events[i].name, want[i].first) << i;
    EXPECT_EQ(c.event_thresholds[i], want[i].second) << want[i].first;
  }
  EXPECT_EQ(c.events[6].classes, (std::vector<std::size_t>{35, 396}));
  EXPECT_FALSE(c.finger_snap_threshold);  // so the transient re-check stays off
  Config changed = c;
  EXPECT_EQ(error_of([&] { changed.set_thresholds({{"bark", INFINITY}}); }), "nonfinite sound threshold");
}

TEST(YamnetTransientWindow, FindsOneClick) {
  std::vector<float> x(15600, 0.001f);
  x[9000] = 0.05f;
  const View w = transient_window(x.data(), x.size());
  ASSERT_EQ(w.count, 6400u);
  // The view points into x itself and starts 1,280 samples before the peak: 9000 - 1280 = 7720,
  // running to 14,120. It is valid only as long as x is.
  EXPECT_EQ(w.data, x.data() + 9000 - 1280);
  EXPECT_EQ(transient_window(x.data(), 6399).count, 0u);
  // Every sample here is as loud as the click above, but none stands out from the rest, so no
  // window is returned.
  std::vector<float> steady(15600, 0.05f);
  EXPECT_EQ(transient_window(steady.data(), steady.size()).count, 0u);
  EXPECT_EQ(error_of([] { transient_window(nullptr, 7000); }), "invalid waveform");
}

// The model and the expected scores beside it (same path plus ".expected.json") are read from the
// build directory, so they must exist there before these tests run.
std::string tflite() { return std::string(QUORIN_BINARY_DIR) + "/fixtures/litert/sound_events.tflite"; }

TEST(YamnetEngine, RunsTheWrittenModelOnLiteRt) {
  Engine engine(tflite());
  std::ifstream in(tflite() + ".expected.json");
  const auto want = nlohmann::json::parse(in).at("scores").get<std::vector<double>>();
  // 400 extra samples in front: only the last 15,600 are read.
  std::vector<float> x(16000, 9.0f);
  // A repeating ramp from -1 to 1 over 97 samples: i = 0 gives -1, i = 48 gives 0, i = 96 gives 1.
  // The expected scores hold for this waveform, so the two must change together.
  for (int i = 0; i < 15600; ++i) x[400 + i] = static_cast<float>(i % 97 - 48) / 48.0f;
  const View scores = engine.infer({x.data(), x.size()});
  // An assertion rather than an expectation, because the loop below reads kClasses scores through
  // the view.
  ASSERT_EQ(scores.count, kClasses);
  for (std::size_t i = 0; i < kClasses; ++i) ASSERT_NEAR(scores.data[i], want[i], 1e-5) << i;
  EXPECT_EQ(error_of([] { Engine e(""); }), "missing YAMNet model");
  EXPECT_EQ(error_of([] { Engine e("/nonexistent/model.tflite"); }),
            "/nonexistent/model.tflite cannot be read as a sound-event model");
  EXPECT_EQ(error_of([&] { engine.infer({nullptr, 5}); }), "invalid waveform");
}

TEST(YamnetEngine, TheSessionFactoryServesEachWorkerItsOwnScores) {
  auto factory = make_worker_factory(std::make_shared<Engine>(tflite()), names());
  std::ifstream in(tflite() + ".expected.json");
  const auto want = nlohmann::json::parse(in).at("scores").get<std::vector<double>>();
  double best = 0;
  for (double v : want) best = std::max(best, v);
  std::vector<float> x(15600);
  for (int i = 0; i < 15600; ++i) x[i] = static_cast<float>(i % 97 - 48) / 48.0f;
  audio::PcmRingBuffer ring(20000);
  ring.append(x.data(), x.size());
  audio::AudioBufferPool pool(2, kWindowSamples);
  // Two sessions' workers on the one engine.
  std::unique_ptr<Worker> a = factory();
  std::unique_ptr<Worker> b = factory();
  // Both requests are submitted before either result is awaited, so the two workers have work
  // outstanding on the shared engine together.
  for (Worker* w : {a.get(), b.get()}) {
    ASSERT_NE(w->submit(*pool.snapshot(ring, 0, nullptr, 0, 15600), 15600, 975), 0u);
  }
  for (Worker* w : {a.get(), b.get()}) {
    std::optional<YamnetResult> r;
    // The result is taken inside the loop condition, so the loop ends as soon as one arrives.
    // Otherwise it gives up after 3,000 sleeps of at least 1 ms, and the assertion below fails.
    for (int i = 0; i < 3000 && !(r = w->take_result()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_scores);
    // The expected best score is rounded to three decimals first, since the ranked list holds
    // rounded scores.
    EXPECT_NEAR(r->top[0].score, std::nearbyint(best * 1000) / 1000, 1e-9);
    EXPECT_EQ(r->event_count, 16u);
  }
}

// Makes the worker look synchronous: run puts the samples through the ring and a pool snapshot,
// submits them and polls until the result arrives.
class WorkerHarness {
 public:
  explicit WorkerHarness(Infer infer) : worker_(default_config(names()), std::move(infer)) {}
  YamnetResult run(const std::vector<float>& samples) {
    ring_.append(samples.data(), samples.size());
    const double w = static_cast<double>(ring_.written());
    // Positions count from the start of the ring's stream, and the ring keeps filling across runs.
    // After a first run of 7,799 samples, a second of 7,800 has w = 15599 and takes 7799 to 15599,
    // just its own samples.
    const auto block = *pool_.snapshot(ring_, 0, nullptr, w - static_cast<double>(samples.size()), w);
    const std::uint64_t ticket = worker_.submit(block, ring_.written(), 1234.5);
    EXPECT_NE(ticket, 0u);
    for (int i = 0; i < 3000; ++i) {
      if (auto r = worker_.take_result()) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The fatal assertions return void and can't be used in a function that returns a value, so
    // the failure is recorded and an empty result returned.
    ADD_FAILURE() << "no result";
    return {};
  }
  audio::PcmRingBuffer ring_{100000};
  audio::AudioBufferPool pool_{2, kWindowSamples};
  // Declared last, so it is destroyed first, while the ring and the pool still exist.
  Worker worker_;
};

TEST(YamnetWorker, GatesAndResults) {
  std::vector<float> fixed(kClasses, 0.01f);
  fixed[70] = 0.9f;   // bark
  fixed[132] = 0.4f;  // music
  int calls = 0;
  // The returned view points into fixed, which is declared before the harness and so outlives its
  // worker.
  WorkerHarness h([&](View w) {
    ++calls;
    EXPECT_LE(w.count, kWindowSamples);
    return View{fixed.data(), fixed.size()};
  });
  std::vector<float> hum(7800, 0.0f);
  for (std::size_t i = 0; i < hum.size(); ++i) hum[i] = i % 2 ? 0.001f : -0.001f;
  hum[100] = 0.01f;  // peak 0.01: no click strong enough
  std::vector<float> clicked(7800, 0.0f);
  // Slightly louder than the hum, with an RMS of about 0.00115 against 0.00101, and its peak is
  // 0.03 instead of 0.01. That is enough to get it scored.
  for (std::size_t i = 0; i < clicked.size(); ++i) clicked[i] = i % 2 ? 0.0011f : -0.0011f;
  clicked[4000] = 0.03f;
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool scored;
  } cases[] = {
      {"7799 samples", std::vector<float>(7799, 0.2f), false},
      {"quiet hum", hum, false},
      {"quiet with one click", clicked, true},
      {"loud", std::vector<float>(15600, 0.2f), true},
  };
  for (const auto& c : cases) {
    const int before = calls;
    const YamnetResult r = h.run(c.samples);
    // A window held back by the gates still yields a normal result with status 0, its RMS and its
    // sample count. Only has_scores tells it from a scored one.
    EXPECT_EQ(r.status, 0u) << c.name;
    EXPECT_TRUE(r.has_model) << c.name;
    EXPECT_EQ(r.has_scores, c.scored) << c.name;
    EXPECT_EQ(calls - before, c.scored ? 1 : 0) << c.name;
    EXPECT_EQ(r.samples, c.samples.size()) << c.name;
    EXPECT_GT(r.rms, 0) << c.name;
    EXPECT_EQ(r.audio_ms, 1234.5) << c.name;
    if (c.scored) {
      // Bark at 0.9 passes its threshold of 0.65, while music at 0.4 stays under 0.5 and the other
      // classes are at 0.01.
      ASSERT_EQ(r.detected_count, 1u) << c.name;
      // detected holds event positions, which event_names turns into names, while top holds class
      // indices such as 70.
      EXPECT_EQ(h.worker_.event_names()[r.detected[0]], "bark") << c.name;
      EXPECT_EQ(r.top[0].index, 70u) << c.name;
    }
  }
  EXPECT_EQ(error_of([&] { h.worker_.submit(audio::AudioBlock{}, 10, 1); }), "invalid YAMNet request");
}

TEST(YamnetWorker, AnUncertainSnapIsCheckedAgainOnItsTransient) {
  Config config(names(), 0.0012, 0.02, 6);
  config.set_events({{"finger_snap", {std::string("Finger snapping")}}});
  config.set_thresholds({{"finger_snap", 0.6}});
  config.rebuild_thresholds();
  std::vector<float> first(kClasses, 0.0f), second(kClasses, 0.0f);
  // With the threshold at 0.6, a score of 0.4 isn't a detection but lies above 0.3, which is what
  // brings on the second inference.
  first[62] = 0.4f;   // between half the threshold and the threshold
  second[62] = 0.7f;  // the transient alone scores higher
  std::vector<std::size_t> seen;
  Worker worker(std::move(config), [&](View w) {
    seen.push_back(w.count);
    // The length of seen also picks the answer: the first call gets the low snap score, later
    // calls the high one.
    return seen.size() == 1 ? View{first.data(), first.size()} : View{second.data(), second.size()};
  });
  std::vector<float> x(15600, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 ? 0.001f : -0.001f;
  x[8000] = 0.5f;
  audio::PcmRingBuffer ring(20000);
  ring.append(x.data(), x.size());
  audio::AudioBufferPool pool(1, kWindowSamples);
  ASSERT_NE(worker.submit(*pool.snapshot(ring, 0, nullptr, 0, 15600), 15600, 975), 0u);
  std::optional<YamnetResult> r;
  for (int i = 0; i < 3000 && !(r = worker.take_result()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(r);
  // The whole window is scored first, then the 6,400 samples around the click at 8000.
  EXPECT_EQ(seen, (std::vector<std::size_t>{15600, 6400}));
  ASSERT_TRUE(r->transient_score);
  EXPECT_FLOAT_EQ(*r->transient_score, 0.7f);
  // The higher second score replaces 0.4 as the event's score, and 0.7 passes 0.6, so the snap is
  // detected after all.
  EXPECT_FLOAT_EQ(r->event_scores[0], 0.7f);
  ASSERT_EQ(r->detected_count, 1u);
}

TEST(YamnetWorker, InferenceFailuresBecomeFailedResults) {
  WorkerHarness h([](View) -> View { throw std::runtime_error("model exploded"); });
  const YamnetResult r = h.run(std::vector<float>(15600, 0.2f));
  // The exception doesn't leave the worker: it comes back as an ordinary result with status 2 and
  // the exception's text as its message.
  EXPECT_EQ(r.status, 2u);
  EXPECT_STREQ(r.message, "model exploded");
  // A worker without an inference function still answers. That is not a failure, so status stays 0
  // and has_model is what shows the difference.
  WorkerHarness without({});
  const YamnetResult none = without.run(std::vector<float>(15600, 0.2f));
  EXPECT_EQ(none.status, 0u);
  EXPECT_FALSE(none.has_model);
  EXPECT_FALSE(none.has_scores);
}

}  // namespace
}  // namespace quorin::yamnet
