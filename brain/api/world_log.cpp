/*
 * Compares two snapshots of world-state text line by line and decides whether the newer one can be
 * written as lines added after the older, or has to replace it. Text is first split into records
 * that carry their heading and a kind, and the comparison works on those records, not on the raw
 * text. The last function tries the comparison against the held text or, without one, against the
 * last state, and falls back to the full new state. No state is kept between calls.
 */
#include "brain/api/world_log.h"

#include "text/text_convert.h"

namespace quorin {
namespace {

constexpr std::u16string_view kUpdatesHeader =
    u"\nUPDATES SINCE THE STATE ABOVE (each replaces what it describes; newest last)\n";

std::vector<std::u16string_view> split_lines(std::u16string_view text) {
  std::vector<std::u16string_view> lines;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(u'\n', begin);
    if (end == std::u16string_view::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// Only the part before a bracket is judged, so "RECENT (last 3)" passes as "RECENT", while "OK" is
// too short and "123" has no capital.
bool is_heading(std::u16string_view line) {
  if (line.find(u'=') != std::u16string_view::npos) return false;
  std::u16string_view part = line.substr(0, line.find(u'('));
  while (!part.empty() && part.back() == u' ') part.remove_suffix(1);
  if (part.size() < 3) return false;
  bool capital = false;
  for (char16_t unit : part) {
    const bool upper = unit >= u'A' && unit <= u'Z';
    capital = capital || upper;
    if (!(upper || unit == u' ' || unit == u'-' || (unit >= u'0' && unit <= u'9'))) return false;
  }
  return capital;
}

bool starts_with(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool same_line(const WorldLine& a, const WorldLine& b) { return a.heading == b.heading && a.line == b.line; }

}  // namespace

std::vector<WorldLine> parse_world_lines(std::u16string_view text) {
  std::vector<WorldLine> out;
  std::u16string heading;
  for (const auto line : split_lines(text)) {
    if (line.find_first_not_of(u' ') == std::u16string_view::npos) continue;
    if (is_heading(line)) {
      heading = std::u16string(line);
      continue;
    }
    WorldLine record;
    record.heading = heading;
    record.line = std::u16string(line);
    const std::size_t equals = line.find(u'=');
    // Tested before the key form, so "a=b" under a RECENT heading is a list line and never gets a
    // key.
    if (starts_with(heading, u"RECENT") || starts_with(heading, u"MEMORIES") || starts_with(heading, u"ACTION RESULTS") ||
        starts_with(line, u"- ")) {
      record.kind = 1;
    } else if (equals != std::u16string_view::npos && line[0] >= u'a' && line[0] <= u'z') {
      bool keyed = true;
      for (std::size_t i = 0; i < equals; ++i) {
        const char16_t unit = line[i];
        if (!((unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9') || unit == u'_' || unit == u' ')) {
          keyed = false;
          break;
        }
      }
      if (keyed) {
        record.kind = 0;
        record.key = std::u16string(line.substr(0, equals));
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

bool world_asleep(std::u16string_view text) {
  for (const auto line : split_lines(text)) {
    if (line == u"mood=asleep") return true;
  }
  return false;
}

WorldLog world_update_log(bool asleep, std::string_view old_state, std::u16string_view new_state) {
  const std::u16string old_text = utf8_to_utf16(old_state);
  if (world_asleep(old_text) != asleep) return {};
  const auto old_lines = parse_world_lines(old_text);
  const auto new_lines = parse_world_lines(new_state);
  // Each old line must still hold or be superseded: "mood=calm" passes if any "mood=" line is in
  // the new state. List lines may disappear, but a vanished key or a changed line of kind 2 fails
  // the log.
  for (const auto& old_line : old_lines) {
    bool fine = old_line.kind == 1;
    for (std::size_t i = 0; !fine && i < new_lines.size(); ++i) {
      fine = same_line(old_line, new_lines[i]) ||
             (old_line.kind == 0 && new_lines[i].kind == 0 && new_lines[i].key == old_line.key);
    }
    if (!fine) return {};
  }
  std::u16string lines;
  std::size_t added = 0;
  for (const auto& new_line : new_lines) {
    bool known = false;
    for (const auto& old_line : old_lines) {
      if (same_line(old_line, new_line)) {
        known = true;
        break;
      }
    }
    if (known) continue;
    // Keyed lines explain themselves; others carry their heading, as in "RECENT: - rain".
    if (new_line.kind != 0) {
      lines += new_line.heading.empty() ? std::u16string(u"NOTE") : new_line.heading;
      lines += u": ";
    }
    lines += new_line.line;
    lines += u'\n';
    ++added;
  }
  // Success with empty text means nothing new, so callers must test ok, not the text.
  if (added == 0) return {true, {}};
  // 24 lines and exactly 1500 units still pass; the header is not counted.
  if (added >= kWorldLogLineLimit || lines.size() > kWorldLogUnitLimit) return {};
  std::u16string log;
  // The header starts with its own newline, so this leaves a blank line after a non-empty state.
  if (!old_text.empty() && old_text.back() != u'\n') log += u'\n';
  log += kUpdatesHeader;
  log += lines;
  return {true, utf16_to_utf8(log)};
}

WorldUpdate append_world_update(const std::optional<std::string>& held, const std::optional<std::string>& last,
                                std::string_view next, bool room) {
  WorldUpdate out;
  const std::u16string next_text = utf8_to_utf16(next);
  const bool asleep = world_asleep(next_text);
  if (held && !held->empty()) {
    if (room) {
      // Set before the attempt and cleared on success; the second wording also covers a log over
      // the limits.
      out.reason = world_asleep(utf8_to_utf16(*held)) != asleep ? "sleep changed" : "a change that cannot be appended";
      WorldLog log = world_update_log(asleep, *held, next_text);
      if (log.ok) {
        // The held text is not returned here, so the separating newlines are cut and base stays
        // empty.
        const std::size_t first = log.text.find_first_not_of('\n');
        out.updates = first == std::string::npos ? std::string() : log.text.substr(first);
        out.reason.clear();
        return out;
      }
    } else {
      out.reason = "out of room";
    }
    out.base = std::string(next);
    out.rebuilt = true;
    out.replaced = true;
    return out;
  }
  if (last) {
    WorldLog log = world_update_log(asleep, *last, next_text);
    if (log.ok) {
      out.base = *last;
      // Leading newlines stay, since updates follow directly on the base returned with them.
      out.updates = std::move(log.text);
      return out;
    }
  }
  out.base = std::string(next);
  out.replaced = true;
  return out;
}

}  // namespace quorin
