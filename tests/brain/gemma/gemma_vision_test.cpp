// The two vision encoders against the NumPy reference of tools/gemma/
// reference_vision.py (the unified embedder at its real widths, the E4B tower
// at small ones), the position and buffer checks, and the loaders' refusals on
// folders edited from the fixtures.
#include "brain/gemma/gemma_vision.h"
#include "tests/brain/gemma/vision_fixture.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quorin {

namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using json = nlohmann::json;

using vision_fixture::e4b_folder;
using vision_fixture::small_tower;
using vision_fixture::unified_folder;

// Loaded on the first call and kept for the whole run, so the tests share one set of weights. Goes
// through the public constructor, which takes no dims.
const GemmaVision& unified() {
  static const GemmaVision v(unified_folder().string());
  return v;
}

// Built once like unified(), but through the test access, because the dims of the small tower have
// to be passed in.
const GemmaVision& tower() {
  static const std::unique_ptr<GemmaVision> v = GemmaVisionTestAccess::build(e4b_folder(), small_tower());
  return *v;
}

// One reference input with its expected output. The arrays have no default constructor, so a Case
// has to be built with all three at once.
struct Case {
  mx::array pixels, positions, expected;
};

// Each reference file is read once per path and stays loaded. Tensors are found by a prefixed
// name, so k = 1 reads "case1.pixels", "case1.positions" and "case1.expected"; a name absent from
// the file throws from at().
Case reference_case(const fs::path& folder, int k) {
  static std::map<std::string, std::unordered_map<std::string, mx::array>> loaded;
  const std::string path = (folder / "vision_reference.safetensors").string();
  if (!loaded.count(path)) loaded.emplace(path, mx::load_safetensors(path).first);
  auto& t = loaded.at(path);
  const std::string p = "case" + std::to_string(k) + ".";
  return Case{t.at(p + "pixels"), t.at(p + "positions"), t.at(p + "expected")};
}

// Largest deviation from the reference, as a fraction of the reference's largest value.
double relative_error(const mx::array& got, const mx::array& want) {
  // Both sides go to float32 first, so the subtraction adds no bfloat16 rounding of its own.
  // Callers assert equal shapes beforehand, since g - w would otherwise broadcast and could hide a
  // mismatch.
  const mx::array g = mx::astype(got, mx::float32);
  const mx::array w = mx::astype(want, mx::float32);
  const mx::array diff = mx::max(mx::abs(g - w));
  const mx::array scale = mx::max(mx::abs(w));
  mx::eval({diff, scale});
  // With a worst deviation of 0.004 and a largest reference value of 4 the result is 0.001. The
  // scale is one number for the whole array, so small elements are not held to their own relative
  // precision.
  return diff.item<float>() / scale.item<float>();
}

TEST(GemmaVisionReference, UnifiedEmbedderAtRealWidths) {
  EXPECT_FALSE(unified().is_e4b());
  EXPECT_EQ(unified().tensors().size(), 14u);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const Case c = reference_case(unified_folder(), k);
    const mx::array out = unified().encode(c.pixels, c.positions);
    ASSERT_EQ(out.shape(), c.expected.shape());
    EXPECT_LT(relative_error(out, c.expected), 2e-3);
  }
  // The 19 x 14 grid: 266 soft tokens, each 3,840 wide.
  EXPECT_EQ(reference_case(unified_folder(), 0).expected.shape(), (mx::Shape{266, 3840}));
}

TEST(GemmaVisionReference, E4BTowerAtSmallWidths) {
  EXPECT_TRUE(tower().is_e4b());
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const Case c = reference_case(e4b_folder(), k);
    const mx::array out = tower().encode(c.pixels, c.positions);
    ASSERT_EQ(out.shape(), c.expected.shape());
    EXPECT_EQ(out.dtype(), mx::bfloat16);
    // The bound is looser than the unified one. A bfloat16 value has 8 significant bits, so a
    // single rounding can already move it by almost 0.4 percent, which is more than 2e-3.
    EXPECT_LT(relative_error(out, c.expected), 3e-2);
  }
  // One cell at (0, 0) gives one soft token; the grid corner (279, 279) is accepted.
  EXPECT_EQ(reference_case(e4b_folder(), 0).expected.shape(), (mx::Shape{1, 128}));
}

// ---- Position and buffer checks ----

std::vector<std::int32_t> filled(int count) {
  // 280 slots of an (x, y) pair each, with -1 in both halves marking an empty slot. Cells are laid
  // 16 to a row from slot 0, so slot 17 gets (1, 1). The count must not exceed 280.
  std::vector<std::int32_t> p(560, -1);
  for (int i = 0; i < count; ++i) {
    p[2 * i] = i % 16;
    p[2 * i + 1] = i / 16;
  }
  return p;
}

// The array constructor copies the numbers, so a temporary vector may be passed in even though MLX
// evaluates later.
mx::array positions_array(const std::vector<std::int32_t>& p) { return mx::array(p.data(), {1, 280, 2}, mx::int32); }

mx::array grey_pixels() { return mx::full({1, 280, 6912}, 0.5f, mx::float32); }

// An empty result means that nothing was thrown, which is how the tables below spell "accepted".
// Only exceptions derived from std::exception are turned into text; others reach the test
// framework.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One edit with the outcome expected from each encoder, since the two use different messages and
// different coordinate limits.
struct PositionRow {
  const char* name;
  std::function<void(std::vector<std::int32_t>&)> edit;
  const char* unified_error;  // "" when accepted
  const char* e4b_error;
};

TEST(GemmaVisionPositions, Table) {
  // Slot s occupies p[2s] and p[2s + 1], so p[10] and p[11] are slot 5, and p[4] and p[5] are slot
  // 2. The edits at 279, 280, 1119 and 1120 sit on both sides of the limits: E4B accepts
  // coordinates below 280, the unified embedder below 1120.
  const PositionRow rows[] = {
      {"ten cells", [](auto&) {}, "", ""},
      {"hole before a filled slot", [](auto& p) { p[10] = -1, p[11] = -1; }, "Invalid image positions",
       "Invalid E4B image positions"},
      {"slot 5 empty, slot 6 at (0, 1)",
       [](auto& p) {
         // Starts over with slots 0 to 4 filled, then fills slot 6, leaving slot 5 as a gap. The
         // cell itself is in range, so the gap is what gets refused.
         p = filled(5);
         p[12] = 0, p[13] = 1;
       },
       "Invalid image positions", "Invalid E4B image positions"},
      {"x empty, y not", [](auto& p) { p[4] = -1, p[5] = 3; }, "Invalid image positions",
       "Invalid E4B image positions"},
      {"x below -1", [](auto& p) { p[4] = -2; }, "Invalid image positions", "Invalid E4B image positions"},
      {"y empty, x not", [](auto& p) { p[5] = -1; }, "Invalid image positions", "Invalid E4B image positions"},
      {"x at 279", [](auto& p) { p[0] = 279, p[1] = 279; }, "", ""},
      {"x at 280", [](auto& p) { p[0] = 280; }, "", "Invalid E4B image positions"},
      {"x at 1119", [](auto& p) { p[0] = 1119, p[1] = 1119; }, "", "Invalid E4B image positions"},
      {"x at 1120", [](auto& p) { p[0] = 1120; }, "Invalid image positions", "Invalid E4B image positions"},
      {"every slot empty", [](auto& p) { p = filled(0); }, "Image has no valid patches", "Empty E4B image"},
  };
  for (const PositionRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh list of ten cells for every row, so no edit carries over into the next one.
    std::vector<std::int32_t> p = filled(10);
    row.edit(p);
    EXPECT_EQ(error_of([&] { unified().encode(grey_pixels(), positions_array(p)); }), row.unified_error);
    EXPECT_EQ(error_of([&] { tower().encode(grey_pixels(), positions_array(p)); }), row.e4b_error);
  }
}

// 266 cells make 16 full rows of 16 and 10 cells in a last row. The output has one row per filled
// slot, and the 14 empty slots add none.
TEST(GemmaVisionPositions, FullPictureOf266Cells) {
  const mx::array out = unified().encode(grey_pixels(), positions_array(filled(266)));
  EXPECT_EQ(out.shape(), (mx::Shape{266, 3840}));
}

TEST(GemmaVisionBuffers, WrongTypesAndShapesAreRefused) {
  // Three valid cells, so each row below differs from an acceptable input in one buffer only.
  const mx::array good = positions_array(filled(3));
  const struct {
    const char* name;
    mx::array pixels;
    mx::array positions;
  } rows[] = {
      {"bfloat16 pixels", mx::astype(grey_pixels(), mx::bfloat16), good},
      {"279 cells", mx::full({1, 279, 6912}, 0.5f, mx::float32), good},
      {"float positions", grey_pixels(), mx::astype(good, mx::float32)},
      {"positions of 279 cells", grey_pixels(), mx::full({1, 279, 2}, 0, mx::int32)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of([&] { unified().encode(row.pixels, row.positions); }), "Invalid unified image buffers");
    EXPECT_EQ(error_of([&] { tower().encode(row.pixels, row.positions); }), "Invalid E4B image input");
  }
}

// ---- Loader refusals on edited copies of the fixture folders ----

struct EditedFolder {
  explicit EditedFolder(const fs::path& from) {
    std::string pattern = (fs::temp_directory_path() / "quorin-vision-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer. On failure the constructor throws before anything exists to remove.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    path = pattern;
    std::ifstream c(from / "config.json");
    config = json::parse(c);
    std::ifstream i(from / "model.safetensors.index.json");
    index = json::parse(i);
    // The weights are linked, not copied; edits touch only the two JSON documents held in memory.
    fs::create_symlink(from / "model-vision.safetensors", path / "model-vision.safetensors");
  }
  // remove_all deletes the link and not its target, so the fixture's shard survives. The folder
  // belongs to this object, so pass it by reference: a copy's destructor would delete the folder
  // under the original.
  ~EditedFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Must run after the edits, which stay in memory until then. A null config writes no config.json
  // at all. Each stream is a temporary that closes at the end of its statement, so the files are
  // complete on return.
  fs::path write() const {
    if (!config.is_null()) std::ofstream(path / "config.json") << config.dump();
    std::ofstream(path / "model.safetensors.index.json") << index.dump();
    return path;
  }
  fs::path path;
  json config, index;
};

// A shard of its own holding one tensor, listed in the index under `name`.
void extra_shard(EditedFolder& f, const std::string& name, const mx::array& a, const std::string& shard) {
  // The shard is written at once, but the index entry waits for write(). A name already in the
  // index is redirected to the new shard.
  mx::save_safetensors((f.path / shard).string(), {{name, a}});
  f.index["weight_map"][name] = shard;
}

// A missing file reads as no input at all: the JSON library's own parse error.
constexpr const char* kNoConfigError =
    "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
    "unexpected end of input; expected '[', '{', or a literal";

// The flag picks both the source folder and the dims; an empty error means the folder must load.
struct LoaderRow {
  const char* name;
  bool e4b;
  std::function<void(EditedFolder&)> edit;
  const char* error;
};

TEST(GemmaVisionLoader, Refusals) {
  const LoaderRow rows[] = {
      {"unified as loaded", false, [](EditedFolder&) {}, ""},
      {"width 3840 but another model type", false,
       [](EditedFolder& f) { f.config["model_type"] = "gemma4"; }, "Unsupported unified vision configuration"},
      {"another model type without vision settings", false,
       [](EditedFolder& f) {
         f.config["model_type"] = "gemma3";
         f.config.erase("vision_config");
       },
       "Unsupported unified vision configuration"},
      {"no config.json", false, [](EditedFolder& f) { f.config = nullptr; },
       kNoConfigError},
      {"E4B without config.json", true, [](EditedFolder& f) { f.config = nullptr; },
       kNoConfigError},
      {"patch size as a string", false,
       [](EditedFolder& f) { f.config["vision_config"]["model_patch_size"] = "48"; },
       "Unsupported unified vision configuration"},
      {"patch size 48.0 matches", false,
       [](EditedFolder& f) { f.config["vision_config"]["model_patch_size"] = 48.0; }, ""},
      {"unified shard with a folder", false,
       [](EditedFolder& f) { f.index["weight_map"]["vision_embedder.patch_ln1.bias"] = "sub/model-vision.safetensors"; },
       "Invalid vision shard"},
      {"position table of two axes", false,
       [](EditedFolder& f) {
         // Redirects an existing entry, so the loader meets this two-axis table instead of the one
         // in the linked shard.
         extra_shard(f, "vision_embedder.pos_embedding", mx::zeros({1120, 3840}, mx::bfloat16), "pos.safetensors");
       },
       "Invalid vision tensor"},
      {"unified tensor missing from its shard", false,
       [](EditedFolder& f) {
         // The shard is a valid file that holds only "other". Pointing pos_norm.bias at it makes
         // the file open and the lookup by name fail, with the standard library's own message.
         extra_shard(f, "other", mx::zeros({2}, mx::bfloat16), "other.safetensors");
         f.index["weight_map"]["vision_embedder.pos_norm.bias"] = "other.safetensors";
       },
       "unordered_map::at: key not found"},
      {"width 2560 takes the E4B path and never reads the unified tensors", false,
       [](EditedFolder& f) { f.config["text_config"]["hidden_size"] = 2560; },
       "[json.exception.out_of_range.403] key 'hidden_size' not found"},
      {"E4B as loaded", true, [](EditedFolder&) {}, ""},
      {"E4B with 4 key-value heads", true,
       [](EditedFolder& f) { f.config["vision_config"]["num_key_value_heads"] = 4; },
       "Unsupported E4B vision configuration"},
      {"E4B width as 128.0", true, [](EditedFolder& f) { f.config["vision_config"]["hidden_size"] = 128.0; }, ""},
      {"E4B rotary base 10000", true,
       [](EditedFolder& f) { f.config["vision_config"]["rope_parameters"]["rope_theta"] = 10000.0; },
       "Unsupported E4B vision configuration"},
      {"E4B tensor listed in a shard without it", true,
       [](EditedFolder& f) {
         // The same trick with a name the fixture need not know: every listed vision_tower entry
         // must be present in its shard. Here the loader reports its own message.
         extra_shard(f, "other", mx::zeros({2}, mx::bfloat16), "other.safetensors");
         f.index["weight_map"]["vision_tower.extra.weight"] = "other.safetensors";
       },
       "Missing E4B vision weight"},
      {"E4B shard with a folder", true,
       [](EditedFolder& f) {
         f.index["weight_map"]["embed_vision.embedding_projection.scales"] = "../model-vision.safetensors";
       },
       "Invalid E4B vision shard"},
  };
  for (const LoaderRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one row and is removed at the end of the iteration, after the model built from it
    // has been dropped inside the lambda.
    EditedFolder f(row.e4b ? e4b_folder() : unified_folder());
    row.edit(f);
    const fs::path folder = f.write();
    const GemmaVisionDims dims = row.e4b ? small_tower() : GemmaVisionDims{};
    EXPECT_EQ(error_of([&] { GemmaVisionTestAccess::build(folder, dims); }), row.error);
  }
}

TEST(GemmaVisionLoader, MissingTowerTensorFailsAtEncode) {
  // A separate load, so erasing from it leaves the shared tower() intact. The weights are a plain
  // map that encoding searches by name, so a gap shows up only there. Were the erased name
  // misspelled, encoding would succeed and the expected message would be missing.
  E4BVisionWeights weights = load_e4b_vision_weights(e4b_folder(), small_tower());
  weights.erase("vision_tower.encoder.layers.1.mlp.up_proj.output_max");
  const Case c = reference_case(e4b_folder(), 0);
  EXPECT_EQ(error_of([&] { encode_e4b_image(weights, c.pixels, c.positions, 2); }),
            "unordered_map::at: key not found");
}

}  // namespace
}  // namespace quorin
