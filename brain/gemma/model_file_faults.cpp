#include "brain/gemma/model_file_faults.h"

#include "brain/gemma/gemma_vocabulary.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quorin {
namespace {

using nlohmann::json;

constexpr std::size_t kVocabulary = static_cast<std::size_t>(kGemmaVocabularySize);
constexpr std::size_t kPolicyRows = 64;  // the fewest rows a policy takes

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

template <typename Number>
std::string decimal(Number n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return std::string(digits, end);
}

// What is first out of shape in a tokenizer file, in the order the tokenizer
// reads it; empty when nothing is found. Runs only after the tokenizer failed.
std::string tokenizer_layout_fault(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  json root;
  try {
    root = json::parse(in, nullptr, true, false);
  } catch (const json::exception&) {
    return "it is not valid JSON";
  }
  if (!root.is_object()) return "its root is not an object";
  for (const char* name : {"truncation", "padding", "model"}) {
    if (!root.contains(name)) return "it has no " + quoted(name);
  }
  const json& model = root["model"];
  if (!model.is_object()) return quoted("model") + " is not an object";
  for (const char* name : {"vocab", "merges", "type", "dropout", "byte_fallback", "ignore_merges", "unk_token",
                           "fuse_unk", "continuing_subword_prefix", "end_of_word_suffix"}) {
    if (!model.contains(name)) return quoted("model") + " has no " + quoted(name);
  }
  for (const char* name : {"normalizer", "pre_tokenizer", "decoder"}) {
    if (!root.contains(name)) return "it has no " + quoted(name);
  }
  const json& vocab = model["vocab"];
  if (!vocab.is_object()) return quoted("model.vocab") + " is not an object";
  std::size_t entry = 0;
  for (const auto& [text, id] : vocab.items()) {
    if (!id.is_number()) return "vocabulary entry " + decimal(entry) + " has an id that is not a number";
    ++entry;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned b = 0; b < 256; ++b) {
    const std::string byte = std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">";
    if (!vocab.contains(byte)) return "the vocabulary has no byte token " + byte;
  }
  if (!root.contains("added_tokens")) return "it has no " + quoted("added_tokens");
  const json& added = root["added_tokens"];
  if (!added.is_array()) return quoted("added_tokens") + " is not an array";
  for (std::size_t k = 0; k < added.size(); ++k) {
    const std::string which = "added token " + decimal(k);
    if (!added[k].is_object()) return which + " is not an object";
    for (const char* name : {"normalized", "single_word", "lstrip", "rstrip", "special", "id", "content"}) {
      if (!added[k].contains(name)) return which + " has no " + quoted(name);
    }
    if (!added[k]["id"].is_number()) return which + " has an id that is not a number";
  }
  const json& merges = model["merges"];
  if (!merges.is_array()) return quoted("model.merges") + " is not an array";
  for (std::size_t k = 0; k < merges.size(); ++k) {
    const json& pair = merges[k];
    const std::string which = "merge " + decimal(k);
    if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return which + " is not a pair of texts";
    }
    const auto& left = pair[0].get_ref<const std::string&>();
    const auto& right = pair[1].get_ref<const std::string&>();
    if (!vocab.contains(left) || !vocab.contains(right) || !vocab.contains(left + right)) {
      return which + " names a text the vocabulary lacks";
    }
  }
  return {};
}

bool in_vocabulary(std::int32_t id) { return id >= 0 && static_cast<std::size_t>(id) < kVocabulary; }

// The first id of `list` outside the vocabulary, repeated, or (with `rows`) not
// one of the rows.
std::string ids_fault(const char* name, std::span<const std::int32_t> list, const std::vector<bool>* rows) {
  std::vector<bool> seen(kVocabulary, false);
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::int32_t id = list[k];
    const std::string which = quoted(name) + " entry " + decimal(k);
    if (!in_vocabulary(id)) return which + " is " + decimal(id) + ", outside the vocabulary (0 to 262143)";
    const auto at = static_cast<std::size_t>(id);
    if (rows && !(*rows)[at]) return which + " is " + decimal(id) + ", which " + quoted("rows") + " lacks";
    if (seen[at]) return which + " repeats " + decimal(id);
    seen[at] = true;
  }
  return {};
}

// The model's rule for its allowed tokens: 1 to 262,144 ids, each a token once.
std::string model_rows_fault(std::span<const std::int32_t> rows) {
  if (rows.empty()) return quoted("rows") + " is empty";
  if (rows.size() > kVocabulary) return quoted("rows") + " holds " + decimal(rows.size()) + " ids, more than 262144";
  return ids_fault("rows", rows, nullptr);
}

// The policy's rules in its order: the list sizes, the rows, then bans and tones.
std::string policy_lists_fault(const TokenLists& lists) {
  const std::size_t rows = lists.rows.size();
  if (rows < kPolicyRows || rows > kVocabulary) {
    return quoted("rows") + " holds " + decimal(rows) + " ids, not 64 to 262144";
  }
  if (lists.tones.empty()) return quoted("tones") + " is empty";
  if (lists.tones.size() > rows) return quoted("tones") + " holds more ids than " + quoted("rows");
  if (lists.bans.size() > rows) return quoted("bans") + " holds more ids than " + quoted("rows");
  if (std::string fault = ids_fault("rows", lists.rows, nullptr); !fault.empty()) return fault;
  std::vector<bool> is_row(kVocabulary, false);
  for (const std::int32_t id : lists.rows) is_row[static_cast<std::size_t>(id)] = true;
  if (std::string fault = ids_fault("bans", lists.bans, &is_row); !fault.empty()) return fault;
  return ids_fault("tones", lists.tones, &is_row);
}

}  // namespace

GemmaTokenizer load_tokenizer_file(const std::string& path) {
  namespace fs = std::filesystem;
  // The JSON library's and the table lookups' own words say neither which file
  // nor what in it is wrong.
  const auto layout = [&] {
    std::string fault = tokenizer_layout_fault(path);
    if (fault.empty()) fault = "it is not a tokenizer of the Gemma layout";
    return std::runtime_error("Gemma tokenizer has the wrong layout: " + path + ": " + fault);
  };
  try {
    return GemmaTokenizer(path);
  } catch (const json::exception&) {
    throw layout();
  } catch (const std::out_of_range&) {
    throw layout();
  } catch (const fs::filesystem_error&) {
    throw;  // names the path already
  } catch (const std::length_error& error) {
    throw std::length_error(std::string(error.what()) + ": " + path);
  } catch (const std::runtime_error& error) {
    if (std::string_view(error.what()).find(path) != std::string_view::npos) throw;
    throw std::runtime_error(std::string(error.what()) + ": " + path);
  }
}

std::string token_lists_fault(std::string_view error, const TokenLists& lists) {
  if (error == "Invalid allowed vocabulary size" || error == "Invalid/duplicate allowed token") {
    return model_rows_fault(lists.rows);
  }
  if (error == "Invalid Gemma policy metadata" || error == "Invalid/duplicate Gemma row" ||
      error == "Invalid/duplicate Gemma policy token") {
    return policy_lists_fault(lists);
  }
  return {};
}

}  // namespace quorin
