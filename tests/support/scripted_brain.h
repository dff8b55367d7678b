// A scripted brain back end: a real worker thread that honours the back-end
// contract (tickets, one chat at a time, typing and task budgets, refusals,
// event order) and replays scripted replies instead of running a model.
// Header-level use of the brain interface only, so a test may link it against
// the shared library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brain/api/backend.h"

namespace quorin::test {

struct ScriptedReply {
  std::vector<std::string> pieces;
  bool rejected = false;      // the back end's checks refuse the finished reply
  std::string fail;           // non-empty: the chat throws this std::runtime_error text
  std::int32_t status = -1;   // >= 0: the worker reports this status instead (for conversions)
  std::optional<brain::MemoryReport> memory = brain::MemoryReport{};  // what a finished chat reports
};

// Shared between the test and the back end the facade owns.
struct ScriptedControl {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ScriptedReply> replies;   // one per chat; an empty queue replies "Okay."
  bool hold = false;                   // a running chat waits before its next piece (hold_chats, release)
  bool linger = false;                 // a cancelled chat winds down only after release()
  bool hold_end = false;               // a chat that gave its end mark waits before its result (release)
  bool refuse_chats = false;           // submit refuses every chat (ticket 0)
  std::size_t pieces_sent = 0;         // pieces of the running chat handed to the callback
  std::size_t end_marks = 0;           // chats that gave their end mark
  std::size_t results = 0;             // chats whose result is ready to poll
  std::vector<brain::SessionChat> chats;
  std::vector<brain::WorkerTask> tasks;
  std::vector<brain::WorkerLive> lives;
  std::vector<std::pair<std::string, bool>> typings;  // text and idle flag of every prefill given a ticket
  std::optional<brain::MlxBackendConfig> mlx_config;
  std::optional<brain::Config> llama_config;
  std::string holder;                  // what active_game answers
  std::string running;                 // what running_review answers
  // Answers lease tasks; by default 200 with an empty message.
  std::function<brain::WorkerTaskResult(const brain::WorkerTask&)> lease;
  // When it answers true for a task, the task is not queued (ticket 0).
  std::function<bool(const brain::WorkerTask&)> refuse;
  // Answers every task but a lease; by default a review replies "reviewed: " + its key.
  std::function<brain::WorkerTaskResult(const brain::WorkerTask&)> answer;
  bool hold_tasks = false;             // a queued task waits before it runs (until released or abandoned)
  std::size_t image_cancels = 0;       // calls of cancel_image
  std::size_t built = 0;
  std::size_t destroyed = 0;

  void hold_chats();                   // holds chats from their next piece on, also a running one
  void release();                      // lets a held chat go on
  void release_tasks();                // lets held tasks go on
  bool wait_for_pieces(std::size_t count, int timeout_ms = 5000);
  bool wait_for_end_marks(std::size_t count, int timeout_ms = 5000);
  bool wait_for_results(std::size_t count, int timeout_ms = 5000);
};

class ScriptedBrain final : public brain::Backend {
 public:
  explicit ScriptedBrain(std::shared_ptr<ScriptedControl> control);
  ~ScriptedBrain() override;

  std::uint64_t submit(brain::SessionChat chat, brain::SessionCallback callback) override;
  bool cancel(std::uint64_t ticket) override;
  void close() override;
  // Answers the queued tasks at once and lets a held task go, each cancelled "abandoned".
  void abandon() override;
  std::optional<brain::WorkerResult> poll() override;
  std::optional<brain::WorkerResult> wait() override;
  std::uint64_t typing(std::string text, bool idle, std::size_t limit, std::optional<brain::WorkerLive> live) override;
  bool cancel_idle_typing(std::uint64_t ticket) override;
  std::uint64_t task(brain::WorkerTask task) override;
  std::optional<brain::WorkerTaskResult> poll_task() override;
  std::optional<brain::WorkerTyping> poll_typing() override;
  void cancel_review(const std::string& key) override;
  std::string running_review() override;
  void cancel_image() override;
  bool loaded() const override;
  std::string active_game() const override;

 private:
  enum class ChatState { idle, queued, running, done };
  struct PendingTyping {
    std::uint64_t ticket = 0;
    std::string text;
    bool idle = false;
    std::optional<brain::WorkerLive> live;
  };

  void run();
  void run_chat(std::unique_lock<std::mutex>& lock);
  void run_task(std::unique_lock<std::mutex>& lock);
  void run_typing(std::unique_lock<std::mutex>& lock);
  void refuse_typing(std::uint64_t ticket, const char* message);
  void wake_gate();
  std::size_t outstanding_typing() const;

  std::shared_ptr<ScriptedControl> control_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable chat_done_;
  ChatState chat_state_ = ChatState::idle;
  bool closed_ = false;
  bool loaded_ = false;
  std::uint64_t next_chat_ = 1;
  std::uint64_t next_typing_ = 1;
  std::uint64_t next_task_ = 1;
  brain::SessionChat pending_chat_;
  brain::SessionCallback callback_;
  brain::WorkerResult result_;
  std::atomic<bool> chat_cancel_{false};  // read by the gate without the worker mutex
  std::atomic<bool> closing_{false};      // likewise
  std::atomic<bool> abandoning_{false};   // likewise; the task in hand was abandoned
  std::optional<PendingTyping> pending_typing_;
  bool typing_running_ = false;
  std::deque<brain::WorkerTyping> typing_results_;
  std::deque<std::pair<std::uint64_t, brain::WorkerTask>> tasks_;
  std::deque<brain::WorkerTaskResult> task_results_;
  std::thread thread_;
};

// Factories for set_mlx_backend_factory / set_llama_backend_factory that build
// scripted back ends over one control block and record what they were given.
brain::MlxBackendFactory scripted_mlx_factory(std::shared_ptr<ScriptedControl> control);
brain::LlamaBackendFactory scripted_llama_factory(std::shared_ptr<ScriptedControl> control);

}  // namespace quorin::test
