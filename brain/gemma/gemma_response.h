// The MLX back end behind the brain interface: a brain::Backend over one
// GemmaWorker that converts the interface's records to the worker's own and
// back by value. The facade builds it for kinds 0 and 2 through
// builtin_mlx_backend() and wraps it in its streamed response, which joins the
// worker's chat to the reply stream the same way for every back end.
#pragma once

#include "brain/api/backend.h"
#include "brain/gemma/gemma_worker.h"

#include <memory>

namespace quorin {

GemmaRuntime::Config gemma_runtime_config(brain::MlxBackendConfig config);
GemmaSession::Chat gemma_chat(brain::SessionChat chat);
std::optional<GemmaSession::Live> gemma_live(std::optional<brain::WorkerLive> live);
GemmaWorker::Task gemma_task(brain::WorkerTask task);
brain::SessionReply session_reply(const GemmaSession::Reply& reply);
brain::MemoryReport memory_report(const GemmaSession::MemoryReport& report);
brain::WorkerResult worker_result(GemmaWorker::Result result);
brain::WorkerTyping worker_typing(GemmaWorker::TypingResult result);
brain::WorkerTaskResult worker_task_result(GemmaWorker::TaskResult result);

class GemmaBackend final : public brain::Backend {
 public:
  explicit GemmaBackend(GemmaRuntime::Config config,
                        GemmaRuntime::Loaders loaders = GemmaRuntime::production_loaders());
  ~GemmaBackend() override;

  std::uint64_t submit(brain::SessionChat chat, brain::SessionCallback callback) override;
  bool cancel(std::uint64_t ticket) override { return worker_->cancel(ticket); }
  void close() override { worker_->close(); }
  std::optional<brain::WorkerResult> poll() override;
  std::optional<brain::WorkerResult> wait() override;
  std::uint64_t typing(std::string text, bool idle, std::size_t limit, std::optional<brain::WorkerLive> live) override;
  bool cancel_idle_typing(std::uint64_t ticket) override { return worker_->cancel_idle_typing(ticket); }
  std::uint64_t task(brain::WorkerTask task) override { return worker_->task(gemma_task(std::move(task))); }
  std::optional<brain::WorkerTaskResult> poll_task() override;
  std::optional<brain::WorkerTyping> poll_typing() override;
  void cancel_review(const std::string& key) override { worker_->runtime().cancel_review(key); }
  std::string running_review() override { return worker_->runtime().running_review(); }
  void cancel_image() override { worker_->runtime().cancel_image(); }
  bool loaded() const override { return worker_->runtime().loaded(); }
  std::string active_game() const override { return worker_->runtime().active_game(); }

  GemmaWorker& worker() { return *worker_; }

 private:
  std::unique_ptr<GemmaWorker> worker_;
};

}  // namespace quorin
