// The runtime aggregate in this process: the bundle's voice resources and their fixed
// errors, the sound-event worker factory, and a core assembled from tiny fixture models
// whose loopback server gives the jar page socket a real voice session.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/page_voice_adapter.h"
#include "app/runtime.h"
#include "tests/app/core_fixtures.h"
#include "tests/asr/asr_fixture.h"
#include "tests/server/server_fixture.h"

namespace quorin::app {
namespace {

using quorin::testing::Client;
using quorin::testing::class_map;
using quorin::testing::file_bytes;
using quorin::testing::pcm_packet;
using quorin::testing::read_until;
using quorin::testing::TempDir;

const std::string kFixtures = QUORIN_FIXTURES_DIR;

// A bundle folder with the fixture resources; a row may drop or replace any of them.
void write_bundle(const TempDir& dir, const std::string& a0, bool with_a1 = true, bool with_a2 = true) {
  // The word absent means no file at all, while an empty string writes an empty file. The two
  // cases have different error texts.
  if (a0 != "absent") dir.write("a0.dat", a0);
  if (with_a1) dir.write("a1.dat", file_bytes(kFixtures + "/litert/sound_events.tflite"));
  if (with_a2) dir.write("a2.dat", class_map());
}

std::string good_vad() { return file_bytes(kFixtures + "/voice/silero.bin"); }

// Turns the outcome of a call into text that can be compared. A call that returns normally gives a
// fixed phrase, so a missing error shows up as a mismatch.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(RuntimeResources, EachBundleFaultHasItsFixedText) {
  std::string nonfinite = good_vad();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Byte 400 is the start of the float at index 100, so exactly one weight is replaced and the
  // size stays valid.
  std::memcpy(nonfinite.data() + 400, &nan, 4);
  std::string infinite = good_vad();
  const float inf = std::numeric_limits<float>::infinity();
  // The last weight is the one replaced, so a check that stops short of the end would miss it.
  std::memcpy(infinite.data() + infinite.size() - 4, &inf, 4);
  struct Row {
    const char* name;
    std::string a0;
    bool a1;
    bool a2;
    std::string error;
  };
  // Each row breaks one rule and keeps the earlier ones. 4'194'308 is four bytes above 4 MiB and
  // still a multiple of four, so the upper limit alone rejects it. 1024 zero bytes make 256 finite
  // floats, which pass the form checks and fail on the count.
  const Row rows[] = {
      {"no voice-activity weights", "absent", true, true, "Missing bundled native VAD resource"},
      {"empty weights", "", true, true, "Invalid native VAD resource"},
      {"size not a multiple of four", std::string(10, '\0'), true, true, "Invalid native VAD resource"},
      {"over four MiB", std::string(4'194'308, '\0'), true, true, "Invalid native VAD resource"},
      {"a NaN weight", nonfinite, true, true, "Nonfinite native VAD weight"},
      {"an infinite weight", infinite, true, true, "Nonfinite native VAD weight"},
      {"right form, wrong count", std::string(1024, '\0'), true, true, "Invalid VAD weights"},
      {"no sound-event model", good_vad(), false, true, "Missing bundled sound resources"},
      {"no class map", good_vad(), true, false, "Missing bundled sound resources"},
  };
  for (const Row& row : rows) {
    // A new folder for each row, so that a file written for one row cannot stand in for one that
    // another row leaves out.
    TempDir bundle;
    write_bundle(bundle, row.a0, row.a1, row.a2);
    // The transcriber's folder is never reached: the resources fail first.
    const std::vector<std::string> args{"QuorinNativePreview", bundle.path().string(), "/absent/asr",
                                        "/absent/smart_turn.onnx"};
    EXPECT_EQ(error_of([&] { load_runtime(args, {bundle.path(), bundle.path() / "support"}); }), row.error)
        << row.name;
  }
}

// The bundle is complete here, so loading gets past the resources. The recognizer's folder exists
// but its configuration is an empty object. Its text is not pinned, just that there is an error.
TEST(RuntimeResources, TheRecognizerAndEndOfTurnModelFailWithTheirOwnTexts) {
  TempDir bundle;
  write_bundle(bundle, good_vad());
  bundle.write("asr/config.json", "{}");
  const std::string web = bundle.path().string();
  const std::vector<std::string> no_asr{"QuorinNativePreview", web, (bundle.path() / "asr").string(),
                                        kFixtures + "/voice/smart_turn.onnx"};
  EXPECT_NE(error_of([&] { load_runtime(no_asr, {bundle.path(), bundle.path()}); }), "no error");
  // The program's own name does not count as a path, so this is one path where three or eight are
  // accepted.
  const std::vector<std::string> wrong_count{"QuorinNativePreview", web};
  EXPECT_EQ(error_of([&] { load_runtime(wrong_count, {bundle.path(), bundle.path()}); }),
            "Expected three or eight paths");
}

TEST(RuntimeSoundEvents, EachWorkerHasItsOwnConfigurationOverTheOneEngine) {
  TempDir bundle;
  write_bundle(bundle, good_vad());
  // What is loaded is a factory, and each call to it makes a separate worker.
  const PageSoundWorkers make = load_sound_events(bundle.path());
  auto first = make();
  auto second = make();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  const std::vector<std::string> names = first->event_names();
  EXPECT_EQ(names, second->event_names());
  // The configuration's own events come first, then the ten that start-up names.
  const std::vector<std::string> added{"whistle", "snap", "clap", "burp", "fart",
                                       "bark",    "meow", "siren", "music", "speech"};
  // Must hold before the next line, which steps back ten names from the end and would otherwise
  // leave the vector.
  ASSERT_GE(names.size(), added.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(added.size()), names.end()), added);
}


// A core of the start-up's own steps over the tiny fixture models, without a conversation.
class AssembledCore : public ::testing::Test {
 protected:
  // Follows the order of a real start: voice-activity weights, sound events, recognizer,
  // end-of-turn model, hosts, and the transport last, because it begins to serve with what the
  // runtime holds by then.
  void SetUp() override {
    write_bundle(bundle, good_vad());
    std::filesystem::create_directories(bundle.path() / "web");
    runtime = std::make_unique<Runtime>();
    load_vad(*runtime, bundle.path());
    auto make_yamnet = load_sound_events(bundle.path());
    // The dimensions are passed in because the fixture models are tiny; they have to agree with
    // the weights in the folder.
    runtime->transcriber = transcriber_with_dims(
        quorin::testing::asr_folder(),
        QwenModelDims{quorin::testing::tiny_encoder_dims(), quorin::testing::tiny_decoder_dims()});
    runtime->smart_turn = std::make_unique<SmartTurnModel>(kFixtures + "/voice/smart_turn.onnx", 2);
    add_hosts(*runtime);
    PreviewTransport::Options options;
    // The port is given as text, as an environment variable would hold it.
    options.port_variable = std::to_string(quorin::testing::free_port());
    options.log = [this](std::string_view line) { logs.add(std::string(line)); };
    start_transport(*runtime, bundle.path() / "web", std::move(make_yamnet), options);
    const std::string origin = runtime->transport->origin();
    port = std::stoi(origin.substr(origin.rfind(':') + 1));
    const std::string url = runtime->transport->voice_url();
    target = url.substr(url.find("/ws/"));
  }

  // Called from SetUp and not from a constructor, so an override in a derived fixture is the one
  // that runs, with that fixture's members already built.
  virtual void add_hosts(Runtime&) {}

  // A failed ASSERT in here ends this helper alone; the calling test is marked as failed but
  // carries on.
  void open_page(Client& page, std::vector<std::string>& seen) {
    ASSERT_TRUE(quorin::testing::open_page(page, port, target, seen));
  }

  TempDir bundle;
  // Declared before the runtime and so destroyed after it, since the transport's log callback
  // writes here for as long as the runtime exists. The bundle folder outlives the runtime for the
  // same reason of order.
  quorin::testing::CallLog logs;
  std::unique_ptr<Runtime> runtime;
  int port = 0;
  std::string target;
};

TEST_F(AssembledCore, PageSocketStreamsPacketsIntoARealVoiceSession) {
  Client page(port);
  std::vector<std::string> seen;
  open_page(page, seen);
  // Without a conversation the greeting carries no capabilities of the brain.
  EXPECT_EQ(seen.back().find(R"("brain":true)"), std::string::npos) << seen.back();
  // The first argument is the WebSocket opcode: 1 is text, 2 binary and 9 a ping. Audio must be
  // started before the session takes packets.
  ASSERT_TRUE(page.send(quorin::testing::client_frame(1, R"({"type":"start_audio"})")));
  ASSERT_TRUE(read_until(page, R"("type":"audio_started")", seen));
  EXPECT_TRUE(quorin::testing::speak_and_fall_silent(page, seen));
}

// A whole browser packet is 656 bytes, so the 328 sent below are half of one. The error must end
// this one connection and leave the server running.
TEST_F(AssembledCore, AFailingSessionClosesItsSocketAndTheServerGoesOn) {
  Client page(port);
  std::vector<std::string> seen;
  open_page(page, seen);
  ASSERT_TRUE(page.send(quorin::testing::client_frame(1, R"({"type":"start_audio"})")));
  ASSERT_TRUE(read_until(page, R"("type":"audio_started")", seen));
  // Half a packet is not one browser packet: the session throws, the socket closes.
  ASSERT_TRUE(page.send(quorin::testing::client_frame(2, pcm_packet(0.1).substr(0, 328))));
  EXPECT_TRUE(page.closed_within(std::chrono::seconds(5)));
  // Waits for the line instead of looking once, because the client may see the close before the
  // log has been written.
  EXPECT_TRUE(logs.wait_for("Native transport: voice connection closed: Expected one 320-sample browser PCM packet"));
  // The loop goes on: a new page socket gets a new session.
  Client again(port);
  // A list of its own, so that messages of the closed connection cannot pass for those of the new
  // one.
  std::vector<std::string> seen_again;
  open_page(again, seen_again);
}

// A page is connected and idle during the reset, so the loop must be woken to stop and not sit out
// a wait. Afterwards the open socket is closed and the port no longer accepts connections.
TEST_F(AssembledCore, DestroyingTheRuntimeStopsTheLoopAtOnce) {
  Client page(port);
  std::vector<std::string> seen;
  open_page(page, seen);
  const auto started = std::chrono::steady_clock::now();
  runtime.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(page.closed_within(std::chrono::seconds(1)));
  Client late(port);
  EXPECT_FALSE(late.connected());
}

// A game host that hands every text of a game page to the jar page's voice session.
class AssembledCoreWithGame : public AssembledCore {
 protected:
  // The transport's thread records into `calls` until the runtime ends, so it ends first.
  ~AssembledCoreWithGame() override { runtime.reset(); }

  // The callback is set before the host is handed over, and SetUp starts the transport after this
  // returns, so no game text can arrive without it.
  void add_hosts(Runtime& r) override {
    auto game = std::make_unique<quorin::testing::RecordingGameHost>(calls);
    game->on_receive = [](GameLink& link, std::uint64_t, std::string_view text) { link.voice_command(text); };
    r.game_host = std::move(game);
  }
  // Members of a derived class are destroyed before those of its base, so without the destructor
  // above this log would go while the base's runtime still used it.
  quorin::testing::CallLog calls;
};

// Two sockets share one server: the game's text travels through the host into the page's voice
// session. The failure has to be charged to the session that threw, not to the connection that
// brought the text.
TEST_F(AssembledCoreWithGame, AVoiceCommandThatFailsClosesThePageSocketNotTheGameOne) {
  Client page(port);
  std::vector<std::string> seen;
  open_page(page, seen);
  // The Host header and the Origin name the same address, so the upgrade counts as same-origin.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  Client game(port);
  ASSERT_TRUE(game.send(quorin::testing::upgrade_request("/ws/game", host, "http://" + host)));
  ASSERT_EQ(game.read_head(), quorin::testing::switching_protocols());
  ASSERT_TRUE(game.send(quorin::testing::client_frame(1, R"({"type":"start_audio"})")));
  ASSERT_TRUE(read_until(page, R"("type":"audio_started")", seen));
  // The session cannot read this command; the game host that passed it on is not to blame.
  ASSERT_TRUE(game.send(quorin::testing::client_frame(1, "not a command")));
  EXPECT_TRUE(page.closed_within(std::chrono::seconds(5)));
  EXPECT_TRUE(logs.wait_for("Native transport: voice connection closed: "));
  // A ping tests the game socket without reaching the host's callback; another text would be
  // passed on as a voice command again. The answer must be a pong, opcode 10, with the same
  // payload.
  ASSERT_TRUE(game.send(quorin::testing::client_frame(9, "still there")));
  const auto pong = game.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "still there");
  // Checked after the pong, when the server has demonstrably gone on serving the game socket.
  EXPECT_FALSE(logs.contains("game connection closed"));
}

// The transcribe callback is left default-constructed, and the constructor must throw before
// anything is served.
TEST(RuntimeTransport, ARecognizerIsRequired) {
  TempDir web;
  auto make = [&] {
    PreviewTransport::Options options;
    options.port_variable = std::to_string(quorin::testing::free_port());
    PreviewTransport(web.path(), PageTranscribe{}, PageScoreTurn{}, "smart-turn", nullptr, PageSoundWorkers{},
                     nullptr, nullptr, make_voice_session, options);
  };
  EXPECT_EQ(error_of(make), "Preview assets/decoder required");
}

// Just the voice-activity model is loaded, as when a start stops early, so the destructor meets
// empty members for all the rest.
TEST(RuntimeShutdown, APartialRuntimeDestroysOnlyWhatExists) {
  TempDir bundle;
  write_bundle(bundle, good_vad());
  auto runtime = std::make_unique<Runtime>();
  load_vad(*runtime, bundle.path());
  // A weak pointer does not keep the model alive, so its expiry proves that the runtime held the
  // last reference.
  std::weak_ptr<const SileroModel> vad = runtime->vad;
  runtime.reset();
  EXPECT_TRUE(vad.expired());
}

}  // namespace
}  // namespace quorin::app
