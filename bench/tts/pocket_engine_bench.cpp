// Real-time factor and time to first chunk of the Pocket generation pass on the
// tiny models folder that the speech tests' fixture writer makes (the speech
// models' own layer shapes are not known here, only their 32-float latents,
// 1,024-wide conditioning and 1,000-step caches), with thread budgets of 2 and
// 8, and the first audio of a one-sentence request. The real-time factor is
// wall time over the duration of the audio made.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "tts/engine_impl.h"
#include "tts/generation_pass.h"
#include "tts/noise.h"
#include "tts/pocket_runtime.h"
#include "tts/stage_timing.h"

namespace {

using namespace quorin::pocket;

// The fixture engine's options on `threads` threads, split by the engine itself, with
// no disk cache.
Engine::Options bench_options(std::int32_t threads) {
  Engine::Options o = Engine::Options::factory(
      Engine::Settings{QUORIN_POCKET_ENGINE "/models", QUORIN_POCKET_ENGINE "/voices", false});
  o.threads = threads;
  o.ar_threads = o.decoder_threads = o.full_threads = 0;
  o.disk_cache = false;
  return o;
}

// A seeded random voice state.
TensorBuffer bench_voice() {
  TensorBuffer voice({1, 27, 1024});
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  for (float& v : voice.values) v = dist(gen);
  return voice;
}

void BM_PocketPass(benchmark::State& state) {
  Engine::Impl engine(bench_options(static_cast<std::int32_t>(state.range(0))));
  TensorBuffer voice = bench_voice();
  const std::string text = "Hello there, it is good to see you again. Shall we play a little game today?";

  double audio_seconds = 0, wall_seconds = 0, first_ms = 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    seed_noise(11);
    std::size_t samples = 0;
    bool first = true;
    const auto start = std::chrono::steady_clock::now();
    generate(
        engine, text, voice,
        [&](const float*, std::size_t n) {
          if (first) {
            first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            first = false;
          }
          samples += n;
          return true;
        },
        500);
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    audio_seconds += static_cast<double>(samples) / 24000.0;
    ++passes;
  }
  state.counters["rtf"] = wall_seconds / audio_seconds;
  state.counters["first_chunk_ms"] = first_ms / static_cast<double>(passes);
  state.counters["audio_s"] = audio_seconds / static_cast<double>(passes);
}
BENCHMARK(BM_PocketPass)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// When the pass reached a stage, from the first-chunk report it writes to
// standard error while the stage profile is on; -1 when it is not there.
double stage_ms(const std::string& report, const std::string& stage) {
  const std::size_t at = report.find("    " + stage + " ");
  if (at == std::string::npos) return -1;
  std::size_t from = at + 4 + stage.size();
  while (from < report.size() && report[from] == ' ') ++from;
  double ms = -1;
  std::from_chars(report.data() + from, report.data() + report.size(), ms);
  return ms;
}

// A one-sentence request's first audio: wall time from the call to the first
// samples handed to the callback, with the conditioning snapshot held, at one
// flow step a frame, at eight and at thirty-two (slower frames, as the real flow
// model's are); and from the first-chunk report, how long the first latent
// waited for its decoder run.
void BM_PocketFirstAudio(benchmark::State& state) {
  Engine::Options o = bench_options(2);
  o.flow_steps = static_cast<std::int32_t>(state.range(0));
  Engine::Impl engine(o);
  TensorBuffer voice = bench_voice();
  const std::string text = "Hello there, it is good to see you again.";

  StageProfile::instance().set_enabled(true);
  double first_ms = 0, wait_ms = 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    seed_noise(11);
    bool first = true;
    std::FILE* report = std::tmpfile();
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(::fileno(report), 2);
    const auto start = std::chrono::steady_clock::now();
    generate(
        engine, text, voice,
        [&](const float*, std::size_t) {
          if (first) {
            first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            first = false;
          }
          return true;
        },
        500);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text_out(static_cast<std::size_t>(std::ftell(report)), '\0');
    std::rewind(report);
    text_out.resize(std::fread(text_out.data(), 1, text_out.size(), report));
    std::fclose(report);
    wait_ms += stage_ms(text_out, "first_decoder_start") - stage_ms(text_out, "first_latent_ready");
    ++passes;
  }
  StageProfile::instance().set_enabled(false);
  state.counters["first_audio_ms"] = first_ms / static_cast<double>(passes);
  state.counters["latent_wait_ms"] = wait_ms / static_cast<double>(passes);
}
BENCHMARK(BM_PocketFirstAudio)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// The runtime's bare loop for one latent frame on the same sessions: one flow
// model step, one flow head run and one decoder run, tensors made once.
void BM_BareFrame(benchmark::State& state) {
  Engine::Options o = Engine::Options::factory(
      Engine::Settings{QUORIN_POCKET_ENGINE "/models", QUORIN_POCKET_ENGINE "/voices", false});
  o.threads = static_cast<std::int32_t>(state.range(0));
  o.ar_threads = o.decoder_threads = o.full_threads = 0;
  Engine::Impl engine(o);
  const auto& api = pocket_api();
  const auto memory = api.cpu_memory();
  std::vector<float> latent(32, 0.1f), empty(1), h(64, 0.0f), c(64, 0.1f), st(1, 0.5f), overlap(1920, 0.0f);
  std::vector<std::int64_t> count = {0};
  const std::int64_t ld[3] = {1, 1, 32}, cd[3] = {1, 0, 1024}, hd[2] = {1, 64}, one[2] = {1, 1}, xd[2] = {1, 32},
                     od[3] = {1, 1, 1920}, nd[1] = {1};
  auto lv = api.float_tensor(memory, latent.data(), 32, ld);
  auto cv = api.float_tensor(memory, empty.data(), 0, cd);
  auto hv = api.float_tensor(memory, h.data(), 64, hd);
  auto nv = api.tensor(memory, count.data(), 8, nd, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  auto condv = api.float_tensor(memory, c.data(), 64, hd);
  auto sv = api.float_tensor(memory, st.data(), 1, one);
  auto xv = api.float_tensor(memory, latent.data(), 32, xd);
  auto ov = api.float_tensor(memory, overlap.data(), 1920, od);
  const OrtValue* flow_in[4] = {lv.get(), cv.get(), hv.get(), nv.get()};
  const OrtValue* head_in[4] = {condv.get(), sv.get(), sv.get(), xv.get()};
  const OrtValue* dec_in[2] = {lv.get(), ov.get()};
  const auto run = [&](const Session& s, const OrtValue* const* in, std::size_t n) {
    std::vector<OrtValue*> out(s.output_names.size(), nullptr);
    api.check(api->Run(s.handle.get(), nullptr, s.input_name_ptrs.data(), in, n, s.output_name_ptrs.data(),
                       out.size(), out.data()));
    for (OrtValue* v : out) api->ReleaseValue(v);
  };
  for (auto _ : state) {
    run(*engine.flow_main, flow_in, 4);
    run(*engine.flow_head, head_in, 4);
    run(*engine.decoder, dec_in, 2);
  }
}
BENCHMARK(BM_BareFrame)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
