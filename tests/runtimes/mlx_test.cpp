// MLX through the project's build: the wheel's headers and library, a 4-bit
// quantized product checked against the writer's NumPy reference, and the
// safetensors loader on a written shard.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace mx = mlx::core;

namespace {

std::string gemma_dir() { return std::string(QUORIN_BINARY_DIR) + "/fixtures/gemma"; }

nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

TEST(MlxRuntime, QuantizedMatmulMatchesNumpyReference) {
  auto [reference, meta] = mx::load_safetensors(gemma_dir() + "/reference.safetensors");
  const std::string projection = meta.at("projection");
  auto [shard, shard_meta] = mx::load_safetensors(gemma_dir() + "/" + meta.at("shard"));
  const mx::array& x = reference.at("x");
  const mx::array& expected = reference.at("y");

  mx::array y = mx::quantized_matmul(x, shard.at(projection + ".weight"), shard.at(projection + ".scales"),
                                     shard.at(projection + ".biases"), true, 64, 4, "affine");
  ASSERT_EQ(y.shape(), expected.shape());
  ASSERT_EQ(y.dtype(), mx::float32);
  float worst = mx::max(mx::abs(y - expected)).item<float>();
  float scale = mx::max(mx::abs(expected)).item<float>();
  EXPECT_LT(worst, 1e-4f * (1.0f + scale));
  // The reference is not trivially small: a wrong nibble order or group layout shows.
  EXPECT_GT(scale, 0.1f);

  // Dequantizing the same codes agrees too; its rows come back in bfloat16, so
  // only to bfloat16 precision.
  mx::array w = mx::dequantize(shard.at(projection + ".weight"), shard.at(projection + ".scales"),
                               shard.at(projection + ".biases"), 64, 4, "affine");
  EXPECT_EQ(w.dtype(), mx::bfloat16);
  mx::array via_dense = mx::matmul(x, mx::transpose(mx::astype(w, mx::float32)));
  EXPECT_LT(mx::max(mx::abs(via_dense - expected)).item<float>(), 2e-2f * (1.0f + scale));
}

TEST(MlxRuntime, LoadSafetensorsReadsEveryIndexedTensorWithItsDtype) {
  nlohmann::json index = read_json(gemma_dir() + "/model.safetensors.index.json");
  nlohmann::json config = read_json(gemma_dir() + "/config.json");
  const int hidden = config.at("text_config").at("hidden_size").get<int>();
  std::map<std::string, std::unordered_map<std::string, mx::array>> shards;
  size_t seen = 0;
  for (const auto& [name, file] : index.at("weight_map").items()) {
    auto it = shards.find(file.get<std::string>());
    if (it == shards.end()) {
      it = shards.emplace(file.get<std::string>(), mx::load_safetensors(gemma_dir() + "/" + file.get<std::string>()).first)
               .first;
    }
    auto tensor = it->second.find(name);
    ASSERT_NE(tensor, it->second.end()) << name;
    const mx::array& a = tensor->second;
    const bool packed = name.ends_with(".weight") && a.dtype() == mx::uint32;
    if (packed) {
      EXPECT_EQ(a.ndim(), 2) << name;
    } else {
      EXPECT_EQ(a.dtype(), mx::bfloat16) << name;
    }
    ++seen;
  }
  EXPECT_EQ(shards.size(), 2u);
  const auto& embed = shards.at(index["weight_map"]["language_model.model.embed_tokens.weight"]);
  EXPECT_EQ(embed.at("language_model.model.embed_tokens.weight").shape(), (mx::Shape{1024, hidden / 8}));
  EXPECT_EQ(embed.at("language_model.model.embed_tokens.scales").shape(), (mx::Shape{1024, hidden / 64}));
  const auto& last = shards.at(index["weight_map"]["language_model.model.norm.weight"]);
  mx::array norm = last.at("language_model.model.norm.weight");
  EXPECT_EQ(norm.shape(), (mx::Shape{hidden}));
  // Norm weights are written near one; reading bfloat16 bits wrongly would not be.
  float mean = mx::mean(mx::astype(norm, mx::float32)).item<float>();
  EXPECT_NEAR(mean, 1.0f, 0.1f);
  EXPECT_GT(seen, 100u);
}

}  // namespace
