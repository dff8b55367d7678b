/*
 * Checks the text that tells a reply which feelings to show. The prompt starts with the emotion
 * words and a bond line, then gives either a CURRENT MOMENT section or the human's own words under
 * HUMAN. The tests check the opening part first, then strip it and compare the rest exactly, so
 * the order in which the moments win over each other is fixed by the table.
 */
#include "game/world/reply_emotion_prompt.h"

#include "personality/emotion_list.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

std::u16string catalog(std::size_t index) { return catalog_text16(index); }

// Trims only the outer ends. For two joined catalog texts, whatever whitespace lies between them
// stays part of the expected result.
std::u16string moment(const std::u16string& text) {
  return u"CURRENT MOMENT\n" + std::u16string(trim_utf16(text)) + u"\n";
}

// Everything after the emotion words and the bond line.
std::u16string section_of(const std::u16string& prompt) {
  // The searched text is 7 units long, from the space to the newline, so adding 7 lands on the
  // first character of the next section. A prompt without a bond line is returned whole and fails
  // the comparison visibly.
  const std::size_t bond = prompt.find(u" bond.\n");
  return bond == std::u16string::npos ? prompt : prompt.substr(bond + 7);
}

TEST(ReplyEmotionPrompt, EmotionWordsAndBond) {
  // Mixed value types on purpose: the text "high" must act as NaN and null as 0. The ordered Json
  // type keeps the keys in the order of the list below.
  const Json emotions = Json::parse(R"({"fear":0.9,"trust":0.2,"curiosity":"high","sadness":null})");
  const std::u16string prompt = reply_emotion_prompt(u"hello", nullptr, &emotions, std::nullopt);
  const EmotionList list = {{u"fear", 0.9}, {u"trust", 0.2}, {u"curiosity", std::nan("")}, {u"sadness", 0}};
  EXPECT_EQ(prompt, u"\nCURRENT EMOTIONS\n" + describe_emotions(list) + u". Guarded bond.\nHUMAN\nhello\n");
  // Empty words still produce the HUMAN heading followed by a blank line.
  EXPECT_EQ(reply_emotion_prompt(u"", nullptr, nullptr, std::nullopt),
            u"\nCURRENT EMOTIONS\n" + describe_emotions({}) + u". Guarded bond.\nHUMAN\n\n");

  // Either trust or affection at 0.55 is enough for a close bond. Trust written as the text "0.9"
  // is read as a number, while an array holding 0.9 has no named emotions and stays guarded.
  const struct {
    const char* name;
    const char* emotions;
    bool close;
  } rows[] = {
      {"trust 0.55", R"({"trust":0.55})", true},
      {"trust 0.54 and affection 0.55", R"({"trust":0.54,"affection":0.55})", true},
      {"trust 0.54", R"({"trust":0.54,"affection":0.5})", false},
      {"trust as text", R"({"trust":"0.9"})", true},
      {"not an object", R"([0.9])", false},
  };
  for (const auto& row : rows) {
    const Json emotions_row = Json::parse(row.emotions);
    const std::u16string text = reply_emotion_prompt(u"hi", nullptr, &emotions_row, std::nullopt);
    EXPECT_NE(text.find(row.close ? u". Close bond.\n" : u". Guarded bond.\n"), std::u16string::npos) << row.name;
  }
}

TEST(ReplyEmotionPrompt, MomentSections) {
  // Both healths are well above the low limit, so rows using it depend on words and feedback
  // alone.
  const Json calm = Json::parse(R"({"player":{"health":0.9},"companion":{"health":0.9}})");
  const auto world = [](const char* text) { return Json::parse(text); };
  const std::u16string hundred(100, u'a');
  // Feedback beats an apology, and low player health beats a question about feelings. Player
  // health is low above 0 and up to 0.3, so 0 and null do not count. An apology must open the
  // words, ignoring case and leading spaces, and end at a word break. A weak companion adds its
  // text after praise, or stands alone in place of the quoted words. Quotes stop at 100 units: 101
  // gives a general instruction, not a shortened quote.
  const struct {
    const char* name;
    std::u16string words;
    Json world;
    std::optional<std::string> feedback;
    std::u16string section;
  } rows[] = {
      {"praise", u"good dog", calm, "praise", moment(catalog(46))},
      {"scold", u"bad dog", calm, "scold", moment(catalog(47))},
      {"praise over apology", u"sorry, good dog", calm, "praise", moment(catalog(46))},
      {"capitalised kind is none", u"sorry", calm, "Praise",
       u"CURRENT MOMENT\nRelief at making up. Meet the apology with a small, sincere connection.\n"},
      {"i'm sorry", u"  I'm sorry about that", calm, std::nullopt,
       u"CURRENT MOMENT\nRelief at making up. Meet the apology with a small, sincere connection.\n"},
      {"i\u2019m sorry", u"i\u2019m SORRY", calm, std::nullopt,
       u"CURRENT MOMENT\nRelief at making up. Meet the apology with a small, sincere connection.\n"},
      {"i apologise", u"I apologise.", calm, std::nullopt,
       u"CURRENT MOMENT\nRelief at making up. Meet the apology with a small, sincere connection.\n"},
      {"i apologize", u"i apologize", calm, std::nullopt,
       u"CURRENT MOMENT\nRelief at making up. Meet the apology with a small, sincere connection.\n"},
      {"sorry later in the words", u"I am so sorry", calm, std::nullopt, u"HUMAN\nI am so sorry\n"},
      {"sorryful is no apology", u"sorryful", calm, std::nullopt, u"HUMAN\nsorryful\n"},
      {"player health 0.3", u"hi", world(R"({"player":{"health":0.3}})"), std::nullopt, moment(catalog(48))},
      {"player health 0.31", u"hi", world(R"({"player":{"health":0.31}})"), std::nullopt, u"HUMAN\nhi\n"},
      {"player health 0", u"hi", world(R"({"player":{"health":0}})"), std::nullopt, u"HUMAN\nhi\n"},
      {"player health null", u"hi", world(R"({"player":{"health":null}})"), std::nullopt, u"HUMAN\nhi\n"},
      {"low health before feelings", u"are you happy?", world(R"({"player":{"health":0.2}})"), std::nullopt,
       moment(catalog(48))},
      {"feelings", u"How are you feeling", calm, std::nullopt, moment(catalog(49))},
      {"companion low alone", u"hi", world(R"({"companion":{"health":0.2}})"), std::nullopt, moment(catalog(50))},
      {"companion low after praise", u"hi", world(R"({"companion":{"health":0.2}})"), "praise",
       moment(catalog(46) + catalog(50))},
      {"companion not an object", u"hi", world(R"({"companion":0.2})"), std::nullopt, u"HUMAN\nhi\n"},
      {"100 units quoted", hundred, calm, std::nullopt, u"HUMAN\n" + hundred + u"\n"},
      {"101 units", hundred + u"b", calm, std::nullopt, u"CURRENT MOMENT\nAnswer the human's latest words.\n"},
      {"leading spaces kept", u"  hi there", calm, std::nullopt, u"HUMAN\n  hi there\n"},
  };
  for (const auto& row : rows) {
    // Emotions are null in every row, so the opening part stays the same and only the section
    // varies.
    const std::u16string prompt = reply_emotion_prompt(row.words, &row.world, nullptr, row.feedback);
    EXPECT_EQ(section_of(prompt), row.section) << row.name;
  }
  // A null world gives the same section as a calm one.
  EXPECT_EQ(section_of(reply_emotion_prompt(u"hi", nullptr, nullptr, std::nullopt)), u"HUMAN\nhi\n");
}

}  // namespace
}  // namespace quorin::game
