/*
 * Builds the model bundle from a checked configuration on first use and frees it again while
 * keeping the session's state for the next load. Everything that needs the model goes through
 * session(), which loads and restores outside the mutex and takes it just to publish the finished
 * bundle. Calls that must not trigger a load go through with_loaded() instead and do nothing when
 * no bundle exists. Game lease requests reach the session through hooks, with standard exceptions
 * turned into answers.
 */
#include "brain/gemma/gemma_runtime.h"

#include "brain/gemma/gemma_tokenizer.h"
#include "brain/gemma/model_file_faults.h"

#include <mlx/memory.h>

#include <stdexcept>
#include <utility>

namespace quorin {
namespace {

// The session adds 2^31 to the budget when no hard budget is given. At this ceiling the sum is
// exactly 2^64 - 1; one byte more would wrap to zero.
constexpr std::uint64_t kBudgetCeiling = 18446744071562067967ull;  // 2^64 - 2^31 - 1
constexpr std::uint32_t kMaxCapacity = 262144;
constexpr std::uint32_t kMaxHistory = 1024;

// Turns a std::exception from the action into a status 500 answer. The actions call lease() inside
// it, so a failed model load is reported this way too.
template <typename Action>
LeaseAnswer answered(Action&& action) {
  try {
    return action();
  } catch (const std::exception& error) {
    LeaseAnswer answer;
    answer.status = 500;
    answer.message = error.what();
    return answer;
  }
}

std::vector<std::uint32_t> ids(const std::vector<std::int32_t>& list) {
  // A negative id becomes one above the vocabulary, which the policy refuses.
  return std::vector<std::uint32_t>(list.begin(), list.end());
}

}  // namespace

GemmaRuntime::Loaders GemmaRuntime::production_loaders() {
  Loaders out;
  // The cast to a signed count cannot overflow, because the constructor limits the capacity to
  // 262144 before a load can run.
  out.model = [](const Config& c) {
    return std::make_unique<GemmaModel>(c.model_dir, c.rows.data(), c.rows.size(), static_cast<std::int32_t>(c.capacity));
  };
  out.drafter = [](const Config& c) { return std::make_unique<GemmaDrafter>(c.drafter_dir); };
  out.vision = [](const Config& c) { return std::make_unique<GemmaVision>(c.model_dir); };
  return out;
}

GemmaRuntime::GemmaRuntime(Config config, Loaders loaders) : config_(std::move(config)), loaders_(std::move(loaders)) {
  const Config& c = config_;
  // At least one way of decoding must be configured. Whether it suits the model is decided in
  // load(), since that depends on the model files.
  const bool decoder = c.target_only || c.fallback || !c.drafter_dir.empty();
  // A slack of 0 is accepted, while a keep of 0 is not. The hard budget is not checked here: 0
  // means that the session derives it.
  if (c.model_dir.empty() || !decoder || c.rows.empty() || c.eos.empty() || c.capacity < 1 ||
      c.capacity > kMaxCapacity || c.keep < 1 || c.keep > kMaxHistory || c.slack > kMaxHistory || c.budget < 1 ||
      c.budget > kBudgetCeiling) {
    throw std::invalid_argument("Invalid Gemma runtime configuration");
  }
}

GemmaRuntime::~GemmaRuntime() = default;

// Works on a local bundle, so a throw at any step frees what was built and leaves the runtime
// unchanged. The parts sit behind unique pointers, so the references the session takes stay valid
// when the bundle changes hands.
std::unique_ptr<GemmaRuntime::Loaded> GemmaRuntime::load() const {
  const Config& c = config_;
  auto bundle = std::make_unique<Loaded>();
  const TokenLists lists{c.token_spec, c.rows, c.bans, c.tones};
  // The model reads its own files and also takes the row list, so both error wrappers surround
  // this one call.
  bundle->model =
      naming_token_spec(lists, [&] { return naming_metadata(c.model_dir, [&] { return loaders_.model(c); }); });
  const std::vector<std::uint32_t> rows = ids(c.rows);
  const std::vector<std::uint32_t> bans = ids(c.bans);
  const std::vector<std::uint32_t> tones = ids(c.tones);
  bundle->policy = naming_token_spec(
      lists, [&] { return std::make_unique<GemmaPolicy>(rows, bans, tones, kFirstTokenBoost); });
  const bool e4b = bundle->model->e4b() != nullptr;
  if (e4b && !c.target_only) throw std::invalid_argument("E4B requires target-only decoding");
  GemmaTokenizer tokenizer = load_tokenizer_file((std::filesystem::path(c.model_dir) / "tokenizer.json").string());
  const auto keep = static_cast<std::int32_t>(c.keep);
  const auto slack = static_cast<std::int32_t>(c.slack);
  GemmaModel& model = *bundle->model;
  // Target-only is tested first, then fallback, so a configured drafter folder is not loaded when
  // the fallback is chosen. In the last branch the constructor's check guarantees that the folder
  // name is not empty.
  if (c.target_only) {
    if (!e4b || !c.drafter_dir.empty()) throw std::invalid_argument("Target-only runtime requires E4B without drafter");
    bundle->session = std::make_unique<GemmaSession>(model, *bundle->policy, std::move(tokenizer), c.eos,
                                                     c.system_text, keep, slack, c.budget, c.hard_budget);
  } else if (c.fallback) {
    bundle->fallback = std::make_unique<GemmaFallback>(model, c.rows);
    bundle->session = std::make_unique<GemmaSession>(model, *bundle->fallback, *bundle->policy, std::move(tokenizer),
                                                     c.eos, c.system_text, keep, slack, c.budget, c.hard_budget);
  } else {
    bundle->drafter = loaders_.drafter(c);
    bundle->session = std::make_unique<GemmaSession>(model, *bundle->drafter, *bundle->policy, std::move(tokenizer),
                                                     c.eos, c.system_text, keep, slack, c.budget, c.hard_budget);
  }
  return bundle;
}

GemmaSession& GemmaRuntime::session() {
  // Only this thread changes the bundle, so reading it needs no lock.
  if (bundle_) return *bundle_->session;
  // Loading and restoring run without the mutex, so other threads asking for `loaded` or the
  // running review do not wait for them. If either throws, no bundle is published and the kept
  // state stays for the next attempt.
  std::unique_ptr<Loaded> fresh = load();
  if (pending_state_) fresh->session->restore(*pending_state_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bundle_ = std::move(fresh);
    pending_state_.reset();
  }
  return *bundle_->session;
}

GemmaVision& GemmaRuntime::vision() {
  // Makes sure a bundle exists. The encoder belongs to it, so an unload drops the encoder and the
  // next call builds a new one.
  session();
  if (!bundle_->vision) bundle_->vision = loaders_.vision(config_);
  return *bundle_->vision;
}

void GemmaRuntime::unload() {
  if (!bundle_) return;
  // Exported before the runtime mutex is taken, since this call waits for the session's own mutex.
  // If it throws, the bundle stays loaded.
  GemmaSession::State state = bundle_->session->export_state();
  std::unique_ptr<Loaded> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_state_ = std::move(state);
    // Just the pointer moves under the lock; the costly destruction happens after other threads
    // can go on.
    old = std::move(bundle_);
  }
  old.reset();
  // MLX keeps freed buffers in its cache, so this must follow the destruction to give the model's
  // memory back.
  mlx::core::clear_cache();
}

bool GemmaRuntime::loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bundle_ != nullptr;
}

bool GemmaRuntime::has_pending_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_state_.has_value();
}

// The mutex is held while the action runs, so the bundle cannot be unloaded under it. The action
// must not call a runtime method that takes this mutex, because it is not recursive.
bool GemmaRuntime::with_loaded(const std::function<void(GemmaSession&)>& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!bundle_) return false;
  action(*bundle_->session);
  return true;
}

void GemmaRuntime::cancel_image() {
  with_loaded([](GemmaSession& s) { s.image_epoch.fetch_add(1); });
}

void GemmaRuntime::cancel_review(const std::string& key) {
  const std::string copy = key;
  with_loaded([&copy](GemmaSession& s) { s.cancel_review(copy); });
}

std::string GemmaRuntime::running_review() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bundle_ ? bundle_->session->running_review() : std::string();
}

GemmaGameContext::Hooks GemmaRuntime::game_context() {
  GemmaGameContext::Hooks hooks;
  // Reading and writing may load the model and so belong on the worker thread. The cancel hook
  // uses with_loaded() and never starts a load.
  hooks.read = [this] { return session().context(); };
  hooks.write = [this](GemmaContext context) { session().set_context(std::move(context)); };
  hooks.cancel = [this](bool hard) {
    with_loaded([hard](GemmaSession& s) {
      s.raise_interrupts();
      if (hard) s.request_stop();
    });
  };
  return hooks;
}

// The session is loaded before the game context is made, so a load error leaves no context behind
// from this call.
GemmaGameContext& GemmaRuntime::lease() {
  return lease_context_.get([this] {
    session();
    return make_game_context(game_context());
  });
}

LeaseAnswer GemmaRuntime::game_acquire(const std::string& holder, const std::string& prompt, const std::string& game) {
  return answered([&] { return lease().acquire(holder, prompt, game); });
}

// A release is an acquire without a prompt and with an empty game name.
LeaseAnswer GemmaRuntime::game_release(const std::string& holder) {
  return answered([&] { return lease().acquire(holder, std::nullopt, std::string()); });
}

LeaseAnswer GemmaRuntime::game_heartbeat(const std::string& holder) {
  return answered([&] { return lease().heartbeat(holder); });
}

}  // namespace quorin
