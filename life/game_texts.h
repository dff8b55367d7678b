// Fixed texts the game layer uses around the companion's trips out of the jar:
// memory tags, arrival lines, mood sentences, office return lines, death lines,
// ignored-question lines and a few catalog texts read through fixed pointers.
// Each table is built once on first use (loading the text catalog) and never
// changed; the pointers point into the catalog, which lives until exit.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::life {

// Memory tags; a world memory is filed under "world:" followed by the tag.
inline constexpr std::u16string_view trip_memory_key = u"world:game:trip";
inline constexpr std::u16string_view transition_memory_tag = u"game:transition";
inline constexpr std::u16string_view departure_voice_tag = u"game:departure-voice";
inline constexpr std::u16string_view trip_memory_tag = u"game:trip";

const std::vector<std::string>& first_trip_arrival_lines();
const std::vector<std::string>& return_trip_arrival_lines();
const std::vector<std::string>& danger_arrival_lines();

// Mood key -> sentence of the trip summary, nine entries ordered by key.
const std::map<std::string, std::string>& visit_mood_texts();

const std::vector<std::string>& office_left_lines();
const std::vector<std::string>& office_caught_lines();

const std::vector<std::u16string>& death_lines_hostile();
const std::vector<std::u16string>& death_lines_guarded();
const std::vector<std::u16string>& death_lines_bonded();
const std::vector<std::u16string>& ignored_question_lines();

struct BetrayalPromptTexts {
  const char* first;   // the player has just struck the companion
  const char* repeat;  // it keeps happening
};
BetrayalPromptTexts betrayal_prompt_texts();
const char* calm_return_opening();
const char* office_phone_line();

}  // namespace quorin::life
