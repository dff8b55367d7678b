// ONNX Runtime through the project's build: the library from onnxruntime-node,
// reached through its C interface at the API versions the engines ask for, on
// tiny written models, one of them with a node of our own operator domain.
#include <gtest/gtest.h>
#include <ort_c_api.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs small ONNX models through the C interface and compares the results with JSON files stored
// beside them. A runner holds the environment, options and session for one API version: it is
// built, a model is opened, then inputs are run, in that order. Failed calls become exceptions
// through one helper. The last test also registers an operator made of plain function pointers,
// whose kernel reads its attributes once at creation and applies them at each compute call.
std::string fixture(const std::string& name) { return std::string(QUORIN_BINARY_DIR) + "/fixtures/onnx/" + name; }

// Holds the input under "x" and the wanted output under "y"; the custom operator's file also names
// its "domain". A key that is absent makes at() throw in the test.
nlohmann::json expected(const std::string& name) {
  std::ifstream in(fixture(name) + ".expected.json");
  return nlohmann::json::parse(in);
}

// A null status means success. The message is copied into a string before the status is released,
// because the returned text belongs to the status.
void check(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return;
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  throw std::runtime_error(message);
}

// One environment, session options and session at a given API version.
struct Runner {
  // All handles start null, so the destructor can tell which ones were created; a runner that
  // never opened a model has no session to release.
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;

  explicit Runner(uint32_t version) {
    api = OrtGetApiBase()->GetApi(version);
    // This cannot go through check, which needs a working api to read the message from.
    if (api == nullptr) throw std::runtime_error("API version not served");
    check(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "qn", &env));
    check(api, api->CreateSessionOptions(&options));
    check(api, api->SetSessionExecutionMode(options, ORT_SEQUENTIAL));
    check(api, api->SetInterOpNumThreads(options, 1));
    check(api, api->SetIntraOpNumThreads(options, 1));
    check(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
    check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  }
  // Releases the session before the options and the environment, which goes last because the
  // others were created under it.
  ~Runner() {
    if (session) api->ReleaseSession(session);
    if (memory) api->ReleaseMemoryInfo(memory);
    if (options) api->ReleaseSessionOptions(options);
    if (env) api->ReleaseEnv(env);
  }
  // Options are read when the session is created, so a custom domain must be added before this
  // call. A model that can't be loaded throws with the runtime's own message.
  void open(const std::string& path) { check(api, api->CreateSession(env, path.c_str(), options, &session)); }

  // The input is taken by value because the tensor only wraps its memory without copying; the
  // parameter keeps that memory alive until Run has returned.
  std::vector<float> run(std::vector<float> input, const std::vector<int64_t>& shape, size_t outputs) {
    OrtValue* in = nullptr;
    check(api, api->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * sizeof(float), shape.data(),
                                                   shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in));
    const char* input_names[] = {"x"};
    const char* output_names[] = {"y"};
    // Left null so that the runtime allocates the output itself; it is then released here.
    OrtValue* out = nullptr;
    OrtStatus* status = api->Run(session, nullptr, input_names, &in, 1, output_names, 1, &out);
    // Released before the status is checked, so a failed run does not leak the input tensor.
    api->ReleaseValue(in);
    check(api, status);
    float* data = nullptr;
    check(api, api->GetTensorMutableData(out, reinterpret_cast<void**>(&data)));
    // Copies the values before the tensor that owns them is released. The count comes from the
    // caller and is not compared with the tensor's shape, so it must not exceed the real element
    // count.
    std::vector<float> result(data, data + outputs);
    api->ReleaseValue(out);
    return result;
  }
};

TEST(OrtRuntime, ServesTheApiVersionsTheEnginesCall) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  EXPECT_STREQ(base->GetVersionString(), QUORIN_ORT_VERSION);
  EXPECT_NE(base->GetApi(23), nullptr);
  EXPECT_NE(base->GetApi(24), nullptr);
  EXPECT_NE(base->GetApi(ORT_API_VERSION), nullptr);
  // A version past the library's own is refused, so the check above means something.
  EXPECT_EQ(base->GetApi(ORT_API_VERSION + 1), nullptr);
}

class OrtAtVersion : public ::testing::TestWithParam<uint32_t> {};

TEST_P(OrtAtVersion, RunsTheAffineModel) {
  Runner r(GetParam());
  r.open(fixture("affine_relu.onnx"));

  size_t inputs = 0;
  check(r.api, r.api->SessionGetInputCount(r.session, &inputs));
  EXPECT_EQ(inputs, 1u);
  OrtAllocator* allocator = nullptr;
  check(r.api, r.api->GetAllocatorWithDefaultOptions(&allocator));
  char* name = nullptr;
  // The runtime allocates the name with the given allocator, so it has to be freed through the
  // same one and not with free or delete.
  check(r.api, r.api->SessionGetInputName(r.session, 0, allocator, &name));
  EXPECT_STREQ(name, "x");
  check(r.api, r.api->AllocatorFree(allocator, name));

  const nlohmann::json e = expected("affine_relu.onnx");
  const auto want = e.at("y").get<std::vector<double>>();
  // The shape {2, 4} needs exactly eight values in "x".
  const std::vector<float> got = r.run(e.at("x").get<std::vector<float>>(), {2, 4}, want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
}

// Names the cases after their version, for instance api23, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(EngineVersions, OrtAtVersion, ::testing::Values(23u, 24u),
                         [](const auto& info) { return "api" + std::to_string(info.param); });

// ScaleShift of the "quorin.test" domain: y = x * scale + shift.
struct ScaleShift {
  // Kept in the kernel because KernelCompute receives only the kernel and the context, yet needs
  // the API for every call.
  const OrtApi* api;
  float scale;
  float shift;
};

// Fills the C table of callbacks that describes the operator. The lambdas capture nothing, which
// is what lets them convert to plain function pointers; per-kernel values travel through the void
// pointer instead. Zeroing first leaves every callback not set here null.
OrtCustomOp scale_shift_op() {
  OrtCustomOp op;
  std::memset(&op, 0, sizeof op);
  // Tells the runtime which API version this table was written for; the test's runners use 23 too.
  op.version = 23;
  op.CreateKernel = [](const OrtCustomOp*, const OrtApi* api, const OrtKernelInfo* info) -> void* {
    // The 1 and 0 are only starting values: both attributes are read right after, and a node
    // lacking one fails in check.
    auto* k = new ScaleShift{api, 1.0f, 0.0f};
    check(api, api->KernelInfoGetAttribute_float(info, "scale", &k->scale));
    check(api, api->KernelInfoGetAttribute_float(info, "shift", &k->shift));
    return k;
  };
  op.GetName = [](const OrtCustomOp*) { return "ScaleShift"; };
  // A null provider name places the operator on the default CPU provider.
  op.GetExecutionProviderType = [](const OrtCustomOp*) -> const char* { return nullptr; };
  op.GetInputType = [](const OrtCustomOp*, size_t) { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; };
  op.GetInputTypeCount = [](const OrtCustomOp*) -> size_t { return 1; };
  op.GetOutputType = [](const OrtCustomOp*, size_t) { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; };
  op.GetOutputTypeCount = [](const OrtCustomOp*) -> size_t { return 1; };
  op.GetInputCharacteristic = [](const OrtCustomOp*, size_t) { return INPUT_OUTPUT_REQUIRED; };
  op.GetOutputCharacteristic = [](const OrtCustomOp*, size_t) { return INPUT_OUTPUT_REQUIRED; };
  op.KernelCompute = [](void* kernel, OrtKernelContext* context) {
    auto* k = static_cast<ScaleShift*>(kernel);
    const OrtApi* api = k->api;
    const OrtValue* input = nullptr;
    check(api, api->KernelContext_GetInput(context, 0, &input));
    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api, api->GetTensorTypeAndShape(input, &info));
    size_t rank = 0;
    check(api, api->GetDimensionsCount(info, &rank));
    std::vector<int64_t> dims(rank);
    check(api, api->GetDimensions(info, dims.data(), rank));
    size_t count = 0;
    check(api, api->GetTensorShapeElementCount(info, &count));
    // Dimensions and count have been copied out by now, so the shape info is no longer needed.
    api->ReleaseTensorTypeAndShapeInfo(info);
    OrtValue* output = nullptr;
    // The output takes the input's shape, so count holds for both arrays in the loop below.
    check(api, api->KernelContext_GetOutput(context, 0, dims.data(), rank, &output));
    const float* x = nullptr;
    float* y = nullptr;
    // The API has only a mutable accessor, hence the cast; the input is read through a const
    // pointer and not changed.
    check(api, api->GetTensorMutableData(const_cast<OrtValue*>(input), (void**)&x));
    check(api, api->GetTensorMutableData(output, (void**)&y));
    // With scale 2 and shift 1, an input of 3 would give 7.
    for (size_t i = 0; i < count; ++i) y[i] = x[i] * k->scale + k->shift;
  };
  // Pairs with the new in CreateKernel, so the cast must name the same type.
  op.KernelDestroy = [](void* kernel) { delete static_cast<ScaleShift*>(kernel); };
  // From the versions that introduced them on, the runtime calls these without a null check.
  op.GetInputMemoryType = [](const OrtCustomOp*, size_t) { return OrtMemTypeDefault; };
  op.GetVariadicInputMinArity = [](const OrtCustomOp*) { return 1; };
  op.GetVariadicInputHomogeneity = [](const OrtCustomOp*) { return 0; };
  op.GetVariadicOutputMinArity = [](const OrtCustomOp*) { return 1; };
  op.GetVariadicOutputHomogeneity = [](const OrtCustomOp*) { return 0; };
  op.GetStartVersion = [](const OrtCustomOp*) { return 1; };
  // Together with a start version of 1, this accepts the node at any version of its domain.
  op.GetEndVersion = [](const OrtCustomOp*) { return std::numeric_limits<int>::max(); };
  // Reports no input and output pairs that may share memory. As nothing is allocated, the matching
  // release callback has nothing to do.
  op.GetMayInplace = [](int** in, int** out) -> size_t {
    *in = nullptr;
    *out = nullptr;
    return 0;
  };
  op.ReleaseMayInplace = [](int*, int*) {};
  op.GetAliasMap = [](int** in, int** out) -> size_t {
    *in = nullptr;
    *out = nullptr;
    return 0;
  };
  op.ReleaseAliasMap = [](int*, int*) {};
  return op;
}

TEST(OrtRuntime, CustomOperatorDomainRunsOurKernel) {
  const nlohmann::json e = expected("custom_domain.onnx");
  {
    // Without the domain the model cannot load: the node really is ours.
    Runner plain(23);
    EXPECT_THROW(plain.open(fixture("custom_domain.onnx")), std::runtime_error);
  }
  // The domain stores the address of this table and not a copy, so it must outlive every session;
  // static storage ensures that.
  static OrtCustomOp op = scale_shift_op();
  // The domain outlives the session that uses it.
  struct Domain {
    // The object d is declared before the runner r, so it is destroyed after it, and the domain is
    // released only once the session is gone.
    const OrtApi* api = OrtGetApiBase()->GetApi(23);
    OrtCustomOpDomain* domain = nullptr;
    ~Domain() {
      if (domain) api->ReleaseCustomOpDomain(domain);
    }
  } d;
  check(d.api, d.api->CreateCustomOpDomain(e.at("domain").get<std::string>().c_str(), &d.domain));
  check(d.api, d.api->CustomOpDomain_Add(d.domain, &op));
  Runner r(23);
  // Has to come before open, which creates the session from these options.
  check(r.api, r.api->AddCustomOpDomain(r.options, d.domain));
  r.open(fixture("custom_domain.onnx"));
  const auto want = e.at("y").get<std::vector<double>>();
  const std::vector<float> got = r.run(e.at("x").get<std::vector<float>>(), {5}, want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

}  // namespace
