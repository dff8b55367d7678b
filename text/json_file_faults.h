// What a loader says about a JSON file it cannot use, in place of the JSON
// library's words, which name neither the file nor the member: where the text
// stops being JSON, or which member the loader takes is missing or of another
// type, with the member named as a script would write it (text_config.hidden_size).
// The caller puts the file's path in front.
#pragma once

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

namespace quorin {

// `text` parsed into `root`; or what is wrong with it: "it is empty", "it ends
// before its JSON does", "it breaks off at byte N" (counted from 1), "it holds a
// number beyond the double range". Empty when it parsed. Never throws the JSON
// library's errors.
std::string json_text_fault(std::string_view text, nlohmann::json& root);

// What a loader needs to find at a member.
enum class JsonNeed { object, number, boolean, present, texts };

// What is wrong with the member at `path` (member names from the root) for
// `need`, as `"text_config" has no "hidden_size"` or `"quantization" is not an
// object`; "its root is not an object" when the walk cannot start. `texts` asks
// for an object whose every entry is a text. Empty when nothing is wrong.
std::string json_member_fault(const nlohmann::json& root, std::span<const std::string_view> path, JsonNeed need);

}  // namespace quorin
