/*
 * Checks how the program picks a model profile, judges whether a models folder is complete, and
 * turns folder locations into its argument list or into a text of what is missing. The rule for
 * the full profile is tested on a table of brand strings and memory sizes. The remaining tests
 * build small folder trees from the same required-entry lists the code under test reads, then call
 * the resolver and compare its results. Bundle holds the locations for one case, and the lay_out
 * helpers must fill them before the resolver runs, since completeness is judged from what is on
 * disk.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "app/model_profile.h"
#include "tests/app/app_fixtures.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;

using test::TempFolder;
using test::write_file;

// The ull suffix makes the shift and every product below 64-bit: 192 * GiB is 206158430208, far
// past what 32 bits can hold.
constexpr std::uint64_t GiB = 1ull << 30;

// One case of the full-profile rule: memory is in bytes, full is the expected answer, and name
// serves only to label a failure.
struct ProfileRow {
  const char* name;
  const char* brand;
  std::uint64_t memory;
  bool full;
};

// The rows come in near pairs that pin each edge. Apple M6 passes at 24 GiB and fails one byte
// below; M4 Max passes at 36 GiB and fails at 16. Plain M5 fails even at 32 GiB where M5 Max
// passes at 24. The suffix must match exactly, so a lower-case letter, a second blank or trailing
// text fails. The number is read as a value: 06 counts as 6, 4294967295 is accepted, and
// 4294967296, one past 32 bits, is refused.
TEST(ModelProfile, FullProfileRule) {
  const ProfileRow rows[] = {
      {"m4_max_36", "Apple M4 Max", 36 * GiB, true},
      {"m4_pro_48", "Apple M4 Pro", 48 * GiB, false},
      {"m5_32", "Apple M5", 32 * GiB, false},
      {"m5_pro_64", "Apple M5 Pro", 64 * GiB, false},
      {"m3_ultra_192", "Apple M3 Ultra", 192 * GiB, false},
      {"m5_ultra_24", "Apple M5 Ultra", 24 * GiB, true},
      {"m5_max_24", "Apple M5 Max", 24 * GiB, true},
      {"m6_24", "Apple M6", 24 * GiB, true},
      {"m6_just_below_24", "Apple M6", 24 * GiB - 1, false},
      {"m6_16", "Apple M6", 16 * GiB, false},
      {"m4_max_16", "Apple M4 Max", 16 * GiB, false},
      {"leading_zeros", "Apple M06", 24 * GiB, true},
      {"many_leading_zeros", "Apple M00000000000000000006 Pro", 24 * GiB, true},
      {"suffix_lower_case", "Apple M5 max", 64 * GiB, false},
      {"two_blanks", "Apple M5  Max", 64 * GiB, false},
      {"text_after_suffix", "Apple M6 Max Plus", 64 * GiB, false},
      {"no_digits", "Apple M Max", 64 * GiB, false},
      {"prefix_only", "Apple M", 64 * GiB, false},
      {"short", "Apple", 64 * GiB, false},
      {"empty", "", 64 * GiB, false},
      {"over_32_bits", "Apple M4294967296", 64 * GiB, false},
      {"largest_32_bits", "Apple M4294967295", 64 * GiB, true},
      {"signed_generation", "Apple M+6", 64 * GiB, false},
      {"x86_brand", "AMD EPYC 7B13 64-Core Processor", 64 * GiB, false},
      {"generation_3_max", "Apple M3 Max", 128 * GiB, false},
  };
  // The brand's length is passed separately, so the empty row arrives as length 0. EXPECT rather
  // than ASSERT lets the later rows run after a failure.
  for (const auto& row : rows)
    EXPECT_EQ(is_full_profile(row.memory, row.brand, std::strlen(row.brand)), row.full) << row.name;
}

// The first two checks depend on the machine running the test: detection reads the host, so they
// hold only where it yields kE4bProfile.
TEST(ModelProfile, ThisMachineRunsTheE4bProfileInItsGgufForm) {
  EXPECT_EQ(detect_model_profile(), kE4bProfile);
  EXPECT_EQ(cached_model_profile(), kE4bProfile);
  EXPECT_EQ(models_folder_name(), "models-e4b-gguf");
  const ProfileLayout& e4b = profile_layout(kE4bProfile);
  EXPECT_EQ(e4b.manifest, "manifest-e4b-gguf.json");
  // Vector equality checks order as well as content. The order matters further down, where the
  // start-up line is expected to list lacking entries in this same sequence.
  EXPECT_EQ(e4b.required, (std::vector<std::string_view>{
                              "asr", "smart-turn.onnx", "gemma-e4b-gguf/gemma-e4b.gguf",
                              "gemma-e4b-gguf/mmproj-gemma-e4b.gguf",
                              "gemma-e4b-gguf/tokenizer.json", "gemma-e4b-gguf/spec.json",
                              "pocket/models", "pocket/voices"}));
  // The other platform's table stays beside this one, unchanged.
  EXPECT_EQ(macos_profile_layout(kE4bProfile).folder, "models-e4b-mlx");
  EXPECT_EQ(macos_profile_layout(kE4bProfile).manifest, "manifest-e4b-mlx.json");
  EXPECT_EQ(macos_profile_layout(kE4bProfile).required.size(), 9u);
  EXPECT_EQ(profile_layout(kFullProfile).folder, "models");
  EXPECT_EQ(profile_layout(kFullProfile).manifest, "manifest.json");
}

// Writes each required entry of a profile: folders as folders, files as files.
void lay_out_models(const fs::path& folder, int profile) {
  for (std::string_view entry : profile_layout(profile).required) {
    const fs::path path = folder / entry;
    // An entry's kind is told by its last component alone: smart-turn.onnx becomes a file, while
    // asr and pocket/models become folders. A required folder with a dot in its name would wrongly
    // be laid out as a file. No parent is created for a file here, so write_file has to make
    // gemma-e4b-gguf itself.
    if (path.has_extension())
      write_file(path, "x");
    else
      fs::create_directories(path);
  }
}

// Lays out what the resolver expects beside the models. Turning a flag off leaves that piece out,
// and the resources folder exists even when both are off.
void lay_out_bundle(const fs::path& resources, bool pages = true, bool spec = true) {
  fs::create_directories(resources);
  if (pages) write_file(resources / "web/face/index.html", "<html></html>");
  if (spec) write_file(resources / "spec.json", "{}");
}

TEST(ModelProfile, FolderCompletenessTakesEveryEntryOfItsOwnProfile) {
  TempFolder temp;
  const fs::path e4b = temp.path() / "e4b";
  const fs::path full = temp.path() / "full";
  lay_out_models(e4b, kE4bProfile);
  lay_out_models(full, kFullProfile);
  EXPECT_TRUE(models_folder_complete(e4b.string(), kE4bProfile));
  EXPECT_TRUE(models_folder_complete(full.string(), kFullProfile));
  EXPECT_FALSE(models_folder_complete(e4b.string(), kFullProfile));
  EXPECT_FALSE(models_folder_complete(full.string(), kE4bProfile));
  EXPECT_FALSE(models_folder_complete((temp.path() / "absent").string(), kE4bProfile));

  // Each missing entry alone makes the folder incomplete; a link to an entry counts.
  for (std::string_view entry : profile_layout(kE4bProfile).required) {
    // Each round moves one entry away, checks, puts a link in its place, checks again and then
    // restores it. The folder must be whole again at the end, or the next round's first check
    // would pass because of the wrong entry.
    const fs::path path = e4b / entry;
    const fs::path aside = temp.path() / "aside";
    fs::rename(path, aside);
    EXPECT_FALSE(models_folder_complete(e4b.string(), kE4bProfile)) << entry;
    // A link target is stored as given and a relative one is resolved from the link's own folder,
    // so this works because aside is built on the temporary folder's full path.
    fs::create_symlink(aside, path);
    EXPECT_TRUE(models_folder_complete(e4b.string(), kE4bProfile)) << entry;
    // fs::remove deletes the link itself and not what it points to, so aside survives to be moved
    // back.
    fs::remove(path);
    fs::rename(aside, path);
  }
}

// Locations for one test, all under its own temporary folder. The constructor only sets paths;
// nothing exists in them until a lay_out helper is called. temp is declared first, so it is ready
// when the constructor body uses it and outlives the other members.
struct Bundle {
  TempFolder temp;
  BundleLocations where;
  Bundle(int profile = kE4bProfile) {
    where.resources = temp.path() / "share/QuorinNativePreview";
    where.support = temp.path() / "data/QuorinNativePreview";
    where.profile = profile;
  }
  // Worked out from where at each call, so it follows a later change of profile or support: for
  // kE4bProfile it ends in models-e4b-gguf.
  fs::path support_models() const { return where.support / profile_layout(where.profile).folder; }
};

// The two profiles fill the same nine positions differently. With kE4bProfile the sixth argument
// is empty and the spec comes from the models folder; with kFullProfile the sixth is
// gemma-assistant and the spec comes from the resources. The models lie in the support folder in
// the first case and in the bundle in the second.
TEST(ModelProfile, ResolvedArgumentsOfBothProfiles) {
  {
    Bundle bundle(kE4bProfile);
    lay_out_bundle(bundle.where.resources);
    lay_out_models(bundle.support_models(), kE4bProfile);
    std::string missing = "untouched";
    // Starts as true so that the later check for false proves the call writes it on success too,
    // whereas missing must keep its old text.
    bool only = true;
    const auto args = resolve_bundle_arguments("/p/QuorinNativePreview", bundle.where, missing, &only);
    const std::string m = bundle.support_models().string();
    const std::string r = bundle.where.resources.string();
    EXPECT_EQ(args, (std::vector<std::string>{"/p/QuorinNativePreview", r + "/web", m + "/asr",
                                              m + "/smart-turn.onnx",
                                              m + "/gemma-e4b-gguf/gemma-e4b.gguf", "",
                                              m + "/gemma-e4b-gguf/spec.json",
                                              m + "/pocket/models", m + "/pocket/voices"}));
    EXPECT_EQ(missing, "untouched");
    EXPECT_FALSE(only);
  }
  {
    Bundle bundle(kFullProfile);
    lay_out_bundle(bundle.where.resources);
    lay_out_models(bundle.where.resources / "models", kFullProfile);
    std::string missing;
    const auto args = resolve_bundle_arguments("prog", bundle.where, missing);
    const std::string m = (bundle.where.resources / "models").string();
    const std::string r = bundle.where.resources.string();
    EXPECT_EQ(args, (std::vector<std::string>{"prog", r + "/web", m + "/asr", m + "/smart-turn.onnx",
                                              m + "/gemma", m + "/gemma-assistant", r + "/spec.json",
                                              m + "/pocket/models", m + "/pocket/voices"}));
  }
}

TEST(ModelProfile, CandidateFoldersInOrder) {
  Bundle bundle;
  lay_out_bundle(bundle.where.resources);
  const fs::path env_folder = bundle.temp.path() / "elsewhere";
  const fs::path in_bundle = bundle.where.resources / "models-e4b-gguf";
  lay_out_models(in_bundle, kE4bProfile);
  lay_out_models(bundle.support_models(), kE4bProfile);
  std::string missing;

  // Returns the asr path, whose parent shows which folder was taken. The size check keeps the
  // index in range and turns a failed resolution into "none", which then fails the comparison.
  auto gemma_of = [&](const BundleLocations& where) {
    const auto args = resolve_bundle_arguments("p", where, missing);
    return args.size() == 9 ? args[2] : std::string("none");
  };
  // Complete QUORIN_MODELS wins over the bundle; incomplete or empty is passed over.
  lay_out_models(env_folder, kE4bProfile);
  // A copy, so changing models_env here leaves bundle.where as it was.
  BundleLocations where = bundle.where;
  where.models_env = env_folder.string();
  EXPECT_EQ(gemma_of(where), (env_folder / "asr").string());
  // Takes away two required entries at once, pocket/models and pocket/voices, which leaves this
  // folder incomplete.
  fs::remove_all(env_folder / "pocket");
  EXPECT_EQ(gemma_of(where), (in_bundle / "asr").string());
  where.models_env = "";
  EXPECT_EQ(gemma_of(where), (in_bundle / "asr").string());
  // The bundle's folder wins over the support folder's.
  fs::remove_all(in_bundle / "smart-turn.onnx");
  EXPECT_EQ(gemma_of(where), (bundle.support_models() / "asr").string());
}

// Each row is named for what is absent, while its flags say what is laid out. only_models is
// expected to be true just when the pages and the spec are both present.
struct MissingRow {
  const char* name;
  bool pages;
  bool spec;
  bool models;
  const char* missing;  // "$" stands for the support models folder
  bool only_models;
  bool named_folder = false;  // QUORIN_MODELS names a folder that lacks some files
};

TEST(ModelProfile, MissingPieces) {
  const MissingRow rows[] = {
      {"models_only", true, true, false, "the models folder (expected at $)", true},
      {"pages_only", false, true, true, "the jar pages (Resources/web)", false},
      {"spec_only", true, false, true, "the token spec (Resources/spec.json)", false},
      {"pages_and_models", false, true, false,
       "the jar pages (Resources/web); the models folder (expected at $)", false},
      {"everything", false, false, false,
       "the jar pages (Resources/web); the token spec (Resources/spec.json); the models folder "
       "(expected at $)",
       false},
      // An incomplete folder named by QUORIN_MODELS is passed over: the support folder is
      // what is missing, and only the models are, so the download can fill it.
      {"named_folder_lacks_files", true, true, false, "the models folder (expected at $)", true, true},
      {"named_folder_and_pages", false, true, false,
       "the jar pages (Resources/web); the models folder (expected at $)", false, true},
  };
  for (const auto& row : rows) {
    Bundle bundle;
    lay_out_bundle(bundle.where.resources, row.pages, row.spec);
    if (row.models) lay_out_models(bundle.support_models(), kE4bProfile);
    // A complete folder of the other profile does not count for this one.
    lay_out_models(bundle.where.support / "models", kFullProfile);
    const fs::path named = bundle.temp.path() / "named";
    if (row.named_folder) {
      lay_out_models(named, kE4bProfile);
      // The named folder stays mostly filled, so these rows show that a partly complete folder is
      // neither used nor mentioned in the text.
      fs::remove(named / "gemma-e4b-gguf/tokenizer.json");
      fs::remove_all(named / "pocket");
      bundle.where.models_env = named.string();
    }
    std::string missing;
    // Starts as the opposite of the expected value, so the check can pass only if the call sets
    // it.
    bool only = !row.only_models;
    const auto args = resolve_bundle_arguments("p", bundle.where, missing, &only);
    std::string expected = row.missing;
    // Replaces one mark, which is enough because no row holds more than one; the rows that lack
    // only pages or spec hold none.
    if (const auto at = expected.find('$'); at != std::string::npos)
      expected.replace(at, 1, bundle.support_models().string());
    EXPECT_TRUE(args.empty()) << row.name;
    EXPECT_EQ(missing, expected) << row.name;
    EXPECT_EQ(only, row.only_models) << row.name;
  }
}

// The three complete flags describe what is on disk. An incomplete named folder still holds some
// entries, but an incomplete bundle or support folder is not created at all, which is why the
// named_is_bundle row expects every entry to be listed as lacking.
struct ChoiceRow {
  const char* name;
  const char* models_env;  // "named", "absent" or "bundle" as laid out below; "": set empty
  bool named_complete;
  bool bundle_complete;
  bool support_complete;
  std::string line;  // {N} the folder QUORIN_MODELS names, {B} the bundle's, {S} the support one
};

// The start-up line names the folder the program takes and, when QUORIN_MODELS is passed
// over, what that folder lacks.
TEST(ModelProfile, TheModelsFolderTakenAndWhyQuorinModelsIsNot) {
  // Written in the order of the required list, not of removal; deleting the pocket folder accounts
  // for its last two entries.
  const char* named_lacks = "gemma-e4b-gguf/tokenizer.json, pocket/models, pocket/voices";
  const std::string passed = std::string("Native preview: QUORIN_MODELS {N} lacks ") + named_lacks;
  const std::string all_lacks =
      "asr, smart-turn.onnx, gemma-e4b-gguf/gemma-e4b.gguf, gemma-e4b-gguf/mmproj-gemma-e4b.gguf, "
      "gemma-e4b-gguf/tokenizer.json, gemma-e4b-gguf/spec.json, pocket/models, pocket/voices";
  const ChoiceRow rows[] = {
      {"unset_bundle", "", false, true, true, "Native preview: models folder {B}\n"},
      {"unset_support", "", false, false, true, "Native preview: models folder {S}\n"},
      {"unset_nothing", "", false, false, false, "Native preview: models folder {S} (not complete)\n"},
      {"named_complete", "named", true, true, true, "Native preview: models folder {N}\n"},
      {"named_lacks_bundle", "named", false, true, true, passed + "; using {B}\n"},
      {"named_lacks_support", "named", false, false, true, passed + "; using {S}\n"},
      {"named_lacks_nothing", "named", false, false, false, passed + "; using {S} (not complete)\n"},
      {"named_absent", "absent", false, true, false, "Native preview: QUORIN_MODELS {N} lacks " + all_lacks + "; using {B}\n"},
      // The bundle's own folder named again: passed over like any other incomplete one.
      {"named_is_bundle", "bundle", false, false, true, "Native preview: QUORIN_MODELS {B} lacks " + all_lacks + "; using {S}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bundle bundle;
    lay_out_bundle(bundle.where.resources);
    const fs::path named = bundle.temp.path() / "named";
    const fs::path in_bundle = bundle.where.resources / "models-e4b-gguf";
    lay_out_models(named, kE4bProfile);
    if (!row.named_complete) {
      fs::remove(named / "gemma-e4b-gguf/tokenizer.json");
      fs::remove_all(named / "pocket");
    }
    if (row.bundle_complete) lay_out_models(in_bundle, kE4bProfile);
    if (row.support_complete) lay_out_models(bundle.support_models(), kE4bProfile);
    const std::string env = row.models_env;
    if (env == "named") bundle.where.models_env = named.string();
    if (env == "absent") bundle.where.models_env = (bundle.temp.path() / "absent").string();
    if (env == "bundle") bundle.where.models_env = in_bundle.string();
    // Sets the value to empty outright instead of leaving the default. The expected lines for
    // these rows do not mention QUORIN_MODELS.
    if (env.empty()) bundle.where.models_env = "";

    std::string missing;
    bool only = false;
    ModelsFolderChoice choice;
    const auto args = resolve_bundle_arguments("p", bundle.where, missing, &only, &choice);
    std::string expected = row.line;
    // The first pair spells out its type because the bare braces after it cannot be deduced and
    // take their type from it. {N} stands for the absent path in the absent row and for the named
    // folder otherwise.
    for (const auto& [mark, path] : {std::pair<std::string, fs::path>{"{N}", env == "absent" ? bundle.temp.path() / "absent" : named},
                                     {"{B}", in_bundle}, {"{S}", bundle.support_models()}}) {
      // Replaces every occurrence; 3 is the length of each mark. The search restarts from the
      // beginning each time, so it ends only because the inserted paths do not contain the mark.
      for (std::size_t at; (at = expected.find(mark)) != std::string::npos;) expected.replace(at, 3, path.string());
    }
    EXPECT_EQ(models_folder_line(choice), expected);
    // The line and the arguments agree on the folder.
    if (choice.complete) {
      // ASSERT stops the test here if the size is wrong, before args[2] could be read out of
      // range.
      ASSERT_EQ(args.size(), 9u);
      EXPECT_EQ(args[2], (choice.folder / "asr").string());
    } else {
      EXPECT_TRUE(args.empty());
      // The pages and spec are laid out for every row, so a failure can come from the models
      // alone; only began as false, so the call must have set it.
      EXPECT_TRUE(only);
    }
  }
}

}  // namespace
}  // namespace quorin::app
