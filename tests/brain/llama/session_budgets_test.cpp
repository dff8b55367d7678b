// Memory budgets on the tiny GGUF with every snapshot kept as a host copy, so
// that the snapshot bytes follow the cache: the gentle round that spares the
// typing entries, the second round that takes them too, a budget met exactly,
// a cache of pinned entries only, the hard budget, and a
// peak footprint that covers every reading of an upkeep.
#include "tests/brain/llama/llama_fixtures.h"
#include "tests/brain/llama/session_rig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorin::llama {
namespace {

using testing::GgufRig;
using testing::SessionLimits;

// The typing base and entry, and three speculative entries beside them.
void fill(Session& session, bool speculative = true) {
  ASSERT_FALSE(session.typing("hello there", false, nullptr, 5, std::nullopt).failed);
  if (!speculative) return;
  for (int i = 0; i < 3; ++i) {
    session.cache().prefill("x" + std::to_string(i), session.base_text() + "x" + std::to_string(i), "sys", false,
                            nullptr, 0, nullptr);
  }
}

struct Sizes {
  std::uint64_t base = 0;
  std::uint64_t all = 0;     // snapshot bytes of the filled cache
  std::uint64_t typing = 0;  // with only "sys" and the typing entries
  std::uint64_t pinned = 0;  // with "sys" alone
};

Sizes measure() {
  GgufRig rig(4096, {}, 0);
  Session& session = *rig.session;
  fill(session);
  Sizes sizes;
  sizes.base = session.base_bytes();
  sizes.all = session.snapshot_bytes();
  session.cache().retain({"t1base", session.typing_key()});
  sizes.typing = session.snapshot_bytes();
  session.cache().retain({});
  sizes.pinned = session.snapshot_bytes();
  return sizes;
}

TEST(SessionBudgets, EvictionRounds) {
  const Sizes sizes = measure();
  ASSERT_GT(sizes.all, sizes.typing);
  ASSERT_GT(sizes.typing, sizes.pinned);
  struct Row {
    const char* name;
    std::uint64_t budget;
    bool speculative;
    std::uint64_t rounds;
    std::uint64_t gentle;
    std::uint64_t full;
    std::uint64_t entries;
    bool typing_kept;
  };
  const Row rows[] = {
      {"budget met exactly", sizes.base + sizes.all, true, 0, 0, 0, 6, true},
      {"one byte over: the gentle round", sizes.base + sizes.all - 1, true, 1, 3, 0, 3, true},
      {"still over: the second round", sizes.base + sizes.typing - 1, true, 2, 3, 2, 1, false},
      {"typing entries only, second round", sizes.base + sizes.typing - 1, false, 1, 0, 2, 1, false},
      {"pinned entries only", sizes.base + sizes.pinned - 1, false, 0, 0, 0, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionLimits limits;
    limits.budget = row.budget;
    GgufRig rig(4096, limits, 0);
    Session& session = *rig.session;
    if (row.name == std::string("pinned entries only")) {
      ASSERT_EQ(session.cache().size(), 1u);
    } else {
      fill(session, row.speculative);
    }
    const std::string typing_key = session.typing_key();
    const Session::MemoryReport report = session.upkeep();
    EXPECT_EQ(report.sheds, row.rounds);
    EXPECT_EQ(report.evicted_budget, row.gentle);
    EXPECT_EQ(report.evicted_pressure, row.full);
    EXPECT_EQ(report.snapshots, row.entries);
    EXPECT_EQ(session.cache().size(), row.entries);
    EXPECT_EQ(session.typing_key(), row.typing_kept ? typing_key : "");
    if (row.typing_kept && !typing_key.empty()) EXPECT_TRUE(session.cache().contains(typing_key));
    EXPECT_TRUE(session.cache().contains("sys"));
    EXPECT_EQ(report.budget, row.budget);
    EXPECT_EQ(report.active, sizes.base);
    EXPECT_EQ(report.own, report.active + report.cache);
    EXPECT_EQ(report.cache, session.snapshot_bytes());
    EXPECT_GE(report.peak, report.own);
    EXPECT_FALSE(report.over_ceiling);
    EXPECT_GT(report.footprint, 0u);
    EXPECT_GE(report.footprint_peak, report.footprint);
  }
}

TEST(SessionBudgets, HardBudgetBreach) {
  SessionLimits limits;
  limits.hard_budget = 1;  // below any process
  GgufRig rig(4096, limits, 0);
  Session& session = *rig.session;
  fill(session);
  const Session::MemoryReport report = session.upkeep();
  EXPECT_TRUE(report.over_ceiling);
  EXPECT_EQ(report.ceiling, 1u);
  EXPECT_EQ(report.sheds, 0u);
  EXPECT_EQ(report.evicted_pressure, 5u);
  EXPECT_EQ(report.snapshots, 1u);
  EXPECT_TRUE(session.typing_key().empty());
  EXPECT_GT(report.footprint, report.ceiling);
  // The conversation survives: the next turn runs on the pinned entries.
  EXPECT_TRUE(session.chat(testing::chat_turn("still here", true, 4), nullptr).finished);
}

// The weightless model, whose memory report makes the process 64 MiB bigger the first
// time it is asked after `grow` is set: the upkeep's later footprint readings then see
// more than its first.
class GrowingModel final : public TextModel {
 public:
  explicit GrowingModel(std::int32_t capacity) : inner_(capacity) {}
  std::int32_t position() const override { return inner_.position(); }
  std::int32_t capacity() const override { return inner_.capacity(); }
  void forward(const std::uint32_t* ids, std::int32_t count, std::int32_t mode) override {
    inner_.forward(ids, count, mode);
  }
  const float* logits(std::int32_t row) override { return inner_.logits(row); }
  void truncate(std::int32_t count) override { inner_.truncate(count); }
  SnapshotHandle snapshot() override { return inner_.snapshot(); }
  void restore(const SnapshotHandle& entry) override { inner_.restore(entry); }
  void reset() override { inner_.reset(); }
  void prefill_image(const std::uint32_t* ids, std::int32_t count, const ImageEmbeddings& image) override {
    inner_.prefill_image(ids, count, image);
  }
  void idle(const Stop& stop) override { inner_.idle(stop); }
  Memory memory() override {
    if (grow && ballast_.empty()) {
      ballast_.resize(std::size_t{64} << 20);
      for (std::size_t at = 0; at < ballast_.size(); at += 4096) ballast_[at] = 1;  // resident, page by page
    }
    return inner_.memory();
  }

  bool grow = false;

 private:
  FakeTextModel inner_;
  std::vector<char> ballast_;
};

// The peak footprint is the largest the upkeep read, also when a reading after an
// eviction round is the largest: a report never gives a peak below its own footprint.
TEST(SessionBudgets, ThePeakFootprintCoversTheReadingsAfterAnEviction) {
  struct Row {
    const char* name;
    std::uint64_t budget;
    std::uint64_t hard_budget;
  };
  const Row rows[] = {
      {"over the budget", 1, 0},
      {"over the hard budget", testing::kHugeBudget, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GrowingModel model(4096);
    Policy policy = testing::word_policy();
    SessionLimits limits;
    limits.budget = row.budget;
    limits.hard_budget = row.hard_budget;
    const std::unique_ptr<Session> session = testing::make_session(model, policy, limits);
    model.grow = true;
    const Session::MemoryReport report = session->upkeep();
    EXPECT_GE(report.footprint_peak, report.footprint);
    EXPECT_EQ(report.over_ceiling, row.hard_budget == 1);
    // A later upkeep keeps the peak.
    EXPECT_GE(session->upkeep().footprint_peak, report.footprint);
  }
}

}  // namespace
}  // namespace quorin::llama
