// What the GGUF back end reads from disk before it builds a session: the
// files of the model folder (target weights, vision projector, tokenizer), the
// two switches it takes from the environment, and the side task that loads
// the tokenizer and the token policy while the weights load.
#pragma once

#include "brain/gemma/gemma_tokenizer.h"
#include "brain/llama/policy.h"

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorin::llama {

inline constexpr const char* kFakeModelPrefix = "fake:";

struct ModelFiles {
  bool fake = false;       // "fake:" + folder: the weightless test model
  std::string target;      // the GGUF weights; empty for the fake model
  std::string folder;      // where the files were found
  std::string projector;   // the smallest "mmproj-*.gguf" name; empty when none
  // Without a projector: "there is none in <folder>", or "<path>: <why>" for the smallest
  // mmproj-*.gguf entry that is not a regular file (a folder, a FIFO).
  std::string projector_fault;
  std::string tokenizer;   // "tokenizer.json" beside the weights, or QUORIN_GEMMA_TOKENIZER
};

// Resolves a model path: a ".gguf" file (its folder still scanned for a
// projector) or a folder with exactly one target. Reads nothing but the folder
// listing. Throws std::invalid_argument with the loader's texts, each followed by
// ": " + the path + ": " + what is wrong there: "Gemma model directory not found: "
// (a FIFO, nothing there...), "Gemma model directory needs exactly one target GGUF
// (neither mmproj-* nor mtp-*): " (it holds none, or which), "Gemma tokenizer.json
// not found beside the GGUF; set QUORIN_GEMMA_TOKENIZER: " (a folder, nothing there...).
ModelFiles resolve_model_files(const std::string& model_dir);

// QUORIN_FIRST_TOKEN_BOOST: 0.15 when unset or empty; otherwise the whole text
// must be a number (leading white space allowed), else std::invalid_argument
// "QUORIN_FIRST_TOKEN_BOOST must be a number".
double first_token_boost();

// The multi-token-prediction flag: a drafter is configured and
// QUORIN_BRAIN_MTP is not exactly "0".
bool mtp_enabled(const std::string& drafter_dir);

// The side task's result.
struct SideLoad {
  std::unique_ptr<GemmaTokenizer> tokenizer;
  std::unique_ptr<Policy> policy;
  double side_ms = 0;
};

// The tokenizer, then the policy from the id lists and the boost. Runs on the
// side task's own thread; throws what the boost throws, what the tokenizer
// throws with its file named (load_tokenizer_file), and what the policy throws,
// its texts about the id lists followed by ": " + token_spec (the file the lists
// came from) + ": " + what in them is wrong (naming_token_spec).
// `checkpoint` is the tokenizer load's (GemmaTokenizer::Checkpoint).
SideLoad load_side(const std::string& tokenizer_path, const std::vector<std::int32_t>& rows,
                   const std::vector<std::int32_t>& bans, const std::vector<std::int32_t>& tones,
                   const std::string& token_spec = {}, const GemmaTokenizer::Checkpoint& checkpoint = {});

// load_side on a thread of its own, joined by `wait` or the destructor.
class SideTask {
 public:
  // std::system_error "thread constructor failed" when no thread can be started. The
  // checkpoint runs on the side task's thread; what it refers to must outlive `wait`.
  SideTask(std::string tokenizer_path, std::vector<std::int32_t> rows, std::vector<std::int32_t> bans,
           std::vector<std::int32_t> tones, std::string token_spec = {},
           GemmaTokenizer::Checkpoint checkpoint = {});
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask();

  // Joins the thread; rethrows the side task's exception.
  SideLoad wait();

 private:
  std::future<SideLoad> result_;
  std::thread thread_;
};

}  // namespace quorin::llama
