// SHA-1 and SHA-256 over bytes and over files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace quorin::platform {

using Sha1 = std::array<std::uint8_t, 20>;
using Sha256 = std::array<std::uint8_t, 32>;

Sha1 sha1(const void* data, std::size_t size);
Sha256 sha256(const void* data, std::size_t size);
// Throws std::runtime_error when the file cannot be read.
Sha256 sha256_file(const std::filesystem::path& path);

// SHA-256 fed a piece at a time, for callers that read large files in chunks and may stop early.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, std::size_t size);
  // The digest of everything fed so far; the stream cannot be fed afterwards.
  Sha256 finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace quorin::platform
