/*
 * Loads the pre-recorded clips listed in a JSON manifest into memory and plays one of them in
 * chunks. Loading walks the manifest once: entries not meant for this engine are skipped, the
 * others are confined to the clip folder, read, checked by size and digest, decoded and stored
 * under their speech key. One bad entry ends the load with an exception, so no partial set is
 * returned. Playing shares no state with loading and reports through the engine's own result type.
 */
#include "tts/scripted_clips.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/digest.h"
#include "platform/file_fault.h"
#include "tts/audio_queue.h"
#include "tts/policy.h"

namespace quorin::pocket {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A folder or a FIFO where an asset is due, named; an ordinary open would wait on a FIFO forever.
void unreadable_asset(const std::filesystem::path& path) {
  if (std::string fault = platform::file_fault(path); !fault.empty()) {
    throw std::runtime_error("Cannot read scripted speech asset: " + path.string() + ": " + fault);
  }
}

// The size of an open file, or -1 when it cannot be told.
std::int64_t file_size(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  if (!in || end < 0) return -1;
  return static_cast<std::int64_t>(end);
}

// A member by key; null when an object lacks it. A non-object element fails the
// way the JSON library fails for any keyed access to it.
const json& member_or_null(const json& element, const char* key) {
  // Static, because the caller gets a reference that must outlive this call.
  static const json null_value;
  if (!element.is_object()) return element.at(key);
  const auto it = element.find(key);
  return it == element.end() ? null_value : *it;
}

// Counts null, false, an empty string and zero as absent. An empty array is not, but it names no
// engine, so the entry is skipped one step later.
bool falsy(const json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_number()) return value.get<double>() == 0.0;
  return false;
}

// Clip paths stay inside the clip folder: relative, and never climbing out.
void check_confined(const std::string& file) {
  const std::filesystem::path path(file);
  if (file.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
    fail("Invalid scripted speech path");
  }
  // Looks at whole path components, without touching the disk: "a..b" passes, while "a/../b" is
  // refused although it would end inside the folder.
  for (const auto& part : path) {
    if (part == "..") fail("Invalid scripted speech path");
  }
}

// Lowercase, two digits a byte, high half first: 0xAF gives "af". The loader compares it exactly,
// so a manifest digest in capitals does not match.
std::string hex_digest(const platform::Sha256& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

}  // namespace

ScriptedClips load_scripted_speech(const std::filesystem::path& root, std::uint64_t manifest_limit,
                                   std::uint64_t budget) {
  ScriptedClips result;
  const std::filesystem::path folder = root / "voices/quorin";
  const std::filesystem::path manifest_path = folder / "scripted.json";
  std::error_code exists_error;
  // A lookup that fails with an error also answers false here and counts as no manifest.
  if (!std::filesystem::exists(manifest_path, exists_error)) return result;

  std::string manifest_bytes;
  {
    unreadable_asset(manifest_path);
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in) fail("Cannot read scripted speech asset");
    const std::int64_t size = file_size(in);
    // Checked before the resize, so the limit also bounds the memory asked for.
    if (size < 0 || static_cast<std::uint64_t>(size) > manifest_limit) fail("Scripted speech memory limit exceeded");
    manifest_bytes.resize(static_cast<std::size_t>(size));
    in.read(manifest_bytes.data(), size);
    if (in.gcount() != size) fail("Truncated scripted speech asset");
  }

  const json manifest = json::parse(manifest_bytes);
  if (!manifest.is_array()) fail("Invalid scripted speech manifest");

  for (const json& element : manifest) {
    const json& engines = member_or_null(element, "engines");
    if (falsy(engines)) continue;
    if (!engines.is_array()) fail("Invalid scripted speech engines");
    const bool for_pocket = std::any_of(engines.begin(), engines.end(), [](const json& name) {
      return name.is_string() && name.get_ref<const std::string&>() == "pocket-tts";
    });
    if (!for_pocket) continue;

    const std::string file = element.at("file").get<std::string>();
    check_confined(file);
    unreadable_asset(folder / file);
    std::ifstream in(folder / file, std::ios::binary);
    if (!in) fail("Cannot read scripted speech asset");
    const std::int64_t size = file_size(in);
    if (size < 0) fail("Cannot read scripted speech asset");
    const std::uint64_t bytes = static_cast<std::uint64_t>(size);
    // Subtracting the smaller of the two keeps the unsigned remainder from wrapping. With a budget
    // of 100 and 80 held, 20 remain and a clip of 30 bytes fails. A clip that replaces an earlier
    // one must fit while the earlier one still counts.
    if (bytes > budget - std::min(budget, result.bytes)) fail("Scripted speech memory limit exceeded");
    if (bytes % 2 != 0) fail("Invalid cached Quorin speech");

    std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
    in.read(reinterpret_cast<char*>(raw.data()), size);
    if (in.gcount() != size) fail("Truncated scripted speech asset");

    // OpenSSL takes the whole buffer in one update; its length is not capped.
    const std::string digest = hex_digest(platform::sha256(raw.data(), raw.size()));
    if (digest != element.at("sha256").get_ref<const std::string&>()) fail("Invalid cached Quorin speech");

    const std::string text = element.at("text").get<std::string>();
    const std::string style = element.at("style").get<std::string>();

    std::vector<std::int16_t> samples(raw.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Low byte first on any host: 0x34, 0x12 give 0x1234, and 0xFF, 0xFF give -1.
      samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw[2 * i]) |
                                             static_cast<std::uint16_t>(raw[2 * i + 1]) << 8);
    }
    std::string key = speech_key(text, style);
    auto it = result.clips.find(key);
    if (it != result.clips.end()) {
      // A later entry with the same key replaces the earlier one, whose bytes are given back; the
      // new size is added after the branch in both cases.
      result.bytes -= it->second.size() * 2;
      it->second = std::move(samples);
    } else {
      result.clips.emplace(std::move(key), std::move(samples));
    }
    result.bytes += bytes;
  }
  return result;
}

// Counts a piece only after the consumer took it: 4,000 samples go out as 1,920, 1,920 and 160,
// and a refusal of the third reports 3,840 samples in 2 chunks.
Engine::Result play_clip(const std::int16_t* samples, std::size_t count, const Engine::Consumer& consumer,
                         const std::atomic<bool>& cancel) {
  if (!consumer) throw std::invalid_argument("Missing scripted audio consumer");
  Engine::Result result;
  std::size_t delivered = 0;
  while (delivered < count) {
    if (cancel.load(std::memory_order_acquire)) {
      result.stopped = true;
      return result;
    }
    const std::size_t piece = std::min(kChunkSamples, count - delivered);
    if (!consumer(std::span<const std::int16_t>(samples + delivered, piece))) {
      result.stopped = true;
      return result;
    }
    delivered += piece;
    result.samples += static_cast<std::int64_t>(piece);
    result.chunks += 1;
  }
  // A cancel that arrives during the last piece still reports stopped, although every sample was
  // delivered; so does a cancel with no samples to play.
  result.stopped = cancel.load(std::memory_order_acquire);
  return result;
}

}  // namespace quorin::pocket
