// Voice prompt audio for the speech engine: any WAV-family, FLAC (native or in
// Ogg) or MP3 file decoded whole, mixed down to one channel, resampled to
// 24,000 Hz and scaled down when its peak exceeds full scale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorin::pocket {

inline constexpr std::int32_t kVoiceSampleRate = 24000;
// Rates a voice prompt may have; anything else is a damaged or hostile file.
inline constexpr std::uint32_t kMinPromptRate = 1000;
inline constexpr std::uint32_t kMaxPromptRate = 768000;

struct Audio {
  std::vector<float> samples;  // mono, no magnitude above 1.0
  std::int32_t sample_rate = kVoiceSampleRate;
};

// The decoder is chosen by the path's last extension (".flac" and ".ogg": FLAC,
// ".mp3": MP3, anything else: WAV). Throws std::runtime_error "Failed to load
// audio: " + path when the file cannot be opened or decoded, holds no channel,
// has a rate outside 1,000..768,000 Hz, or would not fit in memory; that text,
// ": " and why, for a folder, a FIFO or a file that does not open.
Audio load_audio(const std::string& path);

// The resampling step on its own: a 32-tap Lanczos kernel (a = 16) on the input
// grid, renormalised by the weights used.
std::vector<float> resample_to_voice_rate(const std::vector<float>& mono, std::uint32_t rate);

}  // namespace quorin::pocket
