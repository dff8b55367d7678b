// Work given up while it runs, on the real llama.cpp and the tiny GGUF: a model load that
// ends at the tensor or the graph's node it is in, the tokenizer beside it at its next step,
// and a prefill within the graph it is in, the model left empty and giving what an uncut
// one gives. The worker's abandon is with the worker's tests.
#include "brain/llama/llama_text_model.h"
#include "brain/llama/model_loading.h"
#include "brain/llama/prefix_cache.h"

#include "tests/brain/llama/backend_rig.h"
#include "tests/brain/llama/llama_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorin::llama {
namespace {

using namespace testing;

// "x" has no merges in the fixture vocabulary: one id per character.
std::string xs(std::size_t n) { return std::string(n, 'x'); }

// The settings of the tiny model, warmed up, whose `abandoned` is asked through `asks` and
// answers true from the `cut`-th question on (0: never).
LlamaContext::Settings counted_settings(int& asks, const int& cut) {
  LlamaContext::Settings settings = tiny_settings(4096);
  settings.warm_up = true;
  settings.abandoned = [&asks, &cut] { return ++asks >= cut && cut > 0; };
  return settings;
}

TEST(Abandon, ALoadGivenUpEndsAtTheStepItIsInAndTheNextLoadServes) {
  // What a whole load asks: once per tensor, then before each of the warm-up's graphs and
  // between their nodes.
  int asks = 0;
  int cut = 0;
  int load_asks = 0;
  {
    LlamaContext::Settings settings = counted_settings(asks, cut);
    settings.warm_up = false;
    LlamaContext whole(std::move(settings));
    load_asks = asks;
  }
  ASSERT_GE(load_asks, 4) << "the tiny model has more tensors than that";

  struct Row {
    const char* name;
    int cut;
  };
  const Row rows[] = {
      {"at the first tensor", 1},
      {"halfway through the tensors", load_asks / 2},
      {"at the warm-up's first graph", load_asks + 1},
      {"inside the warm-up's first graph", load_asks + 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asks = 0;
    cut = row.cut;
    EXPECT_THROW(LlamaContext context(counted_settings(asks, cut)), Abandoned);
    EXPECT_EQ(asks, row.cut) << "nothing was loaded or run after the step that found it given up";

    asks = 0;
    cut = 0;
    LlamaContext context(counted_settings(asks, cut));
    LlamaTextModel model(context, -1);
    const std::vector<std::uint32_t> ids = some_ids(512);
    model.forward(ids.data(), 512, 1);
    const float* row_logits = model.logits(-1);
    EXPECT_TRUE(std::isfinite(row_logits[0]) && std::isfinite(row_logits[kVocabulary - 1]));
  }
}

// The side task's tokenizer (the fixture has the starter's 262,144 tokens): given up after
// its parse or within its tables, the load ends at that step with the abandon.
TEST(Abandon, ATokenizerLoadGivenUpEndsAtItsNextStep) {
  int steps = 0;
  int cut = 0;
  const GemmaTokenizer::Checkpoint checkpoint = [&steps, &cut] {
    if (++steps == cut) throw Abandoned();
  };
  const std::string path = fixture("tokenizer.json");
  const SideLoad whole = load_side(path, backend_rows(), {}, backend_tones(), "", checkpoint);
  EXPECT_FALSE(whole.tokenizer->encode("hello there").empty());
  const int all = steps;
  ASSERT_GE(all, 3) << "after the parse and along the tables";

  struct Row {
    const char* name;
    int cut;
  };
  const Row rows[] = {{"right after the parse", 1}, {"halfway through the tables", all / 2}, {"at the last step", all}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    steps = 0;
    cut = row.cut;
    EXPECT_THROW(load_side(path, backend_rows(), {}, backend_tones(), "", checkpoint), Abandoned);
    EXPECT_EQ(steps, row.cut);
  }
}

TEST(Abandon, APrefillGivenUpStopsInsideItsGraphAndLeavesTheModelEmptyAndSound) {
  // One thread: the logits compared below move with the thread counts that the fit picks
  // on a busy machine.
  ScopedEnv threads("QUORIN_LLAMA_THREADS", "1");
  int asks = 0;
  int cut = 0;
  LlamaContext::Settings settings = tiny_settings(4096);
  settings.abandoned = [&asks, &cut] { return ++asks >= cut && cut > 0; };
  LlamaContext context(std::move(settings));
  LlamaTextModel model(context, -1);
  PrefixCache cache(model, tokenizer(), 4);
  const std::string text = xs(1800);  // four batches of at most 512 ids
  // The pending last id of the prefix, fed onto its snapshot: the logits a turn starts from.
  const auto next_logits = [&] {
    PrefixCache::Resume resume = cache.prepare("p", true);
    model.restore(resume.snapshot);
    model.forward(&resume.tokens.back(), 1, 1);
    const float* row = model.logits(-1);
    std::vector<float> out(row, row + kVocabulary);
    model.reset();
    return out;
  };

  cache.prefill("p", text, "", false, nullptr, 0, nullptr);
  const std::vector<float> uncut = next_logits();
  ASSERT_GE(asks, 4) << "before each of its graphs and between their nodes";

  asks = 0;
  cut = 3;  // before the first graph, then after its first node, then after its second
  EXPECT_THROW(cache.prefill("p", text, "", false, nullptr, 0, nullptr), Abandoned);
  EXPECT_EQ(asks, 3);
  EXPECT_FALSE(cache.contains("p"));
  EXPECT_EQ(model.position(), 0);
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(context.context()), 0), -1) << "the cut batches left the cache";

  cut = 0;
  cache.prefill("p", text, "", false, nullptr, 0, nullptr);
  EXPECT_EQ(next_logits(), uncut);
}

}  // namespace
}  // namespace quorin::llama
