#include "app/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <charconv>
#include <cstdio>
#include <functional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <mlx/memory.h>

#include "app/page_voice_adapter.h"
#include "app/shell_paths.h"
#include "brain/api/brain.h"
#include "conversation/host/conversation_config.h"
#include "game/host/game_host.h"
#include "platform/cpu_count.h"
#include "platform/cpu_pool.h"
#include "platform/file_or_pipe.h"
#include "tts/engine_impl.h"

namespace quorin::app {
namespace {

constexpr std::size_t kMlxCacheLimit = 536'870'912;
constexpr std::size_t kMlxWiredLimit = 2'147'483'648;
constexpr std::uint64_t kTranscriptionSamples = 480'320;
constexpr std::uint64_t kTranscriptionTokens = 4'096;
constexpr int kSmartTurnThreads = 2;

// A bundle resource of type "dat", or an empty path when the bundle has none.
std::filesystem::path resource(const std::filesystem::path& resources, const char* name) {
  const std::filesystem::path path = resources / (std::string(name) + ".dat");
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) ? path : std::filesystem::path();
}

void write_error_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

std::string decimal(long long value) {
  char digits[24];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// What this start gives each engine, from the CPUs the process may use: every count
// below follows them (and the QUORIN_*_THREADS ceilings), as the engines apply them.
std::string threads_line(const std::vector<std::string>& args) {
  const unsigned cpus = platform::usable_cpus();
  std::string line = "Native preview: " + decimal(cpus) + " CPUs";
  const bool companion = args.size() == 9;
  if (companion) {
    // The same test the conversation's configuration makes for the llama.cpp back end.
    if (std::filesystem::path(args[4]).extension() == ".gguf") {
      const platform::LlamaThreads brain = platform::llama_threads(platform::llama_threads_asked(), cpus);
      line += ", brain decode " + decimal(brain.decode) + " and batch " + decimal(brain.batch) + " threads";
    } else {
      line += ", brain on the CPU pool";
    }
  }
  line += ", CPU pool " + decimal(platform::CpuPool::shared().threads()) + " threads";
  line += ", end of turn " + decimal(platform::threads_within(kSmartTurnThreads, cpus)) + " threads";
  if (companion) {
    const pocket::ThreadCounts speech = pocket::thread_counts(pocket::Engine::Options::factory({}), cpus);
    line += ", speech " + decimal(speech.ar) + " flow, " + decimal(speech.decoder) + " decoder and " +
            decimal(speech.full) + " text threads";
  }
  return line + "\n";
}

void run_transport(Runtime* runtime) {
  try {
    runtime->transport->run(runtime->stop);
  } catch (const std::exception& error) {
    write_error_line(std::string("Native transport: ") + error.what() + "\n");
    // The shell quits on SIGTERM with or without windows, and quitting destroys the runtime.
    ::kill(::getpid(), SIGTERM);
  }
}

}  // namespace

Runtime::~Runtime() {
  stop.store(true, std::memory_order_seq_cst);
  if (thread.joinable()) thread.join();
  transport.reset();
  game_host.reset();
  conversation.reset();
  smart_turn.reset();
  transcriber.reset();
  vad.reset();
}

RuntimePlaces program_places() {
  RuntimePlaces places;
  places.resources = resource_folder_for(running_program());
  places.support = support_folder();
  return places;
}

void load_vad(Runtime& runtime, const std::filesystem::path& resources) {
  const std::filesystem::path weights = resource(resources, "a0");
  if (weights.empty()) throw std::runtime_error("Missing bundled native VAD resource");
  runtime.vad = load_silero_model(weights);
}

PageSoundWorkers load_sound_events(const std::filesystem::path& resources) {
  const std::filesystem::path model = resource(resources, "a1");
  const std::filesystem::path class_map = resource(resources, "a2");
  if (model.empty() || class_map.empty()) throw std::runtime_error("Missing bundled sound resources");
  auto engine = std::make_shared<yamnet::Engine>(model.string());
  return yamnet::make_worker_factory(std::move(engine), yamnet::load_class_map(class_map));
}

PageTranscribe transcribe_function(Runtime& runtime) {
  return [runtime = &runtime](const QwenJob& job, const std::atomic<bool>* cancel) {
    const std::span<const float> pcm(job.audio.samples(), static_cast<std::size_t>(job.audio.sample_count()));
    return runtime->transcriber->transcribe(pcm, job.options, cancel, nullptr);
  };
}

PageScoreTurn score_turn_function(Runtime& runtime) {
  return [runtime = &runtime](const audio::AudioBlock& block, const std::atomic<bool>* cancel) {
    return runtime->smart_turn->score(block.samples(), block.sample_count(), cancel);
  };
}

void start_transport(Runtime& runtime, const std::filesystem::path& web_root, PageSoundWorkers make_yamnet,
                     PreviewTransport::Options options) {
  runtime.transport = std::make_unique<PreviewTransport>(
      web_root, transcribe_function(runtime), score_turn_function(runtime), "smart-turn", runtime.vad,
      std::move(make_yamnet), runtime.conversation.get(), runtime.game_host.get(), make_voice_session,
      std::move(options));
  runtime.thread = std::thread(run_transport, &runtime);
}

std::unique_ptr<Runtime> load_runtime(const std::vector<std::string>& args) {
  return load_runtime(args, program_places());
}

std::unique_ptr<QwenTranscriber> production_transcriber(const std::string& folder) {
  return std::make_unique<QwenTranscriber>(folder, false, kTranscriptionSamples, kTranscriptionTokens);
}

std::unique_ptr<QwenTranscriber> transcriber_with_dims(const std::string& folder, const QwenModelDims& dims) {
  return std::make_unique<QwenTranscriber>(folder, dims, kTranscriptionSamples, kTranscriptionTokens);
}

std::unique_ptr<Runtime> load_runtime(const std::vector<std::string>& args, const RuntimePlaces& places) {
  return load_runtime(args, places, production_transcriber);
}

std::unique_ptr<Runtime> load_runtime(const std::vector<std::string>& args, const RuntimePlaces& places,
                                      const TranscriberMaker& make_transcriber, const StopRequest* stop) {
  // Any list but one of eight paths starts voice input and the server alone.
  if (args.size() < 4) throw std::invalid_argument("Expected three or eight paths");
  // Between the steps: a stop unwinds what was built so far, each part whole.
  const auto step = [stop] {
    if (stop != nullptr) stop->check();
  };
  step();
  write_error_line(threads_line(args));
  auto runtime = std::make_unique<Runtime>();
  load_vad(*runtime, places.resources);
  step();
  PageSoundWorkers make_yamnet = load_sound_events(places.resources);
  step();

  // The program's own MLX, the one speech recognition runs on; the brain library sets its own.
  mlx::core::set_cache_limit(kMlxCacheLimit);
  mlx::core::set_wired_limit(kMlxWiredLimit);

  runtime->transcriber = make_transcriber(args[2]);
  step();
  runtime->smart_turn = std::make_unique<SmartTurnModel>(args[3], kSmartTurnThreads);
  step();

  if (args.size() == 9) {
    const auto started = std::chrono::steady_clock::now();
    // The token file may be a pipe whose writer never comes: the stop gives that wait up.
    std::function<bool()> stopping;
    if (stop != nullptr) stopping = [stop] { return stop->requested(); };
    ConversationConfig config;
    try {
      config = load_conversation_config(args[4], args[5], args[6], args[7], args[8], stopping);
    } catch (const platform::FileReadStopped&) {
      throw StartUpStopped();
    }
    step();
    // Kind 1 is the llama.cpp back end, every other kind runs on MLX.
    const std::string backend =
        config.brain.kind == 1 ? std::string("llama.cpp") : std::string("MLX ") + brain::Runtime::mlx_version();
    std::error_code ignored;
    std::filesystem::create_directories(places.support, ignored);
    config.data_dir = places.support.string();
    config.resources_dir = places.resources.string();
    // The conversation looks at the stop between its own steps and in its waits.
    ConversationServices services;
    services.stopping = stopping;
    try {
      runtime->conversation = std::make_unique<Conversation>(std::move(config), std::move(services));
    } catch (const ConversationStopped&) {
      throw StartUpStopped();
    }
    step();
    // The host's own random source and log sink; the real runtime and visit makers.
    game::GameHost::Options game_options;
    game_options.game_dir = (places.resources / "game").string();
    runtime->game_host = std::make_unique<game::GameHost>(*runtime->conversation, std::move(game_options));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, ms, std::chars_format::fixed, 0).ptr;
    write_error_line("Native preview: brain (" + backend + ") and TTS ready in " + std::string(digits, end) + " ms\n");
    step();
  }

  start_transport(*runtime, args[1], std::move(make_yamnet));
  return runtime;
}

}  // namespace quorin::app
