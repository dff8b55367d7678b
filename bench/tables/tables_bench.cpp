// Feedback classifications per second over the utterance table, and the cost
// of the longest turn a page may send.
#include "text/feedback.h"
#include "text/text_convert.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The table is read, parsed and converted on the first call, and later calls return the same
// vector. An unopened file, bad JSON or a row without "text" throws here.
const std::vector<std::u16string>& utterances() {
  static const std::vector<std::u16string> texts = [] {
    std::ifstream in(QUORIN_SOURCE_DIR "/tests/text/tables/data/utterances.json");
    const nlohmann::json table = nlohmann::json::parse(in);
    std::vector<std::u16string> out;
    for (const auto& row : table.at("rows")) out.push_back(quorin::utf8_to_utf16(row.at("text").get<std::string>()));
    return out;
  }();
  return texts;
}

void BM_ClassifyUtteranceTable(benchmark::State& state) {
  const auto& texts = utterances();
  quorin::classify_feedback(u"good boy");  // build the tables outside the timing
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(quorin::classify_feedback(text));
  }
  // Items are texts, not passes over the table: 10 iterations over 300 rows would count as 3,000
  // items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_ClassifyUtteranceTable);

void BM_ClassifyLongestTurn(benchmark::State& state) {
  std::u16string text;
  while (text.size() < 65536) text += u"good boy ";
  // The phrase is 9 units long, so the loop stops at 7,282 copies, or 65,538 units. Cutting back
  // to 65,536 leaves the last phrase as "good bo".
  text.resize(65536);
  for (auto _ : state) benchmark::DoNotOptimize(quorin::classify_feedback(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyLongestTurn);

}  // namespace
