// LiteRT through the project's build: the wheel's libLiteRt.so with the C
// headers of the same release, compiling a written sound-event-shaped model for
// the CPU (XNNPACK, one thread) and checking its scores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "litert/c/litert_common.h"
#include "litert/c/litert_compiled_model.h"
#include "litert/c/litert_environment.h"
#include "litert/c/litert_model.h"
#include "litert/c/litert_opaque_options.h"
#include "litert/c/litert_options.h"
#include "litert/c/litert_tensor_buffer.h"
#include "litert/c/litert_tensor_buffer_requirements.h"

namespace {

// Compiles a model from disk for the CPU, runs it once on a computed input and compares the output
// with scores stored beside the model. The handles build on each other: environment and model come
// first, then the signature with its tensor types, then options, compiled model, buffer
// requirements and buffers. The tensor types read from the signature are checked and then reused
// to create the buffers. Each step is an ASSERT, so a failed call ends the test before a null
// handle reaches the next one.
constexpr int kSamples = 15600;
// Serves as the output's second dimension, as the length of the stored score list and as the bound
// of the loop that reads both.
constexpr int kClasses = 521;
// Owned by the test, handed to LiteRT with a deleter that does nothing.
char kCpuOptions[] = "num_threads = 1\nkernel_mode = \"xnnpack\"\n";

// The stored scores are found by appending ".expected.json" to this path, so the two files must
// sit side by side.
std::string model_path() { return std::string(QUORIN_BINARY_DIR) + "/fixtures/litert/sound_events.tflite"; }

// The product starts at 1, so a tensor of rank 0 counts as one element; a shape of {1, 521} gives
// 521.
int64_t element_count(const LiteRtRankedTensorType& type) {
  int64_t n = 1;
  for (unsigned i = 0; i < type.layout.rank; ++i) n *= type.layout.dimensions[i];
  return n;
}

TEST(LiteRtRuntime, CompiledModelComputesTheWrittenScores) {
  LiteRtEnvironment env = nullptr;
  ASSERT_EQ(LiteRtCreateEnvironment(0, nullptr, &env), kLiteRtStatusOk);
  LiteRtModel model = nullptr;
  ASSERT_EQ(LiteRtCreateModelFromFile(model_path().c_str(), &model), kLiteRtStatusOk);
  LiteRtSignature signature = nullptr;
  ASSERT_EQ(LiteRtGetModelSignature(model, 0, &signature), kLiteRtStatusOk);
  LiteRtParamIndex inputs = 0, outputs = 0;
  ASSERT_EQ(LiteRtGetNumSignatureInputs(signature, &inputs), kLiteRtStatusOk);
  ASSERT_EQ(LiteRtGetNumSignatureOutputs(signature, &outputs), kLiteRtStatusOk);
  // Everything below uses index 0, which covers the whole signature only while it has exactly one
  // input and one output.
  ASSERT_EQ(inputs, 1u);
  ASSERT_EQ(outputs, 1u);

  LiteRtTensor input_tensor = nullptr, output_tensor = nullptr;
  ASSERT_EQ(LiteRtGetSignatureInputTensorByIndex(signature, 0, &input_tensor), kLiteRtStatusOk);
  ASSERT_EQ(LiteRtGetSignatureOutputTensorByIndex(signature, 0, &output_tensor), kLiteRtStatusOk);
  LiteRtRankedTensorType input_type{}, output_type{};
  ASSERT_EQ(LiteRtGetRankedTensorType(input_tensor, &input_type), kLiteRtStatusOk);
  ASSERT_EQ(LiteRtGetRankedTensorType(output_tensor, &output_type), kLiteRtStatusOk);
  // The layout fields sit where the headers say: rank and dimensions read back.
  EXPECT_EQ(input_type.element_type, kLiteRtElementTypeFloat32);
  EXPECT_EQ(output_type.element_type, kLiteRtElementTypeFloat32);
  // The ranks are asserted before any dimension is read, because entries past the rank mean
  // nothing.
  ASSERT_EQ(input_type.layout.rank, 1u);
  ASSERT_EQ(output_type.layout.rank, 2u);
  EXPECT_EQ(element_count(input_type), kSamples);
  EXPECT_EQ(output_type.layout.dimensions[0], 1);
  EXPECT_EQ(output_type.layout.dimensions[1], kClasses);

  LiteRtOptions options = nullptr;
  ASSERT_EQ(LiteRtCreateOptions(&options), kLiteRtStatusOk);
  ASSERT_EQ(LiteRtSetOptionsHardwareAccelerators(options, kLiteRtHwAcceleratorCpu), kLiteRtStatusOk);
  LiteRtOpaqueOptions cpu = nullptr;
  ASSERT_EQ(LiteRtCreateOpaqueOptions("xnnpack", kCpuOptions, [](void*) {}, &cpu), kLiteRtStatusOk);
  // The options must be complete before the compiled model is created from them. The teardown
  // destroys options and makes no separate call for cpu.
  ASSERT_EQ(LiteRtAddOpaqueOptions(options, cpu), kLiteRtStatusOk);
  LiteRtCompiledModel compiled = nullptr;
  ASSERT_EQ(LiteRtCreateCompiledModel(env, model, options, &compiled), kLiteRtStatusOk);

  LiteRtTensorBufferRequirements input_req = nullptr, output_req = nullptr;
  ASSERT_EQ(LiteRtGetCompiledModelInputBufferRequirements(compiled, 0, 0, &input_req), kLiteRtStatusOk);
  ASSERT_EQ(LiteRtGetCompiledModelOutputBufferRequirements(compiled, 0, 0, &output_req), kLiteRtStatusOk);
  LiteRtTensorBuffer input = nullptr, output = nullptr;
  // The compiled model states what buffers it needs, so they are created from its requirements and
  // not from a size worked out here.
  ASSERT_EQ(LiteRtCreateManagedTensorBufferFromRequirements(env, &input_type, input_req, &input), kLiteRtStatusOk);
  ASSERT_EQ(LiteRtCreateManagedTensorBufferFromRequirements(env, &output_type, output_req, &output), kLiteRtStatusOk);
  void* input_memory = nullptr;
  void* output_memory = nullptr;
  // These pointers are fetched once and used on both sides of the run, so both buffers must live
  // until the last score is compared.
  ASSERT_EQ(LiteRtGetTensorBufferHostMemory(input, &input_memory), kLiteRtStatusOk);
  ASSERT_EQ(LiteRtGetTensorBufferHostMemory(output, &output_memory), kLiteRtStatusOk);

  auto* samples = static_cast<float*>(input_memory);
  // A sawtooth from -1 to 1 with a period of 97 samples: i = 0 gives -48/48 = -1, i = 48 gives 0,
  // i = 96 gives 1 and i = 97 starts again at -1. The stored scores hold for this input only, so
  // changing the formula means writing them anew.
  for (int i = 0; i < kSamples; ++i) samples[i] = static_cast<float>(i % 97 - 48) / 48.0f;
  ASSERT_EQ(LiteRtRunCompiledModel(compiled, 0, 1, &input, 1, &output), kLiteRtStatusOk);

  std::ifstream in(model_path() + ".expected.json");
  const auto expected = nlohmann::json::parse(in).at("scores").get<std::vector<double>>();
  // Checked first, since the loop below indexes expected up to kClasses without a bounds check.
  ASSERT_EQ(expected.size(), static_cast<size_t>(kClasses));
  const auto* scores = static_cast<const float*>(output_memory);
  for (int i = 0; i < kClasses; ++i) ASSERT_NEAR(scores[i], expected[i], 1e-5) << "class " << i;

  // The buffers and the compiled model go before the options, model and environment they were made
  // from.
  LiteRtDestroyTensorBuffer(input);
  LiteRtDestroyTensorBuffer(output);
  LiteRtDestroyCompiledModel(compiled);
  LiteRtDestroyOptions(options);
  LiteRtDestroyModel(model);
  LiteRtDestroyEnvironment(env);
}

}  // namespace
