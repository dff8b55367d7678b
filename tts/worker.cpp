#include "tts/worker.h"

#include <pthread.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace quorin::pocket {
namespace {

constexpr double kMaxSeed = 9007199254740991.0;  // 2^53 - 1
constexpr double kMaxIntensity = 1.2;

}  // namespace

Worker::Worker(Options options)
    : options_(std::move(options)),
      clips_(load_scripted_speech(options_.scripted_root, kScriptedManifestLimit, kScriptedClipBudget)),
      queue_(options_.queue_capacity) {
  if (!options_.engine_factory) options_.engine_factory = make_pocket_engine;
  thread_ = std::thread([this] {
    // Named, as the threads it starts for synthesis are after it.
    ::pthread_setname_np(::pthread_self(), "quorin-speech");
    run();
  });
}

Worker::~Worker() {
  abandon();
  if (thread_.joinable()) thread_.join();
}

void Worker::abandon() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cancel_.store(true, std::memory_order_seq_cst);
    queue_.close();
  }
  wake_.notify_all();
}

StreamKey Worker::begin(std::uint64_t reply) {
  std::lock_guard lock(mutex_);
  if (pending_ || busy_ || result_) throw std::logic_error("Previous speech result has not been taken");
  stream_ = queue_.begin(reply);
  cancel_.store(false, std::memory_order_release);
  return stream_;
}

std::optional<PreparedSpeech> Worker::prepare(const Policy& policy, std::string_view text,
                                              const Policy::Options& options) const {
  return policy.plan(text, options, [this](std::string_view key) {
    return clips_.clips.find(std::string(key)) != clips_.clips.end();
  });
}

bool Worker::submit(const StreamKey& key, std::uint64_t segment, PreparedSpeech&& speech) {
  std::lock_guard lock(mutex_);
  if (stop_ || cancel_.load(std::memory_order_acquire) || key.epoch == 0 || key != stream_ || pending_ || busy_ ||
      result_) {
    return false;
  }
  if (speech.text.size() > kSpeechTextLimit || speech.key.size() > kSpeechKeyLimit ||
      speech.voice.size() > kSpeechVoiceLimit || speech.style.size() > kSpeechNameLimit ||
      speech.emotion.size() > kSpeechNameLimit) {
    throw std::length_error("Speech sentence limit exceeded");
  }
  if (!speech.scripted) {
    bool valid = std::isfinite(speech.intensity) && speech.intensity >= 0.0 && speech.intensity <= kMaxIntensity;
    if (speech.has_seed) {
      const double s = speech.seed;
      valid = valid && std::isfinite(s) && s >= 0.0 && s <= kMaxSeed && std::floor(s) == s;
    }
    if (!valid) throw std::invalid_argument("Invalid prepared speech settings");
  }
  pending_ = Job{key, segment, std::move(speech)};
  wake_.notify_one();
  return true;
}

void Worker::cancel(const StreamKey& key) {
  std::lock_guard lock(mutex_);
  if (key != stream_) return;
  cancel_.store(true, std::memory_order_release);
  if (result_) result_->failed = true;
  queue_.reset(key);
}

std::optional<Worker::Result> Worker::take_result() {
  std::lock_guard lock(mutex_);
  std::optional<Result> taken = std::move(result_);
  result_.reset();
  return taken;
}

void Worker::run_job(const Job& job, Result& result, std::unique_ptr<SpeechEngine>& engine) {
  const Engine::Consumer pcm = [this, &job](std::span<const std::int16_t> samples) {
    return queue_.push_audio(job.stream, job.segment, samples.data(), samples.size());
  };
  if (job.speech.scripted) {
    const auto clip = clips_.clips.find(job.speech.key);
    if (clip == clips_.clips.end()) throw std::runtime_error("Prepared scripted clip is missing");
    if (!queue_.push_marker(job.stream, job.segment, AudioChunk::kStart)) {
      result.failed = true;
      return;
    }
    result.failed = play_clip(clip->second.data(), clip->second.size(), pcm, cancel_).stopped;
    return;
  }
  if (!engine) {
    engine = options_.engine_factory(Engine::Settings{options_.models_folder, options_.voices_folder, options_.soura});
    if (!engine) throw std::runtime_error("Speech engine factory returned no engine");
  }
  Engine::Request request;
  request.text = job.speech.text;
  request.voice = job.speech.voice;
  request.emotion = job.speech.emotion;
  request.intensity = static_cast<float>(job.speech.intensity);
  if (job.speech.has_seed) request.seed = static_cast<std::uint64_t>(job.speech.seed);
  request.max_frames = kWorkerMaxFrames;
  if (!queue_.push_marker(job.stream, job.segment, AudioChunk::kStart)) {
    result.failed = true;
    return;
  }
  result.failed = engine->stream(request, pcm, cancel_).stopped;
}

void Worker::run() noexcept {
  // The engine lives on this thread only and ends with it.
  std::unique_ptr<SpeechEngine> engine;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || pending_.has_value(); });
      if (stop_) break;
      job = std::move(*pending_);
      pending_.reset();
      busy_ = true;
    }
    Result result{job.stream, job.segment, false, nullptr};
    if (cancel_.load(std::memory_order_acquire)) {
      result.failed = true;
    } else {
      try {
        run_job(job, result, engine);
      } catch (...) {
        result.error = std::current_exception();
      }
      try {
        if (!result.failed) {
          if (cancel_.load(std::memory_order_acquire)) {
            result.failed = true;
          } else {
            const std::int32_t marker = result.error ? AudioChunk::kFailed : AudioChunk::kDone;
            if (!queue_.push_marker(job.stream, job.segment, marker)) result.failed = true;
          }
        }
      } catch (...) {
        result.failed = true;
        if (!result.error) result.error = std::current_exception();
      }
    }
    std::lock_guard lock(mutex_);
    if (cancel_.load(std::memory_order_acquire)) result.failed = true;
    if (result.error) cancel_.store(true, std::memory_order_release);
    busy_ = false;
    result_ = std::move(result);
  }
  // Drop a job still pending at the stop.
  std::lock_guard lock(mutex_);
  pending_.reset();
}

}  // namespace quorin::pocket
