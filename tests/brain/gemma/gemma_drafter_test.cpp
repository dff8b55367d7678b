// The speculative drafter on a small folder that reads the tiny target: its
// forward pass against the float64 NumPy cases of tools/gemma/reference_forward.py
// (with and without window masks), the visibility masks, and the loader's and
// the forward pass's refusals.
#include "platform/weight_file.h"
#include "tests/brain/gemma/gemma_variant_fixture.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorin {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using namespace variant_fixture;

// Loads the drafter through GemmaDrafterTestAccess and checks its outputs against stored tensors,
// its mask function on its own, and its refusals by their exact text. message_of turns an
// invalid_argument into its message and a normal return into "passed", so one table can mix
// accepted and refused cases. For the load tests a DrafterFolder holds a private configuration
// beside the shared weights; load_error writes that configuration and then loads, so edits must be
// made before it is called.
std::unique_ptr<GemmaDrafter> tiny_drafter() { return GemmaDrafterTestAccess::drafter(drafter_folder(), drafter_dims()); }

TEST(GemmaDrafterForward, LogitsMatchTheReferenceCases) {
  auto drafter = tiny_drafter();
  // load_safetensors returns the tensors together with the file's metadata; only the tensors are
  // used. Their names end in the case number, such as x0 and logits1.
  auto t = mx::load_safetensors((drafter_folder() / "reference.safetensors").string()).first;
  for (int n : {0, 1}) {
    const std::string s = std::to_string(n);
    // The stored tensors are narrowed because forward takes its input and shared keys and values
    // in bfloat16 and refuses other types.
    auto bf = [&](const char* name) { return mx::astype(t.at(name + s), mx::bfloat16); };
    mx::array x = mx::reshape(bf("x"), {1, 1, 256});
    const std::int32_t q = ids_of(t.at("q" + s))[0];
    const std::int32_t c = ids_of(t.at("c" + s))[0];
    auto [state, logits] = drafter->forward(x, {bf("sliding_keys"), bf("sliding_values")},
                                            {bf("full_keys"), bf("full_values")}, q, c);
    ASSERT_EQ(logits.shape(), (mx::Shape{1, 1, 262144})) << n;
    ASSERT_EQ(state.shape(), (mx::Shape{1, 1, 128})) << n;
    // The tolerance has to cover bfloat16 arithmetic, whose neighbouring values lie up to 1/128
    // apart in relative terms, measured against a float64 result.
    EXPECT_LT(relative_error(logits, t.at("logits" + s)), 0.03f) << "case " << n;
    EXPECT_LT(relative_error(state, t.at("state" + s)), 0.03f) << "case " << n;
    // The proposal the drafter would make is the reference's.
    EXPECT_EQ(mx::argmax(mx::reshape(logits, {262144})).item<std::uint32_t>(),
              mx::argmax(t.at("logits" + s)).item<std::uint32_t>())
        << n;
  }
}

// An empty result means that no mask was returned, which keeps that case apart from a mask that
// hides nothing.
std::vector<float> mask_values(std::int32_t q, std::int32_t c, std::int32_t rows, bool full) {
  auto m = drafter_attention_mask(q, c, rows, full);
  if (!m) return {};
  mx::array f = mx::astype(mx::reshape(*m, {rows}), mx::float32);
  mx::eval(f);
  // Copies the numbers out, since the pointer is valid only while the evaluated array lives.
  return {f.data<float>(), f.data<float>() + rows};
}

TEST(GemmaDrafterMask, WindowAndLimitRows) {
  // The mask is added to the attention scores: 0 leaves a row as it is, and minus infinity gives
  // it no weight after the softmax.
  const float hidden = -std::numeric_limits<float>::infinity();
  // While the limit is 1024 all 1024 sliding rows may be seen and no mask is needed. At limit 2000
  // the same number of rows hides row 0 and leaves 1023 visible.
  EXPECT_TRUE(mask_values(1023, 1024, 1024, false).empty());
  std::vector<float> m = mask_values(1999, 2000, 1024, false);
  ASSERT_EQ(m.size(), 1024u);
  EXPECT_EQ(m[0], hidden);
  for (int j = 1; j < 1024; ++j) ASSERT_EQ(m[static_cast<std::size_t>(j)], 0.0f) << j;
  // On the full side the limit decides. 500 rows under a limit of 500 need no mask, while a 501st
  // row, index 500, lies past it and is hidden.
  EXPECT_TRUE(mask_values(10, 500, 500, true).empty());
  m = mask_values(10, 500, 501, true);
  ASSERT_EQ(m.size(), 501u);
  EXPECT_EQ(m[500], hidden);
  EXPECT_EQ(m[499], 0.0f);
  // After a two-token step the sliding pair holds one row past the window.
  m = mask_values(2000, 2001, 1025, false);
  ASSERT_EQ(m.size(), 1025u);
  // The extra row sits at the old end, so the visible part starts at row 2 instead of row 1, and
  // again 1023 rows are left up to the end.
  EXPECT_EQ(m[1], hidden);
  EXPECT_EQ(m[2], 0.0f);
  EXPECT_EQ(m[1024], 0.0f);
  auto mask = drafter_attention_mask(1999, 2000, 1024, false);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->dtype(), mx::bfloat16);
  EXPECT_EQ(mask->shape(), (mx::Shape{1, 1, 1, 1024}));
}

// Only invalid_argument is turned into text. Any other exception passes through and fails the
// calling test, so a refusal of a different kind needs its own EXPECT_THROW.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "passed";
}

TEST(GemmaDrafterForward, InputRefusals) {
  auto drafter = tiny_drafter();
  // Builds keys and values of the same shape and type. The sliding pair needs 2 heads of width 64
  // and the full pair 1 head of width 128.
  auto kv = [](int heads, int rows, int dim, mx::Dtype t = mx::bfloat16) {
    return SharedKv{mx::zeros({1, heads, rows, dim}, t), mx::zeros({1, heads, rows, dim}, t)};
  };
  const mx::array x = mx::zeros({1, 1, 256}, mx::bfloat16);
  const SharedKv sliding = kv(2, 10, 64);
  const SharedKv full = kv(1, 10, 128);
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* expected;
  };
  // The valid row shows that the common arguments are accepted, so each refusal comes from the one
  // argument changed. mx::zeros without a type gives float32, which is what the float32 row relies
  // on. The window here is 512, so 1023 sliding rows pass and 1024 do not.
  const std::vector<Row> table = {
      {"valid", [&] { drafter->forward(x, sliding, full, 9, 10); }, "passed"},
      {"backbone-wide input", [&] { drafter->forward(mx::zeros({1, 1, 128}, mx::bfloat16), sliding, full, 9, 10); },
       "Invalid drafter input"},
      {"float32 input", [&] { drafter->forward(mx::zeros({1, 1, 256}), sliding, full, 9, 10); },
       "Invalid drafter input"},
      {"limit 0", [&] { drafter->forward(x, sliding, full, 9, 0); }, "Invalid drafter input"},
      {"query 131072", [&] { drafter->forward(x, sliding, full, 131072, 10); }, "Invalid drafter input"},
      {"sliding rows past window + 511", [&] { drafter->forward(x, kv(2, 1024, 64), full, 9, 10); },
       "Invalid shared drafter KV"},
      {"sliding rows at window + 511", [&] { drafter->forward(x, kv(2, 1023, 64), full, 9, 10); }, "passed"},
      {"float16 full keys", [&] { drafter->forward(x, sliding, kv(1, 10, 128, mx::float16), 9, 10); },
       "Invalid shared drafter KV"},
      {"values of another shape",
       [&] { drafter->forward(x, {sliding.first, mx::zeros({1, 2, 9, 64}, mx::bfloat16)}, full, 9, 10); },
       "Invalid shared drafter KV"},
  };
  for (const Row& row : table) EXPECT_EQ(message_of(row.call), row.expected) << row.name;
}

// A temporary drafter folder: the weights linked (or rewritten), the configuration editable.
class DrafterFolder {
 public:
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for several folders within one process.
  DrafterFolder() : path_(fs::temp_directory_path() / ("quorin-drafter-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter()++))) {
    fs::create_directories(path_);
    // The link avoids copying the weights; tests that need other weights go through
    // rewrite_weights.
    fs::create_symlink(drafter_folder() / "model.safetensors", path_ / "model.safetensors");
    std::ifstream in(drafter_folder() / "config.json");
    config = nlohmann::json::parse(in);
  }
  // remove_all deletes the link itself and does not follow it, so the shared weights stay.
  ~DrafterFolder() { fs::remove_all(path_); }
  // Read as the program reads weights: a sanitized build sees the save come after the read.
  void rewrite_weights(const std::function<void(std::unordered_map<std::string, mx::array>&)>& change) {
    auto tensors = platform::load_weight_file((drafter_folder() / "model.safetensors").string());
    change(tensors);
    // The link must go first, or the save would write through it into the shared weights that
    // other tests read.
    fs::remove(path_ / "model.safetensors");
    mx::save_safetensors((path_ / "model.safetensors").string(), tensors);
  }
  // Writes the current configuration afresh on each call. Padding with spaces makes the file
  // exactly pad_to bytes long and leaves the JSON valid; a pad_to below the text's length changes
  // nothing.
  const fs::path& write(std::size_t pad_to = 0) {
    std::string text = config.dump();
    if (pad_to > text.size()) text.append(pad_to - text.size(), ' ');
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // loader is given the path.
    std::ofstream(path_ / "config.json", std::ios::binary) << text;
    return path_;
  }
  nlohmann::json config;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path path_;
};

std::string load_error(DrafterFolder& folder, std::size_t pad_to = 0) {
  return message_of([&] { GemmaDrafterTestAccess::drafter(folder.write(pad_to), drafter_dims()); });
}

TEST(GemmaDrafterLoad, ConfigurationRefusals) {
  struct Row {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* expected;
  };
  // Most rows change one thing. The row with two changes expects head_dim although sliding_window
  // was set first, so the field reported does not depend on the order of the edits. A whole number
  // written as a float, 128.0, is accepted.
  const std::vector<Row> table = {
      {"model type", [](nlohmann::json& c) { c["model_type"] = "gemma4_unified"; },
       "Unsupported Gemma assistant configuration"},
      {"backbone width", [](nlohmann::json& c) { c["backbone_hidden_size"] = 2560; },
       "Unsupported Gemma assistant configuration"},
      {"quantization bits", [](nlohmann::json& c) { c["quantization"]["bits"] = 8; },
       "Unsupported Gemma assistant configuration"},
      {"layer count", [](nlohmann::json& c) { c["text_config"]["num_hidden_layers"] = 6; },
       "Unsupported Gemma assistant field: num_hidden_layers"},
      {"first key in order", [](nlohmann::json& c) {
         c["text_config"]["sliding_window"] = 1024;
         c["text_config"]["head_dim"] = 128;
       }, "Unsupported Gemma assistant field: head_dim"},
      {"width as a float", [](nlohmann::json& c) { c["text_config"]["hidden_size"] = 128.0; }, "passed"},
      {"soft cap", [](nlohmann::json& c) { c["text_config"]["final_logit_softcapping"] = 30.0; },
       "Unsupported Gemma assistant field: final_logit_softcapping"},
      {"full layer first", [](nlohmann::json& c) {
         c["text_config"]["layer_types"] = {"full_attention", "sliding_attention", "sliding_attention",
                                            "sliding_attention"};
       }, "Unsupported drafter layer order"},
      {"full rotary theta",
       [](nlohmann::json& c) { c["text_config"]["rope_parameters"]["full_attention"]["rope_theta"] = 10000; },
       "Unsupported drafter RoPE"},
  };
  for (const Row& row : table) {
    // A new folder for each row, so that changes do not add up.
    DrafterFolder folder;
    row.change(folder.config);
    EXPECT_EQ(load_error(folder), row.expected) << row.name;
  }
  DrafterFolder missing;
  missing.config["text_config"].erase("final_logit_softcapping");
  // An absent field is a different failure from a wrong value: it surfaces as the JSON library's
  // out_of_range, which message_of would not catch.
  EXPECT_THROW(GemmaDrafterTestAccess::drafter(missing.write(), drafter_dims()), nlohmann::json::out_of_range);
  DrafterFolder exact;
  // The limit itself is still allowed and one byte more is refused. Both files hold the same
  // configuration and differ only in trailing spaces.
  EXPECT_EQ(load_error(exact, kDrafterConfigLimit), "passed");
  DrafterFolder over;
  EXPECT_EQ(load_error(over, kDrafterConfigLimit + 1), "Oversized drafter config");
}

// An unknown name is refused as unexpected. A required tensor that has the wrong shape or is
// absent gets the other message, which names the tensor.
TEST(GemmaDrafterLoad, WeightRefusals) {
  DrafterFolder extra;
  extra.rewrite_weights([](auto& t) { t.insert_or_assign("model.extra", mx::zeros({4}, mx::bfloat16)); });
  EXPECT_EQ(load_error(extra), "Unexpected assistant weights");
  DrafterFolder norm;
  norm.rewrite_weights(
      [](auto& t) { t.insert_or_assign("model.layers.3.self_attn.q_norm.weight", mx::zeros({64}, mx::bfloat16)); });
  EXPECT_EQ(load_error(norm), "Invalid drafter weight: model.layers.3.self_attn.q_norm.weight");
  DrafterFolder missing;
  missing.rewrite_weights([](auto& t) { t.erase("post_projection.biases"); });
  EXPECT_EQ(load_error(missing), "Invalid drafter weight: post_projection.biases");
}

TEST(GemmaDrafterLoad, ResidentWeightsAndPeriods) {
  auto drafter = tiny_drafter();
  EXPECT_EQ(drafter->layers.size(), 4u);
  EXPECT_EQ(drafter->projections.size(), 3u);
  ASSERT_TRUE(drafter->rope_periods);
  // Reading the data without an eval here relies on the loader having evaluated the periods
  // already.
  const float* p = drafter->rope_periods->data<float>();
  EXPECT_FLOAT_EQ(p[0], 1.0f);
  // A position divided by an infinite period gives an angle of 0, so these pairs are not rotated.
  // The finite periods end at index 15 and the infinite ones begin at 16.
  EXPECT_EQ(p[63], std::numeric_limits<float>::infinity());
  EXPECT_LT(p[15], std::numeric_limits<float>::infinity());
  EXPECT_EQ(p[16], std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace quorin
