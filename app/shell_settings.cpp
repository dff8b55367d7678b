/*
 * Holds the settings file in memory as a list of lines. The constructor parses it once, the
 * getters search that list, and a setter replaces or adds one line and then writes the whole list
 * back through save(). Because the raw text of each line is kept beside its parsed group and key,
 * comments and unreadable lines survive the rewrite. Setters change memory even when the file may
 * not be written, so the running program still sees its own changes.
 */
#include "app/shell_settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "app/shell_paths.h"
#include "platform/state_file.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGroup = "defaults";
constexpr std::string_view kFrames = "frames";
// The temporary names of writes cut short: ours, and the six-letter ones of the key-file
// library that earlier versions wrote through.
constexpr std::string_view kTemporarySuffix = "tmp";
constexpr std::size_t kLibraryTemporaryLetters = 6;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_left(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Rejects the characters that would change how a written line is read back: brackets, the equals
// sign and control characters, among them the newline. Groups and keys from the file pass through
// it, and so do frame names before they are stored.
bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c == '[' || c == ']' || c == '=' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

bool alphanumeric(std::string_view text) {
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void remove_stale_temporaries(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".";
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const bool ours = rest == kTemporarySuffix;
    const bool library = rest.size() == kLibraryTemporaryLetters && alphanumeric(rest);
    std::error_code status_error;
    if ((ours || library) && entry.symlink_status(status_error).type() == fs::file_type::regular) {
      fs::remove(entry.path(), status_error);
    }
  }
}

// std::to_chars writes the shortest text that reads back as the same double and ignores the
// locale, so the decimal point is never a comma. 32 characters hold any double in this form.
std::string number_text(double value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

// {12, 40.5} becomes "12;40.5;". The closing semicolon is harmless to numbers(), whose loop ends
// once nothing is left after it.
std::string number_list(std::initializer_list<double> values) {
  std::string text;
  for (const double value : values) text += number_text(value) + ";";
  return text;
}

}  // namespace

std::string default_render_quality(int profile) { return profile == 1 ? "medium" : "low"; }

bool is_quality_value(const std::string& text) {
  return text == "low" || text == "medium" || text == "high";
}

std::filesystem::path settings_file() {
  return xdg_folder("XDG_CONFIG_HOME", ".config") / kAppFolder / "settings.ini";
}

ShellSettings::ShellSettings(std::filesystem::path file, int profile, Log log)
    : file_(std::move(file)), profile_(profile) {
  if (!log) log = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  remove_stale_temporaries(file_);
  std::string text;
  try {
    text = platform::read_regular_file(file_);
  } catch (const platform::UnreadableStateFile& refused) {
    platform::report_kept_file(file_, refused.what(), log);
    // From here save() returns at once, so the refused path is never written over.
    writable_ = false;
    return;
  }
  std::string group;
  std::size_t unreadable = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    Line line;
    line.text = text.substr(at, end - at);
    // Steps past the newline. For a last line without one this lands beyond the end of the text,
    // which ends the loop.
    at = end + 1;
    // Trimming applies to this view alone; line.text keeps its blanks. A trailing carriage return
    // counts as blank, so files with CRLF line ends parse too.
    const std::string_view content = trim_right(trim_left(line.text));
    if (content.empty() || content.front() == '#') {
      // blank or a comment
    } else if (content.front() == '[' && content.back() == ']' && plain_name(content.substr(1, content.size() - 2))) {
      group = std::string(content.substr(1, content.size() - 2));
      line.header = true;
    } else if (const std::size_t equals = content.find('='); equals != std::string_view::npos && !group.empty() &&
                                                              plain_name(trim_right(content.substr(0, equals)))) {
      line.key = std::string(trim_right(content.substr(0, equals)));
    } else {
      // Entries before the first header land here as well, and so does "[]". The current group is
      // left as it was, so the keys that follow still belong to the last good header.
      ++unreadable;
    }
    line.group = group;
    lines_.push_back(std::move(line));
  }
  if (unreadable > 0) {
    log("Native preview: " + std::to_string(unreadable) + (unreadable == 1 ? " line of " : " lines of ") +
        file_.string() + " could not be read; the other settings hold and the file keeps those lines as they are\n");
  }
}

std::optional<std::string> ShellSettings::value(std::string_view group, std::string_view key) const {
  // Searching from the end lets the last duplicate win: "quality=low" followed by "quality=high"
  // in one group reads as high. set_value searches the same way and so replaces the entry that is
  // in force.
  for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
    if (line->key.empty() || line->group != group || line->key != key) continue;
    const std::string_view content = trim_left(line->text);
    // The first equals sign is the separator; later ones belong to the value.
    return std::string(trim_right(trim_left(content.substr(content.find('=') + 1))));
  }
  return std::nullopt;
}

std::optional<std::vector<double>> ShellSettings::numbers(std::string_view group, std::string_view key) const {
  const std::optional<std::string> text = value(group, key);
  if (!text) return std::nullopt;
  std::vector<double> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t cut = rest.find(';');
    const std::string_view item = trim_right(trim_left(rest.substr(0, cut)));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    double number = 0;
    const auto [end, failed] = std::from_chars(item.data(), item.data() + item.size(), number);
    // One bad item discards the whole list: "1;;2" and "12px;3" both give nothing. An empty value
    // gives an empty list instead. Infinity and NaN do parse, which is why the callers test for
    // finite numbers.
    if (item.empty() || failed != std::errc() || end != item.data() + item.size()) return std::nullopt;
    out.push_back(number);
  }
  return out;
}

bool ShellSettings::flag(const char* key, bool absent) const {
  const std::optional<std::string> text = value(kGroup, key);
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  // Text that is neither form of true or false counts as if the key were absent.
  return absent;
}

void ShellSettings::set_flag(const char* key, bool value) {
  set_value(kGroup, key, value ? "true" : "false");
}

std::optional<std::string> ShellSettings::stored_quality() const {
  std::optional<std::string> text = value(kGroup, "quality");
  // The value reaches a script inside quotes: only the known words may go there.
  if (!text || !is_quality_value(*text)) return std::nullopt;
  return text;
}

std::string ShellSettings::quality() const {
  return stored_quality().value_or(default_render_quality(profile_));
}

void ShellSettings::set_quality(const std::string& value) {
  if (!is_quality_value(value)) return;
  set_value(kGroup, "quality", value);
}

std::optional<std::pair<double, double>> ShellSettings::window_origin() const {
  const std::optional<std::vector<double>> values = numbers(kGroup, "jarWindowOrigin");
  if (!values || values->size() != 2 || !std::isfinite((*values)[0]) || !std::isfinite((*values)[1]))
    return std::nullopt;
  return std::make_pair((*values)[0], (*values)[1]);
}

void ShellSettings::set_window_origin(double x, double y) {
  set_value(kGroup, "jarWindowOrigin", number_list({x, y}));
}

std::optional<Frame> ShellSettings::saved_frame(const std::string& name) const {
  const std::optional<std::vector<double>> values = numbers(kFrames, name);
  if (!values || values->size() != 4) return std::nullopt;
  const std::vector<double>& v = *values;
  // A frame without a positive width and height is dropped like a missing one.
  if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]) || !std::isfinite(v[3]) || !(v[2] > 0) ||
      !(v[3] > 0))
    return std::nullopt;
  return Frame{v[0], v[1], v[2], v[3]};
}

void ShellSettings::set_saved_frame(const std::string& name, const Frame& frame) {
  if (!plain_name(name)) return;
  set_value(kFrames, name, number_list({frame.x, frame.y, frame.width, frame.height}));
}

void ShellSettings::set_value(std::string_view group, std::string_view key, const std::string& text) {
  Line entry;
  entry.text = std::string(key) + "=" + text;
  entry.group = std::string(group);
  entry.key = std::string(key);
  // The entry that holds the key's value now, else the end of its group, else a new group.
  std::optional<std::size_t> last_in_group;
  // The scan goes on after a place for insertion is known, since the key itself may stand further
  // up.
  for (std::size_t i = lines_.size(); i-- > 0;) {
    if (lines_[i].group != group) continue;
    if (lines_[i].key == key) {
      lines_[i] = std::move(entry);
      save();
      return;
    }
    // Blank lines, comments and unreadable lines at the group's end are passed over. With
    // "[defaults]", "quality=low", a blank line and "[frames]", the index is 1, so a new default
    // goes in at 2, ahead of the blank line.
    if (!last_in_group && (lines_[i].header || !lines_[i].key.empty())) last_in_group = i;
  }
  if (last_in_group) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*last_in_group + 1), std::move(entry));
  } else {
    // A blank line sets the new group apart, unless the file is empty or already ends in one.
    if (!lines_.empty() && !trim_right(lines_.back().text).empty()) lines_.push_back(Line{"", lines_.back().group});
    Line header;
    header.text = "[" + std::string(group) + "]";
    header.group = std::string(group);
    header.header = true;
    lines_.push_back(std::move(header));
    lines_.push_back(std::move(entry));
  }
  save();
}

void ShellSettings::save() const {
  if (!writable_) return;
  std::string text;
  for (const Line& line : lines_) text += line.text + "\n";
  try {
    platform::write_file_durably(file_, text);
  } catch (const std::exception&) {
    // The settings stay as they are in memory; the next change tries again.
  }
}

}  // namespace quorin::app
