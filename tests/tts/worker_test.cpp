// The speech worker on the test engine: jobs framed in the queue, refusals,
// the prepared record's limits, cancellation, engine failures reported in the
// result, scripted clips played without an engine, and the end of a run mid-job.
#include "tts/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "speech_test_support.h"
#include "tests/support/test_speech_engine.h"

namespace {

using quorin::pocket::AudioChunk;
using quorin::pocket::kChunkSamples;
using quorin::pocket::PreparedSpeech;
using quorin::pocket::StreamKey;
using quorin::pocket::Worker;
using quorin::test::ClipFolder;
using quorin::test::TestSpeechControl;

// The engine factory is bound to `control`, so a test can steer the engine and read back what it
// was asked while the worker runs. `capacity` is how many queue entries, markers included, the
// worker may have waiting.
Worker::Options options_for(const std::shared_ptr<TestSpeechControl>& control, std::string scripted_root = "",
                            std::uint64_t capacity = 16) {
  Worker::Options o;
  o.models_folder = "/models/pocket";
  o.voices_folder = "/voices";
  o.soura = true;
  o.scripted_root = std::move(scripted_root);
  o.queue_capacity = capacity;
  o.engine_factory = quorin::test::test_speech_factory(control);
  return o;
}

// A valid record that tests then bend in one or two fields. The key is the style, a newline and
// the text, and it has to be built before `text` is moved from. Changing `s.text` afterwards does
// not rebuild the key.
PreparedSpeech speech(std::string text) {
  PreparedSpeech s;
  s.key = "neutral\n" + text;
  s.text = std::move(text);
  s.voice = "quorin-d-neutral.wav";
  s.style = "neutral";
  s.emotion = "neutral";
  return s;
}

// Waits for the job's result, popping chunks meanwhile so the worker never blocks.
Worker::Result finish(Worker& worker, std::vector<AudioChunk::Header>* chunks = nullptr,
                      std::vector<std::int16_t>* audio = nullptr) {
  // A steady clock keeps the ten second limit independent of changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::int16_t buffer[kChunkSamples];
  for (;;) {
    // Popping comes before asking for the result: with a full queue the worker waits for room, and
    // the result would not come until some was made.
    while (auto h = worker.queue().pop(buffer, kChunkSamples)) {
      if (chunks) chunks->push_back(*h);
      // Markers pass through here as well. They add no audio as long as their count is 0, which
      // the tests that compare whole clips depend on.
      if (audio) audio->insert(audio->end(), buffer, buffer + h->count);
    }
    if (auto result = worker.take_result()) {
      // The worker may have pushed its last chunks between the pop that found the queue empty and
      // the result being taken. Without this second drain the end marker could be missed, or turn
      // up in the next job's chunks.
      while (auto h = worker.queue().pop(buffer, kChunkSamples)) {
        if (chunks) chunks->push_back(*h);
        if (audio) audio->insert(audio->end(), buffer, buffer + h->count);
      }
      return *result;
    }
    // A gtest ASSERT needs a function returning void, so the timeout is thrown. It fails the
    // calling test unless that test catches it.
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("worker result did not come");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Gives the message inside a result's error, or an empty string when there is none, so tests can
// compare plain text. An exception not derived from std::exception would pass through to the
// caller.
std::string error_text(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(SpeechWorker, SpeaksAJobFramedByMarkers) {
  auto control = std::make_shared<TestSpeechControl>();
  control->samples_per_byte = 500;  // 6 bytes: 3,000 samples
  Worker worker(options_for(control));
  const StreamKey key = worker.begin(42);
  PreparedSpeech s = speech("Hello.");
  s.emotion = "happy";
  s.intensity = 0.9;
  s.seed = 1234;
  s.has_seed = true;
  ASSERT_TRUE(worker.submit(key, 0, std::move(s)));

  std::vector<AudioChunk::Header> chunks;
  std::vector<std::int16_t> audio;
  const Worker::Result result = finish(worker, &chunks, &audio);
  EXPECT_EQ(result.stream, key);
  EXPECT_EQ(result.segment, 0u);
  EXPECT_FALSE(result.failed);
  EXPECT_FALSE(result.error);

  // The 3,000 samples go out as 1,920 and 1,080, with a start marker before them and a done marker
  // after: four entries.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks.front().kind, AudioChunk::kStart);
  EXPECT_EQ(chunks[1].count, 1920u);
  EXPECT_EQ(chunks[2].count, 1080u);
  EXPECT_EQ(chunks.back().kind, AudioChunk::kDone);
  EXPECT_EQ(audio, quorin::test::test_speech_audio("Hello.", 500));

  // The worker is still alive here and its thread shares `control`, so the recorded calls are read
  // under the mutex.
  std::lock_guard lock(control->mutex);
  ASSERT_EQ(control->settings.size(), 1u);
  EXPECT_EQ(control->settings[0].models_folder, "/models/pocket");
  EXPECT_EQ(control->settings[0].voices_folder, "/voices");
  EXPECT_TRUE(control->settings[0].soura);
  ASSERT_EQ(control->requests.size(), 1u);
  const auto& request = control->requests[0];
  EXPECT_EQ(request.text, "Hello.");
  EXPECT_EQ(request.voice, "quorin-d-neutral.wav");
  EXPECT_EQ(request.emotion, "happy");
  EXPECT_FLOAT_EQ(request.intensity, 0.9f);
  // The record carries a number and a `has_seed` flag; the engine's request carries an optional
  // integer instead.
  EXPECT_EQ(request.seed, std::optional<std::uint64_t>(1234));
  EXPECT_EQ(request.max_frames, 500);
}

TEST(SpeechWorker, BuildsOneEngineForManyJobs) {
  auto control = std::make_shared<TestSpeechControl>();
  Worker worker(options_for(control));
  for (std::uint64_t reply = 1; reply <= 3; ++reply) {
    // The result of the job before must have been taken by now, or begin would throw. `finish` at
    // the end of each pass sees to that.
    const StreamKey key = worker.begin(reply);
    ASSERT_TRUE(worker.submit(key, 0, speech("Again.")));
    EXPECT_FALSE(finish(worker).failed);
  }
  std::lock_guard lock(control->mutex);
  EXPECT_EQ(control->constructions, 1);
  // `speech` leaves `has_seed` unset, and the request then has no seed at all rather than a seed
  // of 0.
  EXPECT_FALSE(control->requests.back().seed.has_value());
}

TEST(SpeechWorker, RefusesJobsItCannotTakeNow) {
  auto control = std::make_shared<TestSpeechControl>();
  // Holding the engine keeps the first job running for as long as the test needs, so the refusals
  // below do not depend on timing.
  control->hold = true;
  Worker worker(options_for(control));
  StreamKey key = worker.begin(1);
  EXPECT_FALSE(worker.submit(StreamKey{}, 0, speech("a"))) << "no stream";
  // A key must match in both epoch and reply number. These two calls get one half right each and
  // are still refused, by a false return rather than an exception.
  EXPECT_FALSE(worker.submit(StreamKey{key.epoch, 2}, 0, speech("a"))) << "another reply";
  EXPECT_FALSE(worker.submit(StreamKey{key.epoch + 1, 1}, 0, speech("a"))) << "another epoch";
  ASSERT_TRUE(worker.submit(key, 0, speech("a")));
  // The worker's thread may or may not have picked up the first job yet. The answer must be the
  // same either way, and the same check after `wait_held` pins down the running case.
  EXPECT_FALSE(worker.submit(key, 1, speech("b"))) << "pending or running";
  ASSERT_TRUE(control->wait_held());
  EXPECT_FALSE(worker.submit(key, 1, speech("b"))) << "running";
  try {
    // Unlike submit, begin throws when a job is outstanding. Here the job has not even ended, so
    // its result cannot have been taken.
    worker.begin(2);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Previous speech result has not been taken");
  }
  control->release();
  // The result is there but untaken: still no new job and no new stream.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::int16_t buffer[kChunkSamples];
  Worker::Result result;
  for (;;) {
    while (worker.queue().pop(buffer, kChunkSamples)) {
    }
    // The second submit is tried before `take_result` because taking the result is what frees the
    // worker. It must be refused both while the job is ending and once its result is waiting.
    if (worker.queue().size() == 0 && !worker.submit(key, 1, speech("b"))) {
      if (auto r = worker.take_result()) {
        result = *r;
        break;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(result.failed);
  // The stream is still open after its first job, so the next segment goes in under the same key
  // without another begin.
  ASSERT_TRUE(worker.submit(key, 1, speech("b")));
  finish(worker);

  // Nothing is running now; cancel still closes the stream, and the old key stays refused until
  // begin hands out a new one.
  worker.cancel(key);
  EXPECT_FALSE(worker.submit(key, 2, speech("c"))) << "cancelled until the next begin";
  key = worker.begin(3);
  EXPECT_TRUE(worker.submit(key, 0, speech("c")));
  finish(worker);
}

// One change to the record made by `speech("a")`, with the message submit should throw for it.
struct LimitRow {
  const char* name;
  std::function<void(PreparedSpeech&)> edit;
  const char* message;  // nullptr: accepted
};

TEST(SpeechWorker, ChecksThePreparedRecord) {
  const char* limit = "Speech sentence limit exceeded";
  const char* settings = "Invalid prepared speech settings";
  // A NaN compares false with everything, so a range test written as "greater than the top" would
  // let it through. The row using it makes sure it is refused.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sizes are inclusive limits: 65,536 bytes of text pass and 65,537 do not, and the key allows
  // twice as much. Each size row changes a single field, so the long text keeps its short key and
  // no other limit can give the error.
  const std::vector<LimitRow> rows = {
      {"text_at_limit", [](PreparedSpeech& s) { s.text.assign(65536, 'a'); }, nullptr},
      {"text_over_limit", [](PreparedSpeech& s) { s.text.assign(65537, 'a'); }, limit},
      {"key_at_limit", [](PreparedSpeech& s) { s.key.assign(131072, 'a'); }, nullptr},
      {"key_over_limit", [](PreparedSpeech& s) { s.key.assign(131073, 'a'); }, limit},
      {"voice_over_limit", [](PreparedSpeech& s) { s.voice.assign(1025, 'v'); }, limit},
      {"style_over_limit", [](PreparedSpeech& s) { s.style.assign(129, 's'); }, limit},
      {"emotion_over_limit", [](PreparedSpeech& s) { s.emotion.assign(129, 'e'); }, limit},
      {"emotion_at_limit", [](PreparedSpeech& s) { s.emotion.assign(128, 'e'); }, nullptr},
      {"seed_two_to_the_53",
       [](PreparedSpeech& s) {
         s.has_seed = true;
         // This is 2 to the 53, where doubles stop telling neighbouring integers apart: adding 1
         // to it gives the same double back. A seed that large could no longer be known exactly.
         s.seed = 9007199254740992.0;
       },
       settings},
      {"fractional_seed",
       [](PreparedSpeech& s) {
         s.has_seed = true;
         s.seed = 0.5;
       },
       settings},
      {"unused_bad_seed",
       [](PreparedSpeech& s) {
         // With the flag off the seed is not looked at, so a value that would otherwise be refused
         // does no harm.
         s.has_seed = false;
         s.seed = 0.5;
       },
       nullptr},
      {"intensity_over_top", [](PreparedSpeech& s) { s.intensity = 1.3; }, settings},
      {"nan_intensity", [nan](PreparedSpeech& s) { s.intensity = nan; }, settings},
      {"scripted_skips_settings",
       [](PreparedSpeech& s) {
         // A scripted job plays a stored clip, so seed and intensity are not checked; both values
         // here would be refused for a spoken one. The size limits still hold, as the next row
         // shows.
         s.scripted = true;
         s.has_seed = true;
         s.seed = 0.5;
         s.intensity = 9;
       },
       nullptr},
      {"scripted_keeps_limits",
       [](PreparedSpeech& s) {
         s.scripted = true;
         s.style.assign(129, 's');
       },
       limit},
  };
  auto control = std::make_shared<TestSpeechControl>();
  control->samples_per_byte = 0;  // nothing to speak: the job ends at once
  // Scripted rows run against a clip folder that holds their key.
  ClipFolder clips;
  clips.add("a.pcm", {1, 2, 3}, "a", "neutral");
  clips.write_manifest();
  Worker worker(options_for(control, clips.root()));
  for (const LimitRow& row : rows) {
    SCOPED_TRACE(row.name);
    PreparedSpeech s = speech("a");
    row.edit(s);
    // A row whose submit threw left no job behind, so begin does not meet an untaken result.
    // Accepted rows have theirs taken by `finish`.
    const StreamKey key = worker.begin(1);
    try {
      const bool taken = worker.submit(key, 0, std::move(s));
      EXPECT_EQ(row.message, nullptr);
      EXPECT_TRUE(taken);
      finish(worker);
    } catch (const std::exception& e) {
      // An accepted row also lands here if `finish` times out, and the assertion then prints that
      // message instead of comparing it with a null one.
      ASSERT_NE(row.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

TEST(SpeechWorker, EngineFailureComesBackInTheResult) {
  auto control = std::make_shared<TestSpeechControl>();
  // Six bytes make 6,000 samples, which would fill four chunks, so failing after one leaves the
  // job plainly unfinished.
  control->samples_per_byte = 1000;
  control->fail_text = "decoder exploded";
  control->fail_after_chunks = 1;
  Worker worker(options_for(control));
  const StreamKey key = worker.begin(1);
  ASSERT_TRUE(worker.submit(key, 0, speech("Hello.")));
  std::vector<AudioChunk::Header> chunks;
  const Worker::Result result = finish(worker, &chunks);
  EXPECT_EQ(error_text(result.error), "decoder exploded");
  // `error` carries the engine's exception, while `failed` tells that the job's end marker did not
  // go out. Here the marker did, so `failed` stays false; a cancelled job gives the opposite pair.
  EXPECT_FALSE(result.failed) << "the failed marker went out";
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].kind, AudioChunk::kStart);
  EXPECT_EQ(chunks[1].kind, AudioChunk::kAudio);
  EXPECT_EQ(chunks[2].kind, AudioChunk::kFailed);
  EXPECT_FALSE(worker.submit(key, 1, speech("More."))) << "a failed stream takes no more jobs";
}

TEST(SpeechWorker, EngineThatCannotBeBuiltFailsTheJobAndIsTriedAgain) {
  auto control = std::make_shared<TestSpeechControl>();
  control->fail_construction = "models are missing";
  Worker worker(options_for(control));
  StreamKey key = worker.begin(1);
  ASSERT_TRUE(worker.submit(key, 0, speech("Hello.")));
  EXPECT_EQ(error_text(finish(worker).error), "models are missing");
  {
    // The worker's thread shares `control`, so the change is made under its mutex. The inner block
    // gives the mutex up before the next job starts.
    std::lock_guard lock(control->mutex);
    control->fail_construction.clear();
  }
  key = worker.begin(2);
  ASSERT_TRUE(worker.submit(key, 0, speech("Hello.")));
  const Worker::Result result = finish(worker);
  EXPECT_FALSE(result.error);
  std::lock_guard lock(control->mutex);
  // `attempts` counts each try at building an engine and `constructions` the ones that worked. A
  // failed build is not remembered, so the second job tries afresh.
  EXPECT_EQ(control->attempts, 2);
  EXPECT_EQ(control->constructions, 1);
}

TEST(SpeechWorker, PocketEngineSeamReportsWhyItCannotBuild) {
  // No factory is set here, so the worker uses its own engine. Constructing the worker succeeds
  // with folders that do not exist, because the engine is first built when a job needs it.
  Worker::Options options;
  options.models_folder = "/nonexistent/pocket-models";
  options.voices_folder = "/nonexistent/voices";
  Worker worker(std::move(options));
  const StreamKey key = worker.begin(1);
  ASSERT_TRUE(worker.submit(key, 0, speech("Hello.")));
  const Worker::Result result = finish(worker);
  ASSERT_TRUE(result.error);
  // `rfind` with position 0 tests for a prefix. What follows the prefix is left open and printed
  // if the check fails.
  EXPECT_EQ(error_text(result.error).rfind("Failed to load tokenizer: ", 0), 0u) << error_text(result.error);
}

TEST(SpeechWorker, PlaysScriptedClipsWithoutAnEngine) {
  auto control = std::make_shared<TestSpeechControl>();
  ClipFolder clips;
  const auto samples = quorin::test::ramp_samples(4000);
  clips.add("ready.pcm", samples, "Ready.", "neutral");
  clips.write_manifest();
  Worker worker(options_for(control, clips.root()));
  // The clips are loaded while the worker is constructed, before any stream begins.
  ASSERT_EQ(worker.clips().clips.size(), 1u);

  StreamKey key = worker.begin(1);
  PreparedSpeech clip = speech("Ready.");
  clip.scripted = true;
  // A copy is submitted because the record is used again below with another key.
  ASSERT_TRUE(worker.submit(key, 0, PreparedSpeech(clip)));
  std::vector<AudioChunk::Header> chunks;
  std::vector<std::int16_t> audio;
  const Worker::Result result = finish(worker, &chunks, &audio);
  EXPECT_FALSE(result.failed);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(audio, samples);
  // 4,000 samples are cut into 1,920, 1,920 and 160, which with the two markers makes five
  // entries.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks.front().kind, AudioChunk::kStart);
  EXPECT_EQ(chunks.back().kind, AudioChunk::kDone);

  key = worker.begin(2);
  // Only the key changes and the text is still "Ready.", so the failure shows that a clip is found
  // by its key.
  clip.key = "neutral\nNot loaded.";
  ASSERT_TRUE(worker.submit(key, 0, std::move(clip)));
  EXPECT_EQ(error_text(finish(worker).error), "Prepared scripted clip is missing");
  std::lock_guard lock(control->mutex);
  EXPECT_EQ(control->attempts, 0) << "clips never build the engine";
}

TEST(SpeechWorker, ScriptedLoadErrorsFailConstruction) {
  auto control = std::make_shared<TestSpeechControl>();
  ClipFolder clips;
  // The digest has the right length but does not match the samples. It has to be replaced before
  // the manifest is written.
  clips.add("a.pcm", {1, 2}, "A.", "neutral")["sha256"] = std::string(64, 'f');
  clips.write_manifest();
  try {
    Worker worker(options_for(control, clips.root()));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid cached Quorin speech");
  }
  Worker::Options bad = options_for(control);
  bad.queue_capacity = 0;
  EXPECT_THROW(Worker{std::move(bad)}, std::invalid_argument);
}

TEST(SpeechWorker, CancelStopsTheRunningJobAndEmptiesItsAudio) {
  auto control = std::make_shared<TestSpeechControl>();
  control->samples_per_byte = 2000;
  control->hold = true;
  // The engine stops after two chunks, so the queue holds a known number of entries when the test
  // looks at it. The 12 bytes of text would give 24,000 samples, far more than that.
  control->hold_after = 2;
  Worker worker(options_for(control));
  const StreamKey key = worker.begin(1);
  ASSERT_TRUE(worker.submit(key, 0, speech("Hello there.")));
  ASSERT_TRUE(control->wait_held());
  EXPECT_EQ(worker.queue().size(), 3u) << "start and two chunks";
  worker.cancel(key);
  // The queue is empty as soon as cancel returns, without waiting for the job's result. The test
  // never releases the engine, so the cancel must also end its hold.
  EXPECT_EQ(worker.queue().size(), 0u);
  std::vector<AudioChunk::Header> chunks;
  const Worker::Result result = finish(worker, &chunks);
  EXPECT_TRUE(result.failed);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(chunks.empty()) << "no end marker for a cancelled job";
}

TEST(SpeechWorker, FullQueueHoldsTheJobUntilPopped) {
  auto control = std::make_shared<TestSpeechControl>();
  control->samples_per_byte = 1920;  // one chunk per byte
  Worker worker(options_for(control, "", 2));
  const StreamKey key = worker.begin(1);
  ASSERT_TRUE(worker.submit(key, 0, speech("abcdefgh")));
  // Gives the worker time to fill the queue and come to a stop there. The queue must then be at
  // its capacity of 2, with no result yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(worker.queue().size(), 2u);
  EXPECT_FALSE(worker.take_result());
  std::vector<AudioChunk::Header> chunks;
  EXPECT_FALSE(finish(worker, &chunks).failed);
  // Eight bytes give eight chunks, plus the start and done markers. None was lost while the worker
  // waited for room.
  EXPECT_EQ(chunks.size(), 10u);
}

// At the end of a run the job in hand ends at its next chunk: destroyed, the worker returns
// once the engine sees the cancel; abandoned first, as the conversation's end does before it
// writes its files, the job ends there and then, its result failed, and no job follows.
TEST(SpeechWorker, AJobInHandEndsAtTheEndOfTheRun) {
  for (const bool abandoned : {false, true}) {
    SCOPED_TRACE(abandoned ? "abandoned" : "destroyed");
    auto control = std::make_shared<TestSpeechControl>();
    // The hold is never released in either pass, so the worker's destructor or abandon has to end
    // it, or the test would hang.
    control->hold = true;
    {
      Worker worker(options_for(control));
      const StreamKey key = worker.begin(1);
      ASSERT_TRUE(worker.submit(key, 0, speech("Never finished.")));
      ASSERT_TRUE(control->wait_held());
      if (abandoned) {
        worker.abandon();
        const Worker::Result result = finish(worker);
        EXPECT_TRUE(result.failed);
        EXPECT_FALSE(result.error);
        // The result has been taken, so on an open stream this submit would go in; it is refused
        // because of the abandon.
        EXPECT_FALSE(worker.submit(key, 1, speech("Not taken.")));
      }
    }
    // The worker is gone by now, but the test's own shared pointer keeps `control` alive. One
    // request and no chunk sent show that the job started and that none came after it.
    std::lock_guard lock(control->mutex);
    EXPECT_EQ(control->chunks_sent, 0u);
    EXPECT_EQ(control->requests.size(), 1u);
  }
}

}  // namespace
