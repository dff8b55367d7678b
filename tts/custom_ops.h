// The five CPU operators that the delta variants of the Pocket models use, as
// plain functions over pointers and dimensions: attention over a key-value
// cache plus the current step's keys and values (flow model and decoder
// layouts), a transposed convolution that carries its overlap in a state, and a
// valid one-dimensional convolution with an optional ELU. Every failure is a
// std::runtime_error with the operator's fixed text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quorin::pocket {

// Dimensions of one operator input, at most five.
struct OpShape {
  std::array<std::int64_t, 5> dims{};
  std::size_t rank = 0;

  std::int64_t operator[](std::size_t i) const { return dims[i]; }
  std::int64_t count() const;  // product of the dims (1 for rank 0)
  // Throws std::runtime_error `rank_error` above rank 5.
  static OpShape of(std::span<const std::int64_t> dims, const char* rank_error);
};

// One input: its data and shape.
template <typename T>
struct OpInput {
  const T* data = nullptr;
  OpShape shape;
  std::int64_t count() const { return shape.count(); }
};

// Makes output `index` with the given dims and returns its storage.
using OpOutput = std::function<float*(std::size_t index, std::span<const std::int64_t> dims)>;

// Scratch lists kept by a kernel between calls; their capacity only grows.
struct OpScratch {
  std::vector<float> a, b, c;
};

// q [1,H,Q,D], cache [2,1,C,H,D], new_k and new_v [1,1,Q,H,D], cache_len (int64,
// first element n), scale (first element), mask; out [1,Q,H*D] attends to the n
// cached positions and then the Q new ones.
void attention_tail(const OpInput<float>& q, const OpInput<float>& cache, const OpInput<float>& new_k,
                    const OpInput<float>& new_v, const OpInput<std::int64_t>& cache_len, const OpInput<float>& scale,
                    const OpInput<float>& mask, const OpOutput& output, OpScratch& scratch);

// q, new_k, new_v [1,H,Q,D], cache [2,1,H,C,D], update_index (int64 [1,H,Q,D], the
// slot [0,h,q,0] that new row q of head h replaces), scale, mask; out [1,Q,H*D]
// attends over the C slots with the replaced ones holding the new rows. The
// cache itself is never written.
void decoder_attention_tail(const OpInput<float>& q, const OpInput<float>& cache, const OpInput<float>& new_k,
                            const OpInput<float>& new_v, const OpInput<std::int64_t>& update_index,
                            const OpInput<float>& scale, const OpInput<float>& mask, const OpOutput& output,
                            OpScratch& scratch);

// x [1,Ci,T], w_now and w_next [S,Ci,O], bias [O], state [1,O,S]; outputs
// y [1,O,S*T] and new_state [1,O,S]: stride S, kernel 2*S, the second half of
// the last frame's taps carried to the next call.
void decoder_conv_transpose_overlap(const OpInput<float>& x, const OpInput<float>& w_now,
                                    const OpInput<float>& w_next, const OpInput<float>& bias,
                                    const OpInput<float>& state, const OpOutput& output, OpScratch& scratch);

// x [1,Cin,Tin], w [K,Cout,Cin], bias [Cout]; y [1,Cout,Tin-K+1], then ELU when `elu`.
void accel_conv(const OpInput<float>& x, const OpInput<float>& w, const OpInput<float>& bias, bool elu,
                const OpOutput& output, OpScratch& scratch);

}  // namespace quorin::pocket
