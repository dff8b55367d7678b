// The jar page's voice session behind the loopback server: the voice input's session
// driven through the server's PageVoice. It lives here because the server and the voice
// input stand on one floor and may not include each other.
#pragma once

#include <memory>
#include <string>

#include "server/page_voice.h"
#include "voice/session/native_voice_session.h"

namespace quorin::app {

class NativePageVoice final : public PageVoice {
 public:
  explicit NativePageVoice(std::unique_ptr<NativeVoiceSession> session);

  void hello(std::string_view capabilities, double now) override;
  void audio(std::string_view packet, double now) override;
  void command(std::string_view text, double now) override;
  void set_asleep(bool asleep) override;
  void tick(double now) override;
  void observe_outgoing(std::string_view type, bool stop) override;

  NativeVoiceSession& session() { return *session_; }

 private:
  std::unique_ptr<NativeVoiceSession> session_;
};

// The server's session maker: a new NativeVoiceSession over copies of the engines and a
// fresh sound-event worker when the engines have a factory for one.
std::unique_ptr<PageVoice> make_voice_session(std::string id, PageVoiceSink sink, const PageVoiceEngines& engines);

}  // namespace quorin::app
