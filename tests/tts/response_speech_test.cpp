// The speech controller on the test engine: reply and segment order, its
// answers, cancellation and failure mid-segment, scripted clips in place of
// synthesis, and the text tidying before a segment is planned.
#include "tts/response_speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "speech_test_support.h"
#include "tests/support/test_speech_engine.h"
#include "text/text_convert.h"

namespace {

using quorin::ResponseItem;
using quorin::pocket::Policy;
using quorin::pocket::ResponseSpeech;
using quorin::pocket::Worker;
using quorin::test::ClipFolder;
using quorin::test::drain_until;
using quorin::test::speech_item;
using quorin::test::SpeechRecorder;
using quorin::test::TestSpeechControl;
using Ev = ResponseSpeech::Event;

constexpr std::int32_t kStart = quorin::kItemStarted;
constexpr std::int32_t kChunk = quorin::kItemChunk;

// Options left at their defaults lead to the neutral clip, as the first controller test expects.
const Policy::Options kNeutral{};

// The values are given by position, in the order clips, default clip, profile, steering. Only
// neutral and happy have dramatic clips here.
Policy::Settings policy_settings(bool steering = true) {
  return Policy::Settings{{"quorin-manifest-sentence-natural.wav", "quorin-d-neutral.wav", "quorin-d-happy.wav"},
                          "quorin-manifest-sentence-natural.wav",
                          "dramatic",
                          steering};
}

// Members are destroyed in reverse order, so the controller goes before the clip folder it was
// pointed at and before this handle on the engine control. Moving speech above either of them
// would turn that round.
struct Rig {
  std::shared_ptr<TestSpeechControl> control = std::make_shared<TestSpeechControl>();
  std::unique_ptr<ClipFolder> clips;
  std::unique_ptr<ResponseSpeech> speech;
  SpeechRecorder recorder;

  explicit Rig(std::function<void(TestSpeechControl&)> setup = {}, std::unique_ptr<ClipFolder> folder = nullptr) {
    // The control is set up before the controller exists, so a test's settings are in place before
    // an engine can be asked for.
    if (setup) setup(*control);
    clips = std::move(folder);
    Worker::Options options;
    options.models_folder = "models";
    options.voices_folder = "voices";
    options.soura = true;
    options.scripted_root = clips ? clips->root() : "";
    options.queue_capacity = 16;
    options.engine_factory = quorin::test::test_speech_factory(control);
    // A bad clip manifest throws from this line, which is why the manifest test wraps the whole
    // Rig in what().
    speech = std::make_unique<ResponseSpeech>(policy_settings(), std::move(options));
  }
  // Index and text matter for chunks only; the start and end items in these tests leave them at
  // their defaults.
  int offer(std::int32_t kind, std::uint64_t reply, std::uint64_t index = 0, std::u16string text = {},
            const Policy::Options& options = kNeutral) {
    return speech->on_reply_event(speech_item(kind, reply, index, std::move(text)), options);
  }
  // Waits for the current segment while passing its events to the recorder. It watches in_flight
  // and not a certain event, so it suits segments that finish, fail or are cancelled alike.
  bool settle() {
    return drain_until(*speech, recorder, [this] { return !speech->in_flight(); });
  }
  void drain() { speech->drain_events(recorder.consumer()); }
};

// Turns the outcome into text: the exception's message, or "no error" when nothing was thrown. The
// retry loop in the consumer test depends on that exact phrase.
std::string what(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(SpeechController, SpeaksSegmentsInOrderWithTheirIndices) {
  Rig rig([](TestSpeechControl& c) { c.samples_per_byte = 700; });
  ASSERT_EQ(rig.offer(kStart, 9), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 9, 0, u"Hello there."), ResponseSpeech::kAccepted);
  EXPECT_TRUE(rig.speech->in_flight());
  // A busy answer does not use up the index: the same segment 1 is offered again below and
  // accepted once segment 0 is through.
  EXPECT_EQ(rig.offer(kChunk, 9, 1, u"Second one."), ResponseSpeech::kBusy);
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(rig.offer(kChunk, 9, 1, u"Second one."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());

  // Each segment: start, its audio in order, done.
  std::vector<std::int32_t> expected;
  // 12 and 11 are the byte lengths of the two sentences. At 700 samples a byte the first gives
  // 8400 samples, which is four blocks of 1920 and one of 720. The second gives 7700, four blocks
  // and one of 20. Rounding up makes five audio events for both.
  for (const std::size_t bytes : {12u, 11u}) {
    expected.push_back(Ev::kSegmentStart);
    const std::size_t chunks = (bytes * 700 + 1919) / 1920;
    expected.insert(expected.end(), chunks, Ev::kAudio);
    expected.push_back(Ev::kSegmentDone);
  }
  EXPECT_EQ(rig.recorder.kinds(), expected);
  for (const auto& e : rig.recorder.events) {
    EXPECT_EQ(e.reply, 9u);
    ASSERT_FALSE(e.has_error);
    if (e.kind == Ev::kAudio) {
      // A block may be short, as the last one of a segment is here, but it must not be empty.
      EXPECT_GE(e.pcm.size(), 1u);
      EXPECT_LE(e.pcm.size(), 1920u);
    }
  }
  EXPECT_EQ(rig.recorder.events.front().segment, 0u);
  EXPECT_EQ(rig.recorder.events.back().segment, 1u);
  EXPECT_EQ(rig.recorder.events.front().text, "Hello there.");
  EXPECT_EQ(rig.recorder.events.front().voice, "quorin-d-neutral.wav");
  EXPECT_EQ(rig.recorder.audio(0), quorin::test::test_speech_audio("Hello there.", 700));
  EXPECT_EQ(rig.recorder.audio(1), quorin::test::test_speech_audio("Second one.", 700));

  // The reply simply ran out of segments; a new one may begin at once.
  EXPECT_EQ(rig.offer(kStart, 10), ResponseSpeech::kAccepted);
}

TEST(SpeechController, AnswersForeignItemsAndRefusesGaps) {
  Rig rig;
  EXPECT_EQ(rig.offer(kChunk, 3, 0, u"Too early."), ResponseSpeech::kForeign);
  EXPECT_EQ(rig.offer(quorin::kItemClosed, 3), ResponseSpeech::kForeign);
  ASSERT_EQ(rig.offer(kStart, 3), ResponseSpeech::kAccepted);
  EXPECT_EQ(rig.offer(kChunk, 4, 0, u"Other reply."), ResponseSpeech::kForeign);
  EXPECT_EQ(rig.offer(quorin::kItemClosed, 4), ResponseSpeech::kForeign);
  // These kinds are answered as foreign even though reply 3 is the current one, so the answer
  // depends on the kind as well as the reply number.
  for (const std::int32_t kind : {quorin::kItemDelta, quorin::kItemPlan, quorin::kItemDone, quorin::kItemCompleted}) {
    EXPECT_EQ(rig.offer(kind, 3), ResponseSpeech::kForeign) << kind;
  }
  // A gap is an error, not a foreign item, and it leaves the expected index alone: index 0 is
  // still accepted right after. Once it has been spoken, both repeating 0 and jumping to 2 are
  // refused.
  EXPECT_EQ(what([&] { rig.offer(kChunk, 3, 1, u"Skips ahead."); }), "Speech segment out of order");
  ASSERT_EQ(rig.offer(kChunk, 3, 0, u"First."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(what([&] { rig.offer(kChunk, 3, 0, u"Repeats."); }), "Speech segment out of order");
  EXPECT_EQ(what([&] { rig.offer(kChunk, 3, 2, u"Skips."); }), "Speech segment out of order");
  EXPECT_EQ(rig.offer(kChunk, 3, 1, u"Next."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.recorder.events.back().segment, 1u);
}

TEST(SpeechController, EmptySegmentsAdvanceWithoutEvents) {
  Rig rig;
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  // Text that cleans down to nothing is accepted and counts as a segment, yet starts no job. If it
  // did not advance the index, the next offer in this loop would fail as out of order.
  for (std::uint64_t i = 0; i < 3; ++i) {
    const std::u16string empty[] = {u"   \n ", u"**##**", u"```\nnothing\n```"};
    EXPECT_EQ(rig.offer(kChunk, 1, i, empty[i]), ResponseSpeech::kAccepted);
    EXPECT_FALSE(rig.speech->in_flight());
  }
  rig.drain();
  EXPECT_TRUE(rig.recorder.events.empty());
  EXPECT_EQ(rig.offer(kChunk, 1, 3, u"Now words."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  // The first event carries index 3, so the silent segments 0 to 2 kept their places in the
  // numbering.
  EXPECT_EQ(rig.recorder.events.front().segment, 3u);
}

TEST(SpeechController, SegmentTextLimits) {
  // No audio per byte keeps the very long sentence below from producing millions of samples.
  Rig rig([](TestSpeechControl& c) { c.samples_per_byte = 0; });
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  // 65536 units is the largest text accepted; the next case adds one more unit and is refused.
  EXPECT_EQ(rig.offer(kChunk, 1, 0, std::u16string(65536, u'a')), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  try {
    rig.offer(kChunk, 1, 1, std::u16string(65537, u'a'));
    ADD_FAILURE() << "no error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Response speech text too large");
  }
  // Within the unit limit but over the worker's byte limit once in UTF-8.
  try {
    // 40000 units pass the first limit, but this letter takes two bytes in UTF-8, making 80000
    // bytes. The two limits have different messages because they are checked on different forms of
    // the text.
    rig.offer(kChunk, 1, 1, std::u16string(40000, u'\u00e9'));
    ADD_FAILURE() << "no error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Speech sentence limit exceeded");
  }
  // A policy refusal changes nothing either: the same index is still expected.
  Policy::Options bad;
  bad.intensity = 3.0;
  EXPECT_EQ(what([&] { rig.offer(kChunk, 1, 1, u"Loud.", bad); }),
            "Invalid Pocket emotion or intensity (expected 0 to 1.2)");
  // Index 1 was offered three times in vain before this, and it is still the one expected.
  EXPECT_EQ(rig.offer(kChunk, 1, 1, u"Calm."), ResponseSpeech::kAccepted);
  EXPECT_TRUE(rig.settle());
}

TEST(SpeechController, EndItemsDeliverOneReplyEndedEach) {
  Rig rig;
  ASSERT_EQ(rig.offer(kStart, 5), ResponseSpeech::kAccepted);
  // The reply is over as soon as this is accepted, but its event waits for a drain. Until then
  // further end items merge into the one waiting event, a new reply is told busy, and chunks of
  // the old reply are foreign.
  EXPECT_EQ(rig.offer(quorin::kItemCleared, 5), ResponseSpeech::kAccepted);
  EXPECT_EQ(rig.offer(quorin::kItemClosing, 5), ResponseSpeech::kAccepted);  // already ended: nothing more
  EXPECT_EQ(rig.offer(quorin::kItemClosed, 5), ResponseSpeech::kAccepted);
  EXPECT_EQ(rig.offer(kStart, 6), ResponseSpeech::kBusy) << "reply_ended still pending";
  EXPECT_EQ(rig.offer(kChunk, 5, 0, u"Late words."), ResponseSpeech::kForeign);
  rig.drain();
  ASSERT_EQ(rig.recorder.kinds(), std::vector<std::int32_t>{Ev::kReplyEnded});
  EXPECT_EQ(rig.recorder.events[0].reply, 5u);
  EXPECT_EQ(rig.recorder.events[0].text, "");
  rig.drain();
  EXPECT_EQ(rig.recorder.events.size(), 1u);

  // After the end: 12 delivers another reply_ended, 10 and 11 none.
  EXPECT_EQ(rig.offer(quorin::kItemClosing, 5), ResponseSpeech::kAccepted);
  EXPECT_EQ(rig.offer(quorin::kItemCleared, 5), ResponseSpeech::kAccepted);
  rig.drain();
  EXPECT_EQ(rig.recorder.events.size(), 1u);
  // A consumer can therefore see kReplyEnded twice for one reply: once for the end itself and once
  // more for a close that arrives after the first was drained.
  EXPECT_EQ(rig.offer(quorin::kItemClosed, 5), ResponseSpeech::kAccepted);
  rig.drain();
  EXPECT_EQ(rig.recorder.kinds(), (std::vector<std::int32_t>{Ev::kReplyEnded, Ev::kReplyEnded}));
  EXPECT_EQ(rig.offer(kStart, 6), ResponseSpeech::kAccepted);
}

// The sentence has 26 bytes, so at 2000 samples a byte it would fill 28 blocks. Holding the engine
// after three leaves most of the segment unspoken when the reply is closed.
TEST(SpeechController, CancelMidSegmentDrainsNothingMoreOfThatReply) {
  Rig rig([](TestSpeechControl& c) {
    c.samples_per_byte = 2000;
    c.hold = true;
    c.hold_after = 3;
  });
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 1, 0, u"A long sentence to be cut."), ResponseSpeech::kAccepted);
  // Waiting for the hold makes the event list below predictable; draining earlier could find fewer
  // than three blocks.
  ASSERT_TRUE(rig.control->wait_held());
  rig.drain();
  ASSERT_EQ(rig.recorder.kinds(), (std::vector<std::int32_t>{Ev::kSegmentStart, Ev::kAudio, Ev::kAudio, Ev::kAudio}));
  EXPECT_EQ(rig.offer(kStart, 2), ResponseSpeech::kBusy) << "a job is in flight";

  ASSERT_EQ(rig.offer(quorin::kItemClosed, 1), ResponseSpeech::kAccepted);
  rig.control->release();  // the engine may go on until it sees the cancel flag
  ASSERT_TRUE(rig.settle());
  // Four events from before the cut plus the end of the reply. Blocks made after the release must
  // not show up, and neither a done nor a failed event follows for the cut segment.
  ASSERT_EQ(rig.recorder.events.size(), 5u);
  EXPECT_EQ(rig.recorder.events.back().kind, Ev::kReplyEnded);
  EXPECT_EQ(rig.recorder.events.back().segment, 0u);
  // Extra drains give blocks that were queued late a chance to appear, so the unchanged count
  // means they were dropped and not just delayed.
  for (int i = 0; i < 20; ++i) rig.drain();
  EXPECT_EQ(rig.recorder.events.size(), 5u);

  // The next reply starts cleanly and is spoken whole.
  ASSERT_EQ(rig.offer(kStart, 2), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 2, 0, u"Fresh."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.recorder.events[5].kind, Ev::kSegmentStart);
  EXPECT_EQ(rig.recorder.events.back().kind, Ev::kSegmentDone);
  // audio(0) collects segment 0 of both replies, since it goes by segment index: 5760 samples from
  // the cut one and 12000 from the six bytes of "Fresh.".
  EXPECT_EQ(rig.recorder.audio(0).size(), 3u * 1920u + 6u * 2000u) << "reply 1's three chunks, then reply 2";
}

TEST(SpeechController, FailedSegmentEndsTheReply) {
  // Thirteen bytes would make seven blocks, so failing after two breaks off in mid-segment. The
  // blocks already made are still delivered ahead of the failure.
  Rig rig([](TestSpeechControl& c) {
    c.samples_per_byte = 1000;
    c.fail_text = "synthesis broke";
    c.fail_after_chunks = 2;
  });
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 1, 0, u"Doomed words."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(rig.recorder.kinds(),
            (std::vector<std::int32_t>{Ev::kSegmentStart, Ev::kAudio, Ev::kAudio, Ev::kSegmentFailed}));
  EXPECT_EQ(rig.recorder.events.back().error, "synthesis broke");
  EXPECT_EQ(rig.recorder.events.back().text, "Doomed words.");
  // The failure itself ends the reply. No kReplyEnded comes after it, as the count of four below
  // shows, so a consumer has to treat kSegmentFailed as final.
  EXPECT_EQ(rig.offer(kChunk, 1, 1, u"More."), ResponseSpeech::kForeign);
  rig.drain();
  EXPECT_EQ(rig.recorder.events.size(), 4u);
  EXPECT_EQ(rig.offer(kStart, 2), ResponseSpeech::kAccepted);
}

TEST(SpeechController, EngineThatCannotBeBuiltFailsTheSegment) {
  // The engine's failure is not thrown out of the Rig or the offer. It arrives as an event, and
  // without a kSegmentStart before it, so a consumer cannot count on a start for each failure.
  Rig rig([](TestSpeechControl& c) { c.fail_construction = "no models here"; });
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 1, 0, u"Hello."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(rig.recorder.kinds(), std::vector<std::int32_t>{Ev::kSegmentFailed});
  EXPECT_EQ(rig.recorder.events[0].error, "no models here");
}

TEST(SpeechController, EngineStoppingShortDoesNotHangTheController) {
  Rig rig([](TestSpeechControl& c) {
    c.samples_per_byte = 1000;
    // The engine returns without an error and without finishing its audio. The controller has to
    // supply the failure, or in_flight would stay true and settle could not succeed.
    c.stop_short = true;
  });
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 1, 0, u"Cut off early."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(rig.recorder.kinds(), (std::vector<std::int32_t>{Ev::kSegmentStart, Ev::kAudio, Ev::kSegmentFailed}));
  EXPECT_EQ(rig.recorder.events.back().error, "Speech job stopped before its end");
}

TEST(SpeechController, ConsumerTroubleEndsTheReply) {
  Rig rig([](TestSpeechControl& c) { c.samples_per_byte = 1000; });
  try {
    rig.speech->drain_events(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Missing speech event consumer");
  }
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 1, 0, u"Reentry."), ResponseSpeech::kAccepted);
  // A consumer that calls back into the controller.
  std::string inner;
  // Both calls are wrapped in what(), so their exceptions stay inside the consumer and only
  // "consumer gave up" travels out through drain_events. The refusal covers offering as well as
  // draining.
  const auto reentrant = [&](const Ev&) {
    inner = what([&] { rig.offer(kChunk, 1, 1, u"x"); });
    const std::string again = what([&] { rig.speech->drain_events([](const Ev&) {}); });
    EXPECT_EQ(again, "Reentrant speech controller call");
    throw std::runtime_error("consumer gave up");
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string outer;
  // A drain that finds no event yet does not call the consumer and yields "no error", so the loop
  // goes on until one arrives. The deadline stops it if none does.
  while (outer.empty() || outer == "no error") {
    outer = what([&] { rig.speech->drain_events(reentrant); });
    ASSERT_LT(std::chrono::steady_clock::now(), until);
  }
  EXPECT_EQ(inner, "Reentrant speech controller call");
  EXPECT_EQ(outer, "consumer gave up");
  ASSERT_TRUE(rig.settle());
  // The first event went to the throwing consumer, not the recorder. What is left for the recorder
  // is the end of the reply, with no audio from the abandoned segment.
  ASSERT_EQ(rig.recorder.kinds(), std::vector<std::int32_t>{Ev::kReplyEnded});
}

// The manifest text has two spaces where the test speaks one. They match only because both sides
// are normalised to the same key. The manifest has to be written after the clip is added.
std::unique_ptr<ClipFolder> clip_folder(const std::vector<std::int16_t>& samples) {
  auto folder = std::make_unique<ClipFolder>();
  folder->add("ready.pcm", samples, "Ready...  set.", "happy");
  folder->write_manifest();
  return folder;
}

TEST(SpeechController, PlaysAMatchingScriptedClip) {
  const auto samples = quorin::test::ramp_samples(5000, 100);
  Rig rig({}, clip_folder(samples));
  Policy::Options happy;
  happy.style = "happy";
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 1, 0, u"Ready... set.", happy), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  // 5000 samples are cut into blocks of 1920, 1920 and 1160, so a clip arrives in the same form as
  // synthesized speech.
  EXPECT_EQ(rig.recorder.kinds(),
            (std::vector<std::int32_t>{Ev::kSegmentStart, Ev::kAudio, Ev::kAudio, Ev::kAudio, Ev::kSegmentDone}));
  EXPECT_TRUE(rig.recorder.events.front().scripted);
  EXPECT_EQ(rig.recorder.events.front().voice, "quorin:happy");
  EXPECT_EQ(rig.recorder.audio(0), samples);
  {
    // The control is shared with the engine's side, so its counters are read under its mutex. The
    // inner block gives the lock back before the next segment, which needs the engine. Zero
    // attempts means the engine was not even tried for a scripted clip.
    std::lock_guard lock(rig.control->mutex);
    EXPECT_EQ(rig.control->attempts, 0);
  }

  // The same words in another style are synthesized.
  ASSERT_EQ(rig.offer(kChunk, 1, 1, u"Ready... set."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.recorder.audio(1), quorin::test::test_speech_audio("Ready\xE2\x80\xA6 set.", 100));
  // This lock is declared after the rig and so is released before the controller is torn down. One
  // construction in all shows that the engine was first built for the second segment.
  std::lock_guard lock(rig.control->mutex);
  EXPECT_EQ(rig.control->constructions, 1);
}

TEST(SpeechController, ClipsNotForPocketAreSpokenNormally) {
  auto folder = std::make_unique<ClipFolder>();
  // add returns the clip's manifest entry, which can be changed until write_manifest. The braces
  // make a JSON list with one name, and since that list does not name this engine, the clip is
  // passed over without an error.
  folder->add("ready.pcm", quorin::test::ramp_samples(100), "Ready.", "neutral")["engines"] = {"other-tts"};
  folder->write_manifest();
  Rig rig({}, std::move(folder));
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 1, 0, u"Ready."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  EXPECT_FALSE(rig.recorder.events.front().scripted);
  EXPECT_EQ(rig.recorder.audio(0), quorin::test::test_speech_audio("Ready.", 100));
}

TEST(SpeechController, BadClipManifestFailsConstruction) {
  // The last row swaps the 200 bytes of 100 samples for 101, which is not a whole number of 16-bit
  // samples and no longer the clip the manifest describes. It gives the same message as the wrong
  // hash, while a missing file and a path leading out of the folder have their own.
  const std::vector<std::pair<std::string, std::function<void(ClipFolder&, nlohmann::json&)>>> rows = {
      {"Invalid cached Quorin speech", [](ClipFolder&, nlohmann::json& e) { e["sha256"] = std::string(64, 'a'); }},
      {"Cannot read scripted speech asset", [](ClipFolder&, nlohmann::json& e) { e["file"] = "missing.pcm"; }},
      {"Invalid scripted speech path", [](ClipFolder&, nlohmann::json& e) { e["file"] = "../ready.pcm"; }},
      {"Invalid cached Quorin speech",
       [](ClipFolder& f, nlohmann::json&) { f.write_clip_bytes("ready.pcm", std::string(101, '\0')); }},
  };
  for (const auto& [message, damage] : rows) {
    SCOPED_TRACE(message);
    auto folder = std::make_unique<ClipFolder>();
    nlohmann::json& element = folder->add("ready.pcm", quorin::test::ramp_samples(100), "Ready.", "neutral");
    // The damage is done between add and write_manifest, so the altered entry is what reaches the
    // disk.
    damage(*folder, element);
    folder->write_manifest();
    EXPECT_EQ(what([&] { Rig rig({}, std::move(folder)); }), message);
  }
}

TEST(SpeechController, WarmUpProtocol) {
  Rig rig([](TestSpeechControl& c) { c.samples_per_byte = 50; });
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  ASSERT_EQ(rig.offer(kChunk, 1, 0, u"Ready."), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(rig.offer(quorin::kItemClosed, 1), ResponseSpeech::kAccepted);
  // This drain takes the waiting kReplyEnded. Without it the start of reply 2 would be answered
  // busy.
  rig.speech->drain_events([](const Ev&) {});
  EXPECT_FALSE(rig.speech->in_flight());
  EXPECT_EQ(rig.offer(kStart, 2), ResponseSpeech::kAccepted);
}

struct TidyRow {
  const char* name;
  std::string in;
  std::string out;
};

TEST(SpeechController, TidiesIdentifiersAndSpelledLetters) {
  // Single letters joined by stops are run together when there are three in lower case or four in
  // any case. Three capitals stay, which keeps "U.S.A" as it is, and so does a mixed three such as
  // "a.b.C". Digits do not count as letters. An empty part, as in "a..b.c.d", leaves the whole
  // word alone even though it ends in a run that would qualify. Brackets, quotes and a final stop
  // around a word are kept.
  const std::vector<TidyRow> rows = {
      {"lowercase_triple", "a.b.c", "abc"},
      {"capital_quadruple", "W.X.Y.Z", "WXYZ"},
      {"mixed_case_quadruple", "A.b.C.d", "AbCd"},
      {"capital_triple_stays", "U.S.A", "U.S.A"},
      {"two_letters_stay", "e.g", "e.g"},
      {"digits_stay", "1.2.3.4", "1.2.3.4"},
      {"mixed_triple_stays", "a.b.C", "a.b.C"},
      {"run_inside_longer_word", "ab.c.d.e", "abcde"},
      {"empty_part_forbids", "a..b.c.d", "a..b.c.d"},
      {"trailing_stop_kept", "see a.b.c.", "see abc."},
      {"quoted_letters", "\"x.y.z\"!", "\"xyz\"!"},
      {"underscores_go", "call snake_case_name now", "call snakecasename now"},
      {"brackets_kept", "(my_var), [x_y]", "(myvar), [xy]"},
      {"file_name", "file_name.txt", "filename.txt"},
      {"marks_only_word", "((( _ )))", "(((  )))"},
      {"no_trigger", "Hello world. Fine.", "Hello world. Fine."},
      {"dot_at_the_edges", ".a b.", ".a b."},
      {"tabs_and_lines_kept", "a_b\tc_d\ne.f.g", "ab\tcd\nefg"},
  };
  for (const TidyRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The function edits its argument in place, so it gets a copy of the constant row. It leaves
    // spacing alone: "((( _ )))" keeps both spaces around the removed mark.
    std::string text = row.in;
    quorin::pocket::tidy_spoken_words(text);
    EXPECT_EQ(text, row.out);
  }
}

TEST(SpeechController, CleansSegmentTextBeforePlanning) {
  Rig rig([](TestSpeechControl& c) { c.samples_per_byte = 1; });
  ASSERT_EQ(rig.offer(kStart, 1), ResponseSpeech::kAccepted);
  // Ellipsis, white space, markdown, underscores, spelled letters and a lone surrogate.
  std::u16string text = u"  Wait...   the *user_id* is a.b.c \u00a0 now\xd800";
  ASSERT_EQ(rig.offer(kChunk, 1, 0, text), ResponseSpeech::kAccepted);
  ASSERT_TRUE(rig.settle());
  ASSERT_FALSE(rig.recorder.events.empty());
  // The event carries the text as cleaned, not as offered. The lone surrogate becomes U+FFFD, the
  // bytes EF BF BD, so it neither fails the segment nor leaves invalid UTF-8.
  EXPECT_EQ(rig.recorder.events.front().text, "Wait\xE2\x80\xA6 the userid is abc now\xEF\xBF\xBD");
}

}  // namespace
