// The Pocket engine on a tiny models folder written by the fixture writer,
// through the real ONNX Runtime: requests validated, PCM streamed in chunks
// through the speech worker, seeds replayed, cancellation, and the voice and
// conditioning caches written, reused and rebuilt when damaged.
#include "tts/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "speech_test_support.h"
#include "tts/response_speech.h"
#include "tts/worker.h"

namespace {

namespace fs = std::filesystem;
using quorin::pocket::Engine;
using quorin::test::SpeechTempFolder;

// A private copy of the fixture folder, so caches written by one test stay there.
struct EngineFolder {
  SpeechTempFolder folder;
  EngineFolder() {
    fs::copy(QUORIN_POCKET_ENGINE "/models", folder.path() / "models", fs::copy_options::recursive);
    fs::copy(QUORIN_POCKET_ENGINE "/voices", folder.path() / "voices", fs::copy_options::recursive);
  }
  Engine::Settings settings(bool soura = false) const {
    return {(folder.path() / "models").string(), (folder.path() / "voices").string(), soura};
  }
  // The caches lie inside the voices folder, which is why that folder is copied too and not shared
  // between tests.
  fs::path cache() const { return folder.path() / "voices/.cache"; }
  // An engine that has cached nothing yet may have no cache folder, and iterating over a missing
  // one throws, so that case gives an empty list. The order of the files is not defined: callers
  // check the count before they take the first.
  std::vector<fs::path> cache_files(const std::string& extension) const {
    std::vector<fs::path> out;
    if (!fs::exists(cache())) return out;
    for (const auto& e : fs::directory_iterator(cache())) {
      if (e.path().extension() == extension) out.push_back(e.path());
    }
    return out;
  }
};

// The fixed seed makes two requests with the same text comparable sample by sample. Fields not set
// here keep the engine's defaults.
Engine::Request request(std::string text, std::optional<std::uint64_t> seed = 7) {
  Engine::Request r;
  r.text = std::move(text);
  r.voice = "quorin-d-neutral.wav";
  r.seed = seed;
  return r;
}

// Records all the samples in order and the size of each hand-over. The span is copied out during
// the call. The consumer holds this object's address, so the object must stay in place until the
// stream has ended.
struct Heard {
  std::vector<std::int16_t> samples;
  std::vector<std::size_t> calls;
  Engine::Consumer consumer() {
    return [this](std::span<const std::int16_t> s) {
      samples.insert(samples.end(), s.begin(), s.end());
      calls.push_back(s.size());
      return true;
    };
  }
};

// Speaks one request to its end and checks the engine's own totals against what the consumer
// received. The tests that use it therefore also prove that no chunk is lost or counted twice.
Heard speak(Engine& engine, const Engine::Request& r) {
  Heard heard;
  std::atomic<bool> cancel{false};
  const Engine::Result result = engine.stream(r, heard.consumer(), cancel);
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.samples, static_cast<std::int64_t>(heard.samples.size()));
  EXPECT_EQ(result.chunks, static_cast<std::int64_t>(heard.calls.size()));
  return heard;
}

// Turns the outcome of a call into text, so refusals can be compared in tables. A call that
// succeeds gives "no error", which the tables below use as the expected text for an engine that
// builds.
std::string what(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(PocketEngine, SameSeedSameSamples) {
  EngineFolder folder;
  Engine engine(folder.settings());
  const Heard first = speak(engine, request("Hello there. How are you today?"));
  ASSERT_GT(first.samples.size(), 24000u) << "two sentences and a pause";
  // The same engine speaks again, so nothing left over from the first pass, such as generator
  // state or the ramp position, may change the second.
  const Heard again = speak(engine, request("Hello there. How are you today?"));
  ASSERT_EQ(first.samples.size(), again.samples.size());
  for (std::size_t i = 0; i < first.samples.size(); ++i) ASSERT_EQ(first.samples[i], again.samples[i]) << i;
  const Heard other = speak(engine, request("Hello there. How are you today?", 8));
  EXPECT_NE(first.samples, other.samples);
  // The first 432 samples of a stream ramp up from silence.
  EXPECT_LE(std::abs(first.samples[0]), 32767 / 432 + 1);
}

TEST(PocketEngine, RefusesBadRequests) {
  EngineFolder folder;
  Engine engine(folder.settings());
  std::atomic<bool> cancel{false};
  Heard heard;
  const auto run = [&](Engine::Request r) { engine.stream(r, heard.consumer(), cancel); };
  // Each row makes one change to a request that is valid otherwise, so the message can only come
  // from that change. A null message stands for an error whose text contains a path and is checked
  // by its beginning.
  struct Row {
    const char* name;
    std::function<void(Engine::Request&)> edit;
    const char* message;
  };
  const char* bad = "Invalid Pocket request";
  const char* emotion = "Invalid emotion or intensity (expected 0 to 1.2)";
  // The numeric limits are probed one step past the edge: 65537 bytes of text, 1025 of voice name,
  // 501 frames, and a seed of 2^53, where doubles stop holding every whole number. The text with a
  // zero byte needs its length given, or it would end at the byte. NaN needs a row because every
  // ordered comparison with it is false.
  const std::vector<Row> rows = {
      {"empty_text", [](Engine::Request& r) { r.text.clear(); }, bad},
      {"text_over_limit", [](Engine::Request& r) { r.text.assign(65537, 'a'); }, bad},
      {"zero_byte", [](Engine::Request& r) { r.text = std::string("a\0b", 3); }, bad},
      {"voice_over_limit", [](Engine::Request& r) { r.voice.assign(1025, 'v'); }, bad},
      {"no_frames", [](Engine::Request& r) { r.max_frames = 0; }, bad},
      {"too_many_frames", [](Engine::Request& r) { r.max_frames = 501; }, bad},
      {"seed_two_to_the_53", [](Engine::Request& r) { r.seed = 9007199254740992ull; }, bad},
      {"capital_emotion", [](Engine::Request& r) { r.emotion = "Neutral"; }, emotion},
      {"intensity_over_top", [](Engine::Request& r) { r.intensity = 1.2001f; }, emotion},
      {"negative_intensity", [](Engine::Request& r) { r.intensity = -0.1f; }, emotion},
      {"nan_intensity", [](Engine::Request& r) { r.intensity = std::nanf(""); }, emotion},
      {"steering_without_soura",
       [](Engine::Request& r) {
         r.emotion = "happy";
         r.intensity = 0.5f;
       },
       "Emotion steering requires --soura"},
      {"missing_voice_prompt", [](Engine::Request& r) { r.voice = "nobody.wav"; }, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine::Request r = request("Hi.");
    row.edit(r);
    const std::string message = what([&] { run(r); });
    if (row.message) {
      EXPECT_EQ(message, row.message);
    } else {
      // Searching from position 0 only makes this a test of the prefix; the rest of the message
      // depends on the temporary folder.
      EXPECT_EQ(message.rfind("Failed to load audio: ", 0), 0u) << message;
    }
  }
  // One recorder served all the rows, so this shows that no refused request had handed over audio
  // before its error.
  EXPECT_TRUE(heard.calls.empty());
  EXPECT_EQ(what([&] { engine.stream(request("Hi."), nullptr, cancel); }), "Missing Pocket audio consumer");

  // A set cancel flag answers at once, valid request or not.
  cancel = true;
  // The empty text would be refused above, but here no error is thrown: the cancel flag is looked
  // at before the request is validated.
  Engine::Request invalid = request("");
  const Engine::Result result = engine.stream(invalid, heard.consumer(), cancel);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.samples, 0);
  // Happy at intensity 0 needs no steering table.
  cancel = false;
  Engine::Request calm = request("Hi.");
  calm.emotion = "happy";
  EXPECT_FALSE(engine.stream(calm, heard.consumer(), cancel).stopped);
}

TEST(PocketEngine, CancelStopsWithinOneChunk) {
  EngineFolder folder;
  Engine engine(folder.settings());
  std::atomic<bool> cancel{false};
  int calls = 0;
  // The consumer sets the flag and still returns true, so it is the flag and not a refusal that
  // ends the stream. The chunk being handed over counts as delivered, and although two more
  // sentences wait, no second call is made.
  const Engine::Result result = engine.stream(
      request("A long first sentence that goes on. And a second one after it. And a third."),
      [&](std::span<const std::int16_t>) {
        ++calls;
        cancel = true;
        return true;
      },
      cancel);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.chunks, 1);
}

TEST(PocketEngine, ConsumerErrorsComeBackAfterThePass) {
  EngineFolder folder;
  Engine engine(folder.settings());
  std::atomic<bool> cancel{false};
  // The consumer's exception must reach the caller of stream() with its own message, although it
  // was raised in the middle of a pass.
  EXPECT_EQ(what([&] {
              engine.stream(
                  request("One. Two."), [](std::span<const std::int16_t>) -> bool { throw std::runtime_error("sink broke"); },
                  cancel);
            }),
            "sink broke");
  // The engine is free again.
  EXPECT_GT(speak(engine, request("Again.")).samples.size(), 0u);
}

TEST(PocketEngine, OneEngineAtATime) {
  EngineFolder folder;
  Engine engine(folder.settings());
  std::atomic<bool> cancel{false};
  std::string inner;
  engine.stream(
      request("Hi."),
      [&](std::span<const std::int16_t>) {
        // The second engine is built while the first is inside a stream. Its error is caught right
        // here and kept as text, since an exception leaving the consumer would end the first
        // stream. The check for an empty string makes the attempt happen on the first chunk only.
        if (inner.empty()) inner = what([&] { Engine second(folder.settings()); });
        return true;
      },
      cancel);
  EXPECT_EQ(inner, "Concurrent Pocket engines are unsupported");
}

TEST(PocketEngine, SteeringChangesTheVoice) {
  EngineFolder folder;
  Engine engine(folder.settings(true));
  Engine::Request neutral = request("Hello there.");
  // Both requests share text, voice and seed, so a difference in the samples can come only from
  // the steering.
  Engine::Request happy = neutral;
  happy.emotion = "happy";
  happy.intensity = 1.0f;
  EXPECT_NE(speak(engine, neutral).samples, speak(engine, happy).samples);
  // Neutral speech after a steered pass must match itself, so steering may leave nothing behind in
  // the engine.
  EXPECT_EQ(speak(engine, neutral).samples, speak(engine, neutral).samples);
}

TEST(PocketEngine, CachesAreWrittenReusedAndRebuilt) {
  EngineFolder folder;
  std::vector<std::int16_t> fresh;
  {
    // The braces end this engine's life before the next one is built, because two at once are
    // refused. The same pattern returns wherever a test reads the caches with a new engine.
    Engine engine(folder.settings());
    fresh = speak(engine, request("Hello there.")).samples;
  }
  // One voice leaves one file of each kind: .emb for the voice's embedding and .kv for the
  // conditioning state. Their bytes are kept as the reference for everything below.
  ASSERT_EQ(folder.cache_files(".emb").size(), 1u);
  ASSERT_EQ(folder.cache_files(".kv").size(), 1u);
  const fs::path emb = folder.cache_files(".emb")[0], kv = folder.cache_files(".kv")[0];
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string emb_bytes = read(emb), kv_bytes = read(kv);
  EXPECT_EQ(emb_bytes.substr(0, 4), "EMB1");
  EXPECT_EQ(kv_bytes.substr(0, 4), "KVC1");

  // Reloaded by a new engine: the same audio, the files untouched.
  {
    Engine engine(folder.settings());
    EXPECT_EQ(speak(engine, request("Hello there.")).samples, fresh);
  }
  // Byte-for-byte comparison, so a reload that changed a header field or rewrote a state
  // differently would show.
  EXPECT_EQ(read(emb), emb_bytes);
  EXPECT_EQ(read(kv), kv_bytes);

  struct Damage {
    const char* name;
    fs::path file;
    std::function<std::string(std::string)> edit;
  };
  // The edits follow the files' layout. In the .kv file a 64-bit length sits at byte 4, the parity
  // at 12, the state count at 16, the first rank at 20, two 8-byte dims at 24 and the type at 12 +
  // 8 + 4 + 16 = 40. In the .emb file the rank is at byte 4 and the first dim at 8. The huge
  // length is 2^63 - 1, which must be refused before it is used as a size.
  const std::vector<Damage> rows = {
      {"kv_truncated", kv, [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"kv_wrong_magic", kv, [](std::string b) { return "KVC2" + b.substr(4); }},
      {"kv_huge_length", kv, [](std::string b) { return b.replace(4, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)); }},
      {"kv_foreign_state_count", kv, [](std::string b) { return b.replace(16, 4, std::string("\x07\0\0\0", 4)); }},
      {"kv_foreign_type", kv,
       [](std::string b) {
         // The first state's type follows its parity, count, rank (2) and two dims.
         return b.replace(12 + 8 + 4 + 16, 4, std::string("\x07\0\0\0", 4));
       }},
      {"emb_truncated", emb, [](std::string b) { return b.substr(0, b.size() - 100); }},
      {"emb_zero_dim", emb, [](std::string b) { return b.replace(8, 8, std::string(8, '\0')); }},
      {"emb_rank_11", emb, [](std::string b) { return b.replace(4, 4, std::string("\x0b\0\0\0", 4)); }},
  };
  // A damaged cache must count as a missing one: the engine works the data out again, speaks the
  // same samples and writes the file anew, with no error to the caller.
  for (const Damage& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::ofstream out(row.file, std::ios::binary | std::ios::trunc);
      // Each row starts from the bytes saved earlier, not from the file on disk, so damage does
      // not add up from row to row. The inner block closes the stream, which puts the bytes in the
      // file before the engine reads it.
      const std::string damaged = row.edit(row.file == kv ? kv_bytes : emb_bytes);
      out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    }
    {
      Engine engine(folder.settings());
      EXPECT_EQ(speak(engine, request("Hello there.")).samples, fresh);
    }
    // Both files are compared in each row, so repairing one must leave the other as it was. A
    // damaged .emb is also replaced when the .kv beside it is still good.
    EXPECT_EQ(read(emb), emb_bytes) << "rebuilt";
    EXPECT_EQ(read(kv), kv_bytes) << "rebuilt";
  }
}

// A little-endian float32 npy file of the given shape text and values.
void write_npy(const fs::path& path, const std::string& shape, const std::vector<float>& values) {
  // The shape goes in as given and is not checked against the number of values, so the tests can
  // write headers that are wrong on purpose.
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }\n";
  std::string out = "\x93NUMPY";
  // Format version 1.0, then the header's length as two bytes, low byte first. For the shape (6,
  // 1024) the header has 63 characters, so the bytes are 63 and 0.
  out.push_back('\x01');
  out.push_back('\0');
  out.push_back(static_cast<char>(header.size() & 0xFF));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  // The floats are copied as they lie in memory, which fits the '<f4' in the header only on a
  // little-endian machine.
  out.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  std::ofstream(path, std::ios::binary) << out;
}

TEST(PocketEngine, ChecksItsTablesWhenBuilt) {
  struct Row {
    const char* name;
    const char* file;
    std::string shape;
    std::size_t count;
    bool poison;
    bool soura;
    std::string message;  // empty: builds; <file> stands for the table's path
  };
  const std::string soura = "Missing or invalid Soura vectors: <file>: ";
  const std::string bos = "Unexpected bos_before_voice.npy shape: <file>: it is ";
  // The Soura table must be exactly 6 by 1024, while the bos table may have any positive number of
  // rows between its fixed 1 and 1024. A wrong Soura table does no harm while steering is off,
  // because it is not read then. The row with a dimension past 64 bits fails in the npy reader
  // itself, so its message differs from the other bos rows.
  const std::vector<Row> rows = {
      {"soura_narrow", "soura_vectors.npy", "(6, 1023)", 6 * 1023, false, true,
       soura + "it is (6, 1023), not (6, 1024)"},
      {"soura_one_row", "soura_vectors.npy", "(1024,)", 1024, false, true, soura + "it is (1024), not (6, 1024)"},
      {"soura_negative_rows", "soura_vectors.npy", "(-6, 1024)", 1024, false, true,
       soura + "its shape (-6, 1024) has a negative dimension"},
      {"soura_nan", "soura_vectors.npy", "(6, 1024)", 6 * 1024, true, true, soura + "value 77 is NaN"},
      {"soura_unread_when_off", "soura_vectors.npy", "(6, 1023)", 6 * 1023, false, false, ""},
      {"bos_rank_2", "bos_before_voice.npy", "(3, 1024)", 3 * 1024, false, false, bos + "(3, 1024), not (1, rows, 1024)"},
      {"bos_narrow", "bos_before_voice.npy", "(1, 3, 512)", 3 * 512, false, false,
       bos + "(1, 3, 512), not (1, rows, 1024)"},
      {"bos_negative_rows", "bos_before_voice.npy", "(1, -3, 1024)", 1024, false, false,
       bos + "(1, -3, 1024), not (1, rows, 1024)"},
      {"bos_negative_first", "bos_before_voice.npy", "(-1, 3, 1024)", 3 * 1024, false, false,
       bos + "(-1, 3, 1024), not (1, rows, 1024)"},
      {"bos_rows_past_64_bits", "bos_before_voice.npy", "(1, -99999999999999999999, 1024)", 1024, false, false,
       "Invalid npy shape: <file>: dimension 1 is outside the 64-bit range"},
      {"bos_three_rows", "bos_before_voice.npy", "(1, 3, 1024)", 3 * 1024, false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineFolder folder;
    const fs::path table = folder.folder.path() / "models" / row.file;
    std::vector<float> values(row.count, 0.25f);
    // The message must name the place of the bad value, so the index here and the 77 in the
    // expected text belong together.
    if (row.poison) values[77] = std::nanf("");
    write_npy(table, row.shape, values);
    std::string expected = row.message.empty() ? "no error" : row.message;
    // The path is known only now, because each row gets a temporary folder of its own. Rows that
    // expect the engine to build have no placeholder, hence the check.
    if (const auto at = expected.find("<file>"); at != std::string::npos) expected.replace(at, 6, table.string());
    EXPECT_EQ(what([&] { Engine engine(folder.settings(row.soura)); }), expected);
  }
  // The bos table may also be absent: the engine then builds and speaks without it, whereas a
  // table that is present but has the wrong shape stops it.
  EngineFolder no_bos;
  fs::remove(no_bos.folder.path() / "models/bos_before_voice.npy");
  Engine engine(no_bos.settings());
  EXPECT_GT(speak(engine, request("Hi.")).samples.size(), 0u);
}

// A tokenizer.model the processor cannot read stops the engine with the file's path
// and what is wrong with it, never a line of the processor's own source.
TEST(PocketEngine, NamesADamagedTokenizer) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string message;  // <file> stands for the tokenizer's path
  };
  // An empty file gets a message of its own because zero bytes parse as a valid but empty protobuf
  // message, so loading fails only later, when the unknown token is missing. The folder row
  // removes the file first, as a folder cannot be created over it.
  const Row rows[] = {
      {"cut in half", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); },
       "Failed to load tokenizer: <file>: it is not a sentencepiece model"},
      {"text in its place", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "not a model\n"; },
       "Failed to load tokenizer: <file>: it is not a sentencepiece model"},
      {"empty", [](const fs::path& p) { std::ofstream(p, std::ios::binary).flush(); },
       "Failed to load tokenizer: <file>: Internal: unk is not defined."},
      {"missing", [](const fs::path& p) { fs::remove(p); },
       "Failed to load tokenizer: Not found: \"<file>\": No such file or directory Error #2"},
      {"a folder in its place", [](const fs::path& p) { fs::remove(p), fs::create_directory(p); },
       "Failed to load tokenizer: <file>: it is a folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineFolder folder;
    const fs::path tokenizer = folder.folder.path() / "models/tokenizer.model";
    row.damage(tokenizer);
    std::string expected = row.message;
    // Each message in this table contains the placeholder, so the position needs no check. A new
    // row without it would make replace() throw.
    expected.replace(expected.find("<file>"), 6, tokenizer.string());
    EXPECT_EQ(what([&] { Engine engine(folder.settings()); }), expected);
  }
}

// Every file the engine's start reads is named with what stands in its place: a folder
// opens as a stream and fails on its first read in words that name no path.
TEST(PocketEngine, NamesWhatStandsInPlaceOfItsFiles) {
  struct Row {
    const char* file;
    bool folder;  // false: the file is removed
    std::string message;  // <file> stands for its path
  };
  // A missing bos_before_voice.npy is not listed, because an engine builds without it. For that
  // table only a folder in its place is an error.
  const Row rows[] = {
      {"soura_vectors.npy", false, "Missing or invalid Soura vectors: <file>: there is no such file"},
      {"soura_vectors.npy", true, "Invalid npy file: <file>: it is a folder"},
      {"bos_before_voice.npy", true, "Invalid npy file: <file>: it is a folder"},
      {"text_conditioner.onnx", true, "Load model from <file> failed: it is a folder"},
      {"mimi_encoder.onnx", true, "Load model from <file> failed: it is a folder"},
      {"flow_lm_main_int8_soura.onnx", true, "Load model from <file> failed: it is a folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EngineFolder folder;
    const fs::path path = folder.folder.path() / "models" / row.file;
    fs::remove(path);
    if (row.folder) fs::create_directory(path);
    std::string expected = row.message;
    expected.replace(expected.find("<file>"), 6, path.string());
    // Steering is switched on for all the rows, since the Soura table and the steered flow model
    // are read only then.
    EXPECT_EQ(what([&] { Engine engine(folder.settings(true)); }), expected);
  }
}

TEST(PocketEngine, CachedVoiceOutlivesItsPrompt) {
  EngineFolder folder;
  std::vector<std::int16_t> fresh;
  {
    Engine engine(folder.settings());
    fresh = speak(engine, request("Hello there.")).samples;
  }
  // With the prompt gone, the voice can come only from the caches the first engine wrote. A voice
  // that is neither cached nor on disk fails with "Failed to load audio", as the table of bad
  // requests shows.
  fs::remove(folder.folder.path() / "voices/quorin-d-neutral.wav");
  Engine engine(folder.settings());
  EXPECT_EQ(speak(engine, request("Hello there.")).samples, fresh);
}

TEST(PocketEngine, CachesAreKeyedOnTheWholeVoicePath) {
  EngineFolder folder;
  const fs::path other = folder.folder.path() / "elsewhere";
  fs::create_directories(other);
  // Same file name, other sound: it must not be served the first prompt's embedding.
  fs::copy(folder.folder.path() / "voices/quorin-manifest-sentence-natural.wav", other / "quorin-d-neutral.wav");
  Engine::Request elsewhere = request("Hello there.");
  // A full path names a voice outside the voices folder. Its caches still go to the same .cache
  // folder, where they lie beside those of the voice with the same file name.
  elsewhere.voice = (other / "quorin-d-neutral.wav").string();
  std::vector<std::int16_t> first, second;
  {
    Engine engine(folder.settings());
    first = speak(engine, request("Hello there.")).samples;
  }
  {
    // This engine finds the first prompt's caches already on disk. A key made from the file name
    // alone would load them and give the first voice again, and the counts below would stay at
    // one.
    Engine engine(folder.settings());
    second = speak(engine, elsewhere).samples;
  }
  EXPECT_EQ(folder.cache_files(".emb").size(), 2u);
  EXPECT_EQ(folder.cache_files(".kv").size(), 2u);
  // Text and seed are equal in both runs, so only the prompt's sound can make the samples differ.
  EXPECT_NE(first, second);
}

TEST(PocketEngine, StreamsThroughTheSpeechWorker) {
  EngineFolder folder;
  quorin::pocket::Worker::Options options;
  options.models_folder = (folder.folder.path() / "models").string();
  options.voices_folder = (folder.folder.path() / "voices").string();
  // A small queue, so the loop below has to keep emptying it while the worker speaks; waiting for
  // the result first could leave the worker with no room for its next chunk.
  options.queue_capacity = 16;
  quorin::pocket::Worker worker(std::move(options));
  const auto key = worker.begin(1);
  quorin::pocket::PreparedSpeech speech;
  speech.text = "Hello there. Nice to see you.";
  // The key is built from the text before the whole struct is moved into the worker, after which
  // its fields must not be read.
  speech.key = "neutral\n" + speech.text;
  speech.voice = "quorin-d-neutral.wav";
  speech.style = "neutral";
  speech.emotion = "neutral";
  speech.seed = 3;
  speech.has_seed = true;
  ASSERT_TRUE(worker.submit(key, 0, std::move(speech)));
  // One buffer serves every pop and is overwritten each time. Only the headers are kept, as this
  // test looks at the order and size of the chunks and not at their sound.
  std::int16_t buffer[quorin::pocket::kChunkSamples];
  std::vector<quorin::pocket::AudioChunk::Header> chunks;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<quorin::pocket::Worker::Result> result;
  while (!result) {
    while (auto h = worker.queue().pop(buffer, quorin::pocket::kChunkSamples)) chunks.push_back(*h);
    // The result can arrive after the last pop found the queue empty, with chunks added in
    // between. That is why the queue is drained once more behind the loop; without it the final
    // chunk could be missing.
    result = worker.take_result();
    // Bounds the wait, so a worker that delivers no result fails the test instead of hanging it.
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (auto h = worker.queue().pop(buffer, quorin::pocket::kChunkSamples)) chunks.push_back(*h);
  ASSERT_FALSE(result->error);
  EXPECT_FALSE(result->failed);
  ASSERT_GT(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().kind, quorin::pocket::AudioChunk::kStart);
  EXPECT_EQ(chunks.back().kind, quorin::pocket::AudioChunk::kDone);
  // The first and last entries mark the start and the end, and only those between carry audio.
  // Writing i + 1 < size avoids a subtraction on an unsigned size.
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].kind, quorin::pocket::AudioChunk::kAudio);
    EXPECT_GE(chunks[i].count, 1u);
    EXPECT_LE(chunks[i].count, 1920u);
  }
}

}  // namespace

namespace {

TEST(PocketEngine, SpeaksAndStopsThroughTheController) {
  EngineFolder folder;
  quorin::pocket::Worker::Options options;
  options.models_folder = (folder.folder.path() / "models").string();
  options.voices_folder = (folder.folder.path() / "voices").string();
  options.soura = true;
  // Runs the whole path from reply events to delivered PCM, with the policy choosing the voice.
  // The options are moved in, so they are not used again afterwards.
  quorin::pocket::ResponseSpeech speech(
      quorin::pocket::Policy::Settings{{"quorin-manifest-sentence-natural.wav", "quorin-d-neutral.wav"},
                                       "quorin-manifest-sentence-natural.wav", "dramatic", true},
      std::move(options));
  quorin::test::SpeechRecorder recorder;
  using Ev = quorin::pocket::ResponseSpeech::Event;
  quorin::pocket::Policy::Options happy;
  happy.style = "happy";
  happy.seed = 5;
  ASSERT_EQ(speech.on_reply_event(quorin::test::speech_item(quorin::kItemStarted, 4), happy), 0);
  // The reply is not closed before the wait below, so its finished sentences must be spoken while
  // it is still open.
  ASSERT_EQ(speech.on_reply_event(quorin::test::speech_item(quorin::kItemChunk, 4, 0, u"Hello there. Nice day."), happy), 0);
  // Moves events from the controller to the recorder until nothing is in flight, and gives up
  // after a minute.
  ASSERT_TRUE(quorin::test::drain_until(speech, recorder, [&] { return !speech.in_flight(); },
                                        std::chrono::seconds(60)));
  ASSERT_GE(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events.front().kind, Ev::kSegmentStart);
  // The happy style is spoken with quorin-d-neutral.wav, although the settings name the other
  // prompt as the single voice, so the choice follows the style.
  EXPECT_EQ(recorder.events.front().voice, "quorin-d-neutral.wav");
  EXPECT_EQ(recorder.events.back().kind, Ev::kSegmentDone);
  for (const auto& e : recorder.events) {
    if (e.kind == Ev::kAudio) EXPECT_LE(e.pcm.size(), 1920u);
  }
  EXPECT_GT(recorder.audio(0).size(), 24000u);

  // A long reply cut after its first audio: nothing more of it is delivered.
  recorder.events.clear();
  ASSERT_EQ(speech.on_reply_event(quorin::test::speech_item(quorin::kItemStarted, 5), happy), 0);
  ASSERT_EQ(speech.on_reply_event(quorin::test::speech_item(quorin::kItemChunk, 5, 0,
                                                            u"One sentence. Two sentences. Three sentences. Four. Five."),
                                  happy),
            0);
  // Returns at the first audio event, while most of the reply is still to be spoken. If the speech
  // ends without any audio, the second condition stops the wait instead of letting it run for the
  // full minute.
  ASSERT_TRUE(quorin::test::drain_until(speech, recorder, [&] {
    for (const auto& e : recorder.events) {
      if (e.kind == Ev::kAudio) return true;
    }
    return !speech.in_flight();
  }, std::chrono::seconds(60)));
  // Closing the item in the middle of its speech is what cuts it.
  ASSERT_EQ(speech.on_reply_event(quorin::test::speech_item(quorin::kItemClosed, 5), happy), 0);
  const std::size_t before = recorder.events.size();
  ASSERT_TRUE(quorin::test::drain_until(speech, recorder, [&] { return !speech.in_flight(); },
                                        std::chrono::seconds(60)));
  // Counted from just after the cut, exactly one more event may arrive, the end of the reply.
  // Audio that was already made but not yet delivered must be thrown away, or it would show up
  // here as extra events.
  ASSERT_EQ(recorder.events.size(), before + 1);
  EXPECT_EQ(recorder.events.back().kind, Ev::kReplyEnded);
}

}  // namespace
