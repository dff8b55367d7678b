#include "brain/llama/brain_adapters.h"

#include "brain/api/backend_registry.h"
#include "brain/api/crossing_conversions.h"

#include "tests/brain/llama/backend_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorin::llama {
namespace {

using namespace testing;

TEST(BrainAdapters, ChatConversionTable) {
  struct Row {
    const char* name;
    bool has_live;
    std::optional<std::string> reply_key;  // the interrupted reply of the live context
    bool live;
    bool amend;
  };
  for (const Row& row : {Row{"no live context", false, std::nullopt, false, false},
                         Row{"live without a reply", true, std::nullopt, true, false},
                         Row{"live with an empty reply", true, std::string(), true, false},
                         Row{"live with a reply", true, std::string("r-1"), true, true}}) {
    SCOPED_TRACE(row.name);
    brain::SessionChat chat;
    chat.turn = "turn";
    chat.context = "context";
    chat.note = "note";
    chat.cue = "cue";
    chat.reply_key = "extra";
    chat.has_live = row.has_live;
    if (row.has_live) chat.live_state = "world";
    if (row.reply_key) chat.live_reply = brain::SessionChat::LiveReply{*row.reply_key, 0.25};
    chat.temperature = 0.3;
    chat.max_tokens = 77;
    chat.keep = false;
    chat.act_first = true;
    chat.act_check = true;
    chat.act_always = false;
    chat.seed = 99;
    chat.fixed_seed = true;
    const Session::Chat out = Engine::session_chat(chat);
    EXPECT_EQ(out.text, "turn");
    EXPECT_EQ(out.context, "context");
    EXPECT_EQ(out.note, "note");
    EXPECT_EQ(out.cue, "cue");
    EXPECT_EQ(out.extra, "extra");
    EXPECT_EQ(out.live, row.live);
    EXPECT_EQ(out.live_text, row.has_live ? "world" : "");
    EXPECT_EQ(out.amend.has_value(), row.amend);
    if (row.amend) {
      EXPECT_EQ(out.amend->text, "r-1");
      EXPECT_DOUBLE_EQ(out.amend->position, 0.25);
    }
    EXPECT_DOUBLE_EQ(out.temperature, 0.3);
    EXPECT_EQ(out.max_tokens, 77);
    EXPECT_FALSE(out.keep);
    EXPECT_TRUE(out.act);
    EXPECT_TRUE(out.repair);
    EXPECT_FALSE(out.repair_always);
    EXPECT_EQ(out.seed, 99u);
    EXPECT_TRUE(out.seeded);
  }
}

TEST(BrainAdapters, ResultConversionKeepsTheInterfaceOrder) {
  Session::Reply reply;
  reply.text = "hi";
  reply.generated = 3;
  reply.position = 40;
  reply.from_typing = true;
  reply.recorded = true;
  reply.prompt = {30, 20, 10};
  reply.rolled = 1;
  reply.roll_growth = 2;
  reply.prefilled = 4;
  reply.shed = true;
  reply.reason = "out of room";
  const brain::SessionReply out = Engine::session_reply(reply);
  EXPECT_EQ(out.text, "hi");
  EXPECT_EQ(out.generated, 3u);
  EXPECT_EQ(out.context_tokens, 40u);
  EXPECT_TRUE(out.prefilled);
  EXPECT_FALSE(out.cancelled);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.prompt_tokens, 30u);
  EXPECT_EQ(out.reused_tokens, 20u);
  EXPECT_EQ(out.computed_tokens, 10u);
  EXPECT_EQ(out.state_counters, (std::array<std::uint64_t, 3>{1, 2, 4}));
  EXPECT_TRUE(out.state_rebuilt);
  EXPECT_EQ(out.rebuild_reason, "out of room");

  Session::MemoryReport memory;
  memory.footprint = 11;
  memory.hard_budget = 12;
  memory.typing_dropped = 13;
  memory.over_hard = true;
  const brain::MemoryReport report = Engine::memory_report(memory);
  EXPECT_EQ(report.footprint, 11u);
  EXPECT_EQ(report.ceiling, 12u);
  EXPECT_EQ(report.evicted_commit, 13u);
  EXPECT_TRUE(report.over_ceiling);

  // Whatever status a worker result carries, the interface reads 0, 1 or 2.
  struct Row {
    std::int32_t status;
    std::int32_t converted;
  };
  for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{2, 2}, Row{7, 2}, Row{-1, 2}}) {
    brain::WorkerResult result;
    result.ticket = 5;
    result.status = row.status;
    result.reply = out;
    result.memory = report;
    result.error = std::make_exception_ptr(std::runtime_error("boom"));
    const std::optional<brain::Result> seen = brain::to_result(std::move(result));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->ticket, 5u);
    EXPECT_EQ(seen->status, row.converted) << row.status;
    EXPECT_EQ(seen->text, "hi");
    EXPECT_EQ(seen->context_used, 40u);
    ASSERT_TRUE(seen->memory.has_value());
    EXPECT_TRUE(seen->memory->over_ceiling);
    EXPECT_EQ(seen->error, "boom");
    EXPECT_EQ(seen->error2, "");
  }
}

TEST(BrainAdapters, RuntimeConfigurationFromTheBrainConfig) {
  brain::Config config;
  config.kind = 1;
  config.model_dir = "/models/m.gguf";
  config.rows = {1, 2};
  config.eos = {1};
  config.context_tokens = -5;  // negative counts fail the runtime's range check
  EXPECT_THROW(LlamaBackend{runtime_config(config)}, std::invalid_argument);
  config.context_tokens = 1024;
  config.history_keep = 7;
  config.history_slack = 2;
  config.hard_budget = 99;
  const Runtime::Config out = runtime_config(config);
  EXPECT_EQ(out.model_dir, "/models/m.gguf");
  EXPECT_EQ(out.context_tokens, 1024u);
  EXPECT_EQ(out.history_keep, 7u);
  EXPECT_EQ(out.history_slack, 2u);
  EXPECT_EQ(out.hard_budget, 99u);
  EXPECT_EQ(out.rows, config.rows);

  // The built-in factory of the kind-1 slot builds this back end; nothing loads yet.
  brain::Config fake;
  fake.kind = 1;
  const Runtime::Config rig = fake_config();
  fake.model_dir = rig.model_dir;
  fake.rows = rig.rows;
  fake.tones = rig.tones;
  fake.eos = rig.eos;
  auto backend = brain::builtin_llama_backend()(fake);
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->loaded());
  EXPECT_EQ(backend->active_game(), "");
  EXPECT_EQ(backend->running_review(), "");
}

}  // namespace
}  // namespace quorin::llama
