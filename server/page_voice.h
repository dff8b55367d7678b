// The jar page's voice session as the loopback server drives it. The voice input
// subsystem provides the session behind this; the server only routes to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorin {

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

// Builds the voice session of a new jar page socket from its id and its sink.
using PageVoiceFactory = std::function<std::unique_ptr<PageVoice>(
    std::string id, std::function<void(std::string_view)> sink)>;

}  // namespace quorin
