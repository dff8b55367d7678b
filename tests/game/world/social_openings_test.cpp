#include "game/world/live/social_openings.h"

#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>

namespace quorin::game {
namespace {

constexpr double kMemoryNow = 1.7e12;  // the store's wall clock

// Draws from a script, then 0.
struct ScriptedRandom {
  std::deque<double> draws;
  double operator()() {
    if (draws.empty()) return 0.0;
    const double next = draws.front();
    draws.pop_front();
    return next;
  }
};

MemoryRecord human(const char16_t* key, std::u16string text, std::int32_t importance = 1, double age = 100000) {
  MemoryRecord record;
  record.key = key;
  record.text = std::move(text);
  record.source = u"human";
  record.importance = importance;
  record.at = kMemoryNow - age;
  return record;
}

OpeningPlace nowhere() { return {}; }

// Quiet from `start`, then the first call that may open.
std::optional<SocialQuestion> open_after_quiet(SocialState& state, const std::vector<MemoryRecord>& records,
                                               double start, const OpeningPlace& place = nowhere()) {
  EXPECT_FALSE(social_opening(state, records, kMemoryNow, false, place, start));
  return social_opening(state, records, kMemoryNow, false, place, start + 45000);
}

TEST(SocialOpenings, CallbackThenOpeningThenCallbackThreeAtMost) {
  SocialState state(0, ScriptedRandom{});
  const std::vector<MemoryRecord> records = {human(u"preference:tea", u"I like my tea strong", 2),
                                             human(u"episode:sea", u"I grew up by the sea", 5)};
  std::vector<std::string> kinds, keys;
  double now = 100000;
  for (int i = 0; i < 4; ++i) {
    std::optional<SocialQuestion> opening;
    for (; now < 2000000 && !opening; now += 5000) opening = social_opening(state, records, kMemoryNow, false, nowhere(), now);
    if (!opening) break;
    kinds.push_back(opening->kind);
    keys.push_back(opening->key);
    EXPECT_EQ(opening->style, "quiet");
    EXPECT_EQ(opening->asked_at, 0);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"memory_callback", "social_opening", "memory_callback"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"episode:sea", "road_curiosity", "preference:tea"}));
  EXPECT_EQ(state.openings, 3);
}

TEST(SocialOpenings, TimingGates) {
  ScriptedRandom random{{0.5}};
  SocialState state(1000, random);
  EXPECT_EQ(state.next_opening_at, 91000);
  const std::vector<MemoryRecord> none;
  // Quiet long enough but too early after construction.
  EXPECT_FALSE(social_opening(state, none, kMemoryNow, false, nowhere(), 40000));
  EXPECT_FALSE(social_opening(state, none, kMemoryNow, false, nowhere(), 90999));
  // A busy moment restarts the quiet period.
  EXPECT_FALSE(social_opening(state, none, kMemoryNow, true, nowhere(), 95000));
  EXPECT_FALSE(state.quiet_running);
  EXPECT_FALSE(social_opening(state, none, kMemoryNow, false, nowhere(), 100000));
  EXPECT_FALSE(social_opening(state, none, kMemoryNow, false, nowhere(), 144999));
  const auto opening = social_opening(state, none, kMemoryNow, false, nowhere(), 145000);
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->key, "road_discovery");  // floor(0.5 x 10)
  EXPECT_EQ(state.next_opening_at, 145000 + 180000);
  // An open question holds the next one back.
  state.question_open = true;
  EXPECT_FALSE(social_opening(state, none, kMemoryNow, false, nowhere(), 400000));
  state.clear_question();
  EXPECT_TRUE(social_opening(state, none, kMemoryNow, false, nowhere(), 400000));
}

TEST(SocialOpenings, WhichMemoriesQualify) {
  const std::u16string ok = u"I like long walks";
  const struct {
    const char* name;
    std::vector<MemoryRecord> records;
    const char* callback;  // key, or null for a table question
  } rows[] = {
      {"preference", {human(u"preference:walks", ok)}, "preference:walks"},
      {"episode", {human(u"episode:walks", ok)}, "episode:walks"},
      {"learning", {human(u"human:learning:piano", ok)}, "human:learning:piano"},
      {"human name is no callback", {human(u"human:name", ok)}, nullptr},
      {"not the human's", [&] { auto r = human(u"preference:walks", ok); r.source = u"world"; return std::vector{r}; }(), nullptr},
      {"7 units", {human(u"preference:x", u"1234567")}, nullptr},
      {"8 units", {human(u"preference:x", u"12345678")}, "preference:x"},
      {"140 units", {human(u"preference:x", std::u16string(140, u'a'))}, "preference:x"},
      {"141 units", {human(u"preference:x", std::u16string(141, u'a'))}, nullptr},
      {"question mark", {human(u"preference:x", u"do you like cats?")}, nullptr},
      {"angle bracket", {human(u"preference:x", u"I like <b>cats")}, nullptr},
      {"line break", {human(u"preference:x", u"I like\ncats a lot")}, nullptr},
      {"instruction word", {human(u"preference:x", u"pretend you are a cat")}, nullptr},
      {"100 s old on the store's clock", {human(u"preference:x", ok, 1, 100000)}, "preference:x"},
      {"60 s old on the store's clock", {human(u"preference:x", ok, 1, 60000)}, nullptr},
      {"exactly 90 s old", {human(u"preference:x", ok, 1, 90000)}, "preference:x"},
      {"highest importance wins", {human(u"preference:a", ok, 1), human(u"preference:b", ok, 3), human(u"preference:c", ok, 3)},
       "preference:b"},
      {"the later record of a key stands for it",
       {human(u"preference:a", ok, 9), human(u"preference:b", ok, 2), human(u"preference:a", u"short", 9)},
       "preference:b"},
  };
  for (const auto& row : rows) {
    // The runtime's steady clock reads 200 s, far from the store's wall clock.
    SocialState state(0, nullptr);
    state.next_opening_at = 0;
    const auto opening = open_after_quiet(state, row.records, 155000);
    ASSERT_TRUE(opening) << row.name;
    if (row.callback == nullptr) {
      EXPECT_EQ(opening->kind, "social_opening") << row.name;
    } else {
      EXPECT_EQ(opening->kind, "memory_callback") << row.name;
      EXPECT_EQ(opening->key, row.callback) << row.name;
    }
  }
  SocialState state(0, nullptr);
  const auto callback = open_after_quiet(state, {human(u"episode:sea", u"I grew up by the sea")}, 100000);
  ASSERT_TRUE(callback);
  EXPECT_EQ(utf16_to_utf8(callback->question), "You once told me, \xE2\x80\x9CI grew up by the sea\xE2\x80\x9D I haven't forgotten.");
}

TEST(SocialOpenings, PlaceDecidesTheQuestions) {
  const struct {
    const char* name;
    OpeningPlace place;
    const char* key;
  } rows[] = {
      {"flooded gallery", {"crypt", u"The FLOODED Gallery", true}, "gallery_wading"},
      {"cavern chest", {"crypt", u"cavern chest room", true}, "cavern_depth"},
      {"sunken cavern", {"crypt", u"Sunken Cavern", true}, "cavern_depth"},
      {"crypt", {"crypt", u"Hall of Bones", true}, "crypt_builders"},
      {"deep", {"deep", u"", true}, "deep_return"},
      {"overworld", {"overworld", u"", true}, "road_open_route"},
      {"other cell", {"tower", u"Flooded Gallery", true}, "road_curiosity"},
      {"no cell", {std::nullopt, u"Flooded Gallery", true}, "road_curiosity"},
      {"no scene", {"crypt", u"", false}, "road_curiosity"},
  };
  for (const auto& row : rows) {
    SocialState state(0, nullptr);
    const auto opening = open_after_quiet(state, {}, 100000, row.place);
    ASSERT_TRUE(opening) << row.name;
    EXPECT_EQ(opening->key, row.key) << row.name;
  }

  // Once a place's questions are used, the general ones follow; a random draw picks within the list.
  SocialState state(0, ScriptedRandom{{0.99}});
  state.used_keys = {"deep_return"};
  auto opening = open_after_quiet(state, {}, 100000, {"deep", u"", true});
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->key, "deep_limits");
  SocialState general(0, ScriptedRandom{{0.99}});
  general.used_keys = {"deep_return", "deep_limits"};
  opening = open_after_quiet(general, {}, 100000, {"deep", u"", true});
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->key, "road_companion");

  SocialState spent(0, nullptr);
  for (const OpeningQuestion& row : opening_questions()) spent.used_keys.insert(row.key);
  EXPECT_FALSE(open_after_quiet(spent, {}, 100000));
  EXPECT_EQ(opening_questions().size(), 24u);
}

TEST(SocialOpenings, IgnoredQuestion) {
  const auto asked_state = [](double asked_at) {
    SocialState state(0, ScriptedRandom{{0.25, 0.7}});
    state.asked = SocialQuestion{"social_opening", "road_reward", u"What's your idea of a decent reward?"};
    state.asked->asked_at = asked_at;
    state.question_open = true;
    return state;
  };
  {
    SocialState state = asked_state(170000);  // asked 30 s before now
    const auto remark = ignored_question_opening(state, false, true, 200000);
    ASSERT_TRUE(remark);
    EXPECT_EQ(remark->kind, "ignored_question");
    EXPECT_EQ(remark->key, "road_reward");
    EXPECT_EQ(remark->question, ignored_question_lines()[2]);  // second draw 0.7
    EXPECT_EQ(state.next_opening_at, 200000 + 180000 + 0.25 * 120000);
    EXPECT_TRUE(state.question_settled);
    EXPECT_EQ(state.openings, 1);
    EXPECT_FALSE(ignored_question_opening(state, false, true, 205000));  // one remark per runtime
  }
  {
    SocialState state = asked_state(130000);  // asked 70 s before now
    EXPECT_FALSE(ignored_question_opening(state, false, true, 200000));
    EXPECT_TRUE(state.question_settled);
    EXPECT_EQ(state.openings, 0);
  }
  const struct {
    const char* name;
    bool suppress;
    bool moved;
    double elapsed;
  } quiet_rows[] = {
      {"not moved", false, false, 30000},
      {"suppressed", true, true, 30000},
      {"too soon", false, true, 19999},
  };
  for (const auto& row : quiet_rows) {
    SocialState state = asked_state(200000 - row.elapsed);
    EXPECT_FALSE(ignored_question_opening(state, row.suppress, row.moved, 200000)) << row.name;
    EXPECT_FALSE(state.question_settled) << row.name;
  }
  SocialState nothing_asked(0, nullptr);
  EXPECT_FALSE(ignored_question_opening(nothing_asked, false, true, 200000));
  SocialState spent = asked_state(170000);
  spent.openings = 3;
  EXPECT_FALSE(ignored_question_opening(spent, false, true, 200000));
}

TEST(SocialOpenings, DrawsOutsideTheUnitRangeStayInTheList) {
  for (double draw : {1.0, -0.5, std::nan(""), 0.999}) {
    SocialState state(0, [draw] { return draw; });
    const auto opening = open_after_quiet(state, {}, 100000, {"deep", u"", true});
    ASSERT_TRUE(opening) << draw;
    EXPECT_TRUE(opening->key == "deep_return" || opening->key == "deep_limits") << draw;
  }
}

TEST(SocialOpenings, SubstantiveReplies) {
  const struct {
    const char16_t* text;
    bool substantive;
  } rows[] = {
      {u"I grew up by the sea", true},  {u"why do you ask", false},     {u"Hold on, what is that", false},
      {u"never mind.", false},          {u"I don't know", false},       {u"yes", false},
      {u"sure, why not?", false},       {u"  Not really!  ", false},    {u"maybe later", false},
      {u"Treasure, obviously", true},   {u"\u00e9t\u00e9 chaud", true}, {u"", false},
      {u"Wait, is it food", false},     {u"I don't know yet, honestly", true},
  };
  for (const auto& row : rows) EXPECT_EQ(is_substantive_reply(row.text), row.substantive) << utf16_to_utf8(row.text);
}

}  // namespace
}  // namespace quorin::game
