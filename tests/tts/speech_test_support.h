// Builders shared by the speech tests: a temporary folder, a scripted-clip
// folder with its manifest, and a recorder that copies controller events.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "tts/response_speech.h"

namespace quorin::test {

// Owns one directory for the lifetime of the object. Copying is deleted because two owners would
// each remove the same tree.
class SpeechTempFolder {
 public:
  SpeechTempFolder() {
    std::random_device rd;
    // Two random numbers in the name keep tests that run at the same time in separate folders.
    path_ = std::filesystem::temp_directory_path() / ("quorin-speech-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~SpeechTempFolder() {
    // The overload with an error code reports failure without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  SpeechTempFolder(const SpeechTempFolder&) = delete;
  SpeechTempFolder& operator=(const SpeechTempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  void write(const std::filesystem::path& relative, std::string_view bytes) const {
    // `relative` must not be absolute: operator/ would then drop path_ and write elsewhere. A ".."
    // is passed through as it is, which the parent-path clip test uses.
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    // The unnamed stream closes at the end of this statement, so the file is complete when write()
    // returns. Existing content is replaced, and binary mode prevents newline translation.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};

inline std::string pcm_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (const std::int16_t s : samples) {
    // Going through the unsigned type makes the shift below yield the plain high byte. Bytes go
    // out low first: -2500 is 0xF63C and becomes 3C F6.
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  const platform::Sha256 d = platform::sha256(bytes.data(), bytes.size());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : d) {
    // High half first, in lowercase: 0xA7 gives "a7". The loader's digest comparison depends on
    // the lowercase form.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline std::vector<std::int16_t> ramp_samples(std::size_t n, std::int16_t start = 1) {
  std::vector<std::int16_t> out(n);
  // The remainder keeps the added term within 0 to 19999, so long ramps repeat after 20000
  // samples; any start up to 12768 stays within int16.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(start + static_cast<std::int16_t>(i % 20000));
  return out;
}

// A scripted root: "voices/quorin/scripted.json" and its clips.
class ClipFolder {
 public:
  // Writes the clip file and adds a manifest element for it; returns the element for edits.
  nlohmann::json& add(const std::string& file, const std::vector<std::int16_t>& samples, const std::string& text,
                      const std::string& style) {
    // The same bytes go to the file and into the digest, so a new element verifies until a test
    // changes one of them.
    const std::string bytes = pcm_bytes(samples);
    folder_.write(std::filesystem::path("voices/quorin") / file, bytes);
    manifest_.push_back({{"engines", {"pocket-tts"}}, {"file", file}, {"sha256", sha256_hex(bytes)},
                         {"text", text}, {"style", style}});
    // The reference points into the manifest array and can dangle after the next add(), which may
    // reallocate; finish the edits first.
    return manifest_.back();
  }
  nlohmann::json& manifest() { return manifest_; }
  void write_manifest() const { write_manifest_text(manifest_.dump()); }
  void write_manifest_text(std::string_view text) const { folder_.write("voices/quorin/scripted.json", text); }
  // Overwrites a clip without touching its manifest element, so the stored digest goes stale
  // unless the test updates it.
  void write_clip_bytes(const std::string& file, std::string_view bytes) const {
    folder_.write(std::filesystem::path("voices/quorin") / file, bytes);
  }
  std::string root() const { return folder_.str(); }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  SpeechTempFolder folder_;
  // Starts as an array, so a manifest without clips is written as "[]" and not as "null".
  nlohmann::json manifest_ = nlohmann::json::array();
};

// A copy of one controller event, kept after the consumer call.
struct SpeechEventCopy {
  std::int32_t kind = 0;
  std::uint64_t reply = 0;
  std::uint64_t segment = 0;
  std::string text;   // the prepared record's text, empty without one
  std::string voice;
  bool scripted = false;
  std::vector<std::int16_t> pcm;
  std::string error;  // what() of a failure, "" without one
  bool has_error = false;
};

struct SpeechRecorder {
  std::vector<SpeechEventCopy> events;

  pocket::ResponseSpeech::Consumer consumer() {
    // The callback captures `this`, so the recorder must stay alive and in place for as long as
    // the callback is in use.
    return [this](const pocket::ResponseSpeech::Event& e) { events.push_back(copy(e)); };
  }
  static SpeechEventCopy copy(const pocket::ResponseSpeech::Event& e) {
    SpeechEventCopy c;
    c.kind = e.kind;
    c.reply = e.reply;
    c.segment = e.segment;
    // `speech`, `pcm` and `error` may each be unset; the copy then keeps its defaults. `count` is
    // in samples, not bytes.
    if (e.speech) {
      c.text = e.speech->text;
      c.voice = e.speech->voice;
      c.scripted = e.speech->scripted;
    }
    if (e.pcm) c.pcm.assign(e.pcm, e.pcm + e.count);
    if (e.error) {
      // Set separately from the text so that a failure whose what() is empty still shows as a
      // failure.
      c.has_error = true;
      try {
        // The content of an exception_ptr can be read only by throwing it again and catching it
        // here.
        std::rethrow_exception(e.error);
      } catch (const std::exception& ex) {
        c.error = ex.what();
      } catch (...) {
        c.error = "unknown error";
      }
    }
    return c;
  }
  std::vector<std::int32_t> kinds() const {
    std::vector<std::int32_t> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
  // The audio of every audio event of one segment, joined.
  std::vector<std::int16_t> audio(std::uint64_t segment) const {
    std::vector<std::int16_t> out;
    for (const auto& e : events) {
      if (e.kind == pocket::ResponseSpeech::Event::kAudio && e.segment == segment) {
        out.insert(out.end(), e.pcm.begin(), e.pcm.end());
      }
    }
    return out;
  }
};

// Drains every millisecond until `done` holds or ten seconds pass.
inline bool drain_until(pocket::ResponseSpeech& speech, SpeechRecorder& recorder, const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto consumer = recorder.consumer();
  for (;;) {
    speech.drain_events(consumer);
    // Checked after the drain and before the clock, so a condition met by the last drain still
    // counts. A timeout only returns false; the caller has to assert on the result.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline ResponseItem speech_item(std::int32_t kind, std::uint64_t request, std::uint64_t index = 0,
                                std::u16string text = {}) {
  ResponseItem item;
  item.kind = kind;
  item.request_id = request;
  item.index = index;
  item.text = std::move(text);
  return item;
}

}  // namespace quorin::test
