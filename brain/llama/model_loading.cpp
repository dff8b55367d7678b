/*
 * Turns a model path into the files to open, reads switches from the environment, and loads the
 * tokenizer and token policy on a thread of their own. Path problems are thrown with the path and
 * the reason in the text, except a missing projector, which is only noted in projector_fault.
 * SideTask runs load_side and carries its result, or its exception, through a future to wait.
 */
#include "brain/llama/model_loading.h"

#include "brain/gemma/model_file_faults.h"
#include "platform/file_fault.h"

#include <algorithm>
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
  // The error code turns a missing or unreadable path into a plain false instead of an exception.
  std::error_code error;
  return path.extension().string() == ".gguf" && fs::is_regular_file(path, error);
}

// What stands at a path where a file is due and no usable one is: a folder, a FIFO...
std::string fault_at(const fs::path& path) {
  std::string fault = platform::file_fault(path);
  return fault.empty() ? "there is no such file" : fault;
}

// Why a model path that is not a folder is no GGUF weights file.
std::string not_a_gguf(const fs::path& path) {
  std::error_code error;
  // Callers come here after is_gguf_file has failed, so for a regular file only the extension can
  // be wrong.
  if (fs::is_regular_file(path, error)) return "its name does not end in .gguf";
  return fault_at(path);
}

// The target candidates of a folder that is not to have exactly one, in words.
std::string holding(std::vector<std::string> targets) {
  if (targets.empty()) return "holds no target GGUF";
  // Folder order is unspecified; sorting keeps the message stable. Five targets read as "holds 5:
  // a.gguf, b.gguf, c.gguf, d.gguf, ...".
  std::sort(targets.begin(), targets.end());
  std::string names;
  constexpr std::size_t kNamed = 4;
  for (std::size_t k = 0; k < targets.size() && k < kNamed; ++k) {
    names += (k ? ", " : "") + fs::path(targets[k]).filename().string();
  }
  if (targets.size() > kNamed) names += ", ...";
  return "holds " + std::to_string(targets.size()) + ": " + names;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// A negative id wraps to a value above the int32 range, -1 to 4294967295, so the policy's range
// check refuses it.
std::vector<std::uint32_t> as_ids(const std::vector<std::int32_t>& ids) {
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

}  // namespace

ModelFiles resolve_model_files(const std::string& model_dir) {
  ModelFiles files;
  // "fake:/m" gives the folder "/m" and the tokenizer "/m/tokenizer.json", with no look at the
  // disk.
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
    // A bare file name has an empty parent path, which cannot be listed.
    if (folder.empty()) folder = ".";
  } else if (fs::is_directory(given, error)) {
    folder = given;
  } else {
    throw std::invalid_argument("Gemma model directory not found: " + model_dir + ": " + not_a_gguf(given));
  }
  files.folder = folder.string();

  std::vector<std::string> targets;
  std::string unusable_projector;  // the smallest mmproj-*.gguf name that is no regular file
  // A listing error ends the loop rather than throwing; the checks below then judge what was
  // gathered.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!is_gguf_file(it->path())) {
      // Such an entry is remembered only to explain a missing projector; it is not used as one.
      if (starts_with(name, "mmproj-") && it->path().extension() == ".gguf" &&
          (unusable_projector.empty() || name < fs::path(unusable_projector).filename().string())) {
        unusable_projector = it->path().string();
      }
      continue;
    }
    if (starts_with(name, "mmproj-")) {
      // The smallest name in byte order, whatever order the folder lists them in.
      const std::string current = fs::path(files.projector).filename().string();
      if (files.projector.empty() || name < current) files.projector = it->path().string();
    } else if (!starts_with(name, "mtp-")) {
      targets.push_back(it->path().string());
    }
  }
  if (files.projector.empty()) {
    files.projector_fault = unusable_projector.empty()
                                ? "there is none in " + files.folder
                                : unusable_projector + ": " + fault_at(unusable_projector);
  }
  // A path that named the file itself has set the target already, so other GGUF files beside it do
  // not matter. Only a folder must hold exactly one.
  if (files.target.empty()) {
    if (targets.size() != 1) {
      throw std::invalid_argument(
          "Gemma model directory needs exactly one target GGUF (neither mmproj-* nor mtp-*): " + model_dir + ": " +
          (given.extension() == ".gguf" ? "it is a folder and " : "it ") + holding(targets));
    }
    files.target = targets.front();
  }

  const fs::path beside = folder / "tokenizer.json";
  // The file beside the weights wins over the environment, whose path is taken as it stands,
  // without a check here.
  if (fs::is_regular_file(beside, error)) {
    files.tokenizer = beside.string();
  } else if (std::string named = env_text("QUORIN_GEMMA_TOKENIZER"); !named.empty()) {
    files.tokenizer = std::move(named);
  } else {
    throw std::invalid_argument("Gemma tokenizer.json not found beside the GGUF; set QUORIN_GEMMA_TOKENIZER: " +
                                beside.string() + ": " + fault_at(beside));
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
  // from_chars accepts neither leading space nor a plus sign, so both are skipped first. "  +0.3"
  // gives 0.3, "0.3 " throws because text is left over, and "+" alone throws because nothing is.
  // Infinity and NaN do parse; the Policy constructor refuses them.
  if (first != last && *first == '+') ++first;
  double value = 0;
  const auto [end, code] = std::from_chars(first, last, value);
  if (code != std::errc() || end != last || first == last) {
    throw std::invalid_argument("QUORIN_FIRST_TOKEN_BOOST must be a number");
  }
  return value;
}

bool mtp_enabled(const std::string& drafter_dir) {
  // An unset variable leaves the feature on, as does any text other than "0", such as "false" or
  // "00".
  return !drafter_dir.empty() && env_text("QUORIN_BRAIN_MTP") != "0";
}

SideLoad load_side(const std::string& tokenizer_path, const std::vector<std::int32_t>& rows,
                   const std::vector<std::int32_t>& bans, const std::vector<std::int32_t>& tones,
                   const std::string& token_spec, const GemmaTokenizer::Checkpoint& checkpoint) {
  const auto started = std::chrono::steady_clock::now();
  SideLoad side;
  // The tokenizer comes first, so its error is the one reported when the boost or the id lists are
  // wrong too.
  side.tokenizer = std::make_unique<GemmaTokenizer>(load_tokenizer_file(tokenizer_path, checkpoint));
  const double boost = first_token_boost();
  const auto row_ids = as_ids(rows);
  const auto ban_ids = as_ids(bans);
  const auto tone_ids = as_ids(tones);
  side.policy = naming_token_spec({token_spec, rows, bans, tones}, [&] {
    // Policy copies the lists it keeps, so these pointers need to hold only during construction.
    return std::make_unique<Policy>(row_ids.data(), row_ids.size(), ban_ids.data(), ban_ids.size(), tone_ids.data(),
                                    tone_ids.size(), boost);
  });
  side.side_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return side;
}

SideTask::SideTask(std::string tokenizer_path, std::vector<std::int32_t> rows, std::vector<std::int32_t> bans,
                   std::vector<std::int32_t> tones, std::string token_spec, GemmaTokenizer::Checkpoint checkpoint) {
  // The task owns its strings and lists, so the caller's may go away while the thread runs.
  std::packaged_task<SideLoad()> task([path = std::move(tokenizer_path), rows = std::move(rows),
                                       bans = std::move(bans), tones = std::move(tones), spec = std::move(token_spec),
                                       checkpoint = std::move(checkpoint)] {
    return load_side(path, rows, bans, tones, spec, checkpoint);
  });
  // The future has to be taken before the task is moved into the thread.
  result_ = task.get_future();
  try {
    thread_ = std::thread(std::move(task));
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "thread constructor failed");
  }
}

SideTask::~SideTask() {
  // Destroying a joinable std::thread ends the program, so dropping an unfinished task blocks
  // until its load is done.
  if (thread_.joinable()) thread_.join();
}

SideLoad SideTask::wait() {
  if (thread_.joinable()) thread_.join();
  // get empties the future, so wait may be called only once.
  return result_.get();
}

}  // namespace quorin::llama
