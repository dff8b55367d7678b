/*
 * Builds the sessions that the conversation tests run on, over either the weightless model or a
 * GGUF fixture. Both rigs make their model and word policy first and then go through the same
 * session builder, so a test's limits mean the same on each.
 */
#include "tests/brain/llama/session_rig.h"

#include "tests/brain/llama/llama_fixtures.h"

#include <stdexcept>

namespace quorin::llama::testing {
namespace {

const std::uint32_t kEos[] = {1, 106};

}  // namespace

Policy word_policy() {
  std::vector<std::uint32_t> rows;
  // The last literal is split because "a" is a hex digit and would otherwise be read as part of
  // the escape.
  for (const char* word : {"\xE2\x96\x81hello", "\xE2\x96\x81the", "\xE2\x96\x81jar", "\xE2\x96\x81there",
                           "\xE2\x96\x81Quorin", "\xE2\x96\x81is", "\xE2\x96\x81" "a"}) {
    rows.push_back(token_id(word));
  }
  // The policy wants at least 64 rows: letters and digits fill them up.
  for (char c = 'a'; c <= 'z'; ++c) rows.push_back(token_id(std::string(1, c)));
  for (char c = 'A'; c <= 'Z'; ++c) rows.push_back(token_id(std::string(1, c)));
  for (char c = '0'; c <= '9'; ++c) rows.push_back(token_id(std::string(1, c)));
  // This makes 70 rows: 7 words, 52 letters, 10 digits and this sign.
  rows.push_back(token_id("="));
  const std::uint32_t tone = rows.front();
  return Policy(rows.data(), rows.size(), nullptr, 0, &tone, 1, 0.0);
}

std::unique_ptr<Session> make_session(TextModel& model, Policy& policy, const SessionLimits& limits) {
  return std::make_unique<Session>(model, nullptr, policy, tokenizer(), kEos, 2, limits.system, limits.keep,
                                   limits.slack, limits.budget, limits.hard_budget);
}

FakeRig::FakeRig(std::int32_t capacity, SessionLimits limits) : model(capacity), policy(word_policy()) {
  // The hook holds this rig's address, so the rig must stay where it was built. A feed counts even
  // when it is then made to throw.
  model.set_failure_hook([this](std::string_view operation) {
    if (operation != "forward") return;
    ++forwards;
    if (fail_forward) throw std::runtime_error("injected feed failure");
  });
  session = make_session(model, policy, limits);
}

GgufRig::GgufRig(std::int32_t capacity, SessionLimits limits, std::int32_t resident, const std::string& file)
    : context(tiny_settings(capacity, resident, 1, file)), model(context, 512), policy(word_policy()) {
  session = make_session(model, policy, limits);
}

Session::Chat chat_turn(const std::string& text, bool keep, std::int32_t max_tokens) {
  Session::Chat chat;
  chat.turn = text;
  chat.keep = keep;
  chat.max_tokens = max_tokens;
  chat.fixed_seed = true;
  chat.seed = 7;
  return chat;
}

Session::Callback EventLog::callback() {
  // The event is recorded before the answer, so a refused event still shows in the log, which must
  // outlive the callback.
  return [this](Session::Event event, std::string_view text, const Session::Reply&) {
    events.push_back(event);
    if (event == Session::Event::piece) pieces.emplace_back(text);
    return static_cast<int>(event) != refuse;
  };
}

// Anything thrown that is not a std::exception passes through to the caller.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace quorin::llama::testing
