#include "asr/frontend/log_mel_extractor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "platform/cpu_pool.h"
#include "platform/dft.h"

namespace quorin {
namespace {

constexpr std::size_t kWindow = 400;
constexpr std::size_t kFftSize = 512;
constexpr std::size_t kBins = kFftSize / 2 + 1;
// Frames go to at most this many tasks of the pool, each with buffers and a
// transform of its own (the transform keeps scratch): 8 s of audio took 8 ms on
// one thread, ahead of everything else in a turn.
constexpr std::size_t kFrameTasks = 8;
constexpr std::size_t kLeastFramesATask = 64;
constexpr std::size_t kBlockFrames = 32;
constexpr std::uint64_t kMinCapacity = 160;
constexpr std::uint64_t kMaxCapacity = 19200000;

}  // namespace

// One task's frame, transform and spectrum.
struct FrameWork {
  platform::RealFft fft{kFftSize};
  std::vector<float> frame = std::vector<float>(kFftSize, 0.0f);
  std::vector<std::complex<float>> spectrum = std::vector<std::complex<float>>(kBins);
  std::vector<float> power = std::vector<float>(kBlockFrames * kBins);
};

struct LogMelExtractor::Impl {
  std::uint64_t capacity;
  std::vector<FrameWork> work = std::vector<FrameWork>(kFrameTasks);
  std::vector<float> window = std::vector<float>(kWindow);
  std::vector<float> filterbank = std::vector<float>(kBins * kMelBands, 0.0f);  // [bin][band]
  // Each band's nonzero bins: the triangles cover a few bins each, so the
  // projection walks only those.
  std::size_t band_first[kMelBands] = {};
  std::size_t band_end[kMelBands] = {};
  std::vector<float> mel;     // [frame][band], one frame more than is returned
  std::vector<float> output;  // [band][frame]

  explicit Impl(std::uint64_t cap)
      : capacity(cap), mel((cap / kHop + 1) * kMelBands), output((cap / kHop) * kMelBands) {
    const float pi = 3.14159265358979323846f;
    for (std::size_t n = 0; n < kWindow; ++n) {
      window[n] = 0.5f * (1.0f - std::cos(2.0f * pi * static_cast<float>(n) / static_cast<float>(kWindow)));
    }
    float hz[kMelBands + 2];
    for (std::size_t j = 0; j < kMelBands + 2; ++j) {
      const float m = static_cast<float>(j) * 45.24564f / 129.0f;
      hz[j] = m < 15.0f ? m * 200.0f / 3.0f : 1000.0f * std::exp((m - 15.0f) * 0.068751775f);
    }
    for (std::size_t i = 0; i < kBins; ++i) {
      const float g = static_cast<float>(i) * 16000.0f / 512.0f;
      for (std::size_t k = 0; k < kMelBands; ++k) {
        const float rise = (g - hz[k]) / (hz[k + 1] - hz[k]);
        const float fall = (hz[k + 2] - g) / (hz[k + 2] - hz[k + 1]);
        filterbank[i * kMelBands + k] = std::max(0.0f, std::min(rise, fall)) * 2.0f / (hz[k + 2] - hz[k]);
      }
    }
    for (std::size_t k = 0; k < kMelBands; ++k) {
      band_first[k] = kBins;
      for (std::size_t i = 0; i < kBins; ++i) {
        if (filterbank[i * kMelBands + k] != 0.0f) {
          band_first[k] = std::min(band_first[k], i);
          band_end[k] = i + 1;
        }
      }
      if (band_first[k] > band_end[k]) band_first[k] = band_end[k];
    }
  }

  void project(const float* power_row, float* mel_row) const {
    for (std::size_t k = 0; k < kMelBands; ++k) {
      float sum = 0.0f;
      for (std::size_t i = band_first[k]; i < band_end[k]; ++i) sum += power_row[i] * filterbank[i * kMelBands + k];
      mel_row[k] = sum;
    }
  }

  // Windowed frame t into w.frame (its tail stays zero), then 4 |X_k|^2 into `row`.
  void frame_power(const float* x, std::size_t n, std::size_t t, FrameWork& w, float* row) const {
    std::vector<float>& frame = w.frame;
    const std::int64_t start = static_cast<std::int64_t>(t * kHop) - 200;
    const std::int64_t last = static_cast<std::int64_t>(n) - 1;
    if (start >= 0 && start + static_cast<std::int64_t>(kWindow) <= static_cast<std::int64_t>(n)) {
      const float* in = x + start;
      for (std::size_t k = 0; k < kWindow; ++k) frame[k] = in[k] * window[k];
    } else {
      for (std::size_t k = 0; k < kWindow; ++k) {
        std::int64_t p = start + static_cast<std::int64_t>(k);
        if (p < 0) {
          p = std::min(last, -p);
        } else if (p > last) {
          p = std::max<std::int64_t>(0, 2 * last - p);
        }
        frame[k] = x[p] * window[k];
      }
    }
    w.fft.forward(frame.data(), w.spectrum.data());
    // The packed real transform this front end was built on yields twice the
    // DFT; its power is kept four times the plain one.
    for (std::size_t k = 0; k < kBins; ++k) {
      const float re = 2.0f * w.spectrum[k].real();
      const float im = (k == 0 || k == kBins - 1) ? 0.0f : 2.0f * w.spectrum[k].imag();
      row[k] = re * re + im * im;
    }
  }

  // Frames [first, end) into log10 mel rows, a block of spectra at a time;
  // returns their largest value.
  float log_mel_rows(const float* x, std::size_t n, std::size_t first, std::size_t end, FrameWork& w) {
    for (std::size_t block = first; block < end; block += kBlockFrames) {
      const std::size_t count = std::min(kBlockFrames, end - block);
      for (std::size_t f = 0; f < count; ++f) frame_power(x, n, block + f, w, w.power.data() + f * kBins);
      for (std::size_t f = 0; f < count; ++f) project(w.power.data() + f * kBins, mel.data() + (block + f) * kMelBands);
    }
    float peak = -FLT_MAX;
    for (float* v = mel.data() + first * kMelBands; v != mel.data() + end * kMelBands; ++v) {
      *v = std::log10(std::clamp(*v, 1e-10f, FLT_MAX));
      peak = std::max(peak, *v);
    }
    return peak;
  }
};

LogMelExtractor::LogMelExtractor(std::uint64_t capacity) {
  if (capacity < kMinCapacity || capacity > kMaxCapacity) throw std::invalid_argument("Invalid feature capacity");
  impl_ = std::make_unique<Impl>(capacity);
}

LogMelExtractor::~LogMelExtractor() = default;

std::uint64_t LogMelExtractor::capacity() const { return impl_->capacity; }

LogMelView LogMelExtractor::compute(const float* samples, std::size_t n) {
  Impl& s = *impl_;
  if (n > s.capacity) throw std::length_error("Feature input exceeds capacity");
  if (samples == nullptr || n == 0) throw std::invalid_argument("Missing feature audio");
  const std::size_t frames = n / kHop;
  const std::size_t computed = frames + 1;
  const std::size_t tasks = std::clamp<std::size_t>(
      std::min<std::size_t>(platform::CpuPool::shared().threads(), computed / kLeastFramesATask), 1, kFrameTasks);
  // One reference for the task to hold, so that wrapping it allocates nothing.
  struct Split {
    Impl& s;
    const float* samples;
    std::size_t n, computed, tasks;
    float peaks[kFrameTasks];
  } split{s, samples, n, computed, tasks, {}};
  platform::CpuPool::shared().run(static_cast<int>(tasks), [&split](int task) {
    const auto i = static_cast<std::size_t>(task);
    const std::size_t first = split.computed * i / split.tasks, end = split.computed * (i + 1) / split.tasks;
    split.peaks[i] = split.s.log_mel_rows(split.samples, split.n, first, end, split.s.work[i]);
  });
  const float peak = *std::max_element(split.peaks, split.peaks + tasks);
  float* mel = s.mel.data();
  const std::size_t values = computed * kMelBands;
  const float floor = peak - 8.0f;
  for (std::size_t i = 0; i < values; ++i) mel[i] = std::max(mel[i], floor) * 0.25f + 1.0f;
  float* out = s.output.data();
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t b = 0; b < kMelBands; ++b) out[b * frames + t] = mel[t * kMelBands + b];
  }
  return {frames == 0 ? nullptr : out, frames};
}

}  // namespace quorin
