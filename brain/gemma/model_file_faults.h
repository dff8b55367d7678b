// What a model's start says when a file it reads is damaged: the loaders' own
// texts, then the file's path and what in it is wrong. Both back ends start
// through these: the tokenizer.json of the model folder (or beside the GGUF),
// and the token spec whose id lists become the model's rows and the policy;
// the MLX start also through the config.json and model.safetensors.index.json
// of its model folder.
#pragma once

#include "brain/gemma/gemma_tokenizer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorin {

// The tokenizer of `path`, with every failure naming the file: std::runtime_error
// "Gemma tokenizer has the wrong layout: " + path + ": " + what is first out of
// shape, for JSON that is not of the tokenizer's shape; the tokenizer's own fixed
// texts followed by ": " + path; "Cannot open Gemma tokenizer: " + path + ": " + why
// for a folder, a FIFO or a file that does not open; "Gemma tokenizer is not valid
// JSON: " + path and the file system's errors as they come; what `checkpoint`
// throws, unchanged.
GemmaTokenizer load_tokenizer_file(const std::string& path, const GemmaTokenizer::Checkpoint& checkpoint = {});

// What a configuration member that must be `required` is instead, after the file's
// path: "<file>: it is <value>, not <required>" (values as JSON writes them, a long
// one cut), or "<file>: it is missing" when `value` is null.
std::string config_value_fault(const std::filesystem::path& file, const nlohmann::json* value,
                               const nlohmann::json& required);

// The token spec's id lists as the brain received them, and the file they came
// from (empty when the caller did not say).
struct TokenLists {
  const std::string& spec;
  std::span<const std::int32_t> rows;
  std::span<const std::int32_t> bans;
  std::span<const std::int32_t> tones;
};

// What in the lists made a loader refuse them with `error` (one of the model's or
// the policy's texts about its id lists), in the order that loader checks them;
// empty for every other error, or when the lists are not at fault.
std::string token_lists_fault(std::string_view error, const TokenLists& lists);

// Runs `load`; a std::invalid_argument that the id lists caused is thrown again
// as "<its text>: <spec path, or 'the token spec'>: <what in the lists is wrong>".
template <typename Load>
auto naming_token_spec(const TokenLists& lists, Load&& load) -> decltype(load()) {
  try {
    return load();
  } catch (const std::invalid_argument& error) {
    const std::string fault = token_lists_fault(error.what(), lists);
    if (fault.empty()) throw;
    const std::string spec = lists.spec.empty() ? std::string("the token spec") : lists.spec;
    throw std::invalid_argument(std::string(error.what()) + ": " + spec + ": " + fault);
  }
}

// After the MLX model loader of `model_dir` failed with the JSON library's error (a
// file that is no JSON, or a member missing or of the wrong type): std::invalid_argument
// "Gemma metadata is not valid JSON: " + path + ": " + where it fails, or "Gemma
// metadata has the wrong layout: " + path + ": " + what is first out of shape, for
// config.json or model.safetensors.index.json. After "Gemma metadata exceeds limit":
// that text followed by ": " + the path of the file. Any other error, or one whose
// files show no fault, is thrown again as it is. Call only while handling the
// loader's exception.
[[noreturn]] void rethrow_naming_metadata(const std::string& model_dir);

// Runs `load`, naming the damaged metadata file of `model_dir` in its failures.
template <typename Load>
auto naming_metadata(const std::string& model_dir, Load&& load) -> decltype(load()) {
  try {
    return load();
  } catch (...) {
    rethrow_naming_metadata(model_dir);
  }
}

}  // namespace quorin
