// Frames on upgraded connections: the parser's limits and errors, control frames, the
// server's own frames, and that bad input closes only the connection that sent it.
#include "server/peer.h"
#include "tests/server/server_fixture.h"

namespace quorin::testing {
namespace {

// Checks WebSocket framing at two levels: through game sockets on a running server, and directly
// on a `Peer` and its output queue. In the socket tests, `open_game` upgrades a client and returns
// its peer id, hand-built frames go in, and the outcome is read from the bytes that come back and
// from log lines carrying that id. The fixture installs a reply hook before it starts the server,
// so certain texts make the host send, overfill or close. The `Peer` tests need no server and look
// at the queued bytes themselves.
class GameSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text a client sends selects what the host does, which lets a test trigger server-side
    // sends from the client's end. Other texts get no reply and are just logged.
    server.game.on_receive = [](GameLink& link, std::uint64_t id, std::string_view text) {
      if (text == "big") link.send_game(id, std::string(65'535, 'x'));
      if (text == "huge") {
        try {
          link.send_game(id, std::string(65'536, 'x'));
        } catch (const std::length_error& error) {
          // The exception is caught inside the hook and its message sent back as an ordinary text,
          // so the client can read which limit was hit and the connection lives on.
          link.send_game(id, error.what());
        }
      }
      if (text == "twice") {
        link.close_game(id);
        // The second call finds the peer already closing and must be harmless.
        link.close_game(id);
      }
      if (text == "nobody") link.send_game(999, "lost");
    };
    server.start();
  }

  // The game socket stays usable: one more text goes through.
  void expect_alive(Client& client, std::uint64_t id) {
    // A logged text is followed by its length in bytes, here 10. The id in the line ties it to
    // this client, so traffic of another socket cannot satisfy the wait.
    const std::string line = "game.receive " + std::to_string(id) + " still here (10)";
    ASSERT_TRUE(client.send(client_frame(1, "still here")));
    EXPECT_TRUE(server.calls.wait_for(line)) << line;
  }

  RunningServer server;
};

TEST_F(GameSocketTest, BadInputClosesOnlyThatConnectionWithItsLogLine) {
  Client bystander(server.port);
  const std::uint64_t bystander_id = open_game(server, bystander);
  // The last argument forces a longer length form than needed: 100 fits in the length byte itself,
  // and 200 fits in the 2-byte form. A length must use the shortest form that holds it.
  std::string noncanonical_16 = client_frame(1, std::string(100, 'a'), true, true, 2);
  std::string noncanonical_64 = client_frame(1, std::string(200, 'a'), true, true, 8);
  std::string reserved = client_frame(1, "abc");
  // Sets the first reserved bit, turning 0x81 into 0xC1. No extension is agreed in the upgrade, so
  // the bit has no meaning here.
  reserved[0] = static_cast<char>(reserved[0] | 0x40);
  struct Row {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The limits are probed one byte past the edge: 65,537 bytes in one frame, 30,000 + 30,000 +
  // 5,537 = 65,537 over three fragments, and 126 bytes in a ping, where control frames may hold
  // 125. Unlike the page socket, which skips an over-long message, a game socket is closed for it.
  const Row rows[] = {
      {"garbage bytes", "GET / HTTP/1.1\r\n\r\n", "Invalid websocket frame"},
      {"unmasked frame", client_frame(1, "hello", true, false), "Invalid websocket frame"},
      {"reserved bit", reserved, "Invalid websocket frame"},
      {"65,537 bytes in the 8-byte form", client_frame(2, std::string(65'537, 'a')), "Websocket message limit"},
      {"100 bytes in the 2-byte form", noncanonical_16, "Noncanonical length"},
      {"200 bytes in the 8-byte form", noncanonical_64, "Noncanonical length"},
      {"ping of 126 bytes", client_frame(9, std::string(126, 'p')), "Websocket message limit"},
      {"ping without FIN", client_frame(9, "p", false), "Websocket message limit"},
      {"continuation without message", client_frame(0, "abc"), "Invalid continuation"},
      {"text inside a fragmented message", client_frame(1, "a", false) + client_frame(1, "b"), "Invalid continuation"},
      {"fragments over 65,536 bytes",
       client_frame(1, std::string(30'000, 'a'), false) + client_frame(0, std::string(30'000, 'b'), false) +
           client_frame(0, std::string(5'537, 'c')),
       "Fragment limit"},
      {"opcode 3", client_frame(3, "abc"), "Unknown websocket opcode"},
      {"opcode 11", client_frame(11, "abc"), "Unknown websocket opcode"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Several rows expect the same log line, so the line of an earlier row would otherwise satisfy
    // this one. The call log can stay, as its lines carry the id of the row's own connection.
    server.logs.clear();
    Client client(server.port);
    const std::uint64_t id = open_game(server, client);
    ASSERT_TRUE(client.send(row.bytes));
    EXPECT_TRUE(client.closed_within(std::chrono::seconds(5)));
    EXPECT_TRUE(server.logs.wait_for(std::string("Native transport: game connection closed: ") + row.error + "\n"));
    EXPECT_TRUE(server.calls.wait_for("game.close " + std::to_string(id)));
    // The space after the id stops id 1 from also counting lines of id 12. Zero means that no part
    // of a broken message reached the host, including fragments that were fine by themselves.
    EXPECT_EQ(server.calls.count("game.receive " + std::to_string(id) + " "), 0u);
    expect_alive(bystander, bystander_id);
  }
  {
    SCOPED_TRACE("half frame, then the page hangs up");
    Client client(server.port);
    const std::uint64_t id = open_game(server, client);
    // The full frame is 1,008 bytes, 8 of header and mask and 1,000 of payload. The first 500
    // bytes bring a complete header but just 492 bytes of payload.
    ASSERT_TRUE(client.send(client_frame(1, std::string(1'000, 'h')).substr(0, 500)));
    // Gives the server time to read the half frame before the hang-up, so that it holds an
    // unfinished message when the connection ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::shutdown(client.fd(), SHUT_RDWR);
    EXPECT_TRUE(server.calls.wait_for("game.close " + std::to_string(id)));
    EXPECT_EQ(server.calls.count("game.receive " + std::to_string(id) + " "), 0u);
    expect_alive(bystander, bystander_id);
  }
  // This flag is set when the server's run loop returns or throws, so it shows that the loop
  // survived every bad connection above.
  EXPECT_FALSE(server.ended);
}

TEST_F(GameSocketTest, MessagesAtTheirLimits) {
  Client client(server.port);
  const std::uint64_t id = open_game(server, client);
  const std::string who = "game.receive " + std::to_string(id) + " ";
  ASSERT_TRUE(client.send(client_frame(1, "hello")));
  EXPECT_TRUE(server.calls.wait_for(who + "hello (5)"));

  // 65,536 bytes is the largest message accepted, and the first size that needs the 8-byte length
  // form.
  ASSERT_TRUE(client.send(client_frame(1, std::string(65'536, 'z'), true, true, 8)));
  // The log keeps the first 64 characters of a long text and then its full length in bytes.
  EXPECT_TRUE(server.calls.wait_for(who + std::string(64, 'z') + " (65536)"));

  // Three fragments of 30,000, 30,000 and 5,536 bytes with a ping between them.
  const std::string ping(125, 'q');
  // The fragments add up to exactly 65,536 bytes. A control frame may stand between fragments, and
  // this ping has the largest payload allowed, 125 bytes; it must be answered without ending or
  // altering the message around it.
  ASSERT_TRUE(client.send(client_frame(1, std::string(30'000, 'a'), false) + client_frame(9, ping) +
                          client_frame(0, std::string(30'000, 'b'), false) + client_frame(0, std::string(5'536, 'c'))));
  const auto pong = client.read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_TRUE(pong->fin);
  EXPECT_EQ(pong->payload, ping);
  EXPECT_TRUE(server.calls.wait_for(who + std::string(64, 'a') + " (65536)"));

  // A pong nobody asked for is legal. It carries no message, yet the host is still told that the
  // client was heard.
  ASSERT_TRUE(client.send(client_frame(10, "")));
  EXPECT_TRUE(server.calls.wait_for("game.heard " + std::to_string(id)));

  // Sending has a lower limit than receiving: 65,535 bytes, the most the 2-byte length form can
  // express, still go out whole, and one byte more is refused.
  ASSERT_TRUE(client.send(client_frame(1, "big")));
  const auto big = client.read_frame();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->payload.size(), 65'535u);
  ASSERT_TRUE(client.send(client_frame(1, "huge")));
  const auto refused = client.read_frame();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload, "Preview event limit");

  ASSERT_TRUE(client.send(client_frame(1, "nobody")));
  ASSERT_TRUE(client.send(client_frame(1, "twice")));
  // An empty close frame is 0x88, FIN with opcode 8, and a zero length. As these are the next
  // bytes on the socket, the text sent to id 999 did not come to this client.
  EXPECT_EQ(client.read_exact(2), std::string("\x88\x00", 2));
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(5)));
  EXPECT_EQ(server.calls.count("game.close"), 0u);  // The host closed it itself.
}

TEST_F(GameSocketTest, CloseFrameIsAnsweredAndLaterBytesIgnored) {
  Client client(server.port);
  const std::uint64_t id = open_game(server, client);
  // Both frames go out in one send, so the text can already be waiting in the server's input when
  // the close frame is handled.
  ASSERT_TRUE(client.send(client_frame(8, "") + client_frame(1, "after close")));
  EXPECT_EQ(client.read_exact(2), std::string("\x88\x00", 2));
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(5)));
  EXPECT_TRUE(server.calls.wait_for("game.close " + std::to_string(id)));
  // The close frame and the hang-up after it must be reported to the host as one close, not two.
  EXPECT_EQ(server.calls.count("game.close"), 1u);
  EXPECT_EQ(server.calls.count("game.receive"), 0u);
}

// Text messages must be UTF-8 as a whole (RFC 6455, 8.1): a bad one fails the
// connection with 1007; a character split only at a fragment edge is fine.
TEST_F(GameSocketTest, TextMessagesMustBeUtf8) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string delivered;  // empty: the connection closes with 1007
  };
  // The number in brackets counts bytes, not characters: "café" is 5, and a four-byte character
  // with "!" is 5 too. Among the bad rows, C0 AF is a slash stretched to two bytes, ED A0 80 is
  // U+D800, F4 90 80 80 is U+110000, and in C3 28 the second byte is not a continuation byte. An
  // empty last fragment still ends the message, so a character left open by then is an error.
  const Row rows[] = {
      {"accented text", client_frame(1, "caf\xC3\xA9"), "caf\xC3\xA9 (5)"},
      {"character split at a fragment edge", client_frame(1, "caf\xC3", false) + client_frame(0, "\xA9"),
       "caf\xC3\xA9 (5)"},
      {"four bytes over three fragments",
       client_frame(1, "\xF0\x9F", false) + client_frame(0, "\x98", false) + client_frame(0, "\x80!"),
       "\xF0\x9F\x98\x80! (5)"},
      {"binary is not checked", client_frame(2, "\xFF\xFE") + client_frame(1, "after"), "after (5)"},
      {"byte that is never UTF-8", client_frame(1, "a\xFFb"), ""},
      {"overlong slash", client_frame(1, "\xC0\xAF"), ""},
      {"encoded surrogate", client_frame(1, "\xED\xA0\x80"), ""},
      {"above U+10FFFF", client_frame(1, "\xF4\x90\x80\x80"), ""},
      {"message ends inside a character", client_frame(1, "caf\xC3", false) + client_frame(0, ""), ""},
      {"bad byte in a later fragment", client_frame(1, "ok ", false) + client_frame(0, "\xC3\x28"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(server.port);
    const std::uint64_t id = open_game(server, client);
    ASSERT_TRUE(client.send(row.bytes));
    if (!row.delivered.empty()) {
      EXPECT_TRUE(server.calls.wait_for("game.receive " + std::to_string(id) + " " + row.delivered));
      expect_alive(client, id);
      continue;
    }
    const auto close = client.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8);
    // The code is sent high byte first: 0x03EF is 3 × 256 + 239 = 1007, and no reason follows it.
    EXPECT_EQ(close->payload, std::string("\x03\xEF", 2));  // 1007
    EXPECT_TRUE(client.closed_within(std::chrono::seconds(5)));
    EXPECT_TRUE(server.calls.wait_for("game.close " + std::to_string(id)));
    EXPECT_EQ(server.calls.count("game.receive " + std::to_string(id) + " "), 0u);
  }
}

// A close frame is checked before it is echoed: its length, its code and the
// UTF-8 of its reason (RFC 6455, 5.5.1 and 7.4).
TEST_F(GameSocketTest, CloseFramesAreCheckedAndEchoed) {
  // Builds the two bytes of a close code, high byte first, so 1000 becomes 03 E8. The braces make
  // a string of exactly two characters, which keeps the zero bytes of code 0.
  const auto code = [](unsigned value) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
  };
  struct Row {
    const char* name;
    std::string payload;
    std::string answer;
  };
  // A valid code comes back without its reason, and an empty close gets an empty answer. A single
  // byte cannot hold a code, so it counts as a protocol error, 1002, like the codes that may not
  // be sent. A good code with a reason that is not UTF-8 gets 1007 instead.
  const Row rows[] = {
      {"empty", "", ""},
      {"normal", code(1000), code(1000)},
      {"normal with a reason", code(1000) + "bye \xC3\xA9", code(1000)},
      {"going away", code(1001), code(1001)},
      {"try again later", code(1013), code(1013)},
      {"registered range", code(3000), code(3000)},
      {"private range top", code(4999), code(4999)},
      {"one byte", "\x03", code(1002)},
      {"below 1000", code(999), code(1002)},
      {"zero", code(0), code(1002)},
      {"reserved 1004", code(1004), code(1002)},
      {"no status 1005", code(1005), code(1002)},
      {"abnormal 1006", code(1006), code(1002)},
      {"TLS 1015", code(1015), code(1002)},
      {"unassigned 1016", code(1016), code(1002)},
      {"unassigned 2999", code(2999), code(1002)},
      {"5000 and up", code(5000), code(1002)},
      {"largest code", code(65535), code(1002)},
      {"reason not UTF-8", code(1000) + "\xFF", code(1007)},
      {"reason overlong", code(1000) + "\xC0\xBC", code(1007)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(server.port);
    const std::uint64_t id = open_game(server, client);
    ASSERT_TRUE(client.send(client_frame(8, row.payload) + client_frame(1, "after close")));
    const auto close = client.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8);
    EXPECT_EQ(close->payload, row.answer);
    EXPECT_TRUE(client.closed_within(std::chrono::seconds(5)));
    EXPECT_TRUE(server.calls.wait_for("game.close " + std::to_string(id)));
    EXPECT_EQ(server.calls.count("game.receive " + std::to_string(id) + " "), 0u);
  }
}

TEST(ServerFrames, LengthFormsAndTheEventLimit) {
  struct Row {
    const char* name;
    std::size_t size;
    std::string header;
  };
  // 0x81 is FIN with the text opcode; the next byte is the length itself up to 125, or 0x7e
  // followed by two length bytes. The explicit sizes are needed because 126 is written as 00 7e,
  // and a plain literal would end at the zero.
  const Row rows[] = {
      {"125 bytes in the length byte", 125, std::string("\x81\x7d", 2)},
      {"126 bytes in the 2-byte form", 126, std::string("\x81\x7e\x00\x7e", 4)},
      {"65,535 bytes in the 2-byte form", 65'535, std::string("\x81\x7e\xff\xff", 4)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    peer.send_frame(1, std::string(row.size, 'x'));
    EXPECT_EQ(peer.output.substr(0, row.header.size()), row.header);
    // Nothing but header and payload may be there: 126 bytes of text give 130 in all. A mask would
    // add four more, and server frames carry none.
    EXPECT_EQ(peer.output.size(), row.header.size() + row.size);
  }
  Peer peer;
  // The inner handler checks the message and throws again, so that the outer macro can still check
  // the exception's type.
  EXPECT_THROW(
      try { peer.send_frame(1, std::string(65'536, 'x')); } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Preview event limit");
        throw;
      },
      std::length_error);
  // The size is checked before anything is written, so a refused frame leaves no stray header in
  // the queue.
  EXPECT_TRUE(peer.output.empty());
}

TEST(OutputQueue, OneMebibyteEdge) {
  Peer peer;
  peer.queue(std::string(1'000'000, 'a'));
  // 1,000,000 + 48,576 = 1,048,576 bytes, so a queue filled exactly to the limit is accepted; the
  // second peer goes one byte over.
  peer.queue(std::string(48'576, 'b'));
  EXPECT_EQ(peer.unsent(), 1'048'576u);
  Peer over;
  over.queue(std::string(1'000'000, 'a'));
  const std::string before = over.output;
  try {
    over.queue(std::string(48'577, 'b'));
    // Without this line the test would pass silently if the call did not throw.
    ADD_FAILURE() << "queued past the limit";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Slow preview consumer");
  }
  EXPECT_EQ(over.output, before);
}

TEST(OutputQueue, FrameIsQueuedWholeOrNotAtAll) {
  Peer peer;
  // Leaves room for exactly 100 bytes. A frame of 2 + 99 bytes misses by one although its header
  // alone would fit; a header queued without its payload would make the client misread everything
  // after it.
  peer.queue(std::string(Peer::kOutputLimit - 100, 'a'));
  EXPECT_THROW(peer.send_frame(2, std::string(99, 'b')), std::runtime_error);  // 2 + 99 bytes
  EXPECT_EQ(peer.unsent(), Peer::kOutputLimit - 100);
  peer.send_frame(2, std::string(98, 'b'));  // 2 + 98 bytes fill the limit exactly
  EXPECT_EQ(peer.unsent(), Peer::kOutputLimit);
}

TEST(OutputQueue, SentBytesAreCompactedBeforeMore) {
  Peer peer;
  peer.queue("abcdef");
  // Stands for four bytes already written to the socket, leaving "ef" to go. The next `queue`
  // drops the sent part and resets the offset with it; an offset left at 4 would skip the four
  // bytes that still have to be sent.
  peer.sent = 4;
  peer.queue("gh");
  EXPECT_EQ(peer.output, "efgh");
  EXPECT_EQ(peer.sent, 0u);
}

}  // namespace
}  // namespace quorin::testing
