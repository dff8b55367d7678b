// The reply language of the companion games: a tone prefix, spoken text and
// ACT lines ("ACT:<letter>:<target>[:{json}]"), with the grammar's fixed errors.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorin {

// 0 none, 1 neutral, 2 annoyed, 3 angry, 4 happy, 5 playful, 6 quiet; written
// in normalised replies as U+245F plus the code.
enum class ReplyTone : int { none = 0, neutral = 1, annoyed = 2, angry = 3, happy = 4, playful = 5, quiet = 6 };

inline constexpr char16_t tone_digit(ReplyTone tone) { return static_cast<char16_t>(0x245F + static_cast<int>(tone)); }
inline constexpr bool is_tone_digit(char16_t unit) { return unit >= 0x2460 && unit <= 0x2465; }
std::u16string_view tone_word(ReplyTone tone);

struct TonePrefix {
  ReplyTone tone = ReplyTone::none;
  std::size_t length = 0;  // units up to the first character of the speech
  bool need_more = false;  // a streaming text that could still become a tone prefix
};

// Never throws; text that is not a tone prefix is plain speech.
TonePrefix parse_emotion(std::u16string_view text, bool final);

// The 38 action letters in the order every rule lists them.
inline constexpr std::u16string_view action_letters = u"NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw";

std::optional<std::u16string_view> action_name(char16_t letter);

namespace game {

struct Step {
  std::u16string name;
  std::u16string target;  // "-" for none
  nlohmann::json args = nlohmann::json::object();
};

// Carries only its message; thrown with the grammar's six fixed texts.
class ReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kIncompletePlan = "Incomplete action plan.";
inline constexpr const char* kMalformedControls = "Malformed action controls.";
inline constexpr const char* kActionsFirst = "Actions must precede speech.";
inline constexpr const char* kInvalidArguments = "Invalid action arguments.";
inline constexpr const char* kNoneStopTarget = "none/stop do not take a target.";
inline constexpr const char* kNoneStopAlone = "none/stop must stand alone.";

}  // namespace game

// One whole ACT line to a step; throws game::ReplyError.
game::Step parse_act_line(std::u16string_view line);

}  // namespace quorin
