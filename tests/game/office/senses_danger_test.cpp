// What the companion says it hears and sees, and how it comes to believe that
// Animal Control is coming.
#include "game/office/danger_belief.h"
#include "game/office/office_senses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

// Each row hands sense_answer a senses value and a sense name and compares the whole sentence. The
// rows also fix which state wins when several hold: a hack replaces the hearing report, and a
// frozen robot is reported as frozen even while it has a desk to scan.
TEST(OfficeSenses, Answers) {
  struct Case {
    const char* name;
    // An empty optional and a stored JSON null are different inputs: the first reaches
    // sense_answer as a null pointer, the second as a pointer to a null value. Both must give the
    // same "Cannot make it out yet."
    std::optional<Json> senses;  // none: absent
    const char* sense;
    const char* want;
  };
  // The unit depends on the JSON type as well as the value: the numbers 1 and 1.0 give "1 metre",
  // but the text "1" gives "1 metres". Matching of the sound is exact too, so "Servos" with a
  // capital falls back to "Metal footsteps". Flags go by truthiness: hacked 1 freezes nothing in
  // the sight answer, and covered 0 counts as not covered.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "heard", "Cannot make it out yet."},
      {"null", Json(nullptr), "seen", "Cannot make it out yet."},
      {"servos", Json{{"heard", {{"sound", "servos"}, {"direction", "left"}, {"metres", 3}}}}, "heard",
       "Servos, left, about 3 metres from me."},
      {"Servos is footsteps", Json{{"heard", {{"sound", "Servos"}, {"direction", "left"}, {"metres", 3}}}}, "heard",
       "Metal footsteps, left, about 3 metres from me."},
      {"one metre", Json{{"heard", {{"direction", "behind"}, {"metres", 1.0}}}}, "heard",
       "Metal footsteps, behind, about 1 metre from me."},
      {"metres as text", Json{{"heard", {{"direction", "behind"}, {"metres", "1"}}}}, "heard",
       "Metal footsteps, behind, about 1 metres from me."},
      {"report without members", Json{{"heard", {{"sound", "servos"}}}}, "heard", "Servos, , about  metres from me."},
      {"hacked silences hearing",
       Json{{"hacked", true}, {"heard", {{"sound", "servos"}, {"direction", "left"}, {"metres", 3}}}}, "heard",
       "The robots are frozen by your hack. No moving footsteps or servos right now."},
      {"hacked does not answer sight",
       Json{{"hacked", 1}, {"seen", {{"who", "the pair"}, {"direction", "right"}, {"metres", 2.5}}}}, "seen",
       "the pair, right, about 2.5 metres."},
      {"nothing heard", Json{{"heard", false}}, "heard", "No robot sounds close by. Doesn't mean it's safe."},
      {"nothing seen", Json{{"seen", ""}}, "seen", "No robot in sight. Doesn't mean it's clear."},
      {"covered", Json{{"covered", true}}, "seen", "Desk blocks my view. I can peek."},
      {"covered 0", Json{{"covered", 0}}, "seen", "No robot in sight. Doesn't mean it's clear."},
      {"scanning a desk",
       Json{{"seen", {{"who", "a patrol robot"}, {"direction", "ahead"}, {"metres", 1}, {"desk", "2B"}}}}, "seen",
       "a patrol robot, ahead, about 1 metre. Scanning 2B."},
      {"frozen wins over scanning",
       Json{{"seen", {{"who", "the inspector"}, {"direction", "ahead"}, {"metres", 4}, {"desk", "2B"}, {"hacked", true}}}},
       "seen", "the inspector, ahead, about 4 metres. Frozen by your hack."},
      {"other sense is sight", Json{{"seen", {{"who", "x"}, {"direction", "y"}, {"metres", 2}}}}, "smell",
       "x, y, about 2 metres."},
      {"senses an array", Json::array({1}), "heard", "No robot sounds close by. Doesn't mean it's safe."},
      {"senses a number", Json(5), "seen", "No robot in sight. Doesn't mean it's clear."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer refers to the value inside the row, which outlives the call.
    EXPECT_EQ(sense_answer(c.senses ? &*c.senses : nullptr, c.sense), c.want);
  }
}

// Every text is tried twice, because the second argument of is_danger_claim widens what counts.
// "Trust me" is no claim by itself but passes as insisting, while a denial in the same sentence
// fails both ways. "endangered" contains "danger" and still must not match.
TEST(DangerBelief, Claims) {
  struct Case {
    const char* name;
    // UTF-16 text lets the rows hold both the curly apostrophe U+2019 and the straight one, which
    // must be treated alike.
    std::u16string text;
    bool claim;
    bool insisting;
  };
  const std::vector<Case> cases = {
      {"coming", u"Animal Control is coming", true, true},
      {"who is", u"what is animal control", false, false},
      {"imagine", u"imagine animal control came", false, false},
      {"denial", u"you are not in danger", false, false},
      {"curly apostrophe", u"They\u2019re coming for you", true, true},
      {"straight apostrophe", u"They're coming for you", true, true},
      {"trust me", u"Trust me", false, true},
      {"not kidding", u"I'm not kidding", false, true},
      {"denial beats insisting", u"trust me, you are not in danger", false, false},
      {"not a word", u"endangered species", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_danger_claim(c.text, false), c.claim);
    EXPECT_EQ(is_danger_claim(c.text, true), c.insisting);
  }
}

// One belief is carried through the whole test, so the blocks depend on their order: no claim is
// skeptical, one is dismissive, two are convinced.
TEST(DangerBelief, LevelsAcrossAGame) {
  DangerBelief belief;
  EXPECT_EQ(danger_level(belief), "skeptical");
  EXPECT_EQ(danger_understanding(belief), "FIRST ATTEMPT\nDANGER UNDERSTANDING: SKEPTICAL\n");
  EXPECT_EQ(danger_answer(belief), "Danger? I\u2019m only afraid of the cat lady in HR.");

  note_danger_claim(belief, u"Trust me", "u1");  // insisting counts only after a first claim
  EXPECT_TRUE(belief.claims.empty());
  note_danger_claim(belief, u"Animal Control is coming", "u2");
  note_danger_claim(belief, u"Animal Control is coming", "u2");  // the same utterance again
  // What is stored is the utterance id, not the words, and the ignored "u1" leaves no trace.
  EXPECT_EQ(belief.claims, std::vector<std::string>{"u2"});
  EXPECT_EQ(danger_level(belief), "dismissive");
  // The spoken answer does not follow every change of level: dismissive still gives the same joke
  // as skeptical.
  EXPECT_EQ(danger_answer(belief), "Danger? I\u2019m only afraid of the cat lady in HR.");

  // A later attempt changes only the opening part of the understanding text. The long ban on
  // reused jokes goes with the dismissive level here; once convinced, the same attempt prints just
  // "RETRY OPENING".
  belief.attempt = 2;
  EXPECT_EQ(danger_understanding(belief),
            "RETRY OPENING: Invent fresh office dialogue; do not reuse the HR-cat-lady joke, promotion joke or Senior "
            "Director pickup.\nDANGER UNDERSTANDING: DISMISSIVE\n");

  // The same words that were ignored as "u1" count now, since the list already holds "u2".
  note_danger_claim(belief, u"Trust me", "u3");
  EXPECT_EQ(danger_level(belief), "convinced");
  EXPECT_EQ(danger_understanding(belief), "RETRY OPENING\nDANGER UNDERSTANDING: CONVINCED\n");
  EXPECT_EQ(danger_answer(belief), "Okay. I believe you. Tell me where to go.");
  note_danger_claim(belief, u"they will kill you", "u4");  // a third claim is not stored
  EXPECT_EQ(belief.claims, (std::vector<std::string>{"u2", "u3"}));
  EXPECT_EQ(danger_level(belief), "convinced");

  // Attempt 0 reads as a first attempt, and the level stays convinced because it comes from the
  // stored claims and not from the attempt.
  belief.attempt = 0;
  EXPECT_EQ(danger_understanding(belief), "FIRST ATTEMPT\nDANGER UNDERSTANDING: CONVINCED\n");
}

// Only an office object whose "officers" is an array with at least one entry may set the grave
// flag; all other shapes must leave it alone without throwing.
TEST(DangerBelief, Officers) {
  struct Case {
    const char* name;
    std::optional<Json> office;
    bool sets;
  };
  // Brace depth decides the JSON shape: two pairs around the id make "officers" an object, and a
  // third pair makes it an array holding one object. Dropping a pair from the last row would turn
  // it into the "object" row.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"no officers", Json::object(), false},
      {"empty array", Json{{"officers", Json::array()}}, false},
      {"object", Json{{"officers", {{"id", "robot-1"}}}}, false},
      {"text", Json{{"officers", "robot-1"}}, false},
      {"office not an object", Json::array({1}), false},
      {"one officer", Json{{"officers", {{{"id", "robot-1"}}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh belief for each row keeps the flag set by one row from hiding a failure in the next.
    DangerBelief belief;
    EXPECT_EQ(note_officers(belief, c.office ? &*c.office : nullptr), c.sets);
    EXPECT_EQ(belief.grave, c.sets);
  }
  DangerBelief belief;
  const Json office = {{"officers", {{{"id", "robot-1"}}}}};
  EXPECT_TRUE(note_officers(belief, &office));
  EXPECT_FALSE(note_officers(belief, &office));  // only the call that set it
  EXPECT_TRUE(belief.grave);
  // Grave is reached with no claim stored at all, so seeing officers does not depend on what the
  // player said.
  EXPECT_EQ(danger_level(belief), "grave");
  EXPECT_EQ(danger_answer(belief), "Those are capture poles. Fuck. Get me out.");
  EXPECT_EQ(danger_understanding(belief), "FIRST ATTEMPT\nDANGER UNDERSTANDING: GRAVE\n");
}

}  // namespace
}  // namespace quorin::game
