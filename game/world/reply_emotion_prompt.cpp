/*
 * Picks at most one main instruction for the moment and writes it after the emotions and the bond.
 * The first match wins, in the order praise, scolding, apology, the player's low health, a
 * question about feelings; the companion's low health is added to whatever was picked. Only when
 * no instruction results do the human's words matter for the last section, quoted if short.
 */
#include "game/world/reply_emotion_prompt.h"

#include "personality/emotion_list.h"
#include "text/builtin_texts.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kCloseBond = 0.55;
constexpr double kLowHealth = 0.3;
constexpr std::size_t kQuotedWordsLimit = 100;

// Both patterns are anchored at the start, so the words must be trimmed first. "sorry about that"
// is an apology, "so sorry" is not; the typographic apostrophe is accepted too.
struct MoodRules {
  TextRule apology{u"^(?:(?:i am|i'm|i\u2019m) )?sorry\\b|^i apologi[sz]e\\b", true, false};
  TextRule feelings{
      u"^(?:are you (?:enjoying|happy|having fun)|how (?:are you feeling|do you (?:feel|like))|do you (?:like|enjoy))\\b",
      true, false};
};

const MoodRules& rules() {
  static const MoodRules compiled;
  return compiled;
}

// "health" of the world's member, NaN unless both are objects on the way.
double member_health(const Json* world, const char* member) {
  if (world == nullptr || !world->is_object()) return json_number(static_cast<const Json*>(nullptr));
  const Json* holder = find_member(*world, member);
  if (holder == nullptr || !holder->is_object()) return json_number(static_cast<const Json*>(nullptr));
  return json_number(find_member(*holder, "health"));
}

// NaN fails the comparison, so unknown health is not low. Zero is excluded as well, while exactly
// 0.3 counts.
bool low(double health) { return health > 0 && health <= kLowHealth; }

}  // namespace

std::u16string reply_emotion_prompt(std::u16string_view words, const Json* world, const Json* emotions,
                                    const std::optional<std::string>& feedback_kind) {
  const MoodRules& all = rules();
  // Anything but an object is treated as absent, which leaves the emotion list empty.
  const Json* feelings = emotions != nullptr && emotions->is_object() ? emotions : nullptr;
  const auto emotion = [&](const char* name) { return json_number(feelings ? find_member(*feelings, name) : nullptr); };
  const bool close = emotion("trust") >= kCloseBond || emotion("affection") >= kCloseBond;

  const std::u16string_view trimmed = trim_utf16(words);
  std::u16string moment;
  if (feedback_kind && *feedback_kind == "praise") {
    moment = catalog_text16(46);
  } else if (feedback_kind && *feedback_kind == "scold") {
    moment = catalog_text16(47);
  } else if (all.apology.test(trimmed)) {
    moment = u"Relief at making up. Meet the apology with a small, sincere connection.";
  } else if (low(member_health(world, "player"))) {
    moment = catalog_text16(48);
  } else if (all.feelings.test(trimmed)) {
    moment = catalog_text16(49);
  }
  // Appended outside the chain: it can stand alone, and then it also keeps the human's words out
  // of the prompt.
  if (low(member_health(world, "companion"))) moment += catalog_text16(50);

  EmotionList list;
  if (feelings != nullptr) {
    for (auto it = feelings->begin(); it != feelings->end(); ++it) {
      list.push_back({utf8_to_utf16(it.key()), json_number(&it.value())});
    }
  }

  std::u16string prompt = u"\nCURRENT EMOTIONS\n";
  prompt += describe_emotions(list);
  prompt += u". ";
  prompt += close ? u"Close bond." : u"Guarded bond.";
  prompt += u'\n';
  if (!moment.empty()) {
    prompt += u"CURRENT MOMENT\n";
    prompt += trim_utf16(moment);
    // The length is that of the untrimmed words in UTF-16 units: 100 are still quoted, 101 are
    // not.
    prompt += u'\n';
  } else if (words.size() > kQuotedWordsLimit) {
    prompt += u"CURRENT MOMENT\nAnswer the human's latest words.\n";
  } else {
    prompt += u"HUMAN\n";
    prompt += words;
    prompt += u'\n';
  }
  return prompt;
}

}  // namespace quorin::game
