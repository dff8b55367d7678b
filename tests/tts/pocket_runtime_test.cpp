// The "pockettts" operators registered with the real ONNX Runtime, each run
// inside a one-node model and compared with the NumPy reference of the
// fixture writer; their errors come back as the run's error.
#include "tts/pocket_runtime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pocket_models_support.h"

namespace {

using quorin::platform::ort::Value;
using quorin::pocket::pocket_api;

// The tensors are built over the number vectors and raw holds unowned pointers taken from the
// tensors, so the whole struct must outlive the run. Members are destroyed in reverse order, which
// releases the tensors before the numbers beneath them.
struct OpModelRun {
  std::vector<std::vector<float>> floats;
  std::vector<std::vector<std::int64_t>> ints;
  std::vector<Value> tensors;
  std::vector<const OrtValue*> raw;
};

// Tensors for the inputs the writer recorded (optionally with one value changed).
void make_inputs(const nlohmann::json& expected, OpModelRun& run, const quorin::platform::ort::MemoryInfo& memory) {
  const auto& api = pocket_api();
  // With room for 16 inputs of each kind, the outer vectors do not reallocate while tensors are
  // being built over their elements.
  run.floats.reserve(16);
  run.ints.reserve(16);
  for (const auto& in : expected["inputs"]) {
    const auto dims = quorin::test::json_values<std::int64_t>(in["dims"]);
    if (in["int64"].get<bool>()) {
      run.ints.push_back(quorin::test::json_values<std::int64_t>(in["values"]));
      auto& v = run.ints.back();
      // This call takes the size in bytes, hence the factor 8 for int64, whereas float_tensor
      // below takes a count of elements.
      run.tensors.push_back(api.tensor(memory, v.data(), v.size() * 8, dims, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
    } else {
      run.floats.push_back(quorin::test::json_values<float>(in["values"]));
      auto& v = run.floats.back();
      run.tensors.push_back(api.float_tensor(memory, v.data(), v.size(), dims));
    }
    // Keeps the recorded order across both element types. The int64 and float vectors are filled
    // separately, so an index into ints is not an input position.
    run.raw.push_back(run.tensors.back().get());
  }
}

TEST(PocketRuntime, OperatorsMatchTheReferenceInsideModels) {
  const auto memory = pocket_api().cpu_memory();
  for (const char* model : {"ops_attention_tail.onnx", "ops_attention_tail_one_query.onnx",
                            "ops_decoder_attention_tail.onnx", "ops_conv_transpose.onnx", "ops_accel_conv.onnx",
                            "ops_accel_conv_elu.onnx"}) {
    SCOPED_TRACE(model);
    const auto session = quorin::test::pocket_session(model);
    const auto expected = quorin::test::pocket_expected(model);
    OpModelRun run;
    make_inputs(expected, run, memory);
    const auto outputs = quorin::pocket::run_session(*session, run.raw);
    // The counts must agree before the loop uses the same index for the outputs and the
    // expectations.
    ASSERT_EQ(outputs.size(), expected["outputs"].size());
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const auto view = quorin::pocket::float_view(outputs[o]);
      EXPECT_EQ(view.dims, quorin::test::json_values<std::int64_t>(expected["outputs"][o]["dims"]));
      const auto want = quorin::test::json_values<double>(expected["outputs"][o]["values"]);
      ASSERT_EQ(view.count, want.size());
      // The tolerance is absolute, and the reference is kept in double so that it is not rounded
      // first. A failure prints the output and element, so 1:7 is element 7 of output 1, both
      // counted from 0.
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(view.data[i], want[i], 2e-4) << o << ":" << i;
    }
  }
}

TEST(PocketRuntime, OperatorFailureIsTheRunsError) {
  const auto memory = pocket_api().cpu_memory();
  const auto session = quorin::test::pocket_session("ops_attention_tail.onnx");
  const auto expected = quorin::test::pocket_expected("ops_attention_tail.onnx");
  OpModelRun run;
  make_inputs(expected, run, memory);
  // ints[0] is the first int64 input. Writing to it is enough to change the next run, because the
  // tensor already made refers to this memory.
  run.ints[0][0] = 11;  // cache_len beyond the capacity of 10
  try {
    quorin::pocket::run_session(*session, run.raw);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // Looks for the operator's text anywhere in the message, leaving room for whatever the runtime
    // puts around it.
    EXPECT_NE(std::string(e.what()).find("AttentionTail input shape mismatch"), std::string::npos) << e.what();
  }
  // The session stays usable.
  run.ints[0][0] = 4;
  // The same session and tensors run again, now with a length inside the capacity, so the failed
  // run must have left nothing behind that blocks a later one.
  EXPECT_NO_THROW(quorin::pocket::run_session(*session, run.raw));
}

TEST(PocketRuntime, OneDomainServesEverySession) {
  EXPECT_EQ(pocket_api().version(), 23u);
  const auto first = quorin::test::pocket_session("ops_accel_conv.onnx");
  // The helper registers the operators on fresh options for each session. This second registration
  // happens while the first session is still alive and must not clash with it.
  const auto second = quorin::test::pocket_session("ops_accel_conv_elu.onnx");
  EXPECT_EQ(first->label, "ops_accel_conv.onnx");
  EXPECT_EQ(second->input_names, (std::vector<std::string>{"x", "w", "bias"}));
  // Names, shapes and types share one index, so entry 1 is the shape of "w".
  EXPECT_EQ(second->input_shapes[1], (std::vector<std::int64_t>{3, 7, 5}));
  EXPECT_EQ(second->input_types[0], 1);
  // A model whose operators are not known to plain session options fails to load.
  const auto plain = pocket_api().session_options(quorin::platform::ort::SessionConfig{});
  // The same model file loaded above with registered operators, so the missing registration is the
  // only thing that can make this load fail.
  EXPECT_THROW(quorin::pocket::Session(quorin::test::pocket_fixture("ops_accel_conv.onnx"), plain, ""),
               std::runtime_error);
}

TEST(PocketRuntime, ApiVersionTheLibraryLacksIsAnError) {
  try {
    // ONNX Runtime hands back no API table for a version it does not know. The constructor must
    // turn that into an exception carrying the text given as its second argument.
    quorin::platform::ort::Api api(9999, "ONNX Runtime does not offer API version 9999");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ONNX Runtime does not offer API version 9999");
  }
}

}  // namespace
