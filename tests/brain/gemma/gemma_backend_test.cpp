// The MLX back end on the tiny E4B model with its small vision tower: the
// runtime's configuration check, load modes, unload and lease answers; the
// worker's ticket protocol, closing with queued work, the hard budget; image
// inspection end to end and its reply handling; and a streamed reply through
// the exported brain::Response with kind 2.
#include "brain/api/backend_registry.h"
#include "brain/api/brain.h"
#include "brain/gemma/gemma_inspection.h"
#include "brain/gemma/gemma_response.h"
#include "brain/gemma/gemma_worker.h"
#include "tests/brain/gemma/picture_fixtures.h"
#include "tests/brain/gemma/tokenizer_fixture.h"
#include "tests/brain/gemma/vision_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace {

using vision_fixture::LoadLog;

// Turns a stored exception into text for failure messages. No exception gives an empty string, and
// something thrown that is not a std::exception gives "(unknown)".
std::string what(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "(unknown)";
}

// Returns the message f throws, or an empty string when f finishes, so one string comparison
// covers both success and refusal. Anything not derived from std::exception passes through and
// fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Spins until `done` holds (the worker posts from its own thread).
bool eventually(const std::function<bool()>& done, int seconds = 120) {
  // The steady clock keeps the limit unaffected by changes to the system time. The condition runs
  // on the caller's thread and at least once, so it may do work of its own, such as draining
  // results.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A gate the worker thread waits at until the test opens it.
struct Gate {
  // Both flags are guarded by this mutex and are not reset. Once opened, the gate lets later
  // callers straight through, which a load hook needs if it runs again.
  std::mutex mutex;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    // The flag is set before waiting and under the lock, so wait_reached returns even if the
    // worker got here first.
    reached = true;
    cv.notify_all();
    // The wait checks the flag, so a release that came before this call is not lost. The wait also
    // gives up the mutex, without which release could not set the flag.
    cv.wait(lock, [this] { return open; });
  }
  void wait_reached() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    // Both sides share one condition variable, so all waiters are woken and each rechecks its own
    // flag.
    cv.notify_all();
  }
};

// The seed is pinned because the temperature is above zero, and the low default token count keeps
// runs short. Tests that need a chat still unfinished when it is interrupted pass a larger count.
GemmaSession::Chat chat(std::string text, std::int32_t tokens = 4) {
  GemmaSession::Chat c;
  c.turn = std::move(text);
  c.max_tokens = tokens;
  c.temperature = 0.7;
  c.seed = 3;
  c.fixed_seed = true;
  return c;
}

// A callback that holds the worker at the chat's first event until released.
GemmaWorker::Callback held_at_start(Gate& gate) {
  return [&gate](std::uint64_t, GemmaSession::Event event, std::string_view, const GemmaSession::Reply&) {
    // Just the started event blocks; later events go through without touching the gate. The gate
    // is captured by reference, so a test must release it and collect the chat's result before the
    // gate goes out of scope.
    if (event == GemmaSession::Event::started) gate.pass();
    return true;
  };
}

// Builds the smallest task of each kind the tests queue. Kind 2 needs a key and a text, and kind 4
// a command and a lease; the lease "nobody" is held by no one, so that heartbeat is answered with
// 409. Callers of kind 3 add the image bytes themselves.
GemmaWorker::Task task_of(std::int32_t kind) {
  GemmaWorker::Task t;
  t.kind = kind;
  if (kind == 2) {
    t.key = "review-1";
    t.text = "{}";
  }
  if (kind == 4) t.command = "heartbeat", t.lease_id = "nobody";
  return t;
}

// Collects finished tasks until at least count have arrived. Polling removes results from the
// worker, so a second call sees just the newer ones. On a timeout the list comes back short, which
// is why callers assert its size before indexing.
std::vector<GemmaWorker::TaskResult> task_results(GemmaWorker& w, std::size_t count, int seconds = 120) {
  std::vector<GemmaWorker::TaskResult> out;
  eventually([&] {
    while (auto r = w.poll_task()) out.push_back(std::move(*r));
    return out.size() >= count;
  }, seconds);
  return out;
}

// The typing counterpart of task_results, with the same draining and the default time limit.
std::vector<GemmaWorker::TypingResult> typing_results(GemmaWorker& w, std::size_t count) {
  std::vector<GemmaWorker::TypingResult> out;
  eventually([&] {
    while (auto r = w.poll_typing()) out.push_back(std::move(*r));
    return out.size() >= count;
  });
  return out;
}

// ---- Runtime ----

TEST(GemmaRuntimeConfig, Table) {
  using Edit = std::function<void(GemmaRuntime::Config&)>;
  // 2^64 does not fit in 64 bits, so the value is built from the maximum: (2^64 - 1) - 2^31 + 1 =
  // 18446744071562067968. It is the lowest budget the check refuses, and one less is accepted.
  const std::uint64_t refused = std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{1} << 31) + 1;  // 2^64 - 2^31
  const struct {
    const char* name;
    Edit edit;
    bool accepted;
  } rows[] = {
      {"as written", [](auto&) {}, true},
      {"capacity 0", [](auto& c) { c.capacity = 0; }, false},
      {"capacity 262145", [](auto& c) { c.capacity = 262145; }, false},
      {"capacity 262144", [](auto& c) { c.capacity = 262144; }, true},
      {"keep 0", [](auto& c) { c.keep = 0; }, false},
      {"keep 1025", [](auto& c) { c.keep = 1025; }, false},
      {"slack 1025", [](auto& c) { c.slack = 1025; }, false},
      {"slack 1024", [](auto& c) { c.slack = 1024; }, true},
      {"budget 0", [](auto& c) { c.budget = 0; }, false},
      {"budget 2^64 - 2^31", [refused](auto& c) { c.budget = refused; }, false},
      {"budget 2^64 - 2^31 - 1", [refused](auto& c) { c.budget = refused - 1; }, true},
      {"no rows", [](auto& c) { c.rows.clear(); }, false},
      {"no end ids", [](auto& c) { c.eos.clear(); }, false},
      {"no model folder", [](auto& c) { c.model_dir.clear(); }, false},
      {"no decoder", [](auto& c) { c.target_only = false; }, false},
      {"fallback decoder", [](auto& c) { c.target_only = false, c.fallback = true; }, true},
      {"drafter folder", [](auto& c) { c.target_only = false, c.drafter_dir = "/nowhere"; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row edits a fresh copy, so one row's change cannot leak into the next.
    GemmaRuntime::Config c = vision_fixture::runtime_config();
    row.edit(c);
    // Constructing the runtime is the whole test. No session is requested, so no model is loaded,
    // and a row can name a drafter folder such as /nowhere and still be accepted.
    const std::string error = error_of([&] { GemmaRuntime runtime(c, vision_fixture::loaders()); });
    // All refusals share one message, so the trace with the row's name is what tells which setting
    // was at fault.
    EXPECT_EQ(error, row.accepted ? "" : "Invalid Gemma runtime configuration");
  }
}

TEST(GemmaRuntime, LoadModesAndIdleAnswers) {
  const struct {
    const char* name;
    std::function<void(GemmaRuntime::Config&)> edit;
    const char* error;
  } rows[] = {
      {"E4B without target-only", [](auto& c) { c.target_only = false, c.fallback = true; },
       "E4B requires target-only decoding"},
      {"target-only with a drafter", [](auto& c) { c.drafter_dir = "/nowhere"; },
       "Target-only runtime requires E4B without drafter"},
      {"target-only and fallback: the target alone", [](auto& c) { c.fallback = true; }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GemmaRuntime::Config c = vision_fixture::runtime_config();
    row.edit(c);
    // All three configurations get past the constructor. The conflict between decoding mode and
    // model shows up when session() loads the model, so the error is expected there and not here.
    GemmaRuntime runtime(c, vision_fixture::loaders());
    // Nothing is loaded yet: the readers answer empty and do nothing.
    EXPECT_FALSE(runtime.loaded());
    runtime.cancel_image();
    runtime.cancel_review("k");
    EXPECT_EQ(runtime.running_review(), "");
    EXPECT_EQ(error_of([&] { runtime.session(); }), row.error);
    // An empty expected error means the load must have succeeded; after a refusal the runtime must
    // still report itself as not loaded.
    EXPECT_EQ(runtime.loaded(), *row.error == '\0');
  }
}

// A damaged tokenizer.json or token spec stops the load with the loader's own
// text, the file and what in it is wrong; the JSON library's words never reach it.
TEST(GemmaRuntime, DamagedModelFilesAreNamed) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  quorin::testing::TempFolder folder;
  for (const auto& entry : fs::directory_iterator(vision_fixture::model_folder())) {
    // The other files are linked to the shared fixture and the tokenizer is left out. Each row
    // writes its own tokenizer into the temporary folder; writing through a link would damage the
    // fixture for other tests.
    if (entry.path().filename() != "tokenizer.json") fs::create_symlink(entry.path(), folder.path() / entry.path().filename());
  }
  const std::string tokenizer = (folder.path() / "tokenizer.json").string();
  // This test writes nothing to this path. It serves as the name the loader should quote when one
  // of the lists in the configuration is bad.
  const std::string spec = (folder.path() / "spec.json").string();
  const auto damaged = [&](const std::function<void(json&)>& edit) {
    // The edit and the path are captured by copy, because the function object passed to damaged is
    // gone by the time the row runs.
    return [edit, tokenizer](GemmaRuntime::Config&) {
      json document = quorin::testing::tokenizer_json();
      edit(document);
      quorin::testing::write_json(tokenizer, document);
    };
  };
  const auto real_tokenizer = [tokenizer](GemmaRuntime::Config&) {
    fs::copy_file(vision_fixture::model_folder() / "tokenizer.json", tokenizer);
  };
  struct Row {
    const char* name;
    std::function<void(GemmaRuntime::Config&)> tokenizer;
    std::function<void(GemmaRuntime::Config&)> lists;
    std::string error;  // <file> stands for the damaged file's path
  };
  // Entry numbers in the messages count from zero. Bans 7, 8, 7 repeat at entry 2, and a row
  // appended to the fixture's 512 lands at entry 512.
  const Row rows[] = {
      {"tokenizer not JSON", [&](auto&) { std::ofstream(tokenizer, std::ios::binary) << "{\"model\": "; }, {},
       "Gemma tokenizer is not valid JSON: <file>"},
      {"tokenizer without a model", damaged([](json& d) { d.erase("model"); }), {},
       "Gemma tokenizer has the wrong layout: <file>: it has no \"model\""},
      {"tokenizer merge twice", damaged([](json& d) { d["model"]["merges"].push_back(json::array({"h", "e"})); }), {},
       "Duplicate merge: <file>"},
      {"tokenizer id repeated", damaged([](json& d) { d["model"]["vocab"]["a"] = d["model"]["vocab"]["b"]; }), {},
       "Invalid vocabulary: <file>"},
      {"tokenizer over 64 MiB",
       [&](auto&) {
         { std::ofstream create(tokenizer); }
         // 64 << 20 is 67108864 bytes, so this size is one byte past the limit. The block above
         // creates the file and closes it first, since resize_file needs an existing file.
         fs::resize_file(tokenizer, (std::uintmax_t{64} << 20) + 1);  // a hole, no bytes written
       },
       {}, "Gemma tokenizer asset exceeds 64 MiB: <file>"},
      {"63 rows", real_tokenizer, [](auto& c) { c.rows.resize(63); },
       "Invalid Gemma policy metadata: <file>: \"rows\" holds 63 ids, not 64 to 262144"},
      {"no tones", real_tokenizer, [](auto& c) { c.tones.clear(); },
       "Invalid Gemma policy metadata: <file>: \"tones\" is empty"},
      {"tone not a row", real_tokenizer, [](auto& c) { c.tones = {300, 200000}; },
       "Invalid/duplicate Gemma policy token: <file>: \"tones\" entry 1 is 200000, which \"rows\" lacks"},
      {"ban twice", real_tokenizer, [](auto& c) { c.bans = {7, 8, 7}; },
       "Invalid/duplicate Gemma policy token: <file>: \"bans\" entry 2 repeats 7"},
      {"row twice", real_tokenizer, [](auto& c) { c.rows.push_back(5); },
       "Invalid/duplicate allowed token: <file>: \"rows\" entry 512 repeats 5"},
      {"negative row", real_tokenizer, [](auto& c) { c.rows[3] = -1; },
       "Invalid/duplicate allowed token: <file>: \"rows\" entry 3 is -1, outside the vocabulary (0 to 262143)"},
      {"no spec named", real_tokenizer, [](auto& c) { c.tones.clear(), c.token_spec.clear(); },
       "Invalid Gemma policy metadata: the token spec: \"tones\" is empty"},
      {"as written", real_tokenizer, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GemmaRuntime::Config c = vision_fixture::runtime_config();
    c.model_dir = folder.path().string();
    // The path must be set before the list edits run, because one row clears it to see how the
    // message reads without a file name.
    c.token_spec = spec;
    // The previous row's file has to go first: copy_file with no options fails when its target
    // exists.
    fs::remove(tokenizer);
    row.tokenizer(c);
    if (row.lists) row.lists(c);
    std::string expected = row.error;
    if (const auto at = expected.find("<file>"); at != std::string::npos) {
      // The placeholder is six characters long. Rows without it, such as the accepted one and the
      // one with no spec named, keep their text unchanged.
      expected.replace(at, 6, row.lists ? spec : tokenizer);
    }
    // The constructor does not refuse these damaged inputs; the error is raised by the load inside
    // session().
    GemmaRuntime runtime(c, vision_fixture::loaders());
    EXPECT_EQ(error_of([&] { runtime.session(); }), expected);
    EXPECT_EQ(runtime.loaded(), expected.empty());
  }
}

// A config.json or model.safetensors.index.json that is no JSON, or lacks a member
// the loaders take or holds it in another type, stops the load with the file's path
// and what in it is wrong, never the JSON library's words.
TEST(GemmaRuntime, DamagedMetadataIsNamed) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  const fs::path source = vision_fixture::model_folder();
  const auto read = [&](const char* file) { return json::parse(std::ifstream(source / file, std::ios::binary)); };
  const auto edited = [&](const char* file, std::function<void(json&)> edit) {
    // The returned function copies the edit and the file name, but read still refers to the local
    // source path, so the rows are usable just within this test.
    return [=](const fs::path& path) {
      json document = read(file);
      edit(document);
      quorin::testing::write_json(path.string(), document);
    };
  };
  // Writes raw bytes, for damage that a JSON document in memory cannot express, such as a text cut
  // short.
  const auto text = [](std::string bytes) {
    return [bytes](const fs::path& path) { std::ofstream(path, std::ios::binary) << bytes; };
  };
  const char* config = "config.json";
  const char* index = "model.safetensors.index.json";
  struct Row {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> damage;
    std::string error;  // <file> stands for the damaged file's path
  };
  // Byte positions count from one. In {"text_config": nope} the n is byte 17 and the o is byte 18,
  // which is where the word stops matching "null" and the parser gives up. Nested members are
  // named by their dotted path.
  const Row rows[] = {
      {"configuration cut short", config, text(R"({"text_config": {"hidden_size": 128,)"),
       "Gemma metadata is not valid JSON: <file>: it ends before its JSON does"},
      {"configuration with a bare word", config, text(R"({"text_config": nope})"),
       "Gemma metadata is not valid JSON: <file>: it breaks off at byte 18"},
      {"configuration an array", config, text("[1, 2]"), "Gemma metadata has the wrong layout: <file>: its root is not an object"},
      {"no text configuration", config, edited(config, [](json& d) { d.erase("text_config"); }),
       "Gemma metadata has the wrong layout: <file>: it has no \"text_config\""},
      {"quantization a list", config, edited(config, [](json& d) { d["quantization"] = json::array(); }),
       "Gemma metadata has the wrong layout: <file>: \"quantization\" is not an object"},
      {"no rotary parameters", config, edited(config, [](json& d) { d["text_config"].erase("rope_parameters"); }),
       "Gemma metadata has the wrong layout: <file>: \"text_config\" has no \"rope_parameters\""},
      {"no full-attention theta", config,
       edited(config, [](json& d) { d["text_config"]["rope_parameters"]["full_attention"].erase("rope_theta"); }),
       "Gemma metadata has the wrong layout: <file>: \"text_config.rope_parameters.full_attention\" has no "
       "\"rope_theta\""},
      {"configuration over 8 MiB", config,
       [](const fs::path& path) {
         { std::ofstream create(path); }
         // 8 << 20 is 8388608 bytes, so the file is one byte over the metadata limit. Its content
         // is beside the point, as the size is what the message reports.
         fs::resize_file(path, (std::uintmax_t{8} << 20) + 1);
       },
       "Gemma metadata exceeds limit: <file>"},
      {"index cut short", index, text(R"({"weight_map": {"language_model.model.norm.weight": )"),
       "Gemma metadata is not valid JSON: <file>: it ends before its JSON does"},
      {"no weight map", index, edited(index, [](json& d) { d.erase("weight_map"); }),
       "Gemma metadata has the wrong layout: <file>: it has no \"weight_map\""},
      {"a shard named by a number", index,
       edited(index, [](json& d) { d["weight_map"]["language_model.model.layers.0.layer_scalar"] = 7; }),
       "Gemma metadata has the wrong layout: <file>: \"weight_map\" entry "
       "\"language_model.model.layers.0.layer_scalar\" is not a text"},
      {"no final norm", index, edited(index, [](json& d) { d["weight_map"].erase("language_model.model.norm.weight"); }),
       "Gemma metadata has the wrong layout: <file>: \"weight_map\" has no \"language_model.model.norm.weight\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder per row, because the damaged file differs between rows and the undamaged one
    // must be a link again.
    quorin::testing::TempFolder folder;
    for (const auto& entry : fs::directory_iterator(source)) {
      // The file about to be damaged is not linked, so writing it creates a separate file and
      // leaves the fixture alone.
      if (entry.path().filename() != row.file) fs::create_symlink(entry.path(), folder.path() / entry.path().filename());
    }
    const fs::path damaged = folder.path() / row.file;
    row.damage(damaged);
    std::string expected = row.error;
    // Each row's text contains the placeholder, so the position is used unchecked. A new row
    // without it would make replace throw std::out_of_range.
    expected.replace(expected.find("<file>"), 6, damaged.string());
    GemmaRuntime::Config c = vision_fixture::runtime_config();
    c.model_dir = folder.path().string();
    GemmaRuntime runtime(c, vision_fixture::loaders());
    EXPECT_EQ(error_of([&] { runtime.session(); }), expected);
    EXPECT_FALSE(runtime.loaded());
  }
}

TEST(GemmaRuntime, LeaseAnswers) {
  auto log = std::make_shared<LoadLog>();
  GemmaRuntime runtime(vision_fixture::runtime_config(), vision_fixture::loaders(log));
  // The first lease operation loads the model to build the game context.
  LeaseAnswer a = runtime.game_heartbeat("g1");
  // With no lease held, a heartbeat loses the lease and does not create one. The model stays
  // loaded even though the answer is a refusal.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message, "game lease lost");
  EXPECT_TRUE(runtime.loaded());
  a = runtime.game_acquire("g1", "You and the player explore a cave.", "quorin_web");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.message, "");
  EXPECT_EQ(runtime.active_game(), "g1");
  EXPECT_EQ(runtime.game_heartbeat("g1").status, 200);
  // While g1 holds the lease, another id can neither renew it nor take it over; both attempts get
  // 409.
  EXPECT_EQ(runtime.game_heartbeat("g2").status, 409);
  EXPECT_EQ(runtime.game_acquire("g2", "Another game.", "quorin_web").status, 409);
  // An unknown game is a bad request, 400, even from the current holder. The release that follows
  // still succeeds, so the refused acquire did not cost g1 its lease.
  EXPECT_EQ(runtime.game_acquire("g1", "", "not_a_game").status, 400);
  a = runtime.game_release("g1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(runtime.active_game(), "");
  // Releasing twice is a conflict and not a silent success, since the first release already
  // cleared the holder.
  EXPECT_EQ(runtime.game_release("g1").status, 409);
  // The heartbeats, acquires and releases above shared a single load.
  EXPECT_EQ(log->loads.load(), 1);
}

// ---- Worker ticket protocol ----

TEST(GemmaWorkerProtocol, ChatSlotTypingAndTicketBudget) {
  GemmaWorker w(vision_fixture::runtime_config(), vision_fixture::loaders());
  Gate gate;
  const std::uint64_t first = w.submit(chat("hello there"), held_at_start(gate));
  // Tickets start at 1, which leaves 0 free to mean that the submission was refused.
  EXPECT_EQ(first, 1u);
  // Without this wait the chat might still be queued, and the checks below are about a chat that
  // is running.
  gate.wait_reached();
  // A second chat while one runs is refused; typing is answered at once.
  EXPECT_EQ(w.submit(chat("again"), {}), 0u);
  // The worker is stuck at the gate, so these answers cannot come from it. Each failed answer
  // still uses a ticket and takes one of the sixteen places until it is polled.
  for (std::uint64_t t = 1; t <= 16; ++t) EXPECT_EQ(w.typing("hel", false, 0, std::nullopt), t);
  // Sixteen unread results: refused, and no ticket is used.
  EXPECT_EQ(w.typing("hell", false, 0, std::nullopt), 0u);
  const auto refused = w.poll_typing();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ticket, 1u);
  EXPECT_TRUE(refused->failed);
  EXPECT_EQ(refused->message, "chat pending");
  EXPECT_EQ(refused->ms, 0);
  // Polling one result freed one place. The ticket is 17 and not 18, which shows that the refused
  // call did not advance the counter.
  EXPECT_EQ(w.typing("hell", false, 0, std::nullopt), 17u);
  // Cancelling needs the exact ticket; one that has not been handed out matches nothing and leaves
  // the running chat alone.
  EXPECT_FALSE(w.cancel(first + 1));
  // The gate must open before the wait, or the chat could not finish and wait would block.
  gate.release();
  const auto done = w.wait();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->ticket, first);
  EXPECT_EQ(done->status, 0) << what(done->error);
  EXPECT_TRUE(done->memory.has_value());
  EXPECT_FALSE(w.cancel(first));  // finished
  // After the result is taken the slot opens with the next ticket.
  const std::uint64_t second = w.submit(chat("and now?"), {});
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(w.wait().has_value());
}

TEST(GemmaWorkerProtocol, TicketExhaustion) {
  GemmaWorker w(vision_fixture::runtime_config(), vision_fixture::loaders());
  // Both counters are moved to the largest 64-bit value, which is itself not handed out.
  // Exhaustion is thrown as an error, unlike a busy slot, which returns 0.
  w.set_next_tickets(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(error_of([&] { w.submit(chat("x"), {}); }), "Gemma ticket exhausted");
  EXPECT_EQ(error_of([&] { w.typing("x", true, 0, std::nullopt); }), "Gemma typing ticket exhausted");
  // Turn and context are limited by their sum: 8388608 + 8388609 = 16777217, one byte over 16 MiB,
  // though each part alone is well below it. The ticket counter is still exhausted here, so the
  // size must be checked before the ticket for this message to appear.
  GemmaSession::Chat big = chat(std::string(8388608, 'a'));
  big.context = std::string(8388609, 'b');
  EXPECT_EQ(error_of([&] { w.submit(big, {}); }), "Gemma worker input too large");
  EXPECT_EQ(error_of([&] { w.typing(std::string(16777217, 'a'), true, 0, std::nullopt); }),
            "Gemma typing input too large");
  GemmaWorker::Task t = task_of(2);
  t.key = std::string(161, 'k');
  EXPECT_EQ(error_of([&] { w.task(t); }), "Gemma task input too large");
  // A key of 160 characters is the longest accepted, so this second refusal comes from the text,
  // one byte over 16 MiB.
  t.key = std::string(160, 'k');
  t.text = std::string(16777217, 'x');
  EXPECT_EQ(error_of([&] { w.task(t); }), "Gemma task input too large");
  t.text = "{}";
  // Tasks have their own counter, untouched by set_next_tickets. The two refused tasks used no
  // number, so the first accepted one gets 1.
  EXPECT_EQ(w.task(t), 1u);
}

// The worker is held inside its first model load while the test queues work.
TEST(GemmaWorkerProtocol, CloseAnswersEveryQueuedTicket) {
  auto log = std::make_shared<LoadLog>();
  Gate gate;
  // The hook runs on the worker's thread inside the load. The gate is declared before the worker
  // and is therefore destroyed after it, so the reference stays valid for as long as the worker
  // lives.
  log->before_load = [&gate] { gate.pass(); };
  GemmaWorker w(vision_fixture::runtime_config(), vision_fixture::loaders(log));
  const std::uint64_t held = w.task(task_of(4));
  gate.wait_reached();
  // The idle typing request that follows displaces this one, which is later answered with "prefill
  // replaced" and not with the closing message.
  const std::uint64_t partial = w.typing("the jar", false, 0, std::nullopt);
  const std::uint64_t idle = w.typing("the jar is", true, 0, std::nullopt);
  // Neither 0 nor the displaced ticket names the idle typing now waiting, so nothing is cancelled.
  EXPECT_FALSE(w.cancel_idle_typing(0));
  EXPECT_FALSE(w.cancel_idle_typing(partial));
  const std::uint64_t review = w.task(task_of(2));
  const std::uint64_t image = w.task(task_of(3));
  // Closing must return while the worker is still held in the load; if it waited for the worker,
  // the test would hang, because the gate opens further down.
  w.close();
  EXPECT_EQ(w.submit(chat("late"), {}), 0u);
  EXPECT_EQ(w.typing("late", true, 0, std::nullopt), 0u);
  EXPECT_EQ(w.task(task_of(0)), 0u);
  gate.release();

  const auto tasks = task_results(w, 3);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].ticket, held);
  // Work that had already begun when the worker closed runs to its real answer. This one is the
  // heartbeat's ordinary 409 and not a skipped result.
  EXPECT_EQ(tasks[0].status, 409);
  EXPECT_EQ(tasks[0].message, "game lease lost");
  EXPECT_EQ(tasks[1].ticket, review);
  EXPECT_EQ(tasks[2].ticket, image);
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(tasks[i].skipped);
    EXPECT_TRUE(tasks[i].cancelled);
    EXPECT_EQ(tasks[i].why, "worker closed");
    // A skipped task keeps status 200, so the skipped flag and the reason must be read to tell it
    // from one that ran.
    EXPECT_EQ(tasks[i].status, 200);
    EXPECT_FALSE(tasks[i].error);
  }
  const auto typing = typing_results(w, 2);
  ASSERT_EQ(typing.size(), 2u);
  EXPECT_EQ(typing[0].ticket, partial);
  EXPECT_EQ(typing[0].message, "prefill replaced");
  EXPECT_EQ(typing[1].ticket, idle);
  EXPECT_EQ(typing[1].message, "worker closed");
  EXPECT_FALSE(w.wait().has_value());  // closed and idle: at once
}

TEST(GemmaWorkerProtocol, CloseWithAQueuedChatPostsItStopped) {
  auto log = std::make_shared<LoadLog>();
  Gate gate;
  log->before_load = [&gate] { gate.pass(); };
  GemmaWorker w(vision_fixture::runtime_config(), vision_fixture::loaders(log));
  // This task starts the first load, so the chat submitted below is certain to be queued and not
  // running when the worker closes.
  w.task(task_of(1));
  gate.wait_reached();
  // The callback counts its calls, and its comparison is true each time. The counter is a plain
  // int, so the test reads it after wait has returned.
  int events = 0;
  const std::uint64_t ticket =
      w.submit(chat("hello"), [&events](std::uint64_t, GemmaSession::Event, std::string_view,
                                        const GemmaSession::Reply&) { return ++events > 0; });
  const std::uint64_t a = w.task(task_of(0));
  const std::uint64_t b = w.task(task_of(2));
  w.close();
  gate.release();
  const auto result = w.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ticket, ticket);
  // Status 1 marks a stopped chat. It still gets a result, so a caller blocked in wait is
  // released, but its text is empty and no event was sent.
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->reply.text, "");
  EXPECT_EQ(events, 0);
  const auto tasks = task_results(w, 3);
  ASSERT_EQ(tasks.size(), 3u);
  // The task that was loading when the worker closed completes without an error; the two behind it
  // are answered as closed.
  EXPECT_FALSE(tasks[0].error) << what(tasks[0].error);
  EXPECT_EQ(tasks[1].ticket, a);
  EXPECT_EQ(tasks[2].ticket, b);
  EXPECT_EQ(tasks[1].why, "worker closed");
  EXPECT_EQ(tasks[2].why, "worker closed");
}

// Closing right after a chat: the tasks queued behind it still get their answers.
TEST(GemmaWorkerProtocol, CloseDuringAChatStillAnswersQueuedTasks) {
  GemmaWorker w(vision_fixture::runtime_config(), vision_fixture::loaders());
  Gate gate;
  // Forty tokens leave the chat plenty to generate after the gate opens, so the close takes effect
  // in the middle of it and not after a normal end.
  const std::uint64_t ticket = w.submit(chat("hello there", 40), held_at_start(gate));
  gate.wait_reached();
  const std::uint64_t a = w.task(task_of(0));
  const std::uint64_t b = w.task(task_of(2));
  // Closing comes before the release, so the running chat meets the closed state as soon as it
  // continues.
  w.close();
  gate.release();
  const auto result = w.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ticket, ticket);
  EXPECT_EQ(result->status, 1);
  // The model is already loaded, so a shorter limit is enough, and an answer that never comes
  // fails the test sooner.
  const auto tasks = task_results(w, 2, 30);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].ticket, a);
  EXPECT_EQ(tasks[1].ticket, b);
  EXPECT_EQ(tasks[0].why, "worker closed");
  EXPECT_EQ(tasks[1].why, "worker closed");
}

TEST(GemmaWorkerProtocol, CancelOfAQueuedChatPostsStatusOneWithoutEvents) {
  auto log = std::make_shared<LoadLog>();
  Gate gate;
  log->before_load = [&gate] { gate.pass(); };
  GemmaWorker w(vision_fixture::runtime_config(), vision_fixture::loaders(log));
  w.task(task_of(1));
  gate.wait_reached();
  int events = 0;
  const std::uint64_t ticket = w.submit(chat("hello"), [&events](std::uint64_t, GemmaSession::Event, std::string_view,
                                                                  const GemmaSession::Reply&) { return ++events > 0; });
  // A queued chat can be cancelled by its ticket just like a running one. The load is still held,
  // so the chat cannot have started yet.
  EXPECT_TRUE(w.cancel(ticket));
  gate.release();
  const auto result = w.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(events, 0);
  // The heartbeat of an unknown command runs as a heartbeat.
  GemmaWorker::Task odd = task_of(4);
  odd.command = "beat";
  w.task(odd);
  auto tasks = task_results(w, 2);
  ASSERT_EQ(tasks.size(), 2u);
  // Index 0 is the task that triggered the load; results arrive in the order the tasks were
  // queued.
  EXPECT_EQ(tasks[1].status, 409);
  EXPECT_EQ(tasks[1].message, "game lease lost");
}

// A hard budget of one byte: every chat unloads the model, and the next one
// loads it again with the conversation restored.
TEST(GemmaWorkerBudget, UnloadAfterAChatAndRestoreOnTheNext) {
  auto log = std::make_shared<LoadLog>();
  GemmaWorker w(vision_fixture::runtime_config(1), vision_fixture::loaders(log));
  ASSERT_NE(w.submit(chat("hello there"), {}), 0u);
  auto first = w.wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 0) << what(first->error);
  ASSERT_TRUE(first->memory);
  EXPECT_TRUE(first->memory->over_ceiling);
  // Checking right after wait relies on the unload being complete before the result is posted.
  EXPECT_FALSE(w.runtime().loaded());
  // The conversation is kept aside on unload, and the next load takes it back in.
  EXPECT_TRUE(w.runtime().has_pending_state());
  ASSERT_NE(w.submit(chat("what is in the jar?"), {}), 0u);
  auto second = w.wait();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 0) << what(second->error);
  // One load for each chat. The count has to be read before the history below, because session()
  // loads the model again.
  EXPECT_EQ(log->loads.load(), 2);
  EXPECT_FALSE(w.runtime().loaded());
  // The worker is idle: the restored history holds both exchanges.
  const std::vector<SessionExchange> history = w.runtime().session().history();
  ASSERT_EQ(history.size(), 2u);
  // Searching backwards from position 0 tests for a prefix, so the stored user text may carry more
  // after the submitted turn.
  EXPECT_EQ(history[0].user.rfind("hello there", 0), 0u);
}

// ---- Image inspection ----

TEST(GemmaInspectionReply, CapsTable) {
  const std::string none = "Image inspection did not produce a description";
  const std::string empty = "Image inspection returned an empty description";
  const std::string long_summary(150, 's');
  const std::string long_description(5000, 'd');
  // The object is taken from between braces, so words around it are dropped. A reply such as {1}
  // has braces and therefore reaches the JSON parser, whose own error comes through; a reply
  // without a usable pair stops earlier with the fixed text.
  const struct {
    const char* name;
    std::string reply;
    std::string summary;
    std::string description;
    std::string error;
  } rows[] = {
      {"words around the object", "Here: {\"summary\":\"a cat\",\"description\":\"A grey cat.\"} ok", "a cat",
       "A grey cat.", ""},
      {"summary cut to 120", "{\"summary\":\"" + long_summary + "\",\"description\":\"x\"}", std::string(120, 's'),
       "x", ""},
      {"description cut to 4000", "{\"summary\":\"x\",\"description\":\"" + long_description + "\"}", "x",
       std::string(4000, 'd'), ""},
      {"description is an array", "{\"summary\":\"x\",\"description\":[\"a\"]}", "", "", none},
      {"summary missing", "{\"description\":\"x\"}", "", "", none},
      {"no braces", "a cat", "", "", none},
      {"last brace first", "} and {", "", "", none},
      {"empty text", "", "", "", none},
      {"not an object", "{1}", "", "", "parse"},
      {"summary only of stripped characters", "{\"summary\":\"   \",\"description\":\"x\"}", "", "", empty},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      const InspectionTexts texts = inspection_texts(row.reply);
      // Getting here means nothing was thrown, so a row that expects an error fails on this line.
      EXPECT_EQ(row.error, "");
      EXPECT_EQ(texts.summary, row.summary);
      EXPECT_EQ(texts.description, row.description);
    } catch (const std::exception& e) {
      if (row.error == "parse") {
        // The parser's wording belongs to the JSON library, so the test looks for the error's name
        // and not the full text.
        EXPECT_NE(std::string(e.what()).find("parse_error"), std::string::npos) << e.what();
      } else {
        EXPECT_EQ(e.what(), row.error);
      }
    }
  }
  // The user turn: the image span with one placeholder per soft token, then the question.
  const std::string turn = inspection_user_turn(3);
  EXPECT_EQ(turn.rfind("<|image><|image|><|image|><|image|><image|>", 0), 0u);
  // The image span is 8 + 3 * 9 + 8 = 43 characters, so a turn of more than 300 leaves at least
  // 258 for the question.
  EXPECT_GT(turn.size(), 300u);
}

testing::Bytes gradient_jpeg(int width, int height) {
  // Three bytes per pixel. Widening before the multiplication keeps the product out of int
  // arithmetic.
  testing::Bytes pixels(static_cast<std::size_t>(width) * height * 3);
  // The values climb by 7 and wrap at 251: byte 35 is 245 and byte 36 is 1. The pattern repeats
  // after 251 bytes, which is not a multiple of 3, so it drifts across the colour channels.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7) % 251);
  return testing::encode_jpeg(pixels, width, height);
}

// The inspection's part of a task result.
GemmaSession::Inspection inspection_of(const GemmaWorker::TaskResult& result) {
  // The two flags are busy and cancelled, in that order. The values are matched by position, so
  // this list must stay in step with Inspection.
  return {result.flags[0], result.flags[1], result.summary, result.description, result.image_failure};
}

// Counts how many kinds of ending an inspection reports; a proper one gives exactly 1. A summary
// without a description counts 0, as do texts together with an error, while busy with an error
// alone counts 2.
int outcomes(const GemmaSession::Inspection& seen) {
  const bool texts = !seen.summary.empty() && !seen.description.empty() && seen.error.empty();
  const bool failed = !seen.error.empty() && seen.summary.empty() && seen.description.empty();
  return int(seen.busy) + int(seen.cancelled) + int(texts) + int(failed);
}

TEST(GemmaInspection, EndToEndThroughTheWorker) {
  auto log = std::make_shared<LoadLog>();
  GemmaWorker w(vision_fixture::runtime_config(), vision_fixture::loaders(log));
  GemmaWorker::Task picture = task_of(3);
  picture.image = gradient_jpeg(96, 64);
  GemmaWorker::Task garbage = task_of(3);
  garbage.image = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint64_t a = w.task(picture);
  const std::uint64_t b = w.task(garbage);
  const auto results = task_results(w, 2, 300);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].ticket, a);
  EXPECT_FALSE(results[0].error) << what(results[0].error);
  const GemmaSession::Inspection seen = inspection_of(results[0]);
  // What the tiny model writes is not fixed, so either a description or an error text is accepted,
  // as long as it is one of them. The next two checks rule out busy and cancelled.
  EXPECT_EQ(outcomes(seen), 1) << seen.error;
  EXPECT_FALSE(seen.busy);
  EXPECT_FALSE(seen.cancelled);
  // Nothing of the picture stays in the caches.
  ASSERT_NE(log->model.load(), nullptr);
  // The pointer recorded by the loader is read from the test's thread, which is sound because both
  // results have arrived and the worker has nothing queued.
  EXPECT_TRUE(engine_testing::caches_empty(*log->model.load()));
  EXPECT_EQ(results[1].ticket, b);
  EXPECT_EQ(outcomes(inspection_of(results[1])), 1);
  // The expected text comes from decoding the same bytes in the fixture, so the message is the
  // decoder's refusal carried through unchanged.
  EXPECT_EQ(results[1].image_failure, testing::refusal(garbage.image));
  EXPECT_TRUE(engine_testing::caches_empty(*log->model.load()));
}

TEST(GemmaInspection, BusySessionAndRaisedEpoch) {
  GemmaRuntime runtime(vision_fixture::runtime_config(), vision_fixture::loaders());
  GemmaSession& session = runtime.session();
  const GemmaVision& vision = runtime.vision();
  const testing::Bytes jpeg = gradient_jpeg(48, 48);
  {
    // The lock is held by this same thread, so inspect_image must give up at once when it cannot
    // have the session; a blocking lock would hang the test here.
    std::lock_guard<std::mutex> held(session.mutex());
    const GemmaSession::Inspection seen = session.inspect_image(vision, nullptr, 0, 0, 0, std::span(jpeg));
    EXPECT_TRUE(seen.busy);
    EXPECT_EQ(outcomes(seen), 1);
  }
  // Decoded pixels without the encoded bytes: wrong sizes are the patcher's error.
  const std::vector<std::uint8_t> rgb(10, 0);
  // A 4 by 4 picture needs 4 * 4 * 3 = 48 bytes, and 10 are passed.
  const GemmaSession::Inspection bad = session.inspect_image(vision, rgb.data(), rgb.size(), 4, 4, std::nullopt);
  EXPECT_EQ(bad.error, "Invalid RGB image dimensions");
  // An epoch raised while tokens are generated cancels the inspection. The
  // raiser runs before the inspection starts and raises whenever it has a CPU:
  // asleep a millisecond between raises, on a loaded machine it missed the
  // whole inspection.
  std::atomic<bool> done{false};
  // Read before the raiser starts, so the loop after it can tell that at least one raise has
  // happened and the thread is running.
  const std::uint64_t before = session.image_epoch.load();
  std::thread raiser([&] {
    while (!done.load()) {
      session.image_epoch.fetch_add(1);
      std::this_thread::yield();
    }
  });
  while (session.image_epoch.load() == before) std::this_thread::yield();
  const GemmaSession::Inspection seen = session.inspect_image(vision, nullptr, 0, 0, 0, std::span(jpeg));
  // The flag must be set before the join, or the raiser would loop on and the join would not
  // return.
  done.store(true);
  raiser.join();
  EXPECT_TRUE(seen.cancelled);
  EXPECT_EQ(outcomes(seen), 1);
}

// ---- Through the exported interface ----

brain::Config public_config() {
  // The paths, prompt, end ids and budget are taken from the runtime fixture, so the exported
  // interface runs on the same tiny model.
  const GemmaRuntime::Config c = vision_fixture::runtime_config();
  brain::Config out;
  out.kind = 2;
  out.model_dir = c.model_dir;
  out.prompt = c.system_text;
  // Words, letters and the ACT grammar's plain tokens only: no lone bytes.
  for (std::int32_t id = 0; id < 6; ++id) out.rows.push_back(id);
  // Ids 6 to 261 are left out. That leaves 6 + 250 = 256 rows, above the minimum of 64, and
  // includes the tone 300, which has to be one of the rows.
  for (std::int32_t id = 262; id < 512; ++id) out.rows.push_back(id);
  out.tones = {300};
  out.eos = c.eos;
  out.context_tokens = 2048;
  out.memory_budget = c.budget;
  return out;
}

TEST(GemmaPublicResponse, StreamsAReplyWithSpeechAndAPlan) {
  // The factory is shared by the whole process. It is installed before the Response is built, so
  // that the back end gets the fixture's loaders.
  brain::set_mlx_backend_factory([](brain::MlxBackendConfig config) -> std::unique_ptr<brain::Backend> {
    return std::make_unique<GemmaBackend>(gemma_runtime_config(std::move(config)), vision_fixture::loaders());
  });
  {
    brain::Response response(public_config(), SpeechChunkOptions{170, 9, 4});
    // Construction does not load the model; the first reply does.
    EXPECT_FALSE(response.loaded());
    brain::Chat c;
    c.turn = "hello there, what is in the jar?";
    c.max_tokens = 24;
    c.act_check = true;
    c.act_always = true;
    c.fixed_seed = true;
    c.seed = 11;
    ResponseRequest request;
    request.text = u"hello there, what is in the jar?";
    request.source_id = u"turn-1";
    const brain::Started started = response.start(std::move(request), std::move(c));
    EXPECT_NE(started.ticket, 0u);
    EXPECT_EQ(started.error, "");
    // Starting a reply already yields items, so the list begins with them; leaving them out could
    // lose the started item checked below.
    std::vector<ResponseItem> items = started.items;
    std::optional<brain::Result> result;
    int elapsed = 0;
    std::string errors;
    eventually([&] {
      brain::Progress p = response.poll(u"");
      // Adds 1 for each poll that carries an elapsed time. The total must end at 1, so the time is
      // reported once per reply.
      elapsed += p.has_elapsed;
      errors += p.error;
      // Items are moved out before the result is looked at, because the poll that brings the
      // result may also bring the last items, and polling hands each over once.
      for (auto& item : p.items) items.push_back(std::move(item));
      result = std::move(p.result);
      return result.has_value();
    }, 900);  // generous for sanitizer builds; a normal run takes seconds
    ASSERT_TRUE(result) << errors;
    EXPECT_EQ(result->status, 0) << result->error;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(elapsed, 1);
    EXPECT_TRUE(result->memory.has_value());
    EXPECT_TRUE(response.loaded());
    EXPECT_FALSE(response.busy());
    auto has = [&items](std::int32_t kind) {
      return std::any_of(items.begin(), items.end(), [kind](const ResponseItem& i) { return i.kind == kind; });
    };
    std::string kinds;
    // The list of kinds is built for the failure messages, to show which items did arrive.
    for (const auto& item : items) kinds += std::to_string(item.kind) + " ";
    EXPECT_TRUE(has(kItemStarted)) << kinds;
    EXPECT_TRUE(has(kItemChunk)) << kinds << result->text;
    EXPECT_TRUE(has(kItemPlan)) << kinds << result->text;
    EXPECT_TRUE(has(kItemDone)) << kinds;
  }
  // An empty factory puts the built-in one back, which the next test depends on. The inner block
  // has already destroyed the Response by then.
  brain::set_mlx_backend_factory({});
}

// The built-in factory is this back end: an empty folder fails at the first load, inside the result.
TEST(GemmaPublicResponse, BuiltInFactoryLoadsLazily) {
  brain::Config config = public_config();
  config.model_dir = "/nonexistent-gemma-folder";
  brain::Runtime runtime(config);
  EXPECT_FALSE(runtime.loaded());
  brain::Chat c;
  c.turn = "hello";
  // The submission is accepted with a ticket even though the folder is bad, as nothing has been
  // opened yet.
  ASSERT_NE(runtime.submit(std::move(c), {}), 0u);
  const auto result = runtime.wait();
  ASSERT_TRUE(result);
  // Status 2 marks a failed chat, next to 0 for finished and 1 for stopped. The load error travels
  // as text in the result and is not thrown at the caller.
  EXPECT_EQ(result->status, 2);
  EXPECT_FALSE(result->error.empty());
  EXPECT_FALSE(runtime.loaded());
}

}  // namespace
}  // namespace quorin
