#include "brain/llama/model_loading.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quorin::llama {
namespace {

namespace fs = std::filesystem;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A regular file (a symbolic link counts as its target) named *.gguf, case-sensitive.
bool is_gguf_file(const fs::path& path) {
  std::error_code error;
  return path.extension().string() == ".gguf" && fs::is_regular_file(path, error);
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::vector<std::uint32_t> as_ids(const std::vector<std::int32_t>& ids) {
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

using nlohmann::json;

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

std::string decimal(std::size_t n) {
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

// The tokenizer, with a failure naming its file: the JSON library's and the
// table lookups' own words say neither which file nor what in it is wrong.
std::unique_ptr<GemmaTokenizer> load_tokenizer(const std::string& path) {
  const auto layout = [&] {
    std::string fault = tokenizer_layout_fault(path);
    if (fault.empty()) fault = "it is not a tokenizer of the Gemma layout";
    return std::runtime_error("Gemma tokenizer has the wrong layout: " + path + ": " + fault);
  };
  try {
    return std::make_unique<GemmaTokenizer>(path);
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

}  // namespace

ModelFiles resolve_model_files(const std::string& model_dir) {
  ModelFiles files;
  if (starts_with(model_dir, kFakeModelPrefix)) {
    files.fake = true;
    files.folder = model_dir.substr(std::char_traits<char>::length(kFakeModelPrefix));
    files.tokenizer = (fs::path(files.folder) / "tokenizer.json").string();
    return files;
  }
  const fs::path given(model_dir);
  std::error_code error;
  fs::path folder;
  if (is_gguf_file(given)) {
    files.target = given.string();
    folder = given.parent_path();
    if (folder.empty()) folder = ".";
  } else if (fs::is_directory(given, error)) {
    folder = given;
  } else {
    throw std::invalid_argument("Gemma model directory not found: " + model_dir);
  }
  files.folder = folder.string();

  std::vector<std::string> targets;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!is_gguf_file(it->path())) continue;
    const std::string name = it->path().filename().string();
    if (starts_with(name, "mmproj-")) {
      // The smallest name in byte order, whatever order the folder lists them in.
      const std::string current = fs::path(files.projector).filename().string();
      if (files.projector.empty() || name < current) files.projector = it->path().string();
    } else if (!starts_with(name, "mtp-")) {
      targets.push_back(it->path().string());
    }
  }
  if (files.target.empty()) {
    if (targets.size() != 1) {
      throw std::invalid_argument(
          "Gemma model directory needs exactly one target GGUF (neither mmproj-* nor mtp-*): " + model_dir);
    }
    files.target = targets.front();
  }

  const fs::path beside = folder / "tokenizer.json";
  if (fs::is_regular_file(beside, error)) {
    files.tokenizer = beside.string();
  } else if (std::string named = env_text("QUORIN_GEMMA_TOKENIZER"); !named.empty()) {
    files.tokenizer = std::move(named);
  } else {
    throw std::invalid_argument("Gemma tokenizer.json not found beside the GGUF; set QUORIN_GEMMA_TOKENIZER");
  }
  return files;
}

double first_token_boost() {
  const std::string text = env_text("QUORIN_FIRST_TOKEN_BOOST");
  if (text.empty()) return 0.15;
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  double value = 0;
  const auto [end, code] = std::from_chars(first, last, value);
  if (code != std::errc() || end != last || first == last) {
    throw std::invalid_argument("QUORIN_FIRST_TOKEN_BOOST must be a number");
  }
  return value;
}

bool mtp_enabled(const std::string& drafter_dir) {
  return !drafter_dir.empty() && env_text("QUORIN_BRAIN_MTP") != "0";
}

SideLoad load_side(const std::string& tokenizer_path, const std::vector<std::int32_t>& rows,
                   const std::vector<std::int32_t>& bans, const std::vector<std::int32_t>& tones) {
  const auto started = std::chrono::steady_clock::now();
  SideLoad side;
  side.tokenizer = load_tokenizer(tokenizer_path);
  const double boost = first_token_boost();
  const auto row_ids = as_ids(rows);
  const auto ban_ids = as_ids(bans);
  const auto tone_ids = as_ids(tones);
  side.policy = std::make_unique<Policy>(row_ids.data(), row_ids.size(), ban_ids.data(), ban_ids.size(),
                                         tone_ids.data(), tone_ids.size(), boost);
  side.side_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return side;
}

SideTask::SideTask(std::string tokenizer_path, std::vector<std::int32_t> rows, std::vector<std::int32_t> bans,
                   std::vector<std::int32_t> tones) {
  std::packaged_task<SideLoad()> task(
      [path = std::move(tokenizer_path), rows = std::move(rows), bans = std::move(bans), tones = std::move(tones)] {
        return load_side(path, rows, bans, tones);
      });
  result_ = task.get_future();
  try {
    thread_ = std::thread(std::move(task));
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "thread constructor failed");
  }
}

SideTask::~SideTask() {
  if (thread_.joinable()) thread_.join();
}

SideLoad SideTask::wait() {
  if (thread_.joinable()) thread_.join();
  return result_.get();
}

}  // namespace quorin::llama
