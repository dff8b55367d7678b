/*
 * Keeps constant tables and finds their rows by a linear scan. Each table is a function-local
 * static handed out by reference, so the pointers and string views returned by the lookups stay
 * valid until static destruction at program exit. The tables refer to each other by text: a
 * routine names an action letter and an object id, and both must exist in the other tables for a
 * follow-up lookup to succeed.
 */
#include "life/jar_tables.h"

namespace quorin::life {

const std::vector<JarObject>& jar_objects() {
  // The position in the table is not the number in the id: index 0 holds t8 and index 2 holds t0.
  // Look objects up by id rather than by index.
  static const std::vector<JarObject> table{
      {"t8",
       "food / bacon slice",
       {{"smell", "A small slice of cooked bacon with a smoky, meaty scent."},
        {"taste", "The bacon is savory, fatty and crisp at the edges; a slice takes the edge off hunger."}}},
      {"t7",
       "temporary play object / ribbon",
       {{"motion",
         "A ribbon dangled by the human. Joining the game lets you follow, paw at and briefly catch its end. It is "
         "not food or a carryable toy."}}},
      {"t0",
       "chew object / bone",
       {{"touch", "A hard bone, small enough to carry in your mouth."},
        {"smell", "The bone has its own faint, lingering scent."}}},
      {"t1",
       "play object / ball",
       {{"motion", "A round ball; it rolls and bounces when pushed."},
        {"touch", "The ball fits between your jaws and can be carried or dropped."}}},
      {"t2",
       "feeding vessel / kibble bowl",
       {{"sight", "A bowl the human can refill with small pieces of kibble."},
        {"smell", "The bowl holds the smell of dry food."},
        {"taste", "The kibble is dry and crunchy; eating some relieves some hunger."}}},
      {"t3",
       "drinking vessel / water bowl",
       {{"smell", "A bowl holding water."}, {"taste", "The water is drinkable and relieves thirst."}}},
      {"t4",
       "shelter / miniature castle",
       {{"touch", "A hollow stone shelter with a small entrance and a cushioned bed inside."}}},
      {"t5",
       "living plant / tree",
       {{"smell", "A tree with bark, soil smells, and a place where scents can linger."},
        {"touch", "Its trunk is solid; its branches and leaves sit above the ground."}}},
      {"t6",
       "summoning mark / circle",
       {{"sight", "An inscribed circle with a visible glow. Its origin and powers have not been established."}}},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& jar_action_letters() {
  // The letter is often not the verb's initial, as with "R" for drink and "U" for pee, so it has
  // to be looked up rather than derived. Letters must stay unique, because a scan stops at the
  // first match.
  static const std::vector<std::pair<std::string, std::string>> table{
      {"L", "look"},    {"M", "move"},        {"F", "fetch"},     {"P", "pick up"},     {"D", "drop"},
      {"E", "eat"},     {"R", "drink"},       {"I", "investigate"}, {"S", "sit"},       {"A", "turn around"},
      {"Y", "lie down"}, {"Z", "sleep"},      {"K", "scratch"},   {"B", "bark"},        {"G", "growl"},
      {"W", "wag"},     {"Q", "paw at"},      {"X", "dig"},       {"H", "hide"},        {"V", "wander"},
      {"U", "pee"},
  };
  return table;
}

const std::vector<JarRoutine>& jar_routines() {
  // "bone" and "boneReturn" share the letter P and the object t0, so the name alone tells them
  // apart. Letter and object do not identify a routine.
  static const std::vector<JarRoutine> table{
      {"meal", "E", "t2"}, {"drink", "R", "t3"},     {"pee", "U", "t5"}, {"nap", "Y", "t4"},
      {"bone", "P", "t0"}, {"boneReturn", "P", "t0"}, {"toy", "P", "t1"},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& jar_event_kinds() {
  static const std::vector<std::pair<std::string, std::string>> table{
      {"human.returned", "the human returns"},
      {"music.started", "music begins"},
      {"touch.stroked", "the human strokes your fur"},
      {"ball.kicked", "the human kicks the ball"},
      {"bowl.filled", "the human fills your bowl"},
  };
  return table;
}

const JarObject* find_jar_object(std::string_view id) {
  for (const JarObject& object : jar_objects()) {
    if (object.id == id) return &object;
  }
  return nullptr;
}

// An object lists just the senses it has a text for: t8 with "taste" gives its text, while t8 with
// "touch" gives nothing, the same answer as for an unknown id.
std::optional<std::string_view> jar_sense_text(std::string_view id, std::string_view sense) {
  const JarObject* object = find_jar_object(id);
  if (object == nullptr) return std::nullopt;
  for (const JarSense& entry : object->senses) {
    if (entry.sense == sense) return std::string_view(entry.text);
  }
  return std::nullopt;
}

namespace {

std::optional<std::string_view> lookup(const std::vector<std::pair<std::string, std::string>>& table,
                                       std::string_view key) {
  // Binding by reference matters here: the view must point into the table's own string, as a view
  // of a loop copy would dangle after the return. The table passed in must outlive the result,
  // which both callers ensure by passing a static one.
  for (const auto& [name, text] : table) {
    if (name == key) return std::string_view(text);
  }
  return std::nullopt;
}

}  // namespace

// "Q" gives "paw at", while a lowercase "q" or an empty text gives nothing.
std::optional<std::string_view> jar_verb(std::string_view letter) { return lookup(jar_action_letters(), letter); }

std::optional<std::string_view> jar_event_description(std::string_view kind) {
  return lookup(jar_event_kinds(), kind);
}

// "nap" gives the row with letter Y and object t4; an unknown name gives null, so check the
// pointer before use.
const JarRoutine* find_jar_routine(std::string_view name) {
  for (const JarRoutine& routine : jar_routines()) {
    if (routine.name == name) return &routine;
  }
  return nullptr;
}

}  // namespace quorin::life
