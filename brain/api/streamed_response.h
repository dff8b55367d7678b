// Joins one back end's worker to a reply stream for one spoken reply at a
// time: `start` admits the request and queues the chat with a relay that hands
// every piece into the stream's ring on the worker thread; `poll` collects the
// chat, reports once how long generation has run, drains the stream and
// finishes or clears it. The same for every back end.
//
// Threads: start, poll, abort, complete and busy run on the one application
// thread; the relay runs on the worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "brain/api/backend.h"
#include "brain/api/reply_stream.h"

namespace quorin::brain {

class StreamedResponse {
 public:
  struct Started {
    std::uint64_t ticket = 0;
    std::uint64_t request_id = 0;
    std::vector<ResponseItem> items;
    std::exception_ptr error;
  };
  struct Progress {
    double elapsed_ms = 0;
    bool has_elapsed = false;
    std::vector<ResponseItem> items;
    std::optional<WorkerResult> result;
    std::exception_ptr error;
  };
  using WorkerFactory = std::function<std::unique_ptr<Backend>()>;

  // The stream is built before the worker, so the worker thread is joined
  // (destroyed first) before the stream it feeds goes away.
  StreamedResponse(SpeechChunkOptions options, const WorkerFactory& make_worker);
  ~StreamedResponse();
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;

  Started start(ResponseRequest request, SessionChat chat);
  Progress poll(std::u16string_view held);
  std::vector<ResponseItem> abort();
  std::vector<ResponseItem> complete(std::uint64_t request_id) { return stream_.complete(request_id); }
  bool busy() const { return active_ticket_ != 0; }
  std::uint64_t active_ticket() const { return active_ticket_; }

  Backend& worker() { return *worker_; }
  const Backend& worker() const { return *worker_; }

 private:
  ReplyStream stream_;
  std::atomic<std::int64_t> start_stamp_{0};
  std::uint64_t active_ticket_ = 0;
  std::uint64_t active_request_ = 0;
  std::unique_ptr<Backend> worker_;
};

}  // namespace quorin::brain
