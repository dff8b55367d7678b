// Discrete Fourier transforms for the signal front ends: a single-precision real FFT
// of an even size (KissFFT) and a double-precision complex DFT of any size. Both give
// the plain unscaled forward transform X_k = sum x[n] e^(-2 pi i k n / N); callers
// that reproduce a packed "twice the DFT" convention scale it themselves.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace quorin::platform {

// Forward real FFT of `size` samples into size / 2 + 1 bins. Every buffer is made at
// construction; `forward` allocates nothing. One object serves one thread at a time.
class RealFft {
 public:
  // An odd or zero size: std::invalid_argument "Invalid FFT size"; a failed setup:
  // std::runtime_error "FFT setup failed".
  explicit RealFft(std::size_t size);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }
  // `in` holds size() samples, `out` receives bins() values; the two must not overlap.
  void forward(const float* in, std::complex<float>* out);

 private:
  struct Setup;
  std::size_t size_;
  std::unique_ptr<Setup> setup_;
};

// Forward complex DFT of `size` points in double precision, mixed-radix over the
// size's prime factors with precomputed roots. Allocates nothing per call.
class ComplexDft {
 public:
  // A zero size: std::invalid_argument "Invalid FFT size".
  explicit ComplexDft(std::size_t size);

  std::size_t size() const { return size_; }
  // `in` and `out` hold size() values and must not overlap.
  void forward(const std::complex<double>* in, std::complex<double>* out);

 private:
  void pass(const std::complex<double>* in, std::complex<double>* out, std::size_t n, std::size_t stride,
            std::size_t factor_index);

  std::size_t size_;
  std::vector<std::size_t> factors_;
  std::vector<std::complex<double>> roots_;  // e^(-2 pi i j / size), j < size
  std::vector<std::complex<double>> scratch_;
};

}  // namespace quorin::platform
