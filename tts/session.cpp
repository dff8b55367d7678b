/*
 * Loads one ONNX model, records what it takes and gives, and runs it once without bound state. The
 * constructor reads names, shapes and types in the model's own order, and run_session and the
 * state runner later rely on them by index. run_session returns owned values, and float_view lets
 * a caller read one of them without a copy.
 */
#include "tts/session.h"

#include <stdexcept>

#include "tts/pocket_runtime.h"
#include "tts/stage_timing.h"

namespace quorin::pocket {

Session::Session(const std::string& path, const platform::ort::SessionOptions& options, std::string name)
    : label(name.empty() ? path : std::move(name)) {
  const auto& api = pocket_api();
  handle = api.session(pocket_env(), path, options);
  const std::size_t inputs = api.input_count(handle);
  for (std::size_t i = 0; i < inputs; ++i) {
    input_names.push_back(api.input_name(handle, i));
    const platform::ort::TensorInfo info = api.input_info(handle, i);
    input_shapes.push_back(info.dims);
    input_types.push_back(static_cast<std::int32_t>(info.type));
  }
  const std::size_t outputs = api.output_count(handle);
  for (std::size_t i = 0; i < outputs; ++i) {
    output_names.push_back(api.output_name(handle, i));
    const platform::ort::TensorInfo info = api.output_info(handle, i);
    output_shapes.push_back(info.dims);
    output_types.push_back(static_cast<std::int32_t>(info.type));
  }
  // Taken only once the name vectors are complete: growing a vector moves its strings, and a short
  // string may keep its characters inside itself, so an earlier pointer could dangle.
  for (const auto& n : input_names) input_name_ptrs.push_back(n.c_str());
  for (const auto& n : output_names) output_name_ptrs.push_back(n.c_str());
}

std::vector<platform::ort::Value> run_session(const Session& session, std::span<const OrtValue* const> inputs) {
  if (inputs.size() > session.input_name_ptrs.size()) {
    throw std::invalid_argument("More inputs than " + session.label + " takes");
  }
  ScopedStage stage("run:" + session.label);
  std::vector<platform::ort::Value> outputs(session.output_name_ptrs.size());
  pocket_api().run(session.handle, std::span<const char* const>(session.input_name_ptrs.data(), inputs.size()),
                   inputs, session.output_name_ptrs, outputs);
  return outputs;
}

// The view points into the value's own buffer, so the value must outlive it.
FloatView float_view(const platform::ort::Value& value) {
  const auto& api = pocket_api();
  OrtTensorTypeAndShapeInfo* info = nullptr;
  api.check(api->GetTensorTypeAndShape(value.get(), &info));
  // Owned at once, so a check that throws further down still releases the shape info.
  platform::ort::Owned<OrtTensorTypeAndShapeInfo> owned(info, api->ReleaseTensorTypeAndShapeInfo);
  FloatView view;
  std::size_t rank = 0;
  api.check(api->GetDimensionsCount(info, &rank));
  view.dims.resize(rank);
  if (rank > 0) api.check(api->GetDimensions(info, view.dims.data(), rank));
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  api.check(api->GetTensorElementType(info, &type));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) throw std::runtime_error("Pocket model output is not float32");
  api.check(api->GetTensorShapeElementCount(info, &view.count));
  void* data = nullptr;
  // The C API hands out a mutable pointer only; the view reads through it.
  api.check(api->GetTensorMutableData(const_cast<OrtValue*>(value.get()), &data));
  view.data = static_cast<const float*>(data);
  return view;
}

}  // namespace quorin::pocket
