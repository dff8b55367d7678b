/*
 * Wraps ONNX Runtime's C function table in C++ calls that throw on failure and return owned
 * handles. The constructor fetches the table for one version, and the other methods only read it,
 * so they are const. A call usually starts with a null out pointer, passes the runtime's status
 * through check, then pairs the new handle with the table's release function for its type. An
 * engine makes an environment and options, then a session from both; it wraps its buffers as
 * tensors over a memory description and hands them to run.
 */
#include "platform/ort_api.h"

#include "platform/file_fault.h"

#include <stdexcept>

namespace quorin::platform::ort {

Api::Api(uint32_t version, const std::string& unavailable) : version_(version) {
  const OrtApiBase* base = OrtGetApiBase();
  api_ = base == nullptr ? nullptr : base->GetApi(version);
  // GetApi gives null for a version newer than the library knows. Throwing here means no
  // constructed object holds a null table, so the other methods use it without a test.
  if (api_ == nullptr) throw std::runtime_error(unavailable);
}

void Api::check(OrtStatus* status) const {
  if (status == nullptr) return;
  // The text belongs to the status, so it is copied before ReleaseStatus; a null text becomes an
  // empty message.
  const char* text = api_->GetErrorMessage(status);
  std::string message = text == nullptr ? std::string() : std::string(text);
  api_->ReleaseStatus(status);
  throw std::runtime_error(message);
}

Env Api::env(OrtLoggingLevel level, const char* log_id) const {
  OrtEnv* out = nullptr;
  check(api_->CreateEnv(level, log_id, &out));
  return Env(out, api_->ReleaseEnv);
}

SessionOptions Api::session_options(const SessionConfig& config) const {
  OrtSessionOptions* raw = nullptr;
  check(api_->CreateSessionOptions(&raw));
  // Owned before the first setting is applied, so a check that throws below still releases the
  // options.
  SessionOptions out(raw, api_->ReleaseSessionOptions);
  check(api_->SetSessionExecutionMode(raw, config.mode));
  check(api_->SetInterOpNumThreads(raw, config.inter_op_threads));
  check(api_->SetIntraOpNumThreads(raw, config.intra_op_threads));
  check(api_->AddSessionConfigEntry(raw, "session.intra_op.allow_spinning", config.allow_spinning ? "1" : "0"));
  check(api_->SetSessionGraphOptimizationLevel(raw, config.optimization));
  // The default 8-bit product saturates on x86 without VNNI, which turned the end-of-turn
  // model's answers around there; this entry picks the exact one.
  check(api_->AddSessionConfigEntry(raw, "session.x64quantprecision", "1"));
  return out;
}

Session Api::session(const Env& env, const std::string& path, const SessionOptions& options) const {
  // The runtime's words for a folder say neither which path nor that it was given one by mistake.
  if (std::string fault = file_fault(path); !fault.empty()) {
    throw std::runtime_error("Load model from " + path + " failed: " + fault);
  }
  OrtSession* out = nullptr;
  check(api_->CreateSession(env.get(), path.c_str(), options.get(), &out));
  return Session(out, api_->ReleaseSession);
}

MemoryInfo Api::cpu_memory() const {
  OrtMemoryInfo* out = nullptr;
  check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &out));
  return MemoryInfo(out, api_->ReleaseMemoryInfo);
}

Value Api::tensor(const MemoryInfo& memory, void* data, std::size_t bytes, std::span<const int64_t> shape,
                  ONNXTensorElementDataType type) const {
  OrtValue* out = nullptr;
  check(api_->CreateTensorWithDataAsOrtValue(memory.get(), data, bytes, shape.data(), shape.size(), type, &out));
  return Value(out, api_->ReleaseValue);
}

Value Api::float_tensor(const MemoryInfo& memory, float* data, std::size_t count,
                        std::span<const int64_t> shape) const {
  // The C call wants bytes while the shape counts elements: shape {2, 3} needs a count of 6,
  // passed on as 24 bytes.
  return tensor(memory, data, count * sizeof(float), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

std::size_t Api::input_count(const Session& session) const {
  std::size_t n = 0;
  check(api_->SessionGetInputCount(session.get(), &n));
  return n;
}

std::size_t Api::output_count(const Session& session) const {
  std::size_t n = 0;
  check(api_->SessionGetOutputCount(session.get(), &n));
  return n;
}

namespace {

// A name from the default allocator, freed once copied.
std::string take_name(const Api& api, OrtAllocator* allocator, char* name) {
  std::string out = name == nullptr ? std::string() : std::string(name);
  if (name != nullptr) api.check(api->AllocatorFree(allocator, name));
  return out;
}

}  // namespace

std::string Api::input_name(const Session& session, std::size_t index) const {
  OrtAllocator* allocator = nullptr;
  // This allocator is the runtime's own and is not released here. The name must go back to the
  // allocator that made it, hence both go to take_name.
  check(api_->GetAllocatorWithDefaultOptions(&allocator));
  char* name = nullptr;
  check(api_->SessionGetInputName(session.get(), index, allocator, &name));
  return take_name(*this, allocator, name);
}

std::string Api::output_name(const Session& session, std::size_t index) const {
  OrtAllocator* allocator = nullptr;
  check(api_->GetAllocatorWithDefaultOptions(&allocator));
  char* name = nullptr;
  check(api_->SessionGetOutputName(session.get(), index, allocator, &name));
  return take_name(*this, allocator, name);
}

TensorInfo Api::info(OrtTypeInfo* type) const {
  // Takes ownership of the caller's handle first, so it is released on every way out, throws
  // included. Type and dimensions are copied into the result because the tensor view dies with it.
  Owned<OrtTypeInfo> owned(type, api_->ReleaseTypeInfo);
  TensorInfo out;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  check(api_->CastTypeInfoToTensorInfo(type, &tensor));
  if (tensor == nullptr) return out;  // the cast view belongs to `type`
  out.tensor = true;
  check(api_->GetTensorElementType(tensor, &out.type));
  std::size_t rank = 0;
  check(api_->GetDimensionsCount(tensor, &rank));
  out.dims.resize(rank);
  // A scalar has rank 0 and keeps empty dims, yet differs from a non-tensor because its tensor
  // flag is true.
  if (rank > 0) check(api_->GetDimensions(tensor, out.dims.data(), rank));
  return out;
}

TensorInfo Api::input_info(const Session& session, std::size_t index) const {
  OrtTypeInfo* type = nullptr;
  check(api_->SessionGetInputTypeInfo(session.get(), index, &type));
  return info(type);
}

TensorInfo Api::output_info(const Session& session, std::size_t index) const {
  OrtTypeInfo* type = nullptr;
  check(api_->SessionGetOutputTypeInfo(session.get(), index, &type));
  return info(type);
}

void Api::run(const Session& session, std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
              std::span<const char* const> output_names, std::span<Value> outputs) const {
  // Run takes a single count for names and values together, so a shorter list would be read past
  // its end.
  if (input_names.size() != inputs.size() || output_names.size() != outputs.size()) {
    throw std::invalid_argument("ONNX Runtime run needs one name per value");
  }
  // Small fixed arrays keep a run free of allocation for the engines' few outputs.
  constexpr std::size_t kInline = 8;
  OrtValue* inline_raw[kInline] = {};
  std::vector<OrtValue*> heap_raw;
  OrtValue** raw = inline_raw;
  if (outputs.size() > kInline) {
    heap_raw.resize(outputs.size());
    raw = heap_raw.data();
  }
  // A null entry asks the runtime to allocate that output; any other is the caller's value to
  // fill.
  for (std::size_t i = 0; i < outputs.size(); ++i) raw[i] = outputs[i].get();
  check(api_->Run(session.get(), nullptr, input_names.data(), inputs.data(), inputs.size(), output_names.data(),
                  output_names.size(), raw));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // With outputs {held, empty}, raw goes from {p, null} to {p, q} and only q is wrapped.
    // Wrapping p again would release it during the assignment and leave a dangling handle. When
    // Run fails, check throws first and empty outputs stay empty.
    if (!outputs[i]) outputs[i] = Value(raw[i], api_->ReleaseValue);
  }
}

}  // namespace quorin::platform::ort
