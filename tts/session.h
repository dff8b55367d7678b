// One loaded Pocket model: the runtime session with its label and the names,
// declared shapes and element types of its inputs and outputs; and the one-shot
// run of a stateless model.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/ort_api.h"

namespace quorin::pocket {

class Session {
 public:
  // Creates the session in the process's environment; an empty label becomes the path.
  Session(const std::string& path, const platform::ort::SessionOptions& options, std::string label);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  platform::ort::Session handle;
  std::vector<std::string> input_names, output_names;
  std::vector<const char*> input_name_ptrs, output_name_ptrs;
  std::vector<std::vector<std::int64_t>> input_shapes, output_shapes;  // -1 for a free dimension
  std::vector<std::int32_t> input_types, output_types;                 // ONNX element type codes
  std::string label;
};

// Runs a stateless model once on its first inputs.size() inputs and returns
// every output in the model's order; timed as "run:" + label.
std::vector<platform::ort::Value> run_session(const Session& session, std::span<const OrtValue* const> inputs);

// Dims and values of a float32 output.
struct FloatView {
  std::vector<std::int64_t> dims;
  const float* data = nullptr;
  std::size_t count = 0;
};
FloatView float_view(const platform::ort::Value& value);

}  // namespace quorin::pocket
