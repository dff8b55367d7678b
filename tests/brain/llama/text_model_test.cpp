// Both text models behind one interface: argument checks that leave the model
// as it was, logits availability, truncation, image prompts, and the fake
// model's deterministic logits.
#include "brain/llama/fake_text_model.h"
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_text_model.h"
#include "tests/brain/llama/llama_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorin::llama {
namespace {

using testing::some_ids;
using testing::tiny_settings;

// Runs the same feeds through a llama.cpp model and a fake one, so that both must give the same
// positions and error texts. Models builds the pair, and both() hands them out as TextModel
// pointers that stay valid while the struct lives. The context is declared before the model built
// on it, because members are constructed in that order and destroyed in reverse. Other tests take
// one model alone: batched against single feeding for llama, and the logit recipe, snapshots and
// injected failures for the fake.
struct Models {
  Models() : context(tiny_settings(64, 2, 1)), llama(context, 512), fake(64) {}
  LlamaContext context;
  LlamaTextModel llama;
  FakeTextModel fake;
  std::vector<TextModel*> both() { return {&llama, &fake}; }
};

// Turns a throw into text that can be compared; an empty result stands for a call that returned
// normally. The message is copied because the exception is gone once the handler ends.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TextModel, FeedingChecksLeaveTheModelUnchanged) {
  Models m;
  for (TextModel* model : m.both()) {
    const std::vector<std::uint32_t> ids = some_ids(513);
    model->forward(ids.data(), 61, 1);
    struct Row {
      const char* name;
      std::vector<std::uint32_t> ids;
      std::int32_t mode;
      std::string error;
    };
    // With 61 of 64 places used, four more ids make 65 and overflow, while the two-id row would
    // end at 63, so its bad id must be the reason. The 513 ids would overflow too, so the text
    // expected there shows that the batch size is checked before the capacity.
    const std::vector<Row> rows = {
        {"513 tokens", ids, 0, "Gemma step requires 1..512 tokens"},
        {"no tokens", {}, 0, "Gemma step requires 1..512 tokens"},
        {"id past the vocabulary", {5, 262144}, 0, "Invalid Gemma token"},
        {"past the capacity", some_ids(4), 1, "Gemma cache capacity/position exceeded"},
        {"nine rows to verify", some_ids(9), 2, "Gemma verify step requires 1..8 tokens"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Nine more ids at 61 would overflow the cache; from 20 they end at 29, which leaves the
      // verify limit as the reason.
      if (row.name == std::string("nine rows to verify")) model->truncate(20);
      const std::int32_t before = model->position();
      EXPECT_EQ(error_of([&] { model->forward(row.ids.data(), static_cast<std::int32_t>(row.ids.size()), row.mode); }),
                row.error);
      EXPECT_EQ(model->position(), before);
    }
  }
}

TEST(TextModel, LogitsFollowTheLastFeed) {
  Models m;
  for (TextModel* model : m.both()) {
    const std::vector<std::uint32_t> ids = some_ids(8);
    // Mode 0 leaves no logits to read, mode 1 leaves one row for the last id, and mode 2 leaves
    // one row per id.
    model->forward(ids.data(), 3, 0);
    EXPECT_EQ(error_of([&] { model->logits(-1); }), "Gemma logits unavailable");
    model->forward(ids.data() + 3, 2, 1);
    // Two ids went in but mode 1 left one row, so 0 and -1 name the same one and index 1 is out of
    // range.
    const std::vector<float> last(model->logits(-1), model->logits(-1) + kVocabulary);
    EXPECT_EQ(std::memcmp(model->logits(0), last.data(), last.size() * sizeof(float)), 0);
    EXPECT_EQ(error_of([&] { model->logits(1); }), "Gemma logits unavailable");
    model->forward(ids.data() + 5, 3, 2);
    EXPECT_NO_THROW(model->logits(2));
    EXPECT_EQ(error_of([&] { model->logits(3); }), "Gemma logits unavailable");
    // The feeds of 3, 2 and 3 ids put the position at 8, so a cut at 9 lies past the end.
    EXPECT_EQ(error_of([&] { model->truncate(9); }), "Invalid Gemma truncation");
  }
  // Truncating to the current length keeps the llama model's logits but not the fake's.
  m.llama.truncate(m.llama.position());
  EXPECT_NO_THROW(m.llama.logits(-1));
  m.fake.truncate(m.fake.position());
  EXPECT_THROW(m.fake.logits(-1), std::logic_error);
  m.llama.truncate(4);
  EXPECT_EQ(m.llama.position(), 4);
  EXPECT_THROW(m.llama.logits(-1), std::logic_error);
}

TEST(TextModel, VerifyRowsMatchOneByOneFeeding) {
  Models m;
  const std::vector<std::uint32_t> ids = some_ids(12);
  m.llama.forward(ids.data(), 8, 0);
  m.llama.forward(ids.data() + 8, 4, 2);
  std::vector<std::vector<float>> rows;
  for (int r = 0; r < 4; ++r) rows.emplace_back(m.llama.logits(r), m.llama.logits(r) + kVocabulary);
  // Going back to 8 drops the four verified ids, so the single feeds below land on positions 8 to
  // 11 with the same history. The rows were copied first because those feeds replace the logits.
  m.llama.truncate(8);
  for (int r = 0; r < 4; ++r) {
    m.llama.forward(ids.data() + 8 + r, 1, 1);
    const float* one = m.llama.logits(-1);
    // Computing four ids together or one at a time can round differently, hence a tolerance; the
    // stride samples the row instead of comparing every value.
    for (std::int32_t v = 0; v < kVocabulary; v += 997) EXPECT_NEAR(one[v], rows[r][v], 2e-2f) << r << " " << v;
  }
}

TEST(TextModel, ImagePromptTakesOneRunOfPlaceholders) {
  Models m;
  const std::uint32_t P = kImagePlaceholder;
  const std::vector<std::uint32_t> prompt = {2, 105, 400, P, P, P, P, 106, 401, 402};
  for (TextModel* model : m.both()) {
    const bool is_fake = model == &m.fake;
    const std::int32_t width = is_fake ? FakeTextModel::kEmbeddingWidth : m.context.embedding_width();
    // Five rows are allocated although the image has four, so the count mismatch case points at
    // rows that exist.
    std::vector<float> rows(static_cast<std::size_t>(5 * width));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.01f * static_cast<float>(i));
    ImageEmbeddings image{rows.data(), 4, width};
    struct Row {
      const char* name;
      std::vector<std::uint32_t> ids;
      ImageEmbeddings image;
      std::string error;
    };
    std::vector<std::uint32_t> broken = prompt;
    // Index 5 lies inside the run at 3 to 6, so placeholders remain at 3, 4 and 6. The case passes
    // three rows to match that count, which leaves the split run as the reason for the error.
    broken[5] = 403;
    const std::vector<Row> bad = {
        {"broken run", broken, ImageEmbeddings{rows.data(), 3, width}, "Multiple image spans unsupported"},
        {"count mismatch", prompt, ImageEmbeddings{rows.data(), 5, width}, "Image placeholder count mismatch"},
        {"no placeholders", some_ids(4), image, "Image placeholder count mismatch"},
        {"wrong width", prompt, ImageEmbeddings{rows.data(), 4, width + 1}, "Invalid image prefill input"},
        {"no rows", prompt, ImageEmbeddings{nullptr, 4, width}, "Invalid image prefill input"},
        {"id past the vocabulary", {P, 262144}, ImageEmbeddings{rows.data(), 1, width}, "Invalid image prompt token"},
    };
    for (const Row& row : bad) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(error_of([&] {
                  model->prefill_image(row.ids.data(), static_cast<std::int32_t>(row.ids.size()), row.image);
                }),
                row.error);
    }
    // One fed id is enough for the prefill to be refused; after reset() the same call succeeds.
    model->forward(prompt.data(), 1, 0);
    EXPECT_EQ(error_of([&] { model->prefill_image(prompt.data(), 10, image); }), "Image prefill requires empty caches");
    model->reset();
    model->prefill_image(prompt.data(), 10, image);
    EXPECT_EQ(model->position(), 10);
    EXPECT_NO_THROW(model->logits(-1));
  }
  // The llama model put the ids around the image at their own positions.
  llama_memory_t memory = llama_get_memory(m.context.context());
  // The four image rows take one position each, so ten ids fill 0 to 9.
  EXPECT_EQ(llama_memory_seq_pos_min(memory, 0), 0);
  EXPECT_EQ(llama_memory_seq_pos_max(memory, 0), 9);
  EXPECT_EQ(m.fake.tokens(), prompt);
}

TEST(FakeTextModel, LogitsDependOnTheLastEightIdsAndTheirCount) {
  FakeTextModel a(64), b(64), c(64);
  const std::vector<std::uint32_t> ids = {11, 12, 13, 14, 15, 16, 17, 18, 19};
  a.forward(ids.data(), 9, 1);
  b.forward(ids.data(), 9, 1);
  // The changed id is the first of nine, just outside the last eight, so c must match a. Model d
  // below gets those same last eight ids but holds 8 instead of 9, so its row must differ.
  std::vector<std::uint32_t> other_first = ids;
  other_first[0] = 99;
  c.forward(other_first.data(), 9, 1);
  EXPECT_EQ(std::memcmp(a.logits(-1), b.logits(-1), kVocabulary * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.logits(-1), c.logits(-1), kVocabulary * sizeof(float)), 0);
  // The values lie in [-30, 20) and the count of held ids matters.
  FakeTextModel d(64);
  d.forward(ids.data() + 1, 8, 1);
  EXPECT_NE(std::memcmp(a.logits(-1), d.logits(-1), kVocabulary * sizeof(float)), 0);
  for (std::int32_t v = 0; v < kVocabulary; ++v) {
    ASSERT_GE(a.logits(-1)[v], -30.0f);
    ASSERT_LT(a.logits(-1)[v], 20.0f);
  }
  // Reference row of one held id, computed here from the recipe.
  FakeTextModel e(64);
  const std::uint32_t one = 7;
  e.forward(&one, 1, 1);
  const auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  const std::uint64_t g = 0x9e3779b97f4a7c15ull;
  const std::uint64_t base = mix((mix(1 + g) ^ 7) + g) + g;
  for (const std::uint64_t v : {0ull, 1ull, 262143ull}) {
    // The index is added before the last mixing, which gives each logit its own value. The shift
    // keeps 24 bits and the division by 2^24 maps them into [0, 1): 8388608 gives 0.5, and 0.5 *
    // 50 - 30 is -5. Equality is exact, so the casts and their order matter.
    std::uint64_t z = base + v;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    EXPECT_EQ(e.logits(-1)[v], static_cast<float>(static_cast<double>(z >> 40) / 16777216.0) * 50.0f - 30.0f);
  }
}

TEST(FakeTextModel, SnapshotsBelongToTheirModelAndFailuresForget) {
  FakeTextModel a(64), b(64);
  const std::vector<std::uint32_t> ids = some_ids(5);
  a.forward(ids.data(), 5, 0);
  const SnapshotHandle saved = a.snapshot();
  EXPECT_EQ(saved->tokens(), 5);
  // Five ids at four bytes each; the 256 context bytes below are 64 places at the same size.
  EXPECT_EQ(saved->bytes(), 20u);
  EXPECT_EQ(error_of([&] { b.restore(saved); }), "Gemma snapshot belongs to another model");
  EXPECT_EQ(error_of([&] { b.restore(nullptr); }), "Empty Gemma snapshot");
  a.reset();
  a.restore(saved);
  EXPECT_EQ(a.position(), 5);
  // The hook is told the operation's name and throws for feeds alone. Unlike a refused argument,
  // which keeps the position, this failure takes it from 5 to 0.
  a.set_failure_hook([](std::string_view operation) {
    if (operation == "forward") throw std::runtime_error("injected");
  });
  EXPECT_EQ(error_of([&] { a.forward(ids.data(), 1, 1); }), "injected");
  EXPECT_EQ(a.position(), 0);
  EXPECT_EQ(FakeTextModel(64).memory().context_bytes, 256u);
  EXPECT_EQ(error_of([] { FakeTextModel(0); }), "Invalid Gemma cache capacity");
}

}  // namespace
}  // namespace quorin::llama
