// The sound-event model's file check: damaged copies of the written model are refused
// with the file's name and the fault, and no mutated copy that passes it can bring
// LiteRT down (each is opened and run in a child process, which must end normally).
#include "voice/sound/tflite_check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "voice/sound/yamnet.h"

namespace quorin::yamnet {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The model is read from the build directory. A file that can't be opened gives an empty vector,
// which the size assertion in the first test turns into a clear failure.
Bytes model_bytes() {
  std::ifstream in(std::string(QUORIN_BINARY_DIR) + "/fixtures/litert/sound_events.tflite", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An empty string means the bytes were accepted. Only std::runtime_error is turned into text; an
// exception of another type escapes and fails the test. The name passed here has to come back at
// the front of the message.
std::string refusal(const Bytes& bytes) {
  try {
    check_model_bytes(bytes, "a1.dat");
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// memcpy lets `at` be unaligned. Neither helper checks bounds, so the caller must leave four bytes
// from `at` onwards.
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
std::uint32_t get32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

TEST(SoundModelCheck, DamagedCopiesAreRefusedWithTheFileAndTheFault) {
  const Bytes good = model_bytes();
  ASSERT_GT(good.size(), 1000u);
  EXPECT_EQ(refusal(good), "");
  const std::string lead = "a1.dat is not a usable sound-event model: ";
  // A flatbuffer starts with the offset of its root table, and that table starts with the offset
  // of its vtable. The rows below damage these two words, and the identifier that begins at byte
  // 4.
  const std::uint32_t root = get32(good, 0);
  struct Row {
    const char* name;
    Bytes bytes;
    std::string fault;
  };
  Bytes text(good.size(), 'x');
  // The front half keeps its identifier, so it gets past the "not a model file" test and has to be
  // caught by the layout test.
  Bytes half(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes root_past_end = good;
  put32(root_past_end, 0, static_cast<std::uint32_t>(good.size()));
  Bytes vtable_far = good;
  put32(vtable_far, root, 0x7FFFFFF0u);
  Bytes no_identifier = good;
  no_identifier[4] = 'X';
  const Row rows[] = {
      {"empty", {}, "not a model file"},
      {"text", text, "not a model file"},
      {"cut in half", half, "its layout runs outside the file"},
      {"cut by one byte", Bytes(good.begin(), good.end() - 1), "its layout runs outside the file"},
      {"root past the end", root_past_end, "its layout runs outside the file"},
      {"root table's layout far away", vtable_far, "its layout runs outside the file"},
      {"no identifier", no_identifier, "not a model file"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.bytes), lead + row.fault) << row.name;
}

// Opens the bytes as the program does and runs one window; the child's exit code says how
// it went (0 opened and ran, 1 refused with an exception).
int open_in_child(const Bytes& bytes, const fs::path& path) {
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the child opens them. Opening also truncates, so a short mutant keeps no tail of the previous
  // one.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const pid_t pid = ::fork();
  // A crash here ends the child alone. It leaves through _exit, so it neither returns into the
  // test runner nor runs the parent's exit handlers a second time.
  if (pid == 0) {
    int code = 0;
    try {
      Engine engine(path.string());
      std::vector<float> window(kWindowSamples, 0.25f);
      engine.infer({window.data(), window.size()});
    } catch (const std::exception&) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal maps to 128 plus its number, so a segmentation fault (11) gives 139
  // and can't be mistaken for 0 or 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(SoundModelCheck, NoMutatedCopyBringsLiteRtDown) {
  const Bytes good = model_bytes();
  // The process id keeps test runs at the same time from overwriting each other's file.
  const fs::path path = fs::temp_directory_path() / ("quorin-mutant-" + std::to_string(::getpid()) + ".tflite");
  // The byte that the issue flipped in the bundled model; and then seeded mutations.
  std::vector<std::pair<std::string, Bytes>> mutants;
  if (good.size() > 873) {
    Bytes flipped = good;
    flipped[873] = 0x41;
    mutants.emplace_back("offset 873 set to 0x41", flipped);
  }
  // The fixed seed gives the same mutants on each run. Adding or moving a draw changes all the
  // later ones.
  std::mt19937 random(2026);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // The flatbuffer's own tables and offsets sit in front of the constant data.
  const std::size_t front = std::min<std::size_t>(good.size(), 2048);
  for (int i = 0; i < 600; ++i) {
    Bytes m = good;
    std::string how;
    switch (i % 4) {
      case 0: {
        const std::size_t at = pick(front);
        m[at] = static_cast<unsigned char>(random());
        how = "byte " + std::to_string(at) + " set to " + std::to_string(m[at]);
        break;
      }
      case 1: {
        // With a front of 2,048 the pick is at most 2,044, and rounding down to a multiple of four
        // keeps the whole word inside the front.
        const std::size_t at = pick(front - 3) & ~std::size_t{3};
        // Boundary values for an offset or a count, plus the current word moved by one word either
        // way; the arithmetic is unsigned and wraps.
        const std::uint32_t values[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, static_cast<std::uint32_t>(good.size()),
                                        get32(good, at) + 4, get32(good, at) - 4, static_cast<std::uint32_t>(random())};
        put32(m, at, values[pick(std::size(values))]);
        how = "word " + std::to_string(at) + " set to " + std::to_string(get32(m, at));
        break;
      }
      case 2: {
        // The length is below the full size, so at least one byte is lost, and 0 gives an empty
        // file.
        const std::size_t at = pick(good.size());
        m.resize(at);
        how = "cut at " + std::to_string(at);
        break;
      }
      default: {
        const std::size_t at = pick(front);
        m[at] ^= static_cast<unsigned char>(1u << pick(8));
        how = "bit flipped in byte " + std::to_string(at);
        break;
      }
    }
    mutants.emplace_back(how, std::move(m));
  }
  int opened = 0, refused = 0;
  for (const auto& [how, bytes] : mutants) {
    const int code = open_in_child(bytes, path);
    // Refusing and running are both fine for a mutant; a different ending is not. EXPECT lets the
    // remaining mutants run after a failure.
    EXPECT_TRUE(code == 0 || code == 1) << how << ": the child ended with " << code;
    opened += code == 0;
    refused += code == 1;
  }
  fs::remove(path);
  std::printf("mutated copies: %d opened and ran, %d refused\n", opened, refused);
  // Without a single refusal, the loop would have shown nothing about damaged files.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quorin::yamnet
