// The snapshot store on the tiny GGUF: a restored snapshot continues exactly
// as the saved state did, in either tier, with any slot count and either cache
// layout; and the demotions, promotions and releases happen when they should.
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_text_model.h"
#include "tests/brain/llama/llama_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quorin::llama {
namespace {

using testing::some_ids;
using testing::tiny_settings;

std::vector<float> row_after(LlamaTextModel& model, std::uint32_t token) {
  model.forward(&token, 1, 1);
  const float* row = model.logits(-1);
  return std::vector<float>(row, row + kVocabulary);
}

void feed(LlamaTextModel& model, const std::vector<std::uint32_t>& ids) {
  for (std::size_t done = 0; done < ids.size(); done += kStep) {
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(kStep, ids.size() - done));
    model.forward(ids.data() + done, n, 0);
  }
}

TEST(SnapshotStore, RestoredStateGivesBitIdenticalNextLogits) {
  struct Row {
    const char* name;
    std::int32_t resident;
    std::int32_t unified;
    bool push_to_host;  // save two more snapshots so the first one is demoted
  };
  const std::vector<Row> rows = {
      {"no slots, unified", 0, 1, false},       {"no slots, split", 0, 0, false},
      {"one slot, unified", 1, 1, false},       {"one slot, split", 1, 0, false},
      {"two slots, unified", 2, 1, false},      {"two slots, split", 2, 0, false},
      {"demoted to host, unified", 2, 1, true}, {"demoted to host, split", 2, 0, true},
      {"four slots, demoted, unified", 4, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LlamaContext context(tiny_settings(256, row.resident, row.unified));
    LlamaTextModel model(context, 512);
    feed(model, some_ids(40, 1));
    const SnapshotHandle saved = model.snapshot();
    ASSERT_EQ(saved->tokens(), 40);
    const std::vector<float> expected = row_after(model, 4242);

    std::vector<SnapshotHandle> others;
    const int pushes = row.push_to_host ? row.resident : 0;
    for (int k = 0; k < pushes; ++k) {
      model.reset();
      feed(model, some_ids(30 + k, 10 + static_cast<std::uint32_t>(k)));
      others.push_back(model.snapshot());
    }
    const bool host = row.resident == 0 || row.push_to_host;
    EXPECT_EQ(saved->bytes() > 0, host);
    EXPECT_FALSE(model.store().has_pool());  // the CPU offers no host buffer type
    const TextModel::Memory memory = model.memory();
    // On the CPU every buffer is host memory, all of it counted with the model.
    EXPECT_GT(memory.model_bytes, context.memory_breakdown().host - 1);
    EXPECT_EQ(memory.context_bytes, 0u);
    EXPECT_EQ(memory.compute_bytes, 0u);
    EXPECT_GT(memory.device_total, 0u);
    EXPECT_EQ(memory.snapshot_bytes > 0, host);
    EXPECT_EQ(memory.host_snapshots, host ? 1u : 0u);
    EXPECT_EQ(memory.resident_snapshots, static_cast<std::uint64_t>(host ? row.resident : 1));

    model.reset();
    feed(model, some_ids(17, 3));  // something else in sequence 0 meanwhile
    model.restore(saved);
    EXPECT_EQ(model.position(), 40);
    const std::vector<float> again = row_after(model, 4242);
    EXPECT_EQ(std::memcmp(again.data(), expected.data(), expected.size() * sizeof(float)), 0);
    if (host) {
      EXPECT_GE(model.store().counters().host_restores, 1u);
    } else {
      EXPECT_GE(model.store().counters().resident_restores, 1u);
    }
  }
}

TEST(SnapshotStore, DemotionPromotionAndRelease) {
  LlamaContext context(tiny_settings(256, 2, 1));
  LlamaTextModel model(context, 512);
  SnapshotStore& store = model.store();
  std::vector<SnapshotHandle> handles;
  for (std::uint32_t k = 0; k < 3; ++k) {
    model.reset();
    feed(model, some_ids(20 + k, k));
    handles.push_back(model.snapshot());
  }
  // The third save took the slot of the least recently used one.
  EXPECT_EQ(store.counters().demotions, 1u);
  EXPECT_GT(handles[0]->bytes(), 0u);
  EXPECT_EQ(handles[1]->bytes(), 0u);
  EXPECT_EQ(handles[2]->bytes(), 0u);
  EXPECT_EQ(store.resident_count(), 2u);
  EXPECT_EQ(store.host_count(), 1u);

  // The snapshot just saved is already in sequence 0: restoring it costs nothing.
  const SnapshotStore::Counters before = store.counters();
  model.restore(handles[2]);
  EXPECT_EQ(store.counters().free_restores, before.free_restores + 1);
  EXPECT_EQ(store.counters().resident_restores, before.resident_restores);
  EXPECT_EQ(store.counters().host_restores, before.host_restores);
  EXPECT_EQ(model.position(), 22);

  // Dropping a resident snapshot frees its slot at the next store operation, not at once.
  handles[1].reset();
  EXPECT_EQ(store.free_slot_count(), 0u);
  EXPECT_TRUE(store.release_pending());
  // A host snapshot restored while a slot is free moves back into it.
  model.restore(handles[0]);
  EXPECT_EQ(model.position(), 20);
  EXPECT_EQ(store.counters().host_restores, before.host_restores + 1);
  EXPECT_EQ(store.counters().promotions, 1u);
  EXPECT_EQ(handles[0]->bytes(), 0u);
  EXPECT_EQ(store.resident_count(), 2u);
  EXPECT_EQ(store.host_count(), 0u);
  EXPECT_EQ(store.host_bytes(), 0u);

  // An empty context saves an empty snapshot that holds nothing and restores to empty.
  model.reset();
  const SnapshotHandle empty = model.snapshot();
  EXPECT_EQ(empty->tokens(), 0);
  EXPECT_EQ(empty->bytes(), 0u);
  feed(model, some_ids(5));
  model.restore(empty);
  EXPECT_EQ(model.position(), 0);
  EXPECT_THROW(model.logits(-1), std::logic_error);
}

TEST(SnapshotStore, SplitCacheRefusesToSaveWhileAStreamCopyIsQueued) {
  LlamaContext context(tiny_settings(256, 2, 0));
  LlamaTextModel model(context, 512);
  feed(model, some_ids(20, 1));
  const SnapshotHandle a = model.snapshot();
  model.reset();
  feed(model, some_ids(20, 2));
  const SnapshotHandle b = model.snapshot();
  model.reset();
  feed(model, some_ids(9, 3));
  model.restore(a);  // a resident restore queues a stream copy until the next decode
  EXPECT_TRUE(model.store().copy_queued());
  try {
    model.snapshot();
    FAIL() << "saved";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Split KV: a stream copy is still queued; decode before saving");
  }
  EXPECT_EQ(model.position(), 0);  // the model reset itself
  // After a decode the same save works.
  model.restore(a);
  feed(model, some_ids(1, 4));
  EXPECT_FALSE(model.store().copy_queued());
  EXPECT_EQ(model.snapshot()->tokens(), 21);
}

TEST(SnapshotStore, SplitResetThenRestoreOfTheSavedStateDoesNoCacheWork) {
  LlamaContext context(tiny_settings(256, 2, 0));
  LlamaTextModel model(context, 512);
  feed(model, some_ids(30, 1));
  const SnapshotHandle saved = model.snapshot();
  const std::vector<float> expected = row_after(model, 77);
  model.truncate(30);
  // Sequence 0 still equals the snapshot only until something else is fed; the
  // truncation cleared that, so save again to compare the lazy reset.
  const SnapshotHandle current = model.snapshot();
  model.reset();
  EXPECT_TRUE(model.lazy_reset());
  const auto before = model.store().counters();
  model.restore(current);
  EXPECT_EQ(model.store().counters().free_restores, before.free_restores + 1);
  EXPECT_EQ(model.store().counters().resident_restores, before.resident_restores);
  EXPECT_EQ(model.position(), 30);
  EXPECT_EQ(row_after(model, 77), expected);

  // A reset followed by a feed clears sequence 0 first.
  model.truncate(30);
  const SnapshotHandle third = model.snapshot();
  model.reset();
  EXPECT_TRUE(model.lazy_reset());
  feed(model, some_ids(3, 9));
  EXPECT_FALSE(model.lazy_reset());
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(context.context()), 0), 2);
}

TEST(SnapshotStore, UpkeepDemotesOnlySnapshotsFarBehindTheLongest) {
  LlamaContext context(tiny_settings(4096, 3, 1));
  LlamaTextModel model(context, 512);
  const std::vector<std::uint32_t> ids = some_ids(3000, 5);
  std::vector<SnapshotHandle> handles;
  std::size_t fed = 0;
  for (const std::size_t mark : {2400u, 2600u, 3000u}) {
    feed(model, std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(fed),
                                           ids.begin() + static_cast<std::ptrdiff_t>(mark)));
    fed = mark;
    handles.push_back(model.snapshot());
  }
  model.idle([] { return true; });  // a stop request ends upkeep before any demotion
  EXPECT_EQ(model.store().counters().far_demotions, 0u);
  model.idle(nullptr);
  EXPECT_EQ(model.store().counters().far_demotions, 1u);
  EXPECT_GT(handles[0]->bytes(), 0u);
  EXPECT_EQ(handles[1]->bytes(), 0u);
  EXPECT_EQ(handles[2]->bytes(), 0u);
  EXPECT_EQ(model.store().counters().spare_demotions, 0u);

  // Another model's snapshot is refused and leaves this one as it was.
  LlamaContext other_context(tiny_settings(4096, 3, 1));
  LlamaTextModel other(other_context, 512);
  feed(other, some_ids(4));
  try {
    other.restore(handles[1]);
    FAIL() << "restored";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Gemma snapshot belongs to another model");
  }
  EXPECT_EQ(other.position(), 4);
}

}  // namespace
}  // namespace quorin::llama
