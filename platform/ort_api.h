// The one thin layer over ONNX Runtime's C API that every engine shares: a failing
// status becomes std::runtime_error with the runtime's own message (the status is
// released), and every handle is owned and released in the right way.
#pragma once

#include <ort_c_api.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorin::platform::ort {

// An owned runtime handle with the table's release function for its type.
template <typename T>
class Owned {
 public:
  using Release = void (*)(T*);
  Owned() = default;
  Owned(T* handle, Release release) : handle_(handle), release_(release) {}
  Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), release_(other.release_) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
      release_ = other.release_;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr && release_ != nullptr) release_(handle_);
    handle_ = nullptr;
  }

 private:
  T* handle_ = nullptr;
  Release release_ = nullptr;
};

using Env = Owned<OrtEnv>;
using SessionOptions = Owned<OrtSessionOptions>;
using Session = Owned<OrtSession>;
using MemoryInfo = Owned<OrtMemoryInfo>;
using Value = Owned<OrtValue>;

// What a session says of one of its inputs or outputs.
struct TensorInfo {
  bool tensor = false;  // false: the value is not a tensor (no tensor information)
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;  // -1 for a dynamic dimension
};

// Session settings as the engines choose them.
struct SessionConfig {
  int intra_op_threads = 1;
  int inter_op_threads = 1;
  // Whether the intra-op threads wait for work by spinning; off where they share the
  // CPUs with another engine's threads (platform::room_to_spin).
  bool allow_spinning = true;
  ExecutionMode mode = ORT_SEQUENTIAL;
  GraphOptimizationLevel optimization = ORT_ENABLE_ALL;
};

// The API table of one version; every call below goes through it.
class Api {
 public:
  // A version the library does not serve: std::runtime_error `unavailable`.
  Api(uint32_t version, const std::string& unavailable);

  const OrtApi* operator->() const { return api_; }
  const OrtApi& table() const { return *api_; }
  uint32_t version() const { return version_; }

  // Throws std::runtime_error with the status's message after releasing it; null is success.
  void check(OrtStatus* status) const;

  Env env(OrtLoggingLevel level, const char* log_id) const;
  SessionOptions session_options(const SessionConfig& config) const;
  // A path that holds no readable file (a folder, a FIFO) throws std::runtime_error "Load
  // model from <path> failed: <why>" before the runtime sees it.
  Session session(const Env& env, const std::string& path, const SessionOptions& options) const;
  MemoryInfo cpu_memory() const;
  // A tensor over a caller buffer that must outlive it (no copy is made).
  Value tensor(const MemoryInfo& memory, void* data, std::size_t bytes, std::span<const int64_t> shape,
               ONNXTensorElementDataType type) const;
  Value float_tensor(const MemoryInfo& memory, float* data, std::size_t count, std::span<const int64_t> shape) const;

  std::size_t input_count(const Session& session) const;
  std::size_t output_count(const Session& session) const;
  std::string input_name(const Session& session, std::size_t index) const;
  std::string output_name(const Session& session, std::size_t index) const;
  TensorInfo input_info(const Session& session, std::size_t index) const;
  TensorInfo output_info(const Session& session, std::size_t index) const;

  // One run without run options. Each output that holds a value is written in place;
  // an empty one receives the runtime's new value.
  void run(const Session& session, std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
           std::span<const char* const> output_names, std::span<Value> outputs) const;

 private:
  TensorInfo info(OrtTypeInfo* type) const;

  const OrtApi* api_ = nullptr;
  uint32_t version_ = 0;
};

}  // namespace quorin::platform::ort
