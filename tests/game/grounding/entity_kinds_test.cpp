/*
 * Table-driven checks of how a JSON entity or step is classified: its kind, its display name,
 * whether a target suits a step, and who counts as the companion or the player. The rows hold raw
 * JSON text that is parsed inside the loop, so they also cover odd input such as capitals, text
 * where a boolean is expected, and falsy values in place of a record. The first tests need no
 * world. The last one builds a Turn, because companion and player are judged against the message
 * the turn was made from.
 */
#include "game/grounding/entity_kinds.h"

#include "grounding_fixture.h"

#include <gtest/gtest.h>

namespace quorin::game::grounding {
namespace {

TEST(EntityKinds, KindPredicates) {
  struct Row {
    // Appears only in the failure message, so that a failing row can be told apart from its
    // neighbours.
    const char* name;
    const char* entity;
    bool item, plant, live;
    // An empty text stands for an entity that fits no category. It differs from "object", which a
    // door or a capitalised "Item" still gets.
    const char16_t* category;
  };
  // Case matters in some places and not in others: "Actor" is a live actor, yet "Item" is no item
  // and drops to the object category. A missing isAlive counts as alive, and of the isAlive values
  // here only the boolean false makes the actor dead; the text "false" does not. A Dead tag also
  // ends life, and the kind "corpse" outweighs an actor tag.
  const Row rows[] = {
      {"capital Item is no item", R"({"kind": "Item"})", false, false, false, u"object"},
      {"capital Actor is an actor", R"({"kind": "Actor"})", false, false, true, u"actor"},
      {"actor without isAlive", R"({"kind": "actor"})", false, false, true, u"actor"},
      {"isAlive as text false", R"({"kind": "actor", "isAlive": "false"})", false, false, true, u"actor"},
      {"isAlive false", R"({"kind": "actor", "isAlive": false})", false, false, false, u"actor"},
      {"corpse with actor tag", R"({"kind": "corpse", "tags": ["actor", "npc"]})", false, false, false, u"corpse"},
      {"npc tag in capitals", R"({"tags": ["NPC"]})", false, false, true, u""},
      {"dead tag", R"({"kind": "actor", "tags": ["Dead"]})", false, false, false, u"actor"},
      {"door is an object", R"({"kind": "door"})", false, false, false, u"object"},
      {"loot tag", R"({"tags": ["loot"]})", true, false, false, u"object"},
      {"ingredient tag", R"({"tags": ["ingredient"]})", false, true, false, u"object"},
      {"surface id", R"({"id": "Surface:floor", "kind": ""})", false, false, false, u"environment"},
      {"surface tag", R"({"tags": ["surface"]})", false, false, false, u"environment"},
      {"nothing known", R"({"id": "x", "tags": ["shiny"]})", false, false, false, u""},
  };
  for (const Row& row : rows) {
    const Json entity = parse(row.entity);
    EXPECT_EQ(is_item(&entity), row.item) << row.name;
    EXPECT_EQ(is_plant(&entity), row.plant) << row.name;
    EXPECT_EQ(is_live_actor(&entity), row.live) << row.name;
    EXPECT_EQ(entity_category(&entity), row.category) << row.name;
  }
  // The pointer is valid here but the value behind it is null, false, 0 or an empty text. The
  // predicates have to cope with such a non-object value and report no live actor and no category.
  for (const char* falsy : {"null", "false", "0", "\"\""}) {
    const Json entity = parse(falsy);
    EXPECT_FALSE(is_live_actor(&entity));
    EXPECT_EQ(entity_category(&entity), u"");
  }
}

// The name is the first truthy member, tried with name before baseName and baseName before id. An
// empty text or the number 0 is falsy and is passed over, so {"name": 0, "id": "a1"} yields "a1".
// A numeric refId is turned into text, 26 becoming "26", and a record with none of these members
// yields an empty name rather than an error.
TEST(EntityKinds, DisplayNameFallsBackThroughTruthyMembers) {
  struct Row {
    const char* entity;
    const char16_t* name;
  };
  const Row rows[] = {
      {R"({"name": "Lydia", "baseName": "Housecarl"})", u"Lydia"},
      {R"({"name": "", "baseName": "Housecarl", "id": "x"})", u"Housecarl"},
      {R"({"name": 0, "id": "a1"})", u"a1"},
      {R"({"refId": 26})", u"26"},
      {R"({"tags": []})", u""},
  };
  for (const Row& row : rows) {
    const Json entity = parse(row.entity);
    EXPECT_EQ(entity_display_name(&entity), row.name) << row.entity;
  }
}

TEST(EntityKinds, StepFits) {
  struct Row {
    const char* name;
    const char* target;
    const char* step;
    bool fits;
  };
  // A surface suits a step that only goes there: an empty action or dog_go_to fits and dog_fetch
  // does not, unless its intent says go_to. For loot, a dead actor needs a tag such as lootable,
  // while a live one is refused even with lootable and container tags. An item can be looted only
  // when it is also a container. Eating wants a real item with an edible mark, so the kind "food"
  // alone fails. A step like dog_follow puts no such demand on its target.
  const Row rows[] = {
      {"surface, empty action", R"({"id": "surface:floor:1"})", R"({})", true},
      {"surface, go to", R"({"id": "surface:floor:1"})", R"({"action": "dog_go_to"})", true},
      {"surface, fetch", R"({"id": "surface:floor:1"})", R"({"action": "dog_fetch"})", false},
      {"surface, fetch meaning go_to", R"({"id": "surface:floor:1"})", R"({"action": "dog_fetch", "intent": "go_to"})", true},
      {"dead actor not lootable", R"({"kind": "actor", "isAlive": false})", R"({"action": "dog_loot"})", false},
      {"dead actor lootable", R"({"kind": "actor", "isAlive": false, "tags": ["lootable"]})", R"({"intent": "loot"})", true},
      {"live actor never", R"({"kind": "actor", "isAlive": true, "tags": ["lootable", "container"]})", R"({"action": "dog_loot"})", false},
      {"item alone", R"({"kind": "item"})", R"({"action": "dog_loot"})", false},
      {"item that is a container", R"({"kind": "item", "tags": ["container"]})", R"({"action": "dog_loot"})", true},
      {"tagged item, no holder", R"({"tags": ["item", "lootable"]})", R"({"action": "dog_loot"})", false},
      {"corpse", R"({"kind": "corpse"})", R"({"action": "DOG_LOOT"})", true},
      {"food kind is no item to eat", R"({"kind": "food", "tags": ["food"]})", R"({"action": "dog_eat"})", false},
      {"edible item", R"({"kind": "item", "tags": ["edible"]})", R"({"intent": "eat"})", true},
      {"plain item to eat", R"({"kind": "item"})", R"({"action": "dog_eat"})", false},
      {"container to fetch", R"({"kind": "container"})", R"({"intent": "Fetch"})", true},
      {"actor to fetch", R"({"kind": "actor"})", R"({"action": "dog_fetch"})", false},
      {"surface-tagged item to fetch", R"({"kind": "item", "tags": ["surface"]})", R"({"action": "dog_pick_up"})", false},
      {"anything to follow", R"({"kind": "actor"})", R"({"action": "dog_follow"})", true},
  };
  for (const Row& row : rows) {
    const Json target = parse(row.target);
    const Json step = parse(row.step);
    EXPECT_EQ(target_fits_step(&target, &step), row.fits) << row.name;
  }
  // The item check is the stricter of the two. This pair of action and intent makes a surface pass
  // target_fits_step in the table above, but target_fits_item_step still refuses it, even though
  // the record also says kind "item". Swapping one function for the other would therefore change
  // what a surface may be used for.
  const Json surface = parse(R"({"id": "surface:floor:1", "kind": "item"})");
  const Json fetch = parse(R"({"action": "dog_fetch", "intent": "go_to"})");
  EXPECT_FALSE(target_fits_item_step(&surface, &fetch));
}

TEST(EntityKinds, StepKinds) {
  struct Row {
    const char* step;
    // The five answers are independent, since the same step can satisfy a broad predicate and fail
    // the narrow one beside it.
    bool wants_item, attack, protect, attack_step, fetch;
  };
  // Attack and fetch each have a broad and a narrow test. "bite" is an attack but no attack step,
  // and "pickup" wants an item but is no fetch step. Letter case is treated differently too:
  // "Fetch" still wants an item, while "Attack" matches nothing. An action can decide where the
  // intent is unknown, as with intent "x" and dog_attack. A bare text in place of the step object
  // matches nothing.
  const Row rows[] = {
      {R"({"intent": "Attack"})", false, false, false, false, false},
      {R"({"intent": "attack"})", false, true, false, true, false},
      {R"({"intent": "bite"})", false, true, false, false, false},
      {R"({"intent": "x", "action": "dog_attack"})", false, true, false, true, false},
      {R"({"intent": "Fetch"})", true, false, false, false, false},
      {R"({"intent": "bring"})", true, false, false, false, true},
      {R"({"action": "dog_fetch"})", true, false, false, false, true},
      {R"({"intent": "pickup"})", true, false, false, false, false},
      {R"({"action": "dog_cover_player"})", false, false, true, false, false},
      {R"("attack")", false, false, false, false, false},
  };
  for (const Row& row : rows) {
    const Json step = parse(row.step);
    EXPECT_EQ(step_wants_item(&step), row.wants_item) << row.step;
    EXPECT_EQ(step_is_attack(&step), row.attack) << row.step;
    EXPECT_EQ(step_is_protect(&step), row.protect) << row.step;
    EXPECT_EQ(is_attack_step(&step), row.attack_step) << row.step;
    EXPECT_EQ(is_fetch_step(&step), row.fetch) << row.step;
  }
  // The quotation marks belong to the dump of a JSON text value, so this pins both the wording and
  // the type of the evidence.
  EXPECT_EQ(fresh_recent_hostile_evidence().dump(), "\"fresh_recent_hostile\"");
}

TEST(EntityKinds, ReadingRequestsAndBooks) {
  struct StepRow {
    const char* step;
    bool reading;
  };
  // The words can come from rawText, from the text of targetHint or from targetName in
  // actionArguments, so "sniff" with the target name "letter" still asks for reading. Words alone
  // do not settle it: "read this one" counts with dog_sniff but not with the intent "read". Asking
  // what something says counts, and asking what it means does not.
  const StepRow steps[] = {
      {R"({"action": "dog_sniff", "rawText": "read this one"})", true},
      {R"({"intent": "read", "rawText": "read this one"})", false},
      {R"({"intent": "inspect", "rawText": "", "targetHint": {"text": "the old Diary"}})", true},
      {R"({"intent": "inspect", "rawText": "tell me what it says"})", true},
      {R"({"intent": "inspect", "rawText": "what does that say"})", true},
      {R"({"intent": "inspect", "rawText": "what does it mean"})", false},
      {R"({"intent": "inspect", "rawText": "sniff", "actionArguments": {"targetName": "letter"}})", true},
  };
  for (const StepRow& row : steps) {
    const Json step = parse(row.step);
    EXPECT_EQ(is_reading_request(&step), row.reading) << row.step;
  }
  struct BookRow {
    const char* entity;
    bool book;
  };
  // Several signs can mark a book. The kind must be spelled "book" in small letters, the form type
  // may be the number 27 or the text "27", at the top or under game.skyrim, and a word in name or
  // baseName can do it. Names and tags use different words: "Volume" in a name is enough, but a
  // volume tag on "Thing" is not, while a tome tag is. The last rows are falsy values instead of
  // records.
  const BookRow books[] = {
      {R"({"kind": "book"})", true},
      {R"({"kind": "Book", "name": "Thing"})", false},
      {R"({"formType": "27"})", true},
      {R"({"game": {"skyrim": {"formType": 27}}})", true},
      {R"({"tags": ["volume"], "name": "Thing"})", false},
      {R"({"name": "Old Volume"})", true},
      {R"({"name": "Chair", "baseName": "Journal"})", true},
      {R"({"tags": ["tome"]})", true},
      {"false", false},
      {"0", false},
      {"\"\"", false},
  };
  for (const BookRow& row : books) {
    const Json entity = parse(row.entity);
    EXPECT_EQ(is_book_entity(&entity), row.book) << row.entity;
  }
}

TEST(EntityKinds, CompanionAndPlayer) {
  // One turn serves all the rows. The companion test reads it through the request and the player
  // test through the context, so both objects must come from the same Turn.
  Turn turn(R"({"companion": {"id": "Quorin-1", "name": "Quorin"}, "player": {"name": "Ada"}})");
  struct Row {
    const char* name;
    const char* entity;
    bool companion, player;
  };
  // Identifiers and names are compared without regard to case, so "quorin-1" meets "Quorin-1" and
  // "ada" meets "Ada". A relation or a tag is enough to mark the player even when the id and name
  // say nothing.
  const Row rows[] = {
      {"companion id in other case", R"({"id": "quorin-1"})", true, false},
      {"player by name", R"({"id": "p", "name": "ada"})", false, true},
      {"player by relation", R"({"id": "p", "relation": "Player"})", false, true},
      {"player by tag", R"({"id": "p", "tags": ["player"]})", false, true},
      {"someone else", R"({"id": "npc1", "name": "Lydia", "kind": "actor"})", false, false},
  };
  for (const Row& row : rows) {
    const Json entity = parse(row.entity);
    EXPECT_EQ(is_companion(turn.request, &entity), row.companion) << row.name;
    EXPECT_EQ(is_player(turn.context, &entity), row.player) << row.name;
  }
  const Json lydia = parse(R"({"id": "npc1", "name": "Lydia", "kind": "actor"})");
  // Lydia qualifies because she is an actor, is not marked dead, and is neither the companion nor
  // the player of this turn.
  EXPECT_TRUE(is_other_live_actor(turn.request, &lydia));

  // Without a companion object nobody is the companion; without a player only relation and tag count.
  Turn bare(R"({"companion": "Quorin"})");
  const Json named = parse(R"({"id": "quorin", "name": "Quorin"})");
  EXPECT_FALSE(is_companion(bare.request, &named));
  const Json by_name = parse(R"({"name": "Ada"})");
  const Json by_relation = parse(R"({"relation": "player"})");
  EXPECT_FALSE(is_player(bare.context, &by_name));
  EXPECT_TRUE(is_player(bare.context, &by_relation));
}

}  // namespace
}  // namespace quorin::game::grounding
