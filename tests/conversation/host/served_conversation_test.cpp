// The conversation behind the real loopback server: the jar page's messages arrive
// as masked frames on the page's socket and the answers are read back from it.
#include <string>

#include "tests/conversation/host/conversation_fixture.h"
#include "tests/server/server_fixture.h"
#include "text/json_values.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
namespace st = quorin::testing;

class ServedConversation : public test::ConversationFixture {
 protected:
  void TearDown() override {
    halt = true;
    if (thread.joinable()) thread.join();
    server.reset();
    ConversationFixture::TearDown();
  }

  // The conversation serving the page's socket, which has completed its upgrade.
  void start() {
    build();
    PreviewTransport::Options options;
    options.port_variable = std::to_string(st::free_port());
    options.log = [this](std::string_view line) { server_log.add(std::string(line)); };
    server = std::make_unique<PreviewTransport>(web.path(), st::recording_voices(calls), conversation.get(), nullptr,
                                                options);
    port = std::stoi(server->origin().substr(std::string("http://127.0.0.1:").size()));
    thread = std::thread([this] { server->run(halt); });
    const std::string url = server->voice_url();
    page = std::make_unique<st::Client>(port);
    ASSERT_TRUE(page->send(st::upgrade_request(url.substr(url.find("/ws/")), "127.0.0.1:" + std::to_string(port),
                                               server->origin())));
    ASSERT_EQ(page->read_head(), st::switching_protocols());
  }
  void send(const Json& message) { ASSERT_TRUE(page->send(st::client_frame(1, message.dump()))); }
  // The next message of this type on the page's socket; null when none came in time.
  Json next(const std::string& type) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const auto frame = page->read_frame(std::chrono::milliseconds(500));
      if (!frame || frame->opcode != 1) continue;
      const Json message = Json::parse(frame->payload, nullptr, false);
      if (message.is_object() && message.value("type", "") == type) return message;
    }
    return nullptr;
  }

  st::TempDir web;
  st::CallLog calls;
  st::CallLog server_log;
  std::unique_ptr<PreviewTransport> server;
  std::atomic<bool> halt{false};
  std::thread thread;
  int port = 0;
  std::unique_ptr<st::Client> page;
};

// A message nested 30,000 levels deep fits in one socket message; it is refused with the
// size limit's kind of error, before anything walks it, and the page's next message is answered.
TEST_F(ServedConversation, AMessageNestedTooDeeplyIsRefusedAndTheNextOneAnswered) {
  start();
  send({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}});
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"an action result", R"({"type":"action_result","requestId":"native:1","code":"L","result":)" + deep + "}"},
      {"a typed message", R"({"type":"text_message","text":"deep words","extra":)" + deep + "}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LT(row.text.size(), 65536u);
    ASSERT_TRUE(page->send(st::client_frame(1, row.text)));
    const Json refused = next("assistant_error");
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused.value("kind", ""), "input");
    EXPECT_EQ(refused.value("message", ""), too_deep_message_text());
    EXPECT_NE(refused.value("message", "").find("512"), std::string::npos);
  }
  send({{"type", "text_message"}, {"text", "hello there"}});
  const Json answered = next("assistant_start");
  ASSERT_TRUE(answered.is_object());
  const Json heard = next("assistant_done");
  ASSERT_TRUE(heard.is_object());
  EXPECT_EQ(heard.value("text", ""), "Okay.");
  // Neither deep message reached the voice session as a command.
  EXPECT_EQ(calls.count("voice.command"), 0u);
  EXPECT_FALSE(server_log.contains("command failed"));
}

}  // namespace
}  // namespace quorin
