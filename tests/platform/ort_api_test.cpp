// The ONNX Runtime layer on the real runtime and the tiny written models.
#include "platform/ort_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin::platform::ort {
namespace {

std::string fixture(const std::string& name) { return std::string(QUORIN_BINARY_DIR) + "/fixtures/onnx/" + name; }

// A missing file leaves the stream unreadable, and parse then throws, so the test fails here
// instead of comparing against nothing.
nlohmann::json expected(const std::string& name) {
  std::ifstream in(fixture(name) + ".expected.json");
  return nlohmann::json::parse(in);
}

// The order of the members matters: they are built from top to bottom, and the session needs the
// api, env and options above it. They are destroyed in reverse, so the session is released before
// the env, and the env before the api.
struct Opened {
  Api api;
  Env env;
  SessionOptions options;
  Session session;
  MemoryInfo memory;
  explicit Opened(uint32_t version, const std::string& path)
      : api(version, "unavailable"),
        env(api.env(ORT_LOGGING_LEVEL_WARNING, "qn")),
        options(api.session_options({})),
        session(api.session(env, path, options)),
        memory(api.cpu_memory()) {}
};

class OrtLayer : public ::testing::TestWithParam<uint32_t> {};

TEST_P(OrtLayer, DescribesAndRunsTheAffineModelIntoABoundOutput) {
  Opened o(GetParam(), fixture("affine_relu.onnx"));
  EXPECT_EQ(o.api.version(), GetParam());
  ASSERT_EQ(o.api.input_count(o.session), 1u);
  ASSERT_EQ(o.api.output_count(o.session), 1u);
  EXPECT_EQ(o.api.input_name(o.session, 0), "x");
  EXPECT_EQ(o.api.output_name(o.session, 0), "y");
  const TensorInfo in = o.api.input_info(o.session, 0);
  EXPECT_TRUE(in.tensor);
  EXPECT_EQ(in.type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(in.dims, (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(o.api.output_info(o.session, 0).dims, (std::vector<int64_t>{2, 3}));

  const nlohmann::json e = expected("affine_relu.onnx");
  // The tensor made from x below refers to this buffer, so x has to stay in place until the last
  // run.
  auto x = e.at("x").get<std::vector<float>>();
  const auto want = e.at("y").get<std::vector<double>>();
  const std::array<int64_t, 2> in_shape{2, 4}, out_shape{2, 3};
  Value input = o.api.float_tensor(o.memory, x.data(), x.size(), in_shape);
  // The output is bound to our own buffer, so the run writes there and allocates nothing of its own.
  std::vector<float> y(6, -99.0f);
  std::array<Value, 1> outputs{o.api.float_tensor(o.memory, y.data(), y.size(), out_shape)};
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  const OrtValue* inputs[] = {input.get()};
  // The second pass shows that a bound output can be used again. Refilling y with -99 makes a run
  // that writes nothing fail, and assigning the same six elements keeps the vector's storage, so
  // the tensor still points at it.
  for (int pass = 0; pass < 2; ++pass) {
    o.api.run(o.session, in_names, inputs, out_names, outputs);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-5) << i;
    y.assign(6, -99.0f);
  }

  // An empty output slot receives the runtime's own value.
  std::array<Value, 1> fresh{};
  o.api.run(o.session, in_names, inputs, out_names, fresh);
  ASSERT_TRUE(fresh[0]);
  float* data = nullptr;
  // The arrow reaches the runtime's own function table, and check turns a failed status into an
  // exception. The pointer received belongs to fresh[0] and is good only while that value lives.
  o.api.check(o.api->GetTensorMutableData(fresh[0].get(), reinterpret_cast<void**>(&data)));
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(data[i], want[i], 1e-5) << i;
}

// Runs the suite once for each requested API version, with test names ending in api23 and api24.
INSTANTIATE_TEST_SUITE_P(EngineVersions, OrtLayer, ::testing::Values(23u, 24u),
                         [](const auto& info) { return "api" + std::to_string(info.param); });

// Without VNNI the runtime's default 8-bit product sums pairs of products in 16 bits and
// saturates; every session of ours asks for the exact one, so a quantized model scores
// the same on every x86 processor.
TEST(OrtLayerInt8, ProductsAreExactWhereTheirPairSumsOverflowSixteenBits) {
  Opened o(24, fixture("int8_product.onnx"));
  const nlohmann::json e = expected("int8_product.onnx");
  auto x = e.at("x").get<std::vector<std::uint8_t>>();
  const auto want = e.at("y").get<std::vector<std::int32_t>>();
  const std::array<int64_t, 2> in_shape{2, 64}, out_shape{2, 4};
  // Unlike float_tensor, which is given a count of elements, tensor takes a size in bytes. For
  // uint8 the two are equal; the eight int32 results below need 8 * 4 = 32.
  Value input = o.api.tensor(o.memory, x.data(), x.size(), in_shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8);
  std::vector<std::int32_t> y(8, 0);
  std::array<Value, 1> outputs{
      o.api.tensor(o.memory, y.data(), y.size() * sizeof(std::int32_t), out_shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32)};
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  const OrtValue* inputs[] = {input.get()};
  o.api.run(o.session, in_names, inputs, out_names, outputs);
  // Compared without a tolerance, since one saturated pair would change the sum: 255 * 127 twice
  // is 64770, but signed 16 bits stop at 32767.
  EXPECT_EQ(y, want);
}

TEST(OrtLayerErrors, StatusMessagesBecomeExceptions) {
  EXPECT_THROW(
      {
        try {
          // Asks for one version past the headers this test is built with. The inner catch checks
          // that the caller's text arrives unchanged, then rethrows so that EXPECT_THROW sees the
          // exception too.
          Api api(ORT_API_VERSION + 1, "ONNX Runtime API unavailable here");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "ONNX Runtime API unavailable here");
          throw;
        }
      },
      std::runtime_error);

  Opened o(24, fixture("affine_relu.onnx"));
  // Each row spoils one part of a good call. The shape {4, 2} still holds 8 elements, as {2, 4}
  // does, so the tensor itself can be made and the refusal has to come from the run.
  struct Case {
    const char* name;
    const char* input;
    const char* output;
    std::vector<int64_t> shape;
    const char* says;  // part of the runtime's own message
  } cases[] = {
      {"unknown input name", "nope", "y", {2, 4}, "nope"},
      {"unknown output name", "x", "nope", {2, 4}, "nope"},
      {"wrong input shape", "x", "y", {4, 2}, "dimension"},
  };
  for (const auto& c : cases) {
    std::vector<float> x(8, 0.5f);
    Value input = o.api.float_tensor(o.memory, x.data(), x.size(), c.shape);
    const char* in_names[] = {c.input};
    const char* out_names[] = {c.output};
    const OrtValue* inputs[] = {input.get()};
    std::array<Value, 1> outputs{};
    try {
      o.api.run(o.session, in_names, inputs, out_names, outputs);
      ADD_FAILURE() << c.name << ": ran";
    } catch (const std::runtime_error& e) {
      // Looks for a fragment only, so the rest of the runtime's wording is free to differ.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }

  const auto missing = std::filesystem::temp_directory_path() / "quorin_no_such_model.onnx";
  EXPECT_THROW(o.api.session(o.env, missing.string(), o.options), std::runtime_error);
  std::vector<float> three(3);
  const std::array<int64_t, 2> too_big{2, 4};
  // Three floats cannot fill 2 * 4 = 8 places, so making the tensor throws before any run could
  // read past the buffer.
  EXPECT_THROW(o.api.float_tensor(o.memory, three.data(), three.size(), too_big), std::runtime_error);
}

// Moving a handle must leave one owner, or the env would be released twice. The api is declared
// first and so outlives both handles.
TEST(OrtLayerErrors, OwnedHandlesMoveTheirRelease) {
  Api api(24, "unavailable");
  Env env = api.env(ORT_LOGGING_LEVEL_WARNING, "qn");
  Env moved = std::move(env);
  EXPECT_FALSE(env);  // NOLINT(bugprone-use-after-move): the moved-from handle is empty
  EXPECT_TRUE(moved);
  moved.reset();
  EXPECT_FALSE(moved);
}

}  // namespace
}  // namespace quorin::platform::ort
