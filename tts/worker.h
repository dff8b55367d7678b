// The speech jobs of one conversation on a thread of their own: each job plays
// a scripted clip or synthesizes one text segment, framing its audio with start
// and end markers in the audio queue, and leaves a result for the controller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tts/audio_queue.h"
#include "tts/policy.h"
#include "tts/scripted_clips.h"
#include "tts/speech_engine.h"

namespace quorin::pocket {

// Limits of a prepared record, in bytes.
inline constexpr std::size_t kSpeechTextLimit = 65536;
inline constexpr std::size_t kSpeechKeyLimit = 131072;
inline constexpr std::size_t kSpeechVoiceLimit = 1024;
inline constexpr std::size_t kSpeechNameLimit = 128;  // style and emotion
inline constexpr std::int32_t kWorkerMaxFrames = 500;

class Worker {
 public:
  struct Options {
    std::string models_folder;
    std::string voices_folder;
    bool soura = false;
    std::string scripted_root;  // holds "voices/quorin/scripted.json"
    std::uint64_t queue_capacity = 16;
    // Builds the engine for the first synthesized job; empty means the Pocket engine.
    EngineFactory engine_factory;
  };

  struct Job {
    StreamKey stream;
    std::uint64_t segment = 0;
    PreparedSpeech speech;
  };

  struct Result {
    StreamKey stream;
    std::uint64_t segment = 0;
    bool failed = false;           // the job did not run to its end marker
    std::exception_ptr error;      // what the job threw, if anything
  };

  // Loads the scripted clips (their errors propagate), makes the queue, starts the thread.
  explicit Worker(Options options);
  // Abandons the work, then joins the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Throws std::logic_error "Previous speech result has not been taken" while a
  // job is pending, running or its result untaken; the queue's errors pass through.
  StreamKey begin(std::uint64_t reply);

  // The policy's plan, with the loaded clips as its scripted-clip predicate.
  std::optional<PreparedSpeech> prepare(const Policy& policy, std::string_view text,
                                        const Policy::Options& options) const;

  // False when stopping, cancelled, another stream's key, or not free. Throws
  // std::length_error "Speech sentence limit exceeded", std::invalid_argument
  // "Invalid prepared speech settings".
  bool submit(const StreamKey& key, std::uint64_t segment, PreparedSpeech&& speech);

  // Stops the stream's job and empties its queued audio; other keys change nothing.
  void cancel(const StreamKey& key);

  std::optional<Result> take_result();

  // Any thread; for good: a running job sees the cancel flag and every push to the queue
  // fails, so it ends at its next chunk, and no later job is taken (submit answers false).
  void abandon();

  AudioQueue& queue() { return queue_; }
  const ScriptedClips& clips() const { return clips_; }

 private:
  void run() noexcept;
  void run_job(const Job& job, Result& result, std::unique_ptr<SpeechEngine>& engine);

  Options options_;
  ScriptedClips clips_;
  AudioQueue queue_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> pending_;
  std::optional<Result> result_;
  StreamKey stream_;
  bool busy_ = false;
  bool stop_ = false;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace quorin::pocket
