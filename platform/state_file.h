// The companion's state files are user data. They are read without ever waiting on what
// stands in a file's place, written whole through a temporary file, and a file a loader
// cannot use is never lost: a damaged one is moved aside under a name that says so, and one
// of a newer version (or one that is not a plain file) stays as it is and is not written
// over for the rest of the run. One reader serves every store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quorin::platform {

// Where the reader reports what it did with a file: one line each, ending in "\n".
using StateLog = std::function<void(std::string_view)>;

// What a loader throws for a file written by a newer version of the program.
class NewerStateFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A path that holds something other than a regular file, or a file that cannot be read.
class UnreadableStateFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of a regular file, "" when nothing is at the path. Never blocks: a FIFO,
// a device, a folder or a socket throws UnreadableStateFile without being read, and so does a
// file whose reading fails. At most `limit` bytes are read.
std::string read_regular_file(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);

// Moves a damaged file to "<name>.damaged", or "<name>.damaged-2" and on when that name is
// taken; nothing is ever replaced. The new path, or empty when the file could not be moved.
std::filesystem::path move_aside_damaged(const std::filesystem::path& path);

// Writes `text` to `path` through path + ".tmp" with mode 0600: write, fsync, close, rename,
// fsync of the folder. False (the old file untouched, the temporary file removed) when any
// step fails, with the system's reason in `failure` when one is given; a file system that
// refuses the mode change is no failure. Missing parent folders are created with mode 0700;
// a failure there throws std::filesystem::filesystem_error.
bool write_file_durably(const std::filesystem::path& path, std::string_view text,
                        std::error_code* failure = nullptr);

// Makes the names in a folder durable (a rename, a removal): no error then, else the system's
// reason, which callers that can do nothing about it pass over.
std::error_code sync_folder(const std::filesystem::path& folder);

// Creates the folder and its missing ancestors with mode 0700; throws
// std::filesystem::filesystem_error.
void create_private_folders(const std::filesystem::path& folder);

// One line through log: the file is kept as it is, and why, and is not written this run.
void report_kept_file(const std::filesystem::path& path, std::string_view why, const StateLog& log);
// Moves a damaged file aside and says so in one line; false when it could not be moved
// (it is then kept like a newer one, and that is said instead).
bool set_aside_damaged_file(const std::filesystem::path& path, std::string_view why, const StateLog& log);

// Reads one state file at start and hands its text to `load` ("" when there is none).
// What `load` throws decides the file's fate, and `load("")` then starts the store from its
// defaults:
//   NewerStateFile, or a path that cannot be read: the file stays untouched;
//   any other std::exception: the file is moved aside (move_aside_damaged).
// Each case writes one line to `log` naming the file. Answers whether the store may write
// the file during this run: false when the file was kept. Memory exhaustion propagates.
template <typename Load>
bool load_state_file(const std::filesystem::path& path, const StateLog& log, Load&& load) {
  std::string text;
  try {
    text = read_regular_file(path);
  } catch (const UnreadableStateFile& refused) {
    report_kept_file(path, refused.what(), log);
    load(std::string_view());
    return false;
  }
  bool writable = true;
  try {
    load(std::string_view(text));
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const NewerStateFile& newer) {
    report_kept_file(path, newer.what(), log);
    writable = false;
  } catch (const std::exception& damaged) {
    writable = set_aside_damaged_file(path, damaged.what(), log);
  }
  load(std::string_view());
  return writable;
}

}  // namespace quorin::platform
