// How one text segment of a reply is spoken: a verified scripted clip, or a
// synthesized job with its voice clip, style, emotion, intensity and seed.
// Also the two normalisers that key scripted clips.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorin::pocket {

// The job record of one text segment.
struct PreparedSpeech {
  std::string text;     // UTF-8 words to speak
  std::string key;      // style, line feed, normalised words
  std::string voice;    // voice clip name, or "quorin:" + style for a clip
  std::string style;
  std::string emotion;  // empty for a scripted clip
  double intensity = 0.0;
  double seed = 0.0;
  bool has_seed = false;
  bool scripted = false;
};

class Policy {
 public:
  struct Settings {
    std::unordered_set<std::string> clip_names;  // voice clip files present
    std::string default_clip;                     // classic neutral clip
    std::string profile_name;                     // "classic", "expressive" or "dramatic"
    bool steering = false;                        // emotion steering may be requested
  };

  // The speech options of one reply.
  struct Options {
    std::string style = "neutral";
    std::optional<std::string> emotion;
    std::optional<double> intensity;
    std::optional<double> seed;
  };

  // Answers whether a scripted clip with this key is loaded.
  using ClipPredicate = std::function<bool(std::string_view key)>;

  static constexpr int kStyles = 6;
  static constexpr int kProfiles = 3;

  // Never fails on missing clips: styles fall back to neutral, profiles to the row before.
  explicit Policy(Settings settings);

  // Nothing when the text is empty once code fences and markdown characters
  // are gone. Throws std::invalid_argument "Invalid Pocket emotion or intensity
  // (expected 0 to 1.2)", "Invalid Pocket sampling seed" or "Pocket steering is
  // disabled"; a scripted match skips those checks.
  std::optional<PreparedSpeech> plan(std::string_view text, const Options& options,
                                     const ClipPredicate& scripted) const;

  // The clip of a profile row and style column; empty when that cell has none.
  const std::string& clip(int profile, int style) const { return clip_table_[profile][style]; }
  int profile() const { return profile_; }
  bool steering() const { return steering_; }

 private:
  std::unordered_set<std::string> clip_names_;
  std::string default_clip_;
  std::string profile_name_;
  bool steering_ = false;
  std::array<std::array<std::string, kStyles>, kProfiles> clip_table_;
  std::int32_t profile_ = 2;
};

// Runs of ECMAScript white space (recognised in UTF-8) become one space; both
// ends are trimmed. Other bytes, invalid UTF-8 included, are copied unchanged.
std::string collapse_spaces(std::string_view text);

// style + "\n" + the text with every "..." made "…" and white space collapsed.
std::string speech_key(std::string_view text, std::string_view style);

}  // namespace quorin::pocket
