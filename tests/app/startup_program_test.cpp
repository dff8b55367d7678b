// The real program started as a child process without a display, from a temporary prefix
// whose bundle holds fixture resources: each start-up fault ends it with its fixed text
// in the log and a failing exit code, and nothing of the partial core keeps it alive.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/core_fixtures.h"
#include "tests/app/headless_chromium.h"
#include "tests/app/program_folder.h"
#include "tests/app/startup_prefix.h"
#include "tests/server/server_fixture.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using quorin::testing::class_map;
using quorin::testing::Client;
using quorin::testing::TempDir;
using quorin::testing::kFixtures;
using quorin::testing::Outcome;
using quorin::testing::ProgramPrefix;

std::string file_bytes(const fs::path& path) { return quorin::testing::file_bytes(path.string()); }

TEST(StartupProgram, EachStartFaultEndsTheProgramWithItsText) {
  const std::string vad = file_bytes(kFixtures + "/voice/silero.bin");
  std::string nonfinite = vad;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(nonfinite.data() + 64, &nan, 4);
  const std::string sound = file_bytes(kFixtures + "/litert/sound_events.tflite");
  struct Row {
    const char* name;
    std::string a0, a1, a2;  // "" leaves the resource out
    std::string text;
  };
  const Row rows[] = {
      {"no voice-activity weights", "", sound, class_map(), "Missing bundled native VAD resource"},
      {"odd-sized weights", std::string(6, 'x'), sound, class_map(), "Invalid native VAD resource"},
      {"a NaN weight", nonfinite, sound, class_map(), "Nonfinite native VAD weight"},
      {"no class map", vad, sound, "", "Missing bundled sound resources"},
      {"no sound-event model", vad, "", class_map(), "Missing bundled sound resources"},
      {"a cut sound-event model", vad, sound.substr(0, sound.size() / 2), class_map(),
       "{a1} is not a usable sound-event model: its layout runs outside the file"},
      {"text for a sound-event model", vad, std::string(4096, 'x'), class_map(),
       "{a1} is not a usable sound-event model: not a model file"},
  };
  for (const Row& row : rows) {
    ProgramPrefix prefix;
    if (!row.a0.empty()) prefix.put("a0.dat", row.a0);
    if (!row.a1.empty()) prefix.put("a1.dat", row.a1);
    if (!row.a2.empty()) prefix.put("a2.dat", row.a2);
    const Outcome outcome = prefix.run({(prefix.dir.path() / "web").string(), "/absent/asr",
                                        kFixtures + "/voice/smart_turn.onnx"});
    EXPECT_EQ(outcome.code, 1) << row.name << "\n" << outcome.log;
    std::string text = row.text;
    if (const auto at = text.find("{a1}"); at != std::string::npos) text.replace(at, 4, (prefix.bundle() / "a1.dat").string());
    EXPECT_NE(outcome.log.find("Native preview: " + text + "\n"), std::string::npos) << row.name << "\n"
                                                                                     << outcome.log;
    EXPECT_EQ(outcome.log.find("Native preview: serving"), std::string::npos) << row.name;
  }
}

TEST(StartupProgram, ARecognizerThatCannotLoadEndsTheStartWithNothingLeftRunning) {
  ProgramPrefix prefix;
  prefix.put_resources();
  // The start-up loads the recognizer at its production widths; the tiny fixture is refused.
  const Outcome outcome = prefix.run({(prefix.dir.path() / "web").string(), QUORIN_ASR_FIXTURE,
                                      kFixtures + "/voice/smart_turn.onnx"});
  EXPECT_EQ(outcome.code, 1) << outcome.log;
  EXPECT_NE(outcome.log.find("Native preview: no windows: running the core and the loopback server only\n"),
            std::string::npos)
      << outcome.log;
  EXPECT_EQ(outcome.log.find("Native preview: serving"), std::string::npos) << outcome.log;
}

// The program over fixture models: it serves, takes the jar page's socket with its token
// and hears a tone as a turn; SIGTERM tears the core down and the program exits 0 at once.
TEST(StartupProgram, TheVoiceCoreServesUntilSigterm) {
  ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
  prefix.put_resources();
  prefix.start({prefix.web().string(), QUORIN_ASR_FIXTURE, kFixtures + "/voice/smart_turn.onnx"});
  const std::string origin = "http://127.0.0.1:" + std::to_string(prefix.port);
  ASSERT_TRUE(prefix.wait_for_log("Native preview: serving " + origin + "\n")) << file_bytes(prefix.log());

  Client health(prefix.port);
  ASSERT_TRUE(health.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(prefix.port) +
                          "\r\nConnection: close\r\n\r\n"));
  std::string reply;
  health.read_to_close(reply);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;

  const std::string url = file_bytes(prefix.voice_url_file());
  ASSERT_NE(url.find("/ws/quorin?token="), std::string::npos) << url;
  // The token is the page's only key: a socket without it is refused.
  Client stranger(prefix.port);
  std::vector<std::string> refused;
  EXPECT_FALSE(quorin::testing::open_page(stranger, prefix.port, "/ws/quorin?token=0", refused));

  Client page(prefix.port);
  std::vector<std::string> seen;
  ASSERT_TRUE(quorin::testing::open_page(page, prefix.port, url.substr(url.find("/ws/")), seen));
  ASSERT_TRUE(page.send(quorin::testing::client_frame(1, R"({"type":"start_audio"})")));
  ASSERT_TRUE(quorin::testing::read_until(page, R"("type":"audio_started")", seen));
  EXPECT_TRUE(quorin::testing::speak_and_fall_silent(page, seen));

  const auto asked = std::chrono::steady_clock::now();
  prefix.terminate();
  const Outcome outcome = prefix.finish(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(outcome.code, 0) << outcome.log;
  EXPECT_TRUE(page.closed_within(std::chrono::seconds(1)));
  Client late(prefix.port);
  EXPECT_FALSE(late.connected());
}

// Without a display the program names one address that opens the jar page in the
// person's own browser. The log that also holds it is the user's alone, even when an older
// log was readable by others; the page served there, opened in headless Chromium, takes
// the token from its own address and connects its socket.
TEST(StartupProgram, TheHeadlessAddressOpensTheJarPageInABrowser) {
  ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
  prefix.put_resources();
  for (const char* name : {"index.html", "face.css", "face.js"}) {
    fs::create_directories(prefix.web() / "face");
    fs::copy_file(fs::path(QUORIN_SOURCE_DIR) / "web/face" / name, prefix.web() / "face" / name);
  }
  fs::create_directories(prefix.log().parent_path());
  std::ofstream(prefix.log()) << "an older run\n";
  fs::permissions(prefix.log(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  prefix.start({prefix.web().string(), QUORIN_ASR_FIXTURE, kFixtures + "/voice/smart_turn.onnx"});
  ASSERT_TRUE(prefix.wait_for_log("Native preview: serving ")) << file_bytes(prefix.log());
  const std::string log = file_bytes(prefix.log());
  EXPECT_EQ(log.rfind("an older run\n", 0), 0u) << log;
  EXPECT_EQ(fs::status(prefix.log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string lead = "Native preview: open the jar at ";
  const auto at = log.find(lead);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string address = log.substr(at + lead.size(), log.find('\n', at) - at - lead.size());
  const std::string origin = "http://127.0.0.1:" + std::to_string(prefix.port);
  ASSERT_EQ(address.rfind(origin + "/face/#token=", 0), 0u) << address;
  const std::string token = address.substr(address.find("#token=") + 7);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  const std::string url = file_bytes(prefix.voice_url_file());
  EXPECT_EQ(url.substr(url.find("?token=") + 7), token);
  EXPECT_EQ(log.find(token), log.rfind(token)) << "the token is written once";

  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium here";
  // Driven over DevTools and waited for in real time: a dump after a virtual-time budget
  // raced the socket's handshake on a loaded machine.
  quorin::testing::Chromium browser(prefix.dir.path() / "chromium");
  ASSERT_TRUE(browser.attach());
  browser.call("Page.enable");
  auto link_after = [&](const std::string& target, const std::string& wanted) {
    browser.call("Page.navigate", {{"url", target}});
    std::string link;
    quorin::testing::eventually(
        [&] { return (link = browser.evaluate("document.getElementById('link')?.textContent ?? ''")) == wanted; },
        std::chrono::seconds(30));
    return link;
  };
  EXPECT_EQ(link_after(address, "awake"), "awake");
  browser.call("Page.navigate", {{"url", "about:blank"}});
  const std::string asleep = "asleep: open the address QuorinNativePreview printed, with its #token";
  EXPECT_EQ(link_after(origin + "/face/", asleep), asleep);
  prefix.terminate();
  EXPECT_EQ(prefix.finish(std::chrono::seconds(10)).code, 0);
}

// The whole companion over fixture models: a typed message is answered by the brain on the
// tiny GGUF, in text and in speech from the tiny speech models; SIGTERM ends it at once and
// the conversation's state is on disk.
TEST(StartupProgram, TheCompanionAnswersATypedMessageAndKeepsItsState) {
  ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
  prefix.put_resources();
  std::vector<std::string> paths{prefix.web().string(), QUORIN_ASR_FIXTURE, kFixtures + "/voice/smart_turn.onnx"};
  const auto companion = quorin::testing::companion_paths(prefix.dir.path() / "brain", kFixtures);
  paths.insert(paths.end(), companion.begin(), companion.end());
  prefix.start(paths);
  ASSERT_TRUE(prefix.wait_for_log("Native preview: serving ")) << file_bytes(prefix.log());
  // The tiny GGUF runs on llama.cpp, and the log names that back end.
  EXPECT_NE(file_bytes(prefix.log()).find("Native preview: brain (llama.cpp) and TTS ready in "), std::string::npos)
      << file_bytes(prefix.log());

  const std::string url = file_bytes(prefix.voice_url_file());
  Client page(prefix.port);
  std::vector<std::string> seen;
  ASSERT_TRUE(quorin::testing::open_page(page, prefix.port, url.substr(url.find("/ws/")), seen));
  EXPECT_NE(seen.back().find(R"("brain":true)"), std::string::npos) << seen.back();
  // The tiny model's weights are random and its replies drawn with a fresh seed, so now and
  // then a reply is unusable (a run of one letter, no sentence) and the brain says so; the
  // message is then sent again, as a person would.
  int audio_frames = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool reply_done = false;
  for (int attempt = 0; attempt < 5 && !reply_done && std::chrono::steady_clock::now() < until; ++attempt) {
    ASSERT_TRUE(page.send(quorin::testing::client_frame(1, R"({"type":"text_message","text":"hello there"})")));
    bool unusable = false;
    while (std::chrono::steady_clock::now() < until && !unusable && !(reply_done && audio_frames > 0)) {
      const auto frame = page.read_frame(std::chrono::milliseconds(200));
      if (!frame) continue;
      if (frame->opcode == 2) ++audio_frames;
      if (frame->opcode == 1) {
        seen.push_back(frame->payload);
        if (frame->payload.find(R"("type":"assistant_done")") != std::string::npos) reply_done = true;
        if (frame->payload.find(R"("The brain returned an unusable reply.")") != std::string::npos) unusable = true;
      }
    }
  }
  std::string texts;
  for (const std::string& t : seen) texts += t + "\n";
  EXPECT_TRUE(reply_done) << texts << file_bytes(prefix.log());
  EXPECT_GT(audio_frames, 0) << texts;

  const auto asked = std::chrono::steady_clock::now();
  prefix.terminate();
  const Outcome outcome = prefix.finish(std::chrono::seconds(10));
  // Within a second when idle; the whole companion's teardown took 1.2 s beside eight other
  // test programs, so the bound here leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(outcome.code, 0) << outcome.log;
  for (const char* state : {"memories.json", "personality.json", "life.json"}) {
    EXPECT_TRUE(fs::exists(prefix.data() / state)) << state;
  }
}

// Reads both sockets for up to `wait`, answering the game page's pings, until `done` holds.
struct TripSockets {
  Client& page;
  Client& game;
  std::vector<std::string> page_texts;
  std::vector<std::string> game_texts;
  std::vector<std::uint32_t> audio_serials;  // of the jar page's binary audio frames

  bool pump_until(const std::function<bool()>& done, std::chrono::seconds wait = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (const auto frame = game.read_frame(std::chrono::milliseconds(20))) {
        if (frame->opcode == 9) game.send(quorin::testing::client_frame(10, frame->payload));
        if (frame->opcode == 1) game_texts.push_back(frame->payload);
      }
      if (const auto frame = page.read_frame(std::chrono::milliseconds(20))) {
        if (frame->opcode == 1) page_texts.push_back(frame->payload);
        if (frame->opcode == 2 && frame->payload.size() >= 16) {
          std::uint32_t serial = 0;
          std::memcpy(&serial, frame->payload.data() + 4, 4);
          audio_serials.push_back(serial);
        }
      }
    }
    return done();
  }
  static bool has(const std::vector<std::string>& texts, const std::string& needle) {
    for (const std::string& t : texts) {
      if (t.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // The "audioSerial" of every "assistant_start" the game page was sent.
  std::vector<std::uint32_t> game_serials() const {
    std::vector<std::uint32_t> out;
    for (const std::string& t : game_texts) {
      const auto m = nlohmann::json::parse(t, nullptr, false);
      if (m.is_object() && m.value("type", "") == "assistant_start" && m.contains("audioSerial")) {
        out.push_back(m["audioSerial"].get<std::uint32_t>());
      }
    }
    return out;
  }
  std::string dump() const {
    std::string out = "page:\n";
    for (const std::string& t : page_texts) out += t + "\n";
    out += "game:\n";
    for (const std::string& t : game_texts) out += t + "\n";
    return out;
  }
};

TEST(StartupProgram, TheCompanionVisitsBothGamesAndComesBack) {
  ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
  prefix.put_resources();
  std::vector<std::string> paths{prefix.web().string(), QUORIN_ASR_FIXTURE, kFixtures + "/voice/smart_turn.onnx"};
  // A speaking model: the companion's lines in the game are heard on the jar page.
  const auto companion = quorin::testing::companion_paths(prefix.dir.path() / "brain", kFixtures);
  paths.insert(paths.end(), companion.begin(), companion.end());
  prefix.start(paths);
  ASSERT_TRUE(prefix.wait_for_log("Native preview: serving ")) << file_bytes(prefix.log());

  const std::string url = file_bytes(prefix.voice_url_file());
  const std::string host = "127.0.0.1:" + std::to_string(prefix.port);
  Client page(prefix.port);
  std::vector<std::string> seen;
  ASSERT_TRUE(quorin::testing::open_page(page, prefix.port, url.substr(url.find("/ws/")), seen));
  ASSERT_TRUE(page.send(quorin::testing::client_frame(1, R"({"type":"context","text":"mood=calm"})")));
  ASSERT_TRUE(page.send(quorin::testing::client_frame(1, R"({"type":"mode","mode":"jar","summoned":true})")));

  Client game(prefix.port);
  ASSERT_TRUE(game.send(quorin::testing::upgrade_request("/ws/game", host, "http://" + host)));
  ASSERT_EQ(game.read_head(), quorin::testing::switching_protocols());
  ASSERT_TRUE(game.send(quorin::testing::client_frame(
      1, R"({"type":"game_hello","protocol":"quorin-game/1","gameId":"quorin_web"})")));
  TripSockets trip{page, game};
  ASSERT_TRUE(trip.pump_until([&] {
    return TripSockets::has(trip.game_texts, R"("type":"game_ready")") &&
           TripSockets::has(trip.page_texts, R"("type":"game_ready")");
  })) << trip.dump() << file_bytes(prefix.log());

  // The companion arrives: its departure reply opens the game's speech stream, announced to
  // both pages with the stream's audio serial, and the line's audio reaches the jar page in
  // binary frames tagged with that serial.
  ASSERT_TRUE(game.send(quorin::testing::client_frame(
      1, R"({"type":"world_state","state":{"gameId":"quorin_web","full":true,"seq":1,"scene":{"location":"Mill Road"},)"
         R"("companion":{"health":1,"isAlive":true},)"
         R"("player":{"health":1},"actors":{"nearby":[]}}})")));
  const auto heard_in_game = [&] {
    for (const std::uint32_t serial : trip.game_serials()) {
      if (std::find(trip.audio_serials.begin(), trip.audio_serials.end(), serial) != trip.audio_serials.end()) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(trip.pump_until([&] {
    return heard_in_game() && TripSockets::has(trip.page_texts, R"("reason":"jar_departure")") &&
           TripSockets::has(trip.page_texts, R"("type":"assistant_complete")");
  })) << trip.dump() << file_bytes(prefix.log());

  ASSERT_TRUE(game.send(quorin::testing::client_frame(1, R"({"type":"game_goodbye"})")));
  EXPECT_TRUE(trip.pump_until([&] {
    return TripSockets::has(trip.page_texts, R"("active":false)") &&
           TripSockets::has(trip.page_texts, R"("cacheReady":true)");
  })) << trip.dump() << file_bytes(prefix.log());
  EXPECT_TRUE(trip.pump_until([&] { return TripSockets::has(trip.page_texts, R"("source":"game_return")"); },
                              std::chrono::seconds(30)))
      << trip.dump();

  // Then the office: ready on both sockets, and home again when the page says goodbye.
  Client office(prefix.port);
  ASSERT_TRUE(office.send(quorin::testing::upgrade_request("/ws/game", host, "http://" + host)));
  ASSERT_EQ(office.read_head(), quorin::testing::switching_protocols());
  ASSERT_TRUE(office.send(quorin::testing::client_frame(
      1, R"({"type":"game_hello","protocol":"quorin-game/1","gameId":"brindlemoor"})")));
  TripSockets second{page, office};
  ASSERT_TRUE(second.pump_until([&] {
    return TripSockets::has(second.game_texts, R"("gameId":"brindlemoor")") &&
           TripSockets::has(second.page_texts, R"("type":"game_ready")");
  })) << second.dump() << file_bytes(prefix.log());
  ASSERT_TRUE(office.send(quorin::testing::client_frame(1, R"({"type":"game_goodbye"})")));
  EXPECT_TRUE(second.pump_until([&] { return TripSockets::has(second.page_texts, R"("cacheReady":true)"); }))
      << second.dump() << file_bytes(prefix.log());

  Client status(prefix.port);
  ASSERT_TRUE(status.send(quorin::testing::get("/api/game", host)));
  EXPECT_NE(status.response().find("dormant"), std::string::npos);

  prefix.terminate();
  const Outcome outcome = prefix.finish(std::chrono::seconds(10));
  EXPECT_EQ(outcome.code, 0) << outcome.log;
}


// The real program over the fixture models, started again and again over one data folder,
// with its picture routes reached as the page reaches them.
class PictureProgram {
 public:
  PictureProgram() : host_("127.0.0.1:" + std::to_string(prefix.port)) {
    prefix.put_resources();
    paths_ = {prefix.web().string(), QUORIN_ASR_FIXTURE, kFixtures + "/voice/smart_turn.onnx"};
    const auto companion = quorin::testing::companion_paths(prefix.dir.path() / "brain", kFixtures);
    paths_.insert(paths_.end(), companion.begin(), companion.end());
  }

  // Starts the program, waits until it serves, and gives the ids it lists, newest first.
  std::vector<std::string> start_and_list() {
    const std::size_t log_from = file_bytes(prefix.log()).size();
    prefix.start(paths_);
    const bool serving = quorin::testing::eventually(
        [&] {
          const std::string log = file_bytes(prefix.log());
          return !prefix.running() ||
                 (log.size() > log_from && log.find("Native preview: serving ", log_from) != std::string::npos);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(serving && prefix.running()) << file_bytes(prefix.log());
    const std::string listed = exchange("GET", "/api/images");
    EXPECT_EQ(listed.rfind("HTTP/1.1 200", 0), 0u) << listed;
    std::vector<std::string> ids;
    const auto list = nlohmann::json::parse(body_of(listed), nullptr, false);
    if (list.is_array()) {
      for (const auto& row : list) ids.push_back(row["id"]);
    }
    return ids;
  }

  // One request, answered; with `kill_on`, the program is killed the instant a status line
  // that begins so arrives, and the answer read to its end after that.
  std::string exchange(const std::string& method, const std::string& target, const std::string& type = "",
                       const std::string& body = "", const std::string& kill_on = "") {
    Client client(prefix.port);
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    if (!client.send(head + "\r\n" + body)) return {};
    if (kill_on.empty()) return client.response(std::chrono::seconds(10));
    const std::string status = client.read_exact(kill_on.size(), std::chrono::seconds(30));
    if (status == kill_on) ::kill(prefix.pid(), SIGKILL);
    const std::string reply = status + client.response(std::chrono::seconds(10));
    prefix.finish(std::chrono::seconds(30));
    return reply;
  }

  static std::string body_of(const std::string& reply) {
    const std::size_t split = reply.find("\r\n\r\n");
    return split == std::string::npos ? std::string() : reply.substr(split + 4);
  }

  ProgramPrefix prefix{QUORIN_FIXTURE_PROGRAM};

 private:
  std::string host_;
  std::vector<std::string> paths_;
};

// A picture answered 201 is stored: the program killed the instant the answer's status line
// arrives lists the picture after a restart over the same folder, every round.
TEST(StartupProgram, APictureAnsweredIsListedAfterTheProgramIsKilled) {
  PictureProgram program;
  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200000, 'p');
  // An index written behind the answer loses the picture in most rounds; eight make that certain.
  constexpr int kRounds = 8;
  std::vector<std::string> answered;  // newest first, as the list gives them
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    EXPECT_EQ(program.start_and_list(), answered);
    if (round == kRounds) break;
    const std::string reply = program.exchange("POST", "/api/images", "image/png", picture, "HTTP/1.1 201");
    ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 201") << reply;
    const auto body = nlohmann::json::parse(PictureProgram::body_of(reply), nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("id")) << reply;
    answered.insert(answered.begin(), body["id"].get<std::string>());
  }
  program.prefix.terminate();
  EXPECT_EQ(program.prefix.finish(std::chrono::seconds(10)).code, 0);
}

// A removal answered 200 lasts: the program killed the instant the answer's status line
// arrives no longer lists the picture after a restart over the same folder, and its file is
// gone, every round; the pictures not removed are all still there.
TEST(StartupProgram, ARemovalAnsweredStaysRemovedAfterTheProgramIsKilled) {
  PictureProgram program;
  // A removal written behind its answer brings the picture back in most rounds; six make that certain.
  constexpr int kRounds = 6;
  std::vector<std::string> kept = program.start_and_list();  // newest first
  ASSERT_TRUE(kept.empty());
  for (int i = 0; i <= kRounds; ++i) {
    const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20000, 'a' + i);
    const std::string reply = program.exchange("POST", "/api/images", "image/png", picture);
    ASSERT_EQ(reply.rfind("HTTP/1.1 201", 0), 0u) << reply;
    kept.insert(kept.begin(), nlohmann::json::parse(PictureProgram::body_of(reply))["id"].get<std::string>());
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Newest and oldest by turns: the easel's picture and one off it.
    const std::string id = round % 2 == 0 ? kept.front() : kept.back();
    const std::string reply = program.exchange("DELETE", "/api/images/" + id, "", "", "HTTP/1.1 200");
    ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
    std::erase(kept, id);
    EXPECT_EQ(program.start_and_list(), kept);
    const std::string seq = std::to_string(std::stoll(id.substr(1)) + 1);
    EXPECT_FALSE(fs::exists(program.prefix.data() / "images" / (seq + ".bin"))) << id;
    EXPECT_FALSE(fs::exists(program.prefix.data() / "images" / (seq + ".removed"))) << id;
  }
  program.prefix.terminate();
  EXPECT_EQ(program.prefix.finish(std::chrono::seconds(10)).code, 0);
}

// What a start that was stopped left in the data folder: no file half-written beside its
// final name, and every state file whole JSON. Empty when all is well.
std::string half_written(const fs::path& data) {
  std::string found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.find(".partial") != std::string::npos ||
        name.find(".new") != std::string::npos) {
      found += "left over: " + it->path().string() + "\n";
    }
    if (it->path().extension() == ".json" && !nlohmann::json::accept(file_bytes(it->path()))) {
      found += "not whole: " + it->path().string() + "\n";
    }
  }
  return found;
}

// Stopped at points of its start picked by the lines it logs, the program ends at once by
// its own hand: exit 0, the stop named in the log, nothing serving, nothing half-written. The
// brain's token lists are a named pipe whose writer opens it and never writes, so one stop lands
// for certain inside a step, the wait for those lists, which the stop gives up; the others land
// wherever the start is when their line appears, and a start that already served ends as a
// served run ends.
TEST(StartupProgram, AStopDuringTheStartEndsItCleanly) {
  struct Row {
    const char* name;
    int signal;
    const char* after_line;  // the stop follows this line; nullptr: the token lists' pipe is opened
    bool surely_starting;    // the stop is known to land before the start is done
  };
  const Row rows[] = {
      {"while the brain's files are read", SIGTERM, nullptr, true},
      {"interrupt while they are read", SIGINT, nullptr, true},
      {"hang-up while they are read", SIGHUP, nullptr, true},
      {"as the core starts", SIGTERM, "Native preview: no windows: running the core and the loopback server only\n",
       false},
      {"once the engines are counted", SIGTERM, " CPUs, ", false},
      {"once the brain is ready", SIGINT, "Native preview: brain (llama.cpp) and TTS ready in ", false},
  };
  // A pipe whose reader died must not end the test too.
  ::signal(SIGPIPE, SIG_IGN);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
    prefix.put_resources();
    std::vector<std::string> paths{prefix.web().string(), QUORIN_ASR_FIXTURE, kFixtures + "/voice/smart_turn.onnx"};
    const auto companion = quorin::testing::companion_paths(prefix.dir.path() / "brain", kFixtures);
    paths.insert(paths.end(), companion.begin(), companion.end());
    const fs::path token_lists = paths[5];
    if (row.after_line == nullptr) {
      fs::remove(token_lists);
      ASSERT_EQ(::mkfifo(token_lists.c_str(), 0600), 0);
    }
    prefix.start(paths);
    const auto asked = std::chrono::steady_clock::now();
    int pipe = -1;
    if (row.after_line == nullptr) {
      // The pipe opens for writing once the start has opened it to read: it is in that step.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (pipe < 0 && std::chrono::steady_clock::now() < until) {
        pipe = ::open(token_lists.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_GE(pipe, 0) << file_bytes(prefix.log());
      ::kill(prefix.pid(), row.signal);
    } else {
      ASSERT_TRUE(prefix.wait_for_log(row.after_line)) << file_bytes(prefix.log());
      ::kill(prefix.pid(), row.signal);
    }
    const Outcome outcome = prefix.finish(std::chrono::seconds(30));
    if (pipe >= 0) ::close(pipe);
    EXPECT_EQ(outcome.code, 0) << outcome.log;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    const bool served = outcome.log.find("Native preview: serving ") != std::string::npos;
    if (row.surely_starting) {
      EXPECT_FALSE(served) << outcome.log;
      // It stopped right after the step it was in.
      EXPECT_EQ(outcome.log.find("Native preview: brain (llama.cpp) and TTS ready in "), std::string::npos)
          << outcome.log;
    }
    if (!served) {
      EXPECT_NE(outcome.log.find("Native preview: stopped during start-up\n"), std::string::npos) << outcome.log;
    } else {
      EXPECT_EQ(outcome.log.find("stopped during start-up"), std::string::npos) << outcome.log;
    }
    EXPECT_EQ(half_written(prefix.data()), "");
    Client late(prefix.port);
    EXPECT_FALSE(late.connected());
    std::printf("%s: %s\n", row.name, served ? "served, then stopped" : "stopped during start-up");
  }
}

}  // namespace
}  // namespace quorin::app
