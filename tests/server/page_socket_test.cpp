// The upgrade of the jar page's and the game pages' sockets, and what the page socket
// carries: texts to the conversation or the voice session, audio packets in bursts.
#include "tests/server/server_fixture.h"

namespace quorin::testing {
namespace {

// Drives a running loopback server through raw client sockets and judges it by two logs: the calls
// that reach the hosts behind it, and the lines the transport writes. The fixture starts a fresh
// server per test; `open_page` then performs the upgrade, and the tests send hand-built frames and
// compare the logged calls with any frames that come back. The server runs on its own thread, so a
// test waits for one log line before it asserts that another is absent. The tests for a running
// game and for a missing conversation build their own server, because that setup has to be in
// place before `start()`.
class PageSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }

  // The upgrade answer is read exactly up to its blank line, so frames the server sends afterwards
  // stay unread for the test itself.
  void open_page(Client& client) {
    ASSERT_TRUE(client.send(upgrade_request(server.page_target(), server.host(), server.origin())));
    ASSERT_EQ(client.read_head(), switching_protocols());
    ASSERT_TRUE(server.calls.wait_for("voice.hello"));
  }

  RunningServer server;
};

TEST_F(PageSocketTest, WhoMayOpenWhichSocket) {
  const std::string h = server.host();
  const std::string o = server.origin();
  const std::string target = server.page_target();
  std::string other_case = target;
  // Swaps the last character for a different one in either case, so the token keeps its length and
  // is always wrong by exactly one character.
  other_case.back() = other_case.back() == 'a' ? 'b' : 'a';
  const std::string forbidden = answer(403, "Error", "text/plain", "Forbidden");
  const std::string invalid = answer(400, "Error", "text/plain", "Invalid upgrade");
  // `upgrade_request` has a fixed key, so requests with another key are spelled out here; the
  // other headers stay valid, which leaves the key as the sole reason for a refusal.
  auto with_key = [&](const std::string& key) {
    return "GET /ws/game HTTP/1.1\r\nHost: " + h + "\r\nOrigin: " + o +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
           "\r\n\r\n";
  };
  struct Row {
    const char* name;
    std::string request;
    std::string expected;
  };
  // A wrong path, token or origin gives 403, a malformed handshake 400, and another version 426
  // with the supported one in a header. The edits cut by length: "Version: 13" is 11 characters,
  // and the whole version header with its line end is 27. The first bad key has the usual 24
  // characters but no padding, which would make 18 bytes instead of 16. The last row shows that
  // header values are matched without regard to case and that Connection may be a list.
  const Row rows[] = {
      {"token off by one character", upgrade_request(other_case, h, o), forbidden},
      {"token with more after it", upgrade_request(target + "0", h, o), forbidden},
      {"no token", upgrade_request("/ws/quorin", h, o), forbidden},
      {"unknown socket", upgrade_request("/ws/other", h, o), forbidden},
      {"game socket from localhost", upgrade_request("/ws/game", h, "http://localhost:" + std::to_string(server.port)),
       forbidden},
      {"version 8 is told the version spoken here",
       upgrade_request("/ws/game", h, o, "").replace(upgrade_request("/ws/game", h, o, "").find("Version: 13"), 11,
                                                     "Version: 8"),
       "HTTP/1.1 426 Error\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Type: text/plain\r\nContent-Length: 29\r\nSec-WebSocket-Version: 13\r\n\r\n"
       "Unsupported WebSocket version"},
      {"no version", upgrade_request("/ws/game", h, o, "").replace(
                         upgrade_request("/ws/game", h, o, "").find("Sec-WebSocket-Version: 13\r\n"), 27, ""),
       invalid},
      {"key without ==", with_key("dGhlIHNhbXBsZSBub25jZQAA"), invalid},
      {"key with a dash", with_key("dGhlIHNhbXBsZSBub25jZ-=="), invalid},
      {"key too short", with_key("c2hvcnQ="), invalid},
      {"keep-alive and Upgrade, WebSocket spelled so",
       "GET /ws/game HTTP/1.1\r\nHost: " + h + "\r\nOrigin: " + o +
           "\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       switching_protocols()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(server.port);
    ASSERT_TRUE(client.send(row.request));
    // A refusal ends with the server closing, so `response()` can compare everything up to the
    // close. An upgraded socket stays open, and reading it that way would sit out the five-second
    // time-out.
    if (row.expected == switching_protocols()) {
      EXPECT_EQ(client.read_head(), row.expected);
    } else {
      EXPECT_EQ(client.response(), row.expected);
    }
  }
  {
    Client client(server.port);
    const std::string request = upgrade_request("/ws/game", h, o);
    // Joins the text before "Origin" to the text from "Upgrade" on, which drops just the Origin
    // header. A missing origin is refused with the same 403 as a foreign one.
    ASSERT_TRUE(client.send(request.substr(0, request.find("Origin")) + request.substr(request.find("Upgrade"))));
    EXPECT_EQ(client.response(), forbidden);
  }
}

TEST_F(PageSocketTest, OnePageSocketAtATime) {
  // Held by pointer so that the connection can be dropped halfway through the test while the
  // server keeps running.
  auto first = std::make_unique<Client>(server.port);
  open_page(*first);
  EXPECT_TRUE(server.calls.contains(
      R"(voice.hello {"brain":true,"tts":true,"voiceProfile":"dramatic","voiceVariants":{},"produced":true,"restoring":false})"));
  const auto created = server.calls.matching("voice.created preview-");
  ASSERT_EQ(created.size(), 1u);
  // The session name is 24 characters long: "preview-" takes 8 and leaves 16 that differ from the
  // prefix.
  EXPECT_EQ(created[0].size(), std::string("voice.created ").size() + 24);
  EXPECT_TRUE(server.calls.contains("conversation.connect"));
  {
    Client second(server.port);
    // This request carries the right token and origin, so the 409 comes from the place being taken
    // and not from the access checks.
    ASSERT_TRUE(second.send(upgrade_request(server.page_target(), server.host(), server.origin())));
    EXPECT_EQ(second.response(), answer(409, "Error", "text/plain", "Voice session already connected"));
  }
  // Closes the socket without a close frame. The server has to notice the hang-up by itself, and
  // both hosts must be let go before the place is free; a new page arriving earlier could still
  // meet the 409.
  first.reset();
  EXPECT_TRUE(server.calls.wait_for("conversation.disconnect"));
  EXPECT_TRUE(server.calls.wait_for("voice.closed"));
  Client third(server.port);
  open_page(third);
}

TEST_F(PageSocketTest, TextsGoToTheConversationThenTheVoiceSession) {
  server.conversation.throw_on = "{\"boom";
  Client client(server.port);
  open_page(client);
  ASSERT_TRUE(client.send(client_frame(1, R"({"type":"text_message"})")));
  EXPECT_TRUE(server.calls.wait_for(R"(conversation.receive {"type":"text_message"})"));
  // The text is 306 characters long, 6 of "{"boom" and 300 of filler. The log line keeps the first
  // 200, so it ends after 194 of the filler characters.
  const std::string boom = "{\"boom" + std::string(300, 'x');
  ASSERT_TRUE(client.send(client_frame(1, boom)));
  EXPECT_TRUE(server.logs.wait_for("Native transport: command failed (conversation refused): " + boom.substr(0, 200) +
                                   "\n"));
  // From here the conversation declines texts, so the next one falls through to the voice session.
  // It travels on the same socket, which shows that the failed command did not close it.
  server.conversation.consume = false;
  ASSERT_TRUE(client.send(client_frame(1, R"({"type":"start_audio"})")));
  EXPECT_TRUE(server.calls.wait_for(R"(voice.command {"type":"start_audio"})"));
  // One command in total means that neither the text the conversation took nor the one it threw on
  // was passed on to the voice session.
  EXPECT_EQ(server.calls.count("voice.command"), 1u);
}

// Bad input on the page socket closes it with the voice kind in the log line, lets the
// conversation and the voice session go, and frees the page's place for a new socket.
TEST_F(PageSocketTest, BadFrameClosesThePageSocketOnly) {
  Client first(server.port);
  open_page(first);
  // The last argument leaves the frame unmasked, which a client frame may not be. Its 640 bytes
  // would otherwise be an ordinary audio packet, and the zero count below shows they were not
  // delivered.
  ASSERT_TRUE(first.send(client_frame(2, std::string(640, 'a'), true, false)));
  EXPECT_TRUE(first.closed_within(std::chrono::seconds(2)));
  EXPECT_TRUE(server.logs.wait_for("Native transport: voice connection closed: Invalid websocket frame\n"));
  EXPECT_TRUE(server.calls.wait_for("conversation.disconnect"));
  EXPECT_TRUE(server.calls.wait_for("voice.closed"));
  EXPECT_EQ(server.calls.count("voice.audio"), 0u);
  Client second(server.port);
  open_page(second);
  ASSERT_TRUE(second.send(client_frame(1, "{}")));
  EXPECT_TRUE(server.calls.wait_for("conversation.receive {}"));
}

// Many small frames in one read must not count against the one-frame ingress cap.
TEST_F(PageSocketTest, BurstOfAudioPacketsIsTakenWhole) {
  Client client(server.port);
  open_page(client);
  std::string burst;
  // Each frame is 648 bytes: 640 of payload, 4 for the header with its 2-byte length, and 4 for
  // the mask. The burst is therefore 129,600 bytes, far more than one frame can hold.
  for (int i = 0; i < 200; ++i) burst += client_frame(2, std::string(640, static_cast<char>(i)));
  ASSERT_GT(burst.size(), 65'550u);
  ASSERT_TRUE(client.send(burst));
  // `wait_for` is met by a first matching line, so the count is polled instead, for 500 rounds of
  // at least 2 ms. The loop gives up quietly; the check after it reports a shortfall.
  for (int i = 0; i < 500 && server.calls.count("voice.audio 640") < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(server.calls.count("voice.audio 640"), 200u);
  EXPECT_FALSE(server.logs.contains("Ingress limit"));
  // A text after the burst shows that the socket is still open and that the parser is still
  // aligned on a frame boundary.
  ASSERT_TRUE(client.send(client_frame(1, "{}")));
  EXPECT_TRUE(server.calls.wait_for("conversation.receive {}"));
}

// Upgrade bytes followed at once by a largest frame and more frames, all in one write.
TEST_F(PageSocketTest, FramesRightBehindTheUpgradeRequest) {
  Client client(server.port);
  std::string bytes = upgrade_request(server.page_target(), server.host(), server.origin());
  // A payload of 65,536 bytes needs the 8-byte length form, so this frame takes 2 + 8 + 4 + 65,536
  // = 65,550 bytes. Whatever the server reads beyond the request head must be kept and parsed as
  // frames.
  bytes += client_frame(2, std::string(65'536, 'a'));
  for (int i = 0; i < 20; ++i) bytes += client_frame(2, std::string(640, 'b'));
  ASSERT_TRUE(client.send(bytes));
  EXPECT_EQ(client.read_head(), switching_protocols());
  for (int i = 0; i < 500 && server.calls.count("voice.audio 640") < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(server.calls.count("voice.audio 65536"), 1u);
  EXPECT_EQ(server.calls.count("voice.audio 640"), 20u);
}

// A page message over the socket's message limit is skipped as it arrives, the page is
// told why, and the socket goes on; only an absurd frame length still ends it.
TEST_F(PageSocketTest, AnOverLongMessageIsRefusedAndTheSocketStays) {
  const std::string refusal =
      R"({"type":"assistant_error","kind":"input","message":"That message is too long: Quorin takes at most 65,536 bytes at once."})";
  struct Row {
    const char* name;
    std::string bytes;
    bool told;  // the page hears the refusal (texts only)
  };
  const std::string ping(10, 'p');
  // Both fragments of the third row fit alone, but together they make 80,000 bytes, so the limit
  // applies to the running total. In the fourth row the ping arrives while a message is being
  // skipped and must not disturb the skipping.
  const Row rows[] = {
      {"one text frame of 70,000 bytes", client_frame(1, std::string(70'000, 't')), true},
      {"one text frame of a megabyte", client_frame(1, std::string(1'048'576, 't')), true},
      {"two fragments that pass the limit together",
       client_frame(1, std::string(40'000, 'a'), false) + client_frame(0, std::string(40'000, 'b')), true},
      {"an over-long fragment, a ping, and the end",
       client_frame(1, std::string(100, 'a'), false) + client_frame(0, std::string(70'000, 'b'), false) +
           client_frame(9, ping) + client_frame(0, "c"),
       true},
      {"a binary frame of 70,000 bytes", client_frame(2, std::string(70'000, 'x')), false},
  };
  Client client(server.port);
  open_page(client);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = server.calls.count("conversation.receive");
    ASSERT_TRUE(client.send(row.bytes));
    // This text marks the end of the row. Frames are handled in order, so once it arrives, a count
    // of exactly one more than before proves that the over-long message was not delivered, not
    // even in part.
    ASSERT_TRUE(client.send(client_frame(1, R"({"type":"after"})")));
    EXPECT_TRUE(server.calls.wait_for(R"(conversation.receive {"type":"after"})"));
    EXPECT_EQ(server.calls.count("conversation.receive"), before + 1);
    std::vector<std::string> texts;
    // Reads until 200 ms pass without a whole frame, so a second refusal for the same message
    // would be collected too and fail the comparison.
    while (const auto frame = client.read_frame(std::chrono::milliseconds(200))) {
      if (frame->opcode == 1) texts.push_back(frame->payload);
      if (frame->opcode == 10) EXPECT_EQ(frame->payload, ping);
    }
    EXPECT_EQ(texts, row.told ? std::vector<std::string>{refusal} : std::vector<std::string>{});
    // Every row ends with the same marker text. Without this the next wait would be met at once by
    // the line left from this row.
    server.calls.clear();
  }
  EXPECT_EQ(server.calls.count("voice.audio"), 0u);
  EXPECT_FALSE(server.logs.contains("connection closed"));

  // Only the first byte, FIN with the text opcode, is kept from a valid frame. The second byte
  // then announces a mask and an 8-byte length.
  std::string absurd = client_frame(1, "x");
  absurd.resize(2);
  absurd[1] = static_cast<char>(0x80 | 127);
  // Writes 2^40 in network byte order as 00 00 01 00 00 00 00 00: the single set bit lands in the
  // byte for shift 40.
  for (int shift = 56; shift >= 0; shift -= 8) absurd += static_cast<char>(((1ull << 40) >> shift) & 0xFF);
  // These four characters serve as the masking key and no payload follows, so the server has to
  // decide from the announced length alone.
  ASSERT_TRUE(client.send(absurd + "mask"));
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(2)));
  EXPECT_TRUE(server.logs.wait_for("Native transport: voice connection closed: Websocket message limit\n"));
}

TEST_F(PageSocketTest, OutgoingNoticesToTheVoiceSession) {
  std::atomic<bool> sent{false};
  server.conversation.on_tick = [&](RecordingConversation& c, double) {
    // `exchange` lets the batch out once at most, however many ticks follow.
    if (sent.exchange(true) || !c.text_sink) return;
    c.text_sink(R"({"type":"tts_audio"})");
    c.text_sink(R"({"type":"playback_stop","keepPlayback":true})");
    c.text_sink(R"({"type":"playback_stop"})");
    c.text_sink(R"({"type":"assistant_abort","keepPlayback":true})");
    // The space after the colon is deliberate input: the type must be recognised in this spelling
    // as well.
    c.text_sink(R"({"type": "tts_audio"})");
    c.binary_sink("pcm");
  };
  Client client(server.port);
  open_page(client);
  // Five texts and one binary frame are due. The binary one is written last, so the log is read
  // only after the whole batch has gone out. Four notices are expected: of the two playback_stop
  // texts one is observed, as a stop, and the binary frame is not observed.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(client.read_frame());
  EXPECT_EQ(server.calls.matching("voice.observe"),
            (std::vector<std::string>{"voice.observe tts_audio keep", "voice.observe playback_stop stop",
                                      "voice.observe assistant_abort keep", "voice.observe tts_audio keep"}));
}

}  // namespace
}  // namespace quorin::testing

namespace quorin::testing {
namespace {

// During a game the page's texts go to the game host only, and the voice commands it
// issues from inside that call run right after it, in issue order.
TEST(PageDuringGame, TextsGoToTheGameHostAndItsCommandsWaitForTheCall) {
  RunningServer server;
  server.game.active_flag = true;
  // The line added at the end marks when the host's call returns. If a command ran straight from
  // `voice_command`, its line would stand before that mark.
  server.game.on_app_event = [&](GameLink& link, std::string_view) {
    link.voice_command("first");
    link.voice_command("second");
    server.calls.add("game.app_event returns");
  };
  server.start();
  Client page(server.port);
  ASSERT_TRUE(page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  ASSERT_EQ(page.read_head(), switching_protocols());
  EXPECT_TRUE(server.calls.wait_for("game.app_opened"));
  ASSERT_TRUE(page.send(client_frame(1, R"({"type":"stop_audio"})")));
  ASSERT_TRUE(server.calls.wait_for("voice.command second"));
  std::vector<std::string> order;
  for (const auto& line : server.calls.lines()) {
    // Keeps just the two kinds of line whose relative order matters, so other calls logged in
    // between cannot upset the comparison.
    if (line.rfind("game.app_event", 0) == 0 || line.rfind("voice.command", 0) == 0) order.push_back(line);
  }
  EXPECT_EQ(order, (std::vector<std::string>{R"(game.app_event {"type":"stop_audio"})", "game.app_event returns",
                                             "voice.command first", "voice.command second"}));
  EXPECT_EQ(server.calls.count("conversation.receive"), 0u);
  ASSERT_TRUE(page.send(client_frame(2, std::string(640, 'a'))));  // Dropped: the game does not want the voice.
  // Sent behind the audio as a marker: when this text reaches the game host, the audio frame has
  // already been dealt with, so a count of zero is final.
  ASSERT_TRUE(page.send(client_frame(1, "{}")));
  EXPECT_TRUE(server.calls.wait_for("game.app_event {}"));
  EXPECT_EQ(server.calls.count("voice.audio"), 0u);
  page.send(client_frame(8, ""));
  EXPECT_TRUE(page.closed_within(std::chrono::seconds(2)));
  EXPECT_TRUE(server.calls.wait_for("game.app_closed"));
}

}  // namespace
}  // namespace quorin::testing

namespace quorin::testing {
namespace {

// Without a conversation the page socket still gets its voice session, greeted with no
// capabilities, and every page text goes to that session.
TEST(PageWithoutConversation, VoiceSessionTakesEveryText) {
  // The first flag leaves out the conversation and the second keeps the game host. The transport
  // gets a null conversation, although the recording object still exists.
  RunningServer server({false, true});
  server.start();
  Client page(server.port);
  ASSERT_TRUE(page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  ASSERT_EQ(page.read_head(), switching_protocols());
  ASSERT_TRUE(server.calls.wait_for("voice.hello"));
  EXPECT_TRUE(server.calls.contains("voice.hello {}"));
  ASSERT_TRUE(page.send(client_frame(1, R"({"type":"text_message"})")));
  EXPECT_TRUE(server.calls.wait_for(R"(voice.command {"type":"text_message"})"));
  // The prefix covers every conversation call, so connecting would be caught here as well as
  // receiving.
  EXPECT_EQ(server.calls.count("conversation."), 0u);
}

}  // namespace
}  // namespace quorin::testing
