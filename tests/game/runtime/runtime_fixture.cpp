// The runtime tests' fixture parts that every test file would otherwise compile
// again: the test conversation's and the visit's virtual tables, the world message
// and the runtime's set-up.
#include "tests/game/runtime/runtime_fixture.h"

namespace quorin::game::testing {

// memory_options() can be called from this initializer list because it is static and so needs
// nothing of the object still being built.
TestConversation::TestConversation()
    : response(brain::Config{}, SpeechChunkOptions{}), memory(memory_options(), "") {}

TestConversation::~TestConversation() = default;

std::uint64_t TestConversation::brain_chat(brain::Chat chat, brain::ChatCallback callback) {
  // The chat is copied before the refusal check and before the move below, so `chats` also holds
  // the refused ones. With refuse_chats at 2, the next two calls return ticket 0 and the third
  // reaches the response.
  chats.push_back(chat);
  if (refuse_chats > 0) {
    --refuse_chats;
    return 0;
  }
  return response.chat(std::move(chat), std::move(callback));
}

bool TestConversation::brain_cancel_chat(std::uint64_t ticket) {
  cancelled.push_back(ticket);
  return response.cancel_chat(ticket);
}

std::uint64_t TestConversation::brain_typing(std::string text, bool idle, std::size_t limit,
                                             std::optional<brain::Live> live) {
  typings.emplace_back(text, idle);
  return response.typing(std::move(text), idle, limit, std::move(live));
}

// An override holding false counts as well: the optional is tested for presence first, and the
// response is asked only when it is empty.
bool TestConversation::brain_busy() const { return busy_override ? *busy_override : response.busy(); }

std::uint64_t TestConversation::open_speech_stream(bool reuse, double) {
  opens.push_back(reuse);
  // Each open gets a new serial, even when reuse is asked for. The first stream is 1, which leaves
  // 0 for "none opened yet".
  return ++stream_serial;
}

void TestConversation::speak_stream_segment(std::uint64_t sequence, std::u16string text,
                                            const pocket::Policy::Options& options) {
  // The segment takes the serial of the latest open. A test can then report it as spoken by giving
  // serial and index back to speech_done.
  segments.push_back({stream_serial, sequence, std::move(text), options});
}

void TestConversation::speak_game_text(std::u16string_view text, const pocket::Policy::Options& options, double) {
  prepared_texts.emplace_back(text);
  prepared_voice = options;
}

MemoryStore::Options TestConversation::memory_options() {
  MemoryStore::Options options;
  // A fixed time keeps the store's clock independent of the day and the speed of the test run.
  options.clock = [] { return 1.7e12; };
  return options;
}

ordered_json world_message(std::int64_t seq, ordered_json extra) {
  ordered_json message = {{"gameId", "quorin_web"},
                          {"full", true},
                          {"seq", seq},
                          {"player", {{"health", 1.0}, {"position", {{"x", 0}, {"y", 0}, {"z", 0}}}}},
                          {"companion", {{"health", 1.0}, {"isFollowing", true}}},
                          {"scene", {{"cellId", "overworld"}, {"location", "Meadow"}, {"danger", 0}}}};
  // Extra keys replace whole top-level values and are not merged into them. An extra "player" with
  // only a position would lose the default health.
  for (auto it = extra.begin(); it != extra.end(); ++it) message[it.key()] = it.value();
  return message;
}

RuntimeTest::RuntimeTest() = default;
RuntimeTest::~RuntimeTest() = default;

void RuntimeTest::SetUp() {
  // The factory is in place before the conversation exists, so its brain::Response can find the
  // scripted back end whenever it needs one.
  brain::set_mlx_backend_factory(test::scripted_mlx_factory(control));
  conversation = std::make_unique<TestConversation>();
}

void RuntimeTest::TearDown() {
  // The order matters: the runtime holds a raw pointer to the conversation, so it goes first. The
  // factory is cleared once the response that may use it is gone.
  runtime.reset();
  conversation.reset();
  brain::set_mlx_backend_factory({});
}

GameRuntime::Deps RuntimeTest::deps() {
  GameRuntime::Deps d;
  d.conversation = conversation.get();
  d.send = [this](json message) { sent.push_back(std::move(message)); };
  // `draw` is read at each call, so a test may change it after the runtime is made.
  d.random = [this] { return draw; };
  d.emotions = [this](const json& values) { reported.push_back(values); };
  return d;
}

CompanionRuntime& RuntimeTest::make(GameRuntime::Options options, double now) {
  if (options.game_id.empty()) options.game_id = "quorin_web";
  options.app_connected = true;
  // The new runtime is built before the assignment destroys the old one. References from an
  // earlier make() or live() dangle from here on, while `sent` and the conversation carry over.
  runtime = std::make_unique<CompanionRuntime>(deps(), std::move(options), now);
  return *runtime;
}

CompanionRuntime& RuntimeTest::live(double now) { return live(now, world_message(1)); }

CompanionRuntime& RuntimeTest::live(double now, const ordered_json& world) {
  CompanionRuntime& rt = make({}, now);
  EXPECT_TRUE(rt.world_state(world, now));
  // The first world message may have queued a reaction. It is dropped with its check time, and
  // `sent` is emptied, so a test counts only what it causes itself.
  rt.reactions.pending = nullptr;
  rt.reaction_check_at = -1;
  sent.clear();
  return rt;
}

std::vector<json> RuntimeTest::of_type(const std::string& type) const {
  std::vector<json> out;
  for (const json& message : sent) {
    if (message.value("type", "") == type) out.push_back(message);
  }
  return out;
}

std::vector<std::string> RuntimeTest::types() const {
  std::vector<std::string> out;
  for (const json& message : sent) out.push_back(message.value("type", ""));
  return out;
}

namespace {

// The first answer `poll` gives within the time-out.
template <class Poll>
auto poll_for(int timeout_ms, Poll poll) -> decltype(poll()) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The time is checked before the poll, so a time-out of 0 gives nullopt without polling once.
  while (std::chrono::steady_clock::now() < until) {
    if (auto answer = poll()) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<brain::Typing> RuntimeTest::next_typing(int timeout_ms) {
  return poll_for(timeout_ms, [&] { return conversation->response.poll_typing(); });
}

std::optional<brain::Result> RuntimeTest::next_chat(int timeout_ms) {
  // The result goes to the caller alone. A test that wants the runtime to see it must pass it to
  // chat_result itself.
  return poll_for(timeout_ms, [&] { return conversation->response.poll_chat(); });
}

RecordingVisit::~RecordingVisit() = default;

}  // namespace quorin::game::testing
