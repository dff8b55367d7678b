// Time to the first reply token of a chat turn on a random model of the E4B
// width: with the system prefix already stored ("warm") and from a session that
// must prefill its system turn first ("cold"). Each is measured beside the bare
// model loop over the same tokens in the same run (restore, feed the new tokens
// in chunks of 512, one logits draw), and the ratio says what the session adds.
// Beside them, the prefix cache's prefill of a long prefix, which on the E4B
// layout runs only the layers that fill caches, against full steps over the
// same ids. The model is the decoder benchmark's E4B folder:
//   cmake --build <dir> --target quorin_bench_gemma_decoder_models
// or QUORIN_BENCH_E4B=<folder>; the tokenizer is the tiny test model's.
#include "brain/gemma/gemma_session.h"
#include "tests/brain/gemma/gemma_model_fixture.h"
#include "text/chat_template.h"

#include <benchmark/benchmark.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace quorin {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 512;
constexpr std::uint64_t kBudget = std::uint64_t{64} << 30;

fs::path e4b_folder() {
  if (const char* env = std::getenv("QUORIN_BENCH_E4B")) return env;
  return fs::path(QUORIN_BINARY_DIR) / "fixtures/gemma-decoders-bench/e4b";
}

struct Rig {
  std::unique_ptr<GemmaModel> model;
  std::unique_ptr<GemmaTokenizer> tokenizer;
  std::unique_ptr<GemmaPolicy> policy;
};

Rig* rig() {
  static Rig* loaded = [] () -> Rig* {
    const fs::path folder = e4b_folder();
    if (!fs::exists(folder / "config.json")) return nullptr;
    auto r = new Rig;
    std::vector<std::int32_t> rows(kRows);
    std::iota(rows.begin(), rows.end(), 0);
    r->model = GemmaTestAccess::model(folder, rows, 4096, GemmaTestAccess::e4b_dims_of(folder));
    r->tokenizer = std::make_unique<GemmaTokenizer>(fs::path(QUORIN_BINARY_DIR) / "fixtures/gemma_tiny/tokenizer.json");
    std::vector<std::uint32_t> ids(kRows);
    std::iota(ids.begin(), ids.end(), 0u);
    const std::vector<std::uint32_t> tones = {300, 301};
    r->policy = std::make_unique<GemmaPolicy>(ids, std::vector<std::uint32_t>{}, tones, 0.0);
    return r;
  }();
  return loaded;
}

// About 300 tokens of system text and a short turn.
std::string system_text() {
  std::string s = "You are Quorin, a small creature who lives in a jar on the desk. ";
  while (s.size() < 1100) s += "she hums a little song while the rain taps on the glass, and we talk about the stars. ";
  return s;
}
const char* const kTurn = "hello there, how are you today? tell me about the light in the jar.";

std::unique_ptr<GemmaSession> new_session(Rig& r) {
  return std::make_unique<GemmaSession>(*r.model, *r.policy, *r.tokenizer, std::vector<std::int32_t>{1},
                                        system_text(), 24, 8, kBudget, 0);
}

// An ephemeral one-token turn: seconds until its first piece (or its end).
double first_token_seconds(GemmaSession& session, Clock::time_point t0) {
  GemmaSession::Chat c;
  c.turn = kTurn;
  c.max_tokens = 1;
  c.keep = false;
  c.temperature = 0.0;
  c.seed = 1;
  c.fixed_seed = true;
  double seconds = -1;
  session.chat(c, [&](GemmaSession::Event e, std::string_view, const GemmaSession::Reply&) {
    if (seconds < 0 && (e == GemmaSession::Event::piece || e == GemmaSession::Event::end)) {
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return true;
  });
  return seconds;
}

// The bare loop: from `snapshot` (or nothing), feed ids[from..] in chunks of 512, draw once.
double bare_seconds(GemmaModel& model, const std::vector<std::int32_t>& ids, std::size_t from,
                    const GemmaModel::Snapshot* snapshot) {
  const auto t0 = Clock::now();
  if (snapshot) model.restore(*snapshot);
  mx::array h = mx::zeros({1});
  for (std::size_t at = from; at < ids.size();) {
    const std::size_t n = std::min<std::size_t>(512, ids.size() - at);
    h = model.step(ids.data() + at, n, true);
    at += n;
  }
  mx::array token = mx::argmax(mx::reshape(model.reply_logits(h), {-1}));
  mx::eval(token);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  model.reset();
  return s;
}

std::vector<std::int32_t> prompt_ids(const GemmaSession& session, const Rig& r) {
  return r.tokenizer->encode(session.format_turn(session.history_text(), kTurn, false));
}

void report(benchmark::State& state, double session_s, double bare_s, std::size_t fed) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ttft_ms"] = session_s / n * 1e3;
  state.counters["bare_ms"] = bare_s / n * 1e3;
  state.counters["over_bare"] = bare_s > 0 ? session_s / bare_s : 0;
  state.counters["fed_tokens"] = static_cast<double>(fed);
}

void BM_FirstTokenWarmSystemPrefix(benchmark::State& state) {
  Rig* r = rig();
  if (!r) {
    state.SkipWithError("E4B-width model folder missing (see the file's first lines)");
    return;
  }
  auto session = new_session(*r);
  const std::vector<std::int32_t> ids = prompt_ids(*session, *r);
  const GemmaPrefixCache::Entry sys = session->prefixes().entry("sys");
  const std::size_t from = sys.ids.size() - 1;
  double session_s = 0, bare_s = 0;
  for (auto _ : state) {
    session_s += first_token_seconds(*session, Clock::now());
    bare_s += bare_seconds(*r->model, ids, from, &sys.snapshot);
  }
  report(state, session_s, bare_s, ids.size() - from);
}

void BM_FirstTokenColdSystemPrefix(benchmark::State& state) {
  Rig* r = rig();
  if (!r) {
    state.SkipWithError("E4B-width model folder missing (see the file's first lines)");
    return;
  }
  std::vector<std::int32_t> ids;
  double session_s = 0, bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto session = new_session(*r);  // prefills the system turn
    session_s += first_token_seconds(*session, t0);
    if (ids.empty()) ids = prompt_ids(*session, *r);
    session.reset();
    bare_s += bare_seconds(*r->model, ids, 0, nullptr);
  }
  report(state, session_s, bare_s, ids.size());
}

void BM_PrefixPrefillAgainstFullSteps(benchmark::State& state) {
  Rig* r = rig();
  if (!r) {
    state.SkipWithError("E4B-width model folder missing (see the file's first lines)");
    return;
  }
  std::string text = system_text();
  while (text.size() < 5000) text += system_text();
  const std::vector<std::int32_t> ids = r->tokenizer->encode(text);
  const std::size_t fed = ids.size() - 1;  // the last id stays pending
  GemmaPrefixCache cache(*r->model, *r->tokenizer, 8);
  double prefix_s = 0, full_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    cache.prefill("long", text, std::nullopt, false, nullptr, {}, 0);
    prefix_s += std::chrono::duration<double>(Clock::now() - t0).count();
    cache.erase("long");
    t0 = Clock::now();
    for (std::size_t at = 0; at < fed;) {
      const std::size_t n = std::min<std::size_t>(512, fed - at);
      r->model->step(ids.data() + at, n, true);
      at += n;
    }
    full_s += std::chrono::duration<double>(Clock::now() - t0).count();
    r->model->reset();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["prefix_ms"] = prefix_s / n * 1e3;
  state.counters["full_steps_ms"] = full_s / n * 1e3;
  state.counters["prefix_over_full"] = full_s > 0 ? prefix_s / full_s : 0;
  state.counters["fed_tokens"] = static_cast<double>(fed);
}

BENCHMARK(BM_FirstTokenWarmSystemPrefix)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstTokenColdSystemPrefix)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefixPrefillAgainstFullSteps)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin
