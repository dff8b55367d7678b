// What the game host reaches of the companion's conversation: the shared brain
// for the lease, the memory store, the hooks through which the conversation's
// polling hands brain and speech results to a game, and the steps of the
// companion's way out of the jar and back. The Conversation implements it; the
// game host holds it without owning it. Transport thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "brain/api/brain.h"
#include "memory/cached_memory_store.h"

namespace quorin {

class GameConversation;

// Set by the game host when a session activates, emptied by restore_jar. While
// `result` is set the conversation's tick hands these over instead of running
// its own turns.
struct GameHooks {
  std::function<void(const brain::Typing&)> typing;
  std::function<void(const brain::TaskResult&)> task;  // kinds 1 and 4
  std::function<void(const brain::Result&)> result;
  // Audio serial, segment number, and an empty message when the segment was spoken.
  std::function<void(std::uint64_t, std::uint64_t, const std::string&)> segment_ended;
  std::function<void(std::uint64_t)> audio_started;
};

class GameHostSeam {
 public:
  virtual ~GameHostSeam() = default;

  virtual brain::Response& brain() = 0;
  virtual CachedMemoryStore& memory_store() = 0;
  // What a game runtime of this conversation is given.
  virtual GameConversation* runtime_conversation() = 0;
  virtual GameHooks& game_hooks() = 0;

  // Key-sorted array of {"role", "text"}: the jar conversation handed to the
  // game; ends the jar's running reply and its speech.
  virtual nlohmann::json leave_for_game(double now) = 0;
  // Resets speech and hooks, rebuilds the jar's context and prefills it again.
  virtual void restore_jar(double now) = 0;
  virtual bool jar_restoring() const = 0;
  virtual bool jar_restore_failed() const = 0;
  // A return hand-off not started yet, or the "game_return" reply still running.
  virtual bool game_return_pending() const = 0;
  // A finished trip's summary: its mood, memories, pictures and return turn.
  virtual void return_from_game(const nlohmann::json& summary, double now) = 0;
  // No game speech goes on in the jar after this.
  virtual void reset_speech_stream() = 0;
  // Queues the memory files to the writer.
  virtual void persist_memory() = 0;
  virtual std::u16string personality_text() const = 0;
  // The nine emotion values as an object; null when none are known yet.
  virtual nlohmann::json emotions_json() const = 0;
  virtual void set_emotions(const nlohmann::json& values, double now) = 0;
};

}  // namespace quorin
