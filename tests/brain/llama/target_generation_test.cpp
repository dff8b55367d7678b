// Generation on the tiny GGUF: action lines held to the grammar (checked by a
// parser of its own here), free text left alone until a newline and "ACT:",
// a vocabulary whose llama.cpp pieces disagree with the tokenizer, a long
// reply, seeded reproducibility, the odds of a draw the grammar refused, and
// the lifecycle of one run.
#include "brain/llama/fake_text_model.h"
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_text_model.h"
#include "brain/llama/sampler.h"
#include "brain/llama/target_generation.h"
#include "tests/brain/llama/llama_fixtures.h"

#include <gtest/gtest.h>
#include <llama.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace quorin::llama {
namespace {

using testing::fixture;
using testing::ScopedEnv;
using testing::tiny_settings;
using testing::token_id;
using testing::tokenizer;

const std::uint32_t kEos[] = {1, 106};

// The action part of a reply, written from the grammar's description.
bool parses_as_action_part(const std::string& text) {
  static const std::regex grammar(
      "(ACT:C:-|(ACT:N:-|ACT:[LMFPDERISYZKBGWQXHVUA]:[a-zA-Z0-9_-]+(\nACT:[LMFPDERISYZKBGWQXHVUA]:[a-zA-Z0-9_-]+){0,2})"
      "(\nWANT:[LMFPDERISYZKBGWQXHVUA]:[a-zA-Z0-9_-]+:(meal|return|quiet))?)\n?");
  return std::regex_match(text, grammar);
}

// Whether some continuation of the text is an action part: a small matcher over
// the grammar's pieces that accepts running out of text anywhere.
class ActionPrefix {
 public:
  static bool valid(const std::string& text) { return ActionPrefix(text).root(); }

 private:
  explicit ActionPrefix(const std::string& text) : s_(text) {}
  using Ends = std::vector<std::size_t>;  // positions reached; npos: the text ran out
  static constexpr std::size_t kOut = std::string::npos;

  Ends lit(std::size_t i, const std::string& l) const {
    for (std::size_t k = 0; k < l.size(); ++k) {
      if (i + k == s_.size()) return {kOut};
      if (s_[i + k] != l[k]) return {};
    }
    return {i + l.size()};
  }
  Ends code(std::size_t i) const {
    if (i == s_.size()) return {kOut};
    return std::string("LMFPDERISYZKBGWQXHVUA").find(s_[i]) != std::string::npos ? Ends{i + 1} : Ends{};
  }
  Ends target(std::size_t i) const {
    const auto ok = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
    if (i == s_.size()) return {kOut};
    if (!ok(s_[i])) return {};
    Ends ends;
    std::size_t j = i;
    while (j < s_.size() && ok(s_[j])) ends.push_back(++j);
    if (j == s_.size()) ends.push_back(kOut);
    return ends;
  }
  template <typename... Steps>
  Ends seq(std::size_t i, Steps... steps) const {
    Ends current = {i};
    for (const auto& step : {std::function<Ends(std::size_t)>(steps)...}) {
      Ends next;
      for (const std::size_t at : current) {
        if (at == kOut) {
          next.push_back(kOut);
          continue;
        }
        for (const std::size_t e : step(at)) next.push_back(e);
      }
      current = next;
    }
    return current;
  }
  Ends action(std::size_t i) const {
    return seq(i, [&](std::size_t a) { return lit(a, "ACT:"); }, [&](std::size_t a) { return code(a); },
               [&](std::size_t a) { return lit(a, ":"); }, [&](std::size_t a) { return target(a); });
  }
  Ends want(std::size_t i) const {
    Ends ends;
    for (const char* tail : {"meal", "return", "quiet"}) {
      for (const std::size_t e :
           seq(i, [&](std::size_t a) { return lit(a, "WANT:"); }, [&](std::size_t a) { return code(a); },
               [&](std::size_t a) { return lit(a, ":"); }, [&](std::size_t a) { return target(a); },
               [&](std::size_t a) { return lit(a, ":"); }, [&](std::size_t a) { return lit(a, tail); })) {
        ends.push_back(e);
      }
    }
    return ends;
  }
  bool accepts(const Ends& ends) const {
    for (const std::size_t e : ends) {
      if (e == kOut || e == s_.size()) return true;
      if (s_[e] == '\n' && e + 1 == s_.size()) return true;
    }
    return false;
  }
  bool root() const {
    if (accepts(lit(0, "ACT:C:-"))) return true;
    Ends heads = lit(0, "ACT:N:-");
    Ends lines = action(0);
    for (int extra = 0; extra < 2; ++extra) {
      Ends more;
      for (const std::size_t e : lines) {
        if (e == kOut) continue;
        for (const std::size_t n : seq(e, [&](std::size_t a) { return lit(a, "\n"); },
                                       [&](std::size_t a) { return action(a); })) {
          more.push_back(n);
        }
      }
      heads.insert(heads.end(), lines.begin(), lines.end());
      lines = more;
    }
    heads.insert(heads.end(), lines.begin(), lines.end());
    Ends all = heads;
    for (const std::size_t e : heads) {
      if (e == kOut) continue;
      for (const std::size_t n :
           seq(e, [&](std::size_t a) { return lit(a, "\n"); }, [&](std::size_t a) { return want(a); })) {
        all.push_back(n);
      }
    }
    return accepts(all);
  }

  const std::string& s_;
};

TEST(ActionGrammar, ParserOfTheTests) {
  struct Row {
    const char* text;
    bool valid;
  };
  for (const Row& row : std::vector<Row>{{"ACT:C:-", true},
                                         {"ACT:N:-\nWANT:M:bowl_1:meal\n", true},
                                         {"ACT:L:ball\nACT:F:door-2\nACT:Z:x", true},
                                         {"ACT:L:a\nACT:L:b\nACT:L:c\nACT:L:d", false},
                                         {"ACT:T:ball", false},
                                         {"ACT:C:-\nWANT:M:x:meal", false},
                                         {"ACT:L:", false},
                                         {"ACT:L:ball\nWANT:L:ball:nap", false}}) {
    EXPECT_EQ(parses_as_action_part(row.text), row.valid) << row.text;
    if (row.valid) EXPECT_TRUE(ActionPrefix::valid(row.text)) << row.text;
  }
  for (const char* prefix : {"ACT", "ACT:", "ACT:C", "ACT:C:", "ACT:N:", "ACT:L:b", "ACT:L:b\nW", "ACT:L:b\nWANT:M:x:me",
                             "ACT:L:b\nACT:L:c\nACT:F", "ACT:C:-\n"}) {
    EXPECT_TRUE(ActionPrefix::valid(prefix)) << prefix;
  }
  for (const char* wrong : {"ACT:T", "ACT:L:", "ACT:L:b\nACT:L:c\nACT:L:d\nACT", "ACT:C:-\nACT", "ACT:L:b c",
                            "ACT:L:b\nWANT:M:x:nap", "X"}) {
    EXPECT_FALSE(ActionPrefix::valid(wrong) && parses_as_action_part(wrong)) << wrong;
    if (std::string(wrong) != "ACT:L:") EXPECT_FALSE(ActionPrefix::valid(wrong)) << wrong;
  }
}

TEST(ActionGrammar, TextAndExtraCodes) {
  EXPECT_EQ(action_grammar({}).size(), 242u);
  const std::string with = action_grammar({"snack_2", "Bad", "", "x y", std::string(65, 'a'), "nap"});
  EXPECT_NE(with.find("code ::= [LMFPDERISYZKBGWQXHVUA] | \"snack_2\" | \"nap\"\n"), std::string::npos) << with;
  EXPECT_EQ(with.find("Bad"), std::string::npos);
}

// The held draw on a three-id table whose first id the grammar refuses: the
// allowed ids keep their own odds renormalised, which needs the second draw to
// take a number of its own; on the first number again the refused id's share
// would all go to the id beside it.
TEST(HeldDraw, RefusedChoiceIsDrawnAgainOnTheNextNumber) {
  constexpr float kRefused = -std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    std::array<float, 3> odds;  // ids 0, 1, 2
    bool refuse_first;
    double temperature;
    std::array<double, 3> expected;
  } rows[] = {
      {"refused share spread over the allowed", {0.2f, 0.4f, 0.4f}, true, 1.0, {0.0, 0.5, 0.5}},
      {"uneven allowed odds", {0.5f, 0.125f, 0.375f}, true, 1.0, {0.0, 0.25, 0.75}},
      {"nothing refused keeps the model's odds", {0.2f, 0.4f, 0.4f}, false, 1.0, {0.2, 0.4, 0.4}},
      {"greedy choice refused", {0.5f, 0.2f, 0.3f}, true, 0.0, {0.0, 0.0, 1.0}},
  };
  constexpr int kDraws = 20000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sampler sampler(3);
    std::array<float, 3> logits{}, held{};
    for (std::size_t i = 0; i < 3; ++i) logits[i] = held[i] = std::log(row.odds[i]);
    if (row.refuse_first) held[0] = kRefused;
    std::uint64_t numbers = 0;
    std::array<int, 3> counts{};
    int refusals = 0;
    for (int k = 0; k < kDraws; ++k) {
      bool refused = false;
      const std::uint32_t id = grammar_held_draw(
          logits.data(), [&](const float* r, double u) { return sampler.draw(r, nullptr, row.temperature, u); },
          [&](std::uint32_t i) { return !row.refuse_first || i != 0; }, [&] { return held.data(); },
          [&] { return draw_number(77, numbers++); }, refused);
      ASSERT_LT(id, 3u);
      ++counts[id];
      refusals += refused ? 1 : 0;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(static_cast<double>(counts[i]) / kDraws, row.expected[i], 0.015) << "id " << i;
    }
    // One number a draw, and one more for each refused draw.
    EXPECT_EQ(numbers, static_cast<std::uint64_t>(kDraws + refusals));
  }
}

// Rows: the printable characters, the merged words, the newline byte and "\nACT:",
// and with `ends` the end-of-sequence ids.
std::vector<std::uint32_t> reply_rows(bool with_newlines, bool ends = false) {
  std::vector<std::uint32_t> rows;
  if (ends) {
    for (const std::uint32_t id : kEos) rows.push_back(id);
  }
  for (char c = '!'; c <= '~'; ++c) rows.push_back(token_id(std::string(1, c)));
  rows.push_back(token_id("\xE2\x96\x81"));
  for (const char* word : {"ACT:", "WANT:", "ACT", "meal", "return", "quiet", "\xE2\x96\x81hello", "\xE2\x96\x81the",
                           "\xE2\x96\x81jar", "user", "model"}) {
    rows.push_back(token_id(word));
  }
  if (with_newlines) {
    rows.push_back(token_id("<0x0A>"));
    rows.push_back(token_id("\nACT:"));
  }
  return rows;
}

// Rows of several characters a token: the vocabulary's merged words and their
// pieces (but "\nACT:"), and single letters up to the policy's 64 rows.
std::vector<std::uint32_t> word_rows() {
  std::vector<std::uint32_t> rows;
  for (const auto& [text, id] : tokenizer().tables().text_to_id) {
    if (text.size() >= 2 && text[0] != '<' && text != "\xE2\x96\x81" && text.find('\n') == std::string::npos) {
      rows.push_back(id);
    }
  }
  for (char c = 'a'; rows.size() < 64; ++c) rows.push_back(token_id(std::string(1, c)));
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The grammar cases run on the narrow one-layer model: what they check is the
// sampling and the grammar, and each of its steps is too short for a second
// thread to do other than wait on the first.
struct Harness {
  explicit Harness(const std::string& file = "narrow.gguf", std::int32_t capacity = 1024, std::int32_t resident = 2)
      : context(tiny_settings(capacity, resident, 1, file)), model(context, 512) {}

  Policy make_policy(const std::vector<std::uint32_t>& rows, std::vector<std::uint32_t> tones) {
    return Policy(rows.data(), rows.size(), nullptr, 0, tones.data(), tones.size(), 0.15);
  }

  TargetGeneration::Setup setup(Policy& policy, std::uint64_t seed, const std::string& prefix, std::int32_t limit) {
    TargetGeneration::Setup s(tokenizer());
    s.model = &model;
    s.policy = &policy;
    s.eos = kEos;
    s.eos_count = 2;
    s.limit = limit;
    s.temperature = 8.0;  // the random model's logits are sharp; a flat draw visits more tokens
    s.seed = seed;
    s.prefix = prefix;
    return s;
  }

  // Runs one generation to its end; returns the generator for inspection.
  std::unique_ptr<TargetGeneration> run(TargetGeneration::Setup s, const SnapshotHandle* base = nullptr) {
    auto g = std::make_unique<TargetGeneration>(std::move(s));
    const std::vector<std::int32_t> prompt = tokenizer().encode("<bos><|turn>user\nhello<turn|>\n<|turn>model\n");
    std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
    g->start(base, ids.data(), static_cast<std::int32_t>(ids.size()));
    bool stop = false;
    while (!g->stream().finished) g->step(stop);
    return g;
  }

  ScopedEnv threads{"QUORIN_LLAMA_THREADS", "1"};
  LlamaContext context;
  LlamaTextModel model;
};

TEST(TargetGeneration, ActionPrefixHoldsEveryTokenToTheGrammar) {
  Harness h;
  Policy policy = h.make_policy(reply_rows(true, true), {token_id("a")});
  int complete = 0;
  std::uint64_t resampled = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    auto g = h.run(h.setup(policy, seed, "ACT:", 40));
    resampled += g->stats().resampled;
    EXPECT_TRUE(g->has_grammar());
    EXPECT_TRUE(g->grammar_active());
    const std::string& text = g->stream().text;
    EXPECT_TRUE(ActionPrefix::valid(text)) << text;
    if (g->stream().tokens.size() < 40) {
      EXPECT_TRUE(parses_as_action_part(text)) << text;  // ended by an end-of-sequence id
      ++complete;
    }
    EXPECT_EQ(g->finish(), "");
    EXPECT_EQ(h.model.position(), 0);
  }
  EXPECT_GT(complete, 0);
  EXPECT_GT(resampled, 0u);  // the random model's own choices were refused and drawn again
}

TEST(TargetGeneration, FreeTextStaysFreeUntilANewlineAndAct) {
  Harness h("narrow.gguf", 4096);
  Policy policy = h.make_policy(reply_rows(true, true), {token_id("a")});
  int triggered = 0, free_text_outside_grammar = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    auto g = h.run(h.setup(policy, seed, "", 400));
    const std::string& text = g->stream().text;
    const std::size_t at = text.find("\nACT:");
    if (at == std::string::npos) {
      EXPECT_FALSE(g->grammar_active());
      g->finish();
      continue;
    }
    ++triggered;
    EXPECT_TRUE(g->grammar_active());
    const std::string actions = text.substr(at + 1);
    EXPECT_TRUE(ActionPrefix::valid(actions)) << actions;
    if (g->stream().tokens.size() < 400) EXPECT_TRUE(parses_as_action_part(actions)) << actions;
    // The text before it is whatever the model said, not an action line.
    if (at > 0 && !ActionPrefix::valid(text.substr(0, at))) ++free_text_outside_grammar;
    g->finish();
  }
  EXPECT_GT(triggered, 0);
  EXPECT_GT(free_text_outside_grammar, 0);
}

TEST(TargetGeneration, SameSeedSameTokens) {
  Harness h;
  Policy policy = h.make_policy(reply_rows(true), {token_id("a")});
  const auto first = h.run(h.setup(policy, 42, "", 40));
  const std::vector<std::uint32_t> tokens = first->stream().tokens;
  first->finish();
  const auto second = h.run(h.setup(policy, 42, "", 40));
  EXPECT_EQ(second->stream().tokens, tokens);
  second->finish();
  const auto other = h.run(h.setup(policy, 43, "", 40));
  EXPECT_NE(other->stream().tokens, tokens);
  other->finish();
}

// The first token reads " \nACT:" to llama.cpp (so its lazy grammar triggers)
// but " elsewhere" to the tokenizer (so the reply's own text never shows it).
TEST(TargetGeneration, PiecesThatDisagreeWithTheTokenizerStillFollowTheGrammar) {
  Harness h("disagree.gguf");
  const std::uint32_t odd = token_id("\xE2\x96\x81" "elsewhere");
  std::vector<std::uint32_t> rows = reply_rows(false, true);
  rows.push_back(odd);
  Policy policy = h.make_policy(rows, {odd});
  const llama_vocab* vocab = h.context.vocab();
  int complete = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    TargetGeneration::Setup s = h.setup(policy, seed, "", 40);
    s.tone_first = true;
    auto g = h.run(std::move(s));
    const auto& tokens = g->stream().tokens;
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens[0], odd);
    EXPECT_FALSE(g->grammar_active());  // the reply's own text never showed "\nACT:"
    std::string pieces;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      char buffer[256];
      const int n = llama_token_to_piece(vocab, static_cast<llama_token>(tokens[i]), buffer, sizeof buffer, 0, true);
      ASSERT_GT(n, 0);
      pieces.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(ActionPrefix::valid("ACT:" + pieces)) << pieces;
    if (tokens.size() < 40) {
      EXPECT_TRUE(parses_as_action_part("ACT:" + pieces)) << pieces;
      ++complete;
    }
    g->finish();
  }
  EXPECT_GT(complete, 0);
}

// Every token appends to the text that the lazy grammar searches for its
// trigger. A search that backtracks over the whole reply uses stack in step
// with the reply's length: on a thread with a 512 KiB stack (about twice what
// a step needs) it dies before 3,000 characters, so a reply of over 5,000 must
// come through there: of tokens of several characters, in fewer steps.
TEST(TargetGeneration, LongReplyWithoutTrigger) {
  constexpr std::int32_t kTokens = 2000;
  constexpr std::size_t kStack = std::size_t{512} << 10;
  Harness h("narrow.gguf", kTokens + 100, 0);
  Policy policy = h.make_policy(word_rows(), {token_id("a")});
  struct Run {
    Harness* h;
    TargetGeneration::Setup setup;
    std::unique_ptr<TargetGeneration> g;
  } run{&h, h.setup(policy, 9, "", kTokens), nullptr};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, kStack), 0);
  pthread_t thread;
  const auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    r->g = r->h->run(std::move(r->setup));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  auto& g = run.g;
  EXPECT_EQ(g->stream().tokens.size(), static_cast<std::size_t>(kTokens));
  EXPECT_GT(g->stream().text.size(), 5000u);
  EXPECT_FALSE(g->grammar_active());
  EXPECT_EQ(g->stats().resampled, 0u);  // a grammar waiting for its trigger refuses nothing
  EXPECT_GT(g->stats().word9_ms, 0.0);
  EXPECT_GE(g->stats().last_ms, g->stats().word9_ms);
  EXPECT_EQ(g->token_times().size(), static_cast<std::size_t>(kTokens));
  g->finish();
}

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TargetGeneration, Lifecycle) {
  Harness h("tiny.gguf", 200, 0);
  Policy policy = h.make_policy(reply_rows(true), {token_id("a")});
  const std::vector<std::uint32_t> prompt = testing::some_ids(200);
  {
    TargetGeneration g(h.setup(policy, 1, "", 8));
    bool stop = false;
    EXPECT_EQ(error_of([&] { g.step(stop); }), "Start MTP generation before stepping");
    EXPECT_EQ(error_of([&] { g.finish(); }), "Start MTP generation before finishing");
    EXPECT_EQ(error_of([&] { g.start(nullptr, prompt.data(), 0); }), "Invalid MTP prompt length");
    const std::vector<std::uint32_t> bad = {5, 262144};
    EXPECT_EQ(error_of([&] { g.start(nullptr, bad.data(), 2); }), "Invalid MTP prompt token");
    // A model that holds tokens is refused even with room to spare.
    h.model.forward(prompt.data(), 2, 0);
    EXPECT_EQ(error_of([&] { g.start(nullptr, prompt.data(), 3); }), "MTP context capacity exceeded");
    h.model.reset();
    EXPECT_EQ(error_of([&] { g.start(nullptr, prompt.data(), 193); }), "MTP context capacity exceeded");
    g.start(nullptr, prompt.data(), 20);
    EXPECT_EQ(error_of([&] { g.start(nullptr, prompt.data(), 20); }), "MTP generation already started/closed");
    while (!g.stream().finished) g.step(stop);
    EXPECT_EQ(g.stream().tokens.size(), 8u);  // the limit
    const std::int32_t position = h.model.position();
    EXPECT_EQ(g.step(stop), "");
    EXPECT_EQ(h.model.position(), position);  // an ended stream leaves the model alone
    g.finish();
    EXPECT_EQ(h.model.position(), 0);
    EXPECT_EQ(g.finish(), "");
  }
  EXPECT_EQ(error_of([&] {
              h.model.forward(prompt.data(), 1, 0);
              TargetGeneration g(h.setup(policy, 1, "", 8));
            }),
            "Invalid MTP generation admission");
  h.model.reset();
  EXPECT_EQ(error_of([&] {
              auto s = h.setup(policy, 1, "", 8);
              s.temperature = std::numeric_limits<double>::infinity();
              TargetGeneration g(std::move(s));
            }),
            "Invalid MTP generation admission");

  // A stop request ends the stream at the next step.
  {
    TargetGeneration g(h.setup(policy, 1, "", 50));
    g.start(nullptr, prompt.data(), 20);
    bool stop = false;
    g.step(stop);
    g.step(stop);
    stop = true;
    g.step(stop);
    EXPECT_TRUE(g.stream().finished);
    EXPECT_EQ(g.stream().tokens.size(), 2u);
  }
  EXPECT_EQ(h.model.position(), 0);  // destruction of an open run resets the model

  // A base snapshot restored from the host tier is recorded as such.
  h.model.forward(prompt.data(), 20, 0);
  const SnapshotHandle base = h.model.snapshot();
  h.model.reset();
  auto g = h.run(h.setup(policy, 2, "", 6), &base);
  EXPECT_TRUE(g->stats().host_restore);
  EXPECT_GE(g->stats().admit_ms, 0.0);
  EXPECT_GT(g->stats().first_ms, 0.0);
  EXPECT_EQ(g->stats().samples, 6u);
}

TEST(TargetGeneration, FakeModelRunsWithoutGrammar) {
  FakeTextModel model(256);
  const std::vector<std::uint32_t> rows = reply_rows(true);
  const std::vector<std::uint32_t> tones = {token_id("a")};
  Policy policy(rows.data(), rows.size(), nullptr, 0, tones.data(), 1, 0.15);
  TargetGeneration::Setup s(tokenizer());
  s.model = &model;
  s.policy = &policy;
  s.eos = kEos;
  s.eos_count = 2;
  s.limit = 12;
  s.temperature = 0.7;
  s.seed = 5;
  TargetGeneration g(std::move(s));
  EXPECT_FALSE(g.has_grammar());
  const std::vector<std::uint32_t> prompt = testing::some_ids(10);
  g.start(nullptr, prompt.data(), 10);
  bool stop = false;
  std::string text;
  while (!g.stream().finished) text += g.step(stop);
  text += g.finish();
  EXPECT_EQ(text, g.stream().text);
  EXPECT_EQ(g.stream().tokens.size(), 12u);
}

}  // namespace
}  // namespace quorin::llama
