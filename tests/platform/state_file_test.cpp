#include "platform/state_file.h"
#include "platform/file_fault.h"

#include <gtest/gtest.h>

#include "tests/platform/temp_folder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

// Some file systems (FAT, exFAT, some network mounts) refuse every permission change. While
// this is set, this test program's fchmod refuses as they do; the state file layer is linked
// into it and calls this one.
static std::atomic<bool> refuse_mode_changes{false};

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  if (refuse_mode_changes.load()) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;


// What stands at the path: a file, a FIFO, a folder, a socket or nothing.
enum class Holder { file, fifo, folder, socket, nothing };

void place(const TempFolder& folder, const std::string& name, Holder holder, const std::string& text) {
  const fs::path path = folder.path() / name;
  switch (holder) {
    case Holder::file: folder.write(name, text); break;
    case Holder::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Holder::folder: fs::create_directory(path); break;
    case Holder::socket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
      break;
    }
    case Holder::nothing: break;
  }
}

TEST(StateFile, ReadsOnlyRegularFilesAndNeverWaits) {
  struct Row {
    const char* name;
    Holder holder;
    bool refused;
  };
  const Row rows[] = {
      {"regular", Holder::file, false},  {"missing", Holder::nothing, false}, {"fifo", Holder::fifo, true},
      {"folder", Holder::folder, true}, {"socket", Holder::socket, true},
  };
  TempFolder folder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    place(folder, row.name, row.holder, "abc");
    if (row.refused) {
      // A FIFO with no writer would hold an ordinary open forever.
      EXPECT_THROW(read_regular_file(folder.path() / row.name), UnreadableStateFile);
    } else {
      EXPECT_EQ(read_regular_file(folder.path() / row.name), row.holder == Holder::file ? "abc" : "");
    }
  }
  folder.write("long", std::string(200000, 'x'));
  EXPECT_EQ(read_regular_file(folder.path() / "long").size(), 200000u);
  EXPECT_EQ(read_regular_file(folder.path() / "long", 16), std::string(16, 'x'));
  // A link to a regular file is read; a link to a FIFO is not.
  fs::create_symlink(folder.path() / "regular", folder.path() / "link");
  EXPECT_EQ(read_regular_file(folder.path() / "link"), "abc");
  fs::create_symlink(folder.path() / "fifo", folder.path() / "fifo-link");
  EXPECT_THROW(read_regular_file(folder.path() / "fifo-link"), UnreadableStateFile);
}

// A loader given a path asks what stands there before it opens it: the answer never waits
// on a FIFO, and a link counts as what it points at.
TEST(FileFault, SaysWhatStandsInPlaceOfAFileWithoutWaiting) {
  struct Row {
    const char* name;
    Holder holder;
    const char* fault;
  };
  const Row rows[] = {
      {"regular", Holder::file, ""},       {"missing", Holder::nothing, ""},
      {"fifo", Holder::fifo, "it is not a regular file"}, {"folder", Holder::folder, "it is a folder"},
      {"socket", Holder::socket, "it is not a regular file"},
  };
  TempFolder folder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    place(folder, row.name, row.holder, "abc");
    EXPECT_EQ(file_fault(folder.path() / row.name), row.fault);
    fs::create_symlink(folder.path() / row.name, folder.path() / (std::string(row.name) + "-link"));
    EXPECT_EQ(file_fault(folder.path() / (std::string(row.name) + "-link")), row.fault);
  }
  // A path through a file cannot be looked at: the system's words say why.
  EXPECT_EQ(file_fault(folder.path() / "regular" / "inner"), "Not a directory");
  fs::create_symlink("loop", folder.path() / "loop");
  EXPECT_EQ(file_fault(folder.path() / "loop"), "Too many levels of symbolic links");
}

TEST(StateFile, DamagedFilesGoAsideWithoutReplacingAnything) {
  TempFolder folder;
  folder.write("life.json", "first");
  EXPECT_EQ(move_aside_damaged(folder.path() / "life.json"), folder.path() / "life.json.damaged");
  folder.write("life.json", "second");
  EXPECT_EQ(move_aside_damaged(folder.path() / "life.json"), folder.path() / "life.json.damaged-2");
  folder.write("life.json", "third");
  EXPECT_EQ(move_aside_damaged(folder.path() / "life.json"), folder.path() / "life.json.damaged-3");
  EXPECT_EQ(folder.read("life.json.damaged"), "first");
  EXPECT_EQ(folder.read("life.json.damaged-2"), "second");
  EXPECT_EQ(folder.read("life.json.damaged-3"), "third");
  EXPECT_FALSE(fs::exists(folder.path() / "life.json"));
  EXPECT_TRUE(move_aside_damaged(folder.path() / "missing.json").empty());
}

TEST(StateFile, TheLoaderDecidesWhatHappensToTheFile) {
  enum class Verdict { fine, damaged, newer };
  struct Row {
    const char* name;
    Holder holder;
    Verdict verdict;
    bool writable;
    bool set_aside;
    const char* logged;  // "" for no line
  };
  const Row rows[] = {
      {"read", Holder::file, Verdict::fine, true, false, ""},
      {"missing", Holder::nothing, Verdict::fine, true, false, ""},
      {"damaged", Holder::file, Verdict::damaged, true, true, " could not be read (bad text); it was moved to "},
      {"newer", Holder::file, Verdict::newer, false, false, "is kept as it is (version 9)"},
      {"fifo", Holder::fifo, Verdict::fine, false, false, "is kept as it is (not a regular file)"},
      {"folder", Holder::folder, Verdict::fine, false, false, "is kept as it is (not a regular file)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    place(folder, "store.json", row.holder, "stored");
    std::vector<std::string> loads;
    std::vector<std::string> lines;
    const bool writable = load_state_file(
        folder.path() / "store.json", [&](std::string_view line) { lines.emplace_back(line); },
        [&](std::string_view text) {
          loads.emplace_back(text);
          if (text.empty()) return;
          if (row.verdict == Verdict::damaged) throw std::invalid_argument("bad text");
          if (row.verdict == Verdict::newer) throw NewerStateFile("version 9");
        });
    EXPECT_EQ(writable, row.writable);
    // The store always starts: from the file, or from its defaults once the file failed.
    ASSERT_FALSE(loads.empty());
    EXPECT_TRUE(loads.back().empty() || row.verdict == Verdict::fine);
    EXPECT_EQ(fs::exists(folder.path() / "store.json.damaged"), row.set_aside);
    if (row.set_aside) EXPECT_EQ(folder.read("store.json.damaged"), "stored");
    if (row.verdict == Verdict::newer) EXPECT_EQ(folder.read("store.json"), "stored");
    if (row.holder == Holder::fifo) EXPECT_TRUE(fs::is_fifo(folder.path() / "store.json"));
    if (std::string(row.logged).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find((folder.path() / "store.json").string()), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(row.logged), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].back(), '\n');
    }
  }
}

// A data folder that refuses permission changes still keeps every save: the temporary file
// was created for its owner alone already.
TEST(StateFile, SavesWhereTheFileSystemRefusesPermissionChanges) {
  TempFolder folder;
  const fs::path path = folder.write("life.json", "old");
  refuse_mode_changes = true;
  const bool written = write_file_durably(path, "new");
  refuse_mode_changes = false;
  EXPECT_TRUE(written);
  EXPECT_EQ(folder.read("life.json"), "new");
  EXPECT_FALSE(fs::exists(folder.path() / "life.json.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(StateFile, MemoryExhaustionIsNotDamage) {
  TempFolder folder;
  folder.write("store.json", "stored");
  EXPECT_THROW(load_state_file(folder.path() / "store.json", nullptr,
                               [](std::string_view text) {
                                 if (!text.empty()) throw std::bad_alloc();
                               }),
               std::bad_alloc);
  EXPECT_EQ(folder.read("store.json"), "stored");
}

}  // namespace
}  // namespace quorin::platform
