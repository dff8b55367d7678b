/*
 * Finds the tempo and beat phase of recent microphone audio without blocking the requesting thread
 * for the analysis. RollingTempo::request takes the newest samples of the ring as a block and
 * hands it to TempoTracker, whose worker runs analyse and leaves one result for poll to collect.
 * state_ goes from idle through requested and running to done, and only take_result brings it back
 * to idle, so one request is in flight at a time. mutex_ guards that hand-over, while the analysis
 * itself runs unlocked on rows that only the worker touches meanwhile.
 */
#include "voice/sound/tempo_tracker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorin {

namespace {

// Time is counted in frames of 256 samples, 16 ms at 16 samples per millisecond. The minimum of
// 32000 samples is 125 frames, the same limit analyse applies.
constexpr std::uint64_t kFrame = 256;
constexpr double kFramesPerSecond = 62.5;
constexpr std::uint64_t kMinSamples = 32000;
constexpr std::uint64_t kMaxCapacity = (std::uint64_t{1} << 39) - 1;
constexpr std::size_t kMaxPeaks = 320;

}  // namespace

// All rows are sized here for the largest block. Peaks lie at least 5 frames apart, so a fifth of
// the frames, rounded up, is enough: 128000 samples give 500 frames and 100 slots. The thread
// starts last because the worker uses these rows.
TempoTracker::TempoTracker(std::uint64_t capacity) : capacity_(capacity) {
  if (capacity < kMinSamples) throw std::invalid_argument("Tempo capacity must hold at least two seconds");
  if (capacity > kMaxCapacity) throw std::length_error("Tempo frame capacity is too large");
  const std::uint64_t frames = capacity / kFrame;
  energy_.assign(frames, 0.0f);
  onset_.assign(frames, 0.0f);
  peaks_.reserve((frames + 4) / 5);
  histogram_.assign(181, 0.0);
  thread_ = std::thread([this] { run(); });
}

// A running analysis is not interrupted, so the join can wait for it to finish.
TempoTracker::~TempoTracker() {
  close();
  if (thread_.joinable()) thread_.join();
  block_ = audio::AudioBlock{};
}

std::uint64_t TempoTracker::request(const audio::AudioBlock& block, std::uint64_t end_position, double end_ms) {
  const std::uint64_t n = block.sample_count();
  if (n == 0 || n < kMinSamples || n > capacity_ || !std::isfinite(end_ms) || n > end_position) {
    throw std::invalid_argument("Invalid tempo request");
  }
  std::lock_guard lock(mutex_);
  // A finished result that nobody has collected also counts as busy. Tickets start at 1, which
  // leaves 0 free to mean refused.
  if (closing_ || state_ != 0) return 0;
  if (next_ticket_ == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("Tempo ticket exhausted");
  block_ = block;
  result_ = TempoResult{};
  result_.ticket = next_ticket_++;
  result_.end_position = end_position;
  result_.end_ms = end_ms;
  result_.start_ms = end_ms - static_cast<double>(n) / 16.0;
  cancel_requested_ = false;
  state_ = 1;
  wake_.notify_all();
  return result_.ticket;
}

// The caller holds mutex_ and has checked that state_ is not 0. A waiting or finished request
// becomes a cancelled result at once; a running one only gets the flag, and run marks it when the
// analysis returns. Either way the result still has to be taken before the tracker is idle.
void TempoTracker::cancel_locked() {
  cancel_requested_ = true;
  if (state_ != 2) {
    result_.cancelled = true;
    result_.estimate.reset();
    block_ = audio::AudioBlock{};
    state_ = 3;
  }
  wake_.notify_all();
}

bool TempoTracker::cancel(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (state_ == 0 || ticket != result_.ticket) return false;
  cancel_locked();
  return true;
}

void TempoTracker::close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  if (state_ != 0) cancel_locked();
  wake_.notify_all();
}

std::optional<TempoResult> TempoTracker::take_result() {
  std::lock_guard lock(mutex_);
  if (state_ != 3) return std::nullopt;
  state_ = 0;
  return result_;
}

void TempoTracker::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return closing_ || state_ == 1; });
    if (closing_) return;
    state_ = 2;
    const audio::AudioBlock block = block_;
    // The lock is released so that cancel and take_result need not wait for the analysis. State 2
    // keeps request from replacing block_ or result_ meanwhile.
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    std::optional<TempoEstimate> estimate;
    try {
      estimate = analyse(block.samples(), block.sample_count());
    } catch (...) {
      estimate.reset();  // a failed analysis is no estimate
    }
    const auto end = std::chrono::steady_clock::now();
    lock.lock();
    if (cancel_requested_) {
      estimate.reset();
      result_.cancelled = true;
    }
    // Both block_ and the local block are let go before the next wait releases the mutex, so
    // neither is held when a caller can first see the result.
    block_ = audio::AudioBlock{};
    result_.analysis_ms = std::chrono::duration<double, std::nano>(end - start).count() / 1e6;
    result_.estimate = estimate;
    state_ = 3;
  }
}

std::optional<TempoEstimate> TempoTracker::analyse(const float* x, std::uint64_t s) {
  if (x == nullptr || s == 0 || s > capacity_) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(s / kFrame);
  if (n < 125) return std::nullopt;

  // Each frame becomes its mean absolute level. Samples after the last whole frame are ignored,
  // and one NaN or infinite sample ends the analysis without an estimate.
  for (std::size_t f = 0; f < n; ++f) {
    double sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) sum += std::fabs(static_cast<double>(x[f * kFrame + i]));
    if (!std::isfinite(sum)) return std::nullopt;
    energy_[f] = static_cast<float>(sum / 256.0);
  }
  onset_[0] = energy_[0];
  double total = energy_[0];
  for (std::size_t f = 1; f < n; ++f) {
    const double d = static_cast<double>(energy_[f]) - static_cast<double>(energy_[f - 1]);
    onset_[f] = d > 0 ? static_cast<float>(d) : 0.0f;
    if (d > 0) total += d;
  }
  // Only rises above 1.25 times the mean rise survive, which removes small fluctuations. With a
  // mean of 0.02 the floor is 0.025, and a rise of 0.03 keeps 0.005.
  const double floor_level = 1.25 * total / static_cast<double>(n);
  for (std::size_t f = 0; f < n; ++f) onset_[f] = static_cast<float>(std::max(onset_[f] - floor_level, 0.0));

  // Dividing by the number of pairs keeps long lags, which have fewer pairs, comparable with short
  // ones. k has to be below n.
  const auto correlation = [&](std::size_t k) {
    double sum = 0;
    for (std::size_t i = k; i < n; ++i) sum += static_cast<double>(onset_[i]) * onset_[i - k];
    return sum / static_cast<double>(n - k);
  };
  std::size_t best_lag = 0;
  double s1 = 0, s2 = 0;
  bool have_best = false;
  // Lags of 21 to 63 frames cover about 178.6 down to 59.5 beats per minute. Support at twice and
  // three times the lag adds to the score, since a steady beat also repeats there.
  const std::size_t top_lag = std::min<std::size_t>(n, 64) - 1;
  for (std::size_t m = 21; m <= top_lag; ++m) {
    double score = correlation(m);
    if (2 * m < n) score += 0.35 * correlation(2 * m);
    if (3 * m < n) score += 0.2 * correlation(3 * m);
    if (!have_best || score > s1) {
      if (have_best) s2 = s1;
      s1 = score;
      best_lag = m;
      have_best = true;
    } else if (score > s2 || score == s1) {
      // A tie with the best score raises s2 to s1, which takes the autocorrelation's share of the
      // confidence to 0.
      s2 = std::max(s2, score);
    }
  }
  if (!have_best || s1 == 0 || !(s1 > 0)) return std::nullopt;

  peaks_.clear();
  std::int64_t last_peak = -1000;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // A peak is higher than the frame before and no lower than the one after, so a plateau counts
    // once, at its first frame. Within 5 frames, 80 ms, the earlier peak wins even if a later one
    // is stronger.
    if (onset_[i] > onset_[i - 1] && onset_[i] > 0 && onset_[i] >= onset_[i + 1] &&
        static_cast<std::int64_t>(i) - last_peak >= 5) {
      if (peaks_.size() == peaks_.capacity()) break;  // cannot happen: at most one per 5 frames
      peaks_.emplace_back(static_cast<std::int64_t>(i), onset_[i]);
      last_peak = static_cast<std::int64_t>(i);
    }
  }
  // Reached only with more than 1600 frames, about 25.6 s. The strongest peaks are kept and put
  // back in time order, because the histogram below needs positive intervals.
  if (peaks_.size() > kMaxPeaks) {
    std::stable_sort(peaks_.begin(), peaks_.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    peaks_.resize(kMaxPeaks);
    std::sort(peaks_.begin(), peaks_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  std::fill(histogram_.begin(), histogram_.end(), 0.0);
  for (std::size_t j = 0; j < peaks_.size(); ++j) {
    // Each peak votes with up to 15 later ones, and nearer pairs weigh more. Tempos are folded by
    // octaves into 60 to 180, so the bin stays within the 181 entries: an interval of 5 frames
    // gives 750, then 375, 187.5 and 93.75, and votes for bin 94.
    for (std::size_t k = j + 1; k < peaks_.size() && k - j <= 15; ++k) {
      const double interval = static_cast<double>(peaks_[k].first - peaks_[j].first) / kFramesPerSecond;
      double b = 60.0 / interval;
      while (b < 60) b *= 2;
      while (b > 180) b /= 2;
      histogram_[static_cast<std::size_t>(std::floor(b + 0.5))] +=
          (static_cast<double>(peaks_[j].second) + peaks_[k].second) / static_cast<double>(k - j);
    }
  }
  std::size_t h = 0;
  double h1 = 0, h2 = 0;
  for (std::size_t b = 0; b < histogram_.size(); ++b) {
    const double v = histogram_[b];
    if (v > h1) {
      h2 = h1;
      h1 = v;
      h = b;
    } else if (v > h2) {
      h2 = v;
    }
  }
  // The lead of the best bin over the second, from 0 for a tie to 1 for a single filled bin.
  const double c_h = h1 > 0 ? (h1 - h2) / h1 : 0.0;

  const double b_ac = 3750.0 / static_cast<double>(best_lag);
  double bpm;
  std::size_t beat_lag;
  // No vote can land below bin 60, so 0 means that there was no pair of peaks and the
  // autocorrelation decides alone.
  if (h == 0) {
    bpm = b_ac;
    beat_lag = best_lag;
  } else {
    const double hb = static_cast<double>(h);
    const double r = std::max(hb, b_ac) / std::min(hb, b_ac);
    // About an octave apart, the histogram wins. At 8 or more apart otherwise, it wins only with a
    // lead over 0.25; closer values are averaged. Lag 31 gives 120.97, and with bin 122 the result
    // is 121.48, which rounds back to lag 31.
    if (r > 1.85 && r < 2.15) bpm = hb;
    else if (std::fabs(b_ac - hb) >= 8) bpm = c_h > 0.25 ? hb : b_ac;
    else bpm = (b_ac + hb) / 2;
    beat_lag = std::max<std::size_t>(static_cast<std::size_t>(std::floor(3750.0 / bpm + 0.5)), 1);
  }

  std::size_t offset = 0;
  double best_sum = 0;
  // Tries every start within one beat and keeps the one whose grid collects the most onset
  // strength. The earliest wins a tie.
  for (std::size_t p = 0; p < std::min(beat_lag, n); ++p) {
    double sum = 0;
    for (std::size_t f = p; f < n; f += beat_lag) sum += onset_[f];
    if (sum > best_sum) {
      best_sum = sum;
      offset = p;
    }
  }
  TempoEstimate e;
  e.period_s = static_cast<double>(beat_lag) / kFramesPerSecond;
  e.phase_s = static_cast<double>(offset) / kFramesPerSecond;

  // The lag is a whole number of frames, so a weighted line through peak time against beat number
  // refines it. Only peaks of at least a quarter of the strongest, within 20 percent of a period
  // from the grid, take part.
  if (!peaks_.empty()) {
    float strongest = 0;
    for (const auto& p : peaks_) strongest = std::max(strongest, p.second);
    double sw = 0, sn = 0, st = 0, snn = 0, snt = 0;
    int counted = 0;
    for (const auto& p : peaks_) {
      const double w = p.second;
      if (w < 0.25 * strongest) continue;
      const double t = static_cast<double>(p.first) / kFramesPerSecond;
      const double k = std::floor((t - e.phase_s) / e.period_s + 0.5);
      if (std::fabs(t - (e.phase_s + k * e.period_s)) > 0.2 * e.period_s) continue;
      sw += w;
      sn += k * w;
      st += t * w;
      snn += k * k * w;
      snt += k * t * w;
      ++counted;
    }
    const double d = sw * snn - sn * sn;
    // d is 0 when all counted peaks share one beat number and no slope exists. A slope 4 percent
    // or more off the lag's period is refused, and the frame-based values stay.
    if (counted >= 4 && d > 0) {
      const double slope = (sw * snt - sn * st) / d;
      if (std::fabs(slope - e.period_s) < 0.04 * e.period_s) {
        const double intercept = (st - sn * slope) / sw;
        // The inner remainder can be negative, so one period is added and the remainder taken
        // again: an intercept of -0.1 with a slope of 0.5 gives 0.4.
        e.phase_s = std::fmod(slope + std::fmod(intercept, slope), slope);
        bpm = 60.0 / slope;
        e.period_s = slope;
      }
    }
  }

  const double c_ac = (s1 - s2) / s1;
  const double c = 100.0 * std::max(c_h, c_ac);
  e.confidence = c < 0 ? 0 : c > 100 ? 100 : static_cast<std::int32_t>(std::floor(c + 0.5));
  e.bpm = std::floor(bpm * 10 + 0.5) / 10;
  e.phase_s = std::floor(e.phase_s * 1000 + 0.5) / 1000;
  return e;
}

// The throw inside the initializer refuses bad sizes before the pool and the worker thread exist.
// The infinite past in last_request_ms_ lets the first request through at once.
RollingTempo::RollingTempo(Limits limits)
    : limits_(limits),
      pool_(1, limits.capacity_samples < limits.minimum_samples || limits.minimum_samples < kMinSamples
                   ? throw std::invalid_argument("Invalid rolling tempo limits")
                   : limits.capacity_samples),
      tracker_(limits.capacity_samples),
      last_request_ms_(-std::numeric_limits<double>::infinity()) {
  if (!std::isfinite(limits.interval_ms) || !(limits.interval_ms > 0)) {
    throw std::invalid_argument("Invalid rolling tempo limits");
  }
}

bool RollingTempo::request(const audio::PcmRingBuffer& ring, bool music_active, double now, double end_ms,
                           double music_since, double music_score, double speech_score) {
  // The ticket is tested, not pending_, so an analysis that was given up still blocks until poll
  // collects it. A NaN speech score does not block.
  if (!music_active || pending_ticket_ != 0 || !std::isfinite(now) || !std::isfinite(end_ms) ||
      !std::isfinite(music_since) || !std::isfinite(music_score) || music_score < 0.5 || speech_score > 0.55 ||
      now - last_request_ms_ < limits_.interval_ms) {
    return false;
  }
  const double span = std::floor((now - music_since) * 16.0);
  // The bound keeps the conversion to an integer in range for very long spans. With the default
  // limits, 3 s of music gives 48000 samples and is refused, 6 s gives 96000, and anything over 8
  // s is cut to 128000.
  std::uint64_t n = span > 0 ? static_cast<std::uint64_t>(std::min(span, 1e15)) : 0;
  n = std::min({n, limits_.capacity_samples, ring.filled()});
  if (n < limits_.minimum_samples) return false;
  const double written = static_cast<double>(ring.written());
  std::optional<audio::AudioBlock> block = pool_.snapshot(ring, 0, nullptr, written - static_cast<double>(n), written);
  if (!block) return false;
  const std::uint64_t ticket = tracker_.request(*block, ring.written(), end_ms);
  pending_ticket_ = ticket;
  // The interval starts only when the tracker accepts, so a refused request can be tried again on
  // the next call.
  if (ticket != 0) {
    pending_ = true;
    last_request_ms_ = now;
  }
  return ticket != 0;
}

// Clearing pending_ makes poll discard the result, even if the analysis has already finished.
void RollingTempo::give_up() {
  pending_ = false;
  if (pending_ticket_ != 0) tracker_.cancel(pending_ticket_);
}

std::optional<TempoBeat> RollingTempo::poll(bool music_active, double now) {
  const std::optional<TempoResult> r = tracker_.take_result();
  if (!r) return std::nullopt;
  const std::uint64_t ticket = pending_ticket_;
  const bool awaited = music_active && pending_;
  // Cleared before the result is judged, so a discarded one also makes room for the next request.
  // For that reason poll is needed after music stops too.
  pending_ = false;
  pending_ticket_ = 0;
  if (!awaited || r->ticket != ticket || r->cancelled || !r->estimate || !std::isfinite(now) ||
      r->estimate->confidence < 12) {
    return std::nullopt;
  }
  const double period_ms = r->estimate->period_s * 1000.0;
  if (!std::isfinite(period_ms) || period_ms < 300 || period_ms > 1100) return std::nullopt;
  TempoBeat beat;
  beat.bpm = r->estimate->bpm;
  beat.period_ms = period_ms;
  // Time since the first beat, reduced to one period and kept from being negative. With start
  // 10000, phase 0.2 s, period 500 and now 14450, 4250 ms have passed and the phase is 250.
  beat.phase_ms =
      std::fmod(period_ms + std::fmod(now - (r->start_ms + r->estimate->phase_s * 1000.0), period_ms), period_ms);
  beat.analysis_ms = r->analysis_ms;
  beat.confidence = r->estimate->confidence;
  return beat;
}

}  // namespace quorin
