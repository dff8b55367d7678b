/*
 * Turns a fixture folder's config.json into a dims record, builds models and vocabularies from it,
 * and replays one token sequence under forced kernel settings. Both layouts read their common
 * members through one helper, then add their own key-value head and layer counts. The replay sets
 * two process-wide switches, builds a fresh model under them and evaluates the outputs before the
 * switches go back to false. Its four runs give pairs that callers can compare bit for bit.
 */
#include "tests/brain/gemma/gemma_model_fixture.h"

#include "brain/gemma/gemma_fused_step.h"

#include <mlx/transforms.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace quorin {
namespace {

// Rounds to the nearest bfloat16, ties to even, on the bit pattern: the addend carries into the
// upper half when the lower half is above 0x8000, or equal to it with an odd upper half. At width
// 128, sqrt gives 11.3137, which becomes 11.3125.
float bf16_rounded(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  return std::bit_cast<float>(((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16) << 16);
}

// The members both layouts share.
GemmaDims common_dims(const nlohmann::json& text) {
  GemmaDims d;
  d.hidden = text.at("hidden_size").get<int>();
  d.layers = text.at("num_hidden_layers").get<int>();
  d.heads = text.at("num_attention_heads").get<int>();
  d.head_dim = text.at("head_dim").get<int>();
  d.global_head_dim = text.at("global_head_dim").get<int>();
  d.kv_heads = text.at("num_key_value_heads").get<int>();
  d.intermediate = text.at("intermediate_size").get<int>();
  d.sliding_window = text.at("sliding_window").get<int>();
  // The square root of the width, rounded to bfloat16 (62 at 3840).
  d.embed_scale = bf16_rounded(std::sqrt(static_cast<float>(d.hidden)));
  d.graph_embed_scale = std::sqrt(static_cast<float>(d.hidden));
  return d;
}

}  // namespace

GemmaDims GemmaTestAccess::dims_of(const std::filesystem::path& folder) {
  const nlohmann::json text = read_metadata_json(folder / "config.json").at("text_config");
  GemmaDims d = common_dims(text);
  d.global_kv_heads = text.at("num_global_key_value_heads").get<int>();
  d.e4b_width = false;
  return d;
}

GemmaDims GemmaTestAccess::e4b_dims_of(const std::filesystem::path& folder) {
  const nlohmann::json text = read_metadata_json(folder / "config.json").at("text_config");
  GemmaDims d = common_dims(text);
  // This layout has one key-value head count, so full layers take the same number as sliding ones.
  d.global_kv_heads = d.e4b_kv_heads = d.kv_heads;
  d.per_layer = text.at("hidden_size_per_layer_input").get<int>();
  d.kv_layers = d.layers - text.at("num_kv_shared_layers").get<int>();
  d.e4b_width = true;
  return d;
}

std::unique_ptr<GemmaModel> GemmaTestAccess::model(const std::filesystem::path& folder,
                                                   const std::vector<std::int32_t>& rows, std::int32_t capacity) {
  return model(folder, rows, capacity, dims_of(folder));
}

std::unique_ptr<GemmaModel> GemmaTestAccess::model(const std::filesystem::path& folder,
                                                   const std::vector<std::int32_t>& rows, std::int32_t capacity,
                                                   const GemmaDims& dims) {
  return std::unique_ptr<GemmaModel>(new GemmaModel(folder, rows.data(), rows.size(), capacity, dims));
}

std::unique_ptr<GemmaVocabulary> GemmaTestAccess::vocabulary(const std::filesystem::path& folder,
                                                             const std::vector<std::int32_t>& rows,
                                                             const GemmaDims& dims) {
  return std::unique_ptr<GemmaVocabulary>(new GemmaVocabulary(folder, rows.data(), rows.size(), dims));
}

std::filesystem::path gemma_tiny_folder() { return std::filesystem::path(QUORIN_BINARY_DIR) / "fixtures/gemma_tiny"; }

std::vector<std::pair<mlx::core::array, mlx::core::array>> fused_and_composed_steps(
    const std::function<std::unique_ptr<GemmaModel>()>& make, const std::vector<std::int32_t>& ids) {
  auto run = [&](bool composed, bool portable) {
    // Declared first, so it is destroyed last: the switches are reset after the model is gone, and
    // also when a step throws.
    struct Restore {
      ~Restore() {
        force_composed_steps(false);
        brain::force_portable_product(false);
      }
    } restore;
    force_composed_steps(composed);
    brain::force_portable_product(portable);
    std::vector<mlx::core::array> outs;
    auto model = make();
    model->step(ids.data(), 509, true);
    // Reads ids 509 to 515, so `ids` needs at least 516 entries.
    for (std::size_t i = 509; i < 516; ++i) outs.push_back(model->step(&ids[i], 1, true));
    outs.push_back(model->caches()[0].keys.value());
    outs.push_back(model->caches()[5].values.value());
    // MLX is lazy; without this the work could run after the switches were reset.
    mlx::core::eval(outs);
    return outs;
  };
  std::vector<std::pair<mlx::core::array, mlx::core::array>> pairs;
  // Both instruction-set paths of the kernels, each against itself composed.
  for (bool portable : {false, true}) {
    const std::vector<mlx::core::array> fused = run(false, portable);
    const std::vector<mlx::core::array> composed = run(true, portable);
    // Nine pairs per pass: seven steps, then the two cache arrays.
    for (std::size_t i = 0; i < fused.size(); ++i) pairs.emplace_back(fused[i], composed[i]);
  }
  return pairs;
}

}  // namespace quorin
