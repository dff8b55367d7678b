// The exported classes: each holds one back end, chosen by the configuration's
// kind, and forwards every operation with its conversions.
#include "brain/api/brain.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "brain/api/backend_registry.h"
#include "brain/api/crossing_conversions.h"
#include "brain/api/mlx_support.h"
#include "brain/api/streamed_response.h"

namespace quorin::brain {
namespace {

// Only these two kinds are tested for. Any other value, 0 included, takes the MLX path with
// target_only false, so kind 7 builds the same back end as kind 0.
constexpr std::int32_t kLlamaKind = 1;
constexpr std::int32_t kTargetOnlyKind = 2;

// Throwing here also ends the constructor that asked for the back end, so no Runtime or Response
// exists without one. The kind in the message is the caller's raw value, even one that was treated
// as 0.
[[noreturn]] void missing_backend(const char* name, std::int32_t kind) {
  throw std::runtime_error(std::string("Brain back end not in this build: ") + name + " (kind " +
                           std::to_string(kind) + ")");
}

// Moves the strings and vectors out of the caller's Config, so it may run once, after everything
// else that needs them. The numbers are copied and stay readable. Several fields change name on
// the way: with the defaults, context_tokens 8192 becomes capacity, history_keep 24 becomes keep
// and history_slack 8 becomes slack.
MlxBackendConfig mlx_config(Config& config) {
  MlxBackendConfig out;
  out.model_dir = std::move(config.model_dir);
  out.drafter_dir = std::move(config.drafter_dir);
  out.system_text = std::move(config.prompt);
  out.rows = std::move(config.rows);
  out.bans = std::move(config.bans);
  out.tones = std::move(config.tones);
  out.eos = std::move(config.eos);
  out.capacity = config.context_tokens;
  out.keep = config.history_keep;
  out.slack = config.history_slack;
  out.budget = config.memory_budget;
  out.hard_budget = config.hard_budget;
  out.fallback = config.fallback;
  out.target_only = config.kind == kTargetOnlyKind;
  out.token_spec = std::move(config.token_spec);
  return out;
}

// Builds the back end the kind selects; the MLX limits go to MLX first.
std::unique_ptr<Backend> build_backend(Config config, bool& llama) {
  // Set before anything can throw or return, because the constructors read it afterwards to pick
  // the slot that owns the back end.
  llama = config.kind == kLlamaKind;
  if (llama) {
    const LlamaBackendFactory factory = llama_backend_factory();
    // An empty factory means no such back end is linked or installed. The second check below
    // covers a factory that exists but returns null, so callers may dereference the result without
    // testing it.
    if (!factory) missing_backend("llama.cpp", config.kind);
    auto backend = factory(config);
    if (!backend) missing_backend("llama.cpp", config.kind);
    return backend;
  }
  const MlxBackendFactory factory = mlx_backend_factory();
  if (!factory) missing_backend(config.kind == kTargetOnlyKind ? "Gemma E4B on MLX" : "Gemma on MLX", config.kind);
  // Runs after the factory check, so a build without MLX fails before any limit is applied, and
  // before the factory call, so the limits are already in place while the back end is constructed.
  // The llama.cpp path returns earlier and ignores both limits.
  apply_mlx_limits(config.mlx_cache_limit, config.mlx_wired_limit);
  const std::int32_t kind = config.kind;
  auto backend = factory(mlx_config(config));
  if (!backend) missing_backend("Gemma on MLX", kind);
  return backend;
}

// Acquire, release and heartbeat share task kind 4 and differ only in the command string. Unused
// fields are passed as empty strings.
WorkerTask lease_task(std::string command, std::string lease_id, std::string prompt, std::string game_id) {
  WorkerTask task;
  task.kind = 4;
  task.command = std::move(command);
  task.lease_id = std::move(lease_id);
  task.prompt = std::move(prompt);
  task.game_id = std::move(game_id);
  return task;
}

// The keep value travels in the task's general count field and the system text in its optional
// text. A missing system text stays nullopt, which the back end can tell apart from an empty
// string.
WorkerTask compact_task(std::int32_t keep, std::optional<std::string> system) {
  WorkerTask task;
  task.kind = 0;
  task.count = keep;
  task.text = std::move(system);
  return task;
}

// Uses the same optional text field as compaction, so the kind alone tells the two apart. No count
// is set.
WorkerTask reset_task(std::optional<std::string> system) {
  WorkerTask task;
  task.kind = 1;
  task.text = std::move(system);
  return task;
}

// The kind goes through review_kind_code, so a value cast from an unknown integer never reaches
// the queue as it is.
WorkerTask review_task(std::string key, std::string text, ReviewKind kind) {
  WorkerTask task;
  task.kind = 2;
  task.key = std::move(key);
  task.text = std::move(text);
  task.review_kind = review_kind_code(kind);
  return task;
}

// The image bytes are moved all the way from the caller's argument into the task, so a large image
// is not duplicated here.
WorkerTask image_task(std::vector<std::uint8_t> image) {
  WorkerTask task;
  task.kind = 3;
  task.image = std::move(image);
  return task;
}

// Does not wait for a task: nullopt means the back end had no result to hand over at this moment.
// A result is moved out and converted, so it is delivered to one caller only.
std::optional<TaskResult> take_task(Backend& backend) {
  auto result = backend.poll_task();
  if (!result) return std::nullopt;
  return to_task_result(std::move(*result));
}

std::optional<Typing> take_typing(Backend& backend) {
  auto result = backend.poll_typing();
  if (!result) return std::nullopt;
  return to_typing(std::move(*result));
}

}  // namespace

// Two owning slots; exactly one is set.
struct Runtime::Impl {
  std::unique_ptr<Backend> gemma;
  std::unique_ptr<Backend> llama;
  // Prefers the gemma slot and otherwise dereferences llama without a check. This relies on the
  // constructor having filled one slot before any operation runs.
  Backend& backend() { return gemma ? *gemma : *llama; }
  const Backend& backend() const { return gemma ? *gemma : *llama; }
};

// Holds the streamed reply instead of a bare back end. The worker is reached through it, so free
// chats, typing and tasks run on the same back end that feeds the reply.
struct Response::Impl {
  std::unique_ptr<StreamedResponse> gemma;
  std::unique_ptr<StreamedResponse> llama;
  StreamedResponse& response() { return gemma ? *gemma : *llama; }
  const StreamedResponse& response() const { return gemma ? *gemma : *llama; }
  Backend& backend() { return response().worker(); }
  const Backend& backend() const { return response().worker(); }
};

// The back end is built into a local first, because llama has its real value only once
// build_backend has returned. Reading the flag earlier would put a llama.cpp back end in the gemma
// slot.
Runtime::Runtime(Config config) : impl_(std::make_unique<Impl>()) {
  bool llama = false;
  auto backend = build_backend(std::move(config), llama);
  (llama ? impl_->llama : impl_->gemma) = std::move(backend);
}

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it
// and Impl is defined only in this file.
Runtime::~Runtime() = default;

// Chat and callback are converted before the back end sees them. The returned ticket is the one to
// pass to cancel and to match against Result::ticket.
std::uint64_t Runtime::submit(Chat chat, ChatCallback callback) {
  return impl_->backend().submit(to_session_chat(std::move(chat)), adapt(std::move(callback)));
}
bool Runtime::cancel(std::uint64_t ticket) { return impl_->backend().cancel(ticket); }
void Runtime::close() { impl_->backend().close(); }
std::optional<Result> Runtime::poll() { return to_result(impl_->backend().poll()); }
std::optional<Result> Runtime::wait() { return to_result(impl_->backend().wait()); }
std::uint64_t Runtime::typing(std::string text, bool idle, std::size_t limit, std::optional<Live> live) {
  return impl_->backend().typing(std::move(text), idle, limit, to_worker_live(std::move(live)));
}
std::uint64_t Runtime::compact(std::int32_t keep, std::optional<std::string> system) {
  return impl_->backend().task(compact_task(keep, std::move(system)));
}
std::uint64_t Runtime::reset(std::optional<std::string> system) {
  return impl_->backend().task(reset_task(std::move(system)));
}
std::uint64_t Runtime::review(std::string key, std::string text, ReviewKind kind) {
  return impl_->backend().task(review_task(std::move(key), std::move(text), kind));
}
void Runtime::cancel_review(const std::string& key) { impl_->backend().cancel_review(key); }
std::string Runtime::running_review() { return impl_->backend().running_review(); }
std::uint64_t Runtime::inspect_image(std::vector<std::uint8_t> image) {
  return impl_->backend().task(image_task(std::move(image)));
}
void Runtime::cancel_image() { impl_->backend().cancel_image(); }
std::optional<TaskResult> Runtime::poll_task() { return take_task(impl_->backend()); }
std::optional<Typing> Runtime::poll_typing() { return take_typing(impl_->backend()); }
bool Runtime::loaded() const { return impl_->backend().loaded(); }

// The static string is built on the first call and lives until the program exits, so the returned
// pointer stays valid. A pointer into a temporary string would dangle as soon as this returned.
const char* Runtime::mlx_version() {
  static const std::string text = mlx_version_text();
  return text.c_str();
}

// The lambda captures config and llama by reference, so it has to run inside the StreamedResponse
// constructor and must not be stored. It also moves config away, so it can run only once. The slot
// is chosen afterwards, when the flag is set.
Response::Response(Config config, SpeechChunkOptions options) : impl_(std::make_unique<Impl>()) {
  bool llama = false;
  // The reply stream first, then the worker that feeds it.
  auto response = std::make_unique<StreamedResponse>(options, [&] { return build_backend(std::move(config), llama); });
  (llama ? impl_->llama : impl_->gemma) = std::move(response);
}

Response::~Response() = default;

// A stored exception from the reply stream comes back as text in Started::error, where an empty
// string stands for no exception.
Started Response::start(ResponseRequest request, Chat chat) {
  auto started = impl_->response().start(std::move(request), to_session_chat(std::move(chat)));
  Started out;
  out.ticket = started.ticket;
  out.request_id = started.request_id;
  out.items = std::move(started.items);
  out.error = error_text(started.error);
  return out;
}

// has_elapsed is separate from elapsed_ms so that a measured 0 ms differs from no measurement. The
// result stays nullopt on polls that bring none.
Progress Response::poll(std::u16string_view held) {
  auto progress = impl_->response().poll(held);
  Progress out;
  out.elapsed_ms = progress.elapsed_ms;
  out.has_elapsed = progress.has_elapsed;
  out.items = std::move(progress.items);
  out.result = to_result(std::move(progress.result));
  out.error = error_text(progress.error);
  return out;
}

std::vector<ResponseItem> Response::abort() { return impl_->response().abort(); }
std::vector<ResponseItem> Response::complete(std::uint64_t request_id) { return impl_->response().complete(request_id); }
bool Response::busy() const { return impl_->response().busy(); }

std::uint64_t Response::chat(Chat chat, ChatCallback callback) {
  // While a streamed reply is busy the chat is dropped, not queued: nothing is submitted, the
  // callback is never called and the caller gets 0 in place of a ticket.
  if (impl_->response().busy()) return 0;
  return impl_->backend().submit(to_session_chat(std::move(chat)), adapt(std::move(callback)));
}
std::optional<Result> Response::poll_chat() {
  // The streamed reply and free chats share one back end, so polling it now could take a result
  // that belongs to the reply. Nullopt therefore does not prove that a chat is still running.
  if (impl_->response().busy()) return std::nullopt;
  return to_result(impl_->backend().poll());
}
bool Response::cancel_chat(std::uint64_t ticket) { return impl_->backend().cancel(ticket); }

std::uint64_t Response::typing(std::string text, bool idle, std::size_t limit, std::optional<Live> live) {
  return impl_->backend().typing(std::move(text), idle, limit, to_worker_live(std::move(live)));
}
bool Response::cancel_idle_typing(std::uint64_t ticket) { return impl_->backend().cancel_idle_typing(ticket); }
std::uint64_t Response::compact(std::int32_t keep, std::optional<std::string> system) {
  return impl_->backend().task(compact_task(keep, std::move(system)));
}
std::uint64_t Response::reset(std::optional<std::string> system) {
  return impl_->backend().task(reset_task(std::move(system)));
}
std::uint64_t Response::review(std::string key, std::string text, ReviewKind kind) {
  return impl_->backend().task(review_task(std::move(key), std::move(text), kind));
}
void Response::cancel_review(const std::string& key) { impl_->backend().cancel_review(key); }
std::string Response::running_review() { return impl_->backend().running_review(); }
std::uint64_t Response::inspect_image(std::vector<std::uint8_t> image) {
  return impl_->backend().task(image_task(std::move(image)));
}
void Response::cancel_image() { impl_->backend().cancel_image(); }
std::optional<TaskResult> Response::poll_task() { return take_task(impl_->backend()); }
std::optional<Typing> Response::poll_typing() { return take_typing(impl_->backend()); }
bool Response::loaded() const { return impl_->backend().loaded(); }
void Response::abandon() { impl_->backend().abandon(); }

// The ticket only says the request was handed over. The answer arrives later through poll_task as
// a result of kind 4, with its outcome in status.
std::uint64_t Response::game_acquire(std::string lease_id, std::string prompt, std::string game_id) {
  return impl_->backend().task(lease_task("acquire", std::move(lease_id), std::move(prompt), std::move(game_id)));
}
std::uint64_t Response::game_release(std::string lease_id) {
  return impl_->backend().task(lease_task("release", std::move(lease_id), {}, {}));
}
std::uint64_t Response::game_heartbeat(std::string lease_id) {
  return impl_->backend().task(lease_task("heartbeat", std::move(lease_id), {}, {}));
}
// Asks the back end directly instead of queueing a task, so there is no ticket to poll for.
std::string Response::active_game() { return impl_->backend().active_game(); }

}  // namespace quorin::brain
