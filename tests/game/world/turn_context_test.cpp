#include "game/world/snapshot/turn_context.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorin::game {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

TEST(TurnContext, FindsMergedRecordsUnderEveryKey) {
  const TurnContext context(parse(R"({
    "focus": {"lookTarget": {"id": "skyrim:ref:0000002A", "name": "Unknown Actor"}},
    "actors": {"nearby": [{"id": "skyrim:ref:0000002a", "name": "Grey Wolf", "level": 4}]}
  })"), 1000);
  for (const char16_t* key : {u"ref:0000002a", u"42", u"  SKYRIM:REF:0000002A "}) {
    const Json* found = context.find_entity(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["name"], "Grey Wolf");
  }
  EXPECT_EQ(context.find_entity(u"43"), nullptr);
}

TEST(TurnContext, RecordsSharingAKeyMergeAndOthersStayApart) {
  // The same text used as an id by two records: in the snapshot every indexed record has
  // an id, so a shared key makes them one object and the key moves to the merged record.
  const TurnContext context(parse(R"({
    "actors": {"nearby": [{"id": "bandit", "name": "Bandit", "refId": "0x10"}]},
    "objects": {"nearby": [{"id": "Bandit", "name": "Bandit Banner", "refId": "0x20"}]}
  })"), 0);
  const Json* found = context.find_entity(u"bandit");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["name"], "Bandit");
  EXPECT_EQ((*found)["kind"], "actor");  // the earlier record is the primary of the merge
  const TurnContext apart(parse(R"({
    "actors": {"nearby": [{"id": "a1", "name": "Bandit"}]},
    "objects": {"nearby": [{"id": "o1", "name": "Bandit"}]}
  })"), 0);
  EXPECT_EQ((*apart.find_entity(u"a1"))["kind"], "actor");
  EXPECT_EQ((*apart.find_entity(u"o1"))["kind"], "object");
  // A record without an id is neither indexed nor mentioned.
  // A record whose id comes out empty is neither indexed nor mentioned, though it has a refId.
  TurnContext unnamed(parse(R"({"objects": {"nearby": [{"refId": 0.5, "name": "Stone"}]}})"), 0);
  EXPECT_EQ(unnamed.snapshot()["objects"]["nearby"][0]["id"], "");
  EXPECT_EQ(unnamed.find_entity(u"0.5"), nullptr);
  EXPECT_TRUE(unnamed.mentioned_ids().empty());
}

TEST(TurnContext, HeldObjectBeliefAndInventoryCheck) {
  struct Row {
    const char* name;
    std::string companion;
    bool kept;
  };
  const std::string reported = R"("heldObject": {"hasObject": true, "reported": true, )";
  const Row rows[] = {
      {"only believed", R"({"heldObject": {"hasObject": true, "name": "Bone"}})", false},
      {"stacks 3 < 5 unchecked", "{" + reported + R"("name": "Bone"}, "inventory": {"itemsKnown": true, "includedStacks": 3, "totalStacks": 5, "items": []}})", true},
      {"no candidate", "{" + reported + R"("name": "Bone"}, "inventory": {"itemsKnown": true, "includedStacks": 5, "totalStacks": 5, "items": [{"name": "Bone", "count": 0}]}})", false},
      {"generic word unchecked", "{" + reported + R"("name": "thing"}, "inventory": {"itemsKnown": true, "includedStacks": 1, "totalStacks": 1, "items": [{"name": "Stick"}]}})", true},
      {"bow in Crossbow", "{" + reported + R"("name": "bow"}, "inventory": {"itemsKnown": true, "includedStacks": 1, "totalStacks": 1, "items": [{"name": "Crossbow"}]}})", true},
      {"words in tags", "{" + reported + R"("name": "Iron Sword"}, "inventory": {"itemsKnown": true, "includedStacks": 1, "totalStacks": 1, "items": [{"name": "Blade", "tags": ["iron", "sword"]}]}})", true},
      {"item without a count", "{" + reported + R"("name": "Bone"}, "inventory": {"itemsKnown": true, "includedStacks": 1, "totalStacks": 1, "items": [{"name": "Dog Bone"}]}})", true},
      {"no match", "{" + reported + R"("name": "Iron Sword"}, "inventory": {"itemsKnown": true, "includedStacks": 1, "totalStacks": 1, "items": [{"name": "Apple"}]}})", false},
      {"base form match", "{" + reported + R"("name": "Something", "baseId": "0x12EB7"}, "inventory": {"itemsKnown": true, "includedStacks": 1, "totalStacks": 1, "items": [{"name": "Blade", "baseId": "skyrim:form:00012eb7"}]}})", true},
      // Base ids that differ do not decide: the identifiers, then the name, are still asked.
      {"identifier match, base ids differ", "{" + reported + R"("id": "bone-7", "name": "Something", "baseId": "0x12EB7"}, "inventory": {"itemsKnown": true, "includedStacks": 1, "totalStacks": 1, "items": [{"id": "bone-7", "name": "Blade", "baseId": "0x99"}]}})", true},
      {"name match, base ids differ", "{" + reported + R"("name": "Iron Sword", "baseId": "0x12EB7"}, "inventory": {"itemsKnown": true, "includedStacks": 1, "totalStacks": 1, "items": [{"name": "Iron Sword", "baseId": "0x99"}]}})", true},
      {"nothing but base ids that differ", "{" + reported + R"("name": "Something", "baseId": "0x12EB7"}, "inventory": {"itemsKnown": true, "includedStacks": 1, "totalStacks": 1, "items": [{"name": "Blade", "baseId": "0x99"}]}})", false},
  };
  for (const Row& row : rows) {
    const TurnContext context(parse(R"({"companion": )" + row.companion + "}"), 0);
    const Json& held = context.snapshot()["companion"]["heldObject"];
    if (row.kept) {
      EXPECT_EQ(held["hasObject"], true) << row.name;
    } else {
      EXPECT_EQ(held.dump(), R"({"baseId":"","name":"","hasObject":false})") << row.name;
    }
  }
}

TEST(TurnContext, PointingKeysAndMentions) {
  TurnContext context(parse(R"({"focus": {
    "handPointing": {"left": {"target": {"id": "Wolf", "tags": ["focus", "enemy"]}}},
    "pointing": {"target": {"id": "wolf", "name": "Wolf"}}
  }})"), 1000);
  const auto keys = context.recent_keys();
  ASSERT_EQ(keys.size(), 1u);  // one key, referring to the later record
  EXPECT_EQ((*keys[0].first)["name"], "Wolf");
  const TurnContext number(parse(R"({"focus": {"pointing": {"target": {"id": 20}}}})"), 0);
  ASSERT_EQ(const_cast<TurnContext&>(number).recent_keys().size(), 1u);

  const TurnContext infinite(parse(R"({"actors": {"nearby": [{"id": "w", "name": "Wolf"}]}})"), HUGE_VAL);
  EXPECT_EQ(const_cast<TurnContext&>(infinite).mentioned_ids().size(), 0u);
}

// Every window: exactly the window old is fresh, one millisecond more is stale.
TEST(TurnContext, DiscourseWindows) {
  const Json wolf = parse(R"({"id": "wolf", "name": "Wolf", "kind": "actor"})");
  struct Window {
    const char* name;
    double window;
  };
  for (const Window w : {Window{"target", TurnContext::kTargetWindow}, Window{"object", TurnContext::kObjectWindow},
                         Window{"thrown", TurnContext::kThrownWindow}, Window{"mention", TurnContext::kMentionWindow},
                         Window{"pointing", TurnContext::kPointingWindow}}) {
    for (const double extra : {0.0, 1.0}) {
      TurnContext context(parse(R"({"focus": {"pointing": {"target": {"id": "p"}}}})"), 1000);
      context.remember_target(wolf);
      context.remember_object(wolf);
      context.remember_thrown_item(wolf);
      context.set_now(1000 + w.window + extra);
      const bool fresh = extra == 0.0;
      const std::string name = std::string(w.name) + (fresh ? " at the window" : " past it");
      if (std::string(w.name) == "target") {
        const auto [target, at] = context.last_target();
        EXPECT_EQ(target != nullptr, fresh) << name;
        EXPECT_EQ(at, fresh ? 1000.0 : 0.0) << name;
        EXPECT_EQ(context.last_target().first != nullptr, fresh) << name;
      } else if (std::string(w.name) == "object") {
        EXPECT_EQ(context.last_object() != nullptr, fresh) << name;
      } else if (std::string(w.name) == "thrown") {
        EXPECT_EQ(context.last_thrown_item() != nullptr, fresh) << name;
        EXPECT_EQ(context.item_events().size(), fresh ? 1u : 0u) << name;
      } else if (std::string(w.name) == "mention") {
        EXPECT_EQ(context.mention_age(u"wolf"), w.window + extra) << name;
        EXPECT_EQ(context.find_mention(u"WOLF") != nullptr, fresh) << name;
        EXPECT_EQ(context.mention_age(u"wolf"), fresh ? w.window : HUGE_VAL) << name;
      } else {
        EXPECT_EQ(context.recent_keys().size(), fresh ? 1u : 0u) << name;
      }
    }
  }
}

TEST(TurnContext, RememberingAndItemEvents) {
  TurnContext context(Json::object(), 500);
  for (const char* bad : {R"({"id": 0})", R"({"id": ""})", R"({"id": false})", R"({"id": null})", "[1]", "7"}) {
    EXPECT_EQ(context.remember_target(parse(bad)), nullptr) << bad;
    EXPECT_EQ(context.remember_thrown_item(parse(bad)), nullptr) << bad;
  }
  EXPECT_EQ(context.last_target().first, nullptr);
  EXPECT_EQ(context.mention_age(u"x"), HUGE_VAL);

  for (int i = 0; i < 9; ++i) context.remember_thrown_item(Json{{"id", "stick" + std::to_string(i)}});
  auto events = context.item_events();
  ASSERT_EQ(events.size(), 8u);
  // Equal times keep the log's order, oldest first; stick0 was pushed out.
  EXPECT_EQ(events.front()->item["id"], "stick1");
  context.remember_thrown_item(Json{{"id", "stick3"}});
  events = context.item_events();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events.back()->item["id"], "stick3");  // one event, the newer, at the end of the log
  int threes = 0;
  for (const ItemEvent* e : events) threes += e->item["id"] == "stick3";
  EXPECT_EQ(threes, 1);

  // One entity mentioned under several keys is listed once.
  context.remember_target(parse(R"({"id": "skyrim:ref:0x2A", "name": "Wolf"})"));
  const auto ids = context.mentioned_ids();
  int wolves = 0;
  for (const Json* e : ids) wolves += e->value("name", "") == "Wolf";
  EXPECT_EQ(wolves, 1);
  EXPECT_EQ(context.mention_age(u"42"), 0.0);
  // A key only among the mentions is not in the entity index.
  EXPECT_EQ(context.find_entity(u"42"), nullptr);
}

// Many indexed entities with interleaved lookups and remembers: references handed out
// stay valid until the next write of their member (run under AddressSanitizer too).
TEST(TurnContext, ManyEntitiesAndInterleavedCalls) {
  Json world = Json::object();
  for (int i = 0; i < 100; ++i) {
    world["actors"]["nearby"].push_back(Json{{"id", "a" + std::to_string(i)}, {"name", "Wolf"}, {"tags", {"focus", "x"}}});
    world["objects"]["nearby"].push_back(Json{{"id", "a" + std::to_string(i % 7)}, {"name", "Stick"}});
  }
  TurnContext context(world, 100);
  for (int i = 0; i < 100; ++i) {
    const Json* found = context.find_entity(u"a" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
    ASSERT_NE(found, nullptr);
    const Json* mention = context.find_mention(u"a1");
    ASSERT_NE(mention, nullptr);
    EXPECT_FALSE((*mention)["tags"].dump().find("focus") != std::string::npos);
    const Json copy = *found;
    context.remember_target(copy);
    context.remember_thrown_item(copy);
    EXPECT_LE(context.item_events().size(), TurnContext::kItemEventLimit);
  }
}

}  // namespace
}  // namespace quorin::game
