// The game host tests' fixture parts that every test file would otherwise compile
// again: the recording classes' virtual tables and the host's set-up.
#include "tests/game/host/host_fixture.h"

namespace quorin::game::testing {

RecordingLink::~RecordingLink() = default;

RecordingVisit::RecordingVisit(Calls& calls, std::string game_id, Deps deps)
    : game_id(std::move(game_id)), deps(std::move(deps)), calls_(calls) {
  // The heading goes into a member inherited from GameVisit, so a recorded visit starts with a
  // non-empty text.
  handoff_text = "RECENT SHARED CONVERSATION (before this handoff)";
}

// The line is written from the destructor, so the Calls object has to outlive the visit; its place
// in the list shows when the owner let go.
RecordingVisit::~RecordingVisit() { calls_.add("visit.destroyed " + game_id); }

RecordingRuntime::RecordingRuntime(Calls& calls, const Deps& deps, Options&& options)
    : deps(deps), options(std::move(options)), calls_(calls) {
  // The parameter has been moved from and hides the member, hence this->options. With
  // request_serial 7 the first next_request_serial() returns 8.
  serial = this->options.request_serial;
}

RecordingRuntime::~RecordingRuntime() { calls_.add("runtime.destroyed"); }

TestConversation::TestConversation(Calls& calls)
    : response(brain::Config{}, SpeechChunkOptions{}), store(MemoryStore::Options{}, ""), calls_(calls) {}

TestConversation::~TestConversation() = default;

// Counts every finished result, also those no hook received because none was set or the kind was
// neither 1 nor 4.
std::size_t TestConversation::pump() {
  std::size_t handed = 0;
  while (auto result = response.poll_task()) {
    ++handed;
    // Read afresh for each result, so a hook replaced during one call takes effect from the next
    // result on.
    const auto hook = hooks.task;
    if (hook && (result->kind == 1 || result->kind == 4)) hook(*result);
  }
  return handed;
}

// Gives up after five seconds and returns false. One pump may take several results, so seen can
// pass count; a count of 0 returns true without pumping.
bool TestConversation::pump_tasks(std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t seen = 0;
  while (seen < count && std::chrono::steady_clock::now() < until) {
    seen += pump();
    if (seen < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seen >= count;
}

// Takes the reset's own result out of the queue here; otherwise the one result connect() waits for
// could be this one.
void TestConversation::load() {
  response.reset(std::nullopt);
  pump_tasks(1);
}

void LeaseScript::add(const std::string& command, int status, std::string error, std::string message) {
  brain::WorkerTaskResult r;
  r.status = status;
  r.message = std::move(message);
  // A non-empty error becomes a stored runtime_error; the status is kept beside it. The answer is
  // built before the lock is taken.
  if (!error.empty()) r.error = std::make_exception_ptr(std::runtime_error(error));
  std::lock_guard<std::mutex> lock(mutex);
  answers[command].push_back(std::move(r));
}

HostFixture::HostFixture() = default;
HostFixture::~HostFixture() = default;

// Tests with rows call this again on the same object, so the records are emptied here. The
// settings runtime_failure, no_runtime, runtime_live and visit_summary are not touched and keep
// their values.
void HostFixture::SetUp() {
  script = std::make_shared<LeaseScript>();
  calls.lines.clear();
  logs.clear();
  link.clear();
  runtimes.clear();
  visits.clear();
  // The lambda holds its own share of the script, which stays alive even when a later SetUp
  // replaces the member.
  control->lease = [script = script](const brain::WorkerTask& task) {
    std::lock_guard<std::mutex> lock(script->mutex);
    script->seen.push_back(task.command + " " + task.lease_id);
    auto& queue = script->answers[task.command];
    if (queue.empty()) {
      brain::WorkerTaskResult r = grant();
      r.ms = 12.9;
      return r;
    }
    auto r = std::move(queue.front());
    queue.pop_front();
    return r;
  };
  // Set before the conversation is built, so that its Response finds the scripted factory in
  // place.
  brain::set_mlx_backend_factory(test::scripted_mlx_factory(control));
  conversation = std::make_unique<TestConversation>(calls);
  conversation->load();
  host = make_host();
  host->attach(&link);
}

void HostFixture::TearDown() {
  // The host was built on a reference to the conversation, so it goes first. The raw pointers in
  // runtimes and visits must not be used after this.
  host.reset();
  conversation.reset();
  brain::set_mlx_backend_factory({});
}

std::unique_ptr<GameHost> HostFixture::make_host() {
  GameHost::Options options;
  options.game_dir = "/nowhere/game";
  options.random = [] { return 0.25; };
  options.log = [this](std::string_view line) { logs.emplace_back(line); };
  options.make_runtime = [this](const GameRuntime::Deps& deps, GameRuntime::Options&& o,
                                double) -> std::unique_ptr<GameRuntime> {
    // Written before the failure checks, so an attempt that throws or yields null is still
    // counted, and before o is moved away.
    calls.add("make_runtime " + o.game_id + " restart=" + std::to_string(o.restart_count) +
              " serial=" + std::to_string(o.request_serial) + " lifecycle=" + (o.world_lifecycle ? "1" : "0") +
              " visit=" + (o.visit ? "1" : "0"));
    if (runtime_failure) throw std::runtime_error(*runtime_failure);
    if (no_runtime) return nullptr;
    auto made = std::make_unique<RecordingRuntime>(calls, deps, std::move(o));
    made->live = runtime_live;
    runtimes.push_back(made.get());
    return made;
  };
  options.make_visit = [this](const std::string& game_id, CachedMemoryStore&, GameVisit::Deps deps) {
    calls.add("make_visit " + game_id);
    auto made = std::make_unique<RecordingVisit>(calls, game_id, std::move(deps));
    // Copied when the visit is made; a later change of the fixture's visit_summary does not reach
    // this visit.
    made->summary = visit_summary;
    visits.push_back(made.get());
    return made;
  };
  return std::make_unique<GameHost>(*conversation, std::move(options));
}

// A failed ASSERT here returns from this helper alone; the calling test goes on.
void HostFixture::connect(std::uint64_t peer, const std::string& game_id, double now) {
  host->open(peer, now);
  host->receive(peer, hello(game_id), now);
  ASSERT_TRUE(conversation->pump_tasks(1));
  ASSERT_NE(runtime(), nullptr);
}

bool HostFixture::settle_release() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // No active client also counts as settled. The wait ends on the session's state, not on a number
  // of results.
  while (host->active_client() != nullptr && host->active_client()->release_pending) {
    if (std::chrono::steady_clock::now() > until) return false;
    conversation->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorin::game::testing
