// The speech engine's ONNX Runtime: the API table of version 23, the one
// environment of the process, and the "pockettts" operator domain added to
// session options.
#pragma once

#include "platform/ort_api.h"

namespace quorin::pocket {

inline constexpr uint32_t kPocketOrtApiVersion = 23;

// Bound on first use. Throws std::runtime_error "ONNX Runtime does not offer
// API version 23" when the library lacks it; a later call tries again.
const platform::ort::Api& pocket_api();

// Made on first use (errors only, log id "pocket_tts") and kept until exit; a
// failed creation is tried again by the next call.
const platform::ort::Env& pocket_env();

// Adds the domain "pockettts" with AttentionTail, DecoderAttentionTail,
// DecoderConvTransposeOverlap, AccelConv and AccelConvElu, made on the first call.
void register_pocket_ops(const platform::ort::SessionOptions& options);

}  // namespace quorin::pocket
