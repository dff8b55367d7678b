// The state runner on tiny models in the Pocket state naming, through the real
// ONNX Runtime: states carried from step to step, key-value caches updated by
// delta rows in both layouts, float16 ring caches, plain float32 caches in one
// bank or two, dynamic and bool states, the steering input, and snapshots cut
// to the used rows; each checked against the writer's NumPy run.
#include "tts/state_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pocket_models_support.h"
#include "speech_test_support.h"

namespace {

using quorin::platform::ort::Value;
using quorin::pocket::pocket_api;
using quorin::pocket::StateRunner;
using quorin::test::json_values;

// Members initialise in the order declared, and make() reads `session` and `steering`, so `runner`
// has to stay last. That order also destroys the runner before the session and the values it
// refers to.
struct FlowRig {
  std::unique_ptr<quorin::pocket::Session> session = quorin::test::pocket_session("tiny_flow.onnx");
  nlohmann::json expected = quorin::test::pocket_expected("tiny_flow.onnx");
  std::vector<float> steering = json_values<float>(expected["shift"]);
  std::vector<float> xs = json_values<float>(expected["x"]);
  std::vector<double> ys = json_values<double>(expected["y"]);
  std::unique_ptr<StateRunner> runner = make();

  std::unique_ptr<StateRunner> make() {
    auto r = std::make_unique<StateRunner>(*session, true, false);
    const std::int64_t dims[3] = {1, 1, 1024};
    // The tensor views the vector's memory and does not copy it: `steering` must hold 1024 values
    // and must not be resized while a runner is bound to it.
    r->set_steering(pocket_api().float_tensor(pocket_api().cpu_memory(), steering.data(), steering.size(), dims));
    return r;
  }
  // One step on input row t; the eight values of y.
  std::vector<float> step(StateRunner& r, std::size_t t) {
    const std::int64_t dims[3] = {1, 1, 4};
    const auto memory = pocket_api().cpu_memory();
    // Row t starts at float 4 * t, so t = 2 reads floats 8 to 11. `x` is a named local because
    // `in` holds only its raw pointer during the step.
    Value x = pocket_api().float_tensor(memory, xs.data() + 4 * t, 4, dims);
    const OrtValue* in[1] = {x.get()};
    auto out = r.step(in);
    EXPECT_EQ(out.size(), 1u);
    const auto view = quorin::pocket::float_view(out[0]);
    // Copied out because the view points into a tensor owned by `out`, which is gone once this
    // function returns.
    return std::vector<float>(view.data, view.data + view.count);
  }
  void expect_step(StateRunner& r, std::size_t t) {
    const auto y = step(r, t);
    ASSERT_EQ(y.size(), 8u);
    // The reference holds eight values per step, so step t is compared with entries 8 * t onward.
    // The tolerance allows for rounding differences between ONNX Runtime and NumPy.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(y[i], ys[8 * t + i], 1e-5) << "step " << t;
  }
};

TEST(StateRunner, NamesStatesAndFindsDeltaCaches) {
  FlowRig rig;
  const StateRunner& r = *rig.runner;
  ASSERT_EQ(r.state_count(), 3u);
  EXPECT_EQ(r.name(0), "state_0");
  // Keys and values form the first axis, followed by 1000 slots of 2 x 4 floats, which is eight
  // floats a row.
  EXPECT_EQ(r.full_shape(0), (std::vector<std::int64_t>{2, 1, 1000, 2, 4}));
  EXPECT_TRUE(r.delta(0));
  // The result is the index of the state that holds this cache's position: state 2, the int64
  // counter checked by type below.
  EXPECT_EQ(r.position_of(0), 2);
  EXPECT_TRUE(r.single_bank(0));
  EXPECT_FALSE(r.delta(1));
  EXPECT_FALSE(r.single_bank(1));
  // 7 is ONNX Runtime's element type number for int64, which is why the tests read this state
  // through ints().
  EXPECT_EQ(r.type(2), 7);

  // Without delta updates the cache is an ordinary double-banked state.
  StateRunner plain(*rig.session, false, false);
  EXPECT_FALSE(plain.delta(0));
  EXPECT_FALSE(plain.single_bank(0));
  // The in-place flag alone also gives one bank, so single_bank() does not imply delta().
  StateRunner in_place(*rig.session, false, true);
  EXPECT_TRUE(in_place.single_bank(0));
  EXPECT_FALSE(in_place.delta(0));
}

TEST(StateRunner, CarriesStatesAndAppliesDeltaRows) {
  FlowRig rig;
  StateRunner& r = *rig.runner;
  const int steps = rig.expected["steps"];
  for (int t = 0; t < steps; ++t) {
    // Parity starts at 0 and flips with each step, which makes it t % 2 before step t.
    EXPECT_EQ(r.parity(), t % 2);
    rig.expect_step(r, static_cast<std::size_t>(t));
  }
  EXPECT_EQ(r.ints(2), std::vector<std::int64_t>{steps});
  const auto keys = json_values<double>(rig.expected["keys"]);
  const auto values = json_values<double>(rig.expected["values"]);
  const auto& cache = r.floats(0);
  // 16000 floats: keys fill the first 8000 (1000 slots of eight) and values the rest, hence the
  // offset of 8000 below.
  ASSERT_EQ(cache.size(), 2u * 1000u * 8u);
  for (int t = 0; t < steps; ++t) {
    for (int e = 0; e < 8; ++e) {
      EXPECT_NEAR(cache[t * 8 + e], keys[t * 8 + e], 1e-6);
      EXPECT_NEAR(cache[8000 + t * 8 + e], values[t * 8 + e], 1e-6);
    }
  }
  EXPECT_EQ(cache[steps * 8], 0.0f) << "rows past the position stay untouched";
  const auto acc = json_values<double>(rig.expected["acc"]);
  for (int d = 0; d < 4; ++d) EXPECT_NEAR(r.floats(1)[d], acc[d], 1e-5);
}

TEST(StateRunner, SnapshotKeepsOnlyUsedRowsAndRestoresThem) {
  FlowRig rig;
  // Three steps fill three rows, so the capture should cut the slot axis from 1000 to 3.
  for (std::size_t t = 0; t < 3; ++t) rig.step(*rig.runner, t);
  const quorin::pocket::StateSnapshot snap = rig.runner->capture();
  EXPECT_EQ(snap.shapes[0], (std::vector<std::int64_t>{2, 1, 3, 2, 4}));
  // f32_at holds each state's start in the packed floats. The first state takes 2 * 3 * 8 = 48 of
  // them instead of 16000.
  EXPECT_EQ(snap.f32_at[1] - snap.f32_at[0], 2u * 3u * 8u);
  EXPECT_EQ(snap.shapes[1], (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(snap.parity, 1);

  auto fresh = rig.make();
  fresh->restore(snap);
  // Restoring puts the three rows back into a cache of full size; the cut shape belongs to the
  // snapshot alone.
  EXPECT_EQ(fresh->shape(0), (std::vector<std::int64_t>{2, 1, 1000, 2, 4}));
  EXPECT_EQ(fresh->parity(), 1);
  // Continuing at step 3 on a new runner must match the uninterrupted reference run, which fails
  // if the rows, the position or the accumulator were not restored.
  for (std::size_t t = 3; t < 6; ++t) rig.expect_step(*fresh, t);

  // A snapshot of another model is refused instead of being copied out of bounds.
  quorin::pocket::StateSnapshot foreign = snap;
  // A last axis of 8 would claim 96 floats where the snapshot holds 48.
  foreign.shapes[0] = {2, 1, 3, 2, 8};
  EXPECT_THROW(fresh->restore(foreign), std::runtime_error);
  foreign = snap;
  // Here the shapes are right but one start offset is missing, so the offset list no longer
  // matches the states.
  foreign.f32_at.pop_back();
  EXPECT_THROW(fresh->restore(foreign), std::runtime_error);
}

TEST(StateRunner, ResetStartsOver) {
  FlowRig rig;
  for (std::size_t t = 0; t < 4; ++t) rig.step(*rig.runner, t);
  rig.runner->reset();
  EXPECT_EQ(rig.runner->parity(), 0);
  EXPECT_EQ(rig.runner->ints(2), std::vector<std::int64_t>{0});
  // Replaying from step 0 shows that the old rows, position and accumulator no longer influence
  // the output.
  for (std::size_t t = 0; t < 2; ++t) rig.expect_step(*rig.runner, t);
}

TEST(StateRunner, SteeringIsReadOnEveryStep) {
  // The second step attends over two keys, so the query (and with it the steering) matters.
  FlowRig rig;
  rig.step(*rig.runner, 0);
  // With a single key the attention weight is 1 whatever the query is, so step 0 could not reveal
  // a change in steering.
  const auto first = rig.step(*rig.runner, 1);
  rig.runner->reset();
  // Changed in place without another set_steering() call, so the outputs differ only if the runner
  // reads the bound memory again on each step. reset() above leaves the steering bound.
  for (float& v : rig.steering) v += 1.0f;  // the bound tensor views these values
  rig.step(*rig.runner, 0);
  const auto shifted = rig.step(*rig.runner, 1);
  EXPECT_NE(first, shifted);
  // A model that takes the steering input cannot run without it.
  StateRunner bare(*rig.session, true, false);
  EXPECT_THROW(rig.step(bare, 0), std::runtime_error);
}

TEST(StateRunner, DecoderLayoutDynamicAndBoolStates) {
  const auto session = quorin::test::pocket_session("tiny_decoder.onnx");
  const auto expected = quorin::test::pocket_expected("tiny_decoder.onnx");
  // With both flags on, a cache that has a delta output is still updated by delta rows, as
  // delta(0) confirms.
  StateRunner r(*session, true, true);
  ASSERT_EQ(r.state_count(), 5u);
  EXPECT_TRUE(r.delta(0));
  EXPECT_EQ(r.position_of(0), 1);
  EXPECT_EQ(r.shape(3), (std::vector<std::int64_t>{1, 0})) << "a dynamic state starts empty";
  EXPECT_EQ(r.bools(4), std::vector<std::uint8_t>{1}) << "bool states start true";

  const auto xs = json_values<float>(expected["latents"]);
  const auto pcm = json_values<double>(expected["pcm"]);
  const int steps = expected["steps"];
  const auto memory = pocket_api().cpu_memory();
  for (int t = 0; t < steps; ++t) {
    SCOPED_TRACE(t);
    // `in` views this vector, so both live until the end of the loop body, past the step that
    // reads them.
    std::vector<float> x(xs.begin() + 4 * t, xs.begin() + 4 * t + 4);
    const std::int64_t dims[3] = {1, 1, 4};
    Value in = pocket_api().float_tensor(memory, x.data(), 4, dims);
    const OrtValue* raw[1] = {in.get()};
    const auto out = r.step(raw);
    ASSERT_EQ(out.size(), 1u);
    const auto view = quorin::pocket::float_view(out[0]);
    ASSERT_EQ(view.count, 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(view.data[i], pcm[12 * t + i], 2e-4) << i;  // float32 over 1,000 slots
    // The dynamic state gains one entry per step, so its shape has to be taken from each step's
    // output: {1, 1} after the first, {1, 2} after the second.
    EXPECT_EQ(r.shape(3), (std::vector<std::int64_t>{1, t + 1}));
  }
  const auto history = json_values<double>(expected["history"]);
  ASSERT_EQ(r.floats(3).size(), history.size());
  for (std::size_t i = 0; i < history.size(); ++i) EXPECT_NEAR(r.floats(3)[i], history[i], 1e-5);
  const auto conv = json_values<double>(expected["conv_state"]);
  for (std::size_t i = 0; i < conv.size(); ++i) EXPECT_NEAR(r.floats(2)[i], conv[i], 1e-5);

  r.reset();
  // Reset returns the dynamic state to zero length; zeroing the grown buffer would leave entries
  // that the next step would read.
  EXPECT_EQ(r.shape(3), (std::vector<std::int64_t>{1, 0}));
  EXPECT_TRUE(r.floats(3).empty());
}

TEST(StateRunner, HalfCachesTakeTheNewRowsAroundTheRing) {
  // The model writes its new caches before it reads the old ones; a step whose outputs
  // shared the storage of its inputs would read its own new rows.
  const auto session = quorin::test::pocket_session("tiny_half_cache.onnx");
  const auto expected = quorin::test::pocket_expected("tiny_half_cache.onnx");
  StateRunner r(*session, false, false);
  ASSERT_EQ(r.state_count(), 3u);
  // 10 is ONNX Runtime's element type number for float16. Both caches use a single bank here
  // although both constructor flags are off.
  EXPECT_EQ(r.type(0), 10);
  EXPECT_TRUE(r.single_bank(0));
  EXPECT_TRUE(r.single_bank(1));

  auto xs = json_values<float>(expected["x"]);
  const auto ys = json_values<double>(expected["y"]);
  // Steps differ in how many rows they feed. `at` counts the rows already used, at two floats
  // each: after a step of 3 rows the next one starts at float 6.
  const auto sizes = json_values<std::int64_t>(expected["sizes"]);
  const auto memory = pocket_api().cpu_memory();
  std::size_t at = 0;
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    SCOPED_TRACE(t);
    const std::int64_t dims[3] = {1, sizes[t], 2};
    Value x = pocket_api().float_tensor(memory, xs.data() + 2 * at, static_cast<std::size_t>(2 * sizes[t]), dims);
    const OrtValue* in[1] = {x.get()};
    const auto out = r.step(in);
    ASSERT_EQ(out.size(), 1u);
    const auto view = quorin::pocket::float_view(out[0]);
    ASSERT_EQ(view.count, 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(view.data[i], ys[4 * t + i], 1e-3) << i;
    at += static_cast<std::size_t>(sizes[t]);
  }
  // The last step ran across the end of the ring: its rows came back at rows 7, 0 and 1.
  EXPECT_EQ(r.ints(2), std::vector<std::int64_t>{expected["position"].get<std::int64_t>()});
  // Compared as raw 16-bit patterns with no tolerance, over the whole ring, so a row stored in the
  // wrong slot or rounded again would show.
  EXPECT_EQ(r.halves(0), json_values<std::uint16_t>(expected["keys"]));
  EXPECT_EQ(r.halves(1), json_values<std::uint16_t>(expected["values"]));
}

// A float32 cache that no delta output updates, kept in one bank (the in-place
// flag, or delta detection that finds no delta output for it) or in two: the
// model writes its new rows before it reads the old cache, so every way of
// keeping it must give the NumPy run's outputs and cache.
TEST(StateRunner, PlainCachesAreNotOverwrittenWhileTheStepReadsThem) {
  const auto session = quorin::test::pocket_session("tiny_plain_cache.onnx");
  const auto expected = quorin::test::pocket_expected("tiny_plain_cache.onnx");
  auto xs = json_values<float>(expected["x"]);
  const auto ys = json_values<double>(expected["y"]);
  const auto keys = json_values<double>(expected["keys"]);
  const auto values = json_values<double>(expected["values"]);
  const auto steps = expected["steps"].get<std::size_t>();
  // Each row pairs the two constructor flags with the banking they must lead to. Turning delta
  // detection on gives one bank even though this model has no delta output.
  struct Row {
    const char* name;
    bool delta_enabled, kv_in_place, single_bank;
  } rows[] = {
      {"in place", false, true, true},
      {"delta detection without a delta output", true, false, true},
      {"two banks", false, false, false},
  };
  const auto memory = pocket_api().cpu_memory();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StateRunner r(*session, row.delta_enabled, row.kv_in_place);
    ASSERT_EQ(r.state_count(), 2u);
    EXPECT_EQ(r.single_bank(0), row.single_bank);
    EXPECT_FALSE(r.delta(0));
    for (std::size_t t = 0; t < steps; ++t) {
      SCOPED_TRACE(t);
      const std::int64_t dims[3] = {1, 1, 2};
      Value x = pocket_api().float_tensor(memory, xs.data() + 2 * t, 2, dims);
      const OrtValue* in[1] = {x.get()};
      const auto out = r.step(in);
      ASSERT_EQ(out.size(), 1u);
      const auto view = quorin::pocket::float_view(out[0]);
      ASSERT_EQ(view.count, 4u);
      for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(view.data[i], ys[4 * t + i], 1e-5) << i;
    }
    EXPECT_EQ(r.ints(1), std::vector<std::int64_t>{static_cast<std::int64_t>(steps)});
    const std::vector<float>& cache = r.floats(0);
    ASSERT_EQ(cache.size(), 2u * 1000 * 2);
    // Only the rows written so far are compared, two floats each. Values start at 2000 = 1000
    // slots * 2 floats.
    for (std::size_t i = 0; i < 2 * steps; ++i) {
      EXPECT_NEAR(cache[i], keys[i], 1e-6) << "key " << i;
      EXPECT_NEAR(cache[2000 + i], values[i], 1e-6) << "value " << i;
    }
  }
}

struct MergeRow {
  const char* name;
  std::vector<std::int64_t> full;
  std::vector<std::int64_t> out;
  std::int64_t old_position, new_position;
  const char* error;  // nullptr: merged
};

TEST(StateRunner, DeltaRowsWrapAndAreChecked) {
  // The two merging rows cover both layouts, with the 1000 slots on axis 2 or axis 3. Positions
  // 999 to 1001 add two rows, which land in slots 999 and 0. The failing rows each break one rule:
  // for instance, three delta rows cannot match an advance from 4 to 6.
  const std::vector<MergeRow> rows = {
      {"wraps_at_999", {2, 1, 1000, 2, 3}, {2, 1, 2, 2, 3}, 999, 1001, nullptr},
      {"decoder_layout", {2, 1, 2, 1000, 3}, {2, 1, 2, 2, 3}, 5, 7, nullptr},
      {"extent_disagrees_with_advance", {2, 1, 1000, 2, 3}, {2, 1, 3, 2, 3}, 4, 6, "Delta KV step range is invalid"},
      {"no_advance", {2, 1, 1000, 2, 3}, {2, 1, 0, 2, 3}, 4, 4, "Delta KV step range is invalid"},
      {"head_size_disagrees", {2, 1, 1000, 8, 64}, {2, 1, 1, 8, 32}, 0, 1,
       "Delta KV output does not match full cache shape"},
      {"output_not_rank_5", {2, 1, 1000, 2, 3}, {2, 1, 2, 6}, 0, 2, "Unexpected delta KV output shape"},
      {"no_capacity_axis", {2, 1, 999, 2, 3}, {2, 1, 1, 2, 3}, 0, 1, "Delta KV cache capacity axis not found"},
      {"full_not_a_cache", {3, 1, 1000, 2, 3}, {2, 1, 1, 2, 3}, 0, 1,
       "Delta KV output does not match full cache shape"},
  };
  for (const MergeRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Left empty on purpose: the merge itself has to size it to the full cache, 12000 floats in
    // both layouts.
    std::vector<float> storage;
    std::size_t n = 1;
    // An extent of 0 counts as 1 so that the "no_advance" row still passes a pointer to real
    // elements.
    for (auto d : row.out) n *= static_cast<std::size_t>(d < 1 ? 1 : d);
    std::vector<float> out(n);
    // Numbering from 1 keeps every source value different from the others and from a zero in an
    // untouched slot.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i + 1);
    try {
      quorin::pocket::merge_delta_rows(storage, row.full, row.out, out.data(), row.old_position, row.new_position);
      // Reached only when the merge did not throw, so a row that expects an error fails here.
      ASSERT_EQ(row.error, nullptr);
    } catch (const std::runtime_error& e) {
      ASSERT_NE(row.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), row.error);
      // A refused merge leaves nothing to compare.
      continue;
    }
    const bool axis2 = row.full[2] == 1000;
    // A row is everything after the slot axis and `outer` everything before it: 2 * 3 floats under
    // 2 blocks, or 3 floats under 2 * 1 * 2 = 4 blocks.
    const std::size_t rowlen = axis2 ? 6 : 3, outer = axis2 ? 2 : 4;
    ASSERT_EQ(storage.size(), 2u * 1000u * 6u);
    for (std::size_t o = 0; o < outer; ++o) {
      for (std::int64_t k = 0; k < 2; ++k) {
        const std::size_t at = static_cast<std::size_t>((row.old_position + k) % 1000);
        for (std::size_t e = 0; e < rowlen; ++e) {
          // Blocks are 1000 rows apart in the cache but only 2 apart in the delta. In the decoder
          // layout, block 1 with k = 0 goes from float 2 * 3 = 6 to float (1000 + 5) * 3 = 3015.
          EXPECT_EQ(storage[(o * 1000 + at) * rowlen + e], out[(o * 2 + static_cast<std::size_t>(k)) * rowlen + e]);
        }
      }
    }
  }
}

TEST(StateRunner, FolderAndTextHelpers) {
  quorin::test::SpeechTempFolder folder;
  const std::string deep = folder.str() + "/a/b/c";
  // None of the three levels exists yet, so the call has to create the parents as well.
  quorin::pocket::make_directories(deep);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  quorin::pocket::make_directories(deep);  // already there: no error
  std::string text = "\xE2\x80\x9CHi\xE2\x80\x9D, \xE2\x80\x9Cthere\xE2\x80\x9D";
  // Both opening quotes go and both closing quotes stay. The two characters share the bytes E2 80,
  // so the match must cover the whole sequence and not single bytes.
  quorin::pocket::erase_all(text, "\xE2\x80\x9C");
  EXPECT_EQ(text, "Hi\xE2\x80\x9D, there\xE2\x80\x9D");
  std::string plain = "nothing to do";
  quorin::pocket::erase_all(plain, "\xE2\x80\x9C");
  EXPECT_EQ(plain, "nothing to do");
}

}  // namespace
