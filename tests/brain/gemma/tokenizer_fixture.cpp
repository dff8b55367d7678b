/*
 * Builds a small BPE tokenizer document in memory, writes it to disk and supplies temporary
 * folders to hold it. The vocabulary is filled first, because the added tokens and the merges both
 * refer to its texts. Ids follow insertion order, so changing a spec list shifts the ids of
 * whatever comes after it; look them up with token_id rather than fixing numbers in a test.
 */
#include "tests/brain/gemma/tokenizer_fixture.h"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace quorin::testing {

using nlohmann::json;

json tokenizer_json(const TokenizerSpec& spec) {
  json vocab = json::object();
  int next = 0;
  // A repeated text keeps its first id and uses up no number, so ids stay dense from 0.
  const auto add = [&](const std::string& text) {
    if (!vocab.contains(text)) vocab[text] = next++;
  };
  for (const std::string& text : spec.controls) add(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  // With the ten default controls, byte 0x41 becomes "<0x41>" with id 10 + 65 = 75.
  for (int b = 0; b < 256; ++b) add(std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">");
  for (const std::string& text : spec.pieces) add(text);
  json merges = json::array();
  for (const auto& [left, right] : spec.merges) {
    // Two merges may give the same text; both stay in the list but share one id.
    add(left + right);
    merges.push_back(json::array({left, right}));
  }
  json added = json::array();
  for (const std::string& text : spec.controls) {
    added.push_back({{"id", vocab[text]},
                     {"content", text},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}},
      {"pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "MergedWithPrevious"}, {"invert", false}}},
      {"post_processor", nullptr},
      {"decoder",
       {{"type", "Sequence"},
        {"decoders", json::array({{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
                                  {{"type", "ByteFallback"}},
                                  {{"type", "Fuse"}}})}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", "<unk>"},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", true},
        {"byte_fallback", true},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
}

int token_id(const json& document, const std::string& text) {
  return document.at("model").at("vocab").at(text).get<int>();
}

// A failed open leaves the stream failed, so the check after the write catches that too.
void write_json(const std::filesystem::path& file, const json& document) {
  std::ofstream out(file, std::ios::binary);
  out << document.dump();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  // The process id separates test processes running at once, the counter the folders within one
  // process.
  path_ = std::filesystem::temp_directory_path() /
          ("quorin-gemma-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorin::testing
