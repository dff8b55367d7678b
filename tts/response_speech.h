// The speech controller of one conversation: takes a streamed reply's items in
// order (its start, its speech text segments, the items that end it early),
// runs one segment at a time on the speech worker and hands the audio back,
// framed by segment events, through drain_events. Used from one thread only;
// neither call waits for synthesis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "brain/api/reply_types.h"
#include "tts/policy.h"
#include "tts/worker.h"

namespace quorin::pocket {

// UTF-16 code units of one reply text segment.
inline constexpr std::size_t kResponseSpeechTextLimit = 65536;

class ResponseSpeech {
 public:
  // Answers of on_reply_event.
  enum Answer : int { kAccepted = 0, kBusy = 1, kForeign = 2 };

  struct Event {
    enum Kind : std::int32_t {
      kSegmentStart = 0,
      kAudio = 1,
      kSegmentDone = 2,
      kSegmentFailed = 3,
      kReplyEnded = 4,
    };
    std::int32_t kind = kSegmentStart;
    std::uint64_t reply = 0;
    std::uint64_t segment = 0;             // reply_ended: the last segment submitted
    const PreparedSpeech* speech = nullptr;  // null for reply_ended
    const std::int16_t* pcm = nullptr;       // audio only
    std::size_t count = 0;                   // audio only: 1 to 1,920 samples
    std::exception_ptr error;                // segment_failed only
  };
  // Pointers in an event are valid only during the call.
  using Consumer = std::function<void(const Event&)>;

  // Builds the policy, then the worker; their errors end the construction.
  ResponseSpeech(Policy::Settings policy, Worker::Options worker);
  ~ResponseSpeech();
  ResponseSpeech(const ResponseSpeech&) = delete;
  ResponseSpeech& operator=(const ResponseSpeech&) = delete;

  // 0 accepted, 1 busy (offer the same item again later), 2 foreign (not for
  // this reply or not for speech). Items of kind 0 start a reply, 2 are text
  // segments, 10, 11 and 12 end the reply's speech. Throws std::logic_error
  // "Reentrant speech controller call" or "Speech segment out of order",
  // std::length_error "Response speech text too large", and the policy's and
  // the worker's errors.
  int on_reply_event(const ResponseItem& item, const Policy::Options& options);

  // Delivers the ready events in order, at most one queue's worth of audio per
  // call. Throws std::invalid_argument "Missing speech event consumer",
  // std::logic_error "Reentrant speech controller call" or "Stale speech audio",
  // and whatever the consumer throws (the reply then ends).
  void drain_events(const Consumer& consumer);

  // From an accepted segment until its worker result has been consumed.
  bool in_flight() const { return in_flight_; }

  // At the end of the run: the speech being made ends at its next chunk and none follows
  // (Worker::abandon); the controller then only waits to be destroyed.
  void abandon() { worker_.abandon(); }

  const Policy& policy() const { return policy_; }

 private:
  void deliver(const Consumer& consumer, std::int32_t kind, const std::int16_t* pcm, std::size_t count,
               std::exception_ptr error);

  Policy policy_;
  Worker worker_;
  StreamKey stream_;
  std::optional<PreparedSpeech> job_;
  std::optional<Worker::Result> result_;
  std::int16_t pcm_[kChunkSamples] = {};
  std::uint64_t reply_ = 0;
  std::uint64_t segment_ = 0;
  std::uint64_t accepted_ = 0;
  bool in_flight_ = false;
  bool ended_ = false;
  bool segment_done_ = false;
  bool abort_pending_ = false;
  bool draining_ = false;
};

// Rewrites identifiers and spelled-out letters so they read naturally:
// underscores go, and dotted single letters (a.b.c, W.X.Y.Z) are joined.
void tidy_spoken_words(std::string& text);

}  // namespace quorin::pocket
