/*
 * Checks which happenings become evidence in a PersonalityState and how they are worded.
 * append_experience holds the common rules: an initialised state, an id not yet used, a text that
 * is not blank, a cooldown per kind and a limit of 96 records. The three record methods turn JSON
 * messages into such experiences, choosing kind and text. A refused experience leaves no record,
 * so the tests detect it by the size of the list.
 */
#include "personality/personality_state.h"

#include "personality_test_support.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace personality_test;

// Without create_initial the state would record nothing, and tests that expect a refusal would
// pass for the wrong reason.
PersonalityState fresh() {
  PersonalityState p;
  p.create_initial(0.3);
  return p;
}

const ExperienceRecord& last(const PersonalityState& p) { return p.evidence.back(); }

TEST(AppendExperience, NothingWithoutStateIdOrText) {
  PersonalityState none;
  none.append_experience(u"a", u"meal", u"ate", 1);
  EXPECT_TRUE(none.evidence.empty());

  PersonalityState p = fresh();
  p.append_experience(u"", u"meal", u"ate", 1);
  p.append_experience(u"a", u"meal", u" \t\n\u3000 ", 1);
  EXPECT_TRUE(p.evidence.empty());
  EXPECT_EQ(p.next_seq, 1u);
}

// A kind is free again once the time since its latest record equals its cooldown: a meal at 1000
// blocks one at 600999 and admits one at 601000. A time before the latest record gives a negative
// gap, so 500 after 1000 is refused as well.
TEST(AppendExperience, CooldownPerKind) {
  struct Row {
    const char* name;
    const char16_t* kind;
    double second_at;
    bool kept;
  };
  const Row rows[] = {
      {"meal inside its cooldown", u"meal", 1000 + 599999, false},
      {"meal at its cooldown", u"meal", 1000 + 600000, true},
      {"conversation inside", u"conversation", 1000 + 59999, false},
      {"conversation at", u"conversation", 1000 + 60000, true},
      {"game inside", u"game", 1000 + 1799999, false},
      {"unknown kind uses a minute", u"dream", 1000 + 60000, true},
      {"older than the latest", u"touch", 500, false},
  };
  for (const Row& row : rows) {
    PersonalityState p = fresh();
    p.append_experience(u"first", row.kind, u"one", 1000);
    p.append_experience(u"second", row.kind, u"two", row.second_at);
    EXPECT_EQ(p.evidence.size(), row.kept ? 2u : 1u) << row.name;
  }
  // Other kinds do not block each other.
  PersonalityState p = fresh();
  p.append_experience(u"a", u"meal", u"one", 1000);
  p.append_experience(u"b", u"play", u"two", 1001);
  EXPECT_EQ(p.evidence.size(), 2u);
}

TEST(AppendExperience, IdsUniqueOnTheirFirst160Units) {
  PersonalityState p = fresh();
  p.append_experience(u"same", u"meal", u"one", 1000);
  // The kind is new and 9e6 is past the cooldowns tested above, so the repeated id alone causes
  // the refusal.
  p.append_experience(u"same", u"play", u"two", 9e6);
  EXPECT_EQ(p.evidence.size(), 1u);

  const std::u16string base(160, u'x');
  // Both ids shorten to the same 160 units, so the second counts as a repeat; different kinds keep
  // the cooldown out of it.
  p.append_experience(base + u"1", u"touch", u"one", 1000);
  p.append_experience(base + u"2", u"music", u"two", 1000);
  ASSERT_EQ(p.evidence.size(), 2u);
  EXPECT_EQ(last(p).id, base);
}

TEST(AppendExperience, TextCollapsedAndCut) {
  PersonalityState p = fresh();
  // Whitespace is collapsed and trimmed before the cut: 306 units remain and 220 are kept. Cutting
  // first would leave fewer than 220.
  std::u16string text = u"  a\t\tb\n\nc  ";
  text += std::u16string(300, u'z');
  p.append_experience(u"a", u"meal", text, 1);
  ASSERT_EQ(p.evidence.size(), 1u);
  EXPECT_EQ(last(p).text.size(), 220u);
  EXPECT_EQ(last(p).text.substr(0, 7), u"a b c z");
  EXPECT_EQ(last(p).seq, 1u);
  EXPECT_EQ(p.next_seq, 2u);
}

TEST(AppendExperience, KeepsTheNewest96InListOrder) {
  std::vector<ExperienceRecord> records;
  // Loaded records are not trimmed; the oldest time, then the smaller seq, goes first.
  for (int i = 0; i < 96; ++i) records.push_back(record(u"r" + number_to_utf16(i), i == 10 || i == 20 ? 5 : 100 + i, u"k" + number_to_utf16(i)));
  PersonalityState p = state_with(records);
  // This append makes 97, so one record must go, chosen by time and not by position. Records after
  // r10 move down one place, and the new one stays because its time of 50 is later than 5.
  p.append_experience(u"new", u"meal", u"text", 50);
  ASSERT_EQ(p.evidence.size(), 96u);
  EXPECT_EQ(p.evidence[9].id, u"r9");
  EXPECT_EQ(p.evidence[10].id, u"r11");  // r10 (time 5, seq 11) went
  EXPECT_EQ(p.evidence[19].id, u"r20");  // r20 (time 5, seq 21) stayed
  EXPECT_EQ(p.evidence.back().id, u"new");
}

// An event with a summary also needs an id, which may be a number. The hunger case has no summary:
// a quiet spell with the food motive gets a fixed text, while the play motive records nothing.
TEST(RecordWorldEvent, KindsAndHunger) {
  struct Row {
    const char* name;
    const char* event;
    const char* kind;  // nullptr: nothing recorded
    const char* text;
  };
  const Row rows[] = {
      {"slap", R"({"kind":"touch.slapped","id":"ev1","summary":"The human slapped you."})", "hurt", "The human slapped you."},
      {"slap without id", R"({"kind":"touch.slapped","summary":"The human slapped you."})", nullptr, nullptr},
      {"numeric id", R"({"kind":"music.started","id":42,"summary":"Music."})", "music", "Music."},
      {"empty summary", R"({"kind":"human.returned","id":"ev2","summary":""})", nullptr, nullptr},
      {"other kind", R"({"kind":"ball.kicked","id":"ev3","summary":"Kick."})", nullptr, nullptr},
      {"hungry", R"({"kind":"social.quiet","id":"ev4","facts":{"motive":"food"}})", "unmet_need",
       "You were hungry with an empty food bowl while the human was present. Their reason is unknown."},
      {"bored", R"({"kind":"social.quiet","id":"ev5","facts":{"motive":"play"}})", nullptr, nullptr},
      {"not an object", R"([1,2])", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    PersonalityState p = fresh();
    p.record_world_event(nlohmann::json::parse(row.event), 1000);
    if (row.kind == nullptr) {
      EXPECT_TRUE(p.evidence.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(p.evidence.size(), 1u) << row.name;
    EXPECT_EQ(utf8(last(p).kind), row.kind) << row.name;
    EXPECT_EQ(utf8(last(p).text), row.text) << row.name;
  }
}

TEST(RecordRoutine, CompletedRoutinesOnly) {
  PersonalityState p = fresh();
  p.record_routine(nlohmann::json::parse(R"({"name":"toy","status":"completed","id":17})"), 1000);
  ASSERT_EQ(p.evidence.size(), 1u);
  EXPECT_EQ(last(p).id, u"routine:17");
  EXPECT_EQ(last(p).kind, u"play");
  EXPECT_EQ(last(p).text, u"you carried the ball around and left it on the ground. This happened on your own, not a shared invitation.");
  // At 9e6 no cooldown is left from the first record, so each message is refused for its own
  // content: an unrecorded name, an unfinished status, an id of 0, or not being an object.
  for (const char* message : {R"({"name":"drink","status":"completed","id":1})", R"({"name":"meal","status":"started","id":2})",
                              R"({"name":"meal","status":"completed","id":0})", R"("meal")"}) {
    p.record_routine(nlohmann::json::parse(message), 9e6);
  }
  EXPECT_EQ(p.evidence.size(), 1u);
  // Accepted at the same time as the refused meals, which shows that they started no cooldown.
  p.record_routine(nlohmann::json::parse(R"({"name":"meal","status":"completed","id":"m"})"), 9e6);
  EXPECT_EQ(last(p).kind, u"meal");
}

TEST(RecordActivityResult, TextsByCode) {
  struct Row {
    const char* name;
    const char* message;
    const char* kind;
    const char* text;
  };
  const Row rows[] = {
      {"shared meal", R"({"status":"completed","code":"E","target":"t2","shared":true,"requestId":"r1"})", "meal",
       "Completed eat with feeding vessel / kibble bowl following a human invitation."},
      {"unknown target", R"({"status":"completed","code":"F","target":"t99","requestId":"r2","summary":"Good catch."})", "play",
       "Completed fetch with t99 on your own. Good catch."},
      {"no target", R"({"status":"completed","code":"Q"})", "play", "Completed paw at with no object on your own."},
      {"picture", R"({"status":"completed","code":"I","target":"p1","picture":"a red barn"})", "art",
       "You looked at picture p1: a red barn. Looking alone does not establish liking it."},
      {"explore", R"({"status":"completed","code":"I","target":"t5"})", "explore",
       "Completed investigate with living plant / tree on your own."},
      {"look without picture", R"({"status":"completed","code":"L"})", nullptr, nullptr},
      {"long code", R"({"status":"completed","code":"EE"})", nullptr, nullptr},
      {"not completed", R"({"status":"failed","code":"E"})", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    PersonalityState p = fresh();
    p.record_activity_result(nlohmann::json::parse(row.message), 1000);
    if (row.kind == nullptr) {
      EXPECT_TRUE(p.evidence.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(p.evidence.size(), 1u) << row.name;
    EXPECT_EQ(utf8(last(p).kind), row.kind) << row.name;
    EXPECT_EQ(utf8(last(p).text), row.text) << row.name;
  }
  // Without a request id every result is "outcome:", so only the first is kept.
  PersonalityState p = fresh();
  p.record_activity_result(nlohmann::json::parse(R"({"status":"completed","code":"E"})"), 1000);
  // Code F gives play where E gave meal, so no cooldown applies and the equal id is what refuses
  // it.
  p.record_activity_result(nlohmann::json::parse(R"({"status":"completed","code":"F"})"), 2000);
  ASSERT_EQ(p.evidence.size(), 1u);
  EXPECT_EQ(last(p).id, u"outcome:");
}

}  // namespace
}  // namespace quorin
