// Loading a safetensors file of model weights into MLX arrays. The tensors are
// read past the page cache where the file system allows it: a model is read once
// and then lives in its arrays, so a second copy in the cache only takes memory
// from the machine (and, for a file never read before, the time to fill it).
#pragma once

#include <mlx/array.h>

#include <string>
#include <unordered_map>

namespace quorin::platform {

// The tensors of one safetensors file, lazily read as MLX's own loader gives them;
// throws as MLX's loader does on a missing or malformed file, and std::runtime_error
// "[load_safetensors] Failed to open file <path>: it is a folder" (or "it is not a
// regular file", for a FIFO or a device, which is never waited on).
std::unordered_map<std::string, mlx::core::array> load_weight_file(const std::string& path);

}  // namespace quorin::platform
