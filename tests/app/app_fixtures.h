// Temporary folders, model sets and manifests for the shell's tests.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/digest.h"

namespace quorin::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quorin-app-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(body.data(), 1, body.size(), out);
  std::fclose(out);
}

inline std::string read_file(const fs::path& path) {
  std::string body;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return body;
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) body.append(buffer, got);
  std::fclose(in);
  return body;
}

inline std::string bytes_of(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string body(size, '\0');
  for (char& c : body) c = static_cast<char>(random() & 0xff);
  return body;
}

inline std::string hex_digest(const std::string& body) {
  const auto digest = platform::sha256(body.data(), body.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (auto byte : digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

// Every file of a set, sorted by path, with its content.
using ModelSet = std::map<std::string, std::string>;

// A complete set for the E4B profile as this platform lays it out.
inline ModelSet e4b_model_set() {
  return {{"asr/model.safetensors", bytes_of(300'000, 1)},
          {"asr/config.json", "{\"asr\":true}"},
          {"smart-turn.onnx", bytes_of(20'000, 2)},
          {"gemma-e4b-gguf/gemma-e4b.gguf", bytes_of(1'500'000, 3)},
          {"gemma-e4b-gguf/mmproj-gemma-e4b.gguf", bytes_of(60'000, 4)},
          {"gemma-e4b-gguf/tokenizer.json", "{\"model\":{}}"},
          {"gemma-e4b-gguf/spec.json", "{\"spec\":1}"},
          {"pocket/models/flow.onnx", bytes_of(80'000, 5)},
          {"pocket/voices/voice.safetensors", bytes_of(40'000, 6)}};
}

inline nlohmann::json manifest_entry(const std::string& path, const std::string& body) {
  return {{"path", path}, {"bytes", body.size()}, {"sha256", hex_digest(body)}};
}

inline nlohmann::json manifest_for(const ModelSet& set) {
  nlohmann::json files = nlohmann::json::array();
  std::uint64_t total = 0;
  for (const auto& [path, body] : set) {
    files.push_back(manifest_entry(path, body));
    total += body.size();
  }
  return {{"totalBytes", total}, {"files", files}};
}

// Sets or clears the immutable flag of a file, which then cannot be removed; false where the
// file system has none.
inline bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Every path under root (links not followed) with the size of each regular file.
inline std::map<std::string, std::uintmax_t> snapshot(const fs::path& root) {
  std::map<std::string, std::uintmax_t> listing;
  if (!fs::exists(fs::symlink_status(root))) return listing;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto status = entry.symlink_status();
    listing[fs::relative(entry.path(), root).string()] =
        fs::is_regular_file(status) ? entry.file_size() : 0;
  }
  return listing;
}

}  // namespace quorin::test
