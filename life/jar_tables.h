// The jar's fixed vocabulary: its nine objects with what each sense perceives
// of them, the one-letter jar actions, the routines the jar page reports by
// name and the jar's world event kinds. Built once on first use, never
// changed; lookups compare whole texts exactly and never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::life {

struct JarSense {
  std::string sense;  // "sight", "smell", "taste", "touch" or "motion"
  std::string text;
};

struct JarObject {
  std::string id;     // "t0" .. "t8"
  std::string label;  // kind " / " name
  std::vector<JarSense> senses;
};

struct JarRoutine {
  std::string name;
  std::string letter;
  std::string object;
};

// t8, t7, t0 .. t6.
const std::vector<JarObject>& jar_objects();
// (letter, verb): L, M, F, P, D, E, R, I, S, A, Y, Z, K, B, G, W, Q, X, H, V, U.
const std::vector<std::pair<std::string, std::string>>& jar_action_letters();
const std::vector<JarRoutine>& jar_routines();
// (kind, description) of the five jar world events.
const std::vector<std::pair<std::string, std::string>>& jar_event_kinds();

const JarObject* find_jar_object(std::string_view id);
// The text of one sense of one object; nothing when either is missing.
std::optional<std::string_view> jar_sense_text(std::string_view id, std::string_view sense);
std::optional<std::string_view> jar_verb(std::string_view letter);
std::optional<std::string_view> jar_event_description(std::string_view kind);
const JarRoutine* find_jar_routine(std::string_view name);

}  // namespace quorin::life
