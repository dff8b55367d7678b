/*
 * Builds the configurations and helpers that the back end's tests share. A configuration starts
 * from common base settings and then points at the fixture folder, for the weightless model, or at
 * a temporary folder of links to fixtures, which has to outlive its use. The gate blocks one
 * thread until another opens it, and the scripted reply steers the weightless model by biasing its
 * logits before each feed.
 */
#include "tests/brain/llama/backend_rig.h"

#include "tests/brain/llama/llama_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

namespace quorin::llama::testing {

std::vector<std::int32_t> backend_rows() {
  // The set drops ids that two texts share and hands the list back in ascending order.
  std::set<std::uint32_t> ids;
  for (int c = 0x21; c < 0x7F; ++c) ids.insert(token_id(std::string(1, static_cast<char>(c))));
  for (const char* text : {"\xE2\x96\x81", "<0x0A>", "\nACT:", "ACT:", "WANT:", "ACT", "meal", "return", "quiet",
                           "\xE2\x96\x81hello", "\xE2\x96\x81the", "\xE2\x96\x81jar", "\xE2\x96\x81there",
                           "\xE2\x96\x81Quorin", "user", "model", "system", "\xE2\x96\x81is", "\xE2\x96\x81" "a"}) {
    ids.insert(token_id(text));
  }
  return std::vector<std::int32_t>(ids.begin(), ids.end());
}

std::vector<std::int32_t> backend_tones() {
  return {static_cast<std::int32_t>(token_id("\xE2\x96\x81hello"))};
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorin-llama-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so `pattern` holds the real folder name
  // afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempFolder::link(const std::string& fixture_name, const std::string& name) const {
  std::filesystem::create_symlink(fixture(fixture_name), path_ / name);
}

void TempFolder::touch(const std::string& name) const { std::ofstream(path_ / name) << "x"; }

namespace {

Runtime::Config base_config() {
  Runtime::Config config;
  config.prompt = "You are Quorin, a small companion who lives in a jar.";
  config.rows = backend_rows();
  config.tones = backend_tones();
  config.eos = kBackendEos;
  config.context_tokens = 4096;
  config.memory_budget = 1ull << 50;
  return config;
}

}  // namespace

Runtime::Config fake_config() {
  Runtime::Config config = base_config();
  config.model_dir = std::string("fake:") + std::filesystem::path(fixture("tokenizer.json")).parent_path().string();
  return config;
}

// Creating a link that already exists throws, so each folder can serve one call with the same
// names.
Runtime::Config gguf_config(const TempFolder& folder, const std::string& projector, const std::string& model) {
  folder.link(model, model);
  folder.link("tokenizer.json", "tokenizer.json");
  if (!projector.empty()) folder.link(projector, projector);
  Runtime::Config config = base_config();
  config.model_dir = folder.path().string();
  return config;
}

void Gate::wait_open() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Set under the lock before waiting, so entered() can see it while this thread is blocked.
  // `open_` is not set back, and later callers pass straight through.
  entered_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
}

void Gate::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool Gate::entered() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Gives up after 20 seconds and returns false, so a worker that never arrives fails a test
  // instead of hanging it.
  return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
}

std::ptrdiff_t generated_tokens(const std::vector<std::uint32_t>& fed) {
  static const std::uint32_t opening = token_id("model");
  // Searches from the end for the last opening and stops at index 1, since it also reads the id
  // before. With ids ending in 105, "model" and a line break the result is 0; without that break
  // it is -1.
  for (std::size_t i = fed.size(); i-- > 1;) {
    if (fed[i] == opening && fed[i - 1] == 105) return static_cast<std::ptrdiff_t>(fed.size() - i) - 2;
  }
  return -1;
}

void follow_script(FakeTextModel& model, std::vector<std::uint32_t> script) {
  model.set_failure_hook([&model, script = std::move(script)](std::string_view operation) {
    if (operation != "forward" && operation != "prefill_image") return;
    const std::ptrdiff_t generated = generated_tokens(model.tokens());
    // Before the opening is in tokens() this picks script[0]; with 0 reply ids after it,
    // script[1]. Past the script's end, id 106 is favoured instead.
    const std::size_t next = generated < 0 ? 0 : static_cast<std::size_t>(generated) + 1;
    std::vector<float> bias(262144, 0.0f);
    bias[next < script.size() ? script[next] : 106] = 1e6f;
    model.set_logit_bias(std::move(bias));
  });
}

std::vector<std::uint32_t> plain_ids(const std::string& text) {
  const std::vector<std::int32_t> ids = tokenizer().encode_plain(text);
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

}  // namespace quorin::llama::testing
