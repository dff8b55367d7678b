#include "asr/kernels/kernel_launcher.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "asr/kernels/cpu_kernel.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

// out = in + 1, counting how often the body runs.
KernelSlot add_one_slot(std::atomic<int>& runs) {
  KernelSlot slot;
  slot.kernel = asr::cpu_kernel("add_one", {"in"}, {"out"}, [&runs](const asr::KernelInvocation& call) {
    ++runs;
    for (std::size_t i = 0; i < call.output_sizes[0]; ++i) call.out<float>(0)[i] = call.in<float>(0)[i] + 1.0f;
  });
  return slot;
}

TEST(KernelLauncher, RepeatedLaunchesBuildOnTheRecordedPrimitive) {
  std::atomic<int> runs{0};
  KernelSlot slot = add_one_slot(runs);
  auto first = launch_kernel(slot, {mx::zeros({4})}, {{4}}, mx::float32, {4, 1, 1}, {4, 1, 1}, {{"N", 4}});
  auto again = launch_kernel(slot, {mx::full({4}, 2.0f)}, {{4}}, mx::float32, {4, 1, 1}, {4, 1, 1}, {{"N", 4}});
  EXPECT_EQ(slot.launches, 1u);
  EXPECT_EQ(first[0].primitive_ptr(), again[0].primitive_ptr());
  mx::eval(first[0], again[0]);
  EXPECT_EQ(first[0].data<float>()[3], 1.0f);
  EXPECT_EQ(again[0].data<float>()[3], 3.0f);
  EXPECT_EQ(runs.load(), 2);
  ASSERT_EQ(slot.records[0].template_args.size(), 2u);
  EXPECT_EQ(slot.records[0].template_args[0].first, "OUT_T");

  struct Row {
    const char* name;
    std::vector<mx::array> inputs;
    KernelGrid grid;
    KernelTemplateArgs args;
    bool hit;
  };
  const std::vector<Row> rows = {
      {"inputs of other extents but the same kind", {mx::zeros({6})}, {4, 1, 1}, {{"N", 4}}, true},
      {"another grid", {mx::zeros({4})}, {8, 1, 1}, {{"N", 4}}, false},
      {"another template value", {mx::zeros({4})}, {4, 1, 1}, {{"N", 5}}, false},
      {"a bool where an int was", {mx::zeros({4})}, {4, 1, 1}, {{"N", true}}, false},
      {"an input of another rank", {mx::zeros({2, 2})}, {4, 1, 1}, {{"N", 4}}, false},
      {"an input no longer small", {mx::zeros({8})}, {4, 1, 1}, {{"N", 4}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = slot.launches;
    launch_kernel(slot, row.inputs, {{4}}, mx::float32, row.grid, {4, 1, 1}, row.args);
    EXPECT_EQ(slot.launches - before, row.hit ? 0u : 1u);
  }
}

TEST(KernelLauncher, KeepsTheEightNewestLaunchShapes) {
  std::atomic<int> runs{0};
  KernelSlot slot = add_one_slot(runs);
  auto launch = [&](int x) { launch_kernel(slot, {mx::zeros({4})}, {{4}}, mx::float32, {x, 1, 1}, {1, 1, 1}, {}); };
  for (int x = 1; x <= 9; ++x) launch(x);
  EXPECT_EQ(slot.launches, 9u);
  EXPECT_EQ(slot.records[0].grid[0], 9);
  launch(2);  // still recorded
  EXPECT_EQ(slot.launches, 9u);
  launch(1);  // replaced by the ninth
  EXPECT_EQ(slot.launches, 10u);
  EXPECT_EQ(slot.records[1].grid[0], 1);
}

// A body reads every input row-major: strided views (a transpose, a slice with
// a step) are gathered; contiguous ones and fresh results of the same graph are
// read in place.
TEST(KernelLauncher, BodiesReadEachInputRowMajor) {
  std::atomic<int> runs{0};
  KernelSlot slot = add_one_slot(runs);
  const mx::array grid = mx::reshape(mx::arange(0, 12, mx::float32), {3, 4});
  const struct {
    const char* name;
    mx::array input;
    std::vector<float> want;
  } cases[] = {
      {"contiguous", mx::arange(0, 4, mx::float32), {1, 2, 3, 4}},
      {"transposed", mx::transpose(grid), {1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}},
      {"every other column", mx::slice(grid, {0, 0}, {3, 4}, {1, 2}), {1, 3, 5, 7, 9, 11}},
      {"an operation's result in the same graph", mx::exp(mx::zeros({3})), {2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = launch_kernel(slot, {c.input}, {c.input.shape()}, mx::float32, {1, 1, 1}, {1, 1, 1}, {});
    mx::eval(out[0]);
    EXPECT_EQ(std::vector<float>(out[0].data<float>(), out[0].data<float>() + out[0].size()), c.want);
  }
}

// A launch's buffers are kept in place, sixteen inputs at most: a kernel with
// more fails when it is scheduled instead of writing past them.
TEST(KernelLauncher, TooManyInputsFailWhenScheduled) {
  for (const std::size_t count : {std::size_t{16}, std::size_t{17}}) {
    SCOPED_TRACE(count);
    KernelSlot slot;
    slot.kernel = asr::cpu_kernel("sum_all", std::vector<std::string>(count, "in"), {"out"},
                                  [](const asr::KernelInvocation& call) {
                                    float total = 0.0f;
                                    for (std::size_t i = 0; i < call.inputs.size(); ++i) total += *call.in<float>(i);
                                    *call.out<float>(0) = total;
                                  });
    const std::vector<mx::array> inputs(count, mx::ones({1}));
    mx::array out = launch_kernel(slot, inputs, {{1}}, mx::float32, {1, 1, 1}, {1, 1, 1}, {})[0];
    if (count <= asr::KernelInvocation::kMaxInputs) {
      mx::eval(out);
      EXPECT_EQ(out.item<float>(), static_cast<float>(count));
    } else {
      EXPECT_THROW(mx::eval(out), std::length_error);
    }
  }
}

TEST(KernelLauncher, AliasedOutputWritesItsRowInPlace) {
  KernelSlot slot;
  // Writes row `row` of a [4, 3] buffer; every other element keeps its value.
  slot.kernel = asr::cpu_kernel("row_write", {"value", "bufferIn", "row"}, {"bufferOut"},
                                [](const asr::KernelInvocation& call) {
                                  const int row = call.scalar_int(2);
                                  for (int c = 0; c < 3; ++c) call.out<float>(0)[row * 3 + c] = call.in<float>(0)[c];
                                });
  mx::array buffer = mx::reshape(mx::arange(0, 12, mx::float32), {4, 3});
  mx::eval(buffer);
  const float* before = buffer.data<float>();
  auto out = launch_cached(slot, {mx::full({3}, -1.0f), buffer, mx::array(2)}, {{4, 3}}, {mx::float32}, {1, 1, 1},
                           {1, 1, 1}, {}, {1});
  mx::eval(out[0]);
  EXPECT_EQ(out[0].data<float>(), before);
  const std::vector<float> want = {0, 1, 2, 3, 4, 5, -1, -1, -1, 9, 10, 11};
  EXPECT_EQ(std::vector<float>(out[0].data<float>(), out[0].data<float>() + 12), want);

  EXPECT_THROW(launch_cached(slot, {mx::full({3}, -1.0f), buffer, mx::array(2)}, {{3, 4}}, {mx::float32}, {1, 1, 1},
                             {1, 1, 1}, {}, {1}),
               std::invalid_argument);
}

// Three launches in one task: an add, a row written in place into an outside
// buffer from the add's result, and a sum of the add's result with a strided
// outside view. The chain gives what the launches give one by one.
TEST(KernelLauncher, ChainedLaunchesGiveTheirOwnResultsInOneTask) {
  std::atomic<int> runs{0};
  KernelSlot add = add_one_slot(runs);
  KernelSlot row_write;
  row_write.kernel = asr::cpu_kernel("row_write", {"value", "bufferIn", "row"}, {"bufferOut"},
                                     [&runs](const asr::KernelInvocation& call) {
                                       ++runs;
                                       const int row = call.scalar_int(2);
                                       for (int c = 0; c < 3; ++c) call.out<float>(0)[row * 3 + c] = call.in<float>(0)[c];
                                     });
  KernelSlot sum;
  sum.kernel = asr::cpu_kernel("sum", {"a", "b"}, {"out"}, [&runs](const asr::KernelInvocation& call) {
    ++runs;
    for (std::size_t i = 0; i < call.output_sizes[0]; ++i) call.out<float>(0)[i] = call.in<float>(0)[i] + call.in<float>(1)[i];
  });
  const mx::array grid = mx::reshape(mx::arange(0, 6, mx::float32), {3, 2});
  auto launch = [&](const mx::array& start, const mx::array& buffer) {
    mx::array a = launch_kernel(add, {start}, {{3}}, mx::float32, {1, 1, 1}, {1, 1, 1}, {})[0];
    mx::array w = launch_cached(row_write, {a, buffer, mx::array(1)}, {{3, 3}}, {mx::float32}, {1, 1, 1}, {1, 1, 1},
                                {}, {1})[0];
    mx::array s = launch_kernel(sum, {a, mx::slice(grid, {0, 0}, {3, 1})}, {{3}}, mx::float32, {1, 1, 1},
                                {1, 1, 1}, {})[0];
    return std::vector<mx::array>{a, w, s};
  };
  const std::vector<float> row_written = {0, 0, 0, 1, 2, 3, 0, 0, 0};
  const std::vector<float> summed = {1, 4, 7};

  asr::KernelChain chain;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    mx::array buffer = mx::zeros({3, 3});
    mx::eval(buffer);
    const std::vector<mx::array> launched = launch(mx::arange(0, 3, mx::float32), buffer);
    // The add's result is read only inside the chain: it is no output of the chain.
    auto chained = asr::launch_chained(chain, launched, {launched[2], launched[1]});
    ASSERT_EQ(chained.size(), 2u);
    EXPECT_EQ(chained[0].siblings().size(), 1u);
    runs = 0;
    mx::eval(chained[0], chained[1]);
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(chained[1].data<float>(), buffer.data<float>());
    EXPECT_EQ(std::vector<float>(chained[1].data<float>(), chained[1].data<float>() + 9), row_written);
    EXPECT_EQ(std::vector<float>(chained[0].data<float>(), chained[0].data<float>() + 3), summed);
    EXPECT_EQ(chained[0].primitive_ptr(), chained[1].primitive_ptr());
  }
  EXPECT_EQ(chain.plans, 1u);

  // On the plan without the launches: the arrays in the order the launches first
  // read them, each of the planned shape.
  {
    mx::array buffer = mx::zeros({3, 3});
    mx::eval(buffer);
    const mx::array start = mx::arange(0, 3, mx::float32), row = mx::array(1);
    const mx::array column = mx::slice(grid, {0, 0}, {3, 1});
    EXPECT_FALSE(asr::chain_reads(chain, {start, buffer, row, column}));
    auto again = asr::relaunch_chained(chain, {start, buffer, row, column});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(chain.relaunches, 1u);
    mx::eval((*again)[0], (*again)[1]);
    EXPECT_EQ(std::vector<float>((*again)[1].data<float>(), (*again)[1].data<float>() + 9), row_written);
    EXPECT_EQ(std::vector<float>((*again)[0].data<float>(), (*again)[0].data<float>() + 3), summed);
    // A buffer of another shape would be written past its end.
    EXPECT_FALSE(asr::relaunch_chained(chain, {start, mx::zeros({2, 3}), row, column}).has_value());
    EXPECT_FALSE(asr::relaunch_chained(chain, {start, buffer, row}).has_value());
    EXPECT_EQ(chain.relaunches, 1u);
    // A vector of another length only where the caller says its kernel reads no
    // more than another input tells (here the output's length).
    const mx::array longer = mx::arange(0, 4, mx::float32);
    EXPECT_FALSE(asr::relaunch_chained(chain, {longer, buffer, row, column}).has_value());
    EXPECT_FALSE(asr::relaunch_chained(chain, {start, mx::zeros({2, 3}), row, column}, 1).has_value());
    auto longer_run = asr::relaunch_chained(chain, {longer, buffer, row, column}, 0);
    ASSERT_TRUE(longer_run.has_value());
    mx::eval((*longer_run)[0]);
    EXPECT_EQ(std::vector<float>((*longer_run)[0].data<float>(), (*longer_run)[0].data<float>() + 3), summed);
  }
  {
    asr::KernelChain fresh;
    mx::array buffer = mx::zeros({3, 3});
    mx::eval(buffer);
    const mx::array start = mx::arange(0, 3, mx::float32), row = mx::array(1);
    mx::array a = launch_kernel(add, {start}, {{3}}, mx::float32, {1, 1, 1}, {1, 1, 1}, {})[0];
    mx::array w = launch_cached(row_write, {a, buffer, row}, {{3, 3}}, {mx::float32}, {1, 1, 1}, {1, 1, 1}, {}, {1})[0];
    asr::launch_chained(fresh, {a, w}, {w});
    EXPECT_TRUE(asr::chain_reads(fresh, {start, buffer, row}));
    EXPECT_FALSE(asr::chain_reads(fresh, {start, row, buffer}));
  }

  {
    // A held array is read where it is, not taken in as an input of the chain; one
    // not computed yet stays an input.
    asr::KernelChain holding;
    const mx::array weight = mx::full({3}, 10.0f);
    mx::eval(weight);
    const mx::array pending = mx::exp(mx::zeros({3}));
    mx::array a = launch_kernel(add, {pending}, {{3}}, mx::float32, {1, 1, 1}, {1, 1, 1}, {})[0];
    mx::array s = launch_kernel(sum, {a, weight}, {{3}}, mx::float32, {1, 1, 1}, {1, 1, 1}, {})[0];
    auto held = asr::launch_chained(holding, {a, s}, {s}, {weight, pending});
    EXPECT_EQ(held[0].inputs().size(), 1u);
    EXPECT_TRUE(asr::chain_reads(holding, {pending}));
    mx::eval(held[0]);
    EXPECT_EQ(std::vector<float>(held[0].data<float>(), held[0].data<float>() + 3), std::vector<float>(3, 12.0f));
    auto again = asr::relaunch_chained(holding, {mx::full({3}, 2.0f)});
    ASSERT_TRUE(again.has_value());
    mx::eval((*again)[0]);
    EXPECT_EQ(std::vector<float>((*again)[0].data<float>(), (*again)[0].data<float>() + 3),
              std::vector<float>(3, 13.0f));
  }

  {
    // A stream belongs to the thread that made it: another thread's chain builds
    // its own plan, and the first thread's is not taken there.
    mx::array buffer = mx::zeros({3, 3});
    mx::eval(buffer);
    const std::uint64_t plans = chain.plans;
    std::vector<float> written;
    bool relaunched = true;
    std::thread other([&] {
      const mx::array start = mx::arange(0, 3, mx::float32);
      relaunched = asr::relaunch_chained(chain, {start, buffer, mx::array(1), mx::slice(grid, {0, 0}, {3, 1})})
                       .has_value();
      const std::vector<mx::array> launched = launch(start, buffer);
      auto there = asr::launch_chained(chain, launched, {launched[2], launched[1]});
      mx::eval(there[1]);
      written.assign(there[1].data<float>(), there[1].data<float>() + 9);
    });
    other.join();
    EXPECT_FALSE(relaunched);
    EXPECT_EQ(written, row_written);
    EXPECT_EQ(chain.plans, plans + 1);
  }

  // The same kernels wired otherwise make a new plan.
  const std::uint64_t plans = chain.plans;
  mx::array a = launch_kernel(add, {mx::zeros({3})}, {{3}}, mx::float32, {1, 1, 1}, {1, 1, 1}, {})[0];
  mx::array s = launch_kernel(sum, {a, a}, {{3}}, mx::float32, {1, 1, 1}, {1, 1, 1}, {})[0];
  auto twice = asr::launch_chained(chain, {a, s}, {s});
  EXPECT_EQ(chain.plans, plans + 1);
  mx::eval(twice[0]);
  EXPECT_EQ(std::vector<float>(twice[0].data<float>(), twice[0].data<float>() + 3), std::vector<float>(3, 2.0f));
  // Both as results: the add's is computed as well.
  auto both = asr::launch_chained(chain, {a, s}, {a, s});
  mx::eval(both);
  EXPECT_EQ(std::vector<float>(both[0].data<float>(), both[0].data<float>() + 3), std::vector<float>(3, 1.0f));

  mx::array evaluated = mx::zeros({3});
  mx::eval(evaluated);
  mx::array buffer = mx::zeros({3, 3});
  mx::eval(buffer);
  const std::vector<mx::array> launched = launch(mx::arange(0, 3, mx::float32), buffer);
  EXPECT_THROW(asr::launch_chained(chain, {}, {}), std::invalid_argument);
  EXPECT_THROW(asr::launch_chained(chain, {evaluated}, {}), std::invalid_argument);
  EXPECT_THROW(asr::launch_chained(chain, {mx::exp(evaluated)}, {}), std::invalid_argument);
  // A result has to come from the chain.
  EXPECT_THROW(asr::launch_chained(chain, launched, {launched[1], evaluated}), std::invalid_argument);

  {
    // A buffer written in place need not be a result: the caller sees it in the
    // array it passed in, on a fresh plan and on the plan again.
    asr::KernelChain in_place;
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      mx::array cache = mx::zeros({3, 3});
      mx::eval(cache);
      const std::vector<mx::array> members = launch(mx::arange(0, 3, mx::float32), cache);
      auto only_sum = asr::launch_chained(in_place, members, {members[2]});
      ASSERT_EQ(only_sum.size(), 1u);
      mx::eval(only_sum[0]);
      EXPECT_EQ(std::vector<float>(cache.data<float>(), cache.data<float>() + 9), row_written);
      EXPECT_EQ(std::vector<float>(only_sum[0].data<float>(), only_sum[0].data<float>() + 3), summed);
    }
    mx::array cache = mx::zeros({3, 3});
    mx::eval(cache);
    auto again = asr::relaunch_chained(in_place, {mx::arange(0, 3, mx::float32), cache, mx::array(1),
                                                  mx::slice(grid, {0, 0}, {3, 1})});
    ASSERT_TRUE(again.has_value());
    mx::eval((*again)[0]);
    EXPECT_EQ(std::vector<float>(cache.data<float>(), cache.data<float>() + 9), row_written);
    EXPECT_EQ(in_place.plans, 1u);
  }
}

}  // namespace
}  // namespace quorin
