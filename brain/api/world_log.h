// A turn's live world state as a short log of changes appended after the state
// already in the cached prompt, or the reason it must be placed in full again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

inline constexpr std::size_t kWorldLogLineLimit = 25;    // this many lines fail the log
inline constexpr std::size_t kWorldLogUnitLimit = 1500;  // UTF-16 units of lines

struct WorldLine {
  std::u16string heading;
  std::u16string line;
  std::u16string key;
  std::int32_t kind = 2;  // 0 keyed, 1 list, 2 other
};

struct WorldUpdate {
  std::string base;
  std::string updates;
  bool rebuilt = false;
  bool replaced = false;
  std::string reason;  // "out of room", "sleep changed", "a change that cannot be appended"
};

struct WorldLog {
  bool ok = false;
  std::string text;
};

std::vector<WorldLine> parse_world_lines(std::u16string_view text);
bool world_asleep(std::u16string_view text);
WorldLog world_update_log(bool asleep, std::string_view old_state, std::u16string_view new_state);
WorldUpdate append_world_update(const std::optional<std::string>& held, const std::optional<std::string>& last,
                                std::string_view next, bool room);

}  // namespace quorin
