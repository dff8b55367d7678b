#include "platform/file_or_pipe.h"

#include <gtest/gtest.h>

#include "tests/platform/temp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


// What the read gave, or "refused: " and its reason.
std::string outcome(const fs::path& path, std::size_t limit = SIZE_MAX) {
  try {
    return read_file_or_pipe(path, [] { return false; }, limit);
  } catch (const std::runtime_error& error) {
    return std::string("refused: ") + error.what();
  }
}

// The write end of a FIFO, opened once the reader has it open, as another program opens it.
int writer_of(const fs::path& fifo) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  int fd = -1;
  while (fd < 0 && Clock::now() < until) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return fd;
}

TEST(FileOrPipe, ReadsAFileWholeAndNamesWhatIsNoFile) {
  TempFolder folder;
  std::ofstream(folder / "spec.json", std::ios::binary) << "{\"rows\":[1]}";
  std::ofstream(folder / "empty.json", std::ios::binary);
  fs::create_directory(folder / "folder.json");
  fs::create_symlink(folder / "spec.json", folder / "link.json");
  fs::create_symlink(folder / "gone.json", folder / "dangling.json");
  struct Row {
    const char* name;
    fs::path path;
    std::string outcome;
    std::size_t limit = SIZE_MAX;
  };
  const Row rows[] = {
      {"a file", folder / "spec.json", "{\"rows\":[1]}"},
      {"an empty file", folder / "empty.json", ""},
      {"a link to a file", folder / "link.json", "{\"rows\":[1]}"},
      {"cut at the limit", folder / "spec.json", "{\"ro", 4},
      {"nothing there", folder / "missing.json", "refused: there is no such file"},
      {"a link to nothing", folder / "dangling.json", "refused: there is no such file"},
      {"a folder", folder / "folder.json", "refused: it is a folder"},
      {"a device", "/dev/zero", "refused: it is not a regular file or a pipe"},
      {"under a file", folder / "spec.json" / "inner", "refused: Not a directory"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(row.path, row.limit), row.outcome) << row.name;
}

// A FIFO is read to its writer's end, and waiting on it, for its writer or for its data, ends
// with the stop.
TEST(FileOrPipe, APipeIsReadToItsEndOrGivenUpByTheStop) {
  TempFolder folder;
  const fs::path fifo = folder / "spec.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // The writer comes late and writes in two parts.
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const int fd = writer_of(fifo);
      ASSERT_GE(fd, 0);
      ::fcntl(fd, F_SETFL, 0);
      ASSERT_EQ(::write(fd, "{\"rows\":", 8), 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(::write(fd, "[1]}", 4), 4);
      ::close(fd);
    });
    EXPECT_EQ(outcome(fifo), "{\"rows\":[1]}");
    writer.join();
  }
  struct Row {
    const char* name;
    bool writer;  // a writer opens the FIFO and sends nothing
  };
  for (const Row row : {Row{"no writer ever", false}, Row{"a writer that sends nothing", true}}) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> stop{false};
    std::atomic<int> held{-1};
    std::thread other([&] {
      if (row.writer) held = writer_of(fifo);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop = true;
    });
    const auto from = Clock::now();
    EXPECT_THROW(read_file_or_pipe(fifo, [&] { return stop.load(); }), FileReadStopped);
    const auto waited = Clock::now() - from;
    other.join();
    if (row.writer) EXPECT_GE(held.load(), 0);
    if (held >= 0) ::close(held);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(2));
  }
  // A stop asked before the read opens nothing.
  EXPECT_THROW(read_file_or_pipe(folder / "missing.json", [] { return true; }), FileReadStopped);
}

}  // namespace
}  // namespace quorin::platform
