// The jar page's voice session as the loopback server drives it. The voice input
// subsystem provides the session behind this; the server only routes to it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

// The voice engines' own types: the server only keeps and copies the functions and the
// model that new sessions are built over, so it never needs their definitions.
struct QwenJob;
struct QwenTranscription;
class SileroModel;
namespace audio {
class AudioBlock;
}
namespace yamnet {
class Worker;
}

class PageVoice {
 public:
  virtual ~PageVoice() = default;
  // Greets the new session; capabilities is a JSON object text or "{}".
  virtual void hello(std::string_view capabilities, double now) = 0;
  // One binary message of the page: advances the session clock and, while capture
  // is on, takes it as one browser PCM packet (may throw on a malformed packet).
  virtual void audio(std::string_view packet, double now) = 0;
  // One command text of the page (or of the game host).
  virtual void command(std::string_view text, double now) = 0;
  virtual void set_asleep(bool asleep) = 0;
  virtual void tick(double now) = 0;
  // What kind of message just left for the page ("tts_audio", "playback_stop", ...).
  virtual void observe_outgoing(std::string_view type, bool stop) = 0;
};

using PageVoiceSink = std::function<void(std::string_view)>;

// Builds the voice session of a new jar page socket from its id and its sink.
using PageVoiceFactory = std::function<std::unique_ptr<PageVoice>(std::string id, PageVoiceSink sink)>;

using PageTranscribe = std::function<QwenTranscription(const QwenJob&, const std::atomic<bool>*)>;
using PageScoreTurn = std::function<std::optional<float>(const audio::AudioBlock&, const std::atomic<bool>*)>;
using PageSoundWorkers = std::function<std::unique_ptr<yamnet::Worker>()>;

// What every voice session of the page is built over: copies go into each new session.
struct PageVoiceEngines {
  PageTranscribe transcribe;
  PageScoreTurn score_turn;
  std::string turn_label;
  std::shared_ptr<const SileroModel> vad;
  // May be empty: the sessions then have no sound-event worker.
  PageSoundWorkers make_yamnet;
};

// Creates one session over the engines (calling make_yamnet for its worker). It lives
// above the server, where the voice session's own type is known.
using PageVoiceMaker =
    std::function<std::unique_ptr<PageVoice>(std::string id, PageVoiceSink sink, const PageVoiceEngines& engines)>;

}  // namespace quorin
