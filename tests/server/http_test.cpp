// HTTP answers of the loopback server, checked byte for byte over a raw socket.
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>

#include "server/transport_state.h"
#include "tests/server/server_fixture.h"

namespace quorin::testing {
namespace {

// Sends raw requests to a running server and compares whole answers, so a changed header or body
// byte fails a row. A fixture fills a folder with files and links, sets a canned conversation
// reply and starts the server; the tests then open one connection per request and look at the
// answer, the recorded calls or the log. Beyond plain answers, the tests cover size limits at
// their edges, requests arriving in pieces, and refusals sent to clients that keep writing. The
// last test drives the connection state directly over a socket pair, without a running server.
std::string static_answer(std::string_view type, std::string_view body) { return answer(200, "OK", type, body); }

// Each test gets its own server, folder and call record, so counts of calls start from zero and a
// changed reply does not carry over.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.write("index.html", "<p>jar</p>");
    server.write("sub/index.html", "<p>sub</p>");
    server.write("app.js", "let a = 1;");
    // The upper-case ending is deliberate: the type is looked up by exact extension, so this file
    // is served as plain bytes, unlike a .jpg.
    server.write("photo.JPG", "jpg");
    server.write("photo.jpeg", "jpeg");
    server.write("model.glb", "glb");
    server.write("my file.txt", "spaced");
    server.write("caf\xC3\xA9.txt", "accented");
    // This file exists, and still the row asking for 100%25.txt, which decodes to its name,
    // expects Not found.
    server.write("100%.txt", "percent");
    // Lies outside the served root, where the dot-dot, absolute path and link rows try to reach
    // it. Since the file is real, Not found shows that the path was refused and not merely that
    // nothing was there.
    server.root_dir->write("secret.txt", "secret");
    // One link leaves the root and must be refused; the other points to a file within it and must
    // be served.
    std::filesystem::create_symlink(server.root_dir->path() / "secret.txt", server.root / "leak.txt");
    std::filesystem::create_symlink(server.root / "app.js", server.root / "alias.js");
    // Every request that reaches the conversation gets this 201, so an answer with id 5 proves
    // that it was passed on.
    server.conversation.reply = {201, "application/json", R"({"id":5})", {}, {}};
    server.start();
  }

  // Uses EXPECT because ASSERT returns without a value and can't be used in a function that
  // returns a string.
  std::string ask(const std::string& request) {
    Client client(server.port);
    EXPECT_TRUE(client.send(request));
    return client.response();
  }

  RunningServer server;
};

TEST_F(HttpTest, AnswersByteForByte) {
  // Read after the server has started, since host and origin contain its port.
  const std::string h = server.host();
  const std::string o = server.origin();
  const std::string invalid = answer(400, "Error", "text/plain", "Invalid request");
  const std::string not_found = answer(404, "Error", "text/plain", "Not found");
  const std::string forbidden_images =
      answer(403, "Error", "application/json", R"({"error":"Local images require a same-origin request."})");
  // Holds the request as std::string so that it can carry NUL bytes, which a C string would end
  // at.
  struct Row {
    const char* name;
    std::string request;
    std::string expected;
  };
  // Targets with a NUL are built with an explicit length: "/app.js", the NUL and ".png" are 7 + 1
  // + 4 = 12 bytes. Without the 12 the string would stop at "/app.js" and the row would ask for an
  // ordinary file.
  const Row rows[] = {
      {"root serves index", get("/", h), static_answer("text/html", "<p>jar</p>")},
      {"folder serves its index", get("/sub/", h), static_answer("text/html", "<p>sub</p>")},
      {"query is dropped", get("/app.js?v=3", h), static_answer("text/javascript", "let a = 1;")},
      {"upper-case extension", get("/photo.JPG", h), static_answer("application/octet-stream", "jpg")},
      {"jpeg is not in the table", get("/photo.jpeg", h), static_answer("application/octet-stream", "jpeg")},
      {"glb", get("/model.glb", h), static_answer("model/gltf-binary", "glb")},
      {"link inside the root", get("/alias.js", h), static_answer("text/javascript", "let a = 1;")},
      {"content length 0 is fine", get("/app.js", h, "Content-Length: 0\r\n"), static_answer("text/javascript", "let a = 1;")},
      {"empty content length counts as 0", get("/app.js", h, "Content-Length:\r\n"), static_answer("text/javascript", "let a = 1;")},
      {"health with conversation", get("/health", h),
       answer(200, "OK", "application/json", R"({"ok":true,"native":true,"brain":true,"tts":true,"asr":true})")},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: " + h + "\r\n\r\n", invalid},
      {"missing Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", invalid},
      {"localhost Host", get("/", "localhost:" + std::to_string(server.port)), invalid},
      {"any Transfer-Encoding", get("/", h, "Transfer-Encoding: identity\r\n"), invalid},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: " + h + "\r\n\r\n", invalid},
      {"POST of a static file", "POST /app.js HTTP/1.1\r\nHost: " + h + "\r\n\r\n", invalid},
      {"body on a static GET", get("/app.js", h, "Content-Length: 1\r\n") + "x", invalid},
      {"letter in content length", get("/app.js", h, "Content-Length: 1a\r\n"), invalid},
      {"body on the game API", "POST /api/game HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 2\r\n\r\n{}", invalid},
      {"dot-dot out of the root", get("/../secret.txt", h), not_found},
      {"deep dot-dot", get("/sub/../../secret.txt", h), not_found},
      {"encoded dot-dot", get("/%2e%2e/secret.txt", h), not_found},
      // Percent escapes are decoded once, then the decoded path is checked.
      {"encoded letter", get("/app%2Ejs", h), static_answer("text/javascript", "let a = 1;")},
      {"encoded space", get("/my%20file.txt", h), static_answer("application/octet-stream", "spaced")},
      {"encoded non-ASCII name", get("/caf%C3%A9.txt", h), static_answer("application/octet-stream", "accented")},
      {"decoded once only", get("/100%2525.txt", h), not_found},
      {"encoded percent is a percent", get("/100%25.txt", h), not_found},
      {"encoded backslash", get("/sub%5Cindex.html", h), not_found},
      {"encoded slash dot-dot", get("/sub%2F..%2F..%2Fsecret.txt", h), not_found},
      {"escape without two digits", get("/app%2", h), invalid},
      {"escape with a letter", get("/app%zz.js", h), invalid},
      {"encoded NUL", get("/app.js%00.png", h), invalid},
      {"NUL in the target", get(std::string("/app.js\0.png", 12), h), invalid},
      {"NUL in an API target", get(std::string("/api/game\0x", 11), h, "Origin: " + o + "\r\n"), invalid},
      {"backslash", get("/sub\\index.html", h), not_found},
      {"absolute path after the slash", get("/" + (server.root_dir->path() / "secret.txt").string(), h), not_found},
      {"symlink out of the root", get("/leak.txt", h), not_found},
      {"folder without slash", get("/sub", h), not_found},
      {"missing file", get("/nothing.html", h), not_found},
      {"relative target", get("app.js", h), not_found},
      {"picture write without Origin", "POST /api/images HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 0\r\n\r\n",
       forbidden_images},
      {"picture write from another origin",
       "DELETE /api/images/5 HTTP/1.1\r\nHost: " + h + "\r\nOrigin: http://localhost:" + std::to_string(server.port) +
           "\r\n\r\n",
       forbidden_images},
      {"picture read without Origin", get("/api/images", h), forbidden_images},
      {"picture read from another origin", get("/api/images/5", h, "Origin: http://evil.test\r\n"), forbidden_images},
      {"picture write from the page",
       "POST /api/images HTTP/1.1\r\nHost: " + h + "\r\nOrigin: " + o +
           "\r\nContent-Type: image/png\r\nContent-Length: 4\r\n\r\nabcd",
       answer(201, "Created", "application/json", R"({"id":5})")},
      {"picture read from the page", get("/api/images/5?x=1", h, "Origin: " + o + "\r\n"),
       answer(201, "Created", "application/json", R"({"id":5})")},
      {"picture load marked same-origin", get("/api/images/5", h, "Sec-Fetch-Site: same-origin\r\n"),
       answer(201, "Created", "application/json", R"({"id":5})")},
      {"game API", get("/api/game?x=1", h, "Origin: " + o + "\r\n"),
       answer(200, "OK", "application/json", R"({"game":"none"})")},
      // The absolute form is taken when it names this server, whatever the Host says.
      {"absolute form of health", get("http://" + h + "/health", h),
       answer(200, "OK", "application/json", R"({"ok":true,"native":true,"brain":true,"tts":true,"asr":true})")},
      {"absolute form, scheme in capitals, stale Host", get("HTTP://" + h + "/app.js?v=1", "elsewhere.test"),
       static_answer("text/javascript", "let a = 1;")},
      {"absolute form without a path", get("http://" + h, h), static_answer("text/html", "<p>jar</p>")},
      {"absolute form with only a query", get("http://" + h + "?x", h), static_answer("text/html", "<p>jar</p>")},
      {"absolute form keeps the path rules", get("http://" + h + "/../secret.txt", h), not_found},
      {"absolute form reaches the game API", get("http://" + h + "/api/game?y=2", h, "Origin: " + o + "\r\n"),
       answer(200, "OK", "application/json", R"({"game":"none"})")},
      {"absolute form of another host", get("http://localhost:" + std::to_string(server.port) + "/health", h), invalid},
      {"absolute form of another port", get("http://127.0.0.1:1/health", h), invalid},
      {"absolute form with user information", get("http://x@" + h + "/health", h), invalid},
      {"absolute form of another scheme", get("https://" + h + "/health", h), invalid},
      {"absolute form still needs a Host", "GET http://" + h + "/health HTTP/1.1\r\n\r\n", invalid},
      // Broken header blocks are answered, not dropped in silence.
      {"Host twice", "GET / HTTP/1.1\r\nHost: " + h + "\r\nhost: " + h + "\r\n\r\n", invalid},
      {"Host twice with different values", "GET / HTTP/1.1\r\nHost: " + h + "\r\nHost: evil.test\r\n\r\n", invalid},
      {"line without colon", "GET / HTTP/1.1\r\nHost: " + h + "\r\nbroken\r\n\r\n", invalid},
      {"empty header line", "GET / HTTP/1.1\r\nHost: " + h + "\n\nX: y\r\n\r\n", invalid},
      {"obsolete line fold", "GET / HTTP/1.1\r\nHost: " + h + "\r\nX-Note: a\r\n b\r\n\r\n", invalid},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: " + h + "\r\nX-Note: a\r\n\tb: c\r\n\r\n", invalid},
  };
  // All rows share one server and only expectations are used, so a failing row is reported by name
  // and the rest still run.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ask(row.request), row.expected);
  }
  // The query is handed on with its question mark, apart from the path, followed by the origin.
  EXPECT_TRUE(server.calls.contains("game.http GET /api/game ?x=1 " + o));
  // This one came in as an absolute URL; the game sees the same plain path as for the ordinary
  // form.
  EXPECT_TRUE(server.calls.contains("game.http GET /api/game ?y=2 " + o));
  EXPECT_TRUE(server.calls.contains("conversation.http GET /api/images/5 [] 0"));
  EXPECT_TRUE(server.calls.contains("conversation.http POST /api/images [image/png] 4"));
  // Exactly three picture rows are allowed: the write and the read from the page, and the load
  // marked same-origin. A fourth call would mean that a refused request got through.
  EXPECT_EQ(server.calls.count("conversation.http"), 3u);
}

// Unlike the bad requests that get a 400, these end with a closed connection and no byte of
// answer; the reason shows only in the log.
TEST_F(HttpTest, MalformedRequestsCloseWithoutAnswer) {
  const std::string h = server.host();
  // One byte over the limit of 16,384, with no blank line that would end the headers.
  std::string no_terminator(16'385, 'a');
  std::string long_block = "GET / HTTP/1.1\r\nHost: " + h + "\r\nX-Pad: ";
  // Pads the headers to 16,385 bytes before the blank line, so this block is complete and still
  // one byte too long.
  long_block += std::string(16'385 - long_block.size(), 'p') + "\r\n\r\n";
  struct Row {
    const char* name;
    std::string request;
    const char* log;
  };
  const Row rows[] = {
      {"16,385 bytes without terminator", no_terminator, "HTTP header limit"},
      {"16,385-byte header block", long_block, "HTTP header limit"},
      {"other header twice", "GET / HTTP/1.1\r\nHost: " + h + "\r\nAccept: a\r\naccept: b\r\n\r\n",
       "Duplicate header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, because two rows expect the same text and the second could otherwise
    // match the first one's line.
    server.logs.clear();
    EXPECT_EQ(ask(row.request), "");
    // Waits for the line instead of checking at once, since the client may see the close before
    // the log is written.
    EXPECT_TRUE(server.logs.wait_for(std::string("Native transport: http connection closed: ") + row.log + "\n"));
  }
}

// The limit counts the header block without the four bytes that end it.
TEST_F(HttpTest, HeaderBlockOfExactlyTheLimitIsParsedEvenWhenItsEndArrivesLate) {
  std::string block = "GET /app.js HTTP/1.1\r\nHost: " + server.host() + "\r\nX-Pad: ";
  // The padding takes up whatever the request line and Host leave, so the size stays 16,384 for
  // any port length.
  block += std::string(16'384 - block.size(), 'p');
  ASSERT_EQ(block.size(), 16'384u);
  Client client(server.port);
  // Sends only half of the terminator. The server now holds 16,386 bytes and no end of headers,
  // which must not yet count as over the limit.
  ASSERT_TRUE(client.send(block + "\r\n"));
  // Gives the server time to read the first part by itself; sent together, both parts could arrive
  // in one read and the late end would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client.send("\r\n"));
  EXPECT_EQ(client.response(), static_answer("text/javascript", "let a = 1;"));
}

TEST_F(HttpTest, BodyLimitEdges) {
  // Ends at the length's name so that each case can append its own number.
  const std::string head = "POST /api/images HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: " + server.origin() +
                           "\r\nContent-Length: ";
  {
    SCOPED_TRACE("8,388,608 bytes reach the conversation, sent in pieces");
    Client client(server.port);
    ASSERT_TRUE(client.send(head + "8388608\r\n\r\n"));
    const std::string body(8'388'608, 'b');
    // Eight pieces of 1,000,000 bytes and a last one of 388,608; substr cuts the final piece to
    // what is left.
    for (std::size_t at = 0; at < body.size(); at += 1'000'000) {
      ASSERT_TRUE(client.send(std::string_view(body).substr(at, 1'000'000)));
    }
    EXPECT_EQ(client.response(), answer(201, "Created", "application/json", R"({"id":5})"));
    // The recorded size shows that the whole body arrived and not just its first pieces.
    EXPECT_TRUE(server.calls.contains("conversation.http POST /api/images [] 8388608"));
  }
  {
    SCOPED_TRACE("8,388,609 is refused before the body");
    // No body byte is sent, so an answer can come only if the declared length alone decides.
    EXPECT_EQ(ask(head + "8388609\r\n\r\n"),
              answer(400, "Error", "text/plain", "Image is too large (8 MB maximum)."));
  }
  {
    SCOPED_TRACE("largest header block with the largest body");
    std::string block = head + "8388608\r\nX-Pad: ";
    // Both limits are reached at once: 16,384 bytes of headers, 4 to end them and 8,388,608 of
    // body, 8,404,996 in all. A shared cap that left out the headers or their end would refuse
    // this request.
    block += std::string(16'384 - block.size(), 'p');
    Client client(server.port);
    ASSERT_TRUE(client.send(block + "\r\n\r\n"));
    ASSERT_TRUE(client.send(std::string(8'388'608, 'b')));
    EXPECT_EQ(client.response(), answer(201, "Created", "application/json", R"({"id":5})"));
  }
}

// How a client of a refused request ends: what it received, whether it could send all
// it meant to, and whether the server closed without a reset.
struct Ending {
  // Kept even when the connection later breaks, so a partial answer can be told from none.
  std::string received;
  // Starts true and is overwritten by the send results; a client cut off while writing leaves it
  // false.
  bool sent_all = true;
  // Stays false until the final read has seen an orderly end.
  bool clean = false;
};

// When a client sends the bytes after its request's head: in the same write, in a
// write of its own right behind it, or once the whole answer has arrived, in pieces.
enum class Rest { kWithHead, kBehindHead, kAfterAnswer };

// Sends head and rest_size bytes after it as `when` says, then ends its side and reads
// to the end.
Ending refused_request(int port, const std::string& head, std::size_t rest_size, Rest when,
                       std::size_t answer_size) {
  Ending ending;
  Client client(port);
  // Five seconds for each send and receive, so a server that neither reads nor closes fails the
  // test instead of hanging it.
  const timeval limit{5, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string rest(rest_size, 'r');
  // Reads until the given number of bytes has been collected. It returns 1 when that is reached, 0
  // when the server has ended its side, and a negative value on an error or timeout. The cast on
  // the last return keeps both return types equal, as the lambda's deduced type requires.
  auto receive = [&](std::size_t until) {
    char block[65'536];
    while (ending.received.size() < until) {
      const ssize_t n = ::recv(client.fd(), block, sizeof block, 0);
      if (n <= 0) return n;
      ending.received.append(block, static_cast<std::size_t>(n));
    }
    return static_cast<ssize_t>(1);
  };
  switch (when) {
    case Rest::kWithHead:
      ending.sent_all = client.send(head + rest);
      break;
    case Rest::kBehindHead:
      // A failed first send skips the second, so sent_all is true only when both went through.
      ending.sent_all = client.send(head) && client.send(rest);
      break;
    case Rest::kAfterAnswer:
      ending.sent_all = client.send(head);
      // Waits for exactly the expected answer's size before going on, so that the bytes below
      // reach a server that has already answered.
      receive(answer_size);
      // Spreads the bytes over time, so that they keep arriving after the answer: 400,000 bytes
      // make 25 pieces, the last one 6,784 long. The loop stops at the first send that fails.
      for (std::size_t at = 0; ending.sent_all && at < rest.size(); at += 16'384) {
        ending.sent_all = client.send(std::string_view(rest).substr(at, 16'384));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      break;
  }
  ::shutdown(client.fd(), SHUT_WR);
  // The bound can't be reached, so this ends only with the server's close, an error or the
  // timeout.
  const ssize_t last = receive(std::string::npos);
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
  // Both parts are needed: a read of 0 shows an orderly end, and SO_ERROR reports an error that is
  // still pending on the socket.
  ending.clean = last == 0 && error == 0;
  return ending;
}

// A request refused before its body (or the bytes after its head) is read is answered,
// and the rest is taken in and dropped, so that no reset destroys the answer: neither
// for a client that writes everything before it reads, nor for one that reads the
// answer first and then goes on sending.
TEST_F(HttpTest, RefusalsReachClientsThatKeepSending) {
  const std::string h = server.host();
  const std::string o = server.origin();
  const std::string invalid = answer(400, "Error", "text/plain", "Invalid request");
  const std::string too_large = answer(400, "Error", "text/plain", "Image is too large (8 MB maximum).");
  const std::string forbidden = answer(403, "Error", "text/plain", "Forbidden");
  // Each row pairs a head that is refused with the number of bytes sent after it and the moment
  // they are sent.
  struct Row {
    const char* name;
    std::string head;
    std::size_t rest;
    Rest when;
    std::string expected;
  };
  // Ten bytes are declared and sent, so here the body is complete and the refusal is for having
  // one at all.
  const std::string short_get = get("/app.js", h, "Content-Length: 10\r\n");
  const std::string body_get = get("/app.js", h, "Content-Length: 400000\r\n");
  const Row rows[] = {
      {"a GET with a short body right behind its head", short_get, 10, Rest::kBehindHead, invalid},
      {"a GET with a body, written at once", body_get, 400'000, Rest::kWithHead, invalid},
      {"a GET with a body, sent after the answer", body_get, 400'000, Rest::kAfterAnswer, invalid},
      {"a picture over the limit, sent after the answer",
       "POST /api/images HTTP/1.1\r\nHost: " + h + "\r\nOrigin: " + o + "\r\nContent-Length: 9000000\r\n\r\n",
       1'000'000, Rest::kAfterAnswer, too_large},
      {"a page socket with a wrong token and frames behind it",
       upgrade_request("/ws/quorin?token=" + std::string(48, '0'), h, o), 200'000, Rest::kWithHead, forbidden},
  };
  // A reset loses an answer only now and then, so each row is tried on many connections.
  constexpr int kConnections = 25;
  // Five rows on 25 connections each make 125 connections.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int lost = 0;
    for (int attempt = 0; attempt < kConnections; ++attempt) {
      // The expected answer's length tells the client how much to read before it sends the rest.
      const Ending ending = refused_request(server.port, row.head, row.rest, row.when, row.expected.size());
      // The right answer is not enough: a send that failed or a close by reset counts as lost too.
      if (ending.received != row.expected || !ending.sent_all || !ending.clean) {
        ++lost;
        ADD_FAILURE() << "connection " << attempt << " received " << ending.received.size() << " bytes, sent all "
                      << ending.sent_all << ", clean " << ending.clean;
      }
    }
    EXPECT_EQ(lost, 0);
  }
}

// The server must keep partial input between reads and act only when the last body byte is there.
TEST_F(HttpTest, RequestSplitOverManyReadsIsAnsweredOnceComplete) {
  const std::string request = "POST /api/images HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: " + server.origin() +
                              "\r\nContent-Length: 10\r\n\r\n0123456789";
  Client client(server.port);
  for (char c : request) {
    ASSERT_TRUE(client.send(std::string_view(&c, 1)));
    // Pausing at line ends makes reads stop in the middle of the header block and between head and
    // body. Without the pauses, the kernel could join many one-byte sends into a single read.
    if (c == '\n') std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(client.response(), answer(201, "Created", "application/json", R"({"id":5})"));
  // Exactly one call: the request must not be handed on early and then again when complete.
  EXPECT_EQ(server.calls.count("conversation.http POST"), 1u);
}

TEST_F(HttpTest, PictureFilesStreamWithTheirOwnHeader) {
  server.root_dir->write("pictures/1.png", "PNGDATA");
  // Here the body is empty and the reply names a file with its type; the server takes the content
  // from that file. The length of 7 in the answer is the size of PNGDATA.
  server.conversation.reply = {200, "", "", server.root_dir->path() / "pictures/1.png", "image/png"};
  const std::string o = server.origin();
  EXPECT_EQ(ask(get("/api/images/1", server.host(), "Origin: " + o + "\r\n")),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: private, max-age=86400\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Type: image/png\r\nContent-Length: 7\r\n\r\nPNGDATA");
  // The reply still says 200, but its file does not exist, so the client must get a 404 and no
  // success header.
  server.conversation.reply = {200, "", "", server.root_dir->path() / "pictures/gone.png", "image/png"};
  EXPECT_EQ(ask(get("/api/images/2", server.host(), "Origin: " + o + "\r\n")),
            answer(404, "Error", "application/json", R"({"error":"Picture not found"})"));
}

// With both flags off, the page and the health answer still work, while the game, the pictures and
// the game socket get fixed refusals.
TEST(HttpHostless, FixedAnswersWithoutHosts) {
  RunningServer server({false, false});
  server.start();
  const std::string h = server.host();
  // This test stands outside the fixture and needs its own one-connection helper.
  auto ask = [&](const std::string& request) {
    Client client(server.port);
    client.send(request);
    return client.response();
  };
  // Only brain and tts turn false; asr stays true without either host.
  EXPECT_EQ(ask(get("/health", h)),
            answer(200, "OK", "application/json", R"({"ok":true,"native":true,"brain":false,"tts":false,"asr":true})"));
  EXPECT_EQ(ask(get("/api/game", h)), answer(404, "Error", "application/json", R"({"error":"not found"})"));
  EXPECT_EQ(ask(get("/api/images", h, "Origin: " + server.origin() + "\r\n")),
            answer(404, "Error", "application/json", R"({"error":"Picture not found"})"));
  EXPECT_EQ(ask(upgrade_request("/ws/game", h, server.origin())), answer(403, "Error", "text/plain", "Forbidden"));
}

// The match is case-sensitive and uses the last extension alone: archive.tar.gz is looked up as
// gz. A dot in a folder's name, as in dir.d/file, does not count.
TEST(ContentTypes, ByExactExtension) {
  const std::pair<const char*, const char*> rows[] = {
      {"a.js", "text/javascript"},      {"a.mjs", "text/javascript"}, {"a.css", "text/css"},
      {"a.html", "text/html"},          {"a.htm", "application/octet-stream"},
      {"a.json", "application/json"},   {"a.svg", "image/svg+xml"},   {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},          {"a.JPG", "application/octet-stream"},
      {"a.webp", "image/webp"},         {"a.wav", "audio/wav"},       {"a.mp3", "audio/mpeg"},
      {"a.woff2", "font/woff2"},        {"a.glb", "model/gltf-binary"}, {"a.md", "text/markdown"},
      {"archive.tar.gz", "application/octet-stream"}, {"README", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(content_type_for(name), type) << name;
}

// The ingress cap before an upgrade, on one connection driven directly.
TEST(HttpIngress, RequestInputCapAtItsEdge) {
  // Declared outside the loop because both transports serve this folder and write to this call
  // record.
  TempDir root;
  CallLog calls;
  // The input is filled to two bytes below the cap, so 2 more bytes land exactly on it and 3 go
  // one past.
  for (std::size_t extra : {2u, 3u}) {
    SCOPED_TRACE(extra);
    PreviewTransport::Options options;
    options.port_variable = std::to_string(free_port());
    options.log = [&](std::string_view line) { calls.add(std::string(line)); };
    PreviewTransport transport(root.path(), recording_voices(calls), nullptr, nullptr, options);
    PreviewTransport::State state;
    state.host = transport.origin().substr(7);
    int pair[2];
    // A connected pair stands in for a network connection: the state reads from one end while the
    // test writes to the other.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Peer peer;
    peer.fd = pair[0];
    const std::string head = "POST /api/images HTTP/1.1\r\nHost: " + state.host + "\r\nOrigin: http://" + state.host +
                             "\r\nContent-Length: 8388608\r\n\r\n";
    peer.input = head;
    // Places the earlier input straight into the buffer. The size includes the head, and resize
    // appends only b characters, so the head stays as it is.
    peer.input.resize(PreviewTransport::State::kHttpIngressLimit - 2, 'b');
    // Sent before this end is closed, so the bytes wait in the socket and a single call to read
    // finds them, followed by the end of the stream.
    ASSERT_EQ(::send(pair[1], "bbb", extra, 0), static_cast<ssize_t>(extra));
    ::close(pair[1]);
    if (extra == 2) {
      // Reaching the cap exactly is allowed. The transport was built with null hosts, so the
      // request is processed and ends in a 404.
      EXPECT_NO_THROW(state.read(peer));
      // Compares 18 characters of status line, the line break and the first two letters of the
      // next header, 22 in all.
      EXPECT_EQ(peer.output.substr(0, 22), "HTTP/1.1 404 Error\r\nCo");
    } else {
      // Caught by hand because the message matters too: any other runtime_error would satisfy a
      // plain check of the type.
      try {
        state.read(peer);
        ADD_FAILURE() << "no ingress error";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Ingress limit");
      }
    }
  }
}

}  // namespace
}  // namespace quorin::testing
