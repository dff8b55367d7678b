/*
 * Checks a queue that saves text files from a writer thread: which text of a file wins, in what
 * order files are written, and what stays on disk when a write fails or the process dies. Several
 * tests first hold the writer inside one entry, queue more work behind it, then release it and
 * wait until the queue is idle, so the outcome does not depend on thread timing. Failures are
 * judged by the files left in a temporary folder and by the log lines collected through a
 * callback.
 */
#include "conversation/host/persist_queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "tests/conversation/host/conversation_fixture.h"

namespace quorin {
namespace {

namespace fs = std::filesystem;
using test::BlockedWriter;
using test::TempFolder;

// The callback from log() keeps a pointer to this object, so a Lines has to be declared before the
// queue that uses it and outlive it. The mutex is there because lines can arrive from the writer
// thread while the test reads them.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  PersistQueue::Log log() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

TEST(PersistQueue, LatestTextOfAFileIsWrittenOnce) {
  TempFolder folder;
  Lines lines;
  PersistQueue queue(lines.log());
  BlockedWriter blocked(queue, folder.path() / "aaa" / "held.json");
  const std::string life = (folder.path() / "life.json").string();
  queue.queue(life, "first");
  queue.queue(life, "second");
  {
    // The held entry has already left the map, so only life.json is counted: its second text
    // replaced the first. The lock ends with this block, as the writer needs it to go on.
    std::lock_guard<std::mutex> lock(queue.mutex);
    EXPECT_EQ(queue.queued.size(), 1u);
  }
  blocked.release();
  queue.wait_idle();
  EXPECT_EQ(folder.read("life.json"), "second");
  EXPECT_EQ(fs::status(life).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PersistQueue, FilesAreWrittenInPathOrder) {
  TempFolder folder;
  PersistQueue queue;
  const fs::path personality = folder.write("personality.json", "old");
  BlockedWriter blocked(queue, folder.path() / "aaa" / "held.json");
  // Queued ahead of life.json although it sorts after it. In order of arrival, the removal that
  // comes with life.json would run last and delete the new text.
  queue.queue(personality.string(), "new");
  // Written first, life.json removes the old personality.json; the new one follows it.
  queue.queue((folder.path() / "life.json").string(), "life", {personality.string()});
  blocked.release();
  queue.wait_idle();
  EXPECT_EQ(folder.read("personality.json"), "new");
  EXPECT_EQ(folder.read("life.json"), "life");
}

TEST(PersistQueue, FailedWritesKeepTheOldFile) {
  TempFolder folder;
  Lines lines;
  {
    PersistQueue queue(lines.log());
    // A temporary file that is a planted link is never followed.
    const fs::path full = folder.write("full.json", "old");
    // Following the link would fail with a full device instead; the ELOOP expected below shows
    // that the open itself was refused.
    fs::create_symlink("/dev/full", folder.path() / "full.json.tmp");
    queue.queue(full.string(), std::string(1 << 16, 'x'));
    // A rename that cannot replace the destination.
    fs::create_directories(folder.path() / "dir.json" / "inner");
    queue.queue((folder.path() / "dir.json").string(), "text");
    // A parent that is a file.
    folder.write("file", "");
    queue.queue((folder.path() / "file" / "x.json").string(), "text");
    queue.wait_idle();
  }
  EXPECT_EQ(folder.read("full.json"), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / "full.json.tmp")));
  EXPECT_TRUE(fs::is_directory(folder.path() / "dir.json"));
  EXPECT_FALSE(folder.exists("dir.json.tmp"));
  // The writer may take the first entry before the others are queued: order by path.
  std::vector<std::string> said = lines.copy();
  // The lines begin with different words, so they are compared from their first slash, where the
  // path starts: dir.json, file/x.json, full.json.
  std::sort(said.begin(), said.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find('/')) < b.substr(b.find('/'));
  });
  ASSERT_EQ(said.size(), 3u);
  // Each line gives the system's reason beside the path.
  const auto reason = [](int error) { return std::error_code(error, std::generic_category()).message(); };
  EXPECT_EQ(said[0], "Native save: could not write " + (folder.path() / "dir.json").string() + " (" + reason(EISDIR) +
                         "); the previous file stays\n");
  // Only the start is compared, which leaves the wording of the reason open.
  EXPECT_EQ(said[1].rfind("persist " + (folder.path() / "file" / "x.json").string() + ": ", 0), 0u) << said[1];
  EXPECT_EQ(said[2], "Native save: could not write " + (folder.path() / "full.json").string() + " (" + reason(ELOOP) +
                         "); the previous file stays\n");
}

// A write-through returns only once its text is on disk, waiting for the entry the writer is
// in, and says whether the write succeeded.
TEST(PersistQueue, AWriteThroughReturnsWithItsTextOnDisk) {
  TempFolder folder;
  Lines lines;
  PersistQueue queue(lines.log());
  BlockedWriter blocked(queue, folder.path() / "aaa" / "held.json");
  const fs::path images = folder.path() / "images.json";
  // Stays -1 until the call returns, then 1 for success or 0 for failure. The returned error code
  // is true when there is an error, hence the swapped look of the condition.
  std::atomic<int> answered{-1};
  std::thread through([&] { answered = queue.write_through(images.string(), "stored") ? 0 : 1; });
  // Held behind the entry being written, it has not returned while that lasts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answered.load(), -1);
  blocked.release();
  through.join();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(folder.read("images.json"), "stored");

  // A directory in the place of the temporary file makes the next write fail before images.json is
  // touched.
  fs::create_directories(folder.path() / "images.json.tmp");
  EXPECT_EQ(queue.write_through(images.string(), "lost"), std::errc::is_a_directory);
  EXPECT_EQ(folder.read("images.json"), "stored");
  fs::remove(folder.path() / "images.json.tmp");
  EXPECT_FALSE(queue.write_through(images.string(), "again"));
  EXPECT_EQ(folder.read("images.json"), "again");
  const std::vector<std::string> said = lines.copy();
  EXPECT_EQ(std::count(said.begin(), said.end(),
                       "Native save: could not write " + images.string() + " (" +
                           std::make_error_code(std::errc::is_a_directory).message() + "); the previous file stays\n"),
            1);
}

TEST(PersistQueue, DestructionWritesWhatWasQueued) {
  TempFolder folder;
  {
    PersistQueue queue;
    queue.queue((folder.path() / "deep" / "a.json").string(), "A");
    queue.queue((folder.path() / "b.json").string(), "B");
  }
  EXPECT_EQ(folder.read("deep/a.json"), "A");
  EXPECT_EQ(folder.read("b.json"), "B");
  EXPECT_EQ(fs::status(folder.path() / "deep").permissions() & fs::perms::all, fs::perms::owner_all);
  // A missing file reads as empty text, the same as an empty one.
  EXPECT_EQ(read_text_file(folder.path() / "missing.json"), "");
}

// A state file is one complete version or the one before it, wherever the
// writing process dies.
TEST(PersistQueue, KilledWriterNeverLeavesAPartialFile) {
  TempFolder folder;
  const fs::path path = folder.path() / "memories.json";
  std::mt19937 random(20261215);
  // The number alone determines the whole text, so a file can be checked against the version it
  // claims: 27 gives 200000 times 'b', as 27 % 26 is 1.
  const auto version = [](int i) {
    return "{\"version\":" + std::to_string(i) + ",\"pad\":\"" + std::string(200000, static_cast<char>('a' + i % 26)) +
           "\"}";
  };
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child loops until it is killed, so it never returns into the test framework.
    if (child == 0) {
      PersistQueue queue([](std::string_view) {});
      for (int i = 0;; ++i) {
        queue.queue(path.string(), version(i));
        queue.wait_idle();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 40000)(random)));
    ::kill(child, SIGKILL);
    // Waiting for the child's end makes sure that nothing writes to the file while it is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The kill may come before the first version was in place. Later rounds start with the file an
    // earlier one left.
    if (!fs::exists(path)) continue;
    const std::string text = read_text_file(path);
    ASSERT_FALSE(text.empty()) << "round " << round;
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round << ": " << text.size() << " bytes";
    // Comparing the full text also catches a mix of two versions that still parses.
    EXPECT_EQ(text, version(parsed["version"].get<int>())) << "round " << round;
  }
}

}  // namespace
}  // namespace quorin
