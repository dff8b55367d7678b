/*
 * Frames land in a ring, and a frame that passes the activity gate arms the host; once spacing and
 * fill allow, a snapshot of the newest audio must pass the same gate before it goes to the worker.
 * One ticket is outstanding at a time, and take_result() has to collect it before submit() can
 * send another.
 */
#include "voice/sound/yamnet_host.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorin {

namespace {

constexpr double kRmsGate = 0.0012;
constexpr double kPeakGate = 0.02;
constexpr double kCrestGate = 6;

// Loud enough, or a quiet stretch with one sharp click.
bool active(const float* x, std::size_t n) {
  double squares = 0;
  float peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    squares += static_cast<double>(x[i]) * x[i];
    peak = std::max(peak, std::fabs(x[i]));
  }
  const double rms = std::sqrt(squares / static_cast<double>(n));
  if (rms >= kRmsGate) return true;
  // A NaN level fails the first test and stops here, as does pure silence, which would otherwise
  // divide by zero below.
  if (!std::isfinite(rms) || !(rms > 0)) return false;
  if (peak < kPeakGate) return false;
  return peak / rms >= kCrestGate;
}

}  // namespace

YamnetHost::YamnetHost(std::unique_ptr<yamnet::Worker> worker) : worker_(std::move(worker)) {
  if (!worker_) throw std::invalid_argument("YAMNet worker required");
  event_names_ = worker_->event_names();
}

void YamnetHost::submit(const float* x, std::size_t n, std::uint64_t end_sample, double now) {
  if (n < 1 || n > yamnet::kWindowSamples || x == nullptr || !std::isfinite(now) || end_sample < n) {
    throw std::invalid_argument("invalid YAMNet frame");
  }
  ring_.append(x, n);
  if (!armed_) {
    armed_ = active(x, n);
    if (!armed_) return;
  }
  // Arming survives these waits, so a short click still leads to a request once the ring holds
  // half a window.
  if (pending_ticket_ != 0 || now - last_request_ms_ < 300 || ring_.filled() < 7800) return;
  const std::uint64_t take = std::min<std::uint64_t>(ring_.filled(), yamnet::kWindowSamples);
  const double written = static_cast<double>(ring_.written());
  std::optional<audio::AudioBlock> block = pool_.snapshot(ring_, 0, nullptr, written - static_cast<double>(take), written);
  if (!block) return;
  if (!active(block->samples(), static_cast<std::size_t>(block->sample_count()))) {
    armed_ = false;
    return;
  }
  const std::uint64_t ticket = worker_->submit(*block, end_sample, now);
  // Ticket 0 leaves the host armed, so the next frame tries again.
  if (ticket != 0) {
    pending_ticket_ = ticket;
    last_request_ms_ = now;
    armed_ = false;
  }
}

std::optional<yamnet::YamnetResult> YamnetHost::take_result() {
  std::optional<yamnet::YamnetResult> r = worker_->take_result();
  if (!r || r->ticket != pending_ticket_) return std::nullopt;
  // Cleared before the status test, so a failed run also frees the slot.
  pending_ticket_ = 0;
  if (r->status != 0) return std::nullopt;
  return r;
}

}  // namespace quorin
