// The conversation tests' fixture parts that every test file would otherwise
// compile again: the model folders, the page log and the conversation's set-up.
#include "tests/conversation/host/conversation_fixture.h"

namespace quorin::test {

// The members' initialisers have already made the root and derived the paths from it. The raw
// string leaves two braces open and "}}" closes them, so 2560 gives
// {"text_config":{"hidden_size":2560}}. The drafter folder is named but never created.
ModelFolders::ModelFolders(int hidden_size) {
  root.write("model/config.json", R"({"text_config":{"hidden_size":)" + std::to_string(hidden_size) + "}}");
  root.write("spec.json", kTokenSpec);
  // An empty file is enough here: write() creates the parent folder on the way.
  root.write("pocket/.keep", "");
  root.write("voices/quorin-manifest-sentence-natural.wav", "RIFF");
}

// Reads the folders anew on each call, so a test can change files between two loads.
ConversationConfig ModelFolders::load() const { return load_conversation_config(model, drafter, spec, models, voices); }

// Parses under the lock into copies, so the caller may keep the result while more messages arrive.
// A text that is not JSON throws.
std::vector<nlohmann::json> PageLog::messages() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<nlohmann::json> out;
  for (const std::string& text : texts) out.push_back(nlohmann::json::parse(text));
  return out;
}

// Takes no lock of its own: messages() locks the same mutex, which is not recursive.
std::vector<std::string> PageLog::types() {
  std::vector<std::string> out;
  for (const nlohmann::json& m : messages()) out.push_back(m.value("type", ""));
  return out;
}

void PageLog::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  texts.clear();
  binary.clear();
}

ConversationFixture::ConversationFixture() = default;
ConversationFixture::~ConversationFixture() = default;

// The factory is bound to the control held at this moment. A test that replaces brain_control must
// install a factory again, whereas speech_control is read on each services() call.
void ConversationFixture::SetUp() { brain::set_mlx_backend_factory(scripted_mlx_factory(brain_control)); }

void ConversationFixture::TearDown() {
  // Goes first, while the logs and the page its callbacks write to still exist; destruction can
  // still save state.
  conversation.reset();
  brain::set_mlx_backend_factory({});
}

ConversationConfig ConversationFixture::config(bool with_data) {
  ConversationConfig c = folders.load();
  if (with_data) c.data_dir = data.str();
  return c;
}

ConversationServices ConversationFixture::services() {
  ConversationServices s;
  s.wall_clock = [this] { return wall_ms.load(); };
  // The counter is added to a twelve-digit base, so the first id ends in 100000000001 and the last
  // group keeps its width.
  s.make_id = [this] { return "summoning:00000000-0000-4000-8000-" + std::to_string(100000000000 + ++ids); };
  s.local_time = [] { return std::string("[Local time: 2026-12-15 20:30; UTC]\n"); };
  s.seed = 7;
  s.memory_random = [] { return 0.5; };
  s.speech_engine = test_speech_factory(speech_control);
  s.persist_log = [this](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    // The view is only borrowed for the call, so the line is copied.
    persist_lines.emplace_back(line);
  };
  s.log = [this](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.emplace_back(line);
  };
  return s;
}

Conversation& ConversationFixture::build(bool with_data) {
  // The new conversation is complete before the old one is destroyed. Tests that build again over
  // the same folder reset it first, or two would share the files.
  conversation = std::make_unique<Conversation>(config(with_data), services());
  return *conversation;
}

Conversation& ConversationFixture::build(ConversationConfig c) {
  conversation = std::make_unique<Conversation>(std::move(c), services());
  return *conversation;
}

void ConversationFixture::connect(double now) {
  conversation->connect(
      [this](std::string_view text) {
        std::lock_guard<std::mutex> lock(page.mutex);
        page.texts.emplace_back(text);
      },
      [this](std::string_view bytes) {
        std::lock_guard<std::mutex> lock(page.mutex);
        page.binary.emplace_back(bytes);
      },
      [this] { return queued.load(); }, now);
}

bool ConversationFixture::receive(const nlohmann::json& message, double now) {
  // dump() throws on text that is not UTF-8; such input has to go to the conversation as a raw
  // string.
  return conversation->receive(message.dump(), now);
}

void ConversationFixture::flush() { conversation->persist->wait_idle(); }

void ConversationFixture::expect_state_files_whole() const {
  // Looks only at the top level, not inside "images". The last extension counts, so
  // "life.json.tmp" is caught as ".tmp".
  for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(entry.path().extension(), ".tmp") << name;
    if (entry.path().extension() == ".json") EXPECT_TRUE(nlohmann::json::accept(data.read(name))) << name;
  }
}

// The condition is tested before the first tick, so one that already holds leaves `now` unchanged.
// Otherwise `now` keeps the last tick's time, and the caller can go on from there.
bool ConversationFixture::tick_until(double& now, const std::function<bool()>& done, double step) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    conversation->tick(now += step);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return true;
}

}  // namespace quorin::test
