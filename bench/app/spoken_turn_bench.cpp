// A spoken turn through the whole program, stage by stage, as the jar page sees it. A
// sentence spoken by espeak-ng goes through the page socket as microphone packets at the
// microphone's pace, then silence; timed from the end of speech:
//   end_of_turn_score   the end-of-turn model's first score
//   turn_close          the turn's close (pending its transcript)
//   transcript          the recognizer's final transcript
// Then a typed message, timed from its sending:
//   brain_start, brain_first_text   the reply's start and its first streamed text
//   first_audio_frame   the first synthesized chunk, as a binary frame; the core sends a
//                       chunk in the loop pass that drains it, so the two differ by one pass
// End of speech to first audio is the spoken stages, then the typed ones from the transcript.
// The voice-activity and end-of-turn models are the starter's real ones (the fixture's random
// voice-activity model hears voice in silence, so a turn would never end); the recognizer,
// brain and speech are the tiny fixture models, so their stages here are the program's
// overhead around them, and a real model's own cost adds to its stage.
#include <signal.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/core_fixtures.h"
#include "tests/app/program_folder.h"
#include "tests/app/starter_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorin::testing::client_frame;
using quorin::testing::Client;
using quorin::testing::pcm_packet;

const std::string kFixtures = QUORIN_FIXTURES_DIR;

class Program : public quorin::testing::ProgramFolder {
 public:
  Program() : ProgramFolder(QUORIN_FIXTURE_PROGRAM) {
    put("a0.dat", quorin::testing::file_bytes((quorin::testing::kStarter / "a0.dat").string()));
    put("a1.dat", quorin::testing::file_bytes(kFixtures + "/litert/sound_events.tflite"));
    put("a2.dat", quorin::testing::class_map());
    fs::copy(QUORIN_FACE_DIR, web() / "face", fs::copy_options::recursive);
    std::vector<std::string> paths{web().string(), QUORIN_ASR_FIXTURE,
                                   (quorin::testing::kStarterModels / "smart-turn.onnx").string()};
    const auto companion = quorin::testing::companion_paths(dir.path() / "brain", kFixtures);
    paths.insert(paths.end(), companion.begin(), companion.end());
    spawn(paths, {"HOME=" + (dir.path() / "home").string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                  "XDG_STATE_HOME=" + (dir.path() / "state").string(), "QUORIN_NATIVE_PORT=" + std::to_string(port),
                  "QUORIN_TEST_VOICE_URL=" + voice_url_file().string(), "PATH=/usr/bin:/bin"});
  }

  bool wait_ready() const {
    const auto until = Clock::now() + std::chrono::seconds(180);
    while (Clock::now() < until) {
      if (fs::exists(voice_url_file()) &&
          quorin::testing::file_bytes(log().string()).find("Native preview: serving ") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string page_target() const {
    const std::string url = quorin::testing::file_bytes(voice_url_file().string());
    return url.substr(url.find("/ws/"));
  }
};

std::string type_of(const std::string& text) {
  const auto m = nlohmann::json::parse(text, nullptr, false);
  return m.is_object() ? m.value("type", "") : "";
}

// One browser microphone packet of 320 samples (the header as the page writes it).
std::string packet(const float* samples) {
  std::string p = pcm_packet(0);
  for (std::size_t i = 0; i < 320; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    std::memcpy(p.data() + 16 + 2 * i, &v, 2);
  }
  return p;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_SpokenTurnToFirstAudio(benchmark::State& state) {
  if (!quorin::testing::starter_present()) {
    state.SkipWithError("no starter: run scripts/install-starter");
    return;
  }
  Program program;
  const std::vector<float> speech =
      quorin::testing::trimmed(quorin::testing::spoken(quorin::testing::kSentence, program.dir.path()));
  if (speech.size() < 16000) {
    state.SkipWithError("espeak-ng and sox gave no speech");
    return;
  }
  if (!program.wait_ready()) {
    state.SkipWithError("the fixture program did not start");
    return;
  }
  Client page(program.port);
  std::vector<std::string> seen;
  if (!quorin::testing::open_page(page, program.port, program.page_target(), seen)) {
    state.SkipWithError("the page socket did not open");
    return;
  }
  if (!page.send(client_frame(1, R"({"type":"start_audio"})")) ||
      !quorin::testing::read_until(page, R"("type":"audio_started")", seen)) {
    state.SkipWithError("the voice session did not start");
    return;
  }
  const bool trace = std::getenv("QUORIN_BENCH_TRACE") != nullptr;
  // Reads the page socket until `done` holds or `limit` passes, noting when each message type
  // (and "audio", the first binary frame) first came, in ms from `from`; a silent packet
  // goes out every 20 ms, as the page's microphone keeps sending.
  const auto listen = [&](Clock::time_point from, std::map<std::string, double>& at, auto done,
                          std::chrono::seconds limit) {
    auto next_packet = Clock::now();
    while (!done() && Clock::now() - from < limit) {
      if (Clock::now() >= next_packet) {
        page.send(client_frame(2, pcm_packet(0)));
        next_packet += std::chrono::milliseconds(20);
      }
      const auto frame = page.read_frame(std::chrono::milliseconds(2));
      if (!frame) continue;
      const double now = ms(Clock::now() - from);
      if (frame->opcode == 2) at.emplace("audio", now);
      if (frame->opcode == 1) {
        at.emplace(type_of(frame->payload), now);
        if (trace) std::fprintf(stderr, "%8.1f %s\n", now, frame->payload.substr(0, 160).c_str());
      }
    }
  };
  // From the end of speech: the end-of-turn model's first score, the turn's close, the
  // recognizer's final transcript. From a typed message: the brain's first text and the
  // first synthesized audio frame. A spoken turn with a real recognizer costs the first
  // three, then the typed path from the transcript on.
  const std::vector<std::pair<std::string, std::string>> spoken_stages = {
      {"turn_score", "end_of_turn_score"}, {"turn_close_pending", "turn_close"}, {"final", "transcript"}};
  const std::vector<std::pair<std::string, std::string>> typed_stages = {
      {"assistant_start", "brain_start"}, {"assistant_delta", "brain_first_text"}, {"audio", "first_audio_frame"}};
  std::map<std::string, std::vector<double>> times;
  for (auto _ : state) {
    auto paced = Clock::now();
    for (std::size_t from = 0; from + 320 <= speech.size(); from += 320) {
      page.send(client_frame(2, packet(speech.data() + from)));
      paced += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(paced);
    }
    std::map<std::string, double> spoken;
    listen(Clock::now(), spoken, [&] { return spoken.count("final") || spoken.count("turn_drop"); },
           std::chrono::seconds(30));
    for (const auto& [type, name] : spoken_stages) {
      if (spoken.count(type)) times[name].push_back(spoken[type]);
    }

    std::map<std::string, double> typed;
    const auto asked = Clock::now();
    page.send(client_frame(1, R"({"type":"text_message","text":"hello there"})"));
    listen(asked, typed, [&] { return typed.count("audio") && typed.count("assistant_done"); },
           std::chrono::seconds(60));
    for (const auto& [type, name] : typed_stages) {
      if (typed.count(type)) times[name].push_back(typed[type]);
    }
    // The reply plays out and the companion settles before the next turn speaks over it.
    std::map<std::string, double> rest;
    listen(Clock::now(), rest, [] { return false; }, std::chrono::seconds(2));
  }
  for (const auto& [name, values] : times) {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    state.counters[name + "_ms"] = v[v.size() / 2];  // the median
    state.counters[name + "_seen"] = static_cast<double>(v.size());
  }
}

BENCHMARK(BM_SpokenTurnToFirstAudio)->Iterations(std::getenv("QUORIN_BENCH_TRACE") ? 1 : 5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
