// Whether the companion believes Animal Control is coming: the user's warnings
// it has counted, the robots it has been told of, the level named from both,
// its prompt lines and its spoken answer to a warning. One record per office game.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

struct DangerBelief {
  std::int32_t attempt = 1;                 // the game's restart count; 1 or less is the first attempt
  std::vector<std::string> claims;          // ids of distinct warning utterances, at most two
  bool grave = false;                       // robots were reported; never cleared during a game
  std::optional<std::string> pending_tail;  // the order waiting for the answer to the robot question
};

// Whether the utterance warns of danger; with `insist`, "trust me" and the like count too.
bool is_danger_claim(std::u16string_view utterance, bool insist);

// Counts the utterance once per id when it is a warning (insisting counts after the first).
void note_danger_claim(DangerBelief& belief, std::u16string_view utterance, std::string_view id);

// Sets `grave` when the office reports a non-empty "officers" array; true only on the call that set it.
bool note_officers(DangerBelief& belief, const nlohmann::ordered_json* office);

// "grave", "convinced", "dismissive" or "skeptical".
std::string danger_level(const DangerBelief& belief);

// The attempt label and the DANGER UNDERSTANDING line, each ended by a line feed.
std::string danger_understanding(const DangerBelief& belief);

// The companion's spoken answer to a warning.
std::string danger_answer(const DangerBelief& belief);

}  // namespace quorin::game
