// Pieces shared by the GGUF back end's runtime, worker and adapter tests: the
// policy id lists of the fixture vocabulary, runtime configurations over the
// weightless model or a tiny GGUF model folder made in a temporary folder,
// a gate that holds the worker inside a model load, and a scripted reply for
// the weightless model.
#pragma once

#include "brain/llama/fake_text_model.h"
#include "brain/llama/llama_runtime.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorin::llama::testing {

// Every printable ASCII character, the space marker, the newline byte and the
// merged words of the fixture vocabulary.
std::vector<std::int32_t> backend_rows();
std::vector<std::int32_t> backend_tones();
inline const std::vector<std::int32_t> kBackendEos{1, 106};

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A link named `name` to the fixture `fixture_name`.
  void link(const std::string& fixture_name, const std::string& name) const;
  void touch(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// The weightless model, its tokenizer read from the fixture folder.
Runtime::Config fake_config();
// A model folder holding a GGUF fixture (the tiny one unless named), its tokenizer and,
// when named, a projector fixture.
Runtime::Config gguf_config(const TempFolder& folder, const std::string& projector = "",
                            const std::string& model = "tiny.gguf");

// Holds whoever calls `wait_open` until `open`.
class Gate {
 public:
  void wait_open();
  void open();
  bool entered();  // someone is waiting (or has waited)

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
};

// Tokens generated after the last "<|turn>model\n" of the fed ids; -1 before it.
std::ptrdiff_t generated_tokens(const std::vector<std::uint32_t>& fed);
// Makes the weightless model answer `script` token by token after the last
// "model" turn opening of its prompt, then end-of-turn.
void follow_script(FakeTextModel& model, std::vector<std::uint32_t> script);
// Ids of a text in the fixture tokenizer, without control tokens.
std::vector<std::uint32_t> plain_ids(const std::string& text);

}  // namespace quorin::llama::testing
