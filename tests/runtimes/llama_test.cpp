// llama.cpp through the project's build: the tiny written GGUF loads, decodes,
// and one sequence's saved state restores to the same next logits.
#include <gtest/gtest.h>
#include <llama.h>
#include <mtmd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Loads a tiny model on the CPU and checks that a sequence's saved state leads to the same next
// logits when it is put back. The fixture owns the model and the context through deleters, and the
// decode helper feeds tokens at explicit positions and copies out the last logits. The main test
// saves after the prompt, decodes one more token, then repeats that token from the restored state,
// first in the same sequence and then in a second one.
struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
// unique_ptr calls its deleter only for a non-null pointer, so a context that failed to load needs
// no special case.
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};

// Decodes tokens for one sequence from position pos; returns the last token's logits.
std::vector<float> decode(llama_context* ctx, const std::vector<llama_token>& tokens, llama_pos pos,
                          llama_seq_id seq, int n_vocab) {
  // The 0 asks for token ids instead of embeddings, and the 1 reserves room for one sequence id
  // per token.
  llama_batch batch = llama_batch_init(static_cast<int32_t>(tokens.size()), 0, 1);
  for (size_t i = 0; i < tokens.size(); ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = pos + static_cast<llama_pos>(i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = seq;
    // Only the last token asks for logits: of five tokens, just i = 4. Index -1 below then picks
    // that output.
    batch.logits[i] = i + 1 == tokens.size();
  }
  batch.n_tokens = static_cast<int32_t>(tokens.size());
  const int32_t rc = llama_decode(ctx, batch);
  // Freed before the result is checked, so the throw below leaks no batch.
  llama_batch_free(batch);
  if (rc != 0) throw std::runtime_error("llama_decode failed");
  const float* logits = llama_get_logits_ith(ctx, -1);
  // The logits belong to the context and the next decode overwrites them, so the caller gets a
  // copy.
  return std::vector<float>(logits, logits + n_vocab);
}

class LlamaRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    const std::string path = std::string(QUORIN_BINARY_DIR) + "/fixtures/llama/tiny.gguf";
    model.reset(llama_model_load_from_file(path.c_str(), mp));
    ASSERT_NE(model, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 128;
    cp.n_batch = 64;
    // The test uses sequence ids 0 and 1, so two is the least that works.
    cp.n_seq_max = 2;
    cp.n_threads = 1;
    cp.n_threads_batch = 1;
    ctx.reset(llama_init_from_model(model.get(), cp));
    ASSERT_NE(ctx, nullptr);
    n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model.get()));
  }

  // Declared before ctx, and so destroyed after it: the context uses the model until it is freed.
  std::unique_ptr<llama_model, ModelFree> model;
  std::unique_ptr<llama_context, ContextFree> ctx;
  int n_vocab = 0;
};

TEST_F(LlamaRuntime, DecodesAndRestoresOneSequenceState) {
  ASSERT_EQ(n_vocab, 320);
  const std::vector<llama_token> prompt = {1, 259, 260, 261, 262};
  std::vector<float> first = decode(ctx.get(), prompt, 0, 0, n_vocab);
  // If all logits were equal, the comparisons below would pass without proving anything.
  float spread = 0.0f;
  for (float v : first) {
    ASSERT_TRUE(std::isfinite(v));
    spread = std::max(spread, std::fabs(v - first[0]));
  }
  EXPECT_GT(spread, 1e-3f);

  // Saved while the sequence holds the prompt at positions 0 to 4, before the extra token goes in
  // at position 5.
  std::vector<uint8_t> state(llama_state_seq_get_size(ctx.get(), 0));
  ASSERT_GT(state.size(), 0u);
  ASSERT_EQ(llama_state_seq_get_data(ctx.get(), state.data(), state.size(), 0), state.size());

  const std::vector<float> next = decode(ctx.get(), {263}, 5, 0, n_vocab);
  EXPECT_NE(next, first);

  // Drop the sequence, restore the saved state and feed the same token again.
  ASSERT_TRUE(llama_memory_seq_rm(llama_get_memory(ctx.get()), 0, -1, -1));
  // The restored state ends at position 4 again, so the token can be decoded at 5 a second time.
  ASSERT_EQ(llama_state_seq_set_data(ctx.get(), state.data(), state.size(), 0), state.size());
  const std::vector<float> again = decode(ctx.get(), {263}, 5, 0, n_vocab);
  for (int i = 0; i < n_vocab; ++i) ASSERT_NEAR(again[i], next[i], 1e-4f) << "token " << i;

  // Restored into the other sequence it continues the same way.
  ASSERT_EQ(llama_state_seq_set_data(ctx.get(), state.data(), state.size(), 1), state.size());
  // Sequence 0 still holds its own tokens up to position 5; this decode must depend on sequence 1
  // alone.
  const std::vector<float> other = decode(ctx.get(), {263}, 5, 1, n_vocab);
  for (int i = 0; i < n_vocab; ++i) ASSERT_NEAR(other[i], next[i], 1e-4f) << "token " << i;
}

TEST(LlamaMtmd, LibraryIsLinked) {
  const char* marker = mtmd_default_marker();
  ASSERT_NE(marker, nullptr);
  EXPECT_GT(std::strlen(marker), 0u);
}

}  // namespace
