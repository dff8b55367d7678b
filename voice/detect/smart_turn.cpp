/*
 * Turns up to eight seconds of speech into log-mel features, runs an ONNX model on them for one
 * probability, and schedules such scoring through a worker that holds one job at a time. The model
 * owns the feature extractor, and its input tensor sits directly on the extractor's buffer, so
 * computing features is also what fills the input. A host submits a block and gets a ticket, the
 * thread inside run() scores it with the mutex released, and the host takes the result, which
 * frees the slot. Everything the worker shares is guarded by its mutex, except the atomic cancel
 * flag, which a running score polls.
 */
#include "voice/detect/smart_turn.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "platform/blas.h"
#include "platform/cpu_count.h"
#include "platform/dft.h"
#include "platform/ort_api.h"
#include "voice/text/utf8_cut.h"

namespace quorin {

namespace {

constexpr std::size_t kN = SmartTurnFeatures::kSamples;
constexpr std::size_t kBands = SmartTurnFeatures::kBands;
constexpr std::size_t kFrames = SmartTurnFeatures::kFrames;
constexpr std::size_t kFrameLength = 400;
// A real 400-sample frame has 400 / 2 + 1 distinct bins, spaced 40 Hz apart at 16 kHz.
constexpr std::size_t kBins = 201;
constexpr std::size_t kSub = 80;  // 400 = 5 x 80
constexpr std::size_t kBlockFrames = 32;
constexpr std::uint64_t kMaxFeatureSamples = 19200000;

// Pairwise summation in single precision, the order the features are defined with.
float pairwise_sum(const float* v, std::size_t n) {
  // Float addition is not associative, so the cut-offs, the eight lanes and the split point all
  // affect the low bits of the sum, and through them the features.
  if (n < 8) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += v[i];
    return s;
  }
  if (n <= 128) {
    float r[8] = {};
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += v[i + j];
    }
    float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (std::size_t i = whole; i < n; ++i) s += v[i];
    return s;
  }
  // Rounds the split down to a multiple of eight so the left part fills whole lanes: 1000 values
  // split into 496 and 504.
  const std::size_t half = (n / 16) * 8;
  return pairwise_sum(v, half) + pairwise_sum(v + half, n - half);
}

// Both ends, -1 and 1, are accepted; NaN and infinities are not.
bool normalized(float v) { return std::isfinite(v) && std::fabs(v) <= 1.0f; }

}  // namespace

// Every buffer is sized once here and never resized, so compute() reuses them and the address of
// `features` stays valid for a tensor bound to it.
struct SmartTurnFeatures::State {
  std::vector<float> audio = std::vector<float>(kN);
  std::vector<float> squares = std::vector<float>(kN);
  std::vector<float> features = std::vector<float>(kBands * kFrames);
  std::vector<double> window = std::vector<double>(kFrameLength);
  std::vector<double> filterbank = std::vector<double>(kBins * kBands);  // (bin, band)
  std::vector<double> twiddle_cos = std::vector<double>(4 * kBins);     // r = 1..4, k = 0..200
  std::vector<double> twiddle_sin = std::vector<double>(4 * kBins);
  std::unique_ptr<platform::ComplexDft> dft;
  std::vector<std::complex<double>> sub_in = std::vector<std::complex<double>>(kSub);
  std::vector<std::complex<double>> sub_out = std::vector<std::complex<double>>(5 * kSub);
  std::vector<double> power = std::vector<double>(kBlockFrames * kBins);
  std::vector<double> mel = std::vector<double>(kBlockFrames * kBands);
};

SmartTurnFeatures::SmartTurnFeatures() : state_(std::make_unique<State>()) {
  platform::blas_on_caller_thread();
  State& s = *state_;
  for (std::size_t n = 0; n < kFrameLength; ++n) {
    // The periodic Hann window: dividing by 400 rather than 399 gives 0 at n = 0 and exactly 1 at
    // n = 200.
    s.window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / 400.0);
  }
  // Slaney mel points up to 8 kHz, linear below 1 kHz and logarithmic above.
  double hz[82];
  // 80 triangles need 82 edges, because each band shares its edges with its neighbours. Index 26
  // is still linear at about 968 Hz, 27 is the first logarithmic one at about 1006 Hz, and 81
  // lands on 8000 Hz.
  for (std::size_t j = 0; j < 82; ++j) {
    const double m = static_cast<double>(j) * 0.5585881539743823;
    hz[j] = m < 15 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15.0) * 1.8562979903656263 / 27.0);
  }
  for (std::size_t k = 0; k < kBins; ++k) {
    const double f = 40.0 * static_cast<double>(k);
    for (std::size_t b = 0; b < kBands; ++b) {
      const double rise = (f - hz[b]) / (hz[b + 1] - hz[b]);
      const double fall = (hz[b + 2] - f) / (hz[b + 2] - hz[b + 1]);
      const double w = std::min(rise, fall);
      // The lower of the two slopes forms the triangle and is negative outside the band, hence the
      // zero. The factor 2 / width gives wide and narrow bands equal area. For band 0 (edges 0,
      // 37.24, 74.48 Hz) the 40 Hz bin has rise 1.07 and fall 0.926, so its weight is 2 * 0.926 /
      // 74.48, about 0.0249.
      s.filterbank[k * kBands + b] = w > 0 ? 2.0 * w / (hz[b + 2] - hz[b]) : 0.0;
    }
  }
  // Factors that join the five sub-transforms in compute(); r = 0 is left out because its factor
  // is 1.
  for (std::size_t r = 1; r <= 4; ++r) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(r * k) / 400.0;
      s.twiddle_cos[(r - 1) * kBins + k] = std::cos(angle);
      s.twiddle_sin[(r - 1) * kBins + k] = std::sin(angle);
    }
  }
  try {
    s.dft = std::make_unique<platform::ComplexDft>(kSub);
  } catch (const std::exception&) {
    throw std::runtime_error("SmartTurn DFT setup failed");
  }
}

SmartTurnFeatures::~SmartTurnFeatures() = default;

float* SmartTurnFeatures::features() { return state_->features.data(); }

// Zero samples with a null pointer is valid and means silence: every mel value is clamped to -10,
// the floor is -18, and each feature becomes (-10 + 4) / 4 = -1.5.
const float* SmartTurnFeatures::compute(const float* x, std::uint64_t n) {
  if (n > kMaxFeatureSamples || (x == nullptr && n > 0)) throw std::invalid_argument("Invalid SmartTurn PCM extent");
  State& s = *state_;
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, kN));
  // Keeps the newest samples: for n = 130000 the first 2000 are skipped and are not validated
  // either.
  const float* used = m == 0 ? nullptr : x + (n - m);
  // Checking before anything is written means a rejected input leaves the previous features
  // intact.
  for (std::size_t i = 0; i < m; ++i) {
    if (!normalized(used[i])) throw std::invalid_argument("SmartTurn PCM must be finite and normalized");
  }
  float* audio = s.audio.data();
  // Short audio is padded on the left, so the end of speech always lies at the end of the window.
  std::fill(audio, audio + (kN - m), 0.0f);
  if (m > 0) std::memcpy(audio + (kN - m), used, m * sizeof(float));

  // Normalises to zero mean and unit variance over the whole window, padding included. The small
  // constant under the root keeps silence from dividing by zero.
  const float mean = pairwise_sum(audio, kN) / static_cast<float>(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    audio[i] -= mean;
    s.squares[i] = audio[i] * audio[i];
  }
  const float variance = pairwise_sum(s.squares.data(), kN) / static_cast<float>(kN);
  const float scale = std::sqrt(variance + 1e-7f);
  for (std::size_t i = 0; i < kN; ++i) audio[i] /= scale;

  double peak = -std::numeric_limits<double>::infinity();
  float* out = s.features.data();
  for (std::size_t first = 0; first < kFrames; first += kBlockFrames) {
    const std::size_t frames = std::min(kBlockFrames, kFrames - first);
    for (std::size_t f = 0; f < frames; ++f) {
      // Frames advance by 160 samples (10 ms) and are centred on their hop, so frame 0 starts at
      // -200 and frame 799 runs up to 128039.
      const long start = 160 * static_cast<long>(first + f) - 200;
      // The 400-point DFT as five 80-point DFTs of the decimated frame.
      for (std::size_t r = 0; r < 5; ++r) {
        for (std::size_t j = 0; j < kSub; ++j) {
          const std::size_t n_index = 5 * j + r;
          long p = start + static_cast<long>(n_index);
          // Mirrors indices at both ends without repeating the edge sample: -200 reads 200, and
          // 128000 reads 127998.
          if (p < 0) p = -p;
          if (p >= static_cast<long>(kN)) p = 2 * static_cast<long>(kN) - 2 - p;
          s.sub_in[j] = {static_cast<double>(audio[p]) * s.window[n_index], 0.0};
        }
        s.dft->forward(s.sub_in.data(), s.sub_out.data() + r * kSub);
      }
      double* power = s.power.data() + f * kBins;
      for (std::size_t k = 0; k < kBins; ++k) {
        // An 80-point transform repeats every 80 bins, so k = 170 reads bin 10 of each of the
        // five, with the twiddle still taken at the full k.
        std::complex<double> sum = s.sub_out[k % kSub];
        for (std::size_t r = 1; r <= 4; ++r) {
          const std::complex<double> w(s.twiddle_cos[(r - 1) * kBins + k], -s.twiddle_sin[(r - 1) * kBins + k]);
          sum += w * s.sub_out[r * kSub + k % kSub];
        }
        power[k] = std::norm(sum);
      }
    }
    // Multiplies (frames x bins) by (bins x bands) for the whole block at once; beta 0 overwrites
    // what the previous block left in `mel`.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(frames), kBands, kBins, 1.0,
                s.power.data(), kBins, s.filterbank.data(), kBands, 0.0, s.mel.data(), kBands);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t b = 0; b < kBands; ++b) {
        // The clamp keeps the logarithm finite for empty bands. The peak runs across all blocks,
        // so the floor can be applied only after the last one.
        const double v = std::log10(std::max(s.mel[f * kBands + b], 1e-10));
        peak = std::max(peak, v);
        // Transposes to one row per band, the 80 x 800 layout the model's input expects.
        out[b * kFrames + first + f] = static_cast<float>(v);
      }
    }
  }
  // Limits the range to 8 decades below the loudest value, then shifts and scales. With a peak of
  // 2 the floor is -6, and the features span -0.5 to 1.5.
  const double floor = peak - 8.0;
  for (std::size_t i = 0; i < kBands * kFrames; ++i) {
    out[i] = static_cast<float>((std::max(static_cast<double>(out[i]), floor) + 4.0) * 0.25);
  }
  return out;
}

SmartTurnAudioStats smart_turn_audio_stats(const float* x, std::uint64_t n) {
  if (n > SmartTurnWorker::kMaxSamples || (x == nullptr && n > 0)) {
    throw std::invalid_argument("Invalid SmartTurn metadata audio");
  }
  SmartTurnAudioStats out;
  out.samples = n;
  out.duration_ms = static_cast<double>(n) / 16.0;
  if (n == 0) return out;
  double total = 0;
  double block = 0;
  std::uint64_t voiced_blocks = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!normalized(x[i])) throw std::invalid_argument("Invalid normalized SmartTurn PCM");
    const double sq = static_cast<double>(x[i]) * x[i];
    total += sq;
    block += sq;
    // Counts 20 ms blocks whose mean square reaches 1.44e-4, an RMS of 0.012. A trailing partial
    // block adds to the overall RMS but never to the voiced time: 1000 samples give three blocks,
    // at most 60 ms.
    if ((i + 1) % 320 == 0) {
      if (static_cast<float>(block) / 320.0f >= 1.44e-4) ++voiced_blocks;
      block = 0;
    }
  }
  out.voiced_ms = 20.0 * static_cast<double>(voiced_blocks);
  out.rms = std::sqrt(total / static_cast<double>(n));
  // The tail is the last 200 ms, or the whole block when it is shorter.
  const std::uint64_t tail = std::min<std::uint64_t>(n, 3200);
  double tail_sum = 0;
  for (std::uint64_t i = n - tail; i < n; ++i) tail_sum += static_cast<double>(x[i]) * x[i];
  out.tail_rms = std::sqrt(tail_sum / static_cast<double>(tail));
  return out;
}

// `api` and `features` are declared before the runtime objects and so are destroyed after them;
// the tensors never outlive the buffer they point into.
struct SmartTurnModel::State {
  platform::ort::Api api;
  SmartTurnFeatures features;
  platform::ort::Env env;
  platform::ort::SessionOptions options;
  platform::ort::Session session;
  platform::ort::MemoryInfo memory;
  platform::ort::Value input;
  std::array<platform::ort::Value, 1> output;
  float result = 0;

  State() : api(24, "ONNX Runtime API 24 unavailable") {}
  ~State() {
    // Values before the memory information, then session, options, environment.
    output[0].reset();
    input.reset();
    memory.reset();
    session.reset();
    options.reset();
    env.reset();
  }
};

namespace {

void check_tensor(const platform::ort::Api& api, const platform::ort::Session& session, bool input) {
  const std::string name = input ? api.input_name(session, 0) : api.output_name(session, 0);
  if (name != (input ? "input_features" : "logits")) {
    throw std::invalid_argument("Unexpected SmartTurn model tensor name");
  }
  const platform::ort::TensorInfo info = input ? api.input_info(session, 0) : api.output_info(session, 0);
  if (!info.tensor) throw std::invalid_argument("SmartTurn tensor type required");
  if (info.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.dims.size() != (input ? 3u : 2u)) {
    throw std::invalid_argument("Unexpected SmartTurn tensor type/rank");
  }
  // -1 marks a dynamic batch size, which also fits the batch of one used here. The other
  // dimensions must match the feature layout exactly.
  const bool batch = info.dims[0] == 1 || info.dims[0] == -1;
  const bool rest = input ? (info.dims[1] == 80 && info.dims[2] == 800) : info.dims[1] == 1;
  if (!batch || !rest) throw std::invalid_argument("Unexpected SmartTurn tensor dimensions");
}

}  // namespace

SmartTurnModel::SmartTurnModel(const std::string& path, int threads) {
  if (threads < 1 || threads > 64 || path.empty()) {
    throw std::invalid_argument("Invalid SmartTurn model/thread configuration");
  }
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.env = s.api.env(ORT_LOGGING_LEVEL_WARNING, "qn");
  // The asked count is a ceiling: never more threads than CPUs to run them, and they
  // spin only where they do not share the CPUs with the brain's.
  const unsigned cpus = platform::usable_cpus();
  const auto intra = platform::threads_within(static_cast<unsigned>(threads), cpus);
  s.options = s.api.session_options({.intra_op_threads = static_cast<int>(intra),
                                     .inter_op_threads = 1,
                                     .allow_spinning = platform::room_to_spin(intra, cpus)});
  s.session = s.api.session(s.env, path, s.options);
  if (s.api.input_count(s.session) != 1 || s.api.output_count(s.session) != 1) {
    throw std::invalid_argument("SmartTurn requires one model input/output");
  }
  check_tensor(s.api, s.session, true);
  check_tensor(s.api, s.session, false);
  s.memory = s.api.cpu_memory();
  // Fills the buffer with the features of silence, so the tensor is bound to defined contents. No
  // inference runs here.
  const float* features = s.features.compute(nullptr, 0);
  (void)features;
  const std::array<int64_t, 3> in_shape{1, 80, 800};
  const std::array<int64_t, 2> out_shape{1, 1};
  // Both tensors wrap existing memory: compute() writes straight into the input, and a run leaves
  // its answer in `result`. Neither address may change while the model lives.
  s.input = s.api.float_tensor(s.memory, s.features.features(), kBands * kFrames, in_shape);
  s.output[0] = s.api.float_tensor(s.memory, &s.result, 1, out_shape);
}

SmartTurnModel::~SmartTurnModel() = default;

std::optional<float> SmartTurnModel::score(const float* samples, std::uint64_t count, const std::atomic<bool>* cancel) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  // Held until the result has been read, because concurrent calls would overwrite the one shared
  // input and output. Cancellation is tested after the lock since the wait may be long; one that
  // arrives during inference is noticed only when the run returns.
  std::lock_guard lock(mutex_);
  if (cancelled()) return std::nullopt;
  State& s = *state_;
  s.features.compute(samples, count);
  if (cancelled()) return std::nullopt;
  const char* in_names[] = {"input_features"};
  const char* out_names[] = {"logits"};
  const OrtValue* inputs[] = {s.input.get()};
  s.api.run(s.session, in_names, inputs, out_names, s.output);
  if (cancelled()) return std::nullopt;
  if (!std::isfinite(s.result) || s.result < 0.0f || s.result > 1.0f) {
    throw std::runtime_error("Invalid SmartTurn probability");
  }
  return s.result;
}

SmartTurnScore make_smart_turn_score(std::shared_ptr<SmartTurnModel> model) {
  if (!model) throw std::invalid_argument("Invalid SmartTurn model/thread configuration");
  // The lambda shares ownership, so the model lives as long as any copy of the score function.
  return [model](const audio::AudioBlock& block, const std::atomic<bool>* cancel) {
    return model->score(block.samples(), block.sample_count(), cancel);
  };
}

SmartTurnWorker::SmartTurnWorker(Clock clock) : clock_(std::move(clock)) {}

double SmartTurnWorker::now() const {
  // Also called with mutex_ held, so a supplied clock must not call back into the worker.
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint32_t SmartTurnWorker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// A result with no score keeps its ticket, so its host still recognises it.
void SmartTurnWorker::empty_result(std::uint64_t ticket) {
  // Callers hold mutex_.
  result_ = SmartTurnResult{};
  result_.ticket = ticket;
  result_.status = 1;
}

std::uint64_t SmartTurnWorker::submit(const audio::AudioBlock& block) {
  if (!block.has_pool() || block.sample_count() < 1 || block.sample_count() > kMaxSamples) {
    throw std::invalid_argument("Invalid SmartTurn audio budget");
  }
  std::lock_guard lock(mutex_);
  // A finished result that nobody has taken still occupies the slot and refuses new work. Tickets
  // start at 1, so 0 is unambiguous.
  if (closed_ || state_ != 0) return 0;
  if (next_ticket_ == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("SmartTurn ticket exhausted");
  warm_requested_ = false;
  block_ = block;
  ticket_ = next_ticket_++;
  empty_result(ticket_);
  // Clears a cancellation left by the previous job. This cannot hide one from a running job,
  // because submission requires the idle state.
  cancel_.store(false);
  state_ = 1;
  work_.notify_one();
  return ticket_;
}

bool SmartTurnWorker::warm(double budget_ms) {
  if (!std::isfinite(budget_ms) || budget_ms < 0) throw std::invalid_argument("Invalid SmartTurn idle budget");
  std::lock_guard lock(mutex_);
  // True means only that the request was recorded; a later submit() drops it, and the runner may
  // find it too early.
  if (closed_ || state_ != 0 || warming_) return false;
  warm_budget_ms_ = budget_ms;
  warm_requested_ = true;
  work_.notify_one();
  return true;
}

bool SmartTurnWorker::cancel(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (state_ == 0 || ticket != ticket_) return false;
  cancel_.store(true);
  // A waiting or finished job becomes an empty result at once, even if it already had a score. A
  // running one is only flagged, and the runner publishes the empty result when scoring returns.
  if (state_ != 2) {
    block_ = audio::AudioBlock{};
    empty_result(ticket_);
    state_ = 3;
  }
  work_.notify_one();
  done_.notify_all();
  return true;
}

void SmartTurnWorker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  warm_requested_ = false;
  // A finished result is left alone and can still be taken after closing. Closing is permanent.
  if (state_ == 1 || state_ == 2) {
    cancel_.store(true);
    if (state_ != 2) {
      block_ = audio::AudioBlock{};
      empty_result(ticket_);
      state_ = 3;
    }
  }
  work_.notify_all();
  done_.notify_all();
}

std::optional<SmartTurnResult> SmartTurnWorker::take_result() {
  std::lock_guard lock(mutex_);
  if (state_ != 3) return std::nullopt;
  // Frees the slot, so each result is handed out once.
  state_ = 0;
  return result_;
}

void SmartTurnWorker::run(const SmartTurnScore& score, bool score_optional, const std::function<void()>& notify) {
  if (!score && !score_optional) throw std::invalid_argument("Missing SmartTurn processor");
  std::unique_lock lock(mutex_);
  // The claim is never released, so a worker accepts one runner in its lifetime, even after that
  // runner has returned.
  if (claimed_) throw std::logic_error("SmartTurn runner already claimed");
  claimed_ = true;
  double last_activity = 0;
  const auto round2 = [](double ms) { return std::round(ms * 100.0) / 100.0; };
  while (!closed_) {
    if (state_ != 1) {
      if (warm_requested_) {
        warm_requested_ = false;
        // The budget is the quiet time required since the last activity, and 0 means 100 ms. A
        // request that comes too early is dropped, not postponed: with 300 ms and activity at 10.0
        // s, one at 10.2 s does nothing and one at 10.4 s calls notify.
        const double budget = warm_budget_ms_ > 0 ? warm_budget_ms_ / 1000.0 : 0.1;
        if (notify && now() - last_activity >= budget) {
          warming_ = true;
          // The callback runs unlocked, so a submit() during it is accepted and waits for it to
          // return; `warming_` refuses a second warm-up meanwhile.
          lock.unlock();
          try {
            notify();
          } catch (...) {
            // A failed warm-up costs nothing but the warm-up.
          }
          lock.lock();
          last_activity = now();
          warming_ = false;
        }
        // The lock may have been dropped, so closing and new work are checked again before
        // waiting.
        continue;
      }
      work_.wait(lock);
      continue;
    }
    warm_requested_ = false;
    // From here until state 3 the other methods can only set the cancel flag for this job, which
    // makes it sound to score without the lock.
    state_ = 2;
    const std::uint64_t ticket = ticket_;
    empty_result(ticket);
    const audio::AudioBlock block = block_;
    lock.unlock();
    const double started = now();

    SmartTurnResult r;
    r.ticket = ticket;
    r.status = 1;
    try {
      if (!cancel_.load()) {
        std::optional<double> probability;
        if (score) {
          const std::optional<float> p = score(block, &cancel_);
          if (!cancel_.load() && p) probability = *p;
        } else {
          r.stats = smart_turn_audio_stats(block.samples(), block.sample_count());
          // Under 120 ms of voice scores low, a tail that has fallen quiet scores high, and speech
          // that is still going scores low. With an RMS of 0.02 the limit is 0.009, so a tail of
          // 0.005 gives 0.92 and one of 0.015 gives 0.18. The 0.004 minimum takes over for very
          // quiet blocks.
          probability = r.stats.voiced_ms < 120                                      ? 0.08
                        : r.stats.tail_rms < std::max(0.45 * r.stats.rms, 0.004) ? 0.92
                                                                                     : 0.18;
          r.heuristic = true;
        }
        if (probability) {
          // The score function may be any callable, so its value is checked here as well; the
          // throw is caught below and becomes a failed result.
          if (!std::isfinite(*probability) || *probability < 0 || *probability > 1) {
            throw std::runtime_error("Invalid SmartTurn probability");
          }
          // Taken before the statistics of a model-scored block, so they are not part of its time;
          // the heuristic's own are. 0.0123456 s is stored as 12.35 ms.
          const double ms = round2((now() - started) * 1000.0);
          r.timing_ms[0] = r.timing_ms[1] = ms;
          if (score) r.stats = smart_turn_audio_stats(block.samples(), block.sample_count());
          r.probability = *probability;
          r.status = 0;
          last_activity = now();
        }
      }
    } catch (const std::exception& e) {
      // Starts afresh so no partial statistics survive, and the zeroed message supplies the
      // terminator after at most 511 bytes.
      r = SmartTurnResult{};
      r.ticket = ticket;
      r.status = 2;
      const std::string text = utf8_prefix(e.what(), sizeof r.message - 1);
      std::memcpy(r.message, text.data(), text.size());
    } catch (...) {
      r = SmartTurnResult{};
      r.ticket = ticket;
      r.status = 2;
      std::strncpy(r.message, "Unknown SmartTurn failure", sizeof r.message - 1);
    }

    lock.lock();
    // Read under the same mutex cancel() holds, so once cancel() has returned true for a running
    // ticket, neither a score nor a failure is published for it.
    if (cancel_.load()) {
      empty_result(ticket);
    } else {
      result_ = r;
    }
    block_ = audio::AudioBlock{};
    state_ = 3;
    done_.notify_all();
  }
}

}  // namespace quorin
