// Shared pieces of the llama.cpp back end's tests: the written GGUF fixtures,
// a scoped environment variable, and contexts built from the tiny model.
#pragma once

#include "brain/gemma/gemma_tokenizer.h"
#include "brain/llama/llama_context.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorin::llama::testing {

std::string fixture(const std::string& name);
const GemmaTokenizer& tokenizer();
// The tokenizer's id of a token text (throws when absent).
std::uint32_t token_id(const std::string& text);

// Sets (or with no value unsets) a variable for the scope, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Settings for the tiny model on the CPU without warm-up.
LlamaContext::Settings tiny_settings(std::int32_t capacity, std::int32_t resident = 2, std::int32_t unified = 1,
                                     const std::string& file = "tiny.gguf");

// Ids of plain tokens to feed: deterministic, away from the control tokens.
std::vector<std::uint32_t> some_ids(std::size_t count, std::uint32_t salt = 0);

}  // namespace quorin::llama::testing
