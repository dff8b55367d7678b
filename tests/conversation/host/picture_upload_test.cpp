// A picture uploaded from the jar page through the real loopback server into the
// conversation's picture collection, while other local connections come and go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/conversation/host/conversation_fixture.h"
#include "tests/server/server_fixture.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using test::ConversationFixture;
namespace st = quorin::testing;

// The loopback server over the fixture's conversation, its loop on a thread of its own.
class ServedPictures : public ConversationFixture {
 protected:
  void start() {
    build();
    PreviewTransport::Options options;
    options.port_variable = std::to_string(st::free_port());
    options.log = [this](std::string_view line) { server_log.add(std::string(line)); };
    transport = std::make_unique<PreviewTransport>(web.path(), st::recording_voices(voice_calls),
                                                   conversation.get(), nullptr, options);
    origin = transport->origin();
    host = origin.substr(std::string("http://").size());
    port = std::stoi(host.substr(host.find(':') + 1));
    loop = std::thread([this] { transport->run(halt); });
  }
  void TearDown() override {
    halt = true;
    if (loop.joinable()) loop.join();
    transport.reset();
    ConversationFixture::TearDown();
  }

  std::string request(const std::string& method, const std::string& target, const std::string& extra = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\n" + extra + "\r\n";
  }

  st::TempDir web;
  st::CallLog voice_calls;
  st::CallLog server_log;
  std::unique_ptr<PreviewTransport> transport;
  std::atomic<bool> halt{false};
  std::thread loop;
  std::string origin;
  std::string host;
  int port = 0;
};

// A 3 MB picture sent in 64 KiB pieces every 60 ms, beside the page's socket, nine idle
// connections and a newcomer every 150 ms that takes an idle one's slot: the upload keeps
// its slot while it arrives, is created, listed, and the page hears of it.
TEST_F(ServedPictures, AnUploadInProgressKeepsItsSlotWhileOtherConnectionsComeAndGo) {
  start();
  st::Client jar(port);
  ASSERT_TRUE(jar.send(st::upgrade_request(transport->voice_url().substr(transport->voice_url().find("/ws/")), host,
                                            origin)));
  ASSERT_EQ(jar.read_head(), st::switching_protocols());
  std::vector<std::unique_ptr<st::Client>> idle;
  for (int i = 0; i < 9; ++i) idle.push_back(std::make_unique<st::Client>(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::atomic<bool> uploading{true};
  std::atomic<int> newcomers{0};
  std::thread others([&] {
    std::vector<std::unique_ptr<st::Client>> opened;
    while (uploading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      opened.push_back(std::make_unique<st::Client>(port));
      ++newcomers;
    }
  });

  constexpr std::size_t kPicture = 3 * 1'048'576;
  constexpr std::size_t kPiece = 65'536;
  std::string picture(kPicture, '\0');
  for (std::size_t i = 0; i < kPicture; ++i) picture[i] = static_cast<char>((i * 31 + i / 4'096) & 0xFF);
  st::Client upload(port);
  bool sent = upload.send(request("POST", "/api/images",
                                  "Content-Type: image/png\r\nContent-Length: " + std::to_string(kPicture) + "\r\n"));
  for (std::size_t at = 0; sent && at < kPicture; at += kPiece) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    sent = upload.send(std::string_view(picture).substr(at, kPiece));
  }
  const std::string reply = upload.response(std::chrono::seconds(5));
  uploading = false;
  others.join();

  EXPECT_TRUE(sent);
  EXPECT_GE(newcomers.load(), 15);
  ASSERT_EQ(reply.substr(0, 22), "HTTP/1.1 201 Created\r\n") << reply.substr(0, 200);
  EXPECT_EQ(Json::parse(reply.substr(reply.find("\r\n\r\n") + 4)), Json({{"id", "i0"}}));

  st::Client list(port);
  ASSERT_TRUE(list.send(request("GET", "/api/images")));
  const std::string listed = list.response(std::chrono::seconds(5));
  ASSERT_EQ(listed.substr(0, 17), "HTTP/1.1 200 OK\r\n") << listed.substr(0, 200);
  const Json pictures = Json::parse(listed.substr(listed.find("\r\n\r\n") + 4));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0]["id"], "i0");

  bool heard = false;
  for (int i = 0; i < 200 && !heard; ++i) {
    const auto frame = jar.read_frame(std::chrono::seconds(2));
    if (!frame) break;
    heard = frame->payload.find(R"("type":"images")") != std::string::npos;
  }
  EXPECT_TRUE(heard);
  EXPECT_FALSE(server_log.contains("connection closed"));
  halt = true;
  loop.join();
  flush();
  EXPECT_TRUE(data.read("images/1.bin") == picture);
}

}  // namespace
}  // namespace quorin
