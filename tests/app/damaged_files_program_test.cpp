// The real program over fixture models, each time with one model file damaged: what it
// says names the file and what in it is wrong, in the log and where the user sees it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/app/core_fixtures.h"
#include "tests/app/startup_prefix.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using quorin::testing::file_bytes;
using quorin::testing::kFixtures;
using quorin::testing::Outcome;
using quorin::testing::ProgramPrefix;

// The program's eight paths over the fixture models, the brain's files in `brain`.
std::vector<std::string> program_paths(const ProgramPrefix& prefix, const fs::path& brain) {
  std::vector<std::string> paths{prefix.web().string(), QUORIN_ASR_FIXTURE, kFixtures + "/voice/smart_turn.onnx"};
  const auto companion = quorin::testing::companion_paths(brain, kFixtures);
  paths.insert(paths.end(), companion.begin(), companion.end());
  return paths;
}

// An MLX model folder's config.json is first read by the start's configuration, before the
// brain: there too a damaged one ends the start with its path and its fault.
TEST(DamagedFilesProgram, AModelConfigurationEndsTheStartWithItsPathAndFault) {
  const fs::path source = kFixtures + "/gemma_tiny";
  const std::string original = file_bytes((source / "config.json").string());
  nlohmann::json config = nlohmann::json::parse(original);
  const auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json copy = config;
    edit(copy);
    return copy.dump();
  };
  const std::string trailing_comma = R"({"text_config": {"hidden_size": 128},})";
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string text;  // the start's error; <file> stands for the config.json path
  };
  const auto write = [](std::string bytes) {
    return [bytes](const fs::path& path) { std::ofstream(path, std::ios::binary) << bytes; };
  };
  const Row rows[] = {
      {"cut in half", write(original.substr(0, original.size() / 2)),
       "Gemma metadata is not valid JSON: <file>: it ends before its JSON does"},
      {"empty", write(""), "Gemma metadata is not valid JSON: <file>: it is empty"},
      {"missing", [](const fs::path&) {}, "Gemma metadata cannot be read: <file>: there is no such file"},
      {"a folder in its place", [](const fs::path& path) { fs::create_directory(path); },
       "Gemma metadata cannot be read: <file>: it is a folder"},
      {"a trailing comma", write(trailing_comma),
       "Gemma metadata is not valid JSON: <file>: it breaks off at byte " + std::to_string(trailing_comma.size())},
      {"no text configuration", write(edited([](nlohmann::json& c) { c.erase("text_config"); })),
       "Gemma metadata has the wrong layout: <file>: it has no \"text_config\""},
      {"the text configuration a list", write(edited([](nlohmann::json& c) { c["text_config"] = {1, 2}; })),
       "Gemma metadata has the wrong layout: <file>: \"text_config\" is not an object"},
      {"no hidden size", write(edited([](nlohmann::json& c) { c["text_config"].erase("hidden_size"); })),
       "Gemma metadata has the wrong layout: <file>: \"text_config\" has no \"hidden_size\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
    prefix.put_resources();
    std::vector<std::string> paths = program_paths(prefix, prefix.dir.path() / "brain");
    const fs::path model = prefix.dir.path() / "model";
    fs::create_directories(model);
    for (const auto& entry : fs::directory_iterator(source)) {
      if (entry.path().filename() != "config.json") fs::create_symlink(entry.path(), model / entry.path().filename());
    }
    const fs::path damaged = model / "config.json";
    row.damage(damaged);
    paths[3] = model.string();
    const Outcome outcome = prefix.run(paths, std::chrono::seconds(120));
    std::string text = row.text;
    text.replace(text.find("<file>"), 6, damaged.string());
    EXPECT_EQ(outcome.code, 1) << outcome.log;
    EXPECT_NE(outcome.log.find("Native preview: " + text + "\n"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("Native preview: serving"), std::string::npos) << outcome.log;
  }
}

}  // namespace
}  // namespace quorin::app
