// Builders for the conversation's tests: a temporary folder, the model and voice
// folders a configuration is loaded from, and a Conversation over the scripted
// brain and the test speech engine, whose page messages a test reads back.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

  explicit ModelFolders(int hidden_size = 1536);
  ConversationConfig load() const;
};

// Holds a persist writer inside one entry: its temporary file is a pipe that blocks the
// writer's open until the test reads from it. Entries of paths that sort after it wait.
class BlockedWriter {
 public:
  BlockedWriter(PersistQueue& queue, const std::filesystem::path& path) : path_(path) {
    std::filesystem::create_directories(path.parent_path());
    EXPECT_EQ(::mkfifo((path.string() + ".tmp").c_str(), 0600), 0);
    queue.queue(path.string(), "held");
    // The writer has taken the entry once the map no longer holds it.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.busy) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the writer never took the held entry";
  }
  void release() {
    const int fd = ::open((path_.string() + ".tmp").c_str(), O_RDONLY);
    char buffer[64];
    while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  std::filesystem::path path_;
};

// Every page message the conversation sent, parsed.
struct PageLog {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> binary;

  std::vector<nlohmann::json> messages();
  std::vector<std::string> types();
  void clear();
};

// A conversation over the scripted brain and the test speech engine, with a
// fixed wall clock, counted ids, a fixed local-time line and seeded draws.
class ConversationFixture : public ::testing::Test {
 protected:
  ConversationFixture();
  ~ConversationFixture() override;
  void SetUp() override;
  void TearDown() override;

  ConversationConfig config(bool with_data = true);
  ConversationServices services();
  Conversation& build(bool with_data = true);
  Conversation& build(ConversationConfig c);
  void connect(double now = 1);
  bool receive(const nlohmann::json& message, double now = 10);
  // Ticks, `step` ms of conversation time each from `now`, until the condition holds or
  // 5 s of wall time pass; false then.
  bool tick_until(double& now, const std::function<bool()>& done, double step = 10);

  // Writes everything queued so far.
  void flush();
  // The data folder holds no write cut short and each state file in it is whole JSON.
  void expect_state_files_whole() const;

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
