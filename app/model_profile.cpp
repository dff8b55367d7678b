/*
 * Chooses between two model profiles from the processor brand and the memory size, and turns the
 * choice into concrete paths. The profile number is the key throughout: it selects a static table
 * whose required entries decide whether a models folder is complete and whose other fields become
 * program arguments. The resolver tries candidate folders in order, notes its choice for the
 * start-up line, and returns either the arguments or the reasons it cannot. Callers of the cached
 * profile share one detection per process, while the folder checks read the file system afresh on
 * each call.
 */
#include "app/model_profile.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <system_error>

namespace quorin::app {
namespace {

constexpr std::uint64_t kFullProfileMemory = 25'769'803'776;  // 24 GiB

// Shared by both platform tables. The empty spec_json makes the resolver pass the token spec from
// the resources folder instead of one inside the models folder.
const ProfileLayout& full_layout() {
  static const ProfileLayout layout{
      "models",
      {"asr", "smart-turn.onnx", "gemma", "gemma-assistant", "pocket/models", "pocket/voices"},
      "gemma",
      "gemma-assistant",
      "",
      "manifest.json"};
  return layout;
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The first "model name" line of /proc/cpuinfo; empty when there is none.
std::string processor_brand() {
  // A file that cannot be opened ends the loop at once and gives the empty result.
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first colon, so a brand that contains a colon itself stays whole. The
    // key is padded with blanks or tabs before the colon, hence the trim before comparing.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trim(std::string_view(line).substr(0, colon)) == "model name")
      return std::string(trim(std::string_view(line).substr(colon + 1)));
  }
  return {};
}

// A failed sysconf query gives 0, which is below the threshold and so leads to the E4B profile.
std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  // Both factors are widened before the multiplication, so the product is formed in 64 bits even
  // where long has 32.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

// Any number other than kFullProfile gets the E4B table. That table names the model's files one by
// one, so a folder lacking just its tokenizer counts as incomplete; the full table's "gemma" entry
// passes as soon as something of that name exists.
const ProfileLayout& macos_profile_layout(int profile) {
  static const ProfileLayout e4b{"models-e4b-mlx",
                                 {"asr", "smart-turn.onnx", "gemma-e4b-mlx/model.safetensors",
                                  "gemma-e4b-mlx/model.safetensors.index.json",
                                  "gemma-e4b-mlx/config.json", "gemma-e4b-mlx/tokenizer.json",
                                  "gemma-e4b-mlx/spec.json", "pocket/models", "pocket/voices"},
                                 "gemma-e4b-mlx",
                                 "",
                                 "gemma-e4b-mlx/spec.json",
                                 "manifest-e4b-mlx.json"};
  return profile == kFullProfile ? full_layout() : e4b;
}

// The E4B model runs as GGUF on llama.cpp here: MLX's CPU backend is far too slow for it.
const ProfileLayout& linux_profile_layout(int profile) {
  // gemma_model names the GGUF file itself here, where the MLX table names the folder around the
  // model.
  static const ProfileLayout e4b{"models-e4b-gguf",
                                 {"asr", "smart-turn.onnx", "gemma-e4b-gguf/gemma-e4b.gguf",
                                  "gemma-e4b-gguf/mmproj-gemma-e4b.gguf",
                                  "gemma-e4b-gguf/tokenizer.json", "gemma-e4b-gguf/spec.json",
                                  "pocket/models", "pocket/voices"},
                                 "gemma-e4b-gguf/gemma-e4b.gguf",
                                 "",
                                 "gemma-e4b-gguf/spec.json",
                                 "manifest-e4b-gguf.json"};
  return profile == kFullProfile ? full_layout() : e4b;
}

const ProfileLayout& profile_layout(int profile) {
#if defined(__APPLE__)
  return macos_profile_layout(profile);
#else
  return linux_profile_layout(profile);
#endif
}

// Needs both enough memory (exactly 24 GiB is enough) and a brand of the form "Apple M", a number
// and an optional known suffix. With 32 GiB, "Apple M4 Max" and "Apple M6" pass, while "Apple M4
// Pro" and "Apple M5" do not. The brand is read by length and needs no terminating zero.
bool is_full_profile(std::uint64_t memory, const char* brand, std::size_t length) {
  if (memory < kFullProfileMemory) return false;
  constexpr std::string_view prefix = "Apple M";
  // At least one character must follow the prefix, so the number parser below has something to
  // read.
  if (brand == nullptr || length <= prefix.size()) return false;
  const std::string_view text(brand, length);
  if (text.substr(0, prefix.size()) != prefix) return false;
  const char* first = brand + prefix.size();
  const char* last = brand + length;
  std::uint32_t generation = 0;
  // from_chars skips no sign or blank, takes leading zeros as digits and refuses 32-bit overflow.
  const auto [end, error] = std::from_chars(first, last, generation);
  if (error != std::errc() || end == first) return false;
  // What follows the number must match a suffix exactly, leading blank included: "Apple M4x" or a
  // trailing blank is refused whatever the generation.
  const std::string_view rest(end, static_cast<std::size_t>(last - end));
  if (rest != "" && rest != " Pro" && rest != " Max" && rest != " Ultra") return false;
  if (generation >= 6) return true;
  if (generation == 5) return rest == " Max" || rest == " Ultra";
  if (generation == 4) return rest == " Max";
  return false;
}

int detect_model_profile() {
  const std::string brand = processor_brand();
  if (brand.empty()) return kE4bProfile;
  return is_full_profile(physical_memory(), brand.c_str(), brand.size()) ? kFullProfile
                                                                         : kE4bProfile;
}

// call_once makes concurrent first callers wait for one detection, so every caller in the process
// sees the same profile and folder name.
int cached_model_profile() {
  static std::once_flag once;
  static int profile = kE4bProfile;
  std::call_once(once, [] { profile = detect_model_profile(); });
  return profile;
}

std::string models_folder_name() {
  return std::string(profile_layout(cached_model_profile()).folder);
}

bool models_folder_complete(const std::string& folder, int profile) {
  return missing_model_entries(folder, profile).empty();
}

std::vector<std::string> missing_model_entries(const std::string& folder, int profile) {
  const std::filesystem::path base(folder);
  std::vector<std::string> missing;
  for (std::string_view entry : profile_layout(profile).required) {
    // The overload with an error code does not throw: an entry that cannot be examined, or a link
    // whose target is gone, is listed as missing.
    std::error_code error;
    if (!std::filesystem::exists(base / entry, error)) missing.emplace_back(entry);
  }
  return missing;
}

// component may span several levels, as "pocket/models" does. It must be relative, since joining
// an absolute path would discard base.
std::string bundle_path(const std::filesystem::path& base, std::string_view component) {
  return (base / component).string();
}

// With /a passed over for /b this gives "Native preview: QUORIN_MODELS /a lacks asr, gemma; using
// /b", then " (not complete)" if no candidate was complete, and a newline.
std::string models_folder_line(const ModelsFolderChoice& choice) {
  std::string line = "Native preview: ";
  if (!choice.passed_over.empty()) {
    line += "QUORIN_MODELS " + choice.passed_over + " lacks ";
    for (std::size_t i = 0; i < choice.passed_over_lacks.size(); ++i)
      line += (i == 0 ? "" : ", ") + choice.passed_over_lacks[i];
    line += "; using ";
  } else {
    line += "models folder ";
  }
  line += choice.folder.string();
  if (!choice.complete) line += " (not complete)";
  return line + "\n";
}

std::vector<std::string> resolve_bundle_arguments(const std::string& program_path,
                                                  const BundleLocations& where,
                                                  std::string& missing,
                                                  bool* only_models_missing,
                                                  ModelsFolderChoice* choice) {
  const ProfileLayout& layout = profile_layout(where.profile);
  const std::filesystem::path web_root = where.resources / "web";
  const std::filesystem::path token_spec = where.resources / "spec.json";
  const std::filesystem::path support_models = where.support / layout.folder;

  const bool named_folder = where.models_env && !where.models_env->empty();
  // Order is priority: the named folder, then the bundled one, then the support folder. The first
  // complete one wins, and an incomplete one is skipped whole, without mixing files from two
  // folders.
  std::vector<std::filesystem::path> candidates;
  if (named_folder) candidates.emplace_back(*where.models_env);
  candidates.push_back(where.resources / layout.folder);
  candidates.push_back(support_models);

  std::optional<std::filesystem::path> chosen;
  for (const auto& candidate : candidates) {
    if (models_folder_complete(candidate.string(), where.profile)) {
      chosen = candidate;
      break;
    }
  }
  // Filled before the checks that can return early, so the caller can log the folder even when the
  // argument list comes back empty.
  if (choice != nullptr) {
    *choice = ModelsFolderChoice{chosen.value_or(support_models), chosen.has_value(), {}, {}};
    // Passed over in order, never fetched into: the support folder is where a download goes.
    if (named_folder && chosen != candidates.front()) {
      // Reached also when no candidate was complete, because an empty optional differs from any
      // path.
      choice->passed_over = *where.models_env;
      choice->passed_over_lacks = missing_model_entries(*where.models_env, where.profile);
    }
  }

  // Every check runs before returning, so one message can name all that is missing.
  std::vector<std::string> pieces;
  std::error_code error;
  if (!std::filesystem::exists(web_root / "face/index.html", error))
    pieces.emplace_back("the jar pages (Resources/web)");
  // Required even for a profile that brings its own spec_json.
  if (!std::filesystem::exists(token_spec, error))
    pieces.emplace_back("the token spec (Resources/spec.json)");
  if (!chosen) pieces.push_back("the models folder (expected at " + support_models.string() + ")");

  // With no folder chosen, the models piece is in the list, so a count of one means the web pages
  // and the token spec are both present and a download alone would complete the set.
  if (only_models_missing != nullptr) *only_models_missing = !chosen && pieces.size() == 1;
  if (!pieces.empty()) {
    // missing is written on this path alone; on success the caller's string keeps its old content.
    missing.clear();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i != 0) missing += "; ";
      missing += pieces[i];
    }
    return {};
  }

  // An empty pieces list implies that chosen holds a folder, which makes this dereference valid.
  const std::filesystem::path& models = *chosen;
  // The arguments are positional. A profile without a drafter still passes an empty string in that
  // slot, so the ones after it keep their places.
  return {program_path,
          web_root.string(),
          bundle_path(models, "asr"),
          bundle_path(models, "smart-turn.onnx"),
          bundle_path(models, layout.gemma_model),
          layout.drafter.empty() ? std::string() : bundle_path(models, layout.drafter),
          layout.spec_json.empty() ? token_spec.string() : bundle_path(models, layout.spec_json),
          bundle_path(models, "pocket/models"),
          bundle_path(models, "pocket/voices")};
}

}  // namespace quorin::app
