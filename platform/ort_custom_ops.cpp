/*
 * Fills in the table of C callbacks through which ONNX Runtime runs an operator, and wraps the
 * context that a compute call receives. Callbacks given the table reach the spec through its
 * owner; those given a kernel reach it through the holder made at creation and deleted at
 * destruction. An API failure during compute becomes a C++ exception in check, and the compute
 * callback turns it back into a status. Holders point into the CustomOp, which must therefore
 * outlive its kernels.
 */
#include "platform/ort_custom_ops.h"

#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

namespace quorin::platform::ort {
namespace {

// The kernel object the runtime holds: the operator's own object and the table.
struct KernelHolder {
  const CustomOpSpec* spec;
  const OrtApi* api;
  void* kernel;
};

// The table is the first member of the standard-layout Entry, so both share one address. This
// holds only for a table inside a CustomOp; a bare copy has no owner behind it.
const CustomOpSpec& spec_of(const OrtCustomOp* op) {
  return reinterpret_cast<const CustomOp::Entry*>(op)->owner->spec();
}

}  // namespace

void KernelContext::check(OrtStatus* status) const {
  if (status == nullptr) return;
  const char* text = api_->GetErrorMessage(status);
  // The text belongs to the status, so it is copied before the status is released.
  std::string message = text == nullptr ? std::string() : std::string(text);
  api_->ReleaseStatus(status);
  throw std::runtime_error(message);
}

std::size_t KernelContext::input_count() const {
  std::size_t n = 0;
  check(api_->KernelContext_GetInputCount(context_, &n));
  return n;
}

KernelContext::Input KernelContext::input(std::size_t index) const {
  const OrtValue* value = nullptr;
  check(api_->KernelContext_GetInput(context_, index, &value));
  Input out;
  // No value, as for an optional input left out: the caller gets empty dims, an undefined type and
  // null data.
  if (value == nullptr) return out;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  check(api_->GetTensorTypeAndShape(value, &info));
  // Owned from here, so that a check that throws below still releases the info.
  Owned<OrtTensorTypeAndShapeInfo> owned(info, api_->ReleaseTensorTypeAndShapeInfo);
  std::size_t rank = 0;
  check(api_->GetDimensionsCount(info, &rank));
  out.dims.resize(rank);
  // A scalar has rank 0: its dims stay empty and there is nothing to fetch.
  if (rank > 0) check(api_->GetDimensions(info, out.dims.data(), rank));
  check(api_->GetTensorElementType(info, &out.type));
  void* data = nullptr;
  // The inputs are only read; this accessor is the one every API version offers.
  check(api_->GetTensorMutableData(const_cast<OrtValue*>(value), &data));
  out.data = data;
  return out;
}

// The runtime allocates the tensor from dims and keeps ownership; the kernel only fills the
// storage.
void* KernelContext::output(std::size_t index, std::span<const int64_t> dims) const {
  OrtValue* value = nullptr;
  check(api_->KernelContext_GetOutput(context_, index, dims.data(), dims.size(), &value));
  void* data = nullptr;
  check(api_->GetTensorMutableData(value, &data));
  return data;
}

CustomOp::CustomOp(uint32_t api_version, CustomOpSpec spec) : spec_(std::move(spec)) {
  // Zeroed first, so that a callback not assigned below is null rather than garbage.
  std::memset(&entry_.op, 0, sizeof entry_.op);
  entry_.owner = this;
  OrtCustomOp& op = entry_.op;
  op.version = api_version;
  op.GetName = [](const OrtCustomOp* o) { return spec_of(o).name.c_str(); };
  op.GetExecutionProviderType = [](const OrtCustomOp* o) { return spec_of(o).execution_provider.c_str(); };
  op.GetInputType = [](const OrtCustomOp* o, size_t i) { return spec_of(o).inputs.at(i); };
  op.GetInputTypeCount = [](const OrtCustomOp* o) { return spec_of(o).inputs.size(); };
  op.GetOutputType = [](const OrtCustomOp* o, size_t i) { return spec_of(o).outputs.at(i); };
  op.GetOutputTypeCount = [](const OrtCustomOp* o) { return spec_of(o).outputs.size(); };
  op.GetInputCharacteristic = [](const OrtCustomOp*, size_t) { return INPUT_OUTPUT_REQUIRED; };
  op.GetOutputCharacteristic = [](const OrtCustomOp*, size_t) { return INPUT_OUTPUT_REQUIRED; };
  op.GetInputMemoryType = [](const OrtCustomOp*, size_t) { return OrtMemTypeDefault; };
  op.GetVariadicInputMinArity = [](const OrtCustomOp*) { return 1; };
  op.GetVariadicInputHomogeneity = [](const OrtCustomOp*) { return 1; };
  op.GetVariadicOutputMinArity = [](const OrtCustomOp*) { return 1; };
  op.GetVariadicOutputHomogeneity = [](const OrtCustomOp*) { return 1; };
  op.GetStartVersion = [](const OrtCustomOp*) { return 1; };
  op.GetEndVersion = [](const OrtCustomOp*) { return std::numeric_limits<int>::max(); };
  // The status-returning create and compute carry a kernel's exception out as
  // the run's error instead of letting it unwind through the runtime's C frames.
  op.CreateKernelV2 = [](const OrtCustomOp* o, const OrtApi* api, const OrtKernelInfo*,
                         void** kernel) -> OrtStatusPtr {
    try {
      const CustomOpSpec& spec = spec_of(o);
      *kernel = new KernelHolder{&spec, api, spec.create()};
      return nullptr;
    } catch (const std::exception& e) {
      return api->CreateStatus(ORT_RUNTIME_EXCEPTION, e.what());
    }
  };
  op.KernelComputeV2 = [](void* kernel, OrtKernelContext* context) -> OrtStatusPtr {
    auto* holder = static_cast<KernelHolder*>(kernel);
    try {
      // The context is a temporary, so compute must not keep the reference past its return.
      holder->spec->compute(holder->kernel, KernelContext(holder->api, context));
      return nullptr;
    } catch (const std::exception& e) {
      return holder->api->CreateStatus(ORT_RUNTIME_EXCEPTION, e.what());
    } catch (...) {
      return holder->api->CreateStatus(ORT_RUNTIME_EXCEPTION, "unknown error");
    }
  };
  op.KernelDestroy = [](void* kernel) {
    auto* holder = static_cast<KernelHolder*>(kernel);
    // The kernel goes before the holder, which has the only route to it and to its destroy
    // function.
    holder->spec->destroy(holder->kernel);
    delete holder;
  };
}

CustomOpDomain custom_op_domain(const Api& api, const std::string& name, std::span<const CustomOp* const> ops) {
  OrtCustomOpDomain* raw = nullptr;
  api.check(api->CreateCustomOpDomain(name.c_str(), &raw));
  // Owned before the operators are added, so a failing add still releases the domain.
  CustomOpDomain domain(raw, api->ReleaseCustomOpDomain);
  for (const CustomOp* op : ops) api.check(api->CustomOpDomain_Add(raw, op->get()));
  return domain;
}

void add_custom_op_domain(const Api& api, const SessionOptions& options, const CustomOpDomain& domain) {
  api.check(api->AddCustomOpDomain(options.get(), domain.get()));
}

}  // namespace quorin::platform::ort
