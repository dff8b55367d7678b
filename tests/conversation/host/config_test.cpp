/*
 * Loads configurations from model, token and voice folders that ModelFolders builds under a
 * temporary root, and compares the result, or the start of the error text, with a table row. A
 * case first changes its own fresh folders and then loads, so no case sees another's files.
 * Further tests cover the choice of voice files, the root for scripted clips, the private data
 * folder and the base prompt. The data folder test changes the process environment and puts it
 * back before it checks anything.
 */
#include "conversation/host/conversation_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/conversation/host/conversation_fixture.h"
#include "text/chat_template.h"

namespace quorin {
namespace {

using test::ModelFolders;
using test::TempFolder;

// Gives the what() text of a std::exception thrown by the call, or "" when nothing is thrown. A
// load that wrongly succeeds in the failure table therefore shows up as an empty text that cannot
// match the expected prefix.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Writes each digest byte as two lower-case digits, high half first: 0xAF gives 10 and 15, so
// "af". The voice manifest below carries its clip's digest in this form.
std::string sha256_hex(std::string_view bytes) {
  const platform::Sha256 d = platform::sha256(bytes.data(), bytes.size());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The kind follows from the model path and the hidden size: a path ending in ".gguf" gives 1, a
// width of 2560 gives 2 whether written as 2560 or 2560.0, and another width gives 0. The kind
// then decides the memory limits, the prompt and whether the drafter folder is passed on.
TEST(ConversationConfig, ModelKinds) {
  struct Case {
    const char* name;
    std::function<void(ModelFolders&)> prepare;
    std::string model;  // relative to the root; "" keeps the model folder
    std::int32_t kind;
    bool drafter;
    std::uint64_t budget;
    std::uint64_t hard;
    std::uint64_t cache;
    std::uint64_t wired;
  };
  // The first case never creates model.gguf, so its row also shows that loading goes by the path
  // and does not need the file. "other size" uses the fixture's default width of 1536.
  const Case cases[] = {
      {"gguf file, no config.json read", [](ModelFolders&) {}, "model.gguf", 1, false, 8 * kGiB, 12 * kGiB, 0, 0},
      {"hidden size 2560", [](ModelFolders& f) { f.root.write("model/config.json", R"({"text_config":{"hidden_size":2560}})"); },
       "", 2, false, 7 * kGiB, 11 * kGiB, 128 * kMiB, 4 * kGiB},
      {"hidden size 2560.0", [](ModelFolders& f) { f.root.write("model/config.json", R"({"text_config":{"hidden_size":2560.0}})"); },
       "", 2, false, 7 * kGiB, 11 * kGiB, 128 * kMiB, 4 * kGiB},
      {"other size", [](ModelFolders&) {}, "", 0, true, 10 * kGiB, 15 * kGiB, 256 * kMiB, 7 * kGiB},
      {"upper-case GGUF is a folder", [](ModelFolders& f) { f.root.write("model.GGUF/config.json", R"({"text_config":{"hidden_size":8}})"); },
       "model.GGUF", 0, true, 10 * kGiB, 15 * kGiB, 256 * kMiB, 7 * kGiB},
  };
  for (const Case& c : cases) {
    ModelFolders f;
    c.prepare(f);
    // A relative name is joined to this case's own root, which is a new random folder each time,
    // so the table cannot hold full paths.
    const std::string model = c.model.empty() ? f.model : (f.root.path() / c.model).string();
    const ConversationConfig config = load_conversation_config(model, f.drafter, f.spec, f.models, f.voices);
    EXPECT_EQ(config.brain.kind, c.kind) << c.name;
    EXPECT_EQ(config.brain.model_dir, model) << c.name;
    // Only kind 0 keeps the drafter; the other two kinds must leave the folder empty even though
    // one was passed in.
    EXPECT_EQ(config.brain.drafter_dir, c.drafter ? f.drafter : "") << c.name;
    EXPECT_EQ(config.brain.token_spec, f.spec) << c.name;
    EXPECT_EQ(config.brain.memory_budget, c.budget) << c.name;
    EXPECT_EQ(config.brain.hard_budget, c.hard) << c.name;
    EXPECT_EQ(config.brain.mlx_cache_limit, c.cache) << c.name;
    EXPECT_EQ(config.brain.mlx_wired_limit, c.wired) << c.name;
    EXPECT_EQ(config.brain.context_tokens, 12288) << c.name;
    EXPECT_EQ(config.brain.history_slack, 17) << c.name;
    // These are the ids under "tones" in the fixture's token spec, so this fails if another of its
    // lists is read instead.
    EXPECT_EQ(config.brain.tones, (std::vector<std::int32_t>{4, 5, 6})) << c.name;
    EXPECT_EQ(config.brain.prompt, assemble_base_prompt(c.kind == 2)) << c.name;
    EXPECT_EQ(config.system_text, config.brain.prompt) << c.name;
    EXPECT_TRUE(config.data_dir.empty()) << c.name;
    EXPECT_TRUE(config.resources_dir.empty()) << c.name;
    EXPECT_EQ(config.compaction_threshold, 0u) << c.name;
  }
}

// Each case breaks one thing in an otherwise sound set of folders, so the message can only come
// from that fault. Paths are random per case, which is why the table holds placeholders for them.
TEST(ConversationConfig, Failures) {
  struct Case {
    const char* name;
    std::function<void(ModelFolders&)> prepare;
    std::string error;  // a prefix; "<voices>", "<spec>" and "<config>" stand for their paths
  };
  const Case cases[] = {
      {"no token spec", [](ModelFolders& f) { std::filesystem::remove(f.spec); }, "cannot read Gemma token spec: "},
      {"token spec a folder",
       [](ModelFolders& f) {
         std::filesystem::remove(f.spec);
         std::filesystem::create_directory(f.spec);
       },
       "cannot read Gemma token spec: <spec>: it is a folder"},
      // A damaged spec is named with what is wrong with it.
      {"spec without tones", [](ModelFolders& f) { f.root.write("spec.json", R"({"rows":[],"bans":[],"eos":[]})"); },
       "Gemma token spec lacks its id lists (rows, bans, tones, eos): <spec>"},
      {"spec not an object", [](ModelFolders& f) { f.root.write("spec.json", "[1]"); },
       "Gemma token spec lacks its id lists (rows, bans, tones, eos): <spec>"},
      {"spec ids not numbers", [](ModelFolders& f) { f.root.write("spec.json", R"({"rows":["a"],"bans":[],"tones":[],"eos":[]})"); },
       "Gemma token spec lacks its id lists (rows, bans, tones, eos): <spec>"},
      {"spec not json", [](ModelFolders& f) { f.root.write("spec.json", "{"); }, "Gemma token spec is not valid JSON: <spec>"},
      {"no config.json", [](ModelFolders& f) { std::filesystem::remove(f.root.path() / "model/config.json"); },
       "Gemma metadata cannot be read: <config>: there is no such file"},
      {"no hidden size", [](ModelFolders& f) { f.root.write("model/config.json", R"({"text_config":{}})"); },
       "Gemma metadata has the wrong layout: <config>: \"text_config\" has no \"hidden_size\""},
      // A width that is a text picks neither variant, and the brain would not say which file.
      {"hidden size a text", [](ModelFolders& f) { f.root.write("model/config.json", R"({"text_config":{"hidden_size":"2560"}})"); },
       "Gemma metadata has the wrong layout: <config>: \"text_config.hidden_size\" is not a number"},
      {"no default voice", [](ModelFolders& f) { std::filesystem::remove(f.root.path() / "voices/quorin-manifest-sentence-natural.wav"); },
       "default Pocket voice missing from <voices>"},
      {"voices folder missing", [](ModelFolders& f) { std::filesystem::remove_all(f.voices); }, "filesystem error"},
  };
  for (const Case& c : cases) {
    ModelFolders f;
    c.prepare(f);
    std::string expected = c.error;
    // The lengths 8, 6 and 8 in these replacements are those of the placeholders "<voices>",
    // "<spec>" and "<config>" themselves; a renamed placeholder needs its number changed too.
    if (const auto at = expected.find("<voices>"); at != std::string::npos) expected.replace(at, 8, f.voices);
    if (const auto at = expected.find("<spec>"); at != std::string::npos) expected.replace(at, 6, f.spec);
    if (const auto at = expected.find("<config>"); at != std::string::npos) {
      expected.replace(at, 8, (std::filesystem::path(f.model) / "config.json").string());
    }
    const std::string error = error_of([&] { f.load(); });
    // Only the prefix is compared, as some messages end in text from the system. substr clamps its
    // length, so a message shorter than expected fails the comparison and does not throw.
    EXPECT_EQ(error.substr(0, expected.size()), expected) << c.name << ": " << error;
  }
}

// Only files directly in the voices folder with a lower-case ".wav" ending count: LOUD.WAV,
// notes.txt and sub/inner.wav all stay out. With no manifest, the scripted root falls back to the
// voices folder.
TEST(ConversationConfig, VoicesAndScriptedRoot) {
  ModelFolders f;
  f.root.write("voices/other.wav", "");
  f.root.write("voices/LOUD.WAV", "");
  f.root.write("voices/notes.txt", "");
  f.root.write("voices/sub/inner.wav", "");
  ConversationConfig plain = f.load();
  EXPECT_EQ(plain.voice_files, (std::unordered_set<std::string>{"quorin-manifest-sentence-natural.wav", "other.wav"}));
  EXPECT_EQ(plain.scripted_root, f.voices);

  // The manifest sits under the voices folder's parent: that parent is the root.
  const std::string clip(8, '\1');
  f.root.write("voices/quorin/hello.pcm", clip);
  nlohmann::json manifest = nlohmann::json::array();
  // The digest is computed from the same bytes that were written as hello.pcm, so the entry agrees
  // with its clip and counts as the one clip in the log line.
  manifest.push_back({{"engines", {"pocket-tts"}}, {"file", "hello.pcm"}, {"sha256", sha256_hex(clip)},
                      {"text", "Hello."}, {"style", "neutral"}});
  f.root.write("voices/quorin/scripted.json", manifest.dump());
  // The capture spans only the second load, because the whole of stderr is compared with a single
  // line below.
  testing::internal::CaptureStderr();
  const ConversationConfig found = f.load();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found.scripted_root, f.root.str());
  EXPECT_EQ(said, "Native preview: 1 scripted voice clips from " + f.root.str() + "\n");
}

TEST(ConversationConfig, DataFolderIsPrivate) {
  TempFolder home;
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before the variable is changed, since setenv may invalidate the pointer that getenv
  // returned.
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  const std::string folder = prepare_data_dir();
  // A variable that was not set before is removed again, because an empty value is not the same as
  // none for later tests in this process.
  if (saved) {
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(folder, (home.path() / "data" / "QuorinNativePreview").string());
  // The mask keeps the nine permission bits and drops the set-id and sticky bits, so the
  // comparison is with mode 0700 alone.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// The supplement for the smaller model follows the base text after a blank line, and both sit
// inside one chat turn; wrapping them separately would fail here.
TEST(ConversationConfig, BasePrompt) {
  const std::string base = assemble_base_prompt(false);
  const std::string smaller = assemble_base_prompt(true);
  EXPECT_EQ(base, wrap_chat_turn(builtin_base_prompt()));
  EXPECT_EQ(smaller, wrap_chat_turn(builtin_base_prompt() + "\n\n" + builtin_smaller_model_supplement()));
  EXPECT_NE(base.find("You are Quorin."), std::string::npos);
}

}  // namespace
}  // namespace quorin
