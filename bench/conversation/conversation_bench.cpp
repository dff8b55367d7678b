// The conversation's page messages: one typical incoming frame through
// receive and one typical outgoing message through send, beside the bare JSON
// parse and write of the same text as the bound; and a picture upload into a
// data folder, answered once the picture and the index that lists it are on disk.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "brain/api/backend.h"
#include "conversation/host/conversation.h"
#include "tests/support/scripted_brain.h"
#include "tests/support/test_speech_engine.h"

namespace {

using namespace quorin;
namespace fs = std::filesystem;

struct Bench {
  fs::path root;
  std::shared_ptr<test::ScriptedControl> brain = std::make_shared<test::ScriptedControl>();
  std::shared_ptr<test::TestSpeechControl> voice = std::make_shared<test::TestSpeechControl>();
  std::unique_ptr<Conversation> conversation;
  std::size_t sent_bytes = 0;

  explicit Bench(bool with_data = false) {
    std::random_device rd;
    root = fs::temp_directory_path() / ("quorin-conversation-bench-" + std::to_string(rd()));
    fs::create_directories(root / "model");
    fs::create_directories(root / "voices");
    std::ofstream(root / "model" / "config.json") << R"({"text_config":{"hidden_size":1536}})";
    std::ofstream(root / "spec.json") << R"({"rows":[],"bans":[],"tones":[],"eos":[]})";
    std::ofstream(root / "voices" / "quorin-manifest-sentence-natural.wav") << "RIFF";
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain));
    ConversationConfig config = load_conversation_config((root / "model").string(), "", (root / "spec.json").string(),
                                                         (root / "pocket").string(), (root / "voices").string());
    if (with_data) config.data_dir = (root / "data").string();
    ConversationServices services;
    services.speech_engine = test::test_speech_factory(voice);
    services.log = [](std::string_view) {};
    conversation = std::make_unique<Conversation>(std::move(config), std::move(services));
    conversation->connect([this](std::string_view text) { sent_bytes += text.size(); }, {}, [] { return 0ul; }, 0);
  }
  ~Bench() {
    conversation.reset();
    brain::set_mlx_backend_factory({});
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// The jar page's state text, as it sends it several times a second.
const std::string& context_frame() {
  static const std::string frame =
      R"({"game":false,"text":"activity=chewing the bone by the castle\nmood=calm, curious and a little proud\n)"
      R"(mode=jar\nphase=familiarity\nrelationship=the human is back\nnearby=t0 bone;t1 ball;t2 kibble bowl\n)"
      R"(time=evening\nweather=rain on the glass\n","type":"context"})";
  return frame;
}

nlohmann::json delta_message() {
  return {{"type", "assistant_delta"},
          {"requestId", "native:42"},
          {"text", "You're back! I kept the bone safe, "},
          {"whole", "You're back! I kept the bone safe, mostly, and the ball is under the castle again."}};
}

void BM_ReceiveContextFrame(benchmark::State& state) {
  Bench bench;
  double now = 1;
  for (auto _ : state) benchmark::DoNotOptimize(bench.conversation->receive(context_frame(), now += 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * context_frame().size()));
}
BENCHMARK(BM_ReceiveContextFrame);

void BM_SendDelta(benchmark::State& state) {
  Bench bench;
  double now = 1;
  for (auto _ : state) bench.conversation->send(delta_message(), now += 1);
  benchmark::DoNotOptimize(bench.sent_bytes);
}
BENCHMARK(BM_SendDelta);

// A tick with nothing to do: every step is a poll or a timer comparison.
void BM_IdleTick(benchmark::State& state) {
  Bench bench;
  double now = 1;
  for (auto _ : state) bench.conversation->tick(now += 10);
}
BENCHMARK(BM_IdleTick);

// A tick while a reply streams: the scripted brain holds its reply open, so
// every tick polls the stream and drains the speech controller.
void BM_TickWhileStreaming(benchmark::State& state) {
  Bench bench;
  bench.brain->hold = true;
  std::vector<std::string> pieces;
  for (int i = 0; i < 64; ++i) pieces.push_back("and then another short sentence about the ball ");
  bench.brain->replies.push_back(test::ScriptedReply{pieces});
  double now = 1;
  bench.conversation->receive(R"({"type":"text_message","text":"tell me a story"})", now);
  for (auto _ : state) bench.conversation->tick(now += 10);
  state.counters["streaming"] = bench.conversation->active_reply ? 1 : 0;
  bench.brain->release();
}
BENCHMARK(BM_TickWhileStreaming);

// One upload of a picture of range(0) bytes, timed to its answer; it is removed again
// between rounds so the collection never fills.
void BM_UploadPicture(benchmark::State& state) {
  Bench bench(true);
  std::string picture = std::string("\x89PNG\r\n\x1a\n", 8);
  picture.resize(static_cast<std::size_t>(state.range(0)), 'p');
  double now = 1;
  for (auto _ : state) {
    const HttpReply reply = bench.conversation->http("POST", "/api/images", "image/png", now += 1, picture);
    state.PauseTiming();
    if (reply.status != 201) state.SkipWithError(reply.body.c_str());
    const std::string id = nlohmann::json::parse(reply.body).value("id", "");
    bench.conversation->http("DELETE", "/api/images/" + id, "", now += 1, "");
    bench.conversation->persist->wait_idle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UploadPicture)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bound: parsing the same frame, and building and writing the same message, with nothing else.
void BM_BareParseContextFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(context_frame(), nullptr, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * context_frame().size()));
}
BENCHMARK(BM_BareParseContextFrame);

void BM_BareWriteDelta(benchmark::State& state) {
  double now = 1;
  for (auto _ : state) {
    nlohmann::json message = delta_message();
    message["at"] = now += 1;
    benchmark::DoNotOptimize(message.dump());
  }
}
BENCHMARK(BM_BareWriteDelta);

}  // namespace
