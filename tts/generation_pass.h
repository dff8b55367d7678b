// The generation pass: one request's text split into sentence pieces, each
// conditioned (from memory, the "KVC1" cache file or afresh), its latents
// produced on a generation thread and decoded here in batches, the seams
// smoothed, the silence before the voice trimmed and pauses put between pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tts/engine_impl.h"
#include "tts/tensor_buffer.h"

namespace quorin::pocket {

using FloatCallback = std::function<bool(const float*, std::size_t)>;

// A voice text beginning with '/' as it is, any other under the voices folder.
std::string resolve_voice_path(const Engine::Impl& engine, const std::string& voice);
// voices_folder + "/.cache/" + stem of `source` + "-" + 16 hex digits of `key` + "." + extension.
std::string cache_file_path(const std::string& voices_folder, const std::string& source, std::uint64_t key,
                            const std::string& extension);
// FNV-1a 64 over bytes, for cache keys.
std::uint64_t text_key(const std::string& text, std::uint64_t seed = 0xCBF29CE484222325ull);

// Sentence pieces of a text, at most 300 bytes each.
std::vector<std::string> split_sentences(const std::string& text);
// The cleaning of a piece before it is prepared; empty means the piece is skipped.
std::string clean_piece(const std::string& piece, bool commas_as_spaces);
// The key of a voice embedding's conditioning.
std::uint64_t conditioning_key(const TensorBuffer& embedding);

// Writes and reads the flow runner's conditioning as a "KVC1" file. Reading
// checks every count, type, dim and length against the runner and the file
// before it allocates or changes anything; false leaves the runner untouched.
bool write_conditioning_file(const std::string& path, const StateSnapshot& snapshot, const StateRunner& runner);
bool read_conditioning_file(const std::string& path, const StateRunner& runner, StateSnapshot& out);

void generate(Engine::Impl& engine, const std::string& text, const TensorBuffer& voice, const FloatCallback& callback,
              std::int32_t max_frames);

}  // namespace quorin::pocket
