/*
 * Passes each call from the server straight to the one voice session the adapter owns, adding no
 * state, checks or timing of its own, and builds that pair for the server on request.
 */
#include "app/page_voice_adapter.h"

#include <cstdint>
#include <utility>

namespace quorin::app {

// Takes sole ownership of the session, which must not be null: the methods below dereference it
// unchecked.
NativePageVoice::NativePageVoice(std::unique_ptr<NativeVoiceSession> session) : session_(std::move(session)) {}

void NativePageVoice::hello(std::string_view capabilities, double now) { session_->hello(capabilities, now); }

void NativePageVoice::audio(std::string_view packet, double now) {
  // Only the pointer type changes here, and the length stays in bytes, not samples: a 640-byte
  // packet goes on as 640.
  session_->push_audio(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size(), now);
}

void NativePageVoice::command(std::string_view text, double now) { session_->command(text, now); }

void NativePageVoice::set_asleep(bool asleep) { session_->set_asleep(asleep); }

void NativePageVoice::tick(double now) { session_->tick(now); }

void NativePageVoice::observe_outgoing(std::string_view type, bool stop) { session_->observe_outgoing(type, stop); }

std::unique_ptr<PageVoice> make_voice_session(std::string id, PageVoiceSink sink, const PageVoiceEngines& engines) {
  // With no factory set the worker stays null and the session is still built; otherwise the
  // factory runs once per call, so sessions ask for their own worker.
  std::unique_ptr<yamnet::Worker> worker = engines.make_yamnet ? engines.make_yamnet() : nullptr;
  return std::make_unique<NativePageVoice>(std::make_unique<NativeVoiceSession>(
      std::move(id), std::move(sink), engines.transcribe, engines.score_turn, engines.turn_label, engines.vad,
      std::move(worker)));
}

}  // namespace quorin::app
