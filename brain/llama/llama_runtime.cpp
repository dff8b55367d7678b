/*
 * Loads the model on first use, hands out its session and vision, and carries the conversation
 * over an unload. session() completes a Loaded and restores the kept handover before publishing it
 * under mutex_; unload() stores the handover and takes the object out in one locked step. Calls
 * from other threads take the same mutex, so the session they reach cannot be freed under them.
 * The game lease works through hooks that ask for the session anew, and its exceptions come back
 * as status 500 answers.
 */
#include "brain/llama/llama_runtime.h"

#include "brain/llama/fake_text_model.h"
#include "brain/llama/llama_text_model.h"
#include "brain/llama/model_loading.h"
#include "brain/llama/turn_form.h"

#include <llama.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace quorin::llama {
namespace {

// Largest budget accepted. With a hard budget of 0 the session adds 2^31 to it, and this value
// plus 2^31 is exactly 2^64 - 1, so the sum cannot wrap.
constexpr std::uint64_t kBudgetCeiling = 18446744071562067967ull;  // 2^64 - 2^31 - 1

template <typename Action>
LeaseAnswer lease(Action&& action) {
  try {
    return action();
  } catch (const std::exception& error) {
    LeaseAnswer answer;
    answer.status = 500;
    answer.message = error.what();
    return answer;
  }
}

// One token when the tokenizer reads the marker as one added token and, for a
// GGUF model, llama.cpp's vocabulary gives the marker that same id.
bool single_token(const GemmaTokenizer& tokenizer, const llama_vocab* vocab, std::string_view marker) {
  const std::vector<std::int32_t> ids = tokenizer.encode(marker);
  if (ids.size() != 1 || !tokenizer.tables().is_special[static_cast<std::size_t>(ids[0])]) return false;
  if (!vocab) return true;
  // Two slots are enough to tell one token from several: a split marker gives n = 2, or a negative
  // count when it needs more room, and both fail the test below.
  llama_token found[2] = {};
  const std::int32_t n =
      llama_tokenize(vocab, marker.data(), static_cast<std::int32_t>(marker.size()), found, 2, false, true);
  return n == 1 && found[0] == ids[0];
}

}  // namespace

Runtime::Loaded::Loaded(const Config& config, const std::atomic<bool>& abandoned) {
  const ModelFiles files = resolve_model_files(config.model_dir);
  // The tokenizer takes as long as the weights: it is given up with them.
  SideTask side(files.tokenizer, config.rows, config.bans, config.tones, config.token_spec, [&abandoned] {
    if (abandoned.load()) throw Abandoned();
  });
  try {
    if (files.fake) {
      auto fake = std::make_unique<FakeTextModel>(static_cast<std::int32_t>(config.context_tokens));
      if (config.fake_setup) config.fake_setup(*fake);
      model = std::move(fake);
    } else {
      projector = files.projector;
      projector_fault = files.projector_fault;
      LlamaContext::Settings settings;
      settings.model_path = files.target;
      settings.capacity = static_cast<std::int32_t>(config.context_tokens);
      settings.warm_up = true;
      settings.mtp = mtp_enabled(config.drafter_dir);
      settings.on_text = [](std::string_view) {};
      settings.abandoned = [&abandoned] { return abandoned.load(); };
      context = std::make_unique<LlamaContext>(std::move(settings));
      model = std::make_unique<LlamaTextModel>(*context, -1);
    }
  } catch (...) {
    // The side task is waited for even after a failed load. Its own exception is swallowed, so the
    // bare throw below rethrows the failure of the outer try.
    try {
      side.wait();
    } catch (...) {
      // The first failure is the one reported.
    }
    throw;
  }
  const auto waiting = std::chrono::steady_clock::now();
  SideLoad loaded = side.wait();
  const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - waiting).count();
  if (!files.fake) {
    char line[128];
    std::snprintf(line, sizeof line, "[llama] tokenizer+policy %.0fms beside the weights, waited %.1fms",
                  loaded.side_ms, waited);
    timing_note = line;
  }
  const llama_vocab* vocab = context ? context->vocab() : nullptr;
  const TurnForm form = choose_turn_form(
      [&](std::string_view marker) { return single_token(*loaded.tokenizer, vocab, marker); });
  // The session keeps a reference to the policy, so the policy moves to its final owner first. The
  // eos list may be a local, because the session copies it.
  policy = std::move(loaded.policy);
  const std::vector<std::uint32_t> eos(config.eos.begin(), config.eos.end());
  session = std::make_unique<Session>(*model, nullptr, *policy, std::move(*loaded.tokenizer), eos.data(), eos.size(),
                                      config.prompt, static_cast<std::int32_t>(config.history_keep),
                                      static_cast<std::int32_t>(config.history_slack), config.memory_budget,
                                      config.hard_budget, form);
}

// The order follows the references: the session uses the model and the policy, and the text model
// and the vision were built on the context, so each goes before what it refers to.
Runtime::Loaded::~Loaded() {
  vision.reset();
  session.reset();
  model.reset();
  context.reset();
  policy.reset();
}

Runtime::Runtime(Config config) : config_(std::move(config)) {
  if (config_.fallback) {
    throw std::invalid_argument("Gemma fallback decoder is not available on llama.cpp (Config.fallback must be false)");
  }
  // The upper limits also keep the later casts to int32_t exact, as 262144 and 1024 both fit. A
  // history_slack of 0 is valid, a history_keep of 0 is not.
  if (config_.model_dir.empty() || config_.rows.empty() || config_.eos.empty() || config_.context_tokens < 1 ||
      config_.context_tokens > 262144 || config_.history_keep < 1 || config_.history_keep > 1024 ||
      config_.history_slack > 1024 || config_.memory_budget < 1 || config_.memory_budget > kBudgetCeiling) {
    throw std::invalid_argument("Invalid Gemma runtime configuration");
  }
}

Runtime::~Runtime() = default;

Session& Runtime::session() {
  if (loaded_) return *loaded_->session;
  // Loading and restoring run without the mutex, so loaded() and the cancel calls do not wait for
  // them. If either throws, loaded_ stays empty and pending_state_ is kept, and the next call
  // starts over with the same conversation.
  auto fresh = std::make_unique<Loaded>(config_, abandoned_);
  if (pending_state_) fresh->session->restore(*pending_state_);
  std::unique_ptr<Loaded> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(loaded_, std::move(fresh));
    pending_state_.reset();
  }
  return *loaded_->session;
}

Vision& Runtime::vision() {
  session();
  if (!loaded_->vision) {
    if (loaded_->context) {
      if (loaded_->projector.empty()) {
        throw std::runtime_error("Gemma vision projector (mmproj-*.gguf) not found beside the model: " +
                                 loaded_->projector_fault);
      }
      loaded_->vision = std::make_unique<Vision>(*loaded_->context, loaded_->projector);
    } else {
      loaded_->vision = std::make_unique<Vision>();
    }
  }
  return *loaded_->vision;
}

void Runtime::unload() {
  if (!loaded_) return;
  Session::Handover kept = loaded_->session->handover();
  // Declared outside the locked block so that the weights are freed after the mutex is released.
  std::unique_ptr<Loaded> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_state_ = std::move(kept);
    old = std::move(loaded_);
  }
}

void Runtime::cancel_review(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loaded_) loaded_->session->cancel_review(key);
}

std::string Runtime::running_review() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_ ? loaded_->session->running_review() : std::string();
}

void Runtime::cancel_image() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loaded_) loaded_->session->raise_upkeep_interrupts();
}

bool Runtime::loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_ != nullptr;
}

// The action runs with mutex_ held and must not call a method that locks it, such as loaded() or
// cancel_review(), because std::mutex is not recursive.
bool Runtime::with_loaded(const std::function<void(Session&)>& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_) return false;
  action(*loaded_->session);
  return true;
}

GemmaGameContext& Runtime::game() {
  return game_.get([this] {
    session();
    return make_game_context(game_context());
  });
}

// The hooks hold the runtime, not a session, and so stay valid across an unload. read and write
// load the model when needed; cancel goes through with_loaded and does nothing without a loaded
// model.
GemmaGameContext::Hooks Runtime::game_context() {
  GemmaGameContext::Hooks hooks;
  hooks.read = [this] { return session().context(); };
  hooks.write = [this](GemmaContext context) { session().set_context(std::move(context)); };
  hooks.cancel = [this](bool hard) {
    with_loaded([hard](Session& session) {
      session.raise_interrupts();
      if (hard) session.request_stop();
    });
  };
  return hooks;
}

LeaseAnswer Runtime::game_acquire(const std::string& holder, const std::string& prompt, const std::string& game_id) {
  // game() is called inside the lambda so that a failed model load also becomes an answer.
  return lease([&] { return game().acquire(holder, prompt, game_id); });
}

LeaseAnswer Runtime::game_release(const std::string& holder) {
  return lease([&] { return game().acquire(holder, std::nullopt, std::string()); });
}

LeaseAnswer Runtime::game_heartbeat(const std::string& holder) {
  return lease([&] { return game().heartbeat(holder); });
}

}  // namespace quorin::llama
