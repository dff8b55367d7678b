// The Gemma forward pass on a small model with random 4-bit weights under the
// real tensor names, against the float64 NumPy forward of
// tools/gemma/reference_forward.py: chunked and token-by-token prompts, the fused
// single-token step against the composed one, the image prefill, snapshots, and the
// loader's refusals.
#include "tests/brain/gemma/gemma_model_fixture.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorin {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;

// The ids 0 to n-1, so that allowed column i is also token i. The logit test relies on this when
// it compares against a plain slice of the full head.
std::vector<std::int32_t> first_rows(int n) {
  std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
  std::iota(rows.begin(), rows.end(), 0);
  return rows;
}

// The arrays start as scalar placeholders because mx::array has no default constructor. The image
// run is half-open: placeholders stand at positions image_start to image_end - 1, one for each row
// of `image`.
struct Reference {
  std::vector<std::int32_t> ids;
  mx::array states = mx::array(0.0f);
  std::vector<std::int32_t> image_ids;
  mx::array image = mx::array(0.0f);
  mx::array image_states = mx::array(0.0f);
  int image_start = 0;
  int image_end = 0;
};

// Flattens the array into a vector. The evaluation must come before data(), since a lazy array has
// no buffer to read until then.
std::vector<std::int32_t> ids_of(const mx::array& a) {
  mx::array c = mx::astype(a, mx::int32);
  mx::eval(c);
  return {c.data<std::int32_t>(), c.data<std::int32_t>() + c.size()};
}

// Loaded on first use and then shared by the tests of this process, so they must treat it as
// read-only. Safetensors metadata holds strings only, which is why the run's bounds go through
// stoi.
const Reference& reference() {
  static const Reference r = [] {
    auto [t, meta] = mx::load_safetensors((gemma_tiny_folder() / "reference.safetensors").string());
    Reference out;
    out.ids = ids_of(t.at("ids"));
    out.states = t.at("states");
    out.image_ids = ids_of(t.at("image_ids"));
    out.image = t.at("image");
    out.image_states = t.at("image_states");
    out.image_start = std::stoi(meta.at("image_start"));
    out.image_end = std::stoi(meta.at("image_end"));
    return out;
  }();
  return r;
}

// Root-mean-square difference relative to the reference's own size; bfloat16
// activations through six layers stay within a few hundredths of it.
float relative_error(const mx::array& got, const mx::array& want) {
  // The reshape throws when the element counts differ. Without it a {1, 1, 128} output would
  // broadcast against {512, 128} and be compared as if it had all the rows.
  mx::array g = mx::astype(mx::reshape(got, want.shape()), mx::float32);
  mx::array diff = mx::subtract(g, want);
  const float error = std::sqrt(mx::mean(mx::multiply(diff, diff)).item<float>());
  const float size = std::sqrt(mx::mean(mx::multiply(want, want)).item<float>());
  return error / size;
}

// Rows begin to end - 1 of a two-dimensional array, with all its columns.
mx::array rows(const mx::array& a, int begin, int end) {
  return mx::slice(a, {begin, 0}, {end, a.shape(1)});
}

// A bound on the relative error: where the reference has a root-mean-square size of 2.0, the
// difference must stay below 0.05.
constexpr float kTolerance = 0.025f;

TEST(GemmaModelForward, ChunkedAndTokenByTokenPromptsMatchTheReference) {
  const Reference& ref = reference();
  ASSERT_EQ(ref.ids.size(), 700u);
  auto model = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 1024);

  // 512 tokens is the longest prompt a single step takes, so 700 ids need two calls. The second
  // chunk starts with the 512-token window already full, which makes it the one that tests
  // eviction from the sliding layers.
  mx::array a = model->step(ref.ids.data(), 512, true);
  mx::array b = model->step(ref.ids.data() + 512, 188, true);
  ASSERT_EQ(b.shape(), (mx::Shape{1, 188, 128}));
  EXPECT_LT(relative_error(a, rows(ref.states, 0, 512)), kTolerance);
  EXPECT_LT(relative_error(b, rows(ref.states, 512, 700)), kTolerance);
  // The position counts the tokens fed, not the rows kept, so sliding layers report 700 as well
  // although their window is 512.
  for (const GemmaCache& c : model->caches()) EXPECT_EQ(c.position, 700);

  // The second feeding must start again at position 0; otherwise 700 more tokens would also run
  // past the capacity of 1024.
  model->reset();
  std::vector<mx::array> singles;
  for (std::size_t i = 0; i < ref.ids.size(); ++i) {
    // Drops the batch axis, so that joining along axis 0 gives {700, 128}, the layout of the
    // reference states.
    singles.push_back(mx::reshape(model->step(&ref.ids[i], 1, true), {1, 128}));
  }
  mx::array by_token = mx::concatenate(singles, 0);
  EXPECT_LT(relative_error(by_token, ref.states), kTolerance);
  // The two feedings agree with each other more closely than either with the reference.
  mx::array chunked = mx::concatenate({mx::reshape(a, {512, 128}), mx::reshape(b, {188, 128})}, 0);
  EXPECT_LT(relative_error(by_token, mx::astype(chunked, mx::float32)), kTolerance);
}

// A single-token step runs fused; the composed MLX operations must give the same
// bits, over the sliding window's turn and on the full layer, whose value is its key.
TEST(GemmaModelForward, FusedStepsEqualTheComposedOnesBitForBit) {
  const Reference& ref = reference();
  // The factory builds a new model for each of the four runs, so no cache carries over between
  // them.
  const auto pairs = fused_and_composed_steps(
      [&] { return GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 1024); }, ref.ids);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Outputs 0 to 8 come from the vector paths and 9 to 17 from the portable loops. In each group
    // the first seven are steps, then come the keys of cache 0 and the values of cache 5: a
    // failure at output 16 is the keys of cache 0 on the portable loops.
    EXPECT_TRUE(mx::array_equal(pairs[i].first, pairs[i].second).item<bool>()) << "output " << i;
  }
}

TEST(GemmaModelForward, ImagePrefillIsBidirectionalInsideTheRunOnly) {
  const Reference& ref = reference();
  auto model = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 1024);
  const auto& ids = ref.image_ids;
  mx::array out = model->prefill_image(ids.data(), ids.size(), ref.image);
  EXPECT_LT(relative_error(out, ref.image_states), kTolerance);
  for (const GemmaCache& c : model->caches()) EXPECT_EQ(c.position, static_cast<int>(ids.size()));

  // Another picture changes nothing before the run, and the run's first row
  // already sees its last one.
  model->reset();
  mx::array other = mx::multiply(ref.image, mx::array(-1.0f));
  mx::array changed = mx::astype(model->prefill_image(ids.data(), ids.size(), other), mx::float32);
  mx::array before = mx::astype(out, mx::float32);
  const int c = ref.image_start;
  // Largest absolute change over the output rows begin to end - 1. Both arrays were cast to
  // float32 first, so item<float>() matches their type.
  auto row_diff = [&](int begin, int end) {
    return mx::max(mx::abs(mx::subtract(mx::slice(changed, {0, begin, 0}, {1, end, 128}),
                                        mx::slice(before, {0, begin, 0}, {1, end, 128}))))
        .item<float>();
  };
  // Exact equality is right here: rows before the run attend only to earlier tokens, so the
  // picture is no input to them and the same arithmetic gives the same bits.
  EXPECT_EQ(row_diff(0, c), 0.0f);
  model->reset();
  // Zeroes just the last row of the picture, whose index counts from the start of the run: for a
  // run with start 10 and end 30 that is row 19. Under causal attention the output at the run's
  // first position could not notice this, so any change there proves that it looks ahead.
  mx::array last_only = mx::slice_update(ref.image, mx::zeros({1, 128}), mx::Shape{ref.image_end - c - 1, 0},
                                         mx::Shape{ref.image_end - c, 128});
  mx::array with_last = mx::astype(model->prefill_image(ids.data(), ids.size(), last_only), mx::float32);
  EXPECT_GT(mx::max(mx::abs(mx::subtract(mx::slice(with_last, {0, c, 0}, {1, c + 1, 128}),
                                         mx::slice(before, {0, c, 0}, {1, c + 1, 128}))))
                .item<float>(),
            0.0f);

  // Refusals, each before any cache changes.
  struct Row {
    const char* name;
    std::vector<std::int32_t> ids;
    mx::array image;
    const char* error;
  };
  // Replacing the fourth placeholder splits the run in two and also leaves one placeholder too
  // few. The expected message shows that the split is reported ahead of the count.
  std::vector<std::int32_t> gap = ids;
  gap[static_cast<std::size_t>(c + 3)] = 7;
  // Replacing the first placeholder keeps the run in one piece but one shorter than the picture,
  // so here the count is what fails.
  std::vector<std::int32_t> short_run = ids;
  short_run[static_cast<std::size_t>(c)] = 7;
  std::vector<std::int32_t> none(ids.size(), 5);
  const int n = ref.image_end - c;
  // An image prefill needs empty caches. Without this reset the rows below could be refused for
  // the earlier prefill instead of for their own defect.
  model->reset();
  // The last three rows are refused for the picture itself. The 281-row picture does not match the
  // placeholder count either, yet it gets the input message, so the type and shape checks come
  // first.
  const Row bad[] = {
      {"gap in the run", gap, ref.image, "Multiple image spans unsupported"},
      {"run one short", short_run, ref.image, "Image placeholder count mismatch"},
      {"no placeholder", none, ref.image, "Image placeholder count mismatch"},
      {"float16 picture", ids, mx::astype(ref.image, mx::float16), "Invalid image prefill input"},
      {"wrong width", ids, mx::zeros({n, 64}), "Invalid image prefill input"},
      {"281 rows", ids, mx::zeros({281, 128}), "Invalid image prefill input"},
  };
  for (const Row& row : bad) {
    try {
      model->prefill_image(row.ids.data(), row.ids.size(), row.image);
      ADD_FAILURE() << row.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
  // One cached token is enough for a refusal of input that was accepted above, because the image
  // prompt has to start at position 0.
  std::int32_t one = 3;
  model->step(&one, 1, true);
  EXPECT_THROW(model->prefill_image(ids.data(), ids.size(), ref.image), std::invalid_argument);
}

// Two absent arrays count as equal, an absent and a present one do not. Testing the shape first
// means that only arrays of equal shape reach the element comparison.
bool same_array(const std::optional<mx::array>& a, const std::optional<mx::array>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->shape() == b->shape() && mx::array_equal(*a, *b).item<bool>();
}

TEST(GemmaModelState, SnapshotStepRestoreGivesIdenticalCaches) {
  auto model = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 1024);
  const Reference& ref = reference();
  model->step(ref.ids.data(), 100, true);
  GemmaModel::Snapshot s = model->snapshot();
  const std::vector<GemmaCache> before = model->caches();
  model->step(ref.ids.data() + 100, 40, true);
  // The second round restores the same snapshot after a restore and 40 further tokens, so it fails
  // if restoring uses the snapshot up or if later steps write into it.
  for (int round = 0; round < 2; ++round) {
    model->restore(s);
    ASSERT_EQ(model->caches().size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      const GemmaCache& c = model->caches()[i];
      EXPECT_EQ(c.position, 100);
      EXPECT_EQ(c.write, before[i].write);
      EXPECT_TRUE(same_array(c.keys, before[i].keys)) << i;
      EXPECT_TRUE(same_array(c.values, before[i].values)) << i;
    }
    model->step(ref.ids.data() + 100, 40, true);
  }
  // Built from the same folder with the same arguments, so every shape would fit. The refusal
  // therefore depends on which model object took the snapshot, not on its layout.
  auto other = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 1024);
  try {
    other->restore(s);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Gemma snapshot belongs to another model");
  }
  EXPECT_EQ(other->caches()[0].position, 0);
}

TEST(GemmaModelState, StepRefusalsAndTheClearingOfFailedSteps) {
  auto model = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 20);
  // 513 ids are one more than a step accepts; the same vector also supplies the shorter prompts
  // below.
  std::vector<std::int32_t> ids(513, 3);
  EXPECT_THROW(model->step(ids.data(), 0, true), std::invalid_argument);
  EXPECT_THROW(model->step(ids.data(), 513, true), std::invalid_argument);
  model->step(ids.data(), 19, true);
  // Ids run from 0 to 262143, so this is the first one out of range. The position must still be 19
  // afterwards, which shows that the ids are checked before the caches advance.
  std::int32_t bad = 262144;
  EXPECT_THROW(model->step(&bad, 1, true), std::invalid_argument);
  EXPECT_EQ(model->caches()[0].position, 19);
  try {
    // With capacity 20 and 19 tokens held, two more would make 21 and are refused as a whole, not
    // cut to one. The single token further down fills the last place exactly.
    model->step(ids.data(), 2, true);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Gemma cache capacity/position exceeded");
  }
  EXPECT_EQ(model->caches()[5].position, 19);
  model->step(ids.data(), 1, true);
  EXPECT_EQ(model->caches()[5].position, 20);

  // A layer that fails mid-step leaves every cache empty.
  model->reset();
  model->step(ids.data(), 4, true);
  GemmaModel::Snapshot s = model->snapshot();
  s.caches[3].position = 2;  // desynchronised on purpose
  model->restore(s);
  EXPECT_THROW(model->step(ids.data(), 1, true), std::logic_error);
  EXPECT_EQ(model->caches()[0].position, 4);

  // Speculative steps: hand-off shapes, acceptance and rollback.
  model->reset();
  model->step(ids.data(), 5, true);
  // Position 7 is the 5 prompt tokens plus these 2.
  GemmaModel::MtpHandoff h = model->step_for_mtp(ids.data(), 2, false);
  EXPECT_EQ(h.states.shape(), (mx::Shape{1, 2, 128}));
  EXPECT_EQ(h.position, 7);
  // The second argument counts the tokens accepted after the first one, which is always kept. From
  // the hand-off at 7 covering two tokens, accepting 1 keeps everything, accepting 0 drops one
  // token and gives 6, and 2 is refused because just one token follows the first.
  GemmaModel::MtpHandoff kept = accept_mtp_handoff(h, 1);
  EXPECT_EQ(kept.position, 7);
  EXPECT_EQ(kept.full_keys.shape(2), h.full_keys.shape(2));
  GemmaModel::MtpHandoff cut = accept_mtp_handoff(h, 0);
  EXPECT_EQ(cut.position, 6);
  // Axis 2 of the keys is the sequence axis, so the cut removes one entry there.
  EXPECT_EQ(cut.sliding_keys.shape(2), h.sliding_keys.shape(2) - 1);
  EXPECT_THROW(accept_mtp_handoff(h, 2), std::invalid_argument);
  EXPECT_EQ(model->verify_logits(h.states).shape(), (mx::Shape{2, 262144}));
  // Does to the model's own caches what accepting 0 did to the hand-off: of the 2 tokens fed the
  // first stays, and 7 becomes 6. A step can be rolled back once, hence the refusal of the
  // repeated call.
  model->rollback(0, 2);
  for (const GemmaCache& c : model->caches()) EXPECT_EQ(c.position, 6);
  EXPECT_THROW(model->rollback(0, 2), std::invalid_argument);
  mx::array hidden = model->step(ids.data(), 1, false);
  mx::array draft = model->draft_input(9, hidden);
  // The 256 columns are the token's embedding followed by the hidden state, 128 each. The slice
  // below checks that the embedding comes first and equals what the vocabulary returns, bit for
  // bit.
  EXPECT_EQ(draft.shape(), (mx::Shape{1, 1, 256}));
  std::int32_t nine = 9;
  mx::array e = mx::reshape(model->vocabulary().embed(&nine, 1, EmbeddingPath::automatic), {1, 1, 128});
  EXPECT_TRUE(mx::array_equal(mx::slice(draft, {0, 0, 0}, {1, 1, 128}), e).item<bool>());
  // Two state rows are refused: a draft input pairs one token with one state.
  EXPECT_THROW(model->draft_input(9, mx::zeros({1, 2, 128}, mx::bfloat16)), std::invalid_argument);
  EXPECT_THROW(model->rollback(0, 2), std::invalid_argument);  // the last step had one token
}

TEST(GemmaModelState, LogitHeadsOfTheLastRow) {
  auto model = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 1024);
  std::vector<std::int32_t> ids(512, 11);
  mx::array h = model->step(ids.data(), 512, true);
  mx::array row = model->last_logits(h);
  EXPECT_EQ(row.shape(), (mx::Shape{1, 64}));
  mx::array full = model->full_logits(h);
  EXPECT_EQ(full.shape(), (mx::Shape{1, 262144}));
  // The row head is the full head at the allowed columns.
  mx::array picked = mx::slice(full, {0, 0}, {1, 64});
  // Allows 0.01 plus one percent of the full head's value, so a logit of 10 may differ by 0.11.
  EXPECT_TRUE(mx::allclose(mx::astype(row, mx::float32), mx::astype(picked, mx::float32), 1e-2, 1e-2).item<bool>());
  const char* bad = "Invalid Gemma hidden states";
  // One defect each: a row more than a step can produce, float32 in place of bfloat16, and half
  // the width.
  const mx::array inputs[] = {mx::zeros({1, 513, 128}, mx::bfloat16), mx::zeros({1, 4, 128}, mx::float32),
                              mx::zeros({1, 4, 64}, mx::bfloat16)};
  for (const mx::array& x : inputs) {
    try {
      model->last_logits(x);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), bad);
    }
  }
  EXPECT_THROW(model->verify_logits(mx::zeros({1, 9, 128}, mx::bfloat16)), std::invalid_argument);
}

// ---------------------------------------------------------------- loader refusals

// A folder beside the fixture whose shards are links and whose JSON files are edited.
struct EditedFolder {
  // Only the safetensors files are linked. A test has to write config.json and the index itself
  // before it loads the folder.
  fs::path dir;
  explicit EditedFolder(const std::string& name) {
    // The process id keeps tests that run in parallel out of each other's folders. Within one
    // process the name must not be used by two live objects, since the constructor empties the
    // folder first.
    dir = fs::temp_directory_path() / ("quorin-gemma-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(gemma_tiny_folder())) {
      if (entry.path().extension() == ".safetensors") fs::create_symlink(entry.path(), dir / entry.path().filename());
    }
  }
  // remove_all deletes the links themselves and does not follow them, so the fixture's shards stay
  // in place.
  ~EditedFolder() { fs::remove_all(dir); }
  void write(const std::string& file, const nlohmann::json& value) const {
    // Replaces the whole file. The stream closes at the end of the function, so the loader finds
    // the complete text.
    std::ofstream out(dir / file);
    out << value.dump();
  }
};

TEST(GemmaModelLoad, ConfigurationRefusalsNameTheFirstFailingKey) {
  const nlohmann::json config = read_metadata_json(gemma_tiny_folder() / "config.json");
  const nlohmann::json index = read_metadata_json(gemma_tiny_folder() / "model.safetensors.index.json");
  using Edit = std::function<void(nlohmann::json& config, nlohmann::json& index)>;
  struct Row {
    const char* name;
    Edit edit;
    const char* error;  // nullptr: loads
  };
  // The explicit reference return matters: with a deduced type the lambda would return a copy and
  // the edits would be lost.
  auto tc = [](nlohmann::json& c) -> nlohmann::json& { return c["text_config"]; };
  // Taken from the unedited fixture, so the expected values stay fixed while the file changes.
  // Dims read from the edited folder would follow the edit, and a hidden size of 4096 would match
  // itself.
  const GemmaDims dims = GemmaTestAccess::dims_of(gemma_tiny_folder());
  // Numbers are compared by value, so a window of 512.0 loads while the text "128" does not. With
  // two wrong keys the earlier one in the loader's order is named, and a long value is cut short
  // in the message. Removing one of the six layer types leaves five against a layer count of 6.
  const Row rows[] = {
      {"as written", [](auto&, auto&) {}, nullptr},
      {"hidden size 4096", [&](auto& c, auto&) { tc(c)["hidden_size"] = 4096; },
       "Unsupported Gemma configuration: hidden_size: <config>: it is 4096, not 128"},
      // Damaged numbers: the file and what stands there.
      {"hidden size a text", [&](auto& c, auto&) { tc(c)["hidden_size"] = "128"; },
       "Unsupported Gemma configuration: hidden_size: <config>: it is \"128\", not 128"},
      {"hidden size negative", [&](auto& c, auto&) { tc(c)["hidden_size"] = -128; },
       "Unsupported Gemma configuration: hidden_size: <config>: it is -128, not 128"},
      {"layer count a text", [&](auto& c, auto&) { tc(c)["num_hidden_layers"] = "6"; },
       "Unsupported Gemma configuration: num_hidden_layers: <config>: it is \"6\", not 6"},
      {"layer count negative", [&](auto& c, auto&) { tc(c)["num_hidden_layers"] = -6; },
       "Unsupported Gemma configuration: num_hidden_layers: <config>: it is -6, not 6"},
      {"layer count a long list", [&](auto& c, auto&) { tc(c)["num_hidden_layers"] = std::vector<int>(40, 6); },
       "Unsupported Gemma configuration: num_hidden_layers: <config>: it is [6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6..."
       ", not 6"},
      {"bias and window: key order", [&](auto& c, auto&) { tc(c)["attention_bias"] = true; tc(c)["sliding_window"] = 1024; },
       "Unsupported Gemma configuration: attention_bias: <config>: it is true, not false"},
      {"missing head_dim", [&](auto& c, auto&) { tc(c).erase("head_dim"); }, "Unsupported Gemma configuration: head_dim: <config>: it is missing"},
      {"eps written out", [&](auto& c, auto&) { tc(c)["rms_norm_eps"] = 0.000001; }, nullptr},
      {"positions 131072", [&](auto& c, auto&) { tc(c)["max_position_embeddings"] = 131072; },
       "Unsupported Gemma configuration: max_position_embeddings: <config>: it is 131072, not 262144"},
      {"float window", [&](auto& c, auto&) { tc(c)["sliding_window"] = 512.0; }, nullptr},
      {"shared layers absent", [&](auto& c, auto&) { tc(c).erase("num_kv_shared_layers"); }, nullptr},
      {"shared layers 18", [&](auto& c, auto&) { tc(c)["num_kv_shared_layers"] = 18; },
       "Unsupported Gemma layer/rotary configuration"},
      {"traditional rotary", [&](auto& c, auto&) { tc(c)["rope_traditional"] = true; },
       "Unsupported Gemma layer/rotary configuration"},
      {"five layer types", [&](auto& c, auto&) { tc(c)["layer_types"].erase(4); }, "Invalid Gemma layer count"},
      {"layer 5 sliding", [&](auto& c, auto&) { tc(c)["layer_types"][5] = "sliding_attention"; },
       "Unsupported Gemma layer order"},
      {"rope factor 8", [&](auto& c, auto&) { tc(c)["rope_parameters"]["full_attention"]["factor"] = 8.0; },
       "Unsupported Gemma RoPE configuration"},
      {"rope factor 1", [&](auto& c, auto&) { tc(c)["rope_parameters"]["full_attention"]["factor"] = 1.0; }, nullptr},
      {"sliding theta", [&](auto& c, auto&) { tc(c)["rope_parameters"]["sliding_attention"]["rope_theta"] = 20000; },
       "Unsupported Gemma RoPE configuration"},
      {"soft cap 25", [&](auto& c, auto&) { tc(c)["final_logit_softcapping"] = 25.0; },
       "Unsupported Gemma vocabulary configuration"},
      {"untied", [&](auto& c, auto&) { tc(c)["tie_word_embeddings"] = false; }, "Unsupported Gemma vocabulary configuration"},
      {"8 bits", [](auto& c, auto&) { c["quantization"]["bits"] = 8; }, "Unsupported Gemma vocabulary configuration"},
      {"group 32", [](auto& c, auto&) { c["quantization"]["group_size"] = 32; }, "Unsupported Gemma vocabulary configuration"},
      {"embedding in a sub-folder",
       [](auto&, auto& i) { i["weight_map"]["language_model.model.embed_tokens.weight"] = "sub/model-00001-of-00002.safetensors"; },
       "Unsupported Gemma vocabulary shard layout"},
      {"scales in another shard",
       [](auto&, auto& i) { i["weight_map"]["language_model.model.embed_tokens.scales"] = "model-00002-of-00002.safetensors"; },
       "Unsupported Gemma vocabulary shard layout"},
      {"layer shard in a sub-folder",
       [](auto&, auto& i) { i["weight_map"]["language_model.model.layers.0.layer_scalar"] = "sub/model-00001-of-00002.safetensors"; },
       "Invalid Gemma shard name"},
      {"tensor in the wrong shard",
       [](auto&, auto& i) { i["weight_map"]["language_model.model.layers.0.layer_scalar"] = "model-00002-of-00002.safetensors"; },
       "Missing Gemma tensor: language_model.model.layers.0.layer_scalar"},
      {"sliding layer without its scalar", [](auto&, auto& i) { i["weight_map"].erase("language_model.model.layers.2.layer_scalar"); },
       "Invalid Gemma block parameter: layer_scalar"},
  };
  for (const Row& row : rows) {
    EditedFolder folder("config");
    // Fresh copies for each row, so that no edit reaches the next one.
    nlohmann::json c = config;
    nlohmann::json i = index;
    row.edit(c, i);
    folder.write("config.json", c);
    folder.write("model.safetensors.index.json", i);
    try {
      auto model = GemmaTestAccess::model(folder.dir, first_rows(64), 64, dims);
      EXPECT_EQ(row.error, nullptr) << row.name;
      EXPECT_EQ(model->blocks().size(), 6u) << row.name;
    } catch (const std::invalid_argument& e) {
      // This has to be an ASSERT: a row that should load has a null error, and building a
      // std::string from null is undefined.
      ASSERT_NE(row.error, nullptr) << row.name << ": " << e.what();
      std::string error = row.error;
      if (const auto at = error.find("<config>"); at != std::string::npos) {
        // The folder's path contains the process id, so the table holds the 8-character mark
        // <config> and the real path goes in here.
        error.replace(at, 8, (folder.dir / "config.json").string());
      }
      EXPECT_EQ(e.what(), error) << row.name;
    }
  }
}

// The block's own checks on hand-built tensor maps of the fixture's widths.
TEST(GemmaModelLoad, BlockParameterRefusals) {
  const GemmaDims d = GemmaTestAccess::dims_of(gemma_tiny_folder());
  // Builds the complete tensor set of one layer, which each row then damages. Full and sliding
  // layers differ in head width and key-value head count, and a full layer has no value
  // projection.
  auto tensors = [&](bool full) {
    const int k = full ? d.global_head_dim : d.head_dim;
    const int g = full ? d.global_kv_heads : d.kv_heads;
    GemmaBlock::TensorMap t;
    auto linear = [&](const std::string& name, int in, int out) {
      // Weights are packed 4-bit values, eight to a uint32, with one scale and one bias per group
      // of 64 inputs. For 128 inputs an output row has 16 words and 2 groups.
      t.emplace(name + ".weight", mx::zeros({out, in / 8}, mx::uint32));
      t.emplace(name + ".scales", mx::zeros({out, in / 64}, mx::bfloat16));
      t.emplace(name + ".biases", mx::zeros({out, in / 64}, mx::bfloat16));
    };
    linear("self_attn.q_proj", d.hidden, d.heads * k);
    linear("self_attn.k_proj", d.hidden, g * k);
    if (!full) linear("self_attn.v_proj", d.hidden, g * k);
    linear("self_attn.o_proj", d.heads * k, d.hidden);
    linear("mlp.gate_proj", d.hidden, d.intermediate);
    linear("mlp.up_proj", d.hidden, d.intermediate);
    linear("mlp.down_proj", d.intermediate, d.hidden);
    for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight",
                          "pre_feedforward_layernorm.weight", "post_feedforward_layernorm.weight"}) {
      t.emplace(n, mx::ones({d.hidden}, mx::bfloat16));
    }
    t.emplace("self_attn.q_norm.weight", mx::ones({k}, mx::bfloat16));
    t.emplace("self_attn.k_norm.weight", mx::ones({k}, mx::bfloat16));
    t.emplace("layer_scalar", mx::ones({1}, mx::bfloat16));
    return t;
  };
  using Edit = std::function<void(GemmaBlock::TensorMap&)>;
  struct Row {
    const char* name;
    bool full;
    Edit edit;
    const char* error;
  };
  const Row rows[] = {
      {"sliding as built", false, [](auto&) {}, nullptr},
      {"full as built", true, [](auto&) {}, nullptr},
      {"value projection in a full layer", true,
       [&](auto& t) {
         // Borrows the value projection from a sliding set, since the full set has none. The
         // message is about unexpected parameters, not a bad shape: in a full layer the names
         // alone are refused.
         auto extra = tensors(false);
         for (const char* part : {".weight", ".scales", ".biases"}) {
           const std::string name = std::string("self_attn.v_proj") + part;
           t.emplace(name, extra.at(name));
         }
       },
       "Unexpected Gemma block parameters"},
      {"no layer scalar", false, [](auto& t) { t.erase("layer_scalar"); }, "Invalid Gemma block parameter: layer_scalar"},
      {"float16 q scales", false,
       [&](auto& t) { t.at("self_attn.q_proj.scales") = mx::astype(t.at("self_attn.q_proj.scales"), mx::float16); },
       "Invalid Gemma block parameter: self_attn.q_proj.scales"},
      {"sliding-size k norm in a full layer", true,
       [&](auto& t) { t.at("self_attn.k_norm.weight") = mx::ones({d.head_dim}, mx::bfloat16); },
       "Invalid Gemma block parameter: self_attn.k_norm.weight"},
  };
  for (const Row& row : rows) {
    GemmaBlock::TensorMap t = tensors(row.full);
    row.edit(t);
    try {
      // The map is moved into the block, so `t` must not be read after this line.
      GemmaBlock block(std::move(t), row.full, d);
      EXPECT_EQ(row.error, nullptr) << row.name;
      if (row.full) {
        // Periods 1, 1e6^(2/K), ... over the turning quarter, then infinity.
        ASSERT_TRUE(block.rope_periods);
        mx::array p = *block.rope_periods;
        // With a global head width of 128 there are 64 periods, one per pair of dimensions. The
        // second is 1e6^(1/64), about 1.241. Entries 0 to 15 are finite and entry 16 is the first
        // infinite one; an infinite period means that the pair does not rotate.
        ASSERT_EQ(p.shape(), (mx::Shape{d.global_head_dim / 2}));
        const float* v = p.data<float>();
        EXPECT_EQ(v[0], 1.0f);
        EXPECT_NEAR(v[1], std::pow(1e6, 2.0 / d.global_head_dim), 1e-3);
        EXPECT_TRUE(std::isinf(v[d.global_head_dim / 8]));
        EXPECT_FALSE(std::isinf(v[d.global_head_dim / 8 - 1]));
        // Projection 1 is the key and 2 the value. A full layer uses its key projection for both,
        // so the weights must be equal.
        EXPECT_TRUE(mx::array_equal(block.projections[2].weight, block.projections[1].weight).item<bool>());
      }
    } catch (const std::invalid_argument& e) {
      ASSERT_NE(row.error, nullptr) << row.name << ": " << e.what();
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
}

TEST(GemmaModelLoad, CapacityIsCheckedBeforeTheFolder) {
  // 262145 is one more than the position count the configuration must state. The folder does not
  // exist, so getting the capacity message proves that no file was opened first.
  for (int capacity : {0, 262145}) {
    try {
      GemmaModel model("/nonexistent/gemma", first_rows(64).data(), 64, capacity);
      ADD_FAILURE() << capacity;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid Gemma cache capacity");
    }
  }
  // The public loader takes only the production widths.
  try {
    // The fixture's hidden size of 128 differs from the production 3840 too, but global_head_dim
    // comes earlier in the order of checks and is the key named.
    GemmaModel model(gemma_tiny_folder(), first_rows(64).data(), 64, 64);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), "Unsupported Gemma configuration: global_head_dim: " +
                            (gemma_tiny_folder() / "config.json").string() + ": it is 128, not 512");
  }
}

}  // namespace
}  // namespace quorin
