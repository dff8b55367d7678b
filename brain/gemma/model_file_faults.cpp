/*
 * Turns a failed load of the Gemma metadata or tokenizer, or a refused set of token lists, into a
 * message that says which file, member or entry is at fault. The loader runs first; after it has
 * thrown, the file is read again here and walked in the order the loader reads it, so the fault
 * named is the first one met. The finders return an empty text or path when they see nothing
 * wrong, and their callers then fall back on the first exception or on a general sentence. Nothing
 * is kept between calls but the constant table of metadata members.
 */
#include "brain/gemma/model_file_faults.h"

#include "brain/gemma/gemma_vocabulary.h"
#include "platform/file_fault.h"
#include "text/json_file_faults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace quorin {
namespace {

using nlohmann::json;

constexpr std::size_t kVocabulary = static_cast<std::size_t>(kGemmaVocabularySize);
constexpr std::size_t kPolicyRows = 64;  // the fewest rows a policy takes

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The 24 characters hold any 64-bit integer, which takes at most 20 with its sign. std::to_chars
// writes no terminator, so the text is built from the start and end pointers.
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
    // The arguments ask for no callback, for exceptions on bad input, and for comments to count as
    // errors.
    root = json::parse(in, nullptr, true, false);
  } catch (const json::exception&) {
    return "it is not valid JSON";
  }
  if (!root.is_object()) return "its root is not an object";
  // Only presence counts here, so a member holding null, such as "padding": null, passes.
  for (const char* name : {"truncation", "padding", "model"}) {
    if (!root.contains(name)) return "it has no " + in_quotes(name);
  }
  // The key is known to exist by now; on this non-const value operator[] would otherwise insert a
  // null member.
  const json& model = root["model"];
  if (!model.is_object()) return in_quotes("model") + " is not an object";
  for (const char* name : {"vocab", "merges", "type", "dropout", "byte_fallback", "ignore_merges", "unk_token",
                           "fuse_unk", "continuing_subword_prefix", "end_of_word_suffix"}) {
    if (!model.contains(name)) return in_quotes("model") + " has no " + in_quotes(name);
  }
  for (const char* name : {"normalizer", "pre_tokenizer", "decoder"}) {
    if (!root.contains(name)) return "it has no " + in_quotes(name);
  }
  const json& vocab = model["vocab"];
  if (!vocab.is_object()) return in_quotes("model.vocab") + " is not an object";
  // The JSON library keeps object members sorted by key, so this number is the place in key order,
  // counted from 0, and not the place in the file.
  std::size_t entry = 0;
  for (const auto& [text, id] : vocab.items()) {
    if (!id.is_number()) return "vocabulary entry " + decimal(entry) + " has an id that is not a number";
    ++entry;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned b = 0; b < 256; ++b) {
    // The two hex digits are the high and low half of the byte, in capitals: 10 gives <0x0A> and
    // 255 gives <0xFF>.
    const std::string byte = std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">";
    if (!vocab.contains(byte)) return "the vocabulary has no byte token " + byte;
  }
  if (!root.contains("added_tokens")) return "it has no " + in_quotes("added_tokens");
  const json& added = root["added_tokens"];
  if (!added.is_array()) return in_quotes("added_tokens") + " is not an array";
  for (std::size_t k = 0; k < added.size(); ++k) {
    const std::string which = "added token " + decimal(k);
    if (!added[k].is_object()) return which + " is not an object";
    // The names must be checked before the id is read below, because operator[] on a const object
    // is undefined for a missing key.
    for (const char* name : {"normalized", "single_word", "lstrip", "rstrip", "special", "id", "content"}) {
      if (!added[k].contains(name)) return which + " has no " + in_quotes(name);
    }
    if (!added[k]["id"].is_number()) return which + " has an id that is not a number";
  }
  const json& merges = model["merges"];
  if (!merges.is_array()) return in_quotes("model.merges") + " is not an array";
  for (std::size_t k = 0; k < merges.size(); ++k) {
    const json& pair = merges[k];
    const std::string which = "merge " + decimal(k);
    // The order of these tests matters: the size is known to be at least 2 before elements 0 and 1
    // are touched. A longer array passes, and only its first two texts are looked at.
    if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return which + " is not a pair of texts";
    }
    const auto& left = pair[0].get_ref<const std::string&>();
    const auto& right = pair[1].get_ref<const std::string&>();
    // Both parts and their joined text must be entries: the pair "a", "b" needs "a", "b" and "ab".
    if (!vocab.contains(left) || !vocab.contains(right) || !vocab.contains(left + right)) {
      return which + " names a text the vocabulary lacks";
    }
  }
  return {};
}

// The messages spell out 262143 and 262144 as text, so they have to change along with
// kGemmaVocabularySize.
bool in_vocabulary(std::int32_t id) { return id >= 0 && static_cast<std::size_t>(id) < kVocabulary; }

// The first id of `list` outside the vocabulary, repeated, or (with `rows`) not
// one of the rows.
std::string ids_fault(const char* name, std::span<const std::int32_t> list, const std::vector<bool>* rows) {
  // One flag per possible id finds repeats in a single pass: in 5, 9, 5 the fault is "entry 2
  // repeats 5".
  std::vector<bool> seen(kVocabulary, false);
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::int32_t id = list[k];
    const std::string which = in_quotes(name) + " entry " + decimal(k);
    // This test has to stay first, since the id is used just below as an index into both flag
    // lists, each kVocabulary long.
    if (!in_vocabulary(id)) return which + " is " + decimal(id) + ", outside the vocabulary (0 to 262143)";
    const auto at = static_cast<std::size_t>(id);
    if (rows && !(*rows)[at]) return which + " is " + decimal(id) + ", which " + in_quotes("rows") + " lacks";
    if (seen[at]) return which + " repeats " + decimal(id);
    seen[at] = true;
  }
  return {};
}

// The model's rule for its allowed tokens: 1 to 262,144 ids, each a token once.
std::string model_rows_fault(std::span<const std::int32_t> rows) {
  if (rows.empty()) return in_quotes("rows") + " is empty";
  if (rows.size() > kVocabulary) return in_quotes("rows") + " holds " + decimal(rows.size()) + " ids, more than 262144";
  return ids_fault("rows", rows, nullptr);
}

// The policy's rules in its order: the list sizes, the rows, then bans and tones.
std::string policy_lists_fault(const TokenLists& lists) {
  const std::size_t rows = lists.rows.size();
  if (rows < kPolicyRows || rows > kVocabulary) {
    return in_quotes("rows") + " holds " + decimal(rows) + " ids, not 64 to 262144";
  }
  if (lists.tones.empty()) return in_quotes("tones") + " is empty";
  // Tones and bans must be distinct members of the rows, so a longer list is bound to break a
  // rule; the count tells it without naming an entry.
  if (lists.tones.size() > rows) return in_quotes("tones") + " holds more ids than " + in_quotes("rows");
  if (lists.bans.size() > rows) return in_quotes("bans") + " holds more ids than " + in_quotes("rows");
  // Rows must pass before the marking loop, which indexes with their ids unchecked.
  if (std::string fault = ids_fault("rows", lists.rows, nullptr); !fault.empty()) return fault;
  std::vector<bool> is_row(kVocabulary, false);
  for (const std::int32_t id : lists.rows) is_row[static_cast<std::size_t>(id)] = true;
  // An empty list of bans is accepted, unlike an empty list of tones.
  if (std::string fault = ids_fault("bans", lists.bans, &is_row); !fault.empty()) return fault;
  return ids_fault("tones", lists.tones, &is_row);
}

// ---------------------------------------------------------------- MLX metadata

constexpr const char* kConfig = "config.json";
constexpr const char* kIndex = "model.safetensors.index.json";
constexpr std::uintmax_t kMetadataBytes = 8u << 20;  // read_metadata_json's limit

// The value both serves the table rows only; model_variant answers e4b or full.
enum class Variant { both, e4b, full };

// Members a loader takes with the JSON library's accessors, which throw when one
// is missing or of another type: under `parent` (members from the root, '/'
// between them), each of the blank-separated `names`, or the parent itself when
// there are none. In the order the loaders read them.
struct Members {
  const char* file;
  Variant variant;
  std::string_view parent;
  std::string_view names;
  JsonNeed need;
};

// The order of the rows decides which fault is reported when there are several. A parent's own row
// stands before the rows for its members, so a new member belongs after its parent and at the
// place where the loader reads it.
const std::vector<Members>& metadata_members() {
  static const std::vector<Members> table = {
      // The model's configuration: the width that picks the variant, then what
      // GemmaE4B's or the full model's check reads, then the vocabulary.
      {kConfig, Variant::both, "text_config", "", JsonNeed::object},
      {kConfig, Variant::both, "text_config", "hidden_size", JsonNeed::number},
      {kConfig, Variant::e4b, "text_config",
       "attention_bias attention_k_eq_v enable_moe_block global_head_dim head_dim hidden_activation "
       "hidden_size_per_layer_input intermediate_size num_attention_heads num_hidden_layers num_key_value_heads "
       "num_kv_shared_layers rms_norm_eps sliding_window use_double_wide_mlp",
       JsonNeed::present},
      {kConfig, Variant::e4b, "quantization", "", JsonNeed::object},
      {kConfig, Variant::e4b, "quantization", "group_size bits mode", JsonNeed::present},
      {kConfig, Variant::e4b, "text_config",
       "vocab_size vocab_size_per_layer_input final_logit_softcapping tie_word_embeddings", JsonNeed::present},
      {kConfig, Variant::e4b, "text_config/rope_parameters", "", JsonNeed::object},
      {kConfig, Variant::e4b, "text_config/rope_parameters", "sliding_attention full_attention", JsonNeed::object},
      {kConfig, Variant::e4b, "text_config/rope_parameters/sliding_attention", "rope_theta", JsonNeed::present},
      {kConfig, Variant::e4b, "text_config/rope_parameters/full_attention", "rope_theta partial_rotary_factor",
       JsonNeed::present},
      {kConfig, Variant::e4b, "text_config", "layer_types", JsonNeed::present},
      {kConfig, Variant::full, "text_config", "layer_types", JsonNeed::present},
      {kConfig, Variant::full, "text_config/rope_parameters", "", JsonNeed::object},
      {kConfig, Variant::full, "text_config/rope_parameters", "sliding_attention full_attention", JsonNeed::object},
      {kConfig, Variant::full, "text_config/rope_parameters/sliding_attention", "rope_theta rope_type",
       JsonNeed::present},
      {kConfig, Variant::full, "text_config/rope_parameters/full_attention",
       "rope_theta rope_type partial_rotary_factor", JsonNeed::present},
      {kConfig, Variant::both, "quantization", "", JsonNeed::object},
      {kConfig, Variant::both, "text_config", "vocab_size final_logit_softcapping", JsonNeed::present},
      {kConfig, Variant::both, "text_config", "tie_word_embeddings", JsonNeed::boolean},
      {kConfig, Variant::both, "quantization", "group_size bits mode", JsonNeed::present},
      // The index: the shard of every tensor, the vocabulary's and the final norm's among them.
      {kIndex, Variant::both, "weight_map", "", JsonNeed::object},
      {kIndex, Variant::both, "weight_map", "", JsonNeed::texts},
      {kIndex, Variant::both, "weight_map",
       "language_model.model.embed_tokens.weight language_model.model.embed_tokens.scales "
       "language_model.model.embed_tokens.biases language_model.model.norm.weight",
       JsonNeed::present},
  };
  return table;
}

// Empty parts are dropped, so "a//b" gives "a" and "b", and an empty text gives no parts. The
// parts are views into the given text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t at = text.find(separator);
    if (at != 0) parts.push_back(text.substr(0, at));
    // Without this exit the last part would loop for ever: npos + 1 wraps to 0 and nothing would
    // be removed.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// The model folder's variant as GemmaModel picks it: width 2560, or (in a small
// test folder) per-layer inputs, which the full layout has none of.
Variant model_variant(const json& config) {
  const json* text = config.is_object() && config.contains("text_config") ? &config["text_config"] : nullptr;
  // value() below throws on anything but an object, so other shapes settle for the full variant
  // here.
  if (text == nullptr || !text->is_object()) return Variant::full;
  if (text->value("hidden_size", json()) == 2560) return Variant::e4b;
  const json per_layer = text->value("hidden_size_per_layer_input", json());
  // The number test is needed because a missing member reads as null, and null also differs from
  // 0. A value of 256 picks e4b; 0 or no member picks full.
  return per_layer.is_number() && per_layer != 0 ? Variant::e4b : Variant::full;
}

struct MetadataFault {
  std::string path;  // empty: no fault found
  std::string fault;
  bool not_json = false;
};

// The first fault of the folder's metadata files in the order the loaders read them.
MetadataFault metadata_fault(const std::string& folder) {
  // Set from the first file that opens and kept for the second. When config.json is missing the
  // index sets it instead, which changes nothing, as the index rows apply to both variants.
  std::optional<Variant> variant;
  for (const char* file : {kConfig, kIndex}) {
    const std::string path = (std::filesystem::path(folder) / file).string();
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;  // a missing file fails with the file system's own words
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json root;
    if (std::string fault = json_text_fault(text, root); !fault.empty()) return {path, fault, true};
    if (!variant) variant = model_variant(root);
    if (!root.is_object()) return {path, "its root is not an object"};
    for (const Members& members : metadata_members()) {
      const bool applies = members.variant == Variant::both || members.variant == *variant;
      // Wrapping one side in a string_view compares the characters and not the pointers.
      if (std::string_view(members.file) != file || !applies) continue;
      const std::vector<std::string_view> parent = split(members.parent, '/');
      const std::vector<std::string_view> names = split(members.names, ' ');
      // At least one pass runs, so a row without names checks the parent itself. Parent
      // "text_config/rope_parameters" with two names gives two paths of three members each.
      for (std::size_t k = 0; k < std::max<std::size_t>(names.size(), 1); ++k) {
        std::vector<std::string_view> member = parent;
        if (!names.empty()) member.push_back(names[k]);
        if (std::string fault = json_member_fault(root, member, members.need); !fault.empty()) return {path, fault};
      }
    }
  }
  return {};
}

}  // namespace

// Call this only from inside a catch block, since a bare throw with no exception in flight ends
// the program. It does not return: exceptions of other types leave unchanged, and a JSON exception
// with a known fault leaves as std::invalid_argument.
void rethrow_naming_metadata(const std::string& folder) {
  namespace fs = std::filesystem;
  try {
    throw;
  } catch (const json::exception&) {
    // The JSON library's words say neither which file nor which member.
    const MetadataFault found = metadata_fault(folder);
    if (found.path.empty()) throw;
    throw std::invalid_argument(
        (found.not_json ? "Gemma metadata is not valid JSON: " : "Gemma metadata has the wrong layout: ") +
        found.path + ": " + found.fault);
  } catch (const std::invalid_argument& error) {
    if (std::string_view(error.what()) != "Gemma metadata exceeds limit") throw;
    for (const char* file : {kConfig, kIndex}) {
      const fs::path path = fs::path(folder) / file;
      // The error code keeps a missing file from throwing here, which would replace the exception
      // being reported.
      std::error_code missing;
      const std::uintmax_t size = fs::file_size(path, missing);
      if (!missing && size > kMetadataBytes) throw std::invalid_argument(std::string(error.what()) + ": " + path.string());
    }
    throw;
  }
}

GemmaTokenizer load_tokenizer_file(const std::string& path, const GemmaTokenizer::Checkpoint& checkpoint) {
  namespace fs = std::filesystem;
  // The JSON library's and the table lookups' own words say neither which file
  // nor what in it is wrong.
  const auto layout = [&] {
    // This reads the file a second time and returns the exception, leaving the throw to the
    // handlers.
    std::string fault = tokenizer_layout_fault(path);
    if (fault.empty()) fault = "it is not a tokenizer of the Gemma layout";
    return std::runtime_error("Gemma tokenizer has the wrong layout: " + path + ": " + fault);
  };
  // A folder or a FIFO given by QUORIN_GEMMA_TOKENIZER: the size check's words say neither.
  if (std::string fault = platform::file_fault(path); !fault.empty()) {
    throw std::runtime_error("Cannot open Gemma tokenizer: " + path + ": " + fault);
  }
  try {
    return GemmaTokenizer(path, checkpoint);
  } catch (const json::exception&) {
    throw layout();
  } catch (const std::out_of_range&) {
    throw layout();
  } catch (const fs::filesystem_error&) {
    // This handler must stand before the one for std::runtime_error, from which filesystem_error
    // derives.
    throw;  // names the path already
  } catch (const std::length_error& error) {
    throw std::length_error(std::string(error.what()) + ": " + path);
  } catch (const std::runtime_error& error) {
    // A message that already holds the path goes out as it is, so the path is not named twice.
    if (std::string_view(error.what()).find(path) != std::string_view::npos) throw;
    throw std::runtime_error(std::string(error.what()) + ": " + path);
  }
}

// A null pointer means the member is absent; a JSON null is a value like others and is shown as
// null.
std::string config_value_fault(const std::filesystem::path& file, const json* value, const json& required) {
  const auto shown = [](const json& v) {
    constexpr std::size_t kShown = 48;
    // The replace handler matters because dump would otherwise throw on invalid UTF-8.
    std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() <= kShown) return text;
    // The cut moves back to the start of a character so that none is split. If a three-byte
    // character fills bytes 46 to 48, end goes from 48 to 46 and the text keeps 46 bytes before
    // the dots.
    std::size_t end = kShown;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
  };
  if (value == nullptr) return file.string() + ": it is missing";
  return file.string() + ": it is " + shown(*value) + ", not " + shown(required);
}

// The error text is matched whole to choose the rules, so rewording a message where it is thrown
// loses the detail here. The choice matters: 10 distinct valid rows satisfy the model's rule but
// fall short of the policy's 64. An unknown text gives an empty answer.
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
