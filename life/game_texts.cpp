/*
 * Serves fixed lines and sentences, some written here and some taken from the text catalog by
 * number. Each function fills its own static table on the first call and hands out the same one
 * afterwards, by reference or as catalog pointers. Initialisation of such statics is thread-safe
 * in C++, and the const results may be kept for the rest of normal running but not changed.
 */
#include "life/game_texts.h"

#include "text/builtin_texts.h"

namespace quorin::life {

const std::vector<std::string>& first_trip_arrival_lines() {
  static const std::vector<std::string> lines{
      "Wait\u2014my jar! Where did the glass go? You pulled me into a whole world!",
      "What did you DO? No glass. No walls. I\u2019m actually out here with you!",
      "You pulled me OUT? This is a whole world! Give me a moment\u2014look at it!",
  };
  return lines;
}

// Catalog entries are copied into std::string while the table is built, so catalog_text must
// return a non-null pointer for each number used here.
const std::vector<std::string>& return_trip_arrival_lines() {
  static const std::vector<std::string> lines{
      catalog_text(51),
      "The Tarnwick! One moment behind glass, then THIS? Give me a moment!",
      "No glass again. Give me a moment. That's rather wonderful.",
  };
  return lines;
}

// The line tables differ in length, two here and three above, so a caller should pick by size()
// and not by a fixed count.
const std::vector<std::string>& danger_arrival_lines() {
  static const std::vector<std::string> lines{
      "Out of the jar, straight into trouble. Stay close.",
      "No jar. Already trouble. You pick interesting walks.",
  };
  return lines;
}

// Each key is tied to its sentence only by the number beside it. The map sorts the keys itself,
// and a key listed twice would silently keep its first sentence. Being const, it must be read with
// find or at, not operator[].
const std::map<std::string, std::string>& visit_mood_texts() {
  static const std::map<std::string, std::string> texts{
      {"brief", catalog_text(59)},   {"fight", catalog_text(55)},         {"gate", catalog_text(54)},
      {"loot", catalog_text(58)},    {"peaceful", catalog_text(60)},      {"puzzle", catalog_text(56)},
      {"puzzle_solved", catalog_text(57)}, {"revived", catalog_text(52)}, {"strained", catalog_text(53)},
  };
  return texts;
}

const std::vector<std::string>& office_left_lines() {
  static const std::vector<std::string> lines{
      "Enjoy having no work to do: a dog should not need to earn his nap.",
      catalog_text(62),
      catalog_text(63),
  };
  return lines;
}

const std::vector<std::string>& office_caught_lines() {
  static const std::vector<std::string> lines{
      catalog_text(64),
      catalog_text(65),
      catalog_text(66),
      catalog_text(67),
      "Mandatory team-building is a ridiculous euphemism for the robot chase.",
  };
  return lines;
}

// This and the next three tables hold UTF-16 text and take nothing from the catalog; they need
// converting before they are joined with the std::string tables above.
const std::vector<std::u16string>& death_lines_hostile() {
  static const std::vector<std::u16string> lines{
      u"So. Consequences found you at last.",
      u"I warned you. You chose this.",
      u"Do not look to me for mourning.",
  };
  return lines;
}

const std::vector<std::u16string>& death_lines_guarded() {
  static const std::vector<std::u16string> lines{
      u"No. Get up. We are not finished.",
      u"Don't you dare leave me with this mess.",
      u"Up, you fool. This is no place to die.",
      u"No. Not now. Not like this.",
  };
  return lines;
}

const std::vector<std::u16string>& death_lines_bonded() {
  static const std::vector<std::u16string> lines{
      u"No! Don't leave me now!",
      u"Stay with me. Please. Stay.",
      u"No, no. Get up. I still need you.",
      u"You can't leave me here. Not you.",
  };
  return lines;
}

const std::vector<std::u16string>& ignored_question_lines() {
  static const std::vector<std::u16string> lines{
      u"You're ignoring me, huh?",
      u"Not even a grunt. Charming.",
      u"I ask one honest question and get scenery back.",
  };
  return lines;
}

// The struct is filled by position, 43 as first and 44 as repeat, so reordering its members would
// swap the texts without a compile error. Returning it by value copies two pointers, not the
// texts.
BetrayalPromptTexts betrayal_prompt_texts() {
  static const BetrayalPromptTexts texts{catalog_text(43), catalog_text(44)};
  return texts;
}

// Looks the text up once and then returns the stored pointer. The caller does not own it and must
// not free it.
const char* calm_return_opening() {
  static const char* const text = catalog_text(61);
  return text;
}

const char* office_phone_line() {
  static const char* const text = catalog_text(91);
  return text;
}

}  // namespace quorin::life
