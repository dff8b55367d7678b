// Utterance understanding: building the lexicon; the social and planner
// deferral detectors, and classification with the grounded-command check, per
// utterance over the utterance table's texts; one utterance at the length cap.
#include "game/intent/deferral_detectors.h"
#include "game/intent/fast_classification.h"
#include "game/intent/grounded_command.h"
#include "game/intent/social_detectors.h"
#include "game/intent/utterance_lexicon.h"

#include "text/normalized_words.h"
#include "text/text_convert.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quorin;
using namespace quorin::game;

// The table is read and converted on the first call and kept for the rest of the run. A missing
// file or a row without "text" throws, and as the static is then not set, the next call tries
// again. Callers fetch it before they start their clock.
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

// Gives the mean over all passes, reading the clock on entry, so call it right after the loop. If
// 100 passes over 50 texts took 20,000 microseconds, the result is 20,000 / 5,000 = 4. The number
// of texts must not be zero.
double per_utterance_us(const benchmark::State& state, std::chrono::steady_clock::time_point start,
                        std::size_t utterances) {
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return us / (static_cast<double>(state.iterations()) * static_cast<double>(utterances));
}

// Every rule from 33 on that is not shared with the built-in tables compiled anew.
void BM_BuildLexicon(benchmark::State& state) {
  // The shared lexicon is set up first, so its one-time cost does not land in the first timed
  // pass, which builds a separate local one.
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
  // Each detector adds 0 or 1, and the sum is used after the loop so the calls cannot be optimised
  // away. It grows over all passes and is not a count for one pass over the table.
  std::size_t hits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const std::u16string& raw : texts) {
      // Normalising is done once per text and is part of the figure. Most detectors read the
      // normalised form, detect_emotional_bid reads the raw text and is_volitional_statement takes
      // both.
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
  state.counters["us_per_utterance"] = per_utterance_us(state, start, texts.size());
}
BENCHMARK(BM_SocialDetectors)->Unit(benchmark::kMicrosecond);

// Built like BM_SocialDetectors, normalising included, so both means have the same base cost. No
// detector's answer skips another: all four run on every text.
void BM_DeferralDetectors(benchmark::State& state) {
  init_utterance_lexicon();
  const auto& texts = corpus();
  std::size_t hits = 0;
  const auto start = std::chrono::steady_clock::now();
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
  state.counters["us_per_utterance"] = per_utterance_us(state, start, texts.size());
}
BENCHMARK(BM_DeferralDetectors)->Unit(benchmark::kMicrosecond);

// classify_utterance and then is_grounded_command, as the fast plan calls them,
// per utterance: the median and 99th percentile of one pass over the table.
void BM_ClassifyAndGround(benchmark::State& state) {
  init_utterance_lexicon();
  const auto& texts = corpus();
  // One small turn serves every text, so differences between samples come from the utterance and
  // not from the world. The line break inside the raw string is plain JSON whitespace.
  const Json turn = Json::parse(R"({"focus": {"lookTarget": {"id": "p1", "kind": "plant"}},
    "objects": {"nearby": [{"id": "a1", "name": "Red Potion", "kind": "potion"}]}})");
  std::vector<double> per_utterance;
  std::size_t grounded = 0;
  for (auto _ : state) {
    for (const std::u16string& raw : texts) {
      const auto start = std::chrono::steady_clock::now();
      const Json c = classify_utterance(raw);
      // The grounding check runs only for texts classified as commands, so samples of other kinds
      // hold the classification alone. This is one reason the median and the 99th percentile can
      // lie far apart.
      if (c["kind"] == "command") grounded += is_grounded_command(raw, c, turn);
      per_utterance.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  benchmark::DoNotOptimize(grounded);
  // Samples from all passes are sorted together: 3 passes over 200 texts give 600 samples, with
  // the median at index 300 and the 99th percentile at 594. At least one sample is needed, since
  // the vector is indexed without a check.
  std::sort(per_utterance.begin(), per_utterance.end());
  state.counters["median_us"] = per_utterance[per_utterance.size() / 2];
  state.counters["p99_us"] = per_utterance[per_utterance.size() * 99 / 100];
}
BENCHMARK(BM_ClassifyAndGround)->Unit(benchmark::kMicrosecond);

// The floor under every classification: normalising the utterance and one rule
// match on it (the no-touch test's lookup plus rule 215), per utterance.
void BM_BareNormaliseAndOneRule(benchmark::State& state) {
  init_utterance_lexicon();
  const auto& texts = corpus();
  // The rule is looked up once and held by reference, so the loop pays for matching and not for
  // finding it.
  const TextRule& rule = lexicon_rule(215);
  std::size_t hits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const std::u16string& raw : texts) {
      const NormalizedWords n = normalize_words(raw);
      hits += utterance_lexicon().no_touch_phrases.count(n.text);
      hits += rule.test(n.text);
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["us_per_utterance"] = per_utterance_us(state, start, texts.size());
}
BENCHMARK(BM_BareNormaliseAndOneRule)->Unit(benchmark::kMicrosecond);

// The costliest text the classifier reads: whole-utterance praise at the cap.
void BM_ClassifyAtTheCap(benchmark::State& state) {
  init_utterance_lexicon();
  // Whole phrases of 9 units are added until the limit is reached, so the text can end up to 8
  // units past it: a limit of 100 would give 12 phrases and 108 units. Filling exactly to the
  // limit could cut the last word and spoil the repeated praise.
  std::u16string text;
  while (text.size() < kClassifiedTextLimit) text += u"good boy ";
  for (auto _ : state) benchmark::DoNotOptimize(classify_utterance(text));
}
BENCHMARK(BM_ClassifyAtTheCap)->Unit(benchmark::kMillisecond);

}  // namespace
