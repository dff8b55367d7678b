/*
 * Runs one chat at a time on a worker and relays its text into the reply stream. The worker's
 * callback reaches only the stream's locked ring and the atomic start stamp, while start, poll and
 * abort use the stream's unlocked state and belong to the polling thread. The ticket is held until
 * a poll receives the worker's result; only then is another start accepted.
 */
#include "brain/api/streamed_response.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace quorin::brain {
namespace {

std::int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void append(std::vector<ResponseItem>& to, std::vector<ResponseItem> from) {
  for (auto& item : from) to.push_back(std::move(item));
}

}  // namespace

StreamedResponse::StreamedResponse(SpeechChunkOptions options, const WorkerFactory& make_worker)
    : stream_(options), worker_(make_worker()) {
  if (!worker_) throw std::logic_error("Missing brain back end");
}

StreamedResponse::~StreamedResponse() {
  // Close and join the worker while the stream it relays into still exists.
  worker_.reset();
}

StreamedResponse::Started StreamedResponse::start(ResponseRequest request, SessionChat chat) {
  Started out;
  if (active_ticket_ != 0) return out;
  // Cleared before the submit, since the worker may stamp its start before submit returns.
  start_stamp_.store(0);
  out.items = stream_.begin_request(std::move(request));
  out.request_id = stream_.active_request();
  const std::uint64_t request_id = out.request_id;
  std::uint64_t ticket = 0;
  try {
    // The request id is captured by value, so a late call for an earlier request fails the ring's
    // id check.
    ticket = worker_->submit(std::move(chat), [this, request_id](std::uint64_t, std::int32_t event, std::string_view text,
                                                                  const SessionReply& reply) {
      switch (event) {
        case 0:
          start_stamp_.store(steady_nanoseconds(), std::memory_order_release);
          return true;
        case 1:
          return stream_.push_piece(request_id, text);
        case 2:
          return stream_.end_mark(request_id, reply.rejected, reply.cancelled);
        default:
          return true;
      }
    });
  } catch (...) {
    out.error = std::current_exception();
    append(out.items, stream_.clear_handoff());
    return out;
  }
  active_ticket_ = ticket;
  if (ticket != 0) {
    active_request_ = request_id;
    out.ticket = ticket;
    return out;
  }
  out.error = std::make_exception_ptr(std::logic_error("Response worker unavailable"));
  append(out.items, stream_.clear_handoff());
  return out;
}

StreamedResponse::Progress StreamedResponse::poll(std::u16string_view held) {
  Progress out;
  if (active_ticket_ == 0) return out;
  // Asked before the ring is drained: fetched afterwards, a result could arrive with pieces still
  // queued, which finish refuses.
  out.result = worker_->poll();
  const std::int64_t stamp = start_stamp_.exchange(0, std::memory_order_acq_rel);
  if (stamp != 0) {
    out.elapsed_ms = static_cast<double>(steady_nanoseconds() - stamp) / 1e6;
    out.has_elapsed = true;
  }
  try {
    out.items = stream_.poll(held);
    if (out.result) {
      if (out.result->status != 0) {
        append(out.items, stream_.clear_handoff());
      } else {
        append(out.items, stream_.finish(active_request_, out.result->reply.rejected, held));
      }
    }
  } catch (...) {
    out.error = std::current_exception();
    // The ticket is kept unless the result is already here, so no new chat starts before the
    // cancelled one has reported.
    worker_->cancel(active_ticket_);
    append(out.items, stream_.clear_handoff());
  }
  if (out.result) {
    active_ticket_ = 0;
    active_request_ = 0;
  }
  return out;
}

std::vector<ResponseItem> StreamedResponse::abort() {
  // The ticket stays set: poll must still collect the worker's result before start works again.
  if (active_ticket_ != 0) worker_->cancel(active_ticket_);
  return stream_.clear_handoff();
}

}  // namespace quorin::brain
