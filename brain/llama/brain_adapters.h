// The GGUF back end behind the brain interface: a brain::Backend over one
// llama::Worker that converts the interface's records to the back end's own
// and back by value. The facade builds it for kind 1 through
// builtin_llama_backend() and wraps it in its streamed response.
#pragma once

#include "brain/api/backend.h"
#include "brain/llama/llama_worker.h"

#include <memory>

namespace quorin::llama {

// The runtime configuration a brain::Config describes (kind and MLX limits dropped).
Runtime::Config runtime_config(const brain::Config& config);
Session::Chat session_chat(brain::SessionChat chat);
std::optional<Session::TypingLive> typing_live(std::optional<brain::WorkerLive> live);
brain::SessionReply session_reply(const Session::Reply& reply);
brain::MemoryReport memory_report(const Session::MemoryReport& report);
brain::WorkerResult worker_result(Worker::ChatResult result);

class LlamaBackend final : public brain::Backend {
 public:
  explicit LlamaBackend(Runtime::Config config);
  ~LlamaBackend() override;

  std::uint64_t submit(brain::SessionChat chat, brain::SessionCallback callback) override;
  bool cancel(std::uint64_t ticket) override { return worker_->cancel(ticket); }
  void close() override { worker_->close(); }
  std::optional<brain::WorkerResult> poll() override;
  std::optional<brain::WorkerResult> wait() override;
  std::uint64_t typing(std::string text, bool idle, std::size_t limit, std::optional<brain::WorkerLive> live) override;
  bool cancel_idle_typing(std::uint64_t ticket) override { return worker_->cancel_idle_typing(ticket); }
  std::uint64_t task(brain::WorkerTask task) override { return worker_->task(std::move(task)); }
  std::optional<brain::WorkerTaskResult> poll_task() override { return worker_->poll_task(); }
  std::optional<brain::WorkerTyping> poll_typing() override { return worker_->poll_typing(); }
  void cancel_review(const std::string& key) override { worker_->runtime().cancel_review(key); }
  std::string running_review() override { return worker_->runtime().running_review(); }
  void cancel_image() override { worker_->cancel_image(); }
  bool loaded() const override { return worker_->runtime().loaded(); }
  std::string active_game() const override { return worker_->runtime().active_game(); }

  Worker& worker() { return *worker_; }

 private:
  std::unique_ptr<Worker> worker_;
};

}  // namespace quorin::llama
