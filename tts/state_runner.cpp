/*
 * Runs a stateful model step by step, feeding the state each step puts out into the next one.
 * State normally has two banks: a step reads the current bank, fills the other and flips parity_
 * at its end. Large caches may have one bank only, which takes the step's new rows or the whole
 * output after the run. The constructor derives this layout from the model's names, types and
 * shapes; reset goes back to the start values, while capture and restore carry the state through a
 * snapshot that trims long caches to their used rows.
 */
#include "tts/state_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tts/pocket_runtime.h"
#include "tts/stage_timing.h"

namespace quorin::pocket {
namespace {

constexpr std::int32_t kF32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr std::int32_t kI64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr std::int32_t kBool = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
constexpr std::int32_t kF16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Product of the dims, each below 1 counting as 1.
std::size_t storage_count(std::span<const std::int64_t> dims) {
  std::size_t n = 1;
  for (const std::int64_t d : dims) n *= static_cast<std::size_t>(d < 1 ? 1 : d);
  return n;
}

// Unlike in storage_count, an extent of 0 gives 0 and a negative one counts as 0: {2, 0, 5} gives
// 0 here but 10 there. Used where the dims describe a real tensor, which may be empty.
std::size_t exact_count(std::span<const std::int64_t> dims) {
  std::size_t n = 1;
  for (const std::int64_t d : dims) n *= static_cast<std::size_t>(d < 0 ? 0 : d);
  return n;
}

bool is_kv_cache(std::int32_t type, const std::vector<std::int64_t>& dims, bool dynamic) {
  return type == kF32 && dims.size() == 5 && dims[0] == 2 && dims[1] == 1 &&
         (dims[2] == kKvCapacity || dims[3] == kKvCapacity) && !dynamic;
}

struct OutputInfo {
  std::vector<std::int64_t> dims;
  std::int32_t type = 0;
  void* data = nullptr;
  std::size_t count = 0;
};

OutputInfo describe(const platform::ort::Api& api, OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  api.check(api->GetTensorTypeAndShape(value, &info));
  platform::ort::Owned<OrtTensorTypeAndShapeInfo> owned(info, api->ReleaseTensorTypeAndShapeInfo);
  OutputInfo out;
  std::size_t rank = 0;
  api.check(api->GetDimensionsCount(info, &rank));
  out.dims.resize(rank);
  if (rank > 0) api.check(api->GetDimensions(info, out.dims.data(), rank));
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  api.check(api->GetTensorElementType(info, &type));
  out.type = static_cast<std::int32_t>(type);
  api.check(api->GetTensorShapeElementCount(info, &out.count));
  api.check(api->GetTensorMutableData(value, &out.data));
  return out;
}

// Where the storage of an empty state points: the runtime wants a pointer.
alignas(8) std::uint8_t g_empty[8];

}  // namespace

// build_states must come first, since detect_deltas and the pairing below read the lists it fills.
// The runner refers to the session in every later step, so the session must outlive it.
StateRunner::StateRunner(const Session& session, bool delta_enabled, bool kv_in_place)
    : session_(session), delta_enabled_(delta_enabled), kv_in_place_(kv_in_place) {
  const auto& api = pocket_api();
  memory_ = api.cpu_memory();
  OrtIoBinding* binding = nullptr;
  api.check(api->CreateIoBinding(session_.handle.get(), &binding));
  binding_ = platform::ort::Owned<OrtIoBinding>(binding, api->ReleaseIoBinding);
  build_states();
  detect_deltas();

  // Float16 caches go in pairs, with the first int64 state after the pair as their position.
  std::vector<std::size_t> state_outputs;
  // The n-th output whose name starts with "out_state_" is taken as the n-th state's, the same
  // pairing step makes.
  for (std::size_t o = 0; o < session_.output_names.size(); ++o) {
    if (starts_with(session_.output_names[o], "out_state_")) state_outputs.push_back(o);
  }
  const std::size_t n = names_.size();
  // For the types float16, float16, int64, float16, float16, int64 the pairs are 0 and 1 with
  // position 2, then 3 and 4 with position 5. The search goes on after the pair's second cache. A
  // cache without a partner or a position gets no ring copy; step then copies its whole output.
  for (std::size_t a = 0; a < n; ++a) {
    if (types_[a] != kF16) continue;
    std::size_t b = a + 1;
    while (b < n && types_[b] != kF16) ++b;
    if (b >= n) break;
    std::size_t p = b + 1;
    while (p < n && types_[p] != kI64) ++p;
    if (p >= n) break;
    for (const std::size_t s : {a, b}) {
      if (s >= state_outputs.size() || full_shapes_[s].size() < 2 || dynamic_[s]) continue;
      const auto& dims = full_shapes_[s];
      // Axis 0 counts the blocks, axis 1 is the ring's capacity and the rest form a row: {2, 1000,
      // 16, 64} gives outer 2, capacity 1000 and a row of 1,024 elements.
      ring_copies_.push_back({state_outputs[s], s, p,
                              storage_count(std::span<const std::int64_t>(dims).subspan(2)),
                              static_cast<std::size_t>(std::max<std::int64_t>(dims[1], 1)),
                              static_cast<std::size_t>(std::max<std::int64_t>(dims[0], 1))});
    }
    a = b;
  }
  ringed_.assign(n, false);
  for (const RingCopy& r : ring_copies_) ringed_[r.state] = true;
}

void StateRunner::build_states() {
  for (int b = 0; b < 2; ++b) {
    f32_[b].clear();
    i64_[b].clear();
    b8_[b].clear();
    f16_[b].clear();
  }
  shapes_.clear();
  types_.clear();
  names_.clear();
  dynamic_.clear();
  single_bank_.clear();
  for (std::size_t i = 0; i < session_.input_names.size(); ++i) {
    if (!starts_with(session_.input_names[i], "state_")) continue;
    names_.push_back(session_.input_names[i]);
    std::vector<std::int64_t> dims = session_.input_shapes[i];
    bool dynamic = false;
    // An extent below 1 makes the state dynamic and a negative one becomes 0, so such a state
    // starts empty and takes its extent from the step's output.
    for (auto& d : dims) {
      if (d < 1) dynamic = true;
      if (d < 0) d = 0;
    }
    std::int32_t type = session_.input_types[i];
    if (type != kF32 && type != kI64 && type != kBool && type != kF16) type = kF32;
    shapes_.push_back(dims);
    types_.push_back(type);
    dynamic_.push_back(dynamic);
    // Float16 caches always have one bank; a float32 cache does when deltas or in-place caches are
    // switched on. This choice decides in step whether an output may go straight into our storage.
    single_bank_.push_back(type == kF16 || ((delta_enabled_ || kv_in_place_) && is_kv_cache(type, dims, dynamic)));
  }
  const std::size_t n = names_.size();
  for (int b = 0; b < 2; ++b) {
    f32_[b].resize(n);
    i64_[b].resize(n);
    b8_[b].resize(n);
    f16_[b].resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The second bank of such a state stays empty, which halves the memory of a large cache.
      if (b == 1 && single_bank_[i]) continue;
      const std::size_t count = dynamic_[i] ? 0 : storage_count(shapes_[i]);
      switch (types_[i]) {
        case kI64:
          i64_[b][i].assign(count, 0);
          break;
        case kBool:
          // Booleans start as true and everything else as zero; reset must refill the same values.
          b8_[b][i].assign(count, 1);
          break;
        case kF16:
          f16_[b][i].assign(count, 0);
          break;
        default:
          f32_[b][i].assign(count, 0.0f);
          break;
      }
    }
  }
  // The declared extents stay here, while shapes_ follows what a dynamic state currently holds.
  // reset, restore and the delta merge measure against this copy.
  full_shapes_ = shapes_;
  parity_ = 0;
}

// Marks the caches whose output carries just the step's new rows, and finds the int64 state that
// tells where those rows belong. With deltas off, no state is marked and each keeps -1 as its
// position.
void StateRunner::detect_deltas() {
  const std::size_t n = names_.size();
  delta_.assign(n, false);
  position_of_.assign(n, -1);
  if (!delta_enabled_) return;
  // A matching delta output: "out_" + the state's name, float32, full rank, free on the capacity axis.
  const auto matching = [&](std::size_t state, std::size_t axis) {
    const std::string wanted = "out_" + names_[state];
    const auto& full = full_shapes_[state];
    for (std::size_t o = 0; o < session_.output_names.size(); ++o) {
      if (session_.output_names[o] != wanted) continue;
      const auto& declared = session_.output_shapes[o];
      if (session_.output_types[o] != kF32 || declared.size() != full.size()) return false;
      for (std::size_t a = 0; a < full.size(); ++a) {
        if (a == axis) {
          // An output as long as the cache on this axis is the full cache, not a delta.
          if (declared[a] == full[a]) return false;
        } else if (declared[a] >= 1 && declared[a] != full[a]) {
          return false;
        }
      }
      return true;
    }
    return false;
  };
  // The bound keeps i + 1 and i + 2 in range. The axis decides where the position is looked for:
  // capacity on axis 2 takes the state two further on, capacity on axis 3 the next one.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    const auto& full = full_shapes_[i];
    if (types_[i] != kF32 || full.size() != 5 || full[0] != 2 || full[1] != 1) continue;
    if (full[2] == kKvCapacity && types_[i + 2] == kI64 && matching(i, 2)) {
      delta_[i] = true;
      position_of_[i] = static_cast<std::int64_t>(i + 2);
    } else if (full[3] == kKvCapacity && types_[i + 1] == kI64 && matching(i, 3)) {
      delta_[i] = true;
      position_of_[i] = static_cast<std::int64_t>(i + 1);
    }
  }
}

// Starts over with freshly sized storage. ring_copies_ and ringed_ can stay, as they follow from
// the session alone.
void StateRunner::rebuild() {
  build_states();
  detect_deltas();
}

// Gives the address and, through bytes, the size for a tensor over bank b. Float16 ignores b,
// because it uses bank 0 only. The address changes whenever a vector is reallocated, so step asks
// for it anew each time.
void* StateRunner::storage(int b, std::size_t i, std::size_t& bytes) {
  void* data = nullptr;
  switch (types_[i]) {
    case kI64:
      data = i64_[b][i].data();
      bytes = i64_[b][i].size() * 8;
      break;
    case kBool:
      data = b8_[b][i].data();
      bytes = b8_[b][i].size();
      break;
    case kF16:
      data = f16_[0][i].data();
      bytes = f16_[0][i].size() * 2;
      break;
    default:
      data = f32_[b][i].data();
      bytes = f32_[b][i].size() * 4;
      break;
  }
  return data == nullptr ? g_empty : data;
}

// One step: bind the current bank and the caller's inputs, bind the outputs or leave them to the
// runtime, run, then bring the remaining state outputs home and flip the banks. Returns the
// outputs that are not state, in model order. The caller's inputs fill, by position, those that
// are neither state nor steering: for x, state_0, soura_shift, y the caller passes two values, for
// x and y. Inputs beyond those needed are ignored.
std::vector<platform::ort::Value> StateRunner::step(std::span<const OrtValue* const> inputs) {
  const auto& api = pocket_api();
  OrtIoBinding* binding = binding_.get();
  api->ClearBoundInputs(binding);
  api->ClearBoundOutputs(binding);

  std::vector<platform::ort::Value> bound;  // tensors over our storage, alive through the run
  bound.reserve(names_.size() * 2);
  // state counts in the order in which build_states met the names, so it indexes the same state in
  // names_, types_ and shapes_.
  std::size_t state = 0, given = 0;
  for (std::size_t i = 0; i < session_.input_names.size(); ++i) {
    const std::string& name = session_.input_names[i];
    if (starts_with(name, "state_")) {
      std::size_t bytes = 0;
      void* data = storage(bank(state), state, bytes);
      OrtValue* value = nullptr;
      api.check(api->CreateTensorWithDataAsOrtValue(memory_.get(), data, bytes, shapes_[state].data(),
                                                    shapes_[state].size(),
                                                    static_cast<ONNXTensorElementDataType>(types_[state]), &value));
      bound.emplace_back(value, api->ReleaseValue);
      api.check(api->BindInput(binding, name.c_str(), value));
      ++state;
    } else if (name == "soura_shift") {
      if (!steering_) throw std::runtime_error("Pocket model takes soura_shift but no steering tensor is set");
      api.check(api->BindInput(binding, name.c_str(), steering_.get()));
    } else {
      if (given >= inputs.size()) throw std::invalid_argument("Missing input for " + session_.label);
      api.check(api->BindInput(binding, name.c_str(), inputs[given++]));
    }
  }

  struct Pending {
    std::size_t output, state;
  };
  std::vector<Pending> copy_back, delta_outputs;
  std::vector<int> output_state(session_.output_names.size(), -1);
  std::size_t j = 0;
  for (std::size_t o = 0; o < session_.output_names.size(); ++o) {
    const std::string& name = session_.output_names[o];
    const bool is_state = starts_with(name, "out_state_") && j < names_.size();
    // A state's output never shares its input's storage: the runtime does not promise
    // to read every input before it writes an output, so a node writing the new cache
    // could run before one that still reads the old one. A single-bank state's output
    // is therefore the runtime's, copied in after the run (float16 caches only the
    // rows the step wrote).
    const bool half = is_state && types_[j] == kF16;
    // A fixed state with two banks has its output written straight into the other bank, which no
    // input of this run uses, so nothing needs copying afterwards.
    if (is_state && !delta_[j] && !dynamic_[j] && !single_bank_[j]) {
      std::size_t bytes = 0;
      void* data = storage(other(j), j, bytes);
      OrtValue* value = nullptr;
      api.check(api->CreateTensorWithDataAsOrtValue(memory_.get(), data, bytes, shapes_[j].data(), shapes_[j].size(),
                                                    static_cast<ONNXTensorElementDataType>(types_[j]), &value));
      bound.emplace_back(value, api->ReleaseValue);
      api.check(api->BindOutput(binding, name.c_str(), value));
    } else {
      // Here the runtime allocates the output. If it belongs to a state, it is queued for copying
      // after the run, except for a ringed float16 cache, which the ring_copies_ loop handles.
      api.check(api->BindOutputToDevice(binding, name.c_str(), memory_.get()));
      if (is_state && !(half && ringed_[j])) (delta_[j] ? delta_outputs : copy_back).push_back({o, j});
    }
    if (is_state) output_state[o] = static_cast<int>(j++);
  }

  {
    ScopedStage stage("run:" + session_.label);
    api.check(api->RunWithBinding(session_.handle.get(), nullptr, binding));
  }
  OrtAllocator* allocator = nullptr;
  api.check(api->GetAllocatorWithDefaultOptions(&allocator));
  OrtValue** raw = nullptr;
  std::size_t count = 0;
  api.check(api->GetBoundOutputValues(binding, allocator, &raw, &count));
  std::vector<platform::ort::Value> outputs;
  outputs.reserve(count);
  // Each raw value gets an owner before the array holding them is freed, and before the count
  // check can throw.
  for (std::size_t o = 0; o < count; ++o) outputs.emplace_back(raw[o], api->ReleaseValue);
  if (raw != nullptr) api.check(api->AllocatorFree(allocator, raw));
  if (count != session_.output_names.size()) throw std::runtime_error("Unexpected output count of " + session_.label);

  // These copies come before the delta and ring loops, because a position state may itself be
  // copied back and both loops read its new value from the other bank.
  for (const Pending& p : copy_back) {
    const OutputInfo out = describe(api, outputs[p.output].get());
    const std::size_t s = p.state;
    const int b = other(s);
    // A dynamic state may have grown; the next step builds its input tensor from this shape.
    shapes_[s] = out.dims;
    const std::size_t n = exact_count(out.dims);
    switch (types_[s]) {
      case kI64:
        i64_[b][s].assign(static_cast<const std::int64_t*>(out.data), static_cast<const std::int64_t*>(out.data) + n);
        break;
      case kBool:
        b8_[b][s].assign(static_cast<const std::uint8_t*>(out.data), static_cast<const std::uint8_t*>(out.data) + n);
        break;
      case kF16:
        f16_[0][s].assign(static_cast<const std::uint16_t*>(out.data),
                          static_cast<const std::uint16_t*>(out.data) + n);
        break;
      default:
        f32_[b][s].assign(static_cast<const float*>(out.data), static_cast<const float*>(out.data) + n);
        break;
    }
  }
  for (const Pending& p : delta_outputs) {
    const std::size_t s = p.state;
    if (types_[s] != kF32) throw std::runtime_error("Delta KV output is not float32");
    const OutputInfo out = describe(api, outputs[p.output].get());
    if (out.type != kF32) throw std::runtime_error("Delta KV output is not float32");
    const auto pos = static_cast<std::size_t>(position_of_[s]);
    // Until the flip at the end, the position's current bank holds the value before the step and
    // the other bank the value after it. An empty position counts as 0.
    const std::int64_t old_position = i64_[bank(pos)][pos].empty() ? 0 : i64_[bank(pos)][pos][0];
    const std::int64_t new_position = i64_[other(pos)][pos].empty() ? 0 : i64_[other(pos)][pos][0];
    merge_delta_rows(f32_[0][s], full_shapes_[s], out.dims, static_cast<const float*>(out.data), old_position,
                     new_position);
    shapes_[s] = full_shapes_[s];
  }
  for (const RingCopy& r : ring_copies_) {
    const OutputInfo out = describe(api, outputs[r.output].get());
    std::vector<std::uint16_t>& target = f16_[0][r.state];
    if (r.capacity == 0) continue;
    const std::int64_t old_position = i64_[bank(r.position)][r.position].empty() ? 0 : i64_[bank(r.position)][r.position][0];
    const std::int64_t new_position =
        i64_[other(r.position)][r.position].empty() ? 0 : i64_[other(r.position)][r.position][0];
    const std::int64_t cap = static_cast<std::int64_t>(r.capacity);
    // At most one full turn, since further rows would land on slots already visited. With capacity
    // 1000 and a position going from 998 to 1003, n is 5, p is 998 and the rows go to slots 998,
    // 999, 0, 1 and 2.
    const std::int64_t n = std::min(new_position - old_position, cap);
    std::int64_t p = old_position % cap;
    // The remainder of a negative number is negative or zero in C++; adding the capacity turns -1
    // into the last slot.
    if (p < 0) p += cap;
    const auto* source = static_cast<const std::uint16_t*>(out.data);
    const std::size_t available = std::min(out.count, target.size());
    // Every block of the leading axis is a ring of its own.
    for (std::size_t o = 0; o < r.outer; ++o) {
      for (std::int64_t k = 0; k < n; ++k) {
        // The output is laid out like the whole cache, so source and target use the same offset.
        const std::size_t at = (o * r.capacity + static_cast<std::size_t>((p + k) % cap)) * r.row;
        if (at + r.row > available) break;
        std::memcpy(target.data() + at, source + at, r.row * 2);
      }
    }
  }
  // Flipped last: everything above relies on bank and other still meaning before and after the
  // step.
  parity_ = 1 - parity_;

  std::vector<platform::ort::Value> result;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    if (output_state[o] < 0) result.push_back(std::move(outputs[o]));
  }
  return result;
}

// Puts the start values of build_states back without giving up the fixed buffers. Filling an empty
// bank does nothing, so single-bank states need no case of their own.
void StateRunner::reset() {
  parity_ = 0;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    for (int b = 0; b < 2; ++b) {
      if (dynamic_[i]) {
        f32_[b][i].clear();
        i64_[b][i].clear();
        b8_[b][i].clear();
        f16_[b][i].clear();
        continue;
      }
      std::fill(f32_[b][i].begin(), f32_[b][i].end(), 0.0f);
      std::fill(f16_[b][i].begin(), f16_[b][i].end(), 0);
      std::fill(i64_[b][i].begin(), i64_[b][i].end(), 0);
      std::fill(b8_[b][i].begin(), b8_[b][i].end(), 1);
    }
    shapes_[i] = full_shapes_[i];
  }
}

// Copies the current bank into one flat array per element type. State i lies between entry i and
// entry i + 1 of its type's offsets, and its ranges in the other types are empty. A closing entry
// after the loop gives the last state its end, so each offset list has n + 1 entries.
StateSnapshot StateRunner::capture() const {
  StateSnapshot snap;
  const std::size_t n = names_.size();
  for (std::size_t i = 0; i < n; ++i) {
    snap.f32_at.push_back(snap.f32.size());
    snap.i64_at.push_back(snap.i64.size());
    snap.b8_at.push_back(snap.b8.size());
    snap.f16_at.push_back(snap.f16.size());
    const int b = bank(i);
    const auto& shape = shapes_[i];
    const bool f32 = types_[i] == kF32 && f32_[b][i].size() > 9999;
    const bool f16 = types_[i] == kF16 && f16_[0][i].size() > 9999;
    std::int64_t used = 0;
    std::size_t axis = shape.size();
    if (f32 || f16) {
      for (std::size_t a = 0; a < shape.size(); ++a) {
        if (shape[a] == kKvCapacity) {
          axis = a;
          break;
        }
      }
      for (const std::size_t next : {i + 1, i + 2}) {
        if (axis == shape.size() || next >= n) break;
        const auto& v = i64_[bank(next)][next];
        // The position is looked for in the next two states and must be a single int64 from 1 to
        // the capacity. Beyond the capacity the ring has wrapped and any slot may be in use, so
        // used stays 0 and the cache is stored whole; the same goes for position 0.
        if (types_[next] == kI64 && v.size() == 1 && v[0] >= 1 && v[0] <= kKvCapacity) {
          used = v[0];
          break;
        }
      }
    }
    if (used > 0) {
      std::size_t outer = 1, row = 1;
      for (std::size_t a = 0; a < axis; ++a) outer *= static_cast<std::size_t>(std::max<std::int64_t>(shape[a], 1));
      for (std::size_t a = axis + 1; a < shape.size(); ++a) row *= static_cast<std::size_t>(std::max<std::int64_t>(shape[a], 1));
      // For shape {2, 1, kKvCapacity, 16, 64} and 5 used rows, outer is 2, row 1,024 and keep
      // 5,120, so 10,240 elements are stored. The kept rows are the first ones of each block.
      const std::size_t block = row * static_cast<std::size_t>(shape[axis]);
      const std::size_t keep = row * static_cast<std::size_t>(used);
      for (std::size_t o = 0; o < outer; ++o) {
        if (f32) {
          const float* from = f32_[b][i].data() + o * block;
          snap.f32.insert(snap.f32.end(), from, from + keep);
        } else {
          const std::uint16_t* from = f16_[0][i].data() + o * block;
          snap.f16.insert(snap.f16.end(), from, from + keep);
        }
      }
      std::vector<std::int64_t> stored = shape;
      // The shortened extent is how restore recognises a trimmed cache and finds its axis.
      stored[axis] = used;
      snap.shapes.push_back(std::move(stored));
    } else {
      snap.f32.insert(snap.f32.end(), f32_[b][i].begin(), f32_[b][i].end());
      snap.f16.insert(snap.f16.end(), f16_[0][i].begin(), f16_[0][i].end());
      snap.shapes.push_back(shape);
    }
    snap.i64.insert(snap.i64.end(), i64_[b][i].begin(), i64_[b][i].end());
    snap.b8.insert(snap.b8.end(), b8_[b][i].begin(), b8_[b][i].end());
  }
  snap.f32_at.push_back(snap.f32.size());
  snap.i64_at.push_back(snap.i64.size());
  snap.b8_at.push_back(snap.b8.size());
  snap.f16_at.push_back(snap.f16.size());
  snap.parity = parity_;
  return snap;
}

// Checks the snapshot's offsets as a whole and each state against this model's layout, and writes
// into the bank that the stored parity selects. The trimmed axis is not stored by number; it is
// found again from the difference between stored and full shape.
void StateRunner::restore(const StateSnapshot& snap) {
  const std::size_t n = names_.size();
  if (snap.shapes.size() != n || snap.f32_at.size() != n + 1 || snap.i64_at.size() != n + 1 ||
      snap.b8_at.size() != n + 1 || snap.f16_at.size() != n + 1) {
    throw std::runtime_error("State snapshot does not fit " + session_.label);
  }
  // Offsets that start at 0, never fall and end at the array's size keep each later range
  // subtraction and iterator inside the array.
  const auto ordered = [](const std::vector<std::size_t>& at, std::size_t total) {
    for (std::size_t k = 1; k < at.size(); ++k) {
      if (at[k] < at[k - 1]) return false;
    }
    return at.front() == 0 && at.back() == total;
  };
  if (!ordered(snap.f32_at, snap.f32.size()) || !ordered(snap.i64_at, snap.i64.size()) ||
      !ordered(snap.b8_at, snap.b8.size()) || !ordered(snap.f16_at, snap.f16.size())) {
    throw std::runtime_error("State snapshot does not fit " + session_.label);
  }
  parity_ = snap.parity == 1 ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int b = bank(i);
    const auto& stored = snap.shapes[i];
    const auto& full = full_shapes_[i];
    const std::size_t f32_begin = snap.f32_at[i], f32_end = snap.f32_at[i + 1];
    const std::size_t f16_begin = snap.f16_at[i], f16_end = snap.f16_at[i + 1];
    const std::size_t i64_count = snap.i64_at[i + 1] - snap.i64_at[i];
    const std::size_t b8_count = snap.b8_at[i + 1] - snap.b8_at[i];
    const std::size_t own = types_[i] == kF32   ? f32_end - f32_begin
                            : types_[i] == kF16 ? f16_end - f16_begin
                            : types_[i] == kI64 ? i64_count
                                                : b8_count;
    // Equal only if the state's ranges in the other three types are empty.
    if (own != f32_end - f32_begin + (f16_end - f16_begin) + i64_count + b8_count) {
      throw std::runtime_error("State snapshot does not fit " + session_.label);
    }
    if (dynamic_[i]) {
      // A dynamic state takes its stored extent as it is.
      if (stored.size() != full.size() || own != exact_count(stored)) {
        throw std::runtime_error("State snapshot does not fit " + session_.label);
      }
    } else if (stored == full) {
      if (own != storage_count(full)) throw std::runtime_error("State snapshot does not fit " + session_.label);
    } else if (stored.size() != full.size() || (types_[i] != kF32 && types_[i] != kF16)) {
      throw std::runtime_error("State snapshot does not fit " + session_.label);
    }
    if (dynamic_[i] || stored == full) {
      f32_[b][i].assign(snap.f32.begin() + f32_begin, snap.f32.begin() + f32_end);
      f16_[0][i].assign(snap.f16.begin() + f16_begin, snap.f16.begin() + f16_end);
    } else {
      // The two shapes have equal rank and differ, so the search stops at a real axis; the axes
      // after it must agree, as a trim shortens one axis only. Stored {2, 1, 5, 16, 64} against
      // full {2, 1, 1000, 16, 64} gives axis 2.
      std::size_t axis = 0;
      while (axis < full.size() && stored[axis] == full[axis]) ++axis;
      for (std::size_t a = axis + 1; a < full.size(); ++a) {
        if (stored[a] != full[a]) throw std::runtime_error("State snapshot does not fit " + session_.label);
      }
      std::size_t outer = 1, row = 1;
      for (std::size_t a = 0; a < axis; ++a) outer *= static_cast<std::size_t>(std::max<std::int64_t>(full[a], 1));
      for (std::size_t a = axis + 1; a < full.size(); ++a) row *= static_cast<std::size_t>(std::max<std::int64_t>(full[a], 1));
      const std::size_t block = row * static_cast<std::size_t>(std::max<std::int64_t>(full[axis], 1));
      const std::size_t keep = row * static_cast<std::size_t>(std::max<std::int64_t>(stored[axis], 0));
      // A stored extent beyond the full one cannot be placed: such a snapshot is foreign.
      if (keep > block) throw std::runtime_error("State snapshot does not fit " + session_.label);
      const std::size_t total = storage_count(full);
      if (f32_begin != f32_end) {
        if (f32_end - f32_begin != outer * keep) throw std::runtime_error("State snapshot does not fit " + session_.label);
        f32_[b][i].resize(total);
        // Stored blocks lie keep elements apart and go to starts block elements apart. Slots after
        // the stored rows are not written here.
        for (std::size_t o = 0; o < outer; ++o) {
          std::copy(snap.f32.begin() + f32_begin + o * keep, snap.f32.begin() + f32_begin + (o + 1) * keep,
                    f32_[b][i].begin() + o * block);
        }
      } else {
        if (f16_end - f16_begin != outer * keep) throw std::runtime_error("State snapshot does not fit " + session_.label);
        f16_[0][i].resize(total);
        for (std::size_t o = 0; o < outer; ++o) {
          std::copy(snap.f16.begin() + f16_begin + o * keep, snap.f16.begin() + f16_begin + (o + 1) * keep,
                    f16_[0][i].begin() + o * block);
        }
      }
    }
    i64_[b][i].assign(snap.i64.begin() + snap.i64_at[i], snap.i64.begin() + snap.i64_at[i + 1]);
    b8_[b][i].assign(snap.b8.begin() + snap.b8_at[i], snap.b8.begin() + snap.b8_at[i + 1]);
    shapes_[i] = dynamic_[i] ? stored : full;
  }
}

// Writes the step's new rows into a cache kept as a ring. The shape and range checks all come
// before the storage is touched, so a failed check leaves the cache as it was.
void merge_delta_rows(std::vector<float>& storage, std::span<const std::int64_t> full,
                      std::span<const std::int64_t> out, const float* rows, std::int64_t old_position,
                      std::int64_t new_position) {
  if (out.size() != 5 || out[0] != 2 || out[1] != 1) throw std::runtime_error("Unexpected delta KV output shape");
  if (full.size() != 5 || full[0] != 2 || full[1] != 1) {
    throw std::runtime_error("Delta KV output does not match full cache shape");
  }
  std::size_t axis = 0;
  if (full[2] == kKvCapacity) {
    axis = 2;
  } else if (full[3] == kKvCapacity) {
    axis = 3;
  } else {
    throw std::runtime_error("Delta KV cache capacity axis not found");
  }
  const std::int64_t n = new_position - old_position;
  // The positions and the tensor must tell the same number of rows, and more than one full turn
  // cannot be placed.
  if (n < 1 || n > kKvCapacity || n != out[axis]) throw std::runtime_error("Delta KV step range is invalid");
  const std::size_t middle = axis == 2 ? 3 : 2;
  if (out[middle] != full[middle] || out[4] != full[4]) {
    throw std::runtime_error("Delta KV output does not match full cache shape");
  }
  storage.resize(storage_count(full), 0.0f);
  std::size_t outer = 1;
  for (std::size_t a = 0; a < axis; ++a) outer *= static_cast<std::size_t>(std::max<std::int64_t>(full[a], 1));
  std::size_t row = 1;
  for (std::size_t a = axis + 1; a < 5; ++a) row *= static_cast<std::size_t>(std::max<std::int64_t>(full[a], 1));
  std::int64_t p = old_position % kKvCapacity;
  if (p < 0) p += kKvCapacity;
  // The rows split where the ring ends. Were the capacity 1000, old_position 998 and n 5 would
  // give p 998, first 2 and rest 3: two rows go to slots 998 and 999, three to slots 0 to 2.
  // Without a wrap, rest is 0 and the second copy does nothing.
  const auto first = static_cast<std::size_t>(std::min<std::int64_t>(n, kKvCapacity - p));
  const auto rest = static_cast<std::size_t>(n) - first;
  for (std::size_t o = 0; o < outer; ++o) {
    // Delta blocks are n rows long and cache blocks kKvCapacity rows, so the two advance by
    // different strides.
    const float* from = rows + o * static_cast<std::size_t>(n) * row;
    float* block = storage.data() + o * static_cast<std::size_t>(kKvCapacity) * row;
    std::copy(from, from + first * row, block + static_cast<std::size_t>(p) * row);
    std::copy(from + first * row, from + (first + rest) * row, block);
  }
}

// Creates each parent and then the path itself: "a/b/c" makes "a", "a/b" and "a/b/c". Starting at
// 1 keeps a leading slash from giving an empty name. Results are not looked at, so a folder that
// already exists is no obstacle.
void make_directories(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' || path[i] == '\\') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
  if (!path.empty()) ::mkdir(path.c_str(), 0755);
}

void erase_all(std::string& text, const std::string& needle) {
  // An empty needle would be found again and again while erasing nothing, so the loop would never
  // end.
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) text.erase(at, needle.size());
}

}  // namespace quorin::pocket
