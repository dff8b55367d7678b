// Writes synthetic "tokenizer.json" files of the one shape the Gemma loader
// accepts: 256 byte tokens, a few control tokens, single characters, "▁" and
// some merged words, with merges in rank order.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorin::testing {

struct TokenizerSpec {
  // Control tokens (added tokens), each beginning with "<".
  std::vector<std::string> controls = {"<pad>", "<eos>", "<bos>", "<unk>", "<|turn>", "<turn|>",
                                       "<|image>", "<image|>", "<start>", "<start_of_image>"};
  // Plain vocabulary texts beyond the byte tokens (after the controls, before merges' results).
  std::vector<std::string> pieces = {"\xE2\x96\x81", "a", "b", "c", "d", "e", "h", "l", "o", "r", "w",
                                     "m", "t", "u", "n", "|", ">", "<"};
  // Merges in rank order; each merged text is added to the vocabulary.
  std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {"\xE2\x96\x81", "w"}, {"o", "r"},
      {"\xE2\x96\x81w", "or"}, {"\xE2\x96\x81wor", "l"}, {"\xE2\x96\x81worl", "d"}};
};

// The document; ids: controls first, then the 256 byte tokens, pieces, merge results.
nlohmann::json tokenizer_json(const TokenizerSpec& spec = {});

// The id the document gives a token text (throws when absent).
int token_id(const nlohmann::json& document, const std::string& text);

void write_json(const std::filesystem::path& file, const nlohmann::json& document);

// A fresh folder under the system temporary folder, removed on destruction.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorin::testing
