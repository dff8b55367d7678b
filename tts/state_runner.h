// Step-by-step runs of a stateful Pocket model: inputs named "state_..." carry
// the model's memory in and the outputs "out_state_..." (same order) carry it
// out. The runner owns the states between runs in two banks, keeps key-value
// caches in one bank where they are updated by delta rows or copied in whole
// after the run, keeps float16 caches in one bank and copies in only the rows
// a step wrote (an output never shares its input's storage), binds
// the steering input "soura_shift", and captures and restores its states.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/ort_api.h"
#include "tts/session.h"

namespace quorin::pocket {

inline constexpr std::int64_t kKvCapacity = 1000;

// Every state of a runner at one moment, each kind of value concatenated.
struct StateSnapshot {
  std::vector<float> f32;
  std::vector<std::int64_t> i64;
  std::vector<std::uint8_t> b8;
  std::vector<std::uint16_t> f16;
  // Per kind, where each state's values start, with a closing total.
  std::vector<std::size_t> f32_at, i64_at, b8_at, f16_at;
  std::vector<std::vector<std::int64_t>> shapes;  // stored extent of each state
  std::int32_t parity = 0;
};

class StateRunner {
 public:
  StateRunner(const Session& session, bool delta_enabled, bool kv_in_place);
  StateRunner(const StateRunner&) = delete;
  StateRunner& operator=(const StateRunner&) = delete;

  // One run. `inputs` are the values of the model's inputs that are neither
  // states nor "soura_shift", in model order; returns the outputs that are not
  // states, in model order. A failure leaves the parity as it was.
  std::vector<platform::ort::Value> step(std::span<const OrtValue* const> inputs);
  void reset();
  void rebuild();
  StateSnapshot capture() const;
  void restore(const StateSnapshot& snapshot);

  // The tensor bound to "soura_shift"; it must stay valid while the runner is used.
  void set_steering(platform::ort::Value tensor) { steering_ = std::move(tensor); }
  const OrtMemoryInfo* memory_info() const { return memory_.get(); }

  // Read access to the states, mostly for tests.
  std::size_t state_count() const { return names_.size(); }
  const std::string& name(std::size_t i) const { return names_[i]; }
  std::int32_t type(std::size_t i) const { return types_[i]; }
  const std::vector<std::int64_t>& shape(std::size_t i) const { return shapes_[i]; }
  const std::vector<std::int64_t>& full_shape(std::size_t i) const { return full_shapes_[i]; }
  bool delta(std::size_t i) const { return delta_[i]; }
  bool single_bank(std::size_t i) const { return single_bank_[i]; }
  std::int64_t position_of(std::size_t i) const { return position_of_[i]; }
  std::int32_t parity() const { return parity_; }
  const std::vector<float>& floats(std::size_t i) const { return f32_[bank(i)][i]; }
  const std::vector<std::int64_t>& ints(std::size_t i) const { return i64_[bank(i)][i]; }
  const std::vector<std::uint8_t>& bools(std::size_t i) const { return b8_[bank(i)][i]; }
  const std::vector<std::uint16_t>& halves(std::size_t i) const { return f16_[0][i]; }

 private:
  struct RingCopy {
    std::size_t output, state, position, row, capacity, outer;
  };

  int bank(std::size_t i) const { return single_bank_[i] ? 0 : parity_; }
  int other(std::size_t i) const { return single_bank_[i] ? 0 : 1 - parity_; }
  void build_states();
  void detect_deltas();
  void* storage(int bank, std::size_t state, std::size_t& bytes);

  const Session& session_;
  platform::ort::MemoryInfo memory_;
  platform::ort::Owned<OrtIoBinding> binding_;
  platform::ort::Value steering_;
  bool delta_enabled_;
  bool kv_in_place_;

  std::array<std::vector<std::vector<float>>, 2> f32_;
  std::array<std::vector<std::vector<std::int64_t>>, 2> i64_;
  std::array<std::vector<std::vector<std::uint8_t>>, 2> b8_;
  std::array<std::vector<std::vector<std::uint16_t>>, 2> f16_;
  std::vector<std::vector<std::int64_t>> shapes_, full_shapes_;
  std::vector<std::int32_t> types_;
  std::vector<std::string> names_;
  std::vector<bool> dynamic_, single_bank_, delta_, ringed_;
  std::vector<std::int64_t> position_of_;
  std::vector<RingCopy> ring_copies_;
  std::int32_t parity_ = 0;
};

// The delta rows of one step written into a single-bank cache at the write
// position, wrapping at its capacity of 1,000. Throws std::runtime_error
// "Unexpected delta KV output shape", "Delta KV output does not match full
// cache shape", "Delta KV cache capacity axis not found" or "Delta KV step
// range is invalid".
void merge_delta_rows(std::vector<float>& storage, std::span<const std::int64_t> full,
                      std::span<const std::int64_t> out_dims, const float* rows, std::int64_t old_position,
                      std::int64_t new_position);

// Creates every missing folder of a path (mode 0755); errors are ignored.
void make_directories(const std::string& path);
// Removes every occurrence of a non-empty needle.
void erase_all(std::string& text, const std::string& needle);

}  // namespace quorin::pocket
