// The E4B layers on a small folder of the real layout (42 layers, key-value
// sharing after 24, per-layer inputs) against the float64 NumPy forward of
// tools/gemma/reference_forward.py; the fused single-token step against the
// composed one; the cache-only feed and the prefix cache's prefill on it; the
// per-layer table
// gather; and the loader's refusals.
#include "brain/gemma/gemma_e4b.h"
#include "brain/gemma/gemma_prefix_cache.h"
#include "tests/brain/gemma/engine_fixture.h"
#include "tests/brain/gemma/gemma_variant_fixture.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unordered_map>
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

// Through 42 bfloat16 layers the reference itself sits 0.03 from its float64
// form; two bfloat16 computations stay within twice that, and a wrong key-value
// source or side path lands near 1.
constexpr float kTolerance = 0.06f;

// Holds two independent cases from one file: ids with the states expected after them, one row per
// id, and ple_ids with the table rows they must gather. The scalar initialisers are there because
// mx::array has no default constructor; reference() replaces them all.
struct E4bReference {
  std::vector<std::int32_t> ids;
  mx::array states = mx::array(0.0f);
  std::vector<std::int32_t> ple_ids;
  mx::array ple_rows = mx::array(0.0f);
};

// The function-local static loads the file on the first call and every later test shares the
// result, so it must be treated as read-only. load_safetensors returns the tensors together with
// the file's metadata, and .first keeps the tensors.
const E4bReference& reference() {
  static const E4bReference r = [] {
    auto t = mx::load_safetensors((e4b_folder() / "reference.safetensors").string()).first;
    return E4bReference{ids_of(t.at("ids")), t.at("states"), ids_of(t.at("ple_ids")), t.at("ple_rows")};
  }();
  return r;
}

// Each call builds a model with caches of its own, which lets a test step two of them side by side
// and compare the caches afterwards.
std::unique_ptr<GemmaModel> e4b_model(std::int32_t capacity = 2048) {
  return GemmaTestAccess::model(e4b_folder(), first_rows(64), capacity, e4b_dims());
}

// Takes rows begin to end, with end excluded, from a two-dimensional array. A single row keeps
// both dimensions, so rows(a, 4, 5) has the shape {1, width}.
mx::array rows(const mx::array& a, int begin, int end) { return mx::slice(a, {begin, 0}, {end, a.shape(1)}); }

TEST(GemmaE4BForward, ChunkedPromptMatchesTheReference) {
  const E4bReference& ref = reference();
  auto model = e4b_model();
  ASSERT_NE(model->e4b(), nullptr);
  EXPECT_TRUE(model->blocks().empty());
  // Of the 42 layers only the first 24 own a cache; the later ones read keys and values from
  // these.
  ASSERT_EQ(model->caches().size(), 24u);
  EXPECT_FALSE(model->caches()[0].full);
  EXPECT_TRUE(model->caches()[5].full);
  EXPECT_EQ(model->caches()[0].kv_heads, 2);
  // A sliding cache is as long as the window, 512, although the model was built with a capacity of
  // 2048.
  EXPECT_EQ(model->caches()[0].capacity, 512);
  // The first three ids are the placeholders, which read per-layer row 0.
  mx::array a = model->step(ref.ids.data(), 512, true);
  // The first chunk has filled the sliding caches to exactly 512 rows, so this one must displace
  // old rows while it attends. A fault in the turn would show here and not in the first chunk.
  mx::array b = model->step(ref.ids.data() + 512, ref.ids.size() - 512, true);
  EXPECT_LT(relative_error(a, rows(ref.states, 0, 512)), kTolerance);
  EXPECT_LT(relative_error(b, rows(ref.states, 512, static_cast<int>(ref.ids.size()))), kTolerance);
  // The position counts the tokens fed, not the rows held, so it passes 512 even in the sliding
  // caches.
  for (const GemmaCache& c : model->caches()) EXPECT_EQ(c.position, static_cast<int>(ref.ids.size()));

  // Token by token past the window: single-token steps attend without a mask.
  model->reset();
  std::vector<mx::array> by_token;
  for (std::size_t i = 0; i < 40; ++i) by_token.push_back(model->step(&ref.ids[i], 1, true));
  // The 40 outputs are joined along axis 1 into one row per token, which is compared with the same
  // reference rows that the chunked pass had to match.
  EXPECT_LT(relative_error(mx::concatenate(by_token, 1), rows(ref.states, 0, 40)), kTolerance);
}

// A single-token step runs fused; the composed MLX operations must give the same
// bits, over the sliding window's turn and on the key-value sharing layers.
TEST(GemmaE4BForward, FusedStepsEqualTheComposedOnesBitForBit) {
  const E4bReference& ref = reference();
  // The helper receives a factory instead of a model, so it can build its models itself and no
  // cache state leaks in from this test.
  const auto pairs = fused_and_composed_steps([&] { return e4b_model(); }, ref.ids);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The comparison is exact, without kTolerance. array_equal treats NaN as unequal by default,
    // so a NaN in both outputs at the same place fails as well.
    EXPECT_TRUE(mx::array_equal(pairs[i].first, pairs[i].second).item<bool>()) << "output " << i;
  }
}

TEST(GemmaE4BForward, ImagePrefillAttendsAsAnOrdinaryStep) {
  // The image case is read straight from the file because E4bReference does not keep its tensors.
  auto t = mx::load_safetensors((e4b_folder() / "reference.safetensors").string()).first;
  const std::vector<std::int32_t> ids = ids_of(t.at("image_ids"));
  auto model = e4b_model();
  mx::array out = model->prefill_image(ids.data(), ids.size(), t.at("image"));
  EXPECT_LT(relative_error(out, t.at("image_states")), kTolerance);
  // Each id takes one position, image placeholders included; the image itself adds none beyond
  // them.
  EXPECT_EQ(model->caches()[0].position, static_cast<int>(ids.size()));
}

TEST(GemmaE4BForward, FeedFillsTheCachesAsAFullStepDoes) {
  const E4bReference& ref = reference();
  auto full = e4b_model();
  auto fed = e4b_model();
  // The rounds cover positions 0 to 299 and 300 to 549. The second ends 38 positions past the
  // 512-row window, so the caches are compared once before and once after the sliding ones turn.
  for (int begin : {0, 300}) {
    const std::size_t n = begin == 0 ? 300 : 250;
    full->step(ref.ids.data() + begin, n, true);
    fed->feed(ref.ids.data() + begin, n);
    // Must stop the test on failure, since the loop below indexes both lists with one counter.
    ASSERT_EQ(full->caches().size(), fed->caches().size());
    for (std::size_t i = 0; i < full->caches().size(); ++i) {
      EXPECT_TRUE(same_cache(full->caches()[i], fed->caches()[i])) << "layer " << i << " after " << begin + n;
    }
  }
  // The cache-only step returns the output of layer 23, not of layer 41.
  full->reset();
  fed->reset();
  mx::array out_41 = full->step(ref.ids.data(), 8, false);
  mx::array out_23 = fed->step(ref.ids.data(), 8, false, nullptr, nullptr, true);
  // Equal caches alone would not show that the last argument took effect, because a full step
  // fills them too. Different outputs prove that the short path ended earlier.
  EXPECT_FALSE(same_array(out_41, out_23));
  for (std::size_t i = 0; i < full->caches().size(); ++i) {
    EXPECT_TRUE(same_cache(full->caches()[i], fed->caches()[i])) << "layer " << i;
  }
}

// The prefix cache fills an E4B prefix through the cache-owning layers alone:
// the same caches as full steps over the same ids, and the same logits for the
// turn that continues from the stored snapshot.
TEST(GemmaE4BForward, PrefixPrefillFillsOnlyTheCachesWithTheSameCachesAndLogits) {
  const GemmaTokenizer& tokenizer = engine_testing::tokenizer();
  const std::string text = engine_testing::digits(700);
  const std::vector<std::int32_t> ids = tokenizer.encode(text);
  // Later checks count on one token per digit: 700 tokens split into 512, 187 and a last one.
  ASSERT_EQ(ids.size(), 700u);
  auto cached = e4b_model();
  GemmaPrefixCache cache(*cached, tokenizer, 8);
  cache.prefill("long", text, std::nullopt, false, nullptr, {}, 0);
  // 512 + 187 is 699, so the prefill stops one token short of the text. The last token is left for
  // the step that produces the logits.
  EXPECT_EQ(cache.recipe("long").segments, (std::vector<std::uint64_t>{512, 187}));

  auto full = e4b_model();
  // The comparison model takes its ids in the same chunks as the prefill, so that the caches can
  // be compared exactly: another split may round differently.
  full->step(ids.data(), 512, true);
  full->step(ids.data() + 512, 187, true);
  const std::vector<GemmaCache>& stored = cache.entry("long").snapshot.caches;
  ASSERT_EQ(stored.size(), full->caches().size());
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_TRUE(same_cache(stored[i], full->caches()[i])) << "layer " << i;

  // The stored snapshot is loaded back into the model that made it, and both models then run the
  // 700th token at position 699 as a full step.
  cached->restore(cache.entry("long").snapshot);
  const mx::array ours = cached->last_logits(cached->step(&ids.back(), 1, true));
  const mx::array theirs = full->last_logits(full->step(&ids.back(), 1, true));
  EXPECT_TRUE(same_array(ours, theirs));
}

TEST(GemmaE4BForward, SpeculativeStepsAreRefusedBeforeTheCachesChange) {
  auto model = e4b_model();
  const std::int32_t ids[2] = {5, 6};
  // One token is fed first so that the final check means something: an untouched cache stays at 1,
  // a cleared one would be at 0 and one that took both refused tokens at 3.
  model->feed(ids, 1);
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the
          // type. If nothing is thrown, the outer macro fails.
          model->step_for_mtp(ids, 2, true);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "E4B uses target-only decoding");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_EQ(model->caches()[0].position, 1);
}

TEST(GemmaE4BLayerEmbedding, RowsAreTheDequantizedTableTimesSixteen) {
  const E4bReference& ref = reference();
  auto e4b = GemmaE4B::load(e4b_folder(), e4b_dims());
  // One gathered row holds 64 values for each of the 42 layers, 2688 in all.
  const int width = 42 * 64;
  const int n = static_cast<int>(ref.ple_ids.size());
  mx::array ids(ref.ple_ids.data(), {1, n}, mx::int32);
  mx::array got = quorin_e4b_layer_embedding(ids, *e4b->embed_tokens_per_layer, width);
  ASSERT_EQ(got.shape(), (mx::Shape{1, n, width}));
  EXPECT_EQ(got.dtype(), mx::bfloat16);
  // Widening bfloat16 to float32 loses nothing, so this is an exact comparison although the types
  // differ.
  EXPECT_TRUE(mx::array_equal(mx::astype(mx::reshape(got, {n, width}), mx::float32), ref.ple_rows).item<bool>());
  // The three placeholder ids (rows 1..3 of the case) read row 0; 258882 does not.
  mx::array flat = mx::reshape(got, {n, width});
  // Row 4 of the case serves as the known copy of table row 0, which the three placeholders must
  // repeat.
  for (int placeholder : {1, 2, 3}) EXPECT_TRUE(same_array(rows(flat, placeholder, placeholder + 1), rows(flat, 4, 5)));
  EXPECT_FALSE(same_array(rows(flat, 7, 8), rows(flat, 4, 5)));
  // A narrower gather reads the first values of each row only.
  mx::array narrow = quorin_e4b_layer_embedding(ids, *e4b->embed_tokens_per_layer, 24 * 64);
  // 24 * 64 is 1536, the share of the cache-owning layers, so a pass that ends at layer 23 can
  // gather less and still see the same values.
  EXPECT_TRUE(same_array(mx::reshape(narrow, {n, 24 * 64}), mx::slice(flat, {0, 0}, {n, 24 * 64})));
}

TEST(GemmaE4BLoad, RotaryPeriodsTurnOneQuarterOfTheFullHead) {
  auto e4b = GemmaE4B::load(e4b_folder(), e4b_dims());
  ASSERT_TRUE(e4b->rope_periods.has_value());
  mx::array p = *e4b->rope_periods;
  ASSERT_EQ(p.shape(), mx::Shape{64});
  const float* v = p.data<float>();
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  // Period i is 1e6 to the power 2i/128, so the second one is about 1.241.
  EXPECT_NEAR(v[1], std::pow(1e6, 2.0 / 128.0), 1e-3);
  // An infinite period gives an angle of zero, which leaves that pair of values unturned. Only
  // entries 0 to 15 of the 64 are finite, the quarter in the test's name.
  for (int i = 16; i < 64; ++i) EXPECT_EQ(v[i], std::numeric_limits<float>::infinity()) << i;
  EXPECT_EQ(e4b->layers.size(), 42u);
  // Layers 23 and 24 are the two sides of the border: the last with a key projection of its own
  // and the first without.
  EXPECT_TRUE(e4b->layers[23].k_proj.has_value());
  EXPECT_FALSE(e4b->layers[24].k_proj.has_value());
  EXPECT_EQ(e4b->layers[23].norms.size(), 8u);
  EXPECT_EQ(e4b->layers[30].norms.size(), 7u);
}

// A temporary copy of the folder's metadata with the shards linked in, so a
// case can change the configuration or add tensors without copying weights.
class VariantFolder {
 public:
  // The process id keeps parallel test runs apart, and the counter keeps folders within one
  // process apart.
  VariantFolder() : path_(fs::temp_directory_path() / ("quorin-e4b-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter()++))) {
    fs::create_directories(path_);
    for (const auto& entry : fs::directory_iterator(e4b_folder())) {
      const std::string name = entry.path().filename().string();
      // The index file ends in .json and so is not linked, nor is config.json. This matters
      // because write() opens both for writing, and through a link it would overwrite the shared
      // folder.
      if (name.ends_with(".safetensors")) fs::create_symlink(entry.path(), path_ / name);
    }
    config = read("config.json");
    index = read("model.safetensors.index.json");
  }
  // remove_all deletes the links themselves and does not follow them, so the real shards stay.
  ~VariantFolder() { fs::remove_all(path_); }

  // Adds tensors in a shard of their own under the given full names.
  void add_tensors(const std::unordered_map<std::string, mx::array>& tensors) {
    const std::string shard = "extra-" + std::to_string(extra_++) + ".safetensors";
    mx::save_safetensors((path_ / shard).string(), tensors);
    // A name already in the index is pointed at the new shard, which is how a case replaces a real
    // tensor. The change stays in memory until write().
    for (const auto& [name, a] : tensors) index["weight_map"][name] = shard;
  }
  const fs::path& write() {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before a loader reads them. Calling write() again just rewrites them.
    std::ofstream(path_ / "config.json") << config.dump();
    std::ofstream(path_ / "model.safetensors.index.json") << index.dump();
    return path_;
  }

  nlohmann::json config;
  nlohmann::json index;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  nlohmann::json read(const char* name) {
    std::ifstream in(e4b_folder() / name);
    return nlohmann::json::parse(in);
  }
  fs::path path_;
  int extra_ = 0;
};

// Writes the folder, loads it and turns the outcome into text. Only std::invalid_argument is
// caught; other exceptions, such as those of the JSON library, pass through to the caller.
std::string load_error(VariantFolder& folder) {
  try {
    GemmaE4B::load(folder.write(), e4b_dims());
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "loaded";
}

TEST(GemmaE4BLoad, ConfigurationRefusals) {
  struct Row {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* expected;
  };
  const std::vector<Row> table = {
      {"alphabetically first differing key", [](nlohmann::json& t) {
         t["head_dim"] = 128;
         t["sliding_window"] = 1024;
       }, "Unsupported E4B configuration: head_dim: <config>: it is 128, not 64"},
      {"layer count negative", [](nlohmann::json& t) { t["num_hidden_layers"] = -42; },
       "Unsupported E4B configuration: num_hidden_layers: <config>: it is -42, not 42"},
      {"rotary layout absent passes", [](nlohmann::json& t) { t.erase("rope_traditional"); }, "loaded"},
      {"traditional rotary", [](nlohmann::json& t) { t["rope_traditional"] = true; },
       "Unsupported E4B quantization/vocabulary"},
      {"per-layer vocabulary", [](nlohmann::json& t) { t["vocab_size_per_layer_input"] = 1000; },
       "Unsupported E4B quantization/vocabulary"},
      {"full rotary theta", [](nlohmann::json& t) { t["rope_parameters"]["full_attention"]["rope_theta"] = 10000.0; },
       "Unsupported E4B RoPE"},
      {"41 layer types", [](nlohmann::json& t) { t["layer_types"].erase(t["layer_types"].size() - 1); },
       "Invalid E4B layers"},
      {"layer 5 sliding", [](nlohmann::json& t) { t["layer_types"][5] = "sliding_attention"; },
       "Invalid E4B layer order"},
  };
  for (const Row& row : table) {
    // Every row starts from a fresh folder, so one row's change cannot hide or cause the error of
    // the next.
    VariantFolder folder;
    row.change(folder.config["text_config"]);
    std::string expected = row.expected;
    const std::string error = load_error(folder);
    // The message contains the path of a folder that exists only once the row runs, so the table
    // carries an 8-character marker that is replaced here.
    if (const auto at = expected.find("<config>"); at != std::string::npos) {
      expected.replace(at, 8, (folder.write() / "config.json").string());
    }
    EXPECT_EQ(error, expected) << row.name;
  }
  VariantFolder missing;
  missing.config["text_config"].erase("num_kv_shared_layers");
  // A missing key surfaces as the JSON library's own exception, which load_error does not catch,
  // so this case stands outside the table.
  EXPECT_THROW(GemmaE4B::load(missing.write(), e4b_dims()), nlohmann::json::out_of_range);
  VariantFolder quantization;
  // The quantization block sits at the top level of the configuration, while the table's changes
  // only reach text_config.
  quantization.config["quantization"]["bits"] = 8;
  EXPECT_EQ(load_error(quantization), "Unsupported E4B quantization/vocabulary");
}

TEST(GemmaE4BLoad, TensorRefusals) {
  const std::string p = "language_model.model.layers.";
  auto word = [](int rows, int cols) { return mx::zeros({rows, cols}, mx::uint32); };
  auto half = [](int rows, int cols) { return mx::zeros({rows, cols}, mx::bfloat16); };
  {
    // A shared layer may carry key-value tensors; they are dropped unread.
    VariantFolder folder;
    folder.add_tensors({{p + "30.self_attn.k_proj.weight", word(128, 16)},
                        {p + "30.self_attn.k_proj.scales", half(128, 2)},
                        {p + "30.self_attn.k_proj.biases", half(128, 2)},
                        {p + "30.self_attn.k_norm.weight", mx::zeros({64}, mx::bfloat16)}});
    EXPECT_EQ(load_error(folder), "loaded");
  }
  {
    VariantFolder folder;
    // Layer 30 is a shared layer too, yet only the known key-value names are dropped there; an
    // unknown name is still an error.
    folder.add_tensors({{p + "30.self_attn.extra", mx::zeros({4}, mx::bfloat16)}});
    EXPECT_EQ(load_error(folder), "Unexpected E4B tensor: self_attn.extra");
  }
  {
    VariantFolder folder;
    folder.add_tensors({{p + "3.mlp.extra", mx::zeros({4}, mx::bfloat16)}});
    EXPECT_EQ(load_error(folder), "Unexpected E4B tensor: mlp.extra");
  }
  {
    VariantFolder folder;
    // The name is valid but the length is not: layer 5 is a full layer with heads 128 wide, and 64
    // values do not fit.
    folder.add_tensors({{p + "5.self_attn.q_norm.weight", mx::zeros({64}, mx::bfloat16)}});
    EXPECT_EQ(load_error(folder), "Invalid E4B tensor: self_attn.q_norm.weight");
  }
  {
    VariantFolder folder;
    // Takes the place of the real scales in the index, with float16 where the loader expects
    // bfloat16.
    folder.add_tensors({{p + "2.mlp.up_proj.scales", mx::zeros({256, 2}, mx::float16)}});
    EXPECT_EQ(load_error(folder), "Invalid E4B tensor: mlp.up_proj.scales");
  }
  {
    VariantFolder folder;
    // The shard name contains a directory, and the loader refuses it for that instead of looking
    // for the file.
    folder.index["weight_map"][p + "0.mlp.up_proj.weight"] = "sub/model-00001-of-00002.safetensors";
    EXPECT_EQ(load_error(folder), "Invalid E4B shard");
  }
  {
    VariantFolder folder;
    // The shard exists, but it holds no tensor of this name.
    folder.index["weight_map"]["language_model.model.ghost"] = "model-00001-of-00002.safetensors";
    EXPECT_EQ(load_error(folder), "Missing E4B tensor");
  }
}

}  // namespace
}  // namespace quorin
