// The conversation behind the real loopback server: the jar page's messages arrive
// as masked frames on the page's socket and the answers are read back from it, and
// pictures are uploaded into its collection and removed from it over local connections.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/conversation/host/conversation_fixture.h"
#include "tests/server/server_fixture.h"
#include "tests/support/small_disk.h"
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
  void start(std::optional<ConversationConfig> c = std::nullopt) {
    if (c) {
      build(std::move(*c));
    } else {
      build();
    }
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
  std::string request(const std::string& method, const std::string& target, const std::string& extra = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " +
           server->origin() + "\r\n" + extra + "\r\n";
  }
  // Ends the run as a stop does: the server goes, then the conversation, which writes what it holds.
  void stop() {
    halt = true;
    if (thread.joinable()) thread.join();
    page.reset();
    server.reset();
    conversation.reset();
    halt = false;
  }
  struct Answer {
    int status = 0;
    Json body;
  };
  // One request on a connection of its own.
  Answer exchange(const std::string& method, const std::string& target, const std::string& type = "",
                  const std::string& body = "") const {
    st::Client client(port);
    std::string extra = "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!type.empty()) extra += "Content-Type: " + type + "\r\n";
    if (!client.send(request(method, target, extra) + body)) return {};
    const std::string reply = client.response(std::chrono::seconds(10));
    const std::size_t split = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return {};
    return {std::stoi(reply.substr(9, 3)), Json::parse(reply.substr(split + 4), nullptr, false)};
  }
  // The ids of the collection, newest first, as the page's list gives them.
  std::vector<std::string> listed() const {
    std::vector<std::string> ids;
    const Answer list = exchange("GET", "/api/images");
    EXPECT_EQ(list.status, 200);
    if (list.body.is_array()) {
      for (const Json& picture : list.body) ids.push_back(picture.value("id", ""));
    }
    return ids;
  }
  bool logged(const std::vector<std::string>& lines, const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string said() {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::string all;
    for (const auto* lines : {&log_lines, &persist_lines}) {
      for (const std::string& line : *lines) all += line;
    }
    return all;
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

// A picture action's body nested past the limit is refused in the page's words for a
// message nested too deeply, not the JSON library's; the next action is carried out.
TEST_F(ServedConversation, AnActionBodyNestedTooDeeplyIsRefusedInQuorinsWords) {
  start();
  // The status code and the JSON body of one request's answer.
  const auto answer = [&](const std::string& target, const std::string& type, const std::string& body) {
    st::Client client(port);
    EXPECT_TRUE(client.send(request("POST", target,
                                    "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n") +
                            body));
    const std::string reply = client.response(std::chrono::seconds(5));
    const std::size_t head_end = reply.find("\r\n\r\n");
    return std::make_pair(reply.substr(0, 12),
                          Json::parse(head_end == std::string::npos ? "" : reply.substr(head_end + 4), nullptr, false));
  };
  ASSERT_EQ(answer("/api/images", "image/png", "PNG").first, "HTTP/1.1 201");  // shown on the easel at once
  struct Row {
    const char* name;
    std::string body;
    std::string status;
    Json reply;
  };
  const Json too_deep = {{"error", too_deep_message_text()}};
  const Row rows[] = {
      {"nested past the limit", std::string(600, '['), "HTTP/1.1 400", too_deep},
      {"nested past the limit inside an action",
       R"({"verb":"putaway","expected":)" + std::string(520, '[') + std::string(400, ']'), "HTTP/1.1 400", too_deep},
      {"a plain action after them", R"({"verb":"putaway","expected":"i0"})", "HTTP/1.1 200", {{"id", "i0"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LE(row.body.size(), 1024u);  // within the action body limit
    const auto [status, reply] = answer("/api/images/i0/interact", "application/json", row.body);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(reply, row.reply);
  }
}

// A 3 MB picture sent in 64 KiB pieces every 60 ms, beside the page's socket, nine idle
// connections and a newcomer every 150 ms that takes an idle one's slot: the upload keeps
// its slot while it arrives, is created, listed, and the page hears of it.
TEST_F(ServedConversation, AnUploadInProgressKeepsItsSlotWhileOtherConnectionsComeAndGo) {
  start();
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
    const auto frame = page->read_frame(std::chrono::seconds(2));
    if (!frame) break;
    heard = frame->payload.find(R"("type":"images")") != std::string::npos;
  }
  EXPECT_TRUE(heard);
  EXPECT_FALSE(server_log.contains("connection closed"));
  halt = true;
  thread.join();
  flush();
  EXPECT_TRUE(data.read("images/1.bin") == picture);
}

std::string png_bytes(std::size_t size, int mark) {
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "picture " + std::to_string(mark);
  bytes.resize(std::max(size, bytes.size()), 'p');
  return bytes;
}

// Five pictures stored over the page's routes and the second removed there, then images.json
// damaged so that it still reads but lacks rows. Only the removal that the program recorded
// takes a file: every other picture file is listed again at the next start, off the easel and
// to be inspected, and the log names them; the next upload takes a number none of them holds.
TEST_F(ServedConversation, AReadableIndexThatLacksRowsCostsNoPicture) {
  using Damage = std::function<void(Json&)>;
  const auto drop = [](std::size_t at) -> Damage {
    return [at](Json& index) { index["rows"].erase(index["rows"].begin() + static_cast<std::ptrdiff_t>(at)); };
  };
  const auto renumber = [](std::size_t at, int seq) -> Damage { return [=](Json& index) { index["rows"][at]["seq"] = seq; }; };
  struct Row {
    const char* name;
    Damage damage;  // rows on disk, newest first: i4, i3, i2, i0 (seq 5, 4, 3, 1)
    std::vector<std::string> ids;
    std::string line_start;  // the log line that says what came back
    std::string again;
    const char* next;
  };
  const std::string listed_one = "listed again, to be inspected, 1 file of ";
  const std::string rebuilt = "the picture index was rebuilt from 4 files of ";
  const std::vector<Row> rows = {
      {"the newest row dropped", drop(0), {"i4", "i3", "i2", "i0"}, listed_one, "5.bin", "i5"},
      {"the oldest row dropped", drop(3), {"i4", "i3", "i2", "i0"}, listed_one, "1.bin", "i5"},
      {"an answered upload that an older version lost from its index, with a later one past it", drop(2),
       {"i4", "i3", "i2", "i0"}, listed_one, "3.bin", "i5"},
      {"every row dropped", [](Json& index) { index["rows"] = Json::array(); }, {"i4", "i3", "i2", "i0"},
       "listed again, to be inspected, 4 files of ", "1.bin, 3.bin, 4.bin, 5.bin", "i5"},
      {"no rows member", [](Json& index) { index.erase("rows"); }, {"i4", "i3", "i2", "i0"},
       "listed again, to be inspected, 4 files of ", "1.bin, 3.bin, 4.bin, 5.bin", "i5"},
      {"a row's number changed", renumber(2, 9), {"i8", "i4", "i3", "i2", "i0"}, listed_one, "3.bin", "i9"},
      {"two rows with one number", renumber(2, 4), {"i4", "i3", "i3", "i2", "i0"}, listed_one, "3.bin", "i5"},
      // Neighbour: an index of the wrong shape is set aside, and the collection rebuilt from the files.
      {"rows that are no list", [](Json& index) { index["rows"] = Json::object(); }, {"i4", "i3", "i2", "i0"},
       rebuilt, "1.bin, 3.bin, 4.bin, 5.bin", "i5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stop();
    std::filesystem::remove_all(data.path());
    std::filesystem::create_directories(data.path());
    start();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(exchange("POST", "/api/images", "image/png", png_bytes(64, i)).status, 201);
    ASSERT_EQ(exchange("DELETE", "/api/images/i1").status, 200);
    stop();
    Json index = Json::parse(data.read("images.json"));
    ASSERT_EQ(index["rows"].size(), 4u);
    row.damage(index);
    data.write("images.json", index.dump());
    {
      std::lock_guard<std::mutex> lock(log_mutex);
      log_lines.clear();
    }

    start();
    EXPECT_EQ(listed(), row.ids);
    for (const int seq : {1, 3, 4, 5}) {
      EXPECT_EQ(data.read("images/" + std::to_string(seq) + ".bin"), png_bytes(64, seq - 1)) << seq;
    }
    EXPECT_FALSE(data.exists("images/2.bin"));
    EXPECT_TRUE(logged(log_lines, "Native preview: " + row.line_start + (data.path() / "images").string() +
                                      (row.line_start == rebuilt ? "" : " that images.json does not list") + ": " +
                                      row.again + "\n"))
        << said();
    EXPECT_EQ(said().find("deleted"), std::string::npos) << said();
    // Listed again: off the easel and to be inspected.
    for (const int seq : {1, 3, 4, 5}) {
      if (row.again.find(std::to_string(seq) + ".bin") == std::string::npos) continue;
      const PictureRow* picture = conversation->pictures.find(picture_id(seq));
      EXPECT_TRUE(picture != nullptr && picture->status == "pending" && !picture->displayed) << seq;
    }
    const Answer next = exchange("POST", "/api/images", "image/png", png_bytes(64, 9));
    EXPECT_EQ(next.body, Json({{"id", row.next}}));
  }
}

// On a full disk the page hears that the disk is full, and the log names the file and the
// system's reason, whether the picture's own file or the index does not fit, for an upload and
// for a removal; the collection and the folder stay as they were, and once there is room the
// same requests go through.
TEST_F(ServedConversation, AFullDiskIsNamedToThePageAndInTheLog) {
  test::SmallDisk disk(512 * 1024);
  if (disk.path().empty()) GTEST_SKIP() << "no small disk here: " << disk.why_not();
  const std::filesystem::path folder = disk.path() / "data";
  std::filesystem::create_directories(folder);
  ConversationConfig c = config();
  c.data_dir = folder.string();
  start(c);
  const std::size_t block = disk.block_bytes();
  ASSERT_EQ(exchange("POST", "/api/images", "image/png", png_bytes(block, 0)).status, 201);
  flush();
  const std::string reason = std::make_error_code(std::errc::no_space_on_device).message();
  const Json not_saved = {{"error", "The picture could not be saved: the disk is full."}};
  const std::string index_line =
      "Native save: could not write " + (folder / "images.json").string() + " (" + reason + "); the previous file stays\n";
  const auto folder_holds = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "images")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  ASSERT_TRUE(disk.fill());
  // The picture's own file does not fit.
  Answer answer = exchange("POST", "/api/images", "image/png", png_bytes(block, 1));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, not_saved);
  EXPECT_TRUE(logged(log_lines, "Native save: could not write " + (folder / "images" / "2.bin").string() + " (" +
                                    reason + "); the picture is not stored\n"))
      << said();
  // A removal's index does not fit.
  answer = exchange("DELETE", "/api/images/i0");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, Json({{"error", "The picture could not be removed: the disk is full."}}));
  EXPECT_TRUE(logged(persist_lines, index_line)) << said();
  EXPECT_EQ(listed(), std::vector<std::string>{"i0"});
  EXPECT_EQ(folder_holds(), std::vector<std::string>{"1.bin"});
  // Room for the picture's file and nothing more: its index does not fit.
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    persist_lines.clear();
  }
  disk.free_blocks(2);
  answer = exchange("POST", "/api/images", "image/png", png_bytes(2 * block, 2));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, not_saved);
  EXPECT_TRUE(logged(persist_lines, index_line)) << said();
  EXPECT_EQ(listed(), std::vector<std::string>{"i0"});
  EXPECT_EQ(folder_holds(), std::vector<std::string>{"1.bin"});

  disk.free_blocks();
  answer = exchange("POST", "/api/images", "image/png", png_bytes(2 * block, 3));
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, Json({{"id", "i3"}}));
  EXPECT_EQ(exchange("DELETE", "/api/images/i0").status, 200);
  EXPECT_EQ(listed(), std::vector<std::string>{"i3"});
  EXPECT_EQ(folder_holds(), std::vector<std::string>{"4.bin"});
}

}  // namespace
}  // namespace quorin
