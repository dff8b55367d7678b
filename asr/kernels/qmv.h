// The decoder's hot path: an 8-bit affine quantized matrix times one
// activation vector, rows spread over the kernel threads. The activations and
// their group sums are float; a group's products run on integers where the
// processor has them (see QmvInput), since converting every code to float is
// what bounds a core: 16-bit parts on AVX2, 8-bit digits on AVX-512 with VNNI.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "asr/kernels/kernel_math.h"
#include "platform/cpu_pool.h"

namespace quorin::asr {

// One activation vector as the row loops read it, prepared once a product: its
// values and group sums and, for the integer row loops, each group's values in
// whole steps of a power of two (`steps`, the value of one step per group).
//
// Where the 16-bit row loop runs (AVX2 without AVX-512), the step brings a
// group's largest magnitude to at most 32767, and each value is split into a
// 16-bit whole part and a 16-bit remainder (in 1/32768ths), laid out in the order
// that loop reads them. The two parts hold what a float does; bfloat16 values
// within 2^7 of their group's largest are whole steps alone, and where all of 32
// side by side are, the row loop skips their remainder's products, which would
// add zeros.
//
// Where the VNNI row loop runs, the step brings the largest to between 2^29 and
// 2^30, and each whole number of steps is four signed 8-bit digits in base 256
// (`digits`: per group the 64 highest digits, then each lower 64), so that one
// unsigned-by-signed multiply-add takes 64 codes of a group against one digit of
// each of their values. Three digits (steps of 2^-22 of the largest) lost more
// of small values beside a large one than a float loop does.
struct QmvInput {
  const float* x = nullptr;
  std::size_t k = 0;
  Scratch<float> sums;
  Scratch<std::int16_t> whole, remainder;
  Scratch<std::int8_t> digits;
  Scratch<float> steps;  // per group: the value of one whole step
  // The 32s side by side (by index, in order) that have a remainder.
  std::vector<std::uint32_t> rest_halves;
  // The values where the caller's do not start on a line (x then points here).
  Scratch<float> copy;

  QmvInput() = default;
  QmvInput(QmvInput&&) = default;
  QmvInput& operator=(QmvInput&&) = default;
  // A copy's x would still point into the original's copy.
  QmvInput(const QmvInput&) = delete;
  QmvInput& operator=(const QmvInput&) = delete;
};

QmvInput qmv_input(const float* x, std::size_t k);

// An input prepared a group at a time by the threads that wrote its values, for
// the next kernel's product: prepared on the calling thread between the two
// splits, it kept the workers waiting (about 5 us for 3,072 inputs; on VNNI the
// digits of the attention's and the SwiGLU's outputs, read from the caches of the
// threads that wrote them, took 5-6 us a product on 8 threads). Only where the
// 16-bit or the digits row loop runs (grouped_input_path()); the result is
// qmv_input's.
struct GroupedInput {
  Scratch<float> values;  // written by the producer before it prepares their group
  Scratch<std::uint8_t> rests;  // per group: its halves with a remainder (none for digits), or none fit
  QmvInput input;
};
bool grouped_input_path();
// Sizes g for k values (a multiple of the group size).
void begin_grouped(GroupedInput& g, std::size_t k);
// One group from its values, on the thread that wrote them last.
void prepare_group(GroupedInput& g, std::size_t group);
// After every group: the input as qmv_input(values, k) makes it.
const QmvInput& finish_grouped(GroupedInput& g);

// out[r] = row r of the projection times x, for r in [0, rows).
template <class T>
void qmv(const std::uint8_t* codes, const T* scales, const T* biases, const float* x, std::size_t k,
         std::size_t rows, float* out);

// Rows [begin, end) on the calling thread into out[begin..end).
template <class T>
void qmv_range(const std::uint8_t* codes, const T* scales, const T* biases, const QmvInput& x, std::size_t begin,
               std::size_t end, float* out);

// Two projections sharing one activation vector (gate and up).
template <class T>
void qmv_pair(const std::uint8_t* codes_a, const T* scales_a, const T* biases_a, const std::uint8_t* codes_b,
              const T* scales_b, const T* biases_b, const float* x, std::size_t k, std::size_t rows, float* out_a,
              float* out_b);

// The finest piece of rows the pool hands out; a pair's rows go in whole vectors
// of sixteen, so that the SwiGLU beside them takes every row on the same path
// whatever the split.
inline constexpr std::size_t kQmvRowUnit = 8, kQmvPairUnit = 16;

// f(begin, end) over [0, rows) in pieces of whole units of `unit` rows that
// shrink towards the end of the split: a step makes hundreds of splits, and with
// pieces of one size the threads done first wait at each for the one that took
// the last. One call a piece, so that a thread's rows go through one row loop:
// in tasks of 16 rows a call, alternating product by product, the decoder-sized
// products took 2-3 % longer on 8 threads and on 2.
template <class F>
void qmv_tasks(std::size_t rows, std::size_t unit, F&& f) {
  platform::CpuPool::shared().run_shrinking(rows, unit, f);
}

// qmv into v, then done(begin, end) on the thread that computed v[begin..end):
// the kernels' epilogues run beside their rows instead of in a pass of their own.
template <class T, class Done>
void qmv_each(const std::uint8_t* codes, const T* scales, const T* biases, const QmvInput& in, std::size_t rows,
              float* v, Done&& done) {
  qmv_tasks(rows, kQmvRowUnit, [&](std::size_t begin, std::size_t end) {
    qmv_range(codes, scales, biases, in, begin, end, v);
    done(begin, end);
  });
}
template <class T, class Done>
void qmv_each(const std::uint8_t* codes, const T* scales, const T* biases, const float* x, std::size_t k,
              std::size_t rows, float* v, Done&& done) {
  qmv_each(codes, scales, biases, qmv_input(x, k), rows, v, std::forward<Done>(done));
}

// The same for two projections sharing one activation vector.
template <class T, class Done>
void qmv_pair_each(const std::uint8_t* codes_a, const T* scales_a, const T* biases_a, const std::uint8_t* codes_b,
                   const T* scales_b, const T* biases_b, const float* x, std::size_t k, std::size_t rows, float* v_a,
                   float* v_b, Done&& done) {
  const QmvInput in = qmv_input(x, k);
  qmv_tasks(rows, kQmvPairUnit, [&](std::size_t begin, std::size_t end) {
    qmv_range(codes_a, scales_a, biases_a, in, begin, end, v_a);
    qmv_range(codes_b, scales_b, biases_b, in, begin, end, v_b);
    done(begin, end);
  });
}

}  // namespace quorin::asr
