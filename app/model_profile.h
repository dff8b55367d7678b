// Which model profile this machine runs, where its models folder is, and the argument list the
// program starts with when the bundle and a models folder are complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::app {

// 1 for the full profile, 0 for the E4B profile.
inline constexpr int kFullProfile = 1;
inline constexpr int kE4bProfile = 0;

// The constants of one profile on one platform.
struct ProfileLayout {
  std::string_view folder;                     // models folder name
  std::vector<std::string_view> required;      // entries that must exist, tested in order
  std::string_view gemma_model;                // GEMMA_MODEL relative to the models folder
  std::string_view drafter;                    // DRAFTER relative to the models folder; empty: none
  std::string_view spec_json;                  // SPEC_JSON relative to the models folder; empty: R/spec.json
  std::string_view manifest;                   // the installer's manifest name
};

// One table per platform; profile_layout picks the one this build was made for.
const ProfileLayout& macos_profile_layout(int profile);
const ProfileLayout& linux_profile_layout(int profile);
const ProfileLayout& profile_layout(int profile);

// Whether the full profile applies to this much memory and this processor brand.
bool is_full_profile(std::uint64_t physical_memory, const char* brand, std::size_t brand_length);
// The profile of this machine: the processor brand from /proc/cpuinfo and the physical memory.
int detect_model_profile();
// The profile of this process, detected once.
int cached_model_profile();
// The models folder name of the cached profile.
std::string models_folder_name();
// True when every required entry of the profile exists inside folder (links followed).
bool models_folder_complete(const std::string& folder, int profile);
// The required entries of the profile that folder lacks, in the list's order.
std::vector<std::string> missing_model_entries(const std::string& folder, int profile);
// base joined with one path component, as a UTF-8 path.
std::string bundle_path(const std::filesystem::path& base, std::string_view component);

// Where the resolver looks: passed in so that every location can be a temporary folder.
struct BundleLocations {
  std::filesystem::path resources;         // the bundle's resource folder
  std::filesystem::path support;           // the support folder (…/QuorinNativePreview)
  std::optional<std::string> models_env;   // QUORIN_MODELS; empty or absent: not set
  int profile = kE4bProfile;
};

// Which models folder the resolver took, for the start-up log.
struct ModelsFolderChoice {
  std::filesystem::path folder;  // the first complete candidate, else the support models folder
  bool complete = false;
  std::string passed_over;                     // QUORIN_MODELS when set but not complete
  std::vector<std::string> passed_over_lacks;  // what that folder lacks, in the list's order
};

// The one start-up line that names the models folder used and, when QUORIN_MODELS was passed
// over, what it lacks.
std::string models_folder_line(const ModelsFolderChoice& choice);

// The nine-element argument list, or an empty list with missing set to the missing pieces
// joined with "; ". only_models_missing, when given, tells whether the models folder is the
// only missing piece; choice, when given, receives the folder taken.
std::vector<std::string> resolve_bundle_arguments(const std::string& program_path,
                                                  const BundleLocations& where,
                                                  std::string& missing,
                                                  bool* only_models_missing = nullptr,
                                                  ModelsFolderChoice* choice = nullptr);

}  // namespace quorin::app
