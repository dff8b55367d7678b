#include "app/model_installer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <span>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/main_queue.h"
#include "app/model_installer_impl.h"
#include "app/model_profile.h"
#include "platform/digest.h"
#include "platform/state_file.h"

namespace quorin::app {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;

constexpr std::size_t kChunk = 4u << 20;  // 4 MiB: hashing and joining stay flat in memory
constexpr std::uint64_t kSpareSpace = 268'435'456;  // 256 MiB beyond the manifest's total
constexpr const char* kChecking = "checking what you already have";
constexpr const char* kCancelled = "Download cancelled.";
constexpr const char* kInvalidList = "The download list is not valid.";
constexpr const char* kChecksum = "A downloaded file did not match its checksum: ";
// Written into staging before it becomes the destination: a folder holding it was made here
// and may be replaced by a later run; any other non-empty folder is kept, moved aside.
constexpr const char* kInstalledMark = ".quorin-installed";
// Appended to a replaced destination that held files of someone else's.
constexpr const char* kKeptSuffix = ".kept";
// Appended to a replaced destination of ours, which goes once the new one is in place.
constexpr const char* kPreviousSuffix = ".previous";
// Written into staging before the old destination moves aside, and carried with it into place:
// the names of the folders kept aside whose outcome has not reached the person yet, and the
// earlier installs of ours moved aside and not yet removed, one a line. A stop before the
// outcome leaves it for the next run to settle.
constexpr const char* kPromoteNote = ".quorin-kept";
constexpr std::uintmax_t kPromoteNoteLimit = 64 * 1024;
// The files staging was verified against, written beside the mark and carried into place with
// it: what the start checks before it puts a stopped run's download in place, and all that the
// removal of an earlier install takes.
constexpr const char* kKeptManifest = ".quorin-manifest.json";
constexpr std::size_t kKeptManifestLimit = 16u << 20;
constexpr const char* kBuiltInBaseUrl = "https://models.quorin.invalid/quorin-local/linux/1.0/";

// Two lower-case hex digits a byte, as the manifest writes its digests.
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

std::string gigabytes(double bytes, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, bytes / 1e9, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// A byte count from the manifest: a non-negative integer (an integral double is accepted).
bool byte_count(const json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return true;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return false;
    out = static_cast<std::uint64_t>(number);
    return true;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number >= 0 && number < 18446744073709551616.0) || number != static_cast<double>(
                                                                  static_cast<std::uint64_t>(number)))
      return false;
    out = static_cast<std::uint64_t>(number);
    return true;
  }
  return false;
}

bool is_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A manifest component that names something inside its folder, never beside or above it.
bool safe_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (!safe_component(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Every folder from staging down to the target must be a real folder (no link leading out),
// and the target, when present, a regular file.
bool target_inside(const fs::path& staging, const fs::path& relative) {
  fs::path walk = staging;
  std::error_code error;
  const auto staging_status = fs::symlink_status(staging, error);
  if (error || !fs::is_directory(staging_status)) return false;
  auto it = relative.begin();
  const auto last = std::prev(relative.end());
  for (; it != relative.end(); ++it) {
    walk /= *it;
    const auto status = fs::symlink_status(walk, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) return true;
      return false;
    }
    if (it == last) return fs::is_regular_file(status);
    if (!fs::is_directory(status)) return false;
  }
  return true;
}

struct FileEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  struct Part {
    std::string name;
    std::uint64_t bytes = 0;
    std::string sha256;
  };
  std::optional<std::vector<Part>> parts;
};

std::optional<FileEntry> read_entry(const json& value) {
  if (!value.is_object()) return std::nullopt;
  FileEntry entry;
  if (auto it = value.find("path"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.path = it->get<std::string>();
  }
  if (auto it = value.find("bytes"); it != value.end() && !byte_count(*it, entry.bytes))
    return std::nullopt;
  if (auto it = value.find("sha256"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.sha256 = it->get<std::string>();
  }
  if (!safe_relative_path(entry.path) || !is_digest(entry.sha256)) return std::nullopt;
  if (auto it = value.find("parts"); it != value.end() && it->is_array()) {
    entry.parts.emplace();
    for (const json& part_value : *it) {
      if (!part_value.is_object()) return std::nullopt;
      FileEntry::Part part;
      if (auto p = part_value.find("name"); p != part_value.end()) {
        if (!p->is_string()) return std::nullopt;
        part.name = p->get<std::string>();
      }
      if (auto p = part_value.find("bytes"); p != part_value.end() && !byte_count(*p, part.bytes))
        return std::nullopt;
      if (auto p = part_value.find("sha256"); p != part_value.end()) {
        if (!p->is_string()) return std::nullopt;
        part.sha256 = p->get<std::string>();
      }
      if (!safe_component(part.name) || (!part.sha256.empty() && !is_digest(part.sha256)))
        return std::nullopt;
      entry.parts->push_back(std::move(part));
    }
  }
  return entry;
}

// Staging as a real folder, made when missing; empty when it is one, else why not.
std::string make_staging(const fs::path& staging) {
  constexpr const char* kNotAFolder = "something that is not a folder is in its place";
  std::error_code error;
  if (!fs::exists(fs::symlink_status(staging, error))) {
    fs::create_directories(staging, error);
    if (error) return error.message();
  }
  return fs::is_directory(fs::symlink_status(staging, error)) ? std::string() : kNotAFolder;
}

std::string move_failure(const fs::path& from, const fs::path& to, const std::error_code& error) {
  return from.string() + " could not be moved to " + to.string() + ": " + error.message();
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

using platform::sync_folder;

// The file's bytes on disk; a link or anything but a regular file in its place is refused.
std::error_code sync_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  struct stat info {};
  std::error_code error;
  if (::fstat(fd, &info) != 0) {
    error = last_error();
  } else if (!S_ISREG(info.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else if (::fsync(fd) != 0) {
    error = last_error();
  }
  ::close(fd);
  return error;
}

// Paths ordered so that each comes before the folder it is in.
void deepest_first(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
}

// Every file of entries in folder and every folder above it, up to folder itself, on disk:
// written before the mark, which says that they are. What failed and why, else empty.
std::string sync_installed(const fs::path& folder, const std::vector<FileEntry>& entries) {
  std::vector<fs::path> folders{folder};
  for (const FileEntry& entry : entries) {
    const fs::path file = folder / entry.path;
    if (const std::error_code error = sync_file(file))
      return file.string() + " could not be saved to disk: " + error.message();
    for (fs::path above = file.parent_path(); above != folder; above = above.parent_path())
      if (std::find(folders.begin(), folders.end(), above) == folders.end()) folders.push_back(above);
  }
  // A folder's own entry is in the folder above it.
  deepest_first(folders);
  for (const fs::path& each : folders)
    if (const std::error_code error = sync_folder(each))
      return each.string() + " could not be saved to disk: " + error.message();
  return {};
}

// The list of the files staging was verified against, as the start reads it back.
std::string kept_manifest_text(const std::vector<FileEntry>& entries) {
  json files = json::array();
  for (const FileEntry& entry : entries)
    files.push_back({{"path", entry.path}, {"bytes", entry.bytes}, {"sha256", entry.sha256}});
  return json{{"files", std::move(files)}}.dump();
}

// The list kept in folder; nullopt when there is none (an install of an older version keeps
// none), it is not a regular file or it cannot be read whole.
std::optional<std::vector<FileEntry>> read_kept_manifest(const fs::path& folder) {
  const fs::path file = folder / kKeptManifest;
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  try {
    text = platform::read_regular_file(file, kKeptManifestLimit + 1);
  } catch (const platform::UnreadableStateFile&) {
    return std::nullopt;
  }
  if (text.size() > kKeptManifestLimit) return std::nullopt;
  const json list = json::parse(text, nullptr, false, false);
  if (list.is_discarded() || !list.is_object() || !list.contains("files") || !list["files"].is_array())
    return std::nullopt;
  std::vector<FileEntry> entries;
  for (const json& value : list["files"]) {
    std::optional<FileEntry> entry = read_entry(value);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Why the file of entry is not in folder as the install wrote it, a regular file of its size;
// empty when it is. Nothing is read.
std::string listed_file_fault(const fs::path& folder, const FileEntry& entry) {
  struct stat info {};
  if (!target_inside(folder, fs::path(entry.path)) || ::lstat((folder / entry.path).c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode))
    return entry.path + " is missing";
  if (static_cast<std::uint64_t>(info.st_size) != entry.bytes)
    return entry.path + " is " + std::to_string(info.st_size) + " bytes, not " + std::to_string(entry.bytes);
  return {};
}

// The first file of entries that is not in folder as the install wrote it, said as the reason
// the folder is not whole; empty when every one is.
std::string size_fault(const fs::path& folder, const std::vector<FileEntry>& entries) {
  for (const FileEntry& entry : entries)
    if (std::string fault = listed_file_fault(folder, entry); !fault.empty()) return fault;
  return {};
}

// base itself when nothing is there, else base-2, base-3 … (links are not followed).
fs::path unused_sibling(const std::string& base) {
  std::error_code ignored;
  for (unsigned n = 1;; ++n) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    fs::path candidate = n == 1 ? base : base + "-" + std::string(digits, end);
    if (!fs::exists(fs::symlink_status(candidate, ignored))) return candidate;
  }
}

bool folder_is_empty(const fs::path& folder) {
  std::error_code error;
  return fs::directory_iterator(folder, error) == fs::directory_iterator() && !error;
}

// A name unused_sibling gives beside destination for suffix: "<name><suffix>" or
// "<name><suffix>-N" with N from 2.
bool sibling_name_for(const fs::path& destination, std::string_view name, std::string_view suffix) {
  const std::string base = destination.filename().string() + std::string(suffix);
  if (name.size() < base.size() || name.substr(0, base.size()) != base) return false;
  std::string_view rest = name.substr(base.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.front() != '-' || rest[1] == '0') return false;
  unsigned n = 0;
  const auto result = std::from_chars(rest.data() + 1, rest.data() + rest.size(), n);
  return result.ec == std::errc() && result.ptr == rest.data() + rest.size() && n >= 2;
}

// Each install's mark holds a token of its own, drawn when the install is put in place: a copy
// of the live install carries the live token, never the one recorded for a folder moved aside.
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kMarkLimit = 256;

std::string new_install_token() {
  std::uint8_t bytes[kTokenBytes];
  ::arc4random_buf(bytes, sizeof bytes);
  return lower_hex(bytes);
}

bool is_install_token(std::string_view text) {
  return text.size() == 2 * kTokenBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The mark of the install in folder: its token (empty for a mark of an older version, which
// holds none) and when the mark itself last changed, which no copy of it carries.
struct Mark {
  std::string token;
  std::int64_t changed = 0;  // nanoseconds
};

std::optional<Mark> read_mark(const fs::path& folder) {
  const fs::path file = folder / kInstalledMark;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  char text[kMarkLimit];
  ssize_t got = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got < 0) return std::nullopt;
  Mark mark;
  mark.changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  std::string_view content(text, static_cast<std::size_t>(got));
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (is_install_token(content)) mark.token = std::string(content);
  return mark;
}

// text as the whole content of file, on disk with its folder's entry; a link in its place is
// refused. Staging's list and mark are written so: neither counts until the mark is whole.
std::error_code write_synced(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  std::error_code error;
  while (!error && !text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno != EINTR) error = last_error();
    if (wrote > 0) text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (error) return error;
  return sync_folder(file.parent_path());
}

// The mark with a fresh token, on disk before anything moves: the next start takes a marked
// staging folder for a download verified against the list beside it.
std::error_code write_mark(const fs::path& folder, const std::string& token) {
  return write_synced(folder / kInstalledMark, token + "\n");
}

// The mark taken away, on disk, before a run changes anything in staging: a mark always means
// that every file of the list beside it is there as it was verified.
std::error_code unmark(const fs::path& folder) {
  if (::unlink((folder / kInstalledMark).c_str()) != 0)
    return errno == ENOENT ? std::error_code() : last_error();
  return sync_folder(folder);
}

// An earlier install of ours moved aside: the name it went to beside the destination, the
// folder's identity and its mark's, so that another folder put under that name later, or
// another install's files copied into it, are never taken for it.
struct MovedAside {
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string token;  // empty: the folder can only be told by being empty
  std::int64_t mark_changed = 0;
};

// What a record of an earlier install finds under its name: the folder that was moved there,
// to be taken; nothing; or a folder that is kept, and why.
enum class Leftover { taken, gone, replaced, mark_changed, older, added };

// A folder recorded as an earlier install and kept, which the person has not been told of yet.
struct LeftAside {
  Leftover why = Leftover::replaced;
  std::string name;
};

struct PromoteNote {
  std::vector<std::string> kept;   // "<destination>.kept[-N]" names that still exist
  std::vector<MovedAside> moved;  // "<destination>.previous[-N]" names with their identity
  std::vector<LeftAside> left;    // "left <why> <destination>.previous[-N]", names that still exist
};

// How a kept folder's reason is written in the note.
const char* leftover_code(Leftover why) {
  switch (why) {
    case Leftover::replaced: return "replaced";
    case Leftover::mark_changed: return "changed";
    case Leftover::older: return "older";
    case Leftover::added: return "added";
    default: return "";
  }
}

std::string leftover_reason(Leftover why) {
  switch (why) {
    case Leftover::replaced: return "another folder stands there now";
    case Leftover::mark_changed:
      return "it changed after it was set aside (a copy, a hard-linked backup or a change of owner "
             "does that), so it may be a copy of someone's";
    case Leftover::older:
      return "it was installed by an older version of Quorin, which kept no list of the files it put there";
    case Leftover::added: return "it holds files that Quorin did not put there";
    default: return "";
  }
}

void log_left(const fs::path& folder, Leftover why) {
  std::fprintf(stderr, "[install] kept %s, recorded as an earlier install to remove: %s\n", folder.c_str(),
               leftover_reason(why).c_str());
}

std::string left_message(const fs::path& folder, Leftover why) {
  return "Quorin kept " + folder.string() + ", which it had recorded as an earlier models folder to remove: " +
         leftover_reason(why) + ". " +
         (why == Leftover::added ? "Only the models that Quorin put there were removed."
                                 : "Nothing of it was deleted.");
}

// One more sentence for the person.
void say(std::string& message, const std::string& sentence) {
  if (!sentence.empty()) message += (message.empty() ? "" : " ") + sentence;
}

// The folders beside destination that left names, each said once into message (told holds
// the names said already).
void say_left(std::string& message, std::vector<std::string>& told, const std::vector<LeftAside>& left,
              const fs::path& destination) {
  for (const LeftAside& each : left) {
    if (std::find(told.begin(), told.end(), each.name) != told.end()) continue;
    told.push_back(each.name);
    say(message, left_message(destination.parent_path() / each.name, each.why));
  }
}

// The real folder at path (a link is never one), with its identity and its mark's.
std::optional<MovedAside> folder_identity(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  MovedAside found;
  found.name = path.filename().string();
  found.device = static_cast<std::uint64_t>(info.st_dev);
  found.inode = static_cast<std::uint64_t>(info.st_ino);
  if (const std::optional<Mark> mark = read_mark(path)) {
    found.token = mark->token;
    found.mark_changed = mark->changed;
  }
  return found;
}

// The very folder that was moved is still there, its mark as it was: what a copy, or a folder
// put under its name later, never is.
bool still_the_folder_moved(const fs::path& destination, const MovedAside& record) {
  const std::optional<MovedAside> found = folder_identity(destination.parent_path() / record.name);
  return found && found->device == record.device && found->inode == record.inode && !record.token.empty() &&
         found->token == record.token && found->mark_changed == record.mark_changed;
}

// Nothing in folder but what the installer itself writes there.
bool only_bookkeeping(const fs::path& folder) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const fs::path name = entry.path().filename();
    if (name != kInstalledMark && name != kPromoteNote && name != kKeptManifest) return false;
  }
  return !error;
}

// The very folder that was moved is taken while it is as it was: its identity, and its mark
// (removed last) as it was, with the list of the files the install put there; or nothing left
// inside but what the installer writes. Without a token or a list nothing tells it from a copy
// or from a folder of someone's files, and it is kept.
Leftover judge(const fs::path& destination, const MovedAside& record) {
  const fs::path path = destination.parent_path() / record.name;
  const std::optional<MovedAside> found = folder_identity(path);
  std::error_code ignored;
  if (!found) return fs::exists(fs::symlink_status(path, ignored)) ? Leftover::replaced : Leftover::gone;
  if (found->device != record.device || found->inode != record.inode) return Leftover::replaced;
  if (folder_is_empty(path)) return Leftover::taken;
  if (record.token.empty()) return Leftover::older;
  if (found->token != record.token || found->mark_changed != record.mark_changed)
    return Leftover::mark_changed;
  if (!read_kept_manifest(path) && !only_bookkeeping(path)) return Leftover::older;
  return Leftover::taken;
}

// "moved <token or -> <mark changed> <device> <inode> <name>"; the name may hold spaces.
std::string moved_line(const MovedAside& record) {
  std::string line = "moved " + (record.token.empty() ? std::string("-") : record.token);
  const auto append = [&line](auto number) {
    char digits[24];
    line += ' ';
    line.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  };
  append(record.mark_changed);
  append(record.device);
  append(record.inode);
  return line + ' ' + record.name;
}

template <typename Number>
bool whole_number(std::string_view text, Number& out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The next field up to a blank, taken off line; nullopt when there is no blank.
std::optional<std::string_view> take_field(std::string_view& line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view field = line.substr(0, blank);
  line.remove_prefix(blank + 1);
  return field;
}

// A record as moved_line writes it, or as an older version wrote it, "<name> <device> <inode>"
// without a token.
std::optional<MovedAside> read_moved_line(std::string_view line) {
  MovedAside record;
  if (line.starts_with("moved ")) {
    line.remove_prefix(6);
    const auto token = take_field(line);
    const auto changed = take_field(line);
    const auto device = take_field(line);
    const auto inode = take_field(line);
    if (!token || !inode || !whole_number(*changed, record.mark_changed) ||
        !whole_number(*device, record.device) || !whole_number(*inode, record.inode) ||
        (*token != "-" && !is_install_token(*token)))
      return std::nullopt;
    if (*token != "-") record.token = std::string(*token);
    record.name = std::string(line);
    return record;
  }
  const std::size_t inode_at = line.rfind(' ');
  if (inode_at == std::string_view::npos || inode_at == 0) return std::nullopt;
  const std::size_t device_at = line.rfind(' ', inode_at - 1);
  if (device_at == std::string_view::npos) return std::nullopt;
  record.name = std::string(line.substr(0, device_at));
  if (!whole_number(line.substr(device_at + 1, inode_at - device_at - 1), record.device) ||
      !whole_number(line.substr(inode_at + 1), record.inode))
    return std::nullopt;
  return record;
}

// "left <why> <name>"; the name may hold spaces.
std::optional<LeftAside> read_left_line(std::string_view line) {
  if (!line.starts_with("left ")) return std::nullopt;
  line.remove_prefix(5);
  const auto code = take_field(line);
  if (!code) return std::nullopt;
  for (Leftover why : {Leftover::replaced, Leftover::mark_changed, Leftover::older, Leftover::added})
    if (*code == leftover_code(why)) return LeftAside{why, std::string(line)};
  return std::nullopt;
}

// The note in folder; one that is not a small regular file, or a line that names anything
// else, is passed over, and kept folders that are gone are dropped.
PromoteNote read_note(const fs::path& folder, const fs::path& destination) {
  PromoteNote note;
  const fs::path file = folder / kPromoteNote;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return note;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error || size > kPromoteNoteLimit) return note;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (std::optional<LeftAside> left = read_left_line(line)) {
      if (safe_component(left->name) && sibling_name_for(destination, left->name, kPreviousSuffix) &&
          fs::exists(fs::symlink_status(destination.parent_path() / left->name, error)) &&
          std::none_of(note.left.begin(), note.left.end(),
                       [&](const LeftAside& other) { return other.name == left->name; }))
        note.left.push_back(std::move(*left));
      continue;
    }
    if (std::optional<MovedAside> moved = read_moved_line(line);
        moved && safe_component(moved->name) &&
        sibling_name_for(destination, moved->name, kPreviousSuffix)) {
      note.moved.push_back(std::move(*moved));
      continue;
    }
    if (!safe_component(line) || !sibling_name_for(destination, line, kKeptSuffix)) continue;
    if (std::find(note.kept.begin(), note.kept.end(), line) != note.kept.end()) continue;
    if (fs::exists(fs::symlink_status(destination.parent_path() / line, error)))
      note.kept.push_back(line);
  }
  return note;
}

// Durably, since the next start trusts it to know what it may remove; only into a real folder,
// and an empty note goes. False when it could not be written.
bool write_note(const fs::path& folder, const PromoteNote& note) {
  std::error_code ignored;
  if (!fs::is_directory(fs::symlink_status(folder, ignored))) return false;
  if (note.kept.empty() && note.moved.empty() && note.left.empty()) {
    fs::remove(folder / kPromoteNote, ignored);
    return true;
  }
  std::string text;
  for (const std::string& name : note.kept) text += name + '\n';
  for (const MovedAside& record : note.moved) text += moved_line(record) + '\n';
  for (const LeftAside& left : note.left)
    text += std::string("left ") + leftover_code(left.why) + ' ' + left.name + '\n';
  try {
    return platform::write_file_durably(folder / kPromoteNote, text);
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

void forget_moved(std::vector<MovedAside>& moved, std::string_view name) {
  std::erase_if(moved, [&](const MovedAside& record) { return record.name == name; });
}

// Staging's note, until staging is moved into place; then the destination's.
std::vector<fs::path> note_folders(const fs::path& destination) {
  return {destination.string() + ".partial", destination};
}

void log_kept(const fs::path& destination, const fs::path& kept) {
  std::fprintf(stderr,
               "[install] %s held files that this installer did not put there; kept them at %s\n",
               destination.c_str(), kept.c_str());
}

std::string kept_message(const fs::path& destination, const fs::path& kept) {
  return "The folder " + destination.string() +
         " held files that Quorin did not put there. Nothing of it was deleted: it is kept at " +
         kept.string() + ".";
}

enum class Removed { whole, files_only, stopped };

// What the install in folder put there goes, and nothing else: each file of its list that is
// still as the install wrote it, each folder above one that this leaves empty, its note and
// list, its mark last, then the folder once nothing is left in it. stop, when given, is asked
// after the first file has gone. Throws std::filesystem::filesystem_error when something
// cannot be removed.
Removed remove_install(const fs::path& folder, const std::function<bool()>& stop) {
  std::vector<fs::path> above_files;
  if (const std::optional<std::vector<FileEntry>> files = read_kept_manifest(folder)) {
    bool first = true;
    for (const FileEntry& entry : *files) {
      // One of another size, or anything but a file, is not what the install put there.
      if (!listed_file_fault(folder, entry).empty()) continue;
      const fs::path file = folder / entry.path;
      fs::remove(file);
      for (fs::path above = file.parent_path(); above != folder; above = above.parent_path())
        if (std::find(above_files.begin(), above_files.end(), above) == above_files.end())
          above_files.push_back(above);
      if (first && stop && stop()) return Removed::stopped;
      first = false;
    }
  }
  deepest_first(above_files);
  for (const fs::path& above : above_files)
    if (fs::is_directory(fs::symlink_status(above)) && folder_is_empty(above)) fs::remove(above);
  for (const char* own : {kPromoteNote, kKeptManifest, kInstalledMark})
    if (fs::is_regular_file(fs::symlink_status(folder / own))) fs::remove(folder / own);
  if (!folder_is_empty(folder)) return Removed::files_only;
  fs::remove(folder);
  return Removed::whole;
}

void log_not_removed(const fs::path& folder, const fs::filesystem_error& error) {
  std::fprintf(stderr, "[install] could not remove %s, an earlier install left behind: %s\n", folder.c_str(),
               error.what());
}

// The fate of one record's folder: Leftover::taken once what the install put there is gone
// with the folder, Leftover::gone when nothing stands there, else why what stands there is
// kept, which is logged; nullopt when stop (see remove_install) ended the removal. Throws
// std::filesystem::filesystem_error when something cannot be removed.
std::optional<Leftover> settle_record(const fs::path& destination, const MovedAside& record,
                                      const std::function<bool()>& stop = {}) {
  const fs::path path = destination.parent_path() / record.name;
  Leftover why = judge(destination, record);
  if (why == Leftover::taken) {
    const Removed removed = remove_install(path, stop);
    if (removed == Removed::stopped) return std::nullopt;
    if (removed == Removed::files_only) why = Leftover::added;
  }
  if (why != Leftover::taken && why != Leftover::gone) log_left(path, why);
  return why;
}

// Each earlier install of ours recorded beside destination: taken and logged, or kept, logged
// and noted to be told once; the record of a folder that is gone forgotten. A failure is
// logged and its record left for the next run.
void remove_earlier_installs(const fs::path& destination) {
  // A record can be in both notes: what became of its folder the first time holds for both.
  std::vector<std::pair<std::string, bool>> settled;  // name, record stays
  for (const fs::path& folder : note_folders(destination)) {
    PromoteNote note = read_note(folder, destination);
    const std::size_t recorded = note.moved.size();
    std::erase_if(note.moved, [&](const MovedAside& record) {
      for (const auto& [name, stays] : settled)
        if (name == record.name) return !stays;
      const fs::path path = destination.parent_path() / record.name;
      Leftover why = Leftover::gone;
      try {
        why = *settle_record(destination, record);
      } catch (const fs::filesystem_error& error) {
        log_not_removed(path, error);
        settled.emplace_back(record.name, true);
        return false;
      }
      if (why == Leftover::taken)
        std::fprintf(stderr, "[install] removed %s, an earlier install that a stopped run left behind\n",
                     path.c_str());
      else if (why != Leftover::gone)
        note.left.push_back({why, record.name});
      settled.emplace_back(record.name, false);
      return true;
    });
    if (note.moved.size() != recorded) write_note(folder, note);
  }
}

// A models folder the program can start from: every entry the profile requires, and each file
// of the list that an install keeps there at its size. Nothing is read.
bool whole_install_at(const fs::path& folder, int profile) {
  if (!models_folder_complete(folder.string(), profile)) return false;
  std::error_code ignored;
  // A link in its place is someone's doing, and no install of ours.
  if (!fs::is_directory(fs::symlink_status(folder, ignored))) return true;
  const std::optional<std::vector<FileEntry>> files = read_kept_manifest(folder);
  return !files || size_fault(folder, *files).empty();
}

// SHA-256 of the file as 64 lowercase hex digits, the reading given up once stop says so.
std::string sha256_until(const std::string& path, const std::function<bool()>& stop) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return {};
  platform::Sha256Stream stream;
  std::vector<char> chunk(kChunk);
  while (!(stop && stop())) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
    if (got == 0) break;
    stream.update(chunk.data(), got);
  }
  std::fclose(in);
  return lower_hex(stream.finish());
}

// What the start finds of a download that a stopped run left in staging with no models folder
// beside it.
struct StoppedDownload {
  enum class State { none, whole, not_whole, stopped } state = State::none;
  std::string why;  // not_whole: what is wrong with it
};

// A marked staging folder is whole when every file of the list it was verified against is
// there with its size and digest, and every entry the profile requires: the check reads the
// whole download, once, only after a run was stopped while it put the download in place (the
// mark is written only then). A staging folder found not whole loses its mark, so that no
// later start reads it again and the next run goes over its files.
StoppedDownload check_stopped_download(const fs::path& staging, int profile,
                                       const std::function<bool()>& stop) {
  StoppedDownload found;
  std::error_code ignored;
  if (!fs::is_directory(fs::symlink_status(staging, ignored))) return found;
  found.state = StoppedDownload::State::not_whole;
  if (!read_mark(staging)) {
    found.why = "it was not finished";
    return found;
  }
  const std::optional<std::vector<FileEntry>> files = read_kept_manifest(staging);
  if (!files) {
    found.why = "it has no list of the files it was verified against";
  } else if (const auto missing = missing_model_entries(staging.string(), profile); !missing.empty()) {
    found.why = missing.front() + " is missing";
  } else {
    found.why = size_fault(staging, *files);
    for (auto it = files->begin(); found.why.empty() && it != files->end(); ++it) {
      const std::string digest = sha256_until((staging / it->path).string(), stop);
      if (stop && stop()) {
        found.state = StoppedDownload::State::stopped;
        return found;
      }
      if (digest != it->sha256) found.why = it->path + " does not match its checksum";
    }
  }
  if (found.why.empty()) {
    found.state = StoppedDownload::State::whole;
    return found;
  }
  std::fprintf(stderr, "[install] left %s where it is, a download that a stopped run was putting in place: %s\n",
               staging.c_str(), found.why.c_str());
  if (const std::error_code error = unmark(staging))
    std::fprintf(stderr, "[install] could not remove the mark of %s: %s\n", staging.c_str(),
                 error.message().c_str());
  return found;
}

// A run stopped between its two renames left no models folder, the earlier folder aside and
// the download in staging, marked once every file was verified, on disk, and the set
// complete: this finishes the move without the network.
void put_verified_download_in_place(const fs::path& destination) {
  const fs::path staging = destination.string() + ".partial";
  std::error_code error;
  fs::rename(staging, destination, error);
  if (error) {
    std::fprintf(stderr, "[install] could not put %s in place, a download that a stopped run verified: %s\n",
                 staging.c_str(), error.message().c_str());
    return;
  }
  sync_folder(destination.parent_path());
  std::fprintf(stderr, "[install] put %s in place from %s, a download that a stopped run verified\n",
               destination.c_str(), staging.c_str());
}

// With no models folder and no whole download to put there, the earlier install that a stopped
// run moved aside goes back in its place, while it is the folder moved and whole, so the
// companion starts as it did before; a folder that someone moved away in the meantime is no
// record of ours, and stays where they put it. The sentence that tells the person, or empty.
std::string put_earlier_install_back(const fs::path& destination, int profile, const std::string& why) {
  const fs::path staging = destination.string() + ".partial";
  PromoteNote note = read_note(staging, destination);
  // The folder the stopped run moved is recorded last.
  for (auto record = note.moved.rbegin(); record != note.moved.rend(); ++record) {
    const fs::path folder = destination.parent_path() / record->name;
    // Nothing is deleted here: one of an older version, which lists no files, goes back too.
    if (!still_the_folder_moved(destination, *record) || !whole_install_at(folder, profile)) continue;
    std::error_code error;
    fs::rename(folder, destination, error);
    if (error) {
      std::fprintf(stderr, "[install] could not put %s back at %s: %s\n", folder.c_str(), destination.c_str(),
                   error.message().c_str());
      return {};
    }
    sync_folder(destination.parent_path());
    forget_moved(note.moved, folder.filename().string());
    write_note(staging, note);
    std::fprintf(stderr,
                 "[install] put %s back at %s, the install that a stopped run set aside, since the download in "
                 "%s is not whole: %s\n",
                 folder.c_str(), destination.c_str(), staging.c_str(), why.c_str());
    return "Your earlier models are back at " + destination.string() +
           ": the new download that was being put in their place is not whole (" + why +
           "). What arrived of it stays at " + staging.string() + ".";
  }
  return {};
}

// The folders kept in place of earlier installs that the notes beside destination hold and the
// person was not told of: said, once, and forgotten.
std::string tell_left_aside(const fs::path& destination) {
  std::string message;
  std::vector<std::string> told;
  for (const fs::path& folder : note_folders(destination)) {
    PromoteNote note = read_note(folder, destination);
    if (note.left.empty()) continue;
    say_left(message, told, note.left, destination);
    note.left.clear();
    write_note(folder, note);
  }
  return message;
}

}  // namespace

std::vector<fs::path> earlier_installs_left(const fs::path& destination) {
  std::vector<fs::path> found;
  for (const fs::path& folder : note_folders(destination))
    for (const MovedAside& record : read_note(folder, destination).moved) {
      const fs::path path = destination.parent_path() / record.name;
      if (judge(destination, record) == Leftover::taken &&
          std::find(found.begin(), found.end(), path) == found.end())
        found.push_back(path);
    }
  std::sort(found.begin(), found.end());
  return found;
}

void remove_earlier_install(const fs::path& destination, const fs::path& folder) {
  const std::string name = folder.filename().string();
  // Asked again at the moment it goes, whoever listed it and when: a record that proves the
  // folder counts before one that does not.
  std::optional<MovedAside> chosen;
  for (const fs::path& note_folder : note_folders(destination))
    for (const MovedAside& record : read_note(note_folder, destination).moved)
      if (record.name == name && (!chosen || judge(destination, *chosen) != Leftover::taken)) chosen = record;
  const Leftover why = chosen ? *settle_record(destination, *chosen) : Leftover::gone;
  bool noted = why == Leftover::taken || why == Leftover::gone;
  for (const fs::path& note_folder : note_folders(destination)) {
    PromoteNote note = read_note(note_folder, destination);
    const std::size_t recorded = note.moved.size();
    forget_moved(note.moved, name);
    if (note.moved.size() == recorded) continue;
    // The folder kept is told once, by the next start.
    if (!noted) note.left.push_back({why, name});
    noted = true;
    write_note(note_folder, note);
  }
}

void log_earlier_installs_kept(const fs::path& destination) {
  std::vector<std::string> logged;
  for (const fs::path& folder : note_folders(destination)) {
    const PromoteNote note = read_note(folder, destination);
    for (const MovedAside& record : note.moved) {
      const Leftover why = judge(destination, record);
      if (why == Leftover::taken || why == Leftover::gone ||
          std::find(logged.begin(), logged.end(), record.name) != logged.end())
        continue;
      logged.push_back(record.name);
      log_left(destination.parent_path() / record.name, why);
    }
    for (const LeftAside& left : note.left)
      if (std::find(logged.begin(), logged.end(), left.name) == logged.end()) {
        logged.push_back(left.name);
        log_left(destination.parent_path() / left.name, left.why);
      }
  }
}

std::string settle_interrupted_installs(const fs::path& support, const std::function<bool()>& stop) {
  std::string message;
  for (int profile : {kFullProfile, kE4bProfile}) {
    const fs::path destination = support / profile_layout(profile).folder;
    const fs::path staging = destination.string() + ".partial";
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(destination, ignored))) {
      const StoppedDownload download = check_stopped_download(staging, profile, stop);
      if (download.state == StoppedDownload::State::stopped) return message;
      if (download.state == StoppedDownload::State::whole) put_verified_download_in_place(destination);
      if (download.state == StoppedDownload::State::not_whole)
        say(message, put_earlier_install_back(destination, profile, download.why));
    }
    // An earlier install goes only once a whole install stands in its place: until then it may
    // be all there is.
    if (whole_install_at(destination, profile)) remove_earlier_installs(destination);
    // Staging's note waits for the install that promotes it; the destination's belongs to an
    // install already in place whose outcome was never shown, and this start says it.
    for (const std::string& name : read_note(staging, destination).kept)
      log_kept(destination, destination.parent_path() / name);
    PromoteNote shown = read_note(destination, destination);
    for (const std::string& name : shown.kept)
      log_kept(destination, destination.parent_path() / name);
    if (!shown.kept.empty() && fs::is_directory(fs::symlink_status(destination, ignored)) &&
        fs::exists(fs::symlink_status(destination / kInstalledMark, ignored))) {
      for (const std::string& name : shown.kept)
        say(message, kept_message(destination, destination.parent_path() / name));
      shown.kept.clear();
      write_note(destination, shown);
    }
    say(message, tell_left_aside(destination));
  }
  return message;
}

std::uint64_t file_size_at(const std::string& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) return 0;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

std::string sha256_file_hex(const std::string& path, const std::atomic<bool>& cancel) {
  return sha256_until(path, [&cancel] { return cancel.load(); });
}

bool join_model_parts(const std::string& target, const std::vector<std::string>& parts) {
  std::FILE* out = std::fopen(target.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = true;
  std::vector<char> chunk(kChunk);
  for (const auto& part : parts) {
    std::FILE* in = std::fopen(part.c_str(), "rb");
    if (in == nullptr) {
      ok = false;
      break;
    }
    for (;;) {
      const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
      if (got == 0) break;
      if (std::fwrite(chunk.data(), 1, got, out) != got) {
        ok = false;
        break;
      }
    }
    std::fclose(in);
    std::error_code ignored;
    fs::remove(part, ignored);
    if (!ok) break;
  }
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

std::string url_path_escape(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string download_base_url(const char* value) {
  if (value != nullptr && value[0] != '\0') return value;
  return kBuiltInBaseUrl;
}

std::string reuse_folder_for(const std::string& destination, int profile) {
  const int other = profile == kFullProfile ? kE4bProfile : kFullProfile;
  return (fs::path(destination).parent_path() / profile_layout(other).folder).string();
}

ModelInstaller::ModelInstaller(std::string base_url, std::string destination, int full_profile,
                               std::string reuse_folder)
    : impl_(std::make_shared<Impl>()) {
  impl_->base_url = std::move(base_url);
  if (!impl_->base_url.empty() && impl_->base_url.back() != '/') impl_->base_url += '/';
  impl_->destination = std::move(destination);
  impl_->reuse_folder = std::move(reuse_folder);
  impl_->full_profile = full_profile;
}

ModelInstaller::~ModelInstaller() { impl_->cancel_requested.store(true); }

void ModelInstaller::start(ProgressCallback on_progress, FinishedCallback on_finished) {
  impl_->on_progress = std::move(on_progress);
  impl_->on_finished = std::move(on_finished);
  std::thread([impl = impl_] {
    impl->run();
    std::lock_guard lock(impl->end_mutex);
    impl->ended = true;
    impl->end_changed.notify_all();
  }).detach();
}

void ModelInstaller::cancel() { impl_->cancel_requested.store(true); }

bool ModelInstaller::wait_for_end(double seconds) const {
  std::unique_lock lock(impl_->end_mutex);
  return impl_->end_changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                     [this] { return impl_->ended; });
}

void ModelInstaller::stop_at(std::function<bool(PromoteStep)> stop) {
  impl_->stop_at = std::move(stop);
}

void ModelInstaller::Impl::finish(bool success, std::string message) {
  if (!on_finished) return;
  // The callback and its arguments travel by value: nothing of this run is referenced later.
  post_to_main([callback = std::exchange(on_finished, nullptr), success,
                message = std::move(message)]() mutable { callback(success, std::move(message)); });
}

void ModelInstaller::Impl::report_progress(const std::string& label) {
  if (!on_progress) return;
  const double now = steady_seconds();
  {
    std::lock_guard lock(report_mutex);
    if (last_report_at >= 0 && now - last_report_at < kReportInterval) return;
    last_report_at = now;
  }
  ModelInstallProgress progress;
  progress.done_bytes = done_bytes.load();
  progress.total_bytes = total_bytes;
  progress.bytes_per_second =
      now > started_at ? static_cast<double>(fetched_bytes.load()) / (now - started_at) : 0;
  progress.label = label;
  post_to_main([callback = on_progress, progress = std::move(progress)]() mutable {
    callback(std::move(progress));
  });
}

void ModelInstaller::Impl::run() {
  started_at = steady_seconds();
  const fs::path staging = destination + ".partial";
  const bool full = full_profile == kFullProfile;
  const std::string manifest_name(profile_layout(full ? kFullProfile : kE4bProfile).manifest);

  std::string body;
  const bool fetched = fetch_manifest(url_path_escape(manifest_name), body);
  if (cancel_requested.load()) return finish(false, kCancelled);
  if (!fetched)
    return finish(false, "Could not reach the download. Check your connection and try again.");

  const json manifest = json::parse(body, nullptr, false, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("files") ||
      !manifest["files"].is_array())
    return finish(false, "The download list could not be read.");
  total_bytes = 0;
  if (auto it = manifest.find("totalBytes"); it != manifest.end() && !byte_count(*it, total_bytes))
    return finish(false, "The download list could not be read.");
  const json& files = manifest["files"];

  std::error_code ignored;
  if (const std::string failed = make_staging(staging); !failed.empty())
    return finish(false, "Could not create the download folder " + staging.string() + ": " + failed + ".");
  // The mark says that staging holds what its list says; it goes before anything there changes.
  if (const std::error_code failed = unmark(staging))
    return finish(false, "Could not install the models: " + (staging / kInstalledMark).string() +
                             " could not be removed: " + failed.message());
  fs::remove(staging / kKeptManifest, ignored);
  // What a stopped run left of an earlier install frees its room before the space is measured,
  // once a whole install stands in its place.
  if (whole_install_at(fs::path(destination), full ? kFullProfile : kE4bProfile))
    remove_earlier_installs(fs::path(destination));

  std::error_code space_error;
  const fs::space_info space = fs::space(staging, space_error);
  if (!space_error) {
    const std::uint64_t needed =
        total_bytes > UINT64_MAX - kSpareSpace ? UINT64_MAX : total_bytes + kSpareSpace;
    if (space.available < needed)
      return finish(false, "Quorin needs " + gigabytes(static_cast<double>(needed), 1) +
                               " GB of free space and this disk has " +
                               gigabytes(static_cast<double>(space.available), 1) +
                               " GB. Free some room and open Quorin again.");
  }

  std::fprintf(stderr, "[install] %zu files, %s GB from %s\n", files.size(),
               gigabytes(static_cast<double>(total_bytes), 2).c_str(), base_url.c_str());

  std::vector<FileEntry> installed;  // verified, in the list's order
  for (const json& value : files) {
    if (cancel_requested.load()) return finish(false, kCancelled);
    const std::optional<FileEntry> entry = read_entry(value);
    if (!entry || !target_inside(staging, fs::path(entry->path)))
      return finish(false, kInvalidList);

    const fs::path target = staging / entry->path;
    const std::uint64_t base = done_bytes.load();

    if (!reuse_folder.empty() && !fs::exists(fs::symlink_status(target, ignored))) {
      const std::string candidate = (fs::path(reuse_folder) / entry->path).string();
      if (file_size_at(candidate) == entry->bytes &&
          sha256_file_hex(candidate, cancel_requested) == entry->sha256) {
        fs::create_directories(target.parent_path(), ignored);
        fs::copy_file(candidate, target, fs::copy_options::none, ignored);
      }
    }

    std::uint64_t size = file_size_at(target.string());
    report_progress(size == entry->bytes ? kChecking : entry->path);
    if (size == entry->bytes) {
      const std::string digest = sha256_file_hex(target.string(), cancel_requested);
      if (cancel_requested.load()) return finish(false, kCancelled);
      if (digest == entry->sha256) {
        done_bytes.store(base + entry->bytes);
        report_progress(entry->path);
        installed.push_back(*entry);
        continue;
      }
    }
    if (size >= entry->bytes) fs::remove(target, ignored);

    // A file continued from an older partial may hold stale bytes: on a mismatch it is
    // fetched once more from byte 0 before the run gives up.
    bool verified = false;
    for (int round = 0; round < 2 && !verified; ++round) {
      bool resumed = false;
      std::string error;
      if (!entry->parts) {
        if (!download_file(url_path_escape(entry->path), entry->path, target.string(),
                           entry->bytes, base, error, &resumed))
          return finish(false, cancel_requested.load() ? kCancelled : error);
      } else {
        const std::string folder_path =
            entry->path.find('/') == std::string::npos
                ? std::string()
                : entry->path.substr(0, entry->path.rfind('/') + 1);
        std::vector<std::string> joined;
        std::uint64_t running = base;
        for (const auto& part : *entry->parts) {
          const fs::path part_file = target.parent_path() / part.name;
          const std::string part_name = folder_path + part.name;
          if (!target_inside(staging, fs::path(part_name))) return finish(false, kInvalidList);
          const std::string part_url = url_path_escape(part_name);
          if (!download_file(part_url, part_name, part_file.string(), part.bytes, running, error,
                             &resumed))
            return finish(false, cancel_requested.load() ? kCancelled : error);
          if (!part.sha256.empty()) {
            std::string digest = sha256_file_hex(part_file.string(), cancel_requested);
            if (cancel_requested.load()) return finish(false, kCancelled);
            if (digest != part.sha256) {
              fs::remove(part_file, ignored);
              if (!download_file(part_url, part_name, part_file.string(), part.bytes, running,
                                 error))
                return finish(false, cancel_requested.load() ? kCancelled : error);
              digest = sha256_file_hex(part_file.string(), cancel_requested);
              if (cancel_requested.load()) return finish(false, kCancelled);
              if (digest != part.sha256) {
                fs::remove(part_file, ignored);
                return finish(false, kChecksum + entry->path);
              }
            }
          }
          joined.push_back(part_file.string());
          running += part.bytes;
        }
        // Without a part the joined file is empty; a failed join shows in the digest below.
        join_model_parts(target.string(), joined);
      }

      const std::string digest = sha256_file_hex(target.string(), cancel_requested);
      if (cancel_requested.load()) return finish(false, kCancelled);
      if (digest == entry->sha256) {
        verified = true;
      } else {
        fs::remove(target, ignored);
        done_bytes.store(base);
        if (!resumed) break;
      }
    }
    if (!verified) return finish(false, kChecksum + entry->path);
    done_bytes.store(base + entry->bytes);
    report_progress(entry->path);
    installed.push_back(*entry);
  }

  if (!models_folder_complete(staging.string(), full ? kFullProfile : kE4bProfile))
    return finish(false, "The download finished but some models are missing.");

  // Promote: the old folder moves aside first. One this installer made (or an empty one) goes
  // once the new one is in place; anything else holds someone's files and is kept beside it,
  // under a name that says so. Staging is marked before anything moves, so that a stop between
  // the renames leaves the next start a download it may put in place; a folder kept aside is
  // written down before it moves, an earlier install of ours only once it has moved, so that a
  // folder moved there by anyone else is never taken for it.
  const fs::path destination_path(destination);
  // The mark means that every file of the list beside it is there as verified, on disk: a
  // power cut after it leaves nothing half-written.
  if (const std::string failed = sync_installed(staging, installed); !failed.empty())
    return finish(false, "Could not install the models: " + failed);
  for (const auto& [file, text] : {std::pair{staging / kKeptManifest, kept_manifest_text(installed)},
                                   std::pair{staging / kInstalledMark, new_install_token() + "\n"}})
    if (const std::error_code failed = write_synced(file, text))
      return finish(false, "Could not install the models: " + file.string() + " could not be written: " +
                               failed.message());
  // Folders an earlier run kept aside and was stopped before it said so are named here too.
  const PromoteNote before = read_note(staging, destination_path);
  PromoteNote note = before;
  std::error_code error;
  std::optional<fs::path> aside;
  bool keep_aside = false;
  const auto status = fs::symlink_status(destination_path, error);
  if (!error && fs::exists(status)) {
    keep_aside = !fs::is_directory(status) ||
                 !(folder_is_empty(destination_path) ||
                   fs::exists(fs::symlink_status(destination_path / kInstalledMark, ignored)));
    aside = unused_sibling(destination + (keep_aside ? kKeptSuffix : kPreviousSuffix));
    const std::string name = aside->filename().string();
    if (keep_aside) {
      note.kept.push_back(name);
    } else {
      // The old install's own records would leave with it.
      PromoteNote own = read_note(destination_path, destination_path);
      for (MovedAside& older : own.moved) note.moved.push_back(std::move(older));
      for (LeftAside& left : own.left) note.left.push_back(std::move(left));
      forget_moved(note.moved, name);
      // An install of an older version has a mark without a token; it gets one, so that the
      // record can tell it from a copy.
      if (const std::optional<Mark> mark = read_mark(destination_path); mark && mark->token.empty())
        write_mark(destination_path, new_install_token());
    }
    // A note that cannot be written costs at most a folder that the next start leaves alone.
    write_note(staging, note);
    if (stopped_at(PromoteStep::before_renames)) return;
    fs::rename(destination_path, *aside, error);
    if (error) {
      write_note(staging, before);
      return finish(false, "Could not install the models: " + move_failure(destination_path, *aside, error));
    }
    sync_folder(destination_path.parent_path());
    if (!keep_aside) {
      if (stopped_at(PromoteStep::before_recording)) return;
      if (std::optional<MovedAside> moved = folder_identity(*aside)) {
        note.moved.push_back(std::move(*moved));
        write_note(staging, note);
      }
    }
  }
  if (stopped_at(PromoteStep::between_renames)) return;
  fs::rename(staging, destination_path, error);
  if (error) {
    std::error_code back;
    if (aside) fs::rename(*aside, destination_path, back);
    // Left aside, it stays recorded for the next start.
    if (!back) write_note(staging, before);
    return finish(false, "Could not install the models: " + move_failure(staging, destination_path, error));
  }
  sync_folder(destination_path.parent_path());
  if (stopped_at(PromoteStep::after_renames)) return;
  if (aside && !keep_aside) {
    const std::string name = aside->filename().string();
    const auto record = std::find_if(note.moved.begin(), note.moved.end(),
                                     [&](const MovedAside& moved) { return moved.name == name; });
    try {
      const auto stop = [this] { return stopped_at(PromoteStep::while_removing_earlier); };
      const std::optional<Leftover> why =
          record == note.moved.end() ? Leftover::gone : settle_record(destination_path, *record, stop);
      if (!why) return;
      if (*why != Leftover::taken && *why != Leftover::gone) note.left.push_back({*why, name});
      forget_moved(note.moved, name);
    } catch (const fs::filesystem_error& failure) {
      log_not_removed(*aside, failure);  // the next run's start takes what is left
    }
    if (stopped_at(PromoteStep::after_removing_earlier)) return;
  }
  std::string message;
  for (const std::string& name : note.kept) {
    const fs::path kept_path = destination_path.parent_path() / name;
    log_kept(destination_path, kept_path);
    say(message, kept_message(destination_path, kept_path));
  }
  std::vector<std::string> told;
  say_left(message, told, note.left, destination_path);
  std::fprintf(stderr, "[install] complete: %s GB fetched\n",
               gigabytes(static_cast<double>(fetched_bytes.load()), 2).c_str());
  finish(true, std::move(message));
  // Said: only what could not be removed stays recorded.
  note.kept.clear();
  note.left.clear();
  write_note(destination_path, note);
}

}  // namespace quorin::app
