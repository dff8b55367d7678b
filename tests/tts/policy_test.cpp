// The speech policy: which clip, style, emotion and intensity a segment gets,
// the option checks, and the text normalisers that key scripted clips.
#include "tts/policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using quorin::pocket::Policy;
using quorin::pocket::PreparedSpeech;

// with_default puts this name into the clip set even when a row leaves it out, so a policy built
// here can fall back on it. In the classic rows it also serves as the neutral voice.
const std::string kDefault = "quorin-manifest-sentence-natural.wav";

// Going through a set means a list that repeats a name, or already holds the default, gives the
// same result.
std::unordered_set<std::string> with_default(std::vector<std::string> names) {
  std::unordered_set<std::string> set(names.begin(), names.end());
  set.insert(kDefault);
  return set;
}

std::vector<std::string> dramatic_six() {
  return {"quorin-d-neutral.wav", "quorin-d-angry.wav", "quorin-d-annoyed.wav",
          "quorin-d-happy.wav",   "quorin-d-playful.wav", "quorin-d-quiet.wav"};
}

// The list is taken by value, so the caller's copy stays whole. A name that is not in the list
// leaves the result unchanged.
std::vector<std::string> without(std::vector<std::string> names, const std::string& name) {
  std::erase(names, name);
  return names;
}

// The profile is passed on unchecked, which lets a row try an unknown name such as "loud" and see
// that it behaves as dramatic.
Policy make_policy(std::vector<std::string> clips, std::string profile = "dramatic", bool steering = true) {
  return Policy(Policy::Settings{with_default(std::move(clips)), kDefault, std::move(profile), steering});
}

Policy::Options style(std::string name) {
  Policy::Options o;
  o.style = std::move(name);
  return o;
}

// All three fields are overwritten, not merged. A caller that leaves out the seed clears one set
// earlier, and nullopt for emotion or intensity means the policy must choose it.
Policy::Options with(Policy::Options o, std::optional<std::string> emotion, std::optional<double> intensity,
                     std::optional<double> seed = std::nullopt) {
  o.emotion = std::move(emotion);
  o.intensity = intensity;
  o.seed = seed;
  return o;
}

// The first fields, up to options, feed the policy; voice and those after it are what the plan
// must hold. The expected style is the one spoken, which can differ from the one requested.
struct ChoiceRow {
  const char* name;
  std::vector<std::string> clips;
  std::string profile;
  bool steering;
  Policy::Options options;
  std::string voice;
  std::string style;
  std::string emotion;
  double intensity;
};

TEST(SpeechPolicy, ChoosesVoiceStyleEmotionAndIntensity) {
  // A profile needs its neutral clip before its other clips count: with quorin-d-happy.wav but no
  // quorin-d-neutral.wav, a happy segment takes quorin-happy.wav. Angry is the exception, since
  // quorin-d-angry.wav or the raw clip can serve alone when there is no classic angry clip. A
  // style without a clip drops to neutral with intensity 0.0, so the emotion follows the clip
  // found and not the wish. Styles also map to another emotion: quiet becomes sad at 0.75, playful
  // becomes happy at 0.45 and annoyed becomes angry at 0.5.
  const std::vector<ChoiceRow> rows = {
      {"dramatic_happy_defaults", dramatic_six(), "dramatic", true, style("happy"), "quorin-d-happy.wav", "happy",
       "happy", 0.9},
      {"dramatic_without_happy_clip", without(dramatic_six(), "quorin-d-happy.wav"), "dramatic", true,
       style("happy"), "quorin-d-neutral.wav", "neutral", "neutral", 0.0},
      {"dramatic_quiet", dramatic_six(), "dramatic", true, style("quiet"), "quorin-d-quiet.wav", "quiet", "sad", 0.75},
      {"dramatic_annoyed", dramatic_six(), "dramatic", true, style("annoyed"), "quorin-d-annoyed.wav", "annoyed",
       "angry", 0.5},
      {"dramatic_playful", dramatic_six(), "dramatic", true, style("playful"), "quorin-d-playful.wav", "playful",
       "happy", 0.45},
      {"dramatic_angry", dramatic_six(), "dramatic", true, style("angry"), "quorin-d-angry.wav", "angry", "angry",
       0.9},
      {"unknown_style_is_neutral", dramatic_six(), "dramatic", true, style("sleepy"), "quorin-d-neutral.wav",
       "neutral", "neutral", 0.0},
      {"other_letter_case_is_neutral", dramatic_six(), "dramatic", true, style("Happy"), "quorin-d-neutral.wav",
       "neutral", "neutral", 0.0},
      {"unknown_profile_name_is_dramatic", dramatic_six(), "loud", true, style("happy"), "quorin-d-happy.wav", "happy",
       "happy", 0.9},
      {"classic_neutral_is_default_clip", dramatic_six(), "classic", true, style("neutral"), kDefault, "neutral",
       "neutral", 0.0},
      {"classic_without_its_happy_clip", dramatic_six(), "classic", true, style("happy"), kDefault, "neutral",
       "neutral", 0.0},
      {"no_profile_neutral_speaks_classic", {"quorin-happy.wav", "quorin-d-happy.wav"}, "dramatic", true,
       style("happy"), "quorin-happy.wav", "happy", "happy", 0.9},
      {"no_profile_neutral_classic_neutral", {"quorin-d-happy.wav"}, "dramatic", true, style("neutral"), kDefault,
       "neutral", "neutral", 0.0},
      {"dramatic_angry_cell_from_d_angry", {"quorin-d-angry.wav"}, "dramatic", true, style("angry"),
       "quorin-d-angry.wav", "angry", "angry", 0.9},
      {"dramatic_angry_cell_from_raw", {"quorin-d-angry-raw.wav"}, "dramatic", true, style("angry"),
       "quorin-d-angry-raw.wav", "angry", "angry", 0.9},
      {"classic_angry_keeps_its_cell", {"quorin-angry.wav", "quorin-d-angry.wav"}, "dramatic", true, style("angry"),
       "quorin-angry.wav", "angry", "angry", 0.9},
      {"dramatic_row_without_angry_takes_raw", {"quorin-d-neutral.wav", "quorin-d-angry-raw.wav"}, "dramatic", true,
       style("angry"), "quorin-d-angry-raw.wav", "angry", "angry", 0.9},
      {"expressive_quiet", {"quorin-x-neutral.wav", "quorin-x-quiet.wav"}, "expressive", true, style("quiet"),
       "quorin-x-quiet.wav", "quiet", "sad", 0.75},
      {"dramatic_falls_back_to_expressive", {"quorin-x-neutral.wav", "quorin-x-playful.wav"}, "dramatic", true,
       style("playful"), "quorin-x-playful.wav", "playful", "happy", 0.45},
      {"steering_off_playful", dramatic_six(), "dramatic", false, style("playful"), "quorin-d-playful.wav", "playful",
       "neutral", 0.0},
      {"steering_off_explicit_emotion_without_intensity", dramatic_six(), "dramatic", false,
       with(style("neutral"), "happy", std::nullopt), "quorin-d-neutral.wav", "neutral", "happy", 0.0},
      {"explicit_emotion_and_top_intensity", dramatic_six(), "dramatic", true, with(style("happy"), "fear", 1.2),
       "quorin-d-happy.wav", "happy", "fear", 1.2},
      {"explicit_zero_intensity", dramatic_six(), "dramatic", true, with(style("angry"), std::nullopt, 0.0),
       "quorin-d-angry.wav", "angry", "angry", 0.0},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Policy policy = make_policy(row.clips, row.profile, row.steering);
    // The null predicate means no scripted clip can match, so these rows go through the ordinary
    // choice of clip and scripted must stay false.
    const auto planned = policy.plan("Hello there.", row.options, nullptr);
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(planned->voice, row.voice);
    EXPECT_EQ(planned->style, row.style);
    EXPECT_EQ(planned->emotion, row.emotion);
    EXPECT_DOUBLE_EQ(planned->intensity, row.intensity);
    EXPECT_FALSE(planned->scripted);
    EXPECT_EQ(planned->text, "Hello there.");
    // The key is built from the requested style, even when another is spoken: "sleepy" is planned
    // as neutral but keyed as "sleepy\nHello there.". Keying on the spoken style would change
    // which scripted clip a request finds.
    EXPECT_EQ(planned->key, row.options.style + "\nHello there.");
  }
}

TEST(SpeechPolicy, SeedsPassWhenWhole) {
  const Policy policy = make_policy(dramatic_six());
  // The last value is 2^53 - 1, the top of the accepted range. One more, 2^53, is refused in the
  // table of bad options, because from there on a double can no longer tell neighbouring whole
  // numbers apart.
  for (const double seed : {0.0, 42.0, 9007199254740991.0}) {
    SCOPED_TRACE(seed);
    const auto planned = policy.plan("Hi.", with(style("neutral"), std::nullopt, std::nullopt, seed), nullptr);
    ASSERT_TRUE(planned.has_value());
    EXPECT_TRUE(planned->has_seed);
    EXPECT_EQ(planned->seed, seed);
  }
  // has_seed tells "no seed given" from a seed of 0, which the loop above shows to be a valid
  // choice.
  const auto unseeded = policy.plan("Hi.", style("neutral"), nullptr);
  EXPECT_FALSE(unseeded->has_seed);
}

// message is the full error text, since the test tells apart which check refused the options by
// that text alone.
struct RefusalRow {
  const char* name;
  bool steering;
  Policy::Options options;
  const char* message;
};

TEST(SpeechPolicy, RefusesBadOptions) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* range = "Invalid Pocket emotion or intensity (expected 0 to 1.2)";
  const char* seed = "Invalid Pocket sampling seed";
  const char* steering = "Pocket steering is disabled";
  // The rows also fix the order of the checks: emotion and intensity first, then the seed, then
  // steering. With "joy" and seed -1 together, the range message wins. NaN needs its own rows
  // because it compares false with both ends of a range, so a check that only looks for values
  // below 0 or above 1.2 would accept it. With steering off, an emotion alone is allowed, as the
  // choice table shows, but emotion plus intensity 0.5 is refused.
  const std::vector<RefusalRow> rows = {
      {"intensity_just_above_top", true, with(style("happy"), std::nullopt, 1.2000001), range},
      {"negative_intensity", true, with(style("happy"), std::nullopt, -0.1), range},
      {"nan_intensity", true, with(style("happy"), std::nullopt, nan), range},
      {"infinite_intensity", true, with(style("happy"), std::nullopt, inf), range},
      {"unknown_emotion", true, with(style("happy"), "joy", std::nullopt), range},
      {"emotion_in_capitals", true, with(style("happy"), "Happy", std::nullopt), range},
      {"fractional_seed", true, with(style("neutral"), std::nullopt, std::nullopt, 42.5), seed},
      {"negative_seed", true, with(style("neutral"), std::nullopt, std::nullopt, -1.0), seed},
      {"seed_two_to_the_53", true, with(style("neutral"), std::nullopt, std::nullopt, 9007199254740992.0), seed},
      {"nan_seed", true, with(style("neutral"), std::nullopt, std::nullopt, nan), seed},
      {"emotion_checked_before_seed", true, with(style("neutral"), "joy", std::nullopt, -1.0), range},
      {"steering_off_with_emotion_and_intensity", false, with(style("neutral"), "happy", 0.5), steering},
      {"seed_checked_before_steering", false, with(style("neutral"), "happy", 0.5, 0.5), seed},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Policy policy = make_policy(dramatic_six(), "dramatic", row.steering);
    // Only std::invalid_argument is caught, so another exception type fails the test as well.
    // ADD_FAILURE does not leave the loop, and the remaining rows still run.
    try {
      policy.plan("Hello.", row.options, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

TEST(SpeechPolicy, ScriptedMatchSkipsTheChecks) {
  const Policy policy = make_policy(dramatic_six(), "dramatic", false);
  std::vector<std::string> asked;
  // The predicate copies the key into a string, because a string_view does not keep the text it
  // points to alive after the call.
  const auto predicate = [&](std::string_view key) {
    asked.emplace_back(key);
    return key == "happy\nWait\xE2\x80\xA6 what";
  };
  // These options would be refused three times over: unknown emotion, intensity above 1.2 and a
  // negative seed. Getting a plan back proves that the scripted lookup comes before the checks.
  // The text reaches the predicate already normalised, with three stops turned into one ellipsis
  // character and three spaces into one.
  const auto planned = policy.plan("Wait...   what", with(style("happy"), "joy", 7.0, -3.0), predicate);
  ASSERT_TRUE(planned.has_value());
  EXPECT_TRUE(planned->scripted);
  EXPECT_EQ(planned->key, "happy\nWait\xE2\x80\xA6 what");
  EXPECT_EQ(planned->voice, "quorin:happy");
  EXPECT_EQ(planned->style, "happy");
  EXPECT_EQ(planned->emotion, "");
  EXPECT_EQ(planned->intensity, 0.0);
  EXPECT_FALSE(planned->has_seed);
  // One lookup with the finished key is expected. This has to be compared before the next plan
  // call, which adds its own key to the list.
  EXPECT_EQ(asked, std::vector<std::string>{"happy\nWait\xE2\x80\xA6 what"});

  // Other words, or the same words under another style, are synthesized.
  const auto other = policy.plan("Wait... what", style("neutral"), predicate);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->scripted);
}

struct TextRow {
  const char* name;
  std::string text;
  std::optional<std::string> key;  // nothing: no record
};

TEST(SpeechPolicy, CleansTextBeforeKeying) {
  // Steps build on each other here. In "So...." the first three stops become the ellipsis and the
  // fourth stays. A closed fence goes together with its content, while an unclosed one loses only
  // its backquotes, so "```abc" still speaks "abc". Text with nothing left gives no plan at all,
  // not an empty key. Literals are split before "b" and "c" because both are hex digits and would
  // otherwise be read as part of the escape.
  const std::vector<TextRow> rows = {
      {"ellipsis_and_double_space", "Wait...  what", "neutral\nWait\xE2\x80\xA6 what"},
      {"four_full_stops", "So....", "neutral\nSo\xE2\x80\xA6."},
      {"closed_fence_only", "```js\nlet x = 1;\n```", std::nullopt},
      {"fence_between_words", "Look ```code``` here", "neutral\nLook here"},
      {"unclosed_fence_loses_its_backquotes", "```abc", "neutral\nabc"},
      {"markdown_only", "## **>_`", std::nullopt},
      {"markdown_around_words", "**Bold** _and_ > quoted #tag", "neutral\nBold and quoted tag"},
      {"white_space_only", " \t\r\n\xC2\xA0\xE3\x80\x80", std::nullopt},
      {"unicode_spaces_collapse", "a\xE2\x80\x80\xE2\x80\xA8" "b\xEF\xBB\xBF" "c", "neutral\na b c"},
      {"invalid_utf8_kept", "x\xFF\xC2y", "neutral\nx\xFF\xC2y"},
  };
  const Policy policy = make_policy(dramatic_six());
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto planned = policy.plan(row.text, style("neutral"), nullptr);
    // Both sides must agree on whether there is a plan before the key is read, since reading an
    // empty optional is undefined.
    ASSERT_EQ(planned.has_value(), row.key.has_value());
    if (planned) EXPECT_EQ(planned->key, *row.key);
  }
}

TEST(SpeechPolicy, CollapsesEcmaScriptWhiteSpace) {
  // White space at the ends disappears and a run inside becomes one plain space, whichever
  // characters it mixes: U+2029, U+202F and U+205F in a row still give "a b". Matching has to be
  // on whole sequences, as the last row holds just the first two bytes of U+3000 and must come
  // back untouched.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"   ", ""},
      {" a  b ", "a b"},
      {"a\t\n\v\f\rb", "a b"},
      {"a\xC2\xA0" "b", "a b"},
      {"a\xE1\x9A\x80" "b", "a b"},
      {"a\xE2\x80\x8A" "b", "a b"},
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},  // zero width space is not white space
      {"a\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F" "b", "a b"},
      {"a\xC2", "a\xC2"},  // a cut sequence is kept
      {"\xE3\x80", "\xE3\x80"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(quorin::pocket::collapse_spaces(in), out);
  }
  EXPECT_EQ(quorin::pocket::speech_key(" Hi...  there ", "quiet"), "quiet\nHi\xE2\x80\xA6 there");
  // The newline between style and text is there even when both are empty.
  EXPECT_EQ(quorin::pocket::speech_key("", ""), "\n");
}

}  // namespace
