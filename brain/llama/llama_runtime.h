// Everything the GGUF back end answers from: its configuration, the lazily
// loaded model state (weights, text model, policy, session, vision), the
// session state kept across an unload, and the game context of the game
// lease. Nothing is read from disk until the first request needs the model.
//
// Threads: the worker thread loads, unloads, opens the vision and runs the
// lease; other threads only read `loaded`, the running review and the lease
// holder, cancel reviews and raise the session's counters through
// `with_loaded`, all under the runtime mutex (taken after the worker mutex).
#pragma once

#include "brain/api/game_context.h"
#include "brain/llama/image_inspection.h"
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_session.h"
#include "brain/llama/policy.h"
#include "brain/llama/text_model.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorin::llama {

class FakeTextModel;

class Runtime {
 public:
  struct Config {
    std::string model_dir;
    std::string drafter_dir;
    std::string prompt;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> bans;
    std::vector<std::int32_t> tones;
    std::vector<std::int32_t> eos;
    std::uint32_t context_tokens = 8192;
    std::uint32_t history_keep = 24;
    std::uint32_t history_slack = 8;
    std::uint64_t memory_budget = 10737418240ull;
    std::uint64_t hard_budget = 0;
    bool fallback = false;
    std::string token_spec;  // where the id lists came from, for errors about them
    // Tests only: called with the weightless model of a "fake:" path once it is built.
    std::function<void(FakeTextModel&)> fake_setup;
  };

  // The loaded model state; destroyed vision first, the llama.cpp context last.
  struct Loaded {
    // A load whose `abandoned` turns true ends between the model's tensors, graphs or
    // prefill batches with Abandoned, nothing of it left.
    Loaded(const Config& config, const std::atomic<bool>& abandoned);
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded();

    std::unique_ptr<LlamaContext> context;  // empty for the fake model
    std::unique_ptr<TextModel> model;
    std::unique_ptr<Policy> policy;
    std::unique_ptr<Session> session;
    std::unique_ptr<Vision> vision;
    std::string projector;
    std::string projector_fault;  // why there is none (ModelFiles::projector_fault)
    std::string timing_note;  // the loader's diagnostic line, written nowhere
  };

  // Checks the configuration and loads nothing. std::invalid_argument "Gemma
  // fallback decoder is not available on llama.cpp (Config.fallback must be
  // false)" or "Invalid Gemma runtime configuration".
  explicit Runtime(Config config);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Worker thread: the session, loading (and restoring a kept state) first when needed.
  Session& session();
  // Worker thread: the vision of the loaded model, opened on first use. Without a
  // projector, std::runtime_error "Gemma vision projector (mmproj-*.gguf) not found
  // beside the model: " + why (ModelFiles::projector_fault).
  Vision& vision();
  // Worker thread: frees the model and keeps the conversation for the next load.
  void unload();
  // Any thread: while on, a model load or a decode of the worker thread ends at its next
  // step with Abandoned, the model left as after a failed load or decode. The worker turns
  // it off before each job.
  void abandon(bool on) { abandoned_.store(on); }

  // Any thread; nothing before the first load.
  void cancel_review(const std::string& key);
  std::string running_review();
  // Raises the loaded session's upkeep counter: a running inspection stops.
  void cancel_image();
  bool loaded() const;
  // Under the runtime mutex, `action` on the loaded session; false when nothing is loaded.
  bool with_loaded(const std::function<void(Session&)>& action);

  // Worker thread; never throw: a std::exception becomes status 500 with its text.
  LeaseAnswer game_acquire(const std::string& holder, const std::string& prompt, const std::string& game_id);
  LeaseAnswer game_release(const std::string& holder);
  LeaseAnswer game_heartbeat(const std::string& holder);
  // Any thread: the lease holder, empty before the game context exists.
  std::string active_game() const { return game_.holder(); }

  const Config& config() const { return config_; }

 private:
  GemmaGameContext& game();
  GemmaGameContext::Hooks game_context();

  Config config_;
  std::atomic<bool> abandoned_{false};  // outlives the Loaded that reads it
  std::optional<Session::Handover> pending_state_;
  std::unique_ptr<Loaded> loaded_;
  GameContextSlot game_;
  mutable std::mutex mutex_;
};

}  // namespace quorin::llama
