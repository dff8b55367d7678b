// The picture collection over loopback HTTP, request by request through
// Conversation::http, with the blobs and images.json on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "tests/conversation/host/conversation_fixture.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using test::ConversationFixture;

class PictureRoutes : public ConversationFixture {
 protected:
  double now = 1000;
  HttpReply http(const std::string& method, const std::string& path, const std::string& type = "",
                 const std::string& body = "") {
    return conversation->http(method, path, type, now += 10, body);
  }
  std::size_t images_sent() {
    std::size_t n = 0;
    for (const std::string& t : page.types()) n += t == "images";
    return n;
  }
};

std::string action(const std::string& verb, const std::optional<std::string>& expected, std::size_t size = 0) {
  Json body = {{"verb", verb}};
  if (expected) body["expected"] = *expected;
  std::string text = body.dump();
  if (text.size() < size) text.append(size - text.size(), ' ');
  return text;
}

TEST_F(PictureRoutes, RequestByRequest) {
  build();
  connect(now);
  struct Row {
    const char* name;
    std::string method, path, type, body;
    int status;
    Json reply;            // null: not compared
    bool announces = false;  // an "images" message goes to the page
  };
  const std::string limit(kPictureByteLimit, 'w');
  const std::vector<Row> rows = {
      {"empty list", "GET", "/api/images", "", "", 200, Json::array()},
      {"first upload, type with a parameter", "POST", "/api/images", "image/png; charset=binary", "PNG-0", 201,
       {{"id", "i0"}}, true},
      {"type after a space", "POST", "/api/images", " image/png", "PNG", 400,
       {{"error", "Use a JPEG, PNG or WebP image up to 8 MB."}}},
      {"type in capitals", "POST", "/api/images", "IMAGE/PNG", "PNG", 400, {{"error", "Use a JPEG, PNG or WebP image up to 8 MB."}}},
      {"8 MB exactly", "POST", "/api/images", "image/webp", limit, 201, {{"id", "i1"}}, true},
      {"one byte more", "POST", "/api/images", "image/jpeg", limit + "w", 400,
       {{"error", "Use a JPEG, PNG or WebP image up to 8 MB."}}},
      {"another method on the list", "PUT", "/api/images", "", "", 404, {{"error", "Picture not found"}}},
      {"a path that only starts alike", "GET", "/api/imagesx", "", "", 404, {{"error", "Picture not found"}}},
      {"a picture without operation", "GET", "/api/images/i0", "", "", 405, {{"error", "Unsupported image operation"}}},
      {"delete of the file", "DELETE", "/api/images/i0/file", "", "", 405, {{"error", "Unsupported image operation"}}},
      {"unknown operation", "POST", "/api/images/i0/paint", "", "", 404, {{"error", "Picture not found"}}},
      {"malformed id", "GET", "/api/images/x0/file", "", "", 404, {{"error", "Picture not found"}}},
      {"id without digits", "DELETE", "/api/images/i", "", "", 404, {{"error", "Picture not found"}}},
      {"unknown picture", "DELETE", "/api/images/i7", "", "", 404, {{"error", "Picture not found"}}},
      {"display the displayed one", "POST", "/api/images/i1/display", "", "", 200, {{"id", "i1"}}, true},
      {"action verb that does not fit", "POST", "/api/images/i1/interact", "", action("display", "i1"), 400,
       {{"error", "That picture action is no longer available."}}},
      {"action without expected while one is displayed", "POST", "/api/images/i0/interact", "", action("display", {}), 400,
       {{"error", "The displayed picture changed during the action."}}},
      {"put away", "POST", "/api/images/i1/interact", "", action("putaway", "i1"), 200, {{"id", "i1"}}, true},
      {"display with nothing displayed", "POST", "/api/images/i0/interact", "", action("display", {}), 200, {{"id", "i0"}},
       true},
      {"action body of 1024 bytes", "POST", "/api/images/i0/interact", "", action("putaway", "i0", 1024), 200,
       {{"id", "i0"}}, true},
      {"action body of 1025 bytes", "POST", "/api/images/i0/interact", "", action("display", {}, 1025), 400,
       {{"error", "Action request too large"}}},
      {"empty action body", "POST", "/api/images/i0/interact", "", "", 400, nullptr},
      {"re-inspection", "POST", "/api/images/i0/retry", "", "", 200, {{"id", "i0"}}, true},
      {"delete with a trailing slash", "DELETE", "/api/images/i1/", "", "", 200, {{"ok", true}}, true},
  };
  for (const Row& row : rows) {
    const std::size_t before = images_sent();
    const HttpReply reply = http(row.method, row.path, row.type, row.body);
    EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    EXPECT_EQ(reply.content_type, "application/json") << row.name;
    if (!row.reply.is_null()) EXPECT_EQ(Json::parse(reply.body), row.reply) << row.name;
    EXPECT_EQ(images_sent(), before + (row.announces ? 1 : 0)) << row.name;
  }
  flush();
  EXPECT_EQ(data.read("images/1.bin"), "PNG-0");
  EXPECT_FALSE(data.exists("images/2.bin"));  // deleted with i1

  const Json list = Json::parse(http("GET", "/api/images").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "i0");
  EXPECT_EQ(list[0]["status"], "pending");
  EXPECT_EQ(list[0]["displayed"], 0);
  const Json saved = Json::parse(data.read("images.json"));
  EXPECT_EQ(saved["rows"].size(), 1u);

  const HttpReply image = http("GET", "/api/images/i0/file");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.file, conversation->picture_path(1));
  EXPECT_EQ(image.file_content_type, "image/png");
  std::filesystem::remove(data.path() / "images" / "1.bin");
  EXPECT_EQ(http("GET", "/api/images/i0/file").status, 404);
  // A FIFO in the picture's place is never handed to the server, which would wait on it.
  ASSERT_EQ(::mkfifo((data.path() / "images" / "1.bin").c_str(), 0600), 0);
  EXPECT_EQ(http("GET", "/api/images/i0/file").status, 404);
  std::filesystem::remove(data.path() / "images" / "1.bin");

  receive({{"type", "context"}, {"text", "mood=happy"}, {"game", true}}, now);
  const HttpReply away = http("POST", "/api/images", "image/png", "PNG");
  EXPECT_EQ(away.status, 409);
  EXPECT_EQ(Json::parse(away.body)["error"], "Wait until Quorin returns to the jar before adding a picture.");
  EXPECT_EQ(http("GET", "/api/images/i0/file").status, 404);  // other routes still answer
}

TEST_F(PictureRoutes, CollectionCeilings) {
  build(false);
  const std::string full = "The picture collection is full. Remove a picture first.";
  // 100 pictures.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(http("POST", "/api/images", "image/png", "p").status, 201) << i;
  HttpReply refused = http("POST", "/api/images", "image/png", "p");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], full);
  // No data folder: a picture's image is never found.
  EXPECT_EQ(http("GET", "/api/images/i0/file").status, 404);

  // 134,217,728 bytes: sixteen full uploads fit, one more byte does not.
  build(false);
  const std::string limit(kPictureByteLimit, 'w');
  for (int i = 0; i < 16; ++i) ASSERT_EQ(http("POST", "/api/images", "image/jpeg", limit).status, 201) << i;
  refused = http("POST", "/api/images", "image/png", "p");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], full);
  EXPECT_EQ(http("DELETE", "/api/images/i3").status, 200);
  EXPECT_EQ(http("POST", "/api/images", "image/png", "p").status, 201);
}

TEST_F(PictureRoutes, UploadsAndRetriesArmTheInspection) {
  build();
  conversation->inspection_due = -1;
  http("POST", "/api/images", "image/png", "a");
  EXPECT_EQ(conversation->inspection_due, now + 100);
  // Scheduled already: left alone.
  const double due = conversation->inspection_due;
  http("POST", "/api/images/i0/retry");
  EXPECT_EQ(conversation->inspection_due, due);
  // Suspended: not armed.
  conversation->inspection_due = -1;
  conversation->inspection_suspended = true;
  http("POST", "/api/images/i0/retry");
  EXPECT_EQ(conversation->inspection_due, -1);
}

// A running inspection is cancelled by an upload (the new picture goes first) and
// by deleting the picture it looks at; the record stays until the brain reports.
TEST_F(PictureRoutes, UploadsAndDeletingTheInspectedPictureCancelTheInspection) {
  build();
  http("POST", "/api/images", "image/png", "a");
  http("POST", "/api/images", "image/png", "b");
  conversation->inspection = std::make_pair(std::string("i0"), std::uint64_t{5});
  const auto cancels = [&] {
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    return brain_control->image_cancels;
  };
  struct Row {
    const char* name;
    std::string method, path, type, body;
    std::size_t cancels;  // counted so far
  };
  const std::vector<Row> rows = {
      {"re-inspecting", "POST", "/api/images/i1/retry", "", "", 0},
      {"displaying another", "POST", "/api/images/i1/display", "", "", 0},
      {"deleting another", "DELETE", "/api/images/i1", "", "", 0},
      {"an upload", "POST", "/api/images", "image/png", "c", 1},
      {"deleting the inspected one", "DELETE", "/api/images/i0", "", "", 2},
  };
  for (const Row& row : rows) {
    const HttpReply reply = http(row.method, row.path, row.type, row.body);
    EXPECT_LT(reply.status, 300) << row.name << ": " << reply.body;
    EXPECT_EQ(cancels(), row.cancels) << row.name;
    EXPECT_TRUE(conversation->inspection) << row.name;
  }
}

// A 201 says the picture is stored and a 200 to a removal that it is gone: when the answer
// comes, images.json on disk holds the row, or no longer holds it and the file is gone, with
// the writer free to write whenever it likes before then.
TEST_F(PictureRoutes, AnAnsweredUploadOrRemovalIsInTheIndexOnDisk) {
  build();
  for (int i = 0; i < 20; ++i) {
    const HttpReply reply = http("POST", "/api/images", "image/png", "PNG-" + std::to_string(i));
    ASSERT_EQ(reply.status, 201) << reply.body;
    const std::string id = Json::parse(reply.body)["id"];
    const Json saved = Json::parse(data.read("images.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << "upload " << i;
    ASSERT_FALSE(saved["rows"].empty()) << "upload " << i;
    EXPECT_EQ(picture_id(saved["rows"][0]["seq"]), id) << "upload " << i;
    EXPECT_TRUE(saved["rows"][0]["displayed"]) << "upload " << i;
    EXPECT_EQ(saved["nextSeq"], i + 2) << "upload " << i;
  }
  for (int i = 0; i < 20; ++i) {
    const std::string id = "i" + std::to_string(i);
    ASSERT_EQ(http("DELETE", "/api/images/" + id).status, 200) << id;
    const Json saved = Json::parse(data.read("images.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << id;
    ASSERT_EQ(saved["rows"].size(), 19u - i) << id;
    for (const Json& row : saved["rows"]) EXPECT_NE(picture_id(row["seq"]), id);
    EXPECT_FALSE(data.exists("images/" + std::to_string(i + 1) + ".bin")) << id;
    EXPECT_FALSE(data.exists("images/" + std::to_string(i + 1) + ".removed")) << id;
  }
}

// When images.json cannot be written the upload is refused and leaves the collection, the
// easel and the disk as they were; the next upload, once the disk takes it, is stored.
TEST_F(PictureRoutes, AnUploadWhoseIndexCannotBeWrittenIsRefused) {
  build();
  connect(now);
  ASSERT_EQ(http("POST", "/api/images", "image/png", "PNG-0").status, 201);
  const std::string listed = http("GET", "/api/images").body;
  flush();
  // A folder where the index's temporary file goes: no write of images.json can succeed.
  std::filesystem::create_directories(data.path() / "images.json.tmp");
  const std::size_t announced = images_sent();
  const HttpReply refused = http("POST", "/api/images", "image/png", "PNG-1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body), Json({{"error", "The picture could not be saved."}}));
  EXPECT_EQ(images_sent(), announced);
  EXPECT_EQ(http("GET", "/api/images").body, listed);
  EXPECT_FALSE(data.exists("images/2.bin"));
  EXPECT_EQ(Json::parse(data.read("images.json"))["rows"].size(), 1u);

  std::filesystem::remove(data.path() / "images.json.tmp");
  const HttpReply stored = http("POST", "/api/images", "image/png", "PNG-2");
  EXPECT_EQ(stored.status, 201);
  EXPECT_EQ(Json::parse(stored.body), Json({{"id", "i2"}}));
  conversation.reset();
  build();
  const Json list = Json::parse(http("GET", "/api/images").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "i2");
  EXPECT_EQ(list[1]["id"], "i0");
}

// A removal that cannot be recorded, because images.json cannot be written or the picture's file
// cannot be set aside, is refused in the Part's words: the collection, the easel and the folder
// stay as they were, and once the obstacle is gone the removal goes through and lasts.
TEST_F(PictureRoutes, ARemovalThatCannotBeRecordedIsRefused) {
  const auto reason = [](int error) { return std::error_code(error, std::generic_category()).message(); };
  struct Row {
    const char* name;
    std::filesystem::path obstacle;  // a folder in the way, under the data folder
    std::string line;                // what the log says, with the data folder's path before it
    bool persist_log;
  };
  const std::vector<Row> rows = {
      {"the index cannot be written", "images.json.tmp",
       "Native save: could not write {}/images.json (" + reason(EISDIR) + "); the previous file stays\n", true},
      {"the file cannot be set aside", "images/1.removed/inside",
       "Native save: could not set aside {}/images/1.bin for its removal (" + reason(EISDIR) +
           "); the picture file stays\n",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    conversation.reset();
    std::filesystem::remove_all(data.path());
    std::filesystem::create_directories(data.path());
    persist_lines.clear();
    log_lines.clear();
    build();
    connect(now);
    ASSERT_EQ(http("POST", "/api/images", "image/png", "PNG-0").status, 201);
    const std::string listed = http("GET", "/api/images").body;
    flush();
    std::filesystem::create_directories(data.path() / row.obstacle);
    const std::size_t announced = images_sent();
    const HttpReply refused = http("DELETE", "/api/images/i0");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body), Json({{"error", "The picture could not be removed."}}));
    EXPECT_EQ(images_sent(), announced);
    EXPECT_EQ(http("GET", "/api/images").body, listed);
    flush();
    EXPECT_EQ(data.read("images/1.bin"), "PNG-0");
    EXPECT_EQ(Json::parse(data.read("images.json"))["rows"].size(), 1u);
    std::string line = row.line;
    line.replace(line.find("{}"), 2, data.str());
    const std::vector<std::string>& lines = row.persist_log ? persist_lines : log_lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;

    std::filesystem::remove_all(data.path() / *row.obstacle.begin());
    EXPECT_EQ(http("DELETE", "/api/images/i0").status, 200);
    conversation.reset();
    build();
    EXPECT_EQ(http("GET", "/api/images").body, "[]");
    EXPECT_FALSE(data.exists("images/1.bin"));
  }
}

// A picture file that the index on disk does not list, found at start: left by an upload cut
// short before its row was written, it is listed again. A removal sets the file aside before
// its index is written and deletes it after: cut short after the index, the set-aside file is
// deleted and the picture stays removed; cut short before, the index still lists the picture
// and the file gets its name back.
TEST_F(PictureRoutes, AFileTheIndexDoesNotListIsListedAgainOrDeletedByHowItWasLeft) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const auto upload = [&] { ASSERT_EQ(http("POST", "/api/images", "image/png", png).status, 201); };
  struct Row {
    const char* name;
    std::function<void()> cut_short;  // leaves the folder as the end of a run did
    std::vector<std::string> ids;     // listed after the restart, newest first
    bool file_kept;                   // images/2.bin, i1's file
    bool displayed;                   // i1 stands on the easel
    std::string line;                 // what the start says, after the images folder's path
  };
  const std::vector<Row> rows = {
      {"an upload whose row never reached the disk",
       [&] {
         upload();
         flush();
         const std::string before = data.read("images.json");
         upload();
         conversation.reset();
         // The end came before the index with i1 replaced the one without it.
         data.write("images.json", before);
       },
       {"i1", "i0"}, true, false, "listed again, to be inspected, 1 file of {} that images.json does not list: 2.bin"},
      {"a removal whose index was written and whose file was not deleted yet",
       [&] {
         upload();
         upload();
         ASSERT_EQ(http("DELETE", "/api/images/i1").status, 200);
         conversation.reset();
         // The end came between the index without i1 and the deletion of the file set aside.
         data.write("images/2.removed", png);
       },
       {"i0"}, false, false, "deleted 1 file of {} that this program had set aside for their removal: 2.removed"},
      {"a removal whose index was not written yet",
       [&] {
         upload();
         upload();
         flush();
         // The writer held in an entry before images.json: the removal waits with its file set aside.
         test::BlockedWriter blocked(*conversation->persist, data.path() / "aaa" / "held.json");
         int status = 0;
         std::thread removal([&] { status = http("DELETE", "/api/images/i1").status; });
         for (int i = 0; i < 5000 && !data.exists("images/2.removed"); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         // The folder as the end of the run at this moment leaves it.
         test::TempFolder left;
         std::filesystem::copy(data.path() / "images", left.path() / "images");
         std::filesystem::copy(data.path() / "images.json", left.path() / "images.json");
         blocked.release();
         removal.join();
         EXPECT_EQ(status, 200);
         conversation.reset();
         std::filesystem::remove_all(data.path());
         std::filesystem::copy(left.path(), data.path(), std::filesystem::copy_options::recursive);
       },
       {"i1", "i0"}, true, true, "kept 1 file of {} whose removal images.json never recorded: 2.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    conversation.reset();
    std::filesystem::remove_all(data.path());
    std::filesystem::create_directories(data.path());
    build();
    row.cut_short();
    log_lines.clear();
    build();
    std::vector<std::string> ids;
    for (const Json& picture : Json::parse(http("GET", "/api/images").body)) ids.push_back(picture["id"]);
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(data.exists("images/2.bin"), row.file_kept);
    EXPECT_FALSE(data.exists("images/2.removed"));
    std::string line = "Native preview: " + row.line + "\n";
    line.replace(line.find("{}"), 2, (data.path() / "images").string());
    EXPECT_NE(std::find(log_lines.begin(), log_lines.end(), line), log_lines.end()) << line;
    // Taken back: to be inspected, off the easel unless its row kept it there, and in the index from now on.
    if (const PictureRow* taken = conversation->pictures.find("i1"); row.file_kept && taken != nullptr) {
      EXPECT_EQ(taken->status, "pending");
      EXPECT_EQ(taken->displayed, row.displayed);
      EXPECT_EQ(taken->bytes, png.size());
    }
    EXPECT_EQ(Json::parse(http("POST", "/api/images", "image/png", png).body)["id"], "i2");
    conversation.reset();
    build();
    ids.clear();
    for (const Json& picture : Json::parse(http("GET", "/api/images").body)) ids.push_back(picture["id"]);
    ids.erase(ids.begin());  // i2
    EXPECT_EQ(ids, row.ids);
  }
}

TEST_F(PictureRoutes, TwoHundredFiftySeventhActionDropsTheFirst) {
  build(false);
  http("POST", "/api/images", "image/png", "a");
  for (int i = 0; i < 257; ++i) {
    const bool shown = i % 2 == 0;
    ASSERT_EQ(http("POST", "/api/images/i0/interact", "",
                   action(shown ? "putaway" : "display", shown ? std::optional<std::string>("i0") : std::nullopt))
                  .status,
              200)
        << i;
  }
  ASSERT_EQ(conversation->pictures.actions.size(), 256u);
  EXPECT_EQ(conversation->pictures.actions.front().verb, "display");  // the first, a putaway, is gone
  EXPECT_EQ(conversation->pictures.actions.back().verb, "putaway");
}

}  // namespace
}  // namespace quorin
