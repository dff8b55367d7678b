/*
 * Checks a bounded recognition queue that hands jobs to one runner thread and returns their
 * results in submission order. Tests submit jobs under rising tickets, the runner passes them to a
 * scripted transcriber that blocks until released, and the results are taken under the queue's own
 * mutex. This blocking lets a test cancel, close or submit while a job is known to be running. In
 * the results, outcome 0 is success, 1 cancelled and 2 failed. Cleanup has to close the queue,
 * release blocked calls and then join the runner.
 */
#include "voice/turn/qwen_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "text/text_convert.h"
#include "voice/text/utf8_cut.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;

// A transcriber whose every call waits until the test opens its latch; what
// each call then does is scripted per call.
class LatchTranscriber {
 public:
  enum class Act { text, throw_int, throw_long_message, oversized };

  QwenTranscription operator()(const QwenJob& job, const std::atomic<bool>* cancel) {
    std::unique_lock lock(mutex_);
    entered_.push_back(job.request_id);
    // Calls are numbered from 1 in the order they enter, so call 1 uses the first scripted act and
    // waits for one release.
    const std::size_t call = entered_.size();
    cv_.notify_all();
    // The release count is cumulative. A release made before a call arrives is not lost, and
    // release(3) lets the first three calls through whenever they come.
    cv_.wait(lock, [&] { return released_ >= call; });
    const Act act = call <= acts_.size() ? acts_[call - 1] : Act::text;
    // The flag is read after the latch opens, so a cancel made between entry and release is seen.
    saw_cancel_ = cancel != nullptr && cancel->load();
    lock.unlock();
    switch (act) {
      case Act::throw_int:
        throw 7;
      case Act::throw_long_message:
        throw std::runtime_error(long_message());
      case Act::oversized:
        // One byte over 64 KiB, to go past the limit for a result's text.
        return {std::string(65537, 'x'), {}, GenerationStatus::end_token};
      case Act::text:
        break;
    }
    return {"heard " + std::to_string(job.request_id), {1, 2, 3}, GenerationStatus::end_token};
  }

  // Takes no lock, so it has to be called before the runner starts.
  void script(std::vector<Act> acts) { acts_ = std::move(acts); }
  // Returns void because ASSERT_TRUE needs that. After five seconds it records a failure and
  // returns to the test, which carries on.
  void wait_entered(std::size_t calls) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return entered_.size() >= calls; }));
  }
  void release(std::size_t calls = 1) {
    std::lock_guard lock(mutex_);
    released_ += calls;
    cv_.notify_all();
  }
  bool saw_cancel() {
    std::lock_guard lock(mutex_);
    return saw_cancel_;
  }
  std::vector<std::uint64_t> entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

  // 4,095 ASCII bytes then a 3-byte character straddling the 4,096-byte cut.
  static std::string long_message() { return std::string(4095, 'e') + "\xE2\x82\xAC" + "tail"; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> entered_;
  std::size_t released_ = 0;
  std::vector<Act> acts_;
  bool saw_cancel_ = false;
};

class QwenQueueTest : public ::testing::Test {
 protected:
  // The pool gives at most eight snapshots at a time, of up to 1,000 samples each. The ring holds
  // 2,000 samples, so the larger pool can cut a job that is over the queue's own budget.
  QwenQueueTest() : pool_(8, 1000), ring_(2000) {
    std::vector<float> samples(2000, 0.25f);
    ring_.append(samples.data(), samples.size());
  }

  void start_runner() {
    runner_ = std::thread([this] { queue_.run(std::ref(fake_)); });
  }

  // The order matters: closing stops further jobs, and the release frees a call still blocked at
  // the latch, which would otherwise make the join wait forever. The joinable check is for tests
  // that start no runner or have already joined it.
  void TearDown() override {
    queue_.close();
    fake_.release(100);
    if (runner_.joinable()) runner_.join();
  }

  // Builds a job that passes validation; 160 samples is the shortest audio accepted. The snapshot
  // is used without a check, so a free buffer has to be left in the pool.
  QwenJob job(std::uint64_t request_id, std::uint64_t samples = 160) {
    QwenJob j;
    j.id = "preview-0000000000000001-turn-1";
    j.request_id = request_id;
    j.audio = *pool_.snapshot(ring_, 0, nullptr, 0, static_cast<double>(samples));
    return j;
  }

  QwenCompletion wait_completion() {
    std::unique_lock lock(queue_.mutex());
    std::optional<QwenCompletion> done;
    // The predicate itself takes the completion, so it must run with the queue's mutex held, as
    // wait_for ensures. It stops at the first value, so no later completion is lost. A timeout
    // fails the test and yields a default completion.
    EXPECT_TRUE(queue_.slot_condition().wait_for(lock, 5s, [&] { return (done = queue_.take_completed()).has_value(); }));
    return done.value_or(QwenCompletion{});
  }

  std::optional<QwenCompletion> take_now() {
    std::lock_guard lock(queue_.mutex());
    return queue_.take_completed();
  }

  audio::AudioBufferPool pool_;
  audio::AudioBufferPool big_{1, 2000};
  audio::PcmRingBuffer ring_;
  QwenQueue queue_{4, 1000};
  LatchTranscriber fake_;
  std::thread runner_;
};

// The accepted ranges are 1 to 64 requests and 160 to 19,200,000 samples; each pair goes one step
// past one of the four ends.
TEST(QwenQueueBudget, RefusesBudgetsOutsideTheirRanges) {
  for (auto [requests, samples] : {std::pair<std::size_t, std::uint64_t>{0, 160}, {65, 160}, {4, 159}, {4, 19200001}}) {
    try {
      QwenQueue q(requests, samples);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid ASR queue budget");
    }
  }
  EXPECT_NO_THROW(QwenQueue(64, 19200000));
}

TEST_F(QwenQueueTest, ValidatesJobsBeforeQueueing) {
  struct Case {
    const char* name;
    std::function<void(QwenJob&)> spoil;
  } cases[] = {
      {"159 samples", [this](QwenJob& j) { j.audio = *pool_.snapshot(ring_, 0, nullptr, 0, 159); }},
      {"one over the sample budget", [this](QwenJob& j) { j.audio = *big_.snapshot(ring_, 0, nullptr, 0, 1001); }},
      {"no audio", [](QwenJob& j) { j.audio = {}; }},
      {"empty id", [](QwenJob& j) { j.id.clear(); }},
      {"257-byte id", [](QwenJob& j) { j.id.assign(257, 'i'); }},
      {"context over 64 KiB", [](QwenJob& j) { j.options.context.assign(65537, 'c'); }},
      {"language over 1 KiB", [](QwenJob& j) { j.options.language = std::string(1025, 'l'); }},
      {"4097 tokens", [](QwenJob& j) { j.options.max_tokens = 4097; }},
      {"4097-gram", [](QwenJob& j) { j.options.no_repeat_ngram = 4097; }},
      {"NaN temperature", [](QwenJob& j) { j.options.temperature = std::nanf(""); }},
      {"negative temperature", [](QwenJob& j) { j.options.temperature = -0.1f; }},
      {"penalty below 1", [](QwenJob& j) { j.options.repetition_penalty = 0.99f; }},
      {"NaN penalty", [](QwenJob& j) { j.options.repetition_penalty = std::nanf(""); }},
  };
  for (const auto& c : cases) {
    // A fresh valid job for each case, so the one spoiled field has to be the cause of the
    // refusal.
    QwenJob j = job(1);
    c.spoil(j);
    try {
      queue_.submit(j);
      FAIL() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid ASR queue request") << c.name;
    }
  }
  QwenJob edge = job(1, 160);
  edge.options.max_tokens = 4096;
  edge.options.no_repeat_ngram = 4096;
  edge.options.repetition_penalty = 1.0f;
  edge.options.language.reset();
  // Values exactly on the limits pass. The ticket is 1 because none of the refused jobs used one
  // up.
  EXPECT_EQ(queue_.submit(edge), 1u);
}

TEST_F(QwenQueueTest, TicketsRiseAndTheFifthSubmitIsRefusedUntilOneIsTaken) {
  start_runner();
  for (std::uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(queue_.submit(job(i)), i);
  // Zero means refused, which is why tickets start at 1. The job already with the runner still
  // counts towards the four.
  EXPECT_EQ(queue_.submit(job(5)), 0u);
  fake_.release();
  const QwenCompletion first = wait_completion();
  EXPECT_EQ(first.ticket, 1u);
  EXPECT_EQ(first.outcome, 0u);
  EXPECT_EQ(first.text, "heard 1");
  EXPECT_EQ(first.tokens, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(first.status, 0u);
  EXPECT_EQ(queue_.submit(job(6)), 5u);  // the refused submit consumed no ticket
  fake_.release(4);
  for (std::uint64_t t = 2; t <= 5; ++t) EXPECT_EQ(wait_completion().ticket, t);
  EXPECT_EQ(fake_.entered(), (std::vector<std::uint64_t>{1, 2, 3, 4, 6}));
}

TEST_F(QwenQueueTest, CompletionsLeaveInSubmissionOrderWhenALaterJobIsCancelled) {
  start_runner();
  const auto t1 = queue_.submit(job(1));
  const auto t2 = queue_.submit(job(2));
  fake_.wait_entered(1);
  EXPECT_TRUE(queue_.cancel(t2));
  EXPECT_FALSE(queue_.cancel(99));
  // The head holds back finished jobs behind it, so callers see results in ticket order.
  EXPECT_FALSE(take_now());  // job 2 is done, but job 1 is at the head
  fake_.release();
  const QwenCompletion first = wait_completion();
  EXPECT_EQ(first.ticket, t1);
  EXPECT_EQ(first.outcome, 0u);
  const QwenCompletion second = wait_completion();
  EXPECT_EQ(second.ticket, t2);
  EXPECT_EQ(second.outcome, 1u);
  // The status is 1 for anything that did not end with an end token, including a job that never
  // ran.
  EXPECT_EQ(second.status, 1u);
  EXPECT_TRUE(second.text.empty());
  EXPECT_EQ(fake_.entered(), (std::vector<std::uint64_t>{1}));  // the cancelled job never ran
}

// The fake ignores the flag and returns "heard 1" as a normal success. The queue has to replace
// that with an empty cancelled result, so text from a cancelled job never reaches the caller.
TEST_F(QwenQueueTest, CancellingARunningJobDiscardsItsSuccessfulText) {
  start_runner();
  const auto ticket = queue_.submit(job(1));
  fake_.wait_entered(1);
  EXPECT_TRUE(queue_.cancel(ticket));
  fake_.release();
  const QwenCompletion done = wait_completion();
  EXPECT_TRUE(fake_.saw_cancel());
  EXPECT_EQ(done.outcome, 1u);
  EXPECT_EQ(done.status, 1u);
  EXPECT_TRUE(done.text.empty());
  EXPECT_TRUE(done.tokens.empty());
  EXPECT_TRUE(done.error.empty());
}

// All three failures go through the same runner thread, which has to survive each one to reach the
// next. They are an exception that is not a std::exception, an overlong message and an oversized
// result.
TEST_F(QwenQueueTest, WorkerFailuresBecomeFailedCompletions) {
  fake_.script({LatchTranscriber::Act::throw_int, LatchTranscriber::Act::throw_long_message,
                LatchTranscriber::Act::oversized});
  start_runner();
  queue_.submit(job(1));
  queue_.submit(job(2));
  queue_.submit(job(3));
  fake_.release(3);
  const QwenCompletion odd = wait_completion();
  EXPECT_EQ(odd.outcome, 2u);
  EXPECT_EQ(odd.error, "unknown ASR worker failure");
  EXPECT_EQ(odd.status, 1u);
  EXPECT_TRUE(odd.text.empty());

  // The cut falls inside a three-byte character: it backs up to the character's
  // start so the text still converts strictly.
  const QwenCompletion long_error = wait_completion();
  EXPECT_EQ(long_error.outcome, 2u);
  EXPECT_EQ(long_error.error, std::string(4095, 'e'));
  EXPECT_NO_THROW(utf8_to_utf16_strict(long_error.error));

  const QwenCompletion oversized = wait_completion();
  EXPECT_EQ(oversized.outcome, 2u);
  EXPECT_EQ(oversized.error, "ASR completion exceeds queue budget");
  EXPECT_TRUE(oversized.text.empty());
}

TEST_F(QwenQueueTest, ARunnerReleasesAudioAtCompletionAndRefusesASecondRunner) {
  // The pool has a single buffer, so it works as a probe: a new snapshot succeeds only after the
  // queue has let go of the job's audio.
  audio::AudioBufferPool one(1, 1000);
  QwenJob j = job(1);
  j.audio = *one.snapshot(ring_, 0, nullptr, 0, 200);
  start_runner();
  queue_.submit(j);
  j = QwenJob{};  // the queue holds the only reference now
  EXPECT_FALSE(one.snapshot(ring_, 0, nullptr, 0, 200));
  fake_.release();
  {
    std::unique_lock lock(queue_.mutex());
    // The condition watches the buffer and not the completion. A successful probe is a temporary,
    // so it gives the buffer back at once.
    queue_.slot_condition().wait_for(lock, 5s, [&] { return one.snapshot(ring_, 0, nullptr, 0, 1).has_value(); });
  }
  EXPECT_TRUE(take_now());  // the slot was free before the completion was taken

  // The future carries the exception from the second runner's thread to get(), where it is thrown
  // again.
  auto second = std::async(std::launch::async, [this] { queue_.run(std::ref(fake_)); });
  try {
    second.get();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ASR queue already has a runner");
  }
  // The first runner is still active here, yet the error is invalid_argument, so the empty
  // function is checked before the runner conflict.
  EXPECT_THROW(queue_.run(QwenTranscribe{}), std::invalid_argument);
}

TEST_F(QwenQueueTest, CloseCancelsQueuedWorkAndEndsTheRunner) {
  start_runner();
  queue_.submit(job(1));
  queue_.submit(job(2));
  // Makes sure that job 1 is running and job 2 is still queued, so that close() meets both states.
  fake_.wait_entered(1);
  queue_.close();
  EXPECT_EQ(queue_.submit(job(3)), 0u);
  fake_.release();
  // After the join both completions are in place, so they can be taken without waiting. They are
  // cancelled even though the running call returned text.
  runner_.join();
  const auto first = take_now();
  const auto second = take_now();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->outcome, 1u);
  EXPECT_EQ(second->outcome, 1u);
  EXPECT_FALSE(take_now());
}

TEST(QwenQueueTiming, WaitAndRunTimesComeFromTheGivenClock) {
  // Atomic because the test thread sets the clock while the runner reads and moves it.
  std::atomic<double> now{1000};
  QwenQueue queue(2, 1000, [&] { return now.load(); });
  audio::AudioBufferPool pool(1, 1000);
  audio::PcmRingBuffer ring(400);
  std::vector<float> samples(400, 0.1f);
  ring.append(samples.data(), samples.size());
  QwenJob j;
  j.id = "t";
  j.audio = *pool.snapshot(ring, 0, nullptr, 0, 400);
  queue.submit(j);
  // Set before the runner starts, so the job has waited 1250 - 1000 = 250 ms. The transcriber then
  // moves the clock to 1400, which gives a run time of 150 ms.
  now = 1250;
  std::thread runner([&] {
    queue.run([&](const QwenJob&, const std::atomic<bool>*) {
      now = 1400;
      return QwenTranscription{"ok", {}, GenerationStatus::token_limit};
    });
  });
  std::optional<QwenCompletion> done;
  {
    std::unique_lock lock(queue.mutex());
    queue.slot_condition().wait_for(lock, 5s, [&] { return (done = queue.take_completed()).has_value(); });
  }
  queue.close();
  // Joined before the assertion below, which leaves the test on failure; destroying a thread that
  // is still joinable would end the whole program.
  runner.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->wait_ms, 250);
  EXPECT_EQ(done->run_ms, 150);
  EXPECT_EQ(done->status, 1u);
}

// The limit counts bytes, and a character that does not fit whole is left out. In "a\xC3\xA9z" a
// limit of 2 would split the two-byte character, so "a" remains; a limit of 3 keeps it. A
// four-byte character under a limit of 3 leaves nothing.
TEST(Utf8Prefix, CutsOnCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short text unchanged", "abc", 10, "abc"},
      {"ascii cut", "abcdef", 3, "abc"},
      {"inside a two-byte character", "a\xC3\xA9z", 2, "a"},
      {"after a two-byte character", "a\xC3\xA9z", 3, "a\xC3\xA9"},
      {"inside a four-byte character", "\xF0\x9F\x98\x80!", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.want) << c.name;
}

}  // namespace
}  // namespace quorin
