// Sessions for the llama.cpp back end's conversation tests: on the weightless
// text model (with a failure hook for injected feed failures) or on the tiny
// GGUF, with a word policy whose replies are short plain sentences.
#pragma once

#include "brain/llama/fake_text_model.h"
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_session.h"
#include "brain/llama/llama_text_model.h"
#include "brain/llama/policy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorin::llama::testing {

inline constexpr const char* kSystem = "You are Quorin, a small companion who lives in a jar.";
inline constexpr std::uint64_t kHugeBudget = 1ull << 50;

// The reply words: spaced words and letters of the fixture vocabulary, no end-of-sequence
// ids, so every reply runs to its token limit.
Policy word_policy();

struct SessionLimits {
  std::string system = kSystem;
  std::int32_t keep = 24;
  std::int32_t slack = 8;
  std::uint64_t budget = kHugeBudget;
  std::uint64_t hard_budget = 0;
};

// A session on the model with the fixture's end-of-sequence ids.
std::unique_ptr<Session> make_session(TextModel& model, Policy& policy, const SessionLimits& limits = {});

// A session on the weightless model; `fail_forward` makes the next feeds throw.
struct FakeRig {
  explicit FakeRig(std::int32_t capacity = 4096, SessionLimits limits = {});
  FakeTextModel model;
  Policy policy;
  std::unique_ptr<Session> session;
  int forwards = 0;
  bool fail_forward = false;
};

// A session on a GGUF fixture (the tiny one and a 4096-token context unless given).
struct GgufRig {
  explicit GgufRig(std::int32_t capacity = 4096, SessionLimits limits = {}, std::int32_t resident = 2,
                   const std::string& file = "tiny.gguf");
  LlamaContext context;
  LlamaTextModel model;
  Policy policy;
  std::unique_ptr<Session> session;
};

// A short seeded kept turn.
Session::Chat chat_turn(const std::string& text, bool keep = true, std::int32_t max_tokens = 6);

// Records every event of a turn; `refuse` names an event whose callback answers false.
struct EventLog {
  Session::Callback callback();
  std::vector<Session::Event> events;
  std::vector<std::string> pieces;
  int refuse = -1;
};

// The message of what `call` throws, empty when it returns.
std::string error_of(const std::function<void()>& call);

}  // namespace quorin::llama::testing
