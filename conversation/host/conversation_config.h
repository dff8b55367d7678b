// The value record one Conversation is built from: the brain's configuration,
// the speech worker's and policy's settings, the folders and the conversation's
// own timings. Built once at start-up by load_conversation_config from the
// model and voice paths; the start-up thread then fills in the two folders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "brain/api/brain.h"

namespace quorin {

struct ConversationConfig {
  brain::Config brain;
  std::string speech_models;
  std::string speech_voices;
  bool load_steering = true;
  std::string scripted_root;
  std::size_t audio_queue_capacity = 16;
  std::unordered_set<std::string> voice_files;
  std::string default_voice = "quorin-manifest-sentence-natural.wav";
  std::string voice_profile = "dramatic";
  bool allow_steering = true;
  double chat_temperature = 1.0;
  double chat_top_p = 0.95;
  double playback_grace_ms = 3000.0;
  std::size_t socket_budget = 262144;
  bool typing_prefill = true;
  std::string data_dir;
  std::string system_text;
  std::uint64_t compaction_threshold = 0;
  std::int32_t compaction_keep = 10;
  double continuation_delay_ms = 5000.0;
  double review_spacing_ms = 60000.0;
  double review_quiet_ms = 8000.0;
  double personality_review_ms = 1200000.0;
  std::string resources_dir;

  ConversationConfig() { voice_files.max_load_factor(1.0f); }
};

inline constexpr std::uint64_t kGiB = 1073741824ull;
inline constexpr std::uint64_t kMiB = 1048576ull;

// Throws std::runtime_error "cannot read Gemma token spec: " + path + ": " + why
// ("there is no such file", "it is a folder", the system's words...), "default
// Pocket voice missing from <voices>", a damaged token file named with its path
// ("... is not valid JSON: ", "... lacks its id lists ...: "), the file
// system's error for a voices folder that cannot be listed, and what the
// scripted clips throw. The token file may be a pipe: waiting on it ends in
// platform::FileReadStopped once `stopping` answers true. The model folder's
// config.json is named as the MLX start names it: "Gemma metadata cannot be
// read: ", "... is not valid JSON: " or "... has the wrong layout: " + path + ": "
// + what is wrong, or "Gemma metadata exceeds limit: " + path past 8 MiB. Writes
// "Native preview: %zu scripted voice clips from %s".
ConversationConfig load_conversation_config(const std::string& model, const std::string& drafter,
                                            const std::string& token_spec, const std::string& speech_models,
                                            const std::string& speech_voices,
                                            const std::function<bool()>& stopping = {});

// The built-in base prompt, stripped and wrapped as one chat turn; with the
// supplement for the smaller model when `smaller` is set.
std::string assemble_base_prompt(bool smaller);

// The readable base prompt and supplement, before stripping and wrapping.
std::string builtin_base_prompt();
std::string builtin_smaller_model_supplement();

// The data folder on this platform: $XDG_DATA_HOME/QuorinNativePreview, or
// ~/.local/share/QuorinNativePreview; created with mode 0700 when missing.
// Throws std::runtime_error "no home folder for the data folder" without HOME
// or XDG_DATA_HOME, and the file system's error when it cannot be created.
std::string prepare_data_dir();

}  // namespace quorin
