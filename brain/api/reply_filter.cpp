/*
 * Turns the growing raw text of a reply into speech that can be released piece by piece, plus a
 * plan captured from its action section. filter_stream runs one pass over the whole of state.raw
 * each time: control markers go first, then the tone prefix, then the section is split off, and
 * the remaining speech runs through the removals. While text is streaming, a tail that may still
 * become something removable is held back. The state carries the raw text, the tone and the count
 * of units already released between passes, and the final pass captures the steps and wants.
 */
#include "brain/api/reply_filter.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "brain/api/stream_texts.h"
#include "text/act_grammar.h"
#include "text/reply_repairs.h"
#include "text/stored_rules.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

// Serves both as the set of one-letter action codes and as the letters that may open an inline
// tag, so a change here affects plans and spoken text alike.
constexpr std::u16string_view kPlanLetters = u"NCLMFPDERISTAYZKBGWQXHVU";
constexpr std::u16string_view kBareLetters = u"NCSTAKBGW";  // letters that need no target
constexpr std::u16string_view kWantPrefix = u"WANT:";
constexpr std::u16string_view kSuccessMarker = u"T_SUCCESS_D__Quorin_";
constexpr std::u16string_view kSitsMarker = u"Almost sits_ugly_good.";
constexpr std::u16string_view kInterrupted = u"(interrupted)";
// Narrow copies of the two markers above for remove_marker_word. They must stay equal to the
// UTF-16 ones, which hold_back_point uses to hold a marker that is still arriving.
constexpr char kSuccessMarkerAscii[] = "T_SUCCESS_D__Quorin_";
constexpr char kSitsMarkerAscii[] = "Almost sits_ugly_good.";

bool is_blank(char16_t unit) { return unit == u' ' || unit == u'\t'; }
bool is_ascii_letter(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z'); }
bool is_word_unit(char16_t unit) { return is_ascii_letter(unit) || (unit >= u'0' && unit <= u'9') || unit == u'_'; }
char16_t ascii_lower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; }

std::u16string ascii_lowercase(std::u16string_view text) {
  std::u16string out(text);
  for (auto& unit : out) unit = ascii_lower(unit);
  return out;
}

bool equal_ascii_caseless(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

const TextRule& stream_rule(std::size_t n) { return stream_rules().at(n); }

// Stream text 20: one line per letter, "<letter><sep><alias>[|<alias>]".
struct AliasEntry {
  char16_t letter;
  std::u16string alias;
};

// Built on first use and then shared. A line with "one|two" after its letter and separator gives
// two entries with the same letter; lines of two units or fewer are skipped. Lookups compare with
// a lowercased code, so an alias containing ASCII capitals would not match.
const std::vector<AliasEntry>& alias_table() {
  static const std::vector<AliasEntry> table = [] {
    std::vector<AliasEntry> entries;
    const std::u16string text = stream_text(20);
    std::size_t begin = 0;
    while (begin <= text.size()) {
      std::size_t end = text.find(u'\n', begin);
      if (end == std::u16string::npos) end = text.size();
      const std::u16string_view line(text.data() + begin, end - begin);
      if (line.size() > 2) {
        const std::u16string_view aliases = line.substr(2);
        const std::size_t bar = aliases.find(u'|');
        entries.push_back({line[0], std::u16string(aliases.substr(0, bar))});
        if (bar != std::u16string_view::npos) entries.push_back({line[0], std::u16string(aliases.substr(bar + 1))});
      }
      begin = end + 1;
    }
    return entries;
  }();
  return table;
}

// Returns trimmed, non-empty lines as views into the section, so the text behind it must stay
// unchanged while they are in use.
std::vector<std::u16string_view> section_lines(std::u16string_view section) {
  std::vector<std::u16string_view> lines;
  std::size_t begin = 0;
  while (begin <= section.size()) {
    std::size_t end = section.find(u'\n', begin);
    if (end == std::u16string_view::npos) end = section.size();
    const auto line = trim_utf16(section.substr(begin, end - begin));
    if (!line.empty()) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

bool is_want_line(std::u16string_view line) {
  if (line.size() >= kWantPrefix.size()) return line.substr(0, kWantPrefix.size()) == kWantPrefix;
  // A line shorter than the prefix still counts when the prefix begins with it, so a cut-off
  // "WANT" is judged as a want line and not as an action.
  return kWantPrefix.substr(0, line.size()) == line;
}

std::u16string_view group(const TextMatch& match, std::u16string_view subject, std::size_t n) {
  if (!match.has(n)) return {};
  return subject.substr(match.start(n), match.end(n) - match.start(n));
}

// Accepts one plan letter, or a word of 2 to 16 lowercase ASCII letters. A known alias has already
// become its letter by the time this runs.
bool valid_code(std::u16string_view code) {
  if (code.size() == 1) return kPlanLetters.find(code[0]) != std::u16string_view::npos;
  if (code.size() < 2 || code.size() > 16) return false;
  for (char16_t unit : code) {
    if (unit < u'a' || unit > u'z') return false;
  }
  return true;
}

bool bare_letter(std::u16string_view code) {
  return code.size() == 1 && kBareLetters.find(code[0]) != std::u16string_view::npos;
}

// Reads one action line into a step; false when the line is invalid.
bool read_action_line(std::u16string_view line, JarStep& step) {
  const TextMatch match = stream_rule(17).match(line, 0);
  if (!match.matched) return false;
  std::u16string code(group(match, line, 1));
  const std::u16string lowered = ascii_lowercase(code);
  for (const auto& entry : alias_table()) {
    if (entry.alias == lowered) {
      code.assign(1, entry.letter);
      break;
    }
  }
  if (!valid_code(code)) return false;
  const std::u16string_view target = group(match, line, 2);
  step.code = code;
  step.target.reset();
  if (target.empty()) return bare_letter(code);
  // A missing target, or one containing a colon, is accepted only for a bare letter, and the step
  // then has no target. N and "-" also leave the target unset, while any other code keeps the
  // target as written.
  if (target.find(u':') != std::u16string_view::npos) return bare_letter(code);
  if (code == u"N" || target == u"-") return true;
  step.target = std::u16string(target);
  return true;
}

bool read_want_line(std::u16string_view line, JarWant& want) {
  const TextMatch match = stream_rule(18).match(line, 0);
  if (!match.matched) return false;
  want.code = std::u16string(group(match, line, 1));
  want.target = std::u16string(group(match, line, 2));
  want.purpose = std::u16string(group(match, line, 3));
  return valid_want(want.code, want.target);
}

// Fills state.captured only when the section has one to three action lines and all of them are
// valid; otherwise it sets act_malformed and captures nothing. Bad want lines do not undo a good
// plan: they set wants_malformed and no want is stored.
void capture_section(ReplyFilterState& state, std::size_t start) {
  const auto section = trim_utf16(std::u16string_view(state.raw).substr(start));
  auto lines = section_lines(section);
  while (!lines.empty() && stream_rule(16).match(lines.back(), 0).matched) lines.pop_back();
  if (lines.empty()) {
    state.act_malformed = true;
    return;
  }
  std::vector<JarStep> steps;
  std::size_t action_lines = 0;
  bool actions_valid = true;
  std::size_t want_lines = 0;
  bool wants_valid = true;
  std::optional<JarWant> first_want;
  for (const auto line : lines) {
    if (is_want_line(line)) {
      ++want_lines;
      JarWant want;
      if (!read_want_line(line, want)) {
        wants_valid = false;
      } else if (!first_want) {
        first_want = std::move(want);
      }
      continue;
    }
    ++action_lines;
    JarStep step;
    if (!read_action_line(line, step)) {
      // Lines after the third are still read and counted, so a fourth action rejects the whole
      // section instead of being cut off silently.
      actions_valid = false;
    } else if (action_lines <= 3) {
      steps.push_back(std::move(step));
    }
  }
  if (action_lines < 1 || action_lines > 3 || !actions_valid) {
    state.act_malformed = true;
    return;
  }
  ReplyCapture capture;
  capture.steps = std::move(steps);
  // The kept lines, want lines included, are joined again with single line breaks. They are views
  // into state.raw, which must not change before this point.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) capture.act_lines.push_back(u'\n');
    capture.act_lines.append(lines[i]);
  }
  capture.act_offset = start;
  state.captured = std::move(capture);
  // Two want lines are malformed even when both are valid, so at most one want is stored per
  // section.
  if (want_lines <= 1 && wants_valid) {
    if (first_want) state.wants.push_back(std::move(*first_want));
  } else {
    state.wants_malformed = true;
  }
}

// Drops inline tags such as "<M:t3>" or "<M:t3" (the ">" is optional). A tag
// whose run reaches the end of a streaming candidate may still grow, so the
// text ends there; at the end of a complete one it is whole and dropped. Only
// a tag cut off before its ":" stays as text in a complete candidate.
std::u16string drop_inline_tags(std::u16string_view text, bool complete) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] != u'<') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && is_blank(text[j])) ++j;
    bool cut = j >= n;
    bool tag = false;
    std::size_t resume = i;
    if (!cut && kPlanLetters.find(text[j]) != std::u16string_view::npos) {
      ++j;
      while (j < n && is_blank(text[j])) ++j;
      if (j >= n) {
        cut = true;
      } else if (text[j] == u':') {
        ++j;
        while (j < n && is_blank(text[j])) ++j;
        while (j < n && (text[j] == u'-' || is_word_unit(text[j]))) ++j;
        std::size_t k = j;
        while (k < n && is_blank(text[k])) ++k;
        if (k >= n && !complete) {
          // The target may still grow in the next piece: "<M:t" could become "<M:t3>". In a
          // complete text the same tail is a whole tag and is dropped.
          cut = true;
        } else {
          tag = true;
          // Blanks before a ">" go with the tag, but without a ">" they stay: "<M:t3 hi" leaves "
          // hi", so the words around the tag are not joined.
          resume = k < n && text[k] == u'>' ? k + 1 : j;
        }
      }
    }
    if (cut) {
      if (!complete) return out;
      out.append(text.substr(i));
      return out;
    }
    if (tag) {
      i = resume;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Where the end of the text may still grow into a marker or a heading.
std::size_t hold_back_point(std::u16string_view text) {
  static constexpr std::array<std::u16string_view, 8> headings = {
      u"command_queuing", u"command_queueing", u"command\\_queuing", u"command\\_queueing",
      u"command queuing", u"command queueing", u"command-queuing", u"command-queueing"};
  const std::size_t n = text.size();
  // The longest text looked for is 22 units, so a window of 22 covers each tail that can still
  // grow into one. The scan runs forward and returns the earliest such start. For "Well Al" it
  // returns 5, holding "Al" because "Almost" may follow.
  const std::size_t first = n > 22 ? n - 22 : 0;
  for (std::size_t p = first; p < n; ++p) {
    const auto tail = text.substr(p);
    const bool boundary = p == 0 || !is_word_unit(text[p - 1]);
    const auto proper_prefix = [&](std::u16string_view marker) {
      return tail.size() < marker.size() && equal_ascii_caseless(tail, marker.substr(0, tail.size()));
    };
    if (proper_prefix(kInterrupted)) return p;
    // The interruption mark may begin anywhere, even straight after a letter, but the markers and
    // headings must start at a word boundary.
    if (!boundary) continue;
    if (proper_prefix(kSuccessMarker) || proper_prefix(kSitsMarker)) return p;
    for (const auto heading : headings) {
      // Unlike the markers, a heading is held even when it is fully there, because this test also
      // accepts equal length.
      if (tail.size() <= heading.size() && equal_ascii_caseless(tail, heading.substr(0, tail.size()))) return p;
    }
  }
  return n;
}

std::size_t find_caseless(std::u16string_view text, std::u16string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::u16string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (equal_ascii_caseless(text.substr(i, needle.size()), needle)) return i;
  }
  return std::u16string_view::npos;
}

std::u16string remove_interruption_marks(const std::u16string& text) {
  if (find_caseless(text, kInterrupted, 0) == std::u16string_view::npos) return text;
  std::u16string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = find_caseless(text, kInterrupted, from);
    if (at == std::u16string_view::npos) break;
    out.append(text, from, at - from);
    while (!out.empty() && is_blank(out.back())) out.pop_back();
    while (!out.empty() && out.back() == u'.') out.pop_back();
    while (!out.empty() && is_blank(out.back())) out.pop_back();
    from = at + kInterrupted.size();
  }
  out.append(text, from, std::u16string::npos);
  return out;
}

// The model's control-token texts: "<|name>", "<name|>", "<|name|>" and the
// bare names below, and after a turn-opening marker its role line.
constexpr std::array<std::u16string_view, 9> kBareControls = {
    u"bos", u"eos", u"pad", u"unk", u"mask", u"start_of_turn", u"end_of_turn", u"start_of_image", u"end_of_image"};
constexpr std::array<std::u16string_view, 3> kRoleLines = {u"user\n", u"model\n", u"system\n"};
constexpr std::size_t kMaxControlName = 32;

bool is_name_unit(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9') || unit == u'_'; }

bool bare_control(std::u16string_view name) {
  if (name.starts_with(u"unused") && name.size() > 6) {
    return name.substr(6).find_first_not_of(u"0123456789") == std::u16string_view::npos;
  }
  return std::find(kBareControls.begin(), kBareControls.end(), name) != kBareControls.end();
}

// True while the name may still grow into a bare control name. An empty name passes too, so a lone
// "<" at the end of a streaming text is held.
bool bare_control_start(std::u16string_view name) {
  if (std::u16string_view(u"unused").starts_with(name) || name.starts_with(u"unused")) return true;
  return std::any_of(kBareControls.begin(), kBareControls.end(),
                     [&](std::u16string_view control) { return control.starts_with(name); });
}

struct ControlMarker {
  std::size_t length = 0;  // 0: no marker here
  bool forming = false;    // the text ends where a marker may still be forming
};

// The marker at `at` (a "<"). While streaming, a text that ends inside what
// may still become a marker (or its role line) is reported as forming.
ControlMarker control_marker_at(std::u16string_view text, std::size_t at, bool final) {
  const std::size_t n = text.size();
  std::size_t j = at + 1;
  const bool open_bar = j < n && text[j] == u'|';
  if (open_bar) ++j;
  const std::size_t name_start = j;
  while (j < n && is_name_unit(text[j]) && j - name_start < kMaxControlName) ++j;
  const std::u16string_view name = text.substr(name_start, j - name_start);
  if (j == n) return {0, !final && (open_bar || bare_control_start(name))};
  if (name.empty() || !(name[0] >= u'a' && name[0] <= u'z')) return {};
  const bool close_bar = text[j] == u'|';
  if (close_bar) ++j;
  const bool control = open_bar || close_bar || bare_control(name);
  if (j == n) return {0, !final && control};
  if (text[j] != u'>' || !control) return {};
  ++j;
  // The role line is removed with its marker, or the role name would be spoken.
  // "<start_of_turn>user\nHi" loses 15 + 5 = 20 units and leaves "Hi". While streaming,
  // "<start_of_turn>us" is held until the role is settled; in the final pass only the marker goes
  // and "us" stays.
  if ((open_bar && !close_bar && name == u"turn") || name == u"start_of_turn") {
    const std::u16string_view rest = text.substr(j);
    for (const std::u16string_view role : kRoleLines) {
      if (rest.starts_with(role)) return {j + role.size() - at, false};
      if (!final && role.starts_with(rest)) return {0, true};
    }
  }
  return {j - at, false};
}

// Removes every complete control marker from the raw text; returns where a
// marker still forming at its end begins (the size when none).
std::size_t remove_control_markers(std::u16string& raw, bool final) {
  if (raw.find(u'<') == std::u16string::npos) return raw.size();
  std::u16string out;
  out.reserve(raw.size());
  std::size_t forming = std::u16string::npos;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != u'<') {
      out.push_back(raw[i++]);
      continue;
    }
    const ControlMarker marker = control_marker_at(raw, i, final);
    if (marker.forming) {
      // The offset is measured in the rewritten text, which replaces raw below, so callers can use
      // it directly on raw.
      forming = out.size();
      out.append(raw, i, std::u16string::npos);
      break;
    }
    if (marker.length == 0) {
      out.push_back(raw[i++]);
    } else {
      i += marker.length;
    }
  }
  raw = std::move(out);
  return forming == std::u16string::npos ? raw.size() : forming;
}

void cut_at_rule(std::u16string& text, std::size_t rule) {
  const TextMatch match = stream_rule(rule).match(text, 0);
  if (match.matched) text.resize(match.start());
}

FilterOutput run_pass(ReplyFilterState& state, bool final) {
  FilterOutput output;
  // Control-token text never reaches speech; one still forming waits for the
  // next piece, and at the end it is only text.
  std::size_t forming = remove_control_markers(state.raw, final);
  // So far there is nothing but blanks before a marker that is still forming, so the tone cannot
  // be decided yet.
  if (!state.tone_done && trim_utf16(std::u16string_view(state.raw).substr(0, forming)).empty() &&
      forming < state.raw.size()) {
    return output;
  }
  if (!state.tone_done) {
    std::u16string_view v = trim_speech_start(state.raw, final);
    std::uint32_t tone = 0;
    const TextMatch marker = stream_rule(14).match(v, 0);
    if (marker.matched) {
      const auto digit = group(marker, v, 1);
      // The circled digit one is U+2460, so subtracting 0x245F gives 1 for it, 2 for the next and
      // so on. Any other match leaves the tone at 0.
      if (digit.size() == 1 && is_tone_digit(digit[0])) tone = static_cast<std::uint32_t>(digit[0] - 0x245F);
      v = trim_speech_start(v.substr(marker.end()), final);
    } else {
      const TonePrefix prefix = parse_emotion(v, final);
      if (prefix.need_more) return output;
      tone = static_cast<std::uint32_t>(prefix.tone);
      v = v.substr(prefix.length < v.size() ? prefix.length : v.size());
    }
    // Returning here or below stores no tone and leaves the prefix in raw, so the next pass reads
    // the tone again from the start with more text.
    if (!final && speech_incomplete(v)) return output;
    if (trim_utf16(v).empty()) return output;
    state.tone = tone;
    // v points into state.raw, so its text is copied before raw is replaced. The earlier forming
    // offset counted the prefix just removed and is therefore worked out again.
    state.raw = std::u16string(v);
    state.tone_done = true;
    forming = remove_control_markers(state.raw, final);
  }

  const TextMatch section = stream_rule(15).match(state.raw, 0);
  const bool has_section = section.matched;
  const std::size_t start = has_section ? section.start() : state.raw.size();
  // The section is read only in the final pass, when its last line can no longer grow, and only if
  // no plan has been captured yet.
  if (final && has_section && !state.captured) capture_section(state, start);
  output.captured = state.captured.has_value();

  std::u16string_view candidate(state.raw);
  if (has_section) {
    candidate = candidate.substr(0, start);
  } else if (!final) {
    const std::size_t line_break = candidate.rfind(u'\n');
    const std::size_t last_line = line_break == std::u16string_view::npos ? 0 : line_break + 1;
    // The last line may be the beginning of a section, so it is held together with the line break
    // before it until more text decides.
    if (stream_rule(19).match(candidate.substr(last_line), 0).matched) {
      candidate = candidate.substr(0, line_break == std::u16string_view::npos ? 0 : line_break);
    }
  }
  // Once a section has begun, the speech before it cannot grow, so nothing more needs to be held
  // back even though the stream goes on.
  const bool complete = final || has_section;
  if (!final && candidate.size() > forming) candidate = candidate.substr(0, forming);

  std::u16string text = drop_inline_tags(candidate, complete);
  text = repair_censored_word(text, complete);
  text = filter_speech_spans(text);
  std::erase_if(text, [](char16_t unit) { return unit >= 0x2460 && unit <= 0x2473; });
  // Must come before the removals below: they act on whole markers, so a half-arrived one would
  // otherwise be released as speech.
  if (!complete) text.resize(hold_back_point(text));
  text = remove_marker_word(text.data(), text.size(), kSuccessMarkerAscii, sizeof kSuccessMarkerAscii - 1);
  text = remove_marker_word(text.data(), text.size(), kSitsMarkerAscii, sizeof kSitsMarkerAscii - 1);
  text = remove_command_queuing(text);
  text = remove_interruption_marks(text);
  // While streaming, text from the match onwards waits for a later pass; a complete text skips
  // both cuts and goes through the two strips alone.
  if (!complete) cut_at_rule(text, 8);
  text = strip_stream_rule(7, text.data(), text.size());
  if (!complete) cut_at_rule(text, 6);
  text = strip_stream_rule(5, text.data(), text.size());

  state.filtered = std::move(text);
  // The filtered text is rebuilt in each pass, and only what lies beyond the released count is
  // sent: with 10 released and 14 filtered, the last 4 units go out. Released text cannot be taken
  // back, so the steps above must not change units that were already sent; a shorter result sends
  // nothing.
  if (state.filtered.size() > state.released) {
    output.released = state.filtered.substr(static_cast<std::size_t>(state.released));
    state.released = state.filtered.size();
  }
  return output;
}

}  // namespace

// Checks that a one-letter want code fits its target. "-" means no target, t_range includes both
// ends, and a picture is "i" followed by at least one digit, such as "i12". F therefore takes "t0"
// or "t1" but not "-". Plan letters absent from the switch, such as N, C and T, cannot be wanted.
bool valid_want(std::u16string_view code, std::u16string_view target) {
  if (code.size() != 1) return false;
  const auto t_range = [&](char16_t low, char16_t high) {
    return target.size() == 2 && target[0] == u't' && target[1] >= low && target[1] <= high;
  };
  const auto picture = [&] {
    if (target.size() < 2 || target[0] != u'i') return false;
    for (std::size_t i = 1; i < target.size(); ++i) {
      if (target[i] < u'0' || target[i] > u'9') return false;
    }
    return true;
  };
  const bool none = target == u"-";
  switch (code[0]) {
    case u'A': case u'B': case u'D': case u'G': case u'K': case u'S': case u'V': case u'W':
      return none;
    case u'H': return none || target == u"t5";
    case u'Y': return none || target == u"t4";
    case u'Z': return target == u"t4";
    case u'X': return target == u"t6";
    case u'E': return target == u"t2";
    case u'R': return target == u"t3";
    case u'U': return target == u"t5";
    case u'F': case u'P': return t_range(u'0', u'1');
    case u'Q': return t_range(u'0', u'6');
    case u'I': case u'L': case u'M': return t_range(u'0', u'6') || picture();
    default: return false;
  }
}

void reset_filter(ReplyFilterState& state) {
  // The limit is the one setting that survives a reset; the tone, the released count and any
  // captured plan return to their defaults.
  const std::uint64_t limit = state.raw_limit;
  state = ReplyFilterState{};
  state.raw_limit = limit;
}

FilterOutput filter_stream(ReplyFilterState& state, bool final) {
  try {
    return run_pass(state, final);
  } catch (...) {
    // A pass that throws may leave the state half updated, so it is marked as finished and its
    // plan and wants are dropped before the caller sees the exception.
    state.final_done = true;
    state.captured.reset();
    state.wants.clear();
    throw;
  }
}

}  // namespace quorin
