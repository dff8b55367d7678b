// The transforms against the textbook DFT summed directly in long double.
#include "platform/dft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace quorin::platform {
namespace {

using Reference = std::vector<std::complex<long double>>;

// Sums every input for every bin, so the cost grows with the square of the size. The exponent is
// negative and nothing is divided by n, which fixes the sign and scale the transforms are held to.
Reference plain_dft(const std::vector<std::complex<long double>>& x) {
  const std::size_t n = x.size();
  Reference out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<long double> sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // The phase repeats every n steps, so the product is reduced first: with n = 256, j = 200
      // and k = 3, 600 becomes 88. The angle stays within one turn, where cosine and sine lose
      // less to rounding.
      const long double angle = -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n;
      sum += x[j] * std::complex<long double>(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

TEST(RealFft, MatchesThePlainDft) {
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {{"silero frame", 256}, {"log-mel frame", 512}, {"mixed radix", 400}, {"two points", 2}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (const auto& c : cases) {
    RealFft fft(c.size);
    // Real input makes the upper bins conjugates of the lower ones, so 256 points need only bins 0
    // to 128, 129 in all.
    ASSERT_EQ(fft.bins(), c.size / 2 + 1) << c.name;
    std::vector<float> x(c.size);
    for (float& v : x) v = sample(rng);
    std::vector<std::complex<long double>> wide(x.begin(), x.end());
    const Reference want = plain_dft(wide);
    std::vector<std::complex<float>> got(fft.bins());
    fft.forward(x.data(), got.data());
    for (std::size_t k = 0; k < fft.bins(); ++k) {
      // The bound grows with the size, as the sums do: 0.00512 for 256 points, 0.00004 for two.
      EXPECT_NEAR(got[k].real(), static_cast<double>(want[k].real()), 2e-5 * c.size) << c.name << " bin " << k;
      EXPECT_NEAR(got[k].imag(), static_cast<double>(want[k].imag()), 2e-5 * c.size) << c.name << " bin " << k;
    }
    // The edge bins of a real signal carry no imaginary part.
    EXPECT_EQ(got[0].imag(), 0.0f) << c.name;
    EXPECT_NEAR(got[c.size / 2].imag(), 0.0f, 1e-6) << c.name;
  }
}

TEST(ComplexDft, MatchesThePlainDftInDoublePrecision) {
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {{"smart-turn decimated frame", 80}, {"one point", 1}, {"prime", 97},
               {"power of two", 64},           {"mixed with squares", 400}, {"three and five", 45}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (const auto& c : cases) {
    ComplexDft dft(c.size);
    std::vector<std::complex<double>> x(c.size);
    for (auto& v : x) v = {value(rng), value(rng)};
    // Widening double to long double is exact, so both transforms see the same input.
    const Reference want = plain_dft(std::vector<std::complex<long double>>(x.begin(), x.end()));
    std::vector<std::complex<double>> got(c.size);
    dft.forward(x.data(), got.data());
    for (std::size_t k = 0; k < c.size; ++k) {
      // At 400 points this allows 4e-10, too tight for a transform that rounds to float anywhere
      // on its way.
      EXPECT_NEAR(got[k].real(), static_cast<double>(want[k].real()), 1e-12 * c.size) << c.name << " bin " << k;
      EXPECT_NEAR(got[k].imag(), static_cast<double>(want[k].imag()), 1e-12 * c.size) << c.name << " bin " << k;
    }
    // A second call on the same object gives the same answer (no state leaks between calls).
    std::vector<std::complex<double>> again(c.size);
    dft.forward(x.data(), again.data());
    EXPECT_EQ(again, got) << c.name;
  }
}

TEST(Dft, RefusesSizesItCannotTransform) {
  // An odd size is refused only for real input; ComplexDft is tested above with 97 and 45.
  EXPECT_THROW(RealFft(0), std::invalid_argument);
  EXPECT_THROW(RealFft(255), std::invalid_argument);
  EXPECT_THROW(ComplexDft(0), std::invalid_argument);
}

}  // namespace
}  // namespace quorin::platform
