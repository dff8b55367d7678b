// Pre-recorded clips of the companion's voice: the manifest "scripted.json" in
// "voices/quorin" under a root folder, each clip raw 16-bit little-endian mono
// PCM at 24,000 samples per second, verified against its SHA-256 at load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tts/engine.h"

namespace quorin::pocket {

inline constexpr std::uint64_t kScriptedManifestLimit = 1048576;   // 1 MiB
inline constexpr std::uint64_t kScriptedClipBudget = 268435456;    // 256 MiB

struct ScriptedClips {
  std::map<std::string, std::vector<std::int16_t>> clips;  // speech_key(text, style) -> samples
  std::uint64_t bytes = 0;                                 // size of the clip files held
};

// No manifest means no clips. Throws std::runtime_error "Cannot read scripted
// speech asset", "Scripted speech memory limit exceeded", "Truncated scripted
// speech asset", "Invalid scripted speech manifest", "Invalid scripted speech
// engines", "Invalid cached Quorin speech" (odd size or digest mismatch) or
// "Invalid scripted speech path" (a clip path that is absolute or climbs out
// with ".."); the JSON library's errors for a malformed manifest or a missing member.
ScriptedClips load_scripted_speech(const std::filesystem::path& root, std::uint64_t manifest_limit,
                                   std::uint64_t budget);

// Hands the samples to the consumer in pieces of at most 1,920, checking
// `cancel` before each. Throws std::invalid_argument "Missing scripted audio consumer".
Engine::Result play_clip(const std::int16_t* samples, std::size_t count, const Engine::Consumer& consumer,
                         const std::atomic<bool>& cancel);

}  // namespace quorin::pocket
