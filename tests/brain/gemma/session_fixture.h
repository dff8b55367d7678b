// A conversation session over the tiny E4B folder (target-only decoding), with
// the fixture tokenizer and policy, and the chat requests and event records the
// session tests share.
#pragma once

#include "brain/gemma/gemma_session.h"
#include "tests/brain/gemma/engine_fixture.h"
#include "tests/brain/gemma/gemma_variant_fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace quorin::engine_testing {

inline constexpr std::uint64_t kLargeBudget = std::uint64_t{64} << 30;
inline const char* const kSystem = "You are Quorin, a small creature in a jar.";

struct SessionRig {
  std::unique_ptr<GemmaModel> model;
  std::unique_ptr<GemmaSession> session;
};

inline std::unique_ptr<GemmaModel> e4b_model(std::int32_t capacity) {
  return GemmaTestAccess::model(variant_fixture::e4b_folder(), rows(), capacity, variant_fixture::e4b_dims());
}

inline SessionRig session_rig(std::int32_t capacity = 2048, std::int32_t keep = 24, std::int32_t slack = 8,
                              std::uint64_t budget = kLargeBudget, std::string system = kSystem) {
  SessionRig rig;
  rig.model = e4b_model(capacity);
  rig.session = std::make_unique<GemmaSession>(*rig.model, policy(), tokenizer(), std::vector<std::int32_t>{kEos},
                                               std::move(system), keep, slack, budget, 0);
  return rig;
}

inline GemmaSession::Chat chat_request(std::string text, std::int32_t max_tokens = 6, std::uint64_t seed = 5) {
  GemmaSession::Chat c;
  c.turn = std::move(text);
  c.max_tokens = max_tokens;
  c.temperature = 0.7;
  c.seed = seed;
  c.fixed_seed = true;
  return c;
}

// The events of one chat in order, and the text pieces joined.
struct Recorded {
  std::vector<int> events;
  std::string pieces;
};

inline GemmaSession::Callback recorder(Recorded& r) {
  return [&r](GemmaSession::Event e, std::string_view text, const GemmaSession::Reply& reply) {
    r.events.push_back(static_cast<int>(e));
    if (e == GemmaSession::Event::piece) {
      r.pieces += text;
      EXPECT_TRUE(reply.text.ends_with(text));
    } else {
      EXPECT_TRUE(text.empty());
    }
    return true;
  };
}

// Events 0, then 1 for each piece, then the rest: the numbers without repeats of 1.
inline std::vector<int> squeezed(const std::vector<int>& events) {
  std::vector<int> out;
  for (int e : events) {
    if (e == 1 && !out.empty() && out.back() == 1) continue;
    out.push_back(e);
  }
  return out;
}

inline std::vector<std::string> sorted_keys(const GemmaSession& s) { return s.prefixes().keys(); }

inline std::vector<std::string> sorted_pins(const GemmaSession& s) {
  std::vector<std::string> out(s.prefixes().pinned().begin(), s.prefixes().pinned().end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorin::engine_testing
