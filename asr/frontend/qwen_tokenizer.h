// Byte-level BPE tokenizer of the speech recognition model: loads vocab.json,
// merges.txt and tokenizer_config.json from the model folder, encodes and
// decodes within two budgets, and lays out the recognition prompt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorin {

struct RecognitionPrompt {
  std::vector<std::int32_t> ids;
  std::uint64_t audio_begin = 0;  // first audio placeholder
  std::uint64_t audio_end = 0;    // one past the last
};

class QwenTokenizer {
 public:
  // Throws std::invalid_argument "zero tokenizer budget", the asset errors (naming the
  // missing file) and, for a damaged file, its path and what is wrong with it.
  QwenTokenizer(const std::string& model_folder, std::uint64_t text_budget, std::uint64_t token_budget);

  // Throws std::invalid_argument, naming vocab.json, unless the vocabulary stays below the
  // model's vocabulary size and holds the prompt's token ids and every byte's symbol.
  void require_model_ids(std::int32_t model_vocabulary) const;

  std::vector<std::int32_t> encode(std::string_view utf8) const;
  // Control tokens give nothing; the bytes are repaired to UTF-8 and trimmed.
  std::string decode(const std::int32_t* ids, std::size_t count) const;
  RecognitionPrompt recognition_prompt(std::uint64_t audio_count, std::string_view context,
                                       const std::optional<std::string>& language) const;

  std::uint64_t text_budget() const { return text_budget_; }
  std::uint64_t token_budget() const { return token_budget_; }

 private:
  void add_token(const std::string& text, std::int64_t id, std::unordered_map<std::uint32_t, std::string>& names,
                 const std::string& file);
  void encode_piece(std::string_view piece, std::vector<std::int32_t>& out) const;

  std::uint64_t text_budget_;
  std::uint64_t token_budget_;
  std::vector<std::string> byte_table_;
  std::unordered_map<std::string, std::int32_t> vocabulary_;
  std::unordered_map<std::string, std::uint64_t> merge_ranks_;
  std::vector<std::string> id_table_;
  std::vector<bool> has_id_;  // by id: the vocabulary or the added tokens name it
  std::string vocabulary_file_;
};

}  // namespace quorin
