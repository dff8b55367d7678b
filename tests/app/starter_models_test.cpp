// The starter that scripts/install-starter assembled, through the production loaders: its
// manifests name every file with its digest, the build tree's bundle resolves to it, the
// real voice-activity and end-of-turn models hear a spoken sentence as speech and as
// finished, and the stand-ins load at their production shapes and do nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/model_profile.h"
#include "app/runtime.h"
#include "brain/gemma/gemma_tokenizer.h"
#include "platform/digest.h"
#include "tests/app/starter_support.h"
#include "tts/engine.h"
#include "voice/detect/silero_model.h"
#include "voice/detect/smart_turn.h"
#include "voice/sound/yamnet.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using quorin::testing::kStarter;
using quorin::testing::kStarterModels;
using quorin::testing::TempDir;

nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

std::string hex(const platform::Sha256& digest) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// The spoken sentence, trimmed, once per test program.
const std::vector<float>& sentence() {
  static const std::vector<float> speech = [] {
    TempDir folder;
    return quorin::testing::trimmed(quorin::testing::spoken(quorin::testing::kSentence, folder.path()));
  }();
  return speech;
}

class Starter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quorin::testing::starter_present()); }
};

TEST_F(Starter, ManifestsNameEveryFileWithItsDigestSourceAndLicence) {
  const struct {
    fs::path folder;
    const char* manifest;
  } lists[] = {{kStarterModels, "manifest-e4b-gguf.json"}, {kStarter, "resources.json"}};
  std::set<std::string> kinds;
  for (const auto& list : lists) {
    const nlohmann::json manifest = read_json(list.folder / list.manifest);
    std::uint64_t total = 0;
    for (const auto& entry : manifest.at("files")) {
      const std::string path = entry.at("path");
      SCOPED_TRACE(path);
      const fs::path file = list.folder / path;
      ASSERT_TRUE(fs::is_regular_file(file));
      EXPECT_EQ(fs::file_size(file), entry.at("bytes").get<std::uint64_t>());
      EXPECT_EQ(hex(platform::sha256_file(file)), entry.at("sha256").get<std::string>());
      const std::string kind = entry.at("kind");
      EXPECT_TRUE(kind == "real" || kind == "stand-in") << kind;
      kinds.insert(kind);
      EXPECT_FALSE(entry.at("source").get<std::string>().empty());
      EXPECT_FALSE(entry.at("licence").get<std::string>().empty());
      // Real models keep their terms beside them.
      if (kind == "real" && path == "gemma-e4b-gguf/gemma-e4b.gguf") {
        EXPECT_TRUE(fs::is_regular_file(file.parent_path() / "GEMMA_TERMS.html"));
      }
      total += entry.at("bytes").get<std::uint64_t>();
    }
    EXPECT_EQ(manifest.at("totalBytes").get<std::uint64_t>(), total);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"real", "stand-in"}));
  EXPECT_TRUE(models_folder_complete(kStarterModels.string(), kE4bProfile));
}

// The build tree is a bundle: its resources and models folder are the starter's, so the
// program started with no argument finds all it needs and no other folder is looked at.
TEST_F(Starter, TheBuildTreeProgramResolvesToTheStarter) {
  TempDir home;
  const fs::path resources = fs::path(QUORIN_BUILD_PROGRAM).parent_path().parent_path() / "share" / "QuorinNativePreview";
  std::string missing;
  bool only_models = true;
  const auto args = resolve_bundle_arguments(QUORIN_BUILD_PROGRAM, {resources, home.path() / "support", std::nullopt,
                                                                   kE4bProfile},
                                             missing, &only_models);
  ASSERT_EQ(args.size(), 9u) << missing;
  EXPECT_EQ(fs::canonical(args[4]), fs::canonical(kStarterModels / "gemma-e4b-gguf" / "gemma-e4b.gguf"));
  EXPECT_EQ(fs::canonical(args[6]), fs::canonical(kStarterModels / "gemma-e4b-gguf" / "spec.json"));
  for (const char* resource : {"a0.dat", "a1.dat", "a2.dat", "spec.json"}) {
    EXPECT_TRUE(fs::is_regular_file(resources / resource)) << resource;
  }
  // The program's own check says the same, with nothing in the user's folders.
  const std::string command = "env -i HOME=" + home.path().string() + " XDG_DATA_HOME=" + (home.path() / "data").string() +
                              " XDG_STATE_HOME=" + (home.path() / "state").string() + " " + QUORIN_BUILD_PROGRAM +
                              " --verify-bundle";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// The tokenizer loads in the strict loader, and the token spec lets a reply use every
// ordinary piece and no control token: the chat markers and end tokens are special, the
// six tone digits are single ordinary pieces.
TEST_F(Starter, TheTokenSpecAllowsOrdinaryPiecesOnly) {
  const GemmaTokenizer tokenizer(kStarterModels / "gemma-e4b-gguf" / "tokenizer.json");
  ASSERT_EQ(tokenizer.vocabulary_size(), 262144u);
  const nlohmann::json spec = read_json(kStarterModels / "gemma-e4b-gguf" / "spec.json");
  EXPECT_EQ(spec, read_json(kStarter / "spec.json"));
  const auto rows = spec.at("rows").get<std::vector<std::int32_t>>();
  const auto& special = tokenizer.tables().is_special;
  std::size_t ordinary = 0;
  for (std::uint8_t s : special) ordinary += s == 0;
  EXPECT_EQ(rows.size(), ordinary);
  for (std::int32_t id : rows) ASSERT_EQ(special.at(static_cast<std::size_t>(id)), 0) << id;
  const std::set<std::int32_t> row_set(rows.begin(), rows.end());
  const auto only = [&](std::string_view text) {
    const auto ids = tokenizer.encode(text);
    return ids.size() == 1 ? ids[0] : -1;
  };
  for (const char* marker : {"<start_of_turn>", "<end_of_turn>", "<eos>", "<bos>", "<pad>"}) {
    const std::int32_t id = only(marker);
    ASSERT_GE(id, 0) << marker;
    EXPECT_EQ(row_set.count(id), 0u) << marker;
  }
  EXPECT_EQ(spec.at("eos"), (nlohmann::json{only("<eos>"), only("<end_of_turn>")}));
  const auto tones = spec.at("tones").get<std::vector<std::int32_t>>();
  ASSERT_EQ(tones.size(), 6u);
  const char* digits[] = {"\xE2\x91\xA0", "\xE2\x91\xA1", "\xE2\x91\xA2", "\xE2\x91\xA3", "\xE2\x91\xA4", "\xE2\x91\xA5"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(tones[i], only(digits[i])) << digits[i];
    EXPECT_EQ(row_set.count(tones[i]), 1u);
  }
  EXPECT_TRUE(spec.at("bans").empty());
  const std::string text = "\xE2\x91\xA3 You're back! I kept the bone safe, mostly.\nACT:W";
  EXPECT_EQ(tokenizer.decode(tokenizer.encode_plain(text), true), text);
}

// The real voice-activity weights: speech in a spoken sentence, none in silence or noise.
TEST_F(Starter, TheVoiceActivityModelHearsSpeechOnly) {
  ASSERT_GT(sentence().size(), 16000u) << "espeak-ng and sox gave no speech";
  const auto model = load_silero_model(kStarter / "a0.dat");
  const auto probabilities = [&](const std::vector<float>& pcm) {
    SileroStreams streams(model, 1);
    std::vector<float> out;
    for (std::size_t at = 0; at + SileroStreams::kWindow <= pcm.size(); at += SileroStreams::kWindow) {
      out.push_back(streams.infer(streams.stream(0), pcm.data() + at));
    }
    return out;
  };
  const auto speech = probabilities(sentence());
  const auto voiced = std::count_if(speech.begin(), speech.end(), [](float p) { return p >= 0.5f; });
  std::printf("speech: %zd of %zu windows at 0.5 or more\n", voiced, speech.size());
  EXPECT_GT(voiced, static_cast<std::ptrdiff_t>(speech.size() / 2));
  const struct {
    const char* name;
    std::vector<float> pcm;
  } quiet[] = {{"silence", std::vector<float>(48000, 0.0f)},
               {"white noise", quorin::testing::white_noise(48000, 0.3f)},
               {"faint noise", quorin::testing::white_noise(48000, 0.01f)}};
  for (const auto& row : quiet) {
    const auto p = probabilities(row.pcm);
    const float peak = *std::max_element(p.begin(), p.end());
    std::printf("%s: highest probability %.4f\n", row.name, peak);
    EXPECT_LT(peak, 0.35f) << row.name;
  }
}

// The real end-of-turn model: the finished sentence is done, the same one cut inside a
// word is not.
TEST_F(Starter, TheEndOfTurnModelTellsAFinishedSentenceFromACutOne) {
  ASSERT_GT(sentence().size(), 16000u);
  SmartTurnModel model((kStarterModels / "smart-turn.onnx").string(), 2);
  // Both end where the speech ends, so only how the words end tells them apart.
  const std::vector<float>& finished = sentence();
  const std::vector<float> cut = quorin::testing::cut_mid_word(sentence());
  const auto done = model.score(finished.data(), finished.size(), nullptr);
  const auto open = model.score(cut.data(), cut.size(), nullptr);
  ASSERT_TRUE(done && open);
  std::printf("finished %.4f, cut %.4f\n", *done, *open);
  EXPECT_GT(*done, 0.5f);
  EXPECT_LT(*open, 0.5f);
}

// The recognizer stand-in loads at the production widths and transcribes nothing.
TEST_F(Starter, TheRecognizerStandInHearsNoWords) {
  ASSERT_GT(sentence().size(), 16000u);
  const auto transcriber = production_transcriber((kStarterModels / "asr").string());
  const QwenTranscription result = transcriber->transcribe(sentence(), QwenTranscriptionOptions{}, nullptr, nullptr);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.status, GenerationStatus::end_token);
  EXPECT_LE(result.tokens.size(), 1u);
}

// The synthesizer stand-in speaks silence, longer for a longer sentence.
TEST_F(Starter, TheSpeechStandInSpeaksSilenceOfTheSentencesLength) {
  TempDir folder;
  const fs::path models = quorin::testing::starter_models_copy(folder.path());
  pocket::Engine engine({(models / "pocket" / "models").string(), (models / "pocket" / "voices").string(), false});
  const auto speak = [&](const std::string& text, bool& silent) {
    std::int64_t samples = 0;
    silent = true;
    pocket::Engine::Request request;
    request.text = text;
    request.voice = "quorin-manifest-sentence-natural.wav";
    request.seed = 7;
    std::atomic<bool> cancel{false};
    engine.stream(request,
                  [&](std::span<const std::int16_t> pcm) {
                    samples += static_cast<std::int64_t>(pcm.size());
                    silent = silent && std::all_of(pcm.begin(), pcm.end(), [](std::int16_t s) { return s == 0; });
                    return true;
                  },
                  cancel);
    return samples;
  };
  bool short_silent = false, long_silent = false;
  const std::int64_t short_samples = speak("Hello there, little one.", short_silent);
  const std::int64_t long_samples =
      speak("I kept the bone safe while you were away, and then I dug a hole by the tree to hide it.", long_silent);
  std::printf("short %lld samples, long %lld samples\n", static_cast<long long>(short_samples),
              static_cast<long long>(long_samples));
  EXPECT_TRUE(short_silent);
  EXPECT_TRUE(long_silent);
  EXPECT_GT(short_samples, 0);
  EXPECT_GT(long_samples, 2 * short_samples);
}

// The sound-event stand-in loads in the engine and scores no class.
TEST_F(Starter, TheSoundEventStandInScoresNothing) {
  yamnet::Engine engine((kStarter / "a1.dat").string());
  const auto names = yamnet::load_class_map(kStarter / "a2.dat");
  ASSERT_EQ(names.size(), yamnet::kClasses);
  EXPECT_NO_THROW(yamnet::default_config(names));
  for (const auto& pcm : {quorin::testing::white_noise(yamnet::kWindowSamples, 0.5f),
                          std::vector<float>(yamnet::kWindowSamples, 0.0f)}) {
    const yamnet::View scores = engine.infer({pcm.data(), pcm.size()});
    ASSERT_EQ(scores.count, yamnet::kClasses);
    EXPECT_LT(*std::max_element(scores.data, scores.data + scores.count), 1e-6f);
  }
}

}  // namespace
}  // namespace quorin::app
