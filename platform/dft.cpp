/*
 * Wraps KissFFT for real input and runs its own recursive mixed-radix transform for complex input.
 * The ComplexDft constructor prepares the factors, roots and scratch space, so forward only has to
 * recurse through pass, one prime factor a level. Calls write to scratch_, so one ComplexDft
 * object cannot serve two threads at once.
 */
#include "platform/dft.h"

#include <kiss_fftr.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace quorin::platform {

static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "KissFFT bins must be complex floats");

struct RealFft::Setup {
  kiss_fftr_cfg cfg = nullptr;
  ~Setup() {
    if (cfg != nullptr) kiss_fftr_free(cfg);
  }
};

RealFft::RealFft(std::size_t size) : size_(size) {
  // The upper bound keeps the cast to int below in range.
  if (size == 0 || size % 2 != 0 || size > (1u << 30)) throw std::invalid_argument("Invalid FFT size");
  setup_ = std::make_unique<Setup>();
  setup_->cfg = kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr);
  if (setup_->cfg == nullptr) throw std::runtime_error("FFT setup failed");
}

RealFft::~RealFft() = default;

void RealFft::forward(const float* in, std::complex<float>* out) {
  kiss_fftr(setup_->cfg, in, reinterpret_cast<kiss_fft_cpx*>(out));
}

ComplexDft::ComplexDft(std::size_t size) : size_(size) {
  if (size == 0 || size > (1u << 30)) throw std::invalid_argument("Invalid FFT size");
  std::size_t rest = size;
  std::size_t largest = 1;
  for (std::size_t p = 2; p * p <= rest; ++p) {
    while (rest % p == 0) {
      factors_.push_back(p);
      largest = p;
      rest /= p;
    }
  }
  // What remains above 1 is itself prime: size 12 yields 2, 2, then 3 here. Size 1 leaves the list
  // empty, and pass returns before reading it.
  if (rest > 1) {
    factors_.push_back(rest);
    if (rest > largest) largest = rest;
  }
  roots_.resize(size);
  for (std::size_t j = 0; j < size; ++j) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(size);
    roots_[j] = {std::cos(angle), std::sin(angle)};
  }
  scratch_.resize(largest);
}

void ComplexDft::forward(const std::complex<double>* in, std::complex<double>* out) { pass(in, out, size_, 1, 0); }

// Decimation in time: the p interleaved sub-sequences are transformed into consecutive
// blocks of `out`, then each group of p bins k + r m is combined through the roots.
void ComplexDft::pass(const std::complex<double>* in, std::complex<double>* out, std::size_t n, std::size_t stride,
                      std::size_t factor_index) {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const std::size_t p = factors_[factor_index];
  const std::size_t m = n / p;
  // The recursion ends before this level fills scratch_, so all levels can share one buffer as
  // long as the largest factor.
  for (std::size_t q = 0; q < p; ++q) pass(in + q * stride, out + q * m, m, stride * p, factor_index + 1);
  const std::size_t step = size_ / n;  // W_n^e = roots_[e * step]
  for (std::size_t k = 0; k < m; ++k) {
    // The copy is needed because the bins written below occupy the same p slots.
    for (std::size_t q = 0; q < p; ++q) scratch_[q] = out[q * m + k];
    for (std::size_t r = 0; r < p; ++r) {
      const std::size_t bin = k + r * m;
      std::complex<double> sum = scratch_[0];
      // The remainder keeps the index inside roots_: for size 12 at n = 3, step is 4, and q = 2,
      // bin = 2 gives 4 % 3 = 1, hence roots_[4].
      for (std::size_t q = 1; q < p; ++q) sum += scratch_[q] * roots_[(q * bin % n) * step];
      out[bin] = sum;
    }
  }
}

}  // namespace quorin::platform
