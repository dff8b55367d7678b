// Builders for the conversation's tests: a temporary folder, the model and voice
// folders a configuration is loaded from, and a Conversation over the scripted
// brain and the test speech engine, whose page messages a test reads back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/api/backend.h"
#include "conversation/host/conversation.h"
#include "platform/digest.h"
#include "tests/support/scripted_brain.h"
#include "tests/support/test_speech_engine.h"

namespace quorin::test {

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("quorin-conversation-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  std::string read(const std::filesystem::path& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::filesystem::path& relative) const { return std::filesystem::exists(path_ / relative); }

 private:
  std::filesystem::path path_;
};

inline constexpr const char* kTokenSpec = R"({"rows":[1,2],"bans":[3],"tones":[4,5,6],"eos":[7]})";

// Model, token file (spec.json), speech models and voices under one folder.
struct ModelFolders {
  TempFolder root;
  std::string model = (root.path() / "model").string();
  std::string drafter = (root.path() / "drafter").string();
  std::string spec = (root.path() / "spec.json").string();
  std::string models = (root.path() / "pocket").string();
  std::string voices = (root.path() / "voices").string();

  explicit ModelFolders(int hidden_size = 1536) {
    root.write("model/config.json", R"({"text_config":{"hidden_size":)" + std::to_string(hidden_size) + "}}");
    root.write("spec.json", kTokenSpec);
    root.write("pocket/.keep", "");
    root.write("voices/quorin-manifest-sentence-natural.wav", "RIFF");
  }
  ConversationConfig load() const { return load_conversation_config(model, drafter, spec, models, voices); }
};

// Every page message the conversation sent, parsed.
struct PageLog {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> binary;

  std::vector<nlohmann::json> messages() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<nlohmann::json> out;
    for (const std::string& text : texts) out.push_back(nlohmann::json::parse(text));
    return out;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const nlohmann::json& m : messages()) out.push_back(m.value("type", ""));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    texts.clear();
    binary.clear();
  }
};

// A conversation over the scripted brain and the test speech engine, with a
// fixed wall clock, counted ids, a fixed local-time line and seeded draws.
class ConversationFixture : public ::testing::Test {
 protected:
  void SetUp() override { brain::set_mlx_backend_factory(scripted_mlx_factory(brain_control)); }
  void TearDown() override {
    conversation.reset();
    brain::set_mlx_backend_factory({});
  }

  ConversationConfig config(bool with_data = true) {
    ConversationConfig c = folders.load();
    if (with_data) c.data_dir = data.str();
    return c;
  }

  ConversationServices services() {
    ConversationServices s;
    s.wall_clock = [this] { return wall_ms.load(); };
    s.make_id = [this] { return "summoning:00000000-0000-4000-8000-" + std::to_string(100000000000 + ++ids); };
    s.local_time = [] { return std::string("[Local time: 2026-12-15 20:30; UTC]\n"); };
    s.seed = 7;
    s.memory_random = [] { return 0.5; };
    s.speech_engine = test_speech_factory(speech_control);
    s.persist_log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mutex);
      persist_lines.emplace_back(line);
    };
    s.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mutex);
      log_lines.emplace_back(line);
    };
    return s;
  }

  Conversation& build(bool with_data = true) {
    conversation = std::make_unique<Conversation>(config(with_data), services());
    return *conversation;
  }
  Conversation& build(ConversationConfig c) {
    conversation = std::make_unique<Conversation>(std::move(c), services());
    return *conversation;
  }

  void connect(double now = 1) {
    conversation->connect([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(page.mutex);
      page.texts.emplace_back(text);
    },
                          [this](std::string_view bytes) {
                            std::lock_guard<std::mutex> lock(page.mutex);
                            page.binary.emplace_back(bytes);
                          },
                          [this] { return queued.load(); }, now);
  }

  bool receive(const nlohmann::json& message, double now = 10) { return conversation->receive(message.dump(), now); }

  // Writes everything queued so far.
  void flush() { conversation->persist->wait_idle(); }

  std::shared_ptr<ScriptedControl> brain_control = std::make_shared<ScriptedControl>();
  std::shared_ptr<TestSpeechControl> speech_control = std::make_shared<TestSpeechControl>();
  ModelFolders folders;
  TempFolder data;
  PageLog page;
  std::atomic<unsigned long> queued{0};
  std::atomic<double> wall_ms{1765830000000.0};
  std::atomic<int> ids{0};
  std::mutex log_mutex;
  std::vector<std::string> persist_lines;
  std::vector<std::string> log_lines;
  std::unique_ptr<Conversation> conversation;
};

}  // namespace quorin::test
