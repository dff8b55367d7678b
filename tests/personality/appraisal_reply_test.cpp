/*
 * Checks how a model's answer about feelings is read, and how a feeling's name is mapped to a
 * canonical one. A table of raw replies goes through read_appraisal_reply, from clean JSON to
 * fenced, chatty, cut-off and broken text, and each row states the entries, trust change and harm
 * flag that must come out. The reader keeps names as written, so "Joy " leaves it unchanged;
 * trimming, case and synonyms belong to canonical_emotion_name, which has its own table.
 */
#include "personality/appraisal_reply.h"

#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace quorin {
namespace {

std::string utf8(std::u16string_view text) { return utf16_to_utf8(text); }

// "name=value" pairs in entry order, for readable expectations.
std::string entries_text(const EmotionList& entries) {
  std::string out;
  for (const EmotionEntry& entry : entries) {
    if (!out.empty()) out += ' ';
    // NaN never equals itself, so comparing entry lists directly would fail for unreadable values.
    // Spelling it out as text makes those rows comparable.
    out += utf8(entry.name) + "=" + (std::isnan(entry.value) ? std::string("NaN") : utf8(number_to_utf16(entry.value)));
  }
  return out;
}

struct ReaderCase {
  const char* name;
  // A std::string rather than a literal pointer, because the huge-number row is assembled at run
  // time from a 1 and 400 zeros.
  std::string reply;
  bool valid;
  // Order matters here. A reply that is complete JSON lists its names sorted by code unit, so "Joy
  // " comes before awe; a reply with text after the object or a missing end lists them in the
  // order they appear.
  const char* entries;
  // No value means that the reply held no usable number for trust, which differs from a change of
  // 0. The quoted "0.1" therefore leaves it unset.
  std::optional<double> trust;
  bool harm;
  const char* reason;  // for a reply that is not valid
};

// Complete JSON and damaged replies follow different rules. In the flat JSON rows a non-number
// member such as harm becomes a NaN entry and does not set the flag, while the same member
// followed by prose sets the flag and adds no entry. The exponent 5e-1 reads as 0.5 in complete
// JSON but stops the reading of a damaged reply.
TEST(AppraisalReply, ReaderTable) {
  // In a cut-off reply a number counts once something closes it. With 0.4 as the last text awe is
  // dropped, since more digits might have followed; a line feed after it keeps awe, and plain
  // spaces do not. Readings inside an emotions object survive the cut, as does a trust change, but
  // flat feelings need the closing brace: {"fear":0.6,"awe":0.4, is rejected as cut off.
  const ReaderCase cases[] = {
      {"bare object", R"({"emotions":{"fear":0.6,"awe":0.4},"trustDelta":0.1,"harm":true})", true, "awe=0.4 fear=0.6",
       0.1, true, ""},
      {"fenced json", "```json\n{\"emotions\":{\"fear\":0.6,\"awe\":0.4}}\n```", true, "awe=0.4 fear=0.6", {}, false, ""},
      {"fenced plain with space around", "  ```\n{\"fear\":0.6}\n```  \n", true, "fear=0.6", {}, false, ""},
      {"closing fence only", "{\"emotions\":{\"fear\":0.6,\"awe\":0.4}}\n```", true, "awe=0.4 fear=0.6", {}, false, ""},
      {"flat members", R"({"fear":0.6,"awe":0.4,"harm":false})", true, "awe=0.4 fear=0.6 harm=NaN", {}, false, ""},
      {"emotions member wins over flat", R"({"fear":0.9,"emotions":{"awe":0.4}})", true, "awe=0.4", {}, false, ""},
      {"emotion member when no emotions", R"({"emotion":{"sad":0.7},"fear":0.2})", true, "sad=0.7", {}, false, ""},
      {"json key order", R"({"fear":0.9,"Joy ":0.6,"awe":1.2})", true, "Joy =0.6 awe=1.2 fear=0.9", {}, false, ""},
      {"non-number value is NaN", R"({"emotions":{"fear":"high","awe":null}})", true, "awe=NaN fear=NaN", {}, false, ""},
      {"emotions not an object", R"({"emotions":[0.5],"fear":0.5})", true, "", {}, false, ""},
      {"string trust ignored", R"({"trustDelta":"0.1","harm":"true"})", true, "harm=NaN trustDelta=NaN", {}, false, ""},
      {"json not an object", "[1,2,3]", true, "", {}, false, ""},
      {"json number", "0.5", true, "", {}, false, ""},
      {"exponent in json", R"({"fear":5e-1})", true, "fear=0.5", {}, false, ""},
      {"cut after a number", R"({"emotions":{"fear":0.6,"awe":0.4)", true, "fear=0.6", {}, false, ""},
      {"cut after a number and a line feed", "{\"emotions\":{\"fear\":0.6,\"awe\":0.4\n", true, "fear=0.6 awe=0.4", {},
       false, ""},
      {"cut after a number and spaces", "{\"emotions\":{\"fear\":0.6,\"awe\":0.4   ", true, "fear=0.6", {}, false, ""},
      {"line feed before the comma", "{\"emotions\":{\"fear\":0.6\n,\"awe\":0.4\n}", true, "fear=0.6 awe=0.4", {},
       false, ""},
      {"line feed then a missing comma", "{\"emotions\":{\"fear\":0.6\n\"awe\":0.4,", true, "fear=0.6", {}, false,
       ""},
      {"cut inside a key", R"({"emotions":{"fear":0.6,"aw)", true, "fear=0.6", {}, false, "unterminated string"},
      {"flat reply cut off", R"({"fear":0.6,"awe":0.4,)", false, "", {}, false, "reply cut off"},
      {"flat reply cut off after trust", R"({"fear":0.6,"trustDelta":-0.2,"awe")", true, "", -0.2, false, ""},
      {"prose before", "Here is my answer: {\"fear\":0.6}", false, "", {}, false, "no opening brace"},
      {"prose after", "{\"fear\":0.6,\"harm\":true} I hope this helps!", true, "fear=0.6", {}, true, ""},
      {"prose after a fenced block", "```json\n{\"awe\":0.3}\n```\nDone.", true, "awe=0.3", {}, false, ""},
      {"exponent stops the scan", "{\"emotions\":{\"fear\":0.6,\"awe\":4e-1}} thanks", true, "fear=0.6", {}, false,
       "number without separator"},
      {"exponent in a flat reply", "{\"fear\":0.6,\"awe\":4e-1} thanks", false, "", {}, false,
       "number without separator"},
      {"repeated emotions replaces the earlier", "{\"emotions\":{\"fear\":0.6},\"emotions\":{\"awe\":0.2}} x", true,
       "awe=0.2", {}, false, ""},
      {"later value keeps its place", "{\"fear\":0.1,\"awe\":0.2,\"fear\":0.3} x", true, "fear=0.3 awe=0.2", {}, false,
       ""},
      {"raw key keeps escapes", "{\"fe\\\"ar\":0.5} x", true, "fe\\\"ar=0.5", {}, false, ""},
      {"aliases kept as written", "{\"emotions\":{\"Joy \":0.6,\"terror\":0.3}} x", true, "Joy =0.6 terror=0.3", {},
       false, ""},
      {"deeper numbers ignored", "{\"emotions\":{\"fear\":{\"now\":0.9},\"awe\":0.2}} x", true, "awe=0.2", {}, false,
       ""},
      {"array numbers ignored", "{\"list\":[0.9,0.8],\"awe\":0.2} x", true, "awe=0.2", {}, false, ""},
      {"harm false clears", "{\"harm\":true,\"harm\":false,\"fear\":0.5} x", true, "fear=0.5", {}, false, ""},
      {"nested harm ignored", "{\"emotions\":{\"harm\":true,\"fear\":0.5}} x", true, "fear=0.5", {}, false, ""},
      {"negative number", "{\"trustDelta\":-0.5} x", true, "", -0.5, false, ""},
      {"huge number saturates", "{\"trustDelta\":1" + std::string(400, '0') + "} x", true, "", INFINITY, false, ""},
      {"empty", "", false, "", {}, false, "empty reply"},
      {"blank", " \t\r\n\v\f", false, "", {}, false, "empty reply"},
      {"only fences", "```json\n```", false, "", {}, false, "empty reply"},
      {"garbage", "%$#@!", false, "", {}, false, "no opening brace"},
      {"empty object with prose", "{} and more", false, "", {}, false, "no emotions read"},
      {"mismatched close", "{\"fear\":0.5]", false, "", {}, false, "unbalanced close"},
      {"colon twice", "{\"fear\"::0.5}", false, "", {}, false, "misplaced colon"},
      {"value without colon", "{\"fear\" 0.5}", false, "", {}, false, "value without key"},
      {"key that is a number", "{1\n:0.5}", false, "", {}, false, "value without key"},
      {"capital word", "{\"fear\":NaN}", false, "", {}, false, "unexpected character"},
      {"dangling minus", "{\"fear\":-}", false, "", {}, false, "number without digits"},
      {"dot without digits", "{\"fear\":1.}", false, "", {}, false, "number without separator"},
      {"number at the very end", "{\"trustDelta\":0.5", false, "", {}, false, "number at the end"},
  };
  for (const ReaderCase& c : cases) {
    const AppraisalReply reply = read_appraisal_reply(utf8_to_utf16(c.reply));
    EXPECT_EQ(reply.valid, c.valid) << c.name;
    // When a name repeats, the later value wins but stays in the first place: fear 0.1, awe 0.2,
    // fear 0.3 gives "fear=0.3 awe=0.2". A repeated emotions object instead replaces the whole
    // earlier one.
    EXPECT_EQ(entries_text(reply.entries), c.entries) << c.name;
    EXPECT_EQ(reply.trust_delta, c.trust) << c.name;
    // The rows that are not valid all expect no entries, no trust change and no harm, so nothing
    // half read may leak out of a rejected reply.
    EXPECT_EQ(reply.harm, c.harm) << c.name;
    // A valid row may still list a reason, such as the one cut inside a key. It shows where
    // reading stopped and is not compared.
    if (!c.valid) EXPECT_EQ(reply.reason, c.reason) << c.name;
  }
}

// Outer white space goes, including no-break and ideographic spaces, and case is ignored, but a
// space inside the word is kept, so "jo y" matches nothing. The word trust gives no feeling,
// because the reader reports trust apart from the entries.
TEST(AppraisalReply, CanonicalNames) {
  struct Case {
    const char16_t* word;
    std::optional<std::u16string_view> feeling;
  };
  const Case cases[] = {
      {u" Joy ", u"playfulness"}, {u"SAD", u"sadness"},       {u"fear", u"fear"},
      {u"\u00A0Awe\u3000", u"awe"}, {u"Contempt", u"irritation"}, {u"nostalgia", u"affection"},
      {u"dread", u"fear"},        {u"Satisfaction", u"pride"}, {u"pain", std::nullopt},
      {u"hope", std::nullopt},    {u"trust", std::nullopt},    {u"", std::nullopt},
      {u"jo y", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing the optionals also covers the unknown words, where both sides must be empty.
    EXPECT_EQ(canonical_emotion_name(c.word), c.feeling) << utf8(c.word);
  }
}

}  // namespace
}  // namespace quorin
