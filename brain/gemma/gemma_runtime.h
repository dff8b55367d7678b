// What the MLX back end answers from: its checked configuration, the model
// bundle (model, decoder, policy, session, vision encoder) loaded on first use
// and unloaded when a chat leaves the process over its hard memory budget, the
// session state kept across such an unload, and the game context that lends
// the session to a game. Nothing is read from disk until a job needs the model.
//
// Threads: the worker thread loads, unloads, builds the vision encoder and
// runs the lease; other threads only read `loaded`, the running review and the
// lease holder, cancel reviews and raise the session's flags through
// `with_loaded`, all under the runtime mutex (taken after the worker mutex).
#pragma once

#include "brain/api/game_context.h"
#include "brain/gemma/gemma_drafter.h"
#include "brain/gemma/gemma_fallback.h"
#include "brain/gemma/gemma_model.h"
#include "brain/gemma/gemma_policy.h"
#include "brain/gemma/gemma_session.h"
#include "brain/gemma/gemma_vision.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorin {

class GemmaRuntime {
 public:
  struct Config {
    std::string model_dir;
    std::string drafter_dir;
    std::string system_text;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> bans;
    std::vector<std::int32_t> tones;
    std::vector<std::int32_t> eos;
    std::uint32_t capacity = 8192;
    std::uint32_t keep = 24;
    std::uint32_t slack = 8;
    std::uint64_t budget = 0;
    std::uint64_t hard_budget = 0;
    bool fallback = false;
    bool target_only = false;
    std::string token_spec;  // where the id lists came from, for errors about them
  };

  // Destroyed in reverse order: the session and the vision encoder go before
  // the decoder and the model they use.
  struct Loaded {
    std::unique_ptr<GemmaModel> model;
    std::unique_ptr<GemmaDrafter> drafter;
    std::unique_ptr<GemmaFallback> fallback;
    std::unique_ptr<GemmaPolicy> policy;
    std::unique_ptr<GemmaSession> session;
    std::unique_ptr<GemmaVision> vision;
  };

  // How the model files become objects. The program uses the production
  // loaders; tests load their small folders through the same steps.
  struct Loaders {
    std::function<std::unique_ptr<GemmaModel>(const Config&)> model;
    std::function<std::unique_ptr<GemmaDrafter>(const Config&)> drafter;
    std::function<std::unique_ptr<GemmaVision>(const Config&)> vision;
  };
  static Loaders production_loaders();

  static constexpr double kFirstTokenBoost = 0.15;

  // Checks the configuration; touches no file. std::invalid_argument
  // "Invalid Gemma runtime configuration".
  explicit GemmaRuntime(Config config, Loaders loaders = production_loaders());
  GemmaRuntime(const GemmaRuntime&) = delete;
  GemmaRuntime& operator=(const GemmaRuntime&) = delete;
  ~GemmaRuntime();

  // Worker thread: the session, loading the bundle (and restoring a kept state) when none is loaded.
  // A damaged tokenizer.json, config.json, model.safetensors.index.json or id list
  // is named in the load's error (model_file_faults.h).
  GemmaSession& session();
  // Worker thread: the bundle's vision encoder, built on first use.
  GemmaVision& vision();
  // Worker thread: keeps the session state for the next load and frees the bundle.
  void unload();

  // Any thread; nothing before the first load.
  bool loaded() const;
  void cancel_image();
  void cancel_review(const std::string& key);
  std::string running_review() const;
  // Under the runtime mutex, `action` on the loaded session; false when nothing is loaded.
  bool with_loaded(const std::function<void(GemmaSession&)>& action);

  GemmaGameContext::Hooks game_context();
  // Worker thread; a standard exception becomes status 500 with its text.
  LeaseAnswer game_acquire(const std::string& holder, const std::string& prompt, const std::string& game);
  LeaseAnswer game_release(const std::string& holder);
  LeaseAnswer game_heartbeat(const std::string& holder);
  // Any thread: the lease holder, empty before the game context exists.
  std::string active_game() const { return lease_context_.holder(); }

  const Config& config() const { return config_; }
  // Tests: whether a session state waits for the next load.
  bool has_pending_state() const;

 private:
  std::unique_ptr<Loaded> load() const;
  GemmaGameContext& lease();

  Config config_;
  Loaders loaders_;
  std::optional<GemmaSession::State> pending_state_;
  std::unique_ptr<Loaded> bundle_;
  GameContextSlot lease_context_;
  mutable std::mutex mutex_;
};

}  // namespace quorin
