// Utterance understanding: building the lexicon, and the social and planner
// deferral detectors per utterance over the utterance table's texts.
#include "game/intent/deferral_detectors.h"
#include "game/intent/social_detectors.h"
#include "game/intent/utterance_lexicon.h"

#include "text/normalized_words.h"
#include "text/text_convert.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quorin;
using namespace quorin::game;

const std::vector<std::u16string>& corpus() {
  static const std::vector<std::u16string> texts = [] {
    std::ifstream in(QUORIN_SOURCE_DIR "/tests/text/tables/data/utterances.json");
    const nlohmann::json table = nlohmann::json::parse(in);
    std::vector<std::u16string> out;
    for (const auto& row : table.at("rows")) out.push_back(utf8_to_utf16(row.at("text").get<std::string>()));
    return out;
  }();
  return texts;
}

// Every rule from 33 on that is not shared with the built-in tables compiled anew.
void BM_BuildLexicon(benchmark::State& state) {
  init_utterance_lexicon();
  for (auto _ : state) {
    UtteranceLexicon lexicon;
    benchmark::DoNotOptimize(&lexicon);
  }
}
BENCHMARK(BM_BuildLexicon)->Unit(benchmark::kMillisecond);

void BM_SocialDetectors(benchmark::State& state) {
  init_utterance_lexicon();
  const auto& texts = corpus();
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::u16string& raw : texts) {
      const std::u16string t = normalize_words(raw).text;
      hits += is_volitional_statement(t, raw);
      hits += detect_emotional_bid(raw).has_value();
      hits += is_urgent_help_request(t);
      hits += parse_inventory_claim(t).has_value();
      hits += is_verb_idiom(t);
      hits += is_wellbeing_question(t);
      hits += is_identity_question(t);
      hits += is_praise_language(t);
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["per_utterance_us"] = benchmark::Counter(
      static_cast<double>(texts.size()) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SocialDetectors)->Unit(benchmark::kMicrosecond);

void BM_DeferralDetectors(benchmark::State& state) {
  init_utterance_lexicon();
  const auto& texts = corpus();
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::u16string& raw : texts) {
      const std::u16string t = normalize_words(raw).text;
      hits += is_contrast_retraction(t);
      hits += has_observable_trigger(t);
      hits += has_conditional_plan_language(t);
      hits += has_command_language(t);
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["per_utterance_us"] = benchmark::Counter(
      static_cast<double>(texts.size()) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeferralDetectors)->Unit(benchmark::kMicrosecond);

}  // namespace
