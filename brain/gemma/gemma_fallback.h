// The fallback decoder of the full Gemma model: one dispatch of the
// `quorin_fallback` kernel per token runs the whole decoding step (every layer,
// the head over a fixed list of vocabulary rows, the draw). The decoder packs
// the model's projection weights into the kernel's buffers (the model keeps
// views of them, so there is one copy), takes over the model's caches at
// `start` in the kernel's slot layout and then feeds each dispatch the state
// the previous one returned.
#pragma once

#include "brain/gemma/gemma_model.h"

#include <mlx/array.h>
#include <mlx/fast.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorin {

using FallbackTemplateArgs = std::vector<std::pair<std::string, mlx::core::fast::TemplateArg>>;

// The kernel's buffer names, in input order.
inline constexpr const char* kFallbackInputNames[25] = {
    "ctl",   "scratch", "fscratch", "kcache_s", "vcache_s", "kcache_g", "vcache_g", "qkvw_s", "qkvsb_s",
    "qkvw_g", "qkvsb_g", "ow_s",    "osb_s",    "ow_g",     "osb_g",    "guw",      "gusb",   "dnw",
    "dnsb",  "headw",   "headsb",   "params",   "fnw",      "vrows",    "dep"};
// Control words of `ctl`.
inline constexpr int kFallbackCtlWords = 4096;
inline constexpr int kFallbackCtlTok = 0, kFallbackCtlPos = 1, kFallbackCtlDone = 2, kFallbackCtlErr = 3;

// What one dispatch leaves behind: the token and the state the next dispatch
// reads (the control block and the four caches with this token's row).
struct FallbackDispatch {
  mlx::core::array out_tok;
  mlx::core::array ctl;
  mlx::core::array kcache_s, vcache_s, kcache_g, vcache_g;
};

// One decoding step over the kernel inputs, computed on the CPU with MLX
// operations; nothing is evaluated. The token in C_TOK follows the position in
// C_POS: its keys go to slot C_POS + 1 of the global caches (none when that is
// the capacity: the reply's last token needs no stored row) and to slot
// C_POS mod window of the sliding rings (position p lives in slot (p - 1) mod window).
FallbackDispatch quorin_fallback(const std::vector<mlx::core::array>& inputs, const FallbackTemplateArgs& args);

// One layer's keys or values in the kernel's layout: [heads, C, dim], C the
// context capacity for a global layer and the window for a sliding one; `b` is
// the last cached position; the source is in position order.
// Throws std::invalid_argument "Invalid fallback cache import".
mlx::core::array import_fallback_cache(const mlx::core::array& source, bool full, std::int32_t b, std::int32_t capacity,
                                       std::int32_t window, int heads, int dim);

class GemmaFallback {
 public:
  // Throws std::invalid_argument for an E4B model or a bad row list.
  GemmaFallback(GemmaModel& model, std::span<const std::int32_t> rows);
  ~GemmaFallback();
  GemmaFallback(const GemmaFallback&) = delete;
  GemmaFallback& operator=(const GemmaFallback&) = delete;

  // Takes over the model's caches; `position` is the last cached position.
  void start(std::uint32_t first_token, std::int32_t position, std::uint64_t seed, float temperature);
  // The next token; -1 once the kernel has reported the end of the reply.
  std::int32_t next_token();
  // Back to the built state; the packed weights stay.
  void reset();

  const GemmaModel& model() const;
  const std::vector<mlx::core::array>& inputs() const;
  const FallbackTemplateArgs& template_args() const;
  std::int32_t position() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin
