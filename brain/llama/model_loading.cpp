#include "brain/llama/model_loading.h"

#include "brain/gemma/model_file_faults.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
                   const std::vector<std::int32_t>& bans, const std::vector<std::int32_t>& tones,
                   const std::string& token_spec, const GemmaTokenizer::Checkpoint& checkpoint) {
  const auto started = std::chrono::steady_clock::now();
  SideLoad side;
  side.tokenizer = std::make_unique<GemmaTokenizer>(load_tokenizer_file(tokenizer_path, checkpoint));
  const double boost = first_token_boost();
  const auto row_ids = as_ids(rows);
  const auto ban_ids = as_ids(bans);
  const auto tone_ids = as_ids(tones);
  side.policy = naming_token_spec({token_spec, rows, bans, tones}, [&] {
    return std::make_unique<Policy>(row_ids.data(), row_ids.size(), ban_ids.data(), ban_ids.size(), tone_ids.data(),
                                    tone_ids.size(), boost);
  });
  side.side_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return side;
}

SideTask::SideTask(std::string tokenizer_path, std::vector<std::int32_t> rows, std::vector<std::int32_t> bans,
                   std::vector<std::int32_t> tones, std::string token_spec, GemmaTokenizer::Checkpoint checkpoint) {
  std::packaged_task<SideLoad()> task([path = std::move(tokenizer_path), rows = std::move(rows),
                                       bans = std::move(bans), tones = std::move(tones), spec = std::move(token_spec),
                                       checkpoint = std::move(checkpoint)] {
    return load_side(path, rows, bans, tones, spec, checkpoint);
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
