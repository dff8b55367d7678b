/*
 * Audio goes in through push(), which passes it on at once while the gate is open and otherwise
 * cuts it into windows judged by voiced(). From the first voiced window on, samples collect in
 * candidate_ behind the pre-roll, and hand_over() fades them and calls back once the gate opens.
 * start() sets up the fade and the first-audio marks, while reset() clears the counters and held
 * samples, so neither replaces the other. A false from the callback comes back out of push() and
 * flush().
 */
#include "tts/onset_gate.h"

#include <algorithm>
#include <cmath>

#include "tts/stage_timing.h"

namespace quorin::pocket {

OnsetGate::OnsetGate(Options options, Callback callback, FirstChunkStages* stages, bool* printed)
    : options_(options), callback_(std::move(callback)), stages_(stages), printed_(printed) {
  const std::size_t v = static_cast<std::size_t>(std::max(options_.min_voiced, 1));
  const std::size_t p = static_cast<std::size_t>(std::max(options_.preroll, 0));
  candidate_.reserve((p + v) * kWindow);
  preroll_.reserve(p * kWindow);
}

void OnsetGate::start() {
  fade_length_ = options_.quick_start || options_.short_fade ? 720 : 3600;
  fade_position_ = 0;
  first_pending_ = true;
  closed_ = options_.trim_silence || !options_.quick_start;
  emitted_ = false;
}

void OnsetGate::reset() {
  seen_ = 0;
  voiced_ = 0;
  windows_ = 0;
  gap_ = 0;
  candidate_.clear();
  preroll_.clear();
  carry_.clear();
  emitted_ = false;
  closed_ = options_.trim_silence || !options_.quick_start;
}

void OnsetGate::restart_fade() {
  fade_length_ = kOpeningFade;
  fade_position_ = 0;
}

bool OnsetGate::voiced(const float* w) const {
  float peak = 0.0f;
  double energy = 0.0;
  for (std::size_t i = 0; i < kWindow; ++i) {
    peak = std::max(peak, std::fabs(w[i]));
    energy += static_cast<double>(w[i]) * static_cast<double>(w[i]);
  }
  // Peak and loudness must both pass, so a lone click is not voice: one sample of 0.05 in an
  // otherwise zero window passes the peak test, but its RMS is 0.05 / sqrt(240), about 0.0032.
  return peak >= 0.025f && std::sqrt(energy / static_cast<double>(kWindow)) >= 0.006;
}

void OnsetGate::open() {
  closed_ = false;
  fade_length_ = kOpeningFade;
  fade_position_ = 0;
}

void OnsetGate::first_audio(bool through_gate) {
  if (!first_pending_) return;
  if (stages_ != nullptr) {
    if (through_gate) stages_->mark("trim_gate_open");
    stages_->mark("first_callback");
    if (printed_ != nullptr) stages_->report(*printed_);
  }
  first_pending_ = false;
}

// Fades the samples in where the fade still runs, marks the first audio and calls back.
bool OnsetGate::hand_over(std::vector<float>& samples, bool through_gate) {
  const std::size_t n = samples.size();
  // fade_position_ runs on across calls, so a fade longer than one chunk continues in the next. At
  // sample 360 of 720, x is 0.5 and the gain 0.25 * 2 = 0.5.
  for (std::size_t j = 0; j < n && static_cast<std::int64_t>(fade_position_ + j) < fade_length_; ++j) {
    const float x = static_cast<float>(fade_position_ + j) / static_cast<float>(fade_length_);
    samples[j] *= x * x * (3.0f - 2.0f * x);
  }
  fade_position_ += n;
  emitted_ = true;
  first_audio(through_gate);
  return callback_(samples.data(), n);
}

bool OnsetGate::push(const float* samples, std::size_t count) {
  if (count == 0) return true;
  if (!closed_) {
    work_.assign(samples, samples + count);
    return hand_over(work_, false);
  }
  std::vector<float> input;
  if (!carry_.empty()) {
    input = std::move(carry_);
    carry_.clear();
  }
  input.insert(input.end(), samples, samples + count);
  std::size_t i = 0;
  const auto skip = static_cast<std::uint64_t>(std::max(options_.skip, 0));
  if (seen_ < skip) {
    // The skip may span several pushes: with skip 480 and pushes of 300, the first drops 300 and
    // the second 180, leaving 120 to carry.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip - seen_, input.size()));
    seen_ += k;
    i += k;
  }
  const std::int32_t v = std::max(options_.min_voiced, 1);
  const std::int32_t max_gap = std::max(options_.max_gap, 1);
  const std::int32_t min_windows = std::max(options_.min_windows, v);
  const std::size_t preroll_samples = static_cast<std::size_t>(std::max(options_.preroll, 0)) * kWindow;
  while (closed_) {
    if (input.size() - i < kWindow) {
      carry_.assign(input.begin() + static_cast<std::ptrdiff_t>(i), input.end());
      return true;
    }
    const float* window = input.data() + i;
    const bool is_voiced = voiced(window);
    if (voiced_ > 0 || is_voiced) {
      if (voiced_ == 0) {
        candidate_ = preroll_;
        preroll_.clear();
        windows_ = 0;
        gap_ = 0;
      }
      candidate_.insert(candidate_.end(), window, window + kWindow);
      ++windows_;
      if (is_voiced) {
        ++voiced_;
        gap_ = 0;
      } else if (++gap_ >= max_gap) {
        // Too long a quiet run means a false start: everything held is dropped and the search
        // begins again with an empty pre-roll.
        candidate_.clear();
        voiced_ = windows_ = gap_ = 0;
      }
      // With the defaults, ten windows with at least two voiced must be held before opening. The
      // pre-roll is not counted in windows_, so up to 2 + 10 windows, 2,880 samples, leave
      // together.
      if (voiced_ >= v && windows_ >= min_windows) {
        open();
        seen_ += kWindow;
        i += kWindow;
        break;
      }
    } else if (preroll_samples > 0) {
      preroll_.insert(preroll_.end(), window, window + kWindow);
      if (preroll_.size() > preroll_samples) {
        preroll_.erase(preroll_.begin(), preroll_.end() - static_cast<std::ptrdiff_t>(preroll_samples));
      }
    }
    seen_ += kWindow;
    i += kWindow;
    // Skipped samples count too: with skip 480 the limit comes after 98 windows, as 480 + 98 * 240
    // = 24000.
    if (seen_ >= kGiveUp) {
      open();
      break;
    }
  }
  if (!candidate_.empty()) {
    std::vector<float> held = std::move(candidate_);
    candidate_.clear();
    if (!hand_over(held, true)) return false;
  }
  if (i >= input.size()) return true;
  work_.assign(input.begin() + static_cast<std::ptrdiff_t>(i), input.end());
  return hand_over(work_, true);
}

bool OnsetGate::flush() {
  // An onset still short of its windows when the audio ends is played rather than lost; without a
  // candidate the gate stays as it is.
  if (!closed_ || candidate_.empty()) return true;
  closed_ = false;
  fade_length_ = kOpeningFade;
  fade_position_ = 0;
  std::vector<float> held = std::move(candidate_);
  candidate_.clear();
  return hand_over(held, true);
}

}  // namespace quorin::pocket
