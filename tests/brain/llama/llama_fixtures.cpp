/*
 * Supplies the test suite's shared inputs: paths under the folder that QUORIN_LLAMA_FIXTURES names
 * at build time, one tokenizer parsed on first use and kept for the rest of the process, temporary
 * environment values, context settings and repeatable token ids.
 */
#include "tests/brain/llama/llama_fixtures.h"

#include <cstdlib>
#include <stdexcept>

namespace quorin::llama::testing {

std::string fixture(const std::string& name) { return std::string(QUORIN_LLAMA_FIXTURES) + "/" + name; }

const GemmaTokenizer& tokenizer() {
  static const GemmaTokenizer value(fixture("tokenizer.json"));
  return value;
}

std::uint32_t token_id(const std::string& text) {
  return tokenizer().tables().text_to_id.at(text);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before setenv or unsetenv can invalidate getenv's pointer. A variable
  // that was unset leaves old_ empty, so the destructor removes it instead of leaving an empty
  // string.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

LlamaContext::Settings tiny_settings(std::int32_t capacity, std::int32_t resident, std::int32_t unified,
                                     const std::string& file) {
  LlamaContext::Settings s;
  s.model_path = fixture(file);
  s.capacity = capacity;
  s.resident = resident;
  s.ubatch = 512;
  s.device = "cpu";
  s.kv_type = "f16";
  s.kv_unified = unified;
  s.warm_up = false;
  s.on_text = [](std::string_view) {};
  return s;
}

std::vector<std::uint32_t> some_ids(std::size_t count, std::uint32_t salt) {
  std::vector<std::uint32_t> ids(count);
  // Ids lie in 300..200299. 7919 shares no factor with 200000, so a run of up to 200000 ids has no
  // repeats; salt 0 starts 300, 8219, 16138.
  for (std::size_t i = 0; i < count; ++i) ids[i] = 300 + static_cast<std::uint32_t>((i * 7919 + salt * 104729) % 200000);
  return ids;
}

}  // namespace quorin::llama::testing
