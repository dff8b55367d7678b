// Custom operators for ONNX Runtime on top of the shared layer: a table entry
// per operator that the runtime calls back, a kernel's view of its node's
// inputs and outputs, and an operator domain to add to session options. A
// kernel's exceptions become the run's error; none crosses into the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/ort_api.h"

namespace quorin::platform::ort {

// What one compute call of a kernel sees.
class KernelContext {
 public:
  KernelContext(const OrtApi* api, OrtKernelContext* context) : api_(api), context_(context) {}

  struct Input {
    std::vector<int64_t> dims;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    const void* data = nullptr;  // read only
  };

  std::size_t input_count() const;
  Input input(std::size_t index) const;
  // Makes output `index` with these dims and returns its storage.
  void* output(std::size_t index, std::span<const int64_t> dims) const;

 private:
  void check(OrtStatus* status) const;

  const OrtApi* api_;
  OrtKernelContext* context_;
};

// One operator: its name, the element types of its inputs and outputs, and its kernel.
struct CustomOpSpec {
  std::string name;
  std::string execution_provider = "CPUExecutionProvider";
  std::vector<ONNXTensorElementDataType> inputs;
  std::vector<ONNXTensorElementDataType> outputs;
  void* (*create)() = nullptr;                              // a new kernel object for one node
  void (*compute)(void* kernel, const KernelContext& context) = nullptr;  // may throw
  void (*destroy)(void* kernel) = nullptr;
};

// The runtime's description of one operator. Must stay at its address while any
// session options or session that uses its domain lives.
class CustomOp {
 public:
  CustomOp(uint32_t api_version, CustomOpSpec spec);
  CustomOp(const CustomOp&) = delete;
  CustomOp& operator=(const CustomOp&) = delete;

  const OrtCustomOp* get() const { return &entry_.op; }
  const CustomOpSpec& spec() const { return spec_; }

  // The runtime's callbacks get a pointer to `op` and find the operator through it.
  struct Entry {
    OrtCustomOp op;
    const CustomOp* owner;
  };

 private:
  Entry entry_;
  CustomOpSpec spec_;
};

using CustomOpDomain = Owned<OrtCustomOpDomain>;

// A domain holding the given operators, in order.
CustomOpDomain custom_op_domain(const Api& api, const std::string& name, std::span<const CustomOp* const> ops);
void add_custom_op_domain(const Api& api, const SessionOptions& options, const CustomOpDomain& domain);

}  // namespace quorin::platform::ort
