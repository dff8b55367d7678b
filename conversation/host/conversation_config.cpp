/*
 * Turns start-up paths into one filled ConversationConfig and provides the built-in prompt and the
 * data folder. Loading runs in stages: the token lists, then the model, whose path or configured
 * width picks one of three sets of budgets, then the scripted clips and the voice folder. General
 * values are assigned first and the model branches overwrite some of them, so that order has to
 * stay. Failures leave as exceptions, so a caller never receives a partly filled record. The data
 * folder is prepared by a separate call and is not stored in the record here.
 */
#include "conversation/host/conversation_config.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "conversation/host/persist_queue.h"
#include "platform/file_fault.h"
#include "platform/file_or_pipe.h"
#include "platform/state_file.h"
#include "text/chat_template.h"
#include "text/json_file_faults.h"
#include "text/native_rules.h"
#include "text/piece_store.h"
#include "tts/scripted_clips.h"

namespace quorin {

// Generated with the program's text stores: the base prompt, then the supplement.
const PieceStore& prompt_text_store();

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kPromptRule = 13;

// A missing key and a value of the wrong type both throw under nlohmann::json::exception, which
// the loader reports with a single message about the id lists.
std::vector<std::int32_t> id_list(const Json& spec, const char* key) {
  return spec.at(key).get<std::vector<std::int32_t>>();
}

constexpr std::size_t kModelConfigBytes = 8u << 20;  // what the MLX loader reads of it

// The model folder's config.json with the member this builder reads. Its faults are
// named as the MLX start names them, since this is the first reader of the file.
Json read_model_config(const fs::path& path) {
  // Builds the exception and leaves the throw to the call site.
  const auto fail = [&](const char* what, const std::string& fault) {
    return std::runtime_error(std::string(what) + path.string() + ": " + fault);
  };
  if (std::string fault = platform::file_fault(path); !fault.empty()) {
    throw fail("Gemma metadata cannot be read: ", fault);
  }
  std::error_code missing;
  // The error_code form does not throw; a lookup that fails for another reason also answers false
  // and is reported as a missing file.
  if (!fs::exists(path, missing)) throw fail("Gemma metadata cannot be read: ", "there is no such file");
  std::string text;
  try {
    // The bound is one byte above the limit, so 8388608 bytes are accepted while 8388609 are
    // recognised as too many.
    text = platform::read_regular_file(path, kModelConfigBytes + 1);
  } catch (const platform::UnreadableStateFile& unreadable) {
    throw fail("Gemma metadata cannot be read: ", unreadable.what());
  }
  if (text.size() > kModelConfigBytes) throw std::runtime_error("Gemma metadata exceeds limit: " + path.string());
  Json root;
  if (std::string fault = json_text_fault(text, root); !fault.empty()) {
    throw fail("Gemma metadata is not valid JSON: ", fault);
  }
  // The width picks the back end's variant, and a text or a list picks none.
  constexpr std::string_view kHidden[] = {"text_config", "hidden_size"};
  // Checked here because the loader goes through both members with at() and reads the width as a
  // number.
  if (std::string fault = json_member_fault(root, kHidden, JsonNeed::number); !fault.empty()) {
    throw fail("Gemma metadata has the wrong layout: ", fault);
  }
  return root;
}

// Climbs from the voices folder until a parent holds voices/quorin/scripted.json. For
// /a/voices/quorin it tries that folder, then /a/voices, then /a, and returns /a when the file is
// /a/voices/quorin/scripted.json. Without a match the input comes back unchanged.
std::string find_scripted_root(const std::string& voices) {
  fs::path folder = voices;
  while (!folder.empty()) {
    std::error_code ec;
    if (fs::exists(folder / "voices" / "quorin" / "scripted.json", ec)) return folder.string();
    const fs::path parent = folder.parent_path();
    // The parent of a root folder is the root itself, so without this check the climb would not
    // end. A relative path ends by becoming empty.
    if (parent == folder) break;
    folder = parent;
  }
  return voices;
}

}  // namespace

std::string builtin_base_prompt() { return restore_item(prompt_text_store(), 0); }
std::string builtin_smaller_model_supplement() { return restore_item(prompt_text_store(), 1); }

// Each text is stripped by itself, then both are wrapped together, so the supplement shares the
// base prompt's single turn.
std::string assemble_base_prompt(bool smaller) {
  std::string text = strip_native_rule(kPromptRule, builtin_base_prompt());
  if (smaller) text += "\n\n" + strip_native_rule(kPromptRule, builtin_smaller_model_supplement());
  return wrap_chat_turn(text);
}

ConversationConfig load_conversation_config(const std::string& model, const std::string& drafter,
                                            const std::string& token_spec, const std::string& speech_models,
                                            const std::string& speech_voices, const std::function<bool()>& stopping) {
  ConversationConfig config;
  // A pipe is read as given, the token lists may come from another program; its wait, for a
  // writer or for the lists, is one the stop gives up (FileReadStopped).
  std::string spec_text;
  try {
    spec_text = platform::read_file_or_pipe(token_spec, stopping);
  } catch (const platform::FileReadStopped&) {
    // Handled ahead of runtime_error so that a stop keeps its own type and is not reworded as a
    // read failure.
    throw;
  } catch (const std::runtime_error& fault) {
    throw std::runtime_error("cannot read Gemma token spec: " + token_spec + ": " + fault.what());
  }
  // A damaged spec is named, not reported as the JSON library's own message.
  try {
    // As a stream reads it: one JSON text, whatever follows it.
    std::istringstream spec_stream(spec_text);
    Json spec;
    spec_stream >> spec;
    config.brain.rows = id_list(spec, "rows");
    config.brain.bans = id_list(spec, "bans");
    config.brain.tones = id_list(spec, "tones");
    config.brain.eos = id_list(spec, "eos");
  } catch (const nlohmann::json::parse_error&) {
    // parse_error derives from json::exception, so its handler has to come first to keep the two
    // messages apart.
    throw std::runtime_error("Gemma token spec is not valid JSON: " + token_spec);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("Gemma token spec lacks its id lists (rows, bans, tones, eos): " + token_spec);
  }

  config.brain.model_dir = model;
  config.brain.drafter_dir = drafter;
  config.brain.token_spec = token_spec;

  config.brain.prompt = assemble_base_prompt(false);
  config.system_text = config.brain.prompt;

  // The context and history values hold for every model; the budgets and MLX limits are replaced
  // in the branches below.
  config.brain.context_tokens = 12288;
  config.brain.history_keep = 24;
  config.brain.history_slack = 17;
  config.brain.memory_budget = 10 * kGiB;
  config.brain.hard_budget = 15 * kGiB;
  config.brain.mlx_cache_limit = 256 * kMiB;
  config.brain.mlx_wired_limit = 7 * kGiB;

  // A .gguf path is taken as the model itself, so no config.json is read for it.
  if (fs::path(model).extension() == ".gguf") {
    config.brain.kind = 1;
    config.brain.drafter_dir.clear();
    config.brain.memory_budget = 8 * kGiB;
    config.brain.hard_budget = 12 * kGiB;
    config.brain.mlx_cache_limit = 0;
    config.brain.mlx_wired_limit = 0;
  } else {
    const Json root = read_model_config(fs::path(model) / "config.json");
    const Json& hidden = root.at("text_config").at("hidden_size");
    // Compared as a double, so 2560 and 2560.0 both match. Any other width keeps the values set
    // above.
    if (hidden.is_number() && hidden.get<double>() == 2560.0) {
      config.brain.kind = 2;
      config.brain.drafter_dir.clear();
      config.brain.memory_budget = 7 * kGiB;
      config.brain.hard_budget = 11 * kGiB;
      config.brain.mlx_cache_limit = 128 * kMiB;
      config.brain.mlx_wired_limit = 4 * kGiB;
      // The prompt and system_text are replaced together, since both must hold the same text.
      config.brain.prompt = assemble_base_prompt(true);
      config.system_text = config.brain.prompt;
    }
  }

  config.speech_models = speech_models;
  config.speech_voices = speech_voices;
  config.scripted_root = find_scripted_root(speech_voices);
  const pocket::ScriptedClips clips =
      pocket::load_scripted_speech(config.scripted_root, pocket::kScriptedManifestLimit, pocket::kScriptedClipBudget);
  std::fprintf(stderr, "Native preview: %zu scripted voice clips from %s\n", clips.clips.size(),
               config.scripted_root.c_str());

  for (const fs::directory_entry& entry : fs::directory_iterator(speech_voices)) {
    if (entry.path().extension() == ".wav") config.voice_files.insert(entry.path().filename().string());
  }
  if (!config.voice_files.contains(config.default_voice)) {
    throw std::runtime_error("default Pocket voice missing from " + speech_voices);
  }
  return config;
}

std::string prepare_data_dir() {
  fs::path base;
  // Only an absolute XDG_DATA_HOME counts; a relative or empty one falls through to HOME.
  // HOME=/home/me gives /home/me/.local/share/QuorinNativePreview.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".local" / "share";
  } else {
    throw std::runtime_error("no home folder for the data folder");
  }
  const fs::path folder = base / "QuorinNativePreview";
  create_private_folders(folder);
  return folder.string();
}

}  // namespace quorin
