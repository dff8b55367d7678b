// Figures for the text core: rule matches on an utterance and on the longest
// request text, speech chunking of a long reply, and number text.
#include "text/speech_chunks.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <benchmark/benchmark.h>

#include <string>

namespace quorin {
namespace {

// A command rule of the kind the utterance tables hold.
const TextRule& command_rule(bool utf) {
  // Both rules are built once from this one translated pattern and differ only in the last flag.
  // Callers fetch the reference before their timed loop, which keeps translation and compile out
  // of the figures.
  static const std::u16string pattern = translate_js_pattern(
      u"\\b(?:please\\s+)?(?:go|walk|run|head)\\s+(?:to\\s+)?(?:the\\s+)?(north|south|east|west)(?:\\s+door)?\\b");
  static const TextRule plain(pattern, true, false);
  static const TextRule wide(pattern, true, true);
  return utf ? wide : plain;
}

std::u16string utterance() {
  std::u16string text =
      u"okay so I was thinking that maybe we could look around a little more before we leave, and then if "
      u"nothing turns up in the old hall we should probably just head to the west door and see what is there";
  // The sentence is 198 units long and gains two spaces. Its "head to the west door" starts at
  // unit 155, so a search passes over most of the text before it matches.
  text.resize(200, u' ');
  return text;
}

std::u16string long_text() {
  std::u16string text;
  const std::u16string filler = u"the walls are damp and the torches flicker while the dog sniffs around. ";
  while (text.size() < 65536 - 40) text += filler;
  text += u"please go to the north door";
  text.resize(65536, u' ');
  return text;
}

void BM_RuleUtterance(benchmark::State& state) {
  const TextRule& rule = command_rule(state.range(0) != 0);
  const std::u16string text = utterance();
  for (auto _ : state) benchmark::DoNotOptimize(rule.match(text));
  state.SetItemsProcessed(state.iterations());
  // The label tells which PCRE2 path the figure belongs to, since JIT and interpreter timings are
  // not comparable.
  state.SetLabel(rule.jit() ? "jit" : "interpreter");
}
BENCHMARK(BM_RuleUtterance)->ArgName("utf")->Arg(0)->Arg(1);

void BM_RuleLongText(benchmark::State& state) {
  const TextRule& rule = command_rule(state.range(0) != 0);
  const std::u16string text = long_text();
  for (auto _ : state) benchmark::DoNotOptimize(rule.match(text));
  state.SetItemsProcessed(state.iterations());
  // Two bytes per UTF-16 unit: 65,536 units count as 131,072 bytes an iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * 2));
}
BENCHMARK(BM_RuleLongText)->ArgName("utf")->Arg(0)->Arg(1);

// A UTF rule meeting a lone surrogate copies the subject once per match.
void BM_RuleLongTextLoneSurrogate(benchmark::State& state) {
  const TextRule& rule = command_rule(true);
  std::u16string text = long_text();
  // A high surrogate replaces the 'a' of "are"; the 'r' after it is no low surrogate, so the pair
  // stays incomplete.
  text[10] = char16_t(0xD83D);
  for (auto _ : state) benchmark::DoNotOptimize(rule.match(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleLongTextLoneSurrogate);

// The pattern is passed as text on every call, so the time includes whatever js_rule_search does
// to get a rule from it. The benchmarks above hold a rule built beforehand.
void BM_JsRuleSearchUtterance(benchmark::State& state) {
  const std::u16string text = utterance();
  for (auto _ : state) benchmark::DoNotOptimize(js_rule_search("\\b(?:go|head)\\s+to\\s+the\\s+(north|west)\\b", text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsRuleSearchUtterance);

// Cycles through six sentences that mix short exclamations, an ellipsis, quotes, a decimal point
// and a long stretch without punctuation, then cuts at exactly 65,536 units, wherever in a
// sentence that falls.
std::u16string long_reply() {
  std::u16string text;
  const std::u16string sentences[] = {
      u"Oh, that is a lovely idea! ", u"I think we should try it tomorrow, when the sun is out. ",
      u"Hmm\u2026 ", u"\"Really?\" she asked. ",
      u"and then we walked along the river for a long while without saying anything at all because the evening "
      u"was so quiet that words felt out of place ",
      u"It costs 3.5 coins; not bad. "};
  std::size_t i = 0;
  while (text.size() < 65536) text += sentences[i++ % std::size(sentences)];
  text.resize(65536);
  return text;
}

void BM_SpeechChunks64K(benchmark::State& state) {
  const std::u16string text = long_reply();
  const bool first = state.range(0) != 0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    const SpeechChunkSplit split = split_speech_chunks(text, true, first, SpeechChunkOptions{});
    // Overwritten rather than summed: the input is the same each time, so the counter shows the
    // chunks of one split.
    chunks = split.chunks.size();
    benchmark::DoNotOptimize(split.chunks.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * 2));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_SpeechChunks64K)->ArgName("first")->Arg(0)->Arg(1);

void BM_NumberToUtf16(benchmark::State& state) {
  // The values cover short fractions, a negative, an integer, 2^53, the smallest subnormal 5e-324,
  // and 1e21, where JavaScript switches to exponent form. Each iteration converts one of the seven
  // in turn, so the rate is an average over them.
  const double values[] = {0.1, 123.456, 1e21, 9007199254740992.0, 5e-324, -1.5, 42};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(number_to_utf16(values[i++ % std::size(values)]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumberToUtf16);

}  // namespace
}  // namespace quorin
