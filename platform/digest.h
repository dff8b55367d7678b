// SHA-1 and SHA-256 over bytes and over files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorin::platform {

using Sha1 = std::array<std::uint8_t, 20>;
using Sha256 = std::array<std::uint8_t, 32>;

Sha1 sha1(const void* data, std::size_t size);
Sha256 sha256(const void* data, std::size_t size);
// Throws std::runtime_error when the file cannot be read.
Sha256 sha256_file(const std::filesystem::path& path);

}  // namespace quorin::platform
