// Start-up of a core without a conversation over the tiny fixture models: from nothing to
// the loopback server answering "/health", next to the recognizer's load alone, its
// largest step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "tests/app/core_fixtures.h"
#include "tests/asr/asr_fixture.h"

namespace quorin {
namespace {

// Measures how long a core takes to become useful, building the whole runtime again in each
// start-up iteration. A temporary bundle supplies the model files, and readiness is found from
// outside by asking the server over fresh connections until it answers with status 200. One start
// assembles the runtime step by step, the other goes through load_runtime with a list of paths.
// The last benchmark keeps a single runtime and times typed turns on one page socket. Teardown of
// the runtimes is kept out of the timings, and the folder is removed after them.
const std::string kFixtures = QUORIN_FIXTURES_DIR;

// Returns a folder named after the process id, which the caller removes. The map stream closes on
// return, so its rows are on disk before a loader opens the file.
std::filesystem::path bundle() {
  const auto root = std::filesystem::temp_directory_path() / ("quorin-startup-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "web");
  // Lets the copies succeed when an earlier benchmark in this process left the folder behind.
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(kFixtures + "/voice/silero.bin", root / "a0.dat", overwrite);
  std::filesystem::copy_file(kFixtures + "/litert/sound_events.tflite", root / "a1.dat", overwrite);
  std::ofstream map(root / "a2.dat");
  map << "index,mid,display_name\n";
  for (int i = 0; i < 521; ++i) map << i << ",/m/" << i << ",\"Class " << i << "\"\n";
  return root;
}

// Makes one attempt on a connection of its own. A refused connection gives false, so callers can
// simply ask again while the server is coming up.
bool health_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // "HTTP/1.1 200" is 12 characters long, and the length test comes first so the view never
    // covers bytes that were not received.
    ok = got > 12 && std::string_view(buffer, 12) == "HTTP/1.1 200";
  }
  ::close(fd);
  return ok;
}

// Shared by every recognizer here, because the dimensions must match the tiny model files in
// asr_folder.
QwenModelDims tiny_dims() { return {testing::tiny_encoder_dims(), testing::tiny_decoder_dims()}; }

void BM_StartupToHealth(benchmark::State& st) {
  const auto root = bundle();
  for (auto _ : st) {
    // Held by pointer so that reset can destroy it while the timer is paused.
    auto runtime = std::make_unique<app::Runtime>();
    app::load_vad(*runtime, root);
    auto make_yamnet = app::load_sound_events(root);
    runtime->transcriber = std::make_unique<QwenTranscriber>(testing::asr_folder(), tiny_dims(), 480'320, 4'096);
    runtime->smart_turn = std::make_unique<SmartTurnModel>(kFixtures + "/voice/smart_turn.onnx", 2);
    PreviewTransport::Options options;
    // Port 0 leaves the choice to the system, so the real port is taken from the origin below.
    options.port_variable = "0";
    options.log = [](std::string_view) {};
    app::start_transport(*runtime, root / "web", std::move(make_yamnet), options);
    const std::string origin = runtime->transport->origin();
    const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
    // Bounded: a server that never answers ends the run instead of holding it.
    int tries = 0;
    while (!health_answers(port)) {
      if (++tries > 100'000) {
        st.SkipWithError("/health never answered");
        break;
      }
    }
    // Shutting down is not part of starting up, so it is left out of the measured time.
    st.PauseTiming();
    runtime.reset();
    st.ResumeTiming();
  }
  std::filesystem::remove_all(root);
}
// Wall time is the measure because the server answers from another thread, whose work this
// thread's CPU time would miss.
BENCHMARK(BM_StartupToHealth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_RecognizerLoadAlone(benchmark::State& st) {
  for (auto _ : st) {
    // The recognizer is destroyed at the end of the loop body, so this figure includes its
    // teardown, unlike the start-up figure.
    QwenTranscriber transcriber(testing::asr_folder(), tiny_dims(), 480'320, 4'096);
    benchmark::DoNotOptimize(&transcriber);
  }
}
BENCHMARK(BM_RecognizerLoadAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The eight-path start over the fixture models: the brain on the tiny GGUF, speech on the
// tiny speech models, the state in the bundle's support folder.
std::unique_ptr<app::Runtime> companion_runtime(const std::filesystem::path& root, const std::vector<std::string>& rest) {
  std::vector<std::string> args{"QuorinNativePreview", (root / "web").string(), testing::asr_folder(),
                                kFixtures + "/voice/smart_turn.onnx"};
  // The arguments are positional: program name, web folder, recognizer folder and turn model come
  // first, then the remaining paths in the order given.
  args.insert(args.end(), rest.begin(), rest.end());
  ::setenv("QUORIN_NATIVE_PORT", "0", 1);
  return app::load_runtime(args, {root, root / "support"},
                           [](const std::string& folder) { return app::transcriber_with_dims(folder, tiny_dims()); });
}

int port_of(const app::Runtime& runtime) {
  const std::string origin = runtime.transport->origin();
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

void BM_CompanionStartupToHealth(benchmark::State& st) {
  const auto root = bundle();
  std::filesystem::remove_all(root / "brain");
  // These paths are prepared once, outside the timed loop, and serve every iteration.
  const auto rest = testing::companion_paths(root / "brain", kFixtures);
  for (auto _ : st) {
    auto runtime = companion_runtime(root, rest);
    int tries = 0;
    while (!health_answers(port_of(*runtime))) {
      if (++tries > 100'000) {
        st.SkipWithError("/health never answered");
        break;
      }
    }
    st.PauseTiming();
    runtime.reset();
    // Removes the saved state so that the next iteration starts without it. The runtime is reset
    // first, so nothing is still using the folder.
    std::filesystem::remove_all(root / "support");
    st.ResumeTiming();
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CompanionStartupToHealth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// From a typed message on the jar page's socket to the reply's first text; each turn
// then runs to its end before the next one starts.
void BM_TypedTurnToFirstReplyByte(benchmark::State& st) {
  const auto root = bundle();
  std::filesystem::remove_all(root / "brain");
  const auto rest = testing::companion_paths(root / "brain", kFixtures);
  auto runtime = companion_runtime(root, rest);
  const int port = port_of(*runtime);
  // Cutting the address at "/ws/" below drops the scheme and host and leaves the request target
  // for the upgrade.
  const std::string url = runtime->transport->voice_url();
  testing::Client page(port);
  std::vector<std::string> seen;
  if (!testing::open_page(page, port, url.substr(url.find("/ws/")), seen)) {
    st.SkipWithError("the page socket did not open");
    return;
  }
  int turn = 0;
  for (auto _ : st) {
    // The counter makes each text different: the first turn sends "hello there 1", the second
    // "hello there 2".
    const std::string message =
        R"({"type":"text_message","text":"hello there )" + std::to_string(++turn) + R"("})";
    // A failed send skips the wait, which could otherwise last 60 seconds.
    if (!page.send(testing::client_frame(1, message)) ||
        !testing::read_until(page, R"("type":"assistant_delta")", seen, std::chrono::seconds(60))) {
      st.SkipWithError("no reply text");
      break;
    }
    st.PauseTiming();
    // Reads past the rest of this reply with the timer stopped; a leftover delta could otherwise
    // be taken for the first text of the next turn.
    testing::read_until(page, R"("type":"assistant_complete")", seen, std::chrono::seconds(60));
    st.ResumeTiming();
  }
  // The runtime works on files under root, so it goes before the folder does.
  runtime.reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_TypedTurnToFirstReplyByte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace quorin
