/*
 * Checks the conversions between the interface's types and the back end's own: the live reply to
 * mark, the worker's result on its way out and the configuration on its way in. Each test fills
 * one side by hand and compares the fields on the other. No model is loaded, as even the back end
 * made through the registry is only asked for its idle state.
 */
#include "brain/llama/brain_adapters.h"

#include "brain/api/backend_registry.h"
#include "brain/api/crossing_conversions.h"

#include "tests/brain/llama/backend_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorin::llama {
namespace {

using namespace testing;

TEST(BrainAdapters, OnlyAnInterruptedReplyWithItsKeyIsMarked) {
  struct Row {
    const char* name;
    std::optional<brain::SessionChat::LiveReply> reply;
    bool marked;
  };
  for (const Row& row : {Row{"no reply", std::nullopt, false},
                         Row{"an empty reply", brain::SessionChat::LiveReply{"", 0.25}, false},
                         Row{"a reply", brain::SessionChat::LiveReply{"r-1", 0.25}, true}}) {
    SCOPED_TRACE(row.name);
    const brain::SessionChat::LiveReply* marked = brain::marked_reply(row.reply);
    EXPECT_EQ(marked != nullptr, row.marked);
    // The result points into the caller's optional and is no copy, so it is good only while that
    // optional lives and stays unchanged.
    if (marked) EXPECT_EQ(marked, &*row.reply);
  }
}

TEST(BrainAdapters, WorkerResultsReachTheInterface) {
  brain::SessionReply out;
  out.text = "hi";
  out.context_tokens = 40;
  brain::MemoryReport report;
  report.over_ceiling = true;

  // Whatever status a worker result carries, the interface reads 0, 1 or 2.
  struct Row {
    std::int32_t status;
    std::int32_t converted;
  };
  // 0, 1 and 2 pass through; a status outside them, such as 7 or -1, becomes 2.
  for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{2, 2}, Row{7, 2}, Row{-1, 2}}) {
    brain::WorkerResult result;
    result.ticket = 5;
    result.status = row.status;
    result.reply = out;
    result.memory = report;
    // The exception travels as a pointer, and its what() text becomes the `error` string. Nothing
    // fills a second error, so `error2` stays empty.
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
  // Replaces the refused count, so that the same object now converts and the remaining fields can
  // be compared.
  config.context_tokens = 1024;
  config.history_keep = 7;
  config.history_slack = 2;
  config.hard_budget = 99;
  config.token_spec = "/models/spec.json";
  const Runtime::Config out = runtime_config(config);
  EXPECT_EQ(out.model_dir, "/models/m.gguf");
  EXPECT_EQ(out.context_tokens, 1024u);
  EXPECT_EQ(out.history_keep, 7u);
  EXPECT_EQ(out.history_slack, 2u);
  EXPECT_EQ(out.hard_budget, 99u);
  EXPECT_EQ(out.rows, config.rows);
  EXPECT_EQ(out.token_spec, "/models/spec.json");

  // The built-in factory of the kind-1 slot builds this back end; nothing loads yet.
  brain::Config fake;
  fake.kind = 1;
  const Runtime::Config rig = fake_config();
  fake.model_dir = rig.model_dir;
  fake.rows = rig.rows;
  fake.tones = rig.tones;
  fake.eos = rig.eos;
  // The first call returns the factory and the second runs it on the configuration. Construction
  // must not load the model, which the checks below confirm through loaded() and two empty names.
  auto backend = brain::builtin_llama_backend()(fake);
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->loaded());
  EXPECT_EQ(backend->active_game(), "");
  EXPECT_EQ(backend->running_review(), "");
}

}  // namespace
}  // namespace quorin::llama
