// What a game runtime reaches of the companion's conversation: the shared
// brain's chat and prefill calls, the memory store and its persistence, and
// the game speech stream with the state of a line rendered in advance. The
// Conversation implements it; a game runtime holds it without owning it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brain/api/brain.h"
#include "memory/cached_memory_store.h"
#include "tts/policy.h"

namespace quorin {

// A line rendered ahead of the reply that wants it (speak_game_text).
struct PreparedSpeech {
  bool pending = false;   // rendered in advance and not yet taken over
  bool finished = false;  // its synthesis has ended
  bool failed = false;    // given up, its audio discarded
  std::uint64_t audio = 0;  // PCM samples held, 0 when none
};

class GameConversation {
 public:
  virtual ~GameConversation() = default;

  // --- the shared brain::Response ---
  // Ticket, 0 when the brain refuses; the callback runs on the brain worker.
  virtual std::uint64_t brain_chat(brain::Chat chat, brain::ChatCallback callback) = 0;
  virtual bool brain_cancel_chat(std::uint64_t ticket) = 0;
  // One speculative prefill; ticket, 0 when refused.
  virtual std::uint64_t brain_typing(std::string text, bool idle, std::size_t limit,
                                     std::optional<brain::Live> live) = 0;
  // A chat ticket is active.
  virtual bool brain_busy() const = 0;

  // --- memory ---
  virtual CachedMemoryStore& memory_store() = 0;
  // Queues memories.json and memory-state.json to the writer.
  virtual void persist_memory() = 0;

  // --- the game speech stream ---
  // Serial of the stream the reply will use; with reuse a finished prepared
  // line that produced audio is taken over.
  virtual std::uint64_t open_speech_stream(bool reuse, double now) = 0;
  // Speaks segment `sequence` (0, 1, 2, ...) of the open stream.
  virtual void speak_stream_segment(std::uint64_t sequence, std::u16string text,
                                    const pocket::Policy::Options& options) = 0;
  virtual void reset_speech_stream() = 0;
  // Renders a line in advance on a fresh stream, its audio held back.
  virtual void speak_game_text(std::u16string_view text, const pocket::Policy::Options& options, double now) = 0;
  virtual PreparedSpeech prepared_speech() const = 0;
};

}  // namespace quorin
