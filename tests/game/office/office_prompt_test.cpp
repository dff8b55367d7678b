// The OFFICE block of an office turn's prompt.
#include "game/office/office_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

const char* const kOfficersHeader =
    "OFFICERS (id | sector | role | activity | targetCell | distance metres | nearby | scan seconds; none means not "
    "targeting a desk)\n";
const char* const kRelativeHeader = "RELATIVE CUBICLES (at speech onset; null means none that way)\n";

Json turn_with_office(Json office) { return Json{{"state", Json{{"office", std::move(office)}}}}; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

TEST(OfficePrompt, RichOffice) {
  // The keys come in shuffled order and include node, extra and a y coordinate, which the summary
  // drops while it puts the rest in its own order. Halves round upward: -2.25 gives -2.2, 7.75
  // gives 7.8, and the distance -0.5 prints as 0 without a minus sign.
  Json turn = turn_with_office({
      {"node", "cubicle 1B"},
      {"extra", "left out"},
      {"cell", "1B"},
      {"liftOpen", false},
      {"position", {{"x", -2.25}, {"z", 7.75}, {"y", 9}}},
      {"facing", {{"x", 0}, {"z", -1}}},
      {"hidden", false},
      {"hack", {{"remaining", 3.14159}, {"used", 1}}},
      {"shutters", {true, true, false}},
      {"senses", {{"heard", nullptr}}},
      {"officers",
       {{{"id", "robot-1"}, {"sector", "north"}, {"role", "patrol"}, {"activity", "walking"}, {"targetCell", "2B"},
         {"distance", 4.5}, {"nearby", true}, {"scanIn", 2}},
        {{"id", "robot-2"}, {"sector", nullptr}, {"role", "patrol"}, {"activity", "idle"}, {"targetCell", ""},
         {"distance", -0.5}, {"nearby", false}, {"scanIn", nullptr}},
        {{"id", "robot-searcher"}, {"distance", "7.25"}}}},
      {"waitingForClear", {{"robotIds", {"robot-1", "robot-2"}}, {"destination", "cell-2B"}}},
  });
  // Aliases are found by id, since o1 and o2 carry no label. The expected line tells two gaps
  // apart: farthest is undefined because cubicle 4C has no entity in this turn, whereas behind is
  // null because there is no cubicle that way.
  turn["entities"] = {{"o0", {{"id", "cell-1C"}, {"label", "1C"}}}, {"o1", {{"id", "desk"}}}, {"o2", {{"id", "cell-2B"}}}};
  DangerBelief belief;
  belief.attempt = 2;
  belief.grave = true;
  EXPECT_EQ(office_snapshot_prompt(turn, belief),
            std::string("OFFICE\n") +
                R"({"cell":"1B","position":{"x":-2.2,"z":7.8},"facing":{"x":0,"z":-1},"hidden":false,)"
                R"("hack":{"used":1,"remaining":3.1},"senses":{"heard":null},"shutters":[true,true,false],"liftOpen":false})"
                "\n" +
                kOfficersHeader +
                "robot-1 | north | patrol | walking | 2B | 5 | true | 2\n"
                "robot-2 |  | patrol | idle | none | 0 | false | -\n"
                "robot-searcher |  |  |  | none | 7 |  | -\n"
                "RETRY OPENING\nDANGER UNDERSTANDING: GRAVE\n"
                "PENDING: holding for robots robot-1,robot-2; destination cell-2B. Do not replace this order during "
                "conversation.\n" +
                kRelativeHeader +
                "next=o1 (your desk); nearest=o1 (your desk); farthest=undefined (cubicle 4C); across=o0 (cubicle 1C); "
                "behind=null; ahead=o2 (cubicle 2B); left=o1 (your desk); right=o0 (cubicle 1C)\n");
}

// A turn without a state, a turn that is an array, and an office that is a text or null give the
// same block. The headings still appear, with "none" for the officers and an empty line for the
// relative cubicles.
TEST(OfficePrompt, EmptyOffice) {
  const std::string want = std::string("OFFICE\n{}\n") + kOfficersHeader + "none\n" +
                           "FIRST ATTEMPT\nDANGER UNDERSTANDING: SKEPTICAL\n" + kRelativeHeader + "\n";
  for (const Json& turn : {Json::object(), Json::array(), turn_with_office("closed"), turn_with_office(nullptr)}) {
    SCOPED_TRACE(turn.dump());
    EXPECT_EQ(office_snapshot_prompt(turn, DangerBelief{}), want);
  }
}

TEST(OfficePrompt, Summary) {
  struct Case {
    const char* name;
    Json office;
    const char* want;  // the line after "OFFICE"
  };
  // What happens to a key depends on its value. position stays when it is null or 0, but hack
  // false disappears, while hack true is kept with a null remaining, since it has no such member.
  // A text as facing likewise gives null for x and z. Numeric text is converted first, so " 2.25 "
  // becomes 2.3. Numbers print as JSON.stringify writes them: 1e21 as 1e+21 and -0 as 0.
  const std::vector<Case> cases = {
      {"position rounded, y dropped", {{"position", {{"x", 2.25}, {"z", -2.25}, {"y", 9}}}},
       R"({"position":{"x":2.3,"z":-2.2}})"},
      {"position null stays", {{"position", nullptr}}, R"({"position":null})"},
      {"position 0 stays", {{"position", 0}}, R"({"position":0})"},
      {"facing of a text", {{"facing", "north"}}, R"({"facing":{"x":null,"z":null}})"},
      {"hack true", {{"hack", true}}, R"({"hack":{"remaining":null}})"},
      {"hack false left out", {{"hack", false}, {"cell", "2B"}}, R"({"cell":"2B"})"},
      {"hack used first", {{"hack", {{"remaining", 3.14159}, {"used", 1}}}}, R"({"hack":{"used":1,"remaining":3.1}})"},
      {"hack remaining text", {{"hack", {{"remaining", " 2.25 "}}}}, R"({"hack":{"remaining":2.3}})"},
      {"escapes", {{"cell", "a\"b\x01"}}, R"({"cell":"a\"b\u0001"})"},
      {"numbers", {{"props", {1e21, 7, 0.1, -0.0}}}, R"({"props":[1e+21,7,0.1,0]})"},
      {"summary order", {{"liftOpen", true}, {"timeBucket", 3}, {"cell", "1A"}, {"moving", nullptr}},
       R"({"cell":"1A","moving":null,"timeBucket":3,"liftOpen":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(office_snapshot_prompt(turn_with_office(c.office), DangerBelief{}))[1], c.want);
  }
}

TEST(OfficePrompt, OfficerLines) {
  struct Case {
    const char* name;
    Json officer;
    const char* want;
  };
  // Missing values print by column: id, sector, role, activity and nearby stay blank, targetCell
  // says none, distance says NaN and scanIn shows a dash. A scanIn of 0 is a value and prints as
  // 0. Other types follow script conversion, so [1, 2] becomes 1,2, an object becomes [object
  // Object] and a distance of true becomes 1. -2.5 rounds upward to -2.
  const std::vector<Case> cases = {
      {"id and distance", {{"id", "robot-searcher"}, {"distance", 4.5}}, "robot-searcher |  |  |  | none | 5 |  | -"},
      {"no distance", {{"id", "robot-1"}}, "robot-1 |  |  |  | none | NaN |  | -"},
      {"not an object", 5, " |  |  |  | none | NaN |  | -"},
      {"values as text", {{"id", 3}, {"sector", {1, 2}}, {"targetCell", {{"a", 1}}}, {"distance", true}, {"scanIn", 0}},
       "3 | 1,2 |  |  | [object Object] | 1 |  | 0"},
      {"half below zero", {{"distance", -2.5}}, " |  |  |  | none | -2 |  | -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Json::array keeps the single officer wrapped in a list whatever its type, including the bare
    // number 5.
    const Json turn = turn_with_office({{"officers", Json::array({c.officer})}});
    EXPECT_EQ(lines_of(office_snapshot_prompt(turn, DangerBelief{}))[3], c.want);
  }
  const Json empty = turn_with_office({{"officers", Json::array()}});
  EXPECT_EQ(lines_of(office_snapshot_prompt(empty, DangerBelief{}))[3], "none");
}

TEST(OfficePrompt, PendingWait) {
  struct Case {
    const char* name;
    Json waiting;
    const char* want;  // the line after the danger understanding
  };
  const char* const relative = "RELATIVE CUBICLES (at speech onset; null means none that way)";
  // A bare true opens the pending line with blank ids and no destination; a null id leaves an
  // empty place after its comma. false and 0 leave the line out, so position 6 already holds the
  // relative heading.
  const std::vector<Case> cases = {
      {"true", true, "PENDING: holding for robots ; destination none. Do not replace this order during conversation."},
      {"ids of any kind", {{"robotIds", {"a", 2, nullptr}}, {"destination", ""}},
       "PENDING: holding for robots a,2,; destination none. Do not replace this order during conversation."},
      {"false", false, relative},
      {"zero", 0, relative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prompt = office_snapshot_prompt(turn_with_office({{"waitingForClear", c.waiting}}), DangerBelief{});
    EXPECT_EQ(lines_of(prompt)[6], c.want);
  }
}

}  // namespace
}  // namespace quorin::game
