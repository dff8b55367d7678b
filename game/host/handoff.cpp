// The shared dialogue of a visit: the jar's last turns carried into the game,
// the handoff text for the game's brain, and the words said during the trip.
#include "game/host/handoff.h"

#include <algorithm>
#include <utility>

#include "game/host/game_visit.h"
#include "life/game_texts.h"
#include "memory/cached_memory_store.h"
#include "text/json_values.h"
#include "text/text_convert.h"

namespace quorin::game {
namespace {

// When more turns exist than this, the oldest are dropped, both at construction and as new ones
// arrive.
constexpr std::size_t kSharedTurns = 8;
constexpr std::size_t kTurnUnits = 600;

// Judges by the lead byte alone: 0xC3 gives 2, 0xE2 gives 3. Callers must therefore stand on the
// first byte of a character.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// The same set that JavaScript treats as whitespace, including the no-break space and the byte
// order mark.
bool is_space_point(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

// Empty text counts as blank. Characters are decoded only as far as needed, since no whitespace
// character takes four bytes in UTF-8.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t point = 0;
    std::size_t length = 1;
    if (lead < 0x80) {
      point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else {
      return false;  // four-byte leads and stray continuation bytes
    }
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      // Each continuation byte adds six bits: E3 80 80 goes from 0x3 to 0xC0 to 0x3000, the
      // ideographic space. The loop bound stops at the end of a truncated sequence.
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_space_point(point)) return false;
    i += length;
  }
  return true;
}

std::size_t units_of(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Characters of four bytes lie above U+FFFF and need a surrogate pair in UTF-16, hence two
    // units.
    units += lead >= 0xF0 ? 2 : 1;
    i += sequence_length(lead);
  }
  return units;
}

// Cuts between characters, so the result may be one unit short: "a" followed by an emoji, cut to
// 2, leaves just "a", because the emoji would bring the count to 3.
std::string cut_to_units(std::string_view text, std::size_t n) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t add = lead >= 0xF0 ? 2 : 1;
    if (units + add > n) break;
    units += add;
    i += sequence_length(lead);
  }
  // A truncated last sequence can carry the index past the end, so it is clamped.
  return std::string(text.substr(0, std::min(i, text.size())));
}

void json_quote_utf8(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_json_value(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    json_quote_utf8(out, value.get_ref<const std::string&>());
  } else {
    out += utf16_to_utf8(json_compact_text(value));
  }
}

bool has_key(const nlohmann::ordered_json& turn, std::string_view key) {
  if (!turn.is_object()) return false;
  const auto found = turn.find("key");
  return found != turn.end() && found->is_string() && found->get_ref<const std::string&>() == key;
}

TarnwickVisit::TarnwickVisit(CachedMemoryStore& memory, Deps deps)
    : store(memory), clock(std::move(deps.clock)), random(std::move(deps.random)) {
  if (deps.turns.is_array()) {
    const std::size_t n = deps.turns.size();
    // With 11 turns the copy starts at index 3 and keeps the last eight in their order.
    for (std::size_t i = n > kSharedTurns ? n - kSharedTurns : 0; i < n; ++i) {
      shared_turns.push_back(std::move(deps.turns[i]));
    }
  }
  for (const MemoryRecord& record : store.records) {
    if (record.key == life::trip_memory_key) {
      returning = true;
      break;
    }
  }
  // Without turns handoff_text stays empty, with no heading either.
  if (shared_turns.empty()) return;
  handoff_text = "RECENT SHARED CONVERSATION (before this handoff)\n";
  // Writes one JSON object per line with only role and text, so a turn's key stays out of the
  // prompt. A turn that is not an object becomes {}. The text is built once here; later turns do
  // not change it.
  for (std::size_t i = 0; i < shared_turns.size(); ++i) {
    const ordered_json& turn = shared_turns[i];
    if (i > 0) handoff_text += '\n';
    handoff_text += '{';
    bool wrote_role = false;
    if (turn.is_object()) {
      if (const auto role = turn.find("role"); role != turn.end()) {
        handoff_text += "\"role\":";
        append_json_value(handoff_text, *role);
        wrote_role = true;
      }
      if (const auto text = turn.find("text"); text != turn.end()) {
        if (wrote_role) handoff_text += ',';
        handoff_text += "\"text\":";
        append_json_value(handoff_text, *text);
      }
    }
    handoff_text += '}';
  }
  handoff_text += '\n';
}

void TarnwickVisit::note_jar_departure_words(const std::string& role, const std::string& text,
                                             const std::string& key) {
  const bool blank = is_blank(text);
  // Speech counts for the arrival note only while the companion is away, but non-blank turns join
  // the dialogue either way.
  if (departed_at && role == "human" && !blank) human_spoke = true;
  if (!blank) {
    // A repeated key replaces the earlier turn, and the new version moves to the end. Turns
    // without a key are never matched.
    if (!key.empty()) std::erase_if(shared_turns, [&](const ordered_json& turn) { return has_key(turn, key); });
    ordered_json turn = {{"role", role}, {"text", cut_to_units(text, kTurnUnits)}};
    if (!key.empty()) turn["key"] = key;
    shared_turns.push_back(std::move(turn));
    while (shared_turns.size() > kSharedTurns) shared_turns.erase(shared_turns.begin());
  }
  // The match is exact and uses the full text, not the shortened turn. It lets arrival_note quote
  // the line as heard and lets the next departure avoid repeating it.
  if (role == "dog" && departure_words && text == *departure_words) {
    words_heard = true;
    store.remember_world(utf8_to_utf16("When leaving his jar, Quorin said: " + text),
                         life::departure_voice_tag);
  }
}

}  // namespace quorin::game
