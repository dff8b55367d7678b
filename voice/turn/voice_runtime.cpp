/*
 * Runs the recognition queue and the SmartTurn worker on two std::async threads and brings their
 * results back to the caller's thread. Frames go straight into the loop, while finished
 * recognitions and scores wait until poll collects them. A failure inside the loop or a runner
 * closes both runners for good; rejected arguments leave the runtime open.
 */
#include "voice/turn/voice_runtime.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace quorin {

VoiceRuntime::VoiceRuntime(QwenQueue& queue, SmartTurnWorker& worker, VoiceTurnLoop& loop, QwenTranscribe transcribe,
                           SmartTurnScore score, bool score_optional, std::function<void()> notify)
    : queue_(queue), worker_(worker), loop_(loop) {
  if (!transcribe || (!score && !score_optional)) throw std::invalid_argument("Voice runtime processors required");
  recognition_ = std::async(std::launch::async, [this, transcribe = std::move(transcribe)] { queue_.run(transcribe); });
  try {
    smart_turn_ = std::async(std::launch::async,
                             [this, score = std::move(score), score_optional, notify = std::move(notify)] {
                               worker_.run(score, score_optional, notify);
                             });
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the first runner has to be
    // ended here.
    queue_.close();
    recognition_.wait();
    throw;
  }
}

VoiceRuntime::~VoiceRuntime() { close(); }

void VoiceRuntime::push_frame(const float* samples, std::size_t count, double now) {
  if (closed_) throw std::logic_error("Voice runtime is closed");
  if (samples == nullptr || count != 320 || !std::isfinite(now) || now <= 0) {
    throw std::invalid_argument("Invalid voice frame");
  }
  try {
    loop_.push_frame(samples, 320, VoiceTurnLoop::classifier(), now);
  } catch (...) {
    close();
    throw;
  }
}

void VoiceRuntime::check_runners() {
  for (std::future<void>* f : {&recognition_, &smart_turn_}) {
    if (!f->valid()) continue;
    if (f->wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    f->get();  // rethrows a runner's failure
    // A runner that returned normally counts as a failure too, because this check runs only before
    // close().
    throw std::runtime_error("Voice worker stopped before runtime shutdown");
  }
}

int VoiceRuntime::poll(int budget, double now) {
  if (closed_) return 0;
  if (budget < 1 || budget > 64 || !std::isfinite(now) || now < 0) {
    throw std::invalid_argument("Invalid voice polling budget/time");
  }
  try {
    check_runners();
    int handled = 0;
    for (int i = 0; i < budget; ++i) {
      std::optional<QwenCompletion> c;
      {
        // The lock covers only the take, so the queue's mutex is free while the loop handles the
        // completion.
        std::lock_guard lock(queue_.mutex());
        c = queue_.take_completed();
      }
      if (!c) break;
      loop_.asr_completed(*c, now, c->run_ms, c->wait_ms);
      ++handled;
    }
    if (loop_.host().deliver(loop_.commit_state(), loop_.smart_callbacks())) ++handled;
    return handled;
  } catch (...) {
    close();
    throw;
  }
}

void VoiceRuntime::close() {
  if (closed_) return;
  closed_ = true;
  // Both are closed before either wait; results still left are then discarded, not delivered.
  queue_.close();
  worker_.close();
  if (recognition_.valid()) recognition_.wait();
  if (smart_turn_.valid()) smart_turn_.wait();
  {
    std::lock_guard lock(queue_.mutex());
    while (queue_.take_completed()) {
    }
  }
  worker_.take_result();
}

}  // namespace quorin
