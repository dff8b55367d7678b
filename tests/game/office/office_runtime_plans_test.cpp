// The office runtime's plan hooks: the emergency stop, quick office plans as
// plan objects, validation and binding with decoys and robot waits, and the
// dispatched-action note with its speech task.
#include "tests/game/office/office_runtime_fixture.h"

#include "game/office/office_plan_check.h"
#include "text/builtin_texts.h"

namespace quorin::game::testing {
namespace {

// The pair by the companion; the desk inspector near too, or far away.
ordered_json robots(bool inspector_near = true) {
  // The inspector's "nearby" flag is false in both variants; the argument moves just its distance,
  // 5 or 20. Tests that need "he" to be ambiguous between two robots pass true, so that 5 stands
  // beside the patrol robot's 3.
  return ordered_json::array(
      {{{"id", "robot-patrol-0"}, {"role", "paired patrol"}, {"nearby", true}, {"distance", 3}},
       {{"id", "robot-patrol-1"}, {"role", "paired patrol"}, {"nearby", false}, {"distance", 12}},
       {{"id", "robot-searcher"}, {"role", "desk inspector"}, {"nearby", false}, {"distance", inspector_near ? 5 : 20}}});
}

// Handles belong to one snapshot, so a target must be looked up in the same turn that is later
// passed to the runtime. An unknown id gives an empty string, not a failure, and an entity without
// an id compares as "".
std::string handle_of(const GameRuntime::Turn& turn, const std::string& id) {
  for (const Snapshot::EntityRef& ref : turn.snapshot->entities) {
    if (ref.entity.value("id", "") == id) return ref.handle;
  }
  return {};
}

// The default plan becomes JSON null, meaning the commands came without a plan of their own. A
// note that includes a speech task advances rt.theme_counter, so exact comparisons depend on how
// many such notes the runtime has already made.
std::string note_text(OfficeRuntime& rt, const std::vector<json>& commands, const GameRuntime::Turn& turn,
                      const ordered_json& plan = nullptr) {
  return utf16_to_utf8(rt.command_note(commands, turn, plan));
}

// A stop counts only when it is the whole utterance: case, outer blanks, a closing mark and a
// lead-in such as "dude," are tolerated, while "stop moving" or "stop at 3c" falls through with a
// null plan and leaves the waiting order alone.
TEST_F(OfficeTest, EmergencyStops) {
  struct Row {
    const char* name;
    std::u16string text;
    bool stops;
  };
  const Row rows[] = {
      {"bare", u"Stop", true},
      {"halt with a mark", u"halt!", true},
      {"freeze with a stop", u"Freeze.", true},
      {"dude, right there", u"dude, stop right there", true},
      {"blank around", u"  STOP  ", true},
      {"stop moving", u"stop moving", false},
      {"please stop", u"please stop", false},
      {"stopping somewhere", u"stop at 3c", false},
  };
  OfficeRuntime& rt = on_call();
  for (const Row& row : rows) {
    // Set again for each row, because a row that stops clears it and the rows that do not stop
    // must find it intact.
    rt.belief.pending_tail = "go to 2b";
    // A default-made turn holds no snapshot, so a bare stop has to be recognised without looking
    // up any entity.
    const ordered_json plan = rt.immediate_plan(row.text, GameRuntime::Turn{});
    if (row.stops) {
      // The comparison is on the dumped text, so the member order of the ordered JSON is part of
      // what is checked; "-" stands for no target.
      EXPECT_EQ(plan.dump(), R"({"steps":[{"name":"stop","target":"-","args":{}}],"reason":"emergency stop"})")
          << row.name;
      EXPECT_FALSE(rt.belief.pending_tail) << row.name;
    } else {
      EXPECT_TRUE(plan.is_null()) << row.name;
      EXPECT_EQ(rt.belief.pending_tail, "go to 2b") << row.name;
    }
  }
}

TEST_F(OfficeTest, AStopAbandonsTheWaitingOrder) {
  OfficeRuntime& rt = on_call(1, 1000, {{"officers", robots()}});
  GameRuntime::Utterance typed;
  typed.source = "text";
  // With the patrol robot at 3 and the inspector at 5, "he" fits both, so the runtime keeps "go to
  // 2b" as the pending tail until it learns which robot is meant.
  rt.human_message("once he leaves, then go to 2b", typed, 2000);
  ASSERT_EQ(rt.belief.pending_tail, "go to 2b");
  rt.human_message("Stop!", typed, 3000);
  EXPECT_FALSE(rt.belief.pending_tail);
  // The robot named afterwards answers nothing: no order is waiting.
  auto turn = rt.make_turn(std::nullopt, u"", 3100);
  // With a tail pending, "the pair" would complete the order. Once the stop has cleared it, the
  // same words are no order at all and the plan is null.
  EXPECT_TRUE(rt.fast_plan(u"the pair", *turn).is_null());
}

TEST_F(OfficeTest, QuickPlansAsPlanObjects) {
  struct Row {
    const char* name;
    std::u16string text;
    std::string want;  // the plan's dump; empty: check only the clarification member
    std::string clarification;  // "absent", "null" or the member's dump
    bool two_near = false;
  };
  const Row rows[] = {
      {"clarification kind 1", u"once he leaves, then hide",
       R"({"steps":[{"name":"stay","target":"-","args":{}}],"reply":"Where should I go once they are clear?","reason":"conditional clarification","clarification":null})",
       "null"},
      {"clarification kind 2", u"once he leaves, then go to 2b", "", R"({"tail":"go to 2b"})", true},
      {"an ordinary order", u"hide", R"({"steps":[{"name":"sneak","target":"-","args":{}}]})", "absent"},
      {"run and robot args", u"wait until the inspector leaves, then run to the cooler", "", "absent"},
  };
  // Two turns are frozen from different worlds: the first has the inspector at 20, the second at
  // 5. The rows can then choose between them, since a turn keeps its own snapshot after a newer
  // world state arrives.
  OfficeRuntime& rt = on_call(1, 1000, {{"officers", robots(false)}});
  auto turn = rt.make_turn(std::nullopt, u"", 2000);
  ASSERT_TRUE(rt.world_state(office_world(seq++, {{"officers", robots(true)}}), 2000));
  auto two_near = rt.make_turn(std::nullopt, u"", 2000);
  for (const Row& row : rows) {
    // A tail left over from one row could make the next row's text read as the answer to an
    // earlier question.
    rt.belief.pending_tail.reset();
    const ordered_json plan = rt.fast_plan(row.text, row.two_near ? *two_near : *turn);
    ASSERT_TRUE(plan.is_object()) << row.name;
    if (!row.want.empty()) EXPECT_EQ(plan.dump(), row.want) << row.name;
    // "absent" and "null" are different results: an ordinary order has no clarification member,
    // while a question with nothing to resume has the member set to null.
    if (row.clarification == "absent") {
      EXPECT_FALSE(plan.contains("clarification")) << row.name;
    } else {
      // This must be fatal, because the next line indexes a const object, where a missing key is
      // not allowed.
      ASSERT_TRUE(plan.contains("clarification")) << row.name;
      EXPECT_EQ(plan["clarification"].dump(), row.clarification) << row.name;
    }
  }
  // One sentence gives two steps with the same target: a wait that names the robot as the word
  // "inspector", then the run. The handle is spliced into the expected text because it is assigned
  // by the snapshot.
  const ordered_json waits = rt.fast_plan(u"wait until the inspector leaves, then run to the cooler", *turn);
  const std::string cooler = handle_of(*turn, "cooler");
  EXPECT_EQ(waits["steps"].dump(), R"([{"name":"wait_clear","target":")" + cooler +
                                       R"(","args":{"robot":"inspector"}},{"name":"go","target":")" + cooler +
                                       R"(","args":{"run":true}}])");
  EXPECT_TRUE(rt.fast_plan(u"tell me a joke", *turn).is_null());
}

TEST_F(OfficeTest, StepsAreCheckedAndConvertedBeforeBinding) {
  OfficeRuntime& rt = on_call(1, 1000, {{"officers", robots()}});
  auto turn = rt.make_turn(std::nullopt, u"", 2000);
  std::vector<Step> seen;
  const Snapshot* bound_against = nullptr;
  // The hook records what reaches the action layer after checking. The steps are copied, but the
  // snapshot is kept only as an address to compare, so it must not be read through after the call.
  rt.actions.bind = [&](const std::vector<Step>& steps, const Snapshot& snapshot, GameWorld&, std::u16string_view) {
    seen = steps;
    bound_against = &snapshot;
    return std::vector<json>{{{"id", "dog_go_to"}, {"targetId", "cell-3C"}}};
  };
  const std::string cell = handle_of(*turn, "cell-3C");
  // Both args have the wrong type, a string for "run" and a number for "robot". They are removed
  // before binding and the step itself still goes through.
  Step go{u"go", utf8_to_utf16(cell), json{{"run", "yes"}, {"robot", 7}}};
  const std::vector<json> commands = rt.bind_steps({go}, *turn, u"go to 3c");
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, u"go");
  EXPECT_EQ(seen[0].target, utf8_to_utf16(cell));
  EXPECT_EQ(seen[0].args.dump(), "{}");  // mistyped args are dropped
  EXPECT_EQ(bound_against, turn->snapshot.get());  // no decoy: the turn's own snapshot

  Step wait{u"wait_clear", u"-", json{{"robot", "pair"}}};
  rt.bind_steps({wait}, *turn, u"wait until the pair passes");
  // A robot given as a string survives the same filter that emptied the args above.
  EXPECT_EQ(seen.at(0).args.dump(), R"({"robot":"pair"})");

  // The office's own rules refuse first.
  Step attack{u"attack", u"-", json::object()};
  EXPECT_THROW(rt.bind_steps({attack}, *turn, u"attack"), std::runtime_error);

  // The step is the valid one from before, so the exception comes from the empty hook and not from
  // the checks on the step.
  rt.actions.bind = nullptr;
  try {
    rt.bind_steps({go}, *turn, u"go to 3c");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No action layer for this game.");
  }
}

TEST_F(OfficeTest, ADecoyIsUsableOnlyInTheBindingCopy) {
  OfficeRuntime& rt = on_call();
  auto turn = rt.make_turn(std::nullopt, u"", 2000);
  std::vector<std::pair<std::string, json>> tags;
  // The hook looks at the snapshot it is handed during binding, which is the one place where the
  // temporary "usable" tags can be seen. Tags are parsed again because entities are ordered JSON
  // and the list holds plain JSON.
  rt.actions.bind = [&](const std::vector<Step>&, const Snapshot& snapshot, GameWorld&, std::u16string_view) {
    for (const Snapshot::EntityRef& ref : snapshot.entities) {
      const std::string id = ref.entity.value("id", "");
      if (id == "printer" || id == "cell-2B" || id == "fern") tags.emplace_back(id, json::parse(ref.entity["tags"].dump()));
    }
    return std::vector<json>{{{"id", "dog_use"}, {"targetId", "printer"}}};
  };
  Step use{u"use", utf8_to_utf16(handle_of(*turn, "printer")), json::object()};
  ASSERT_EQ(rt.bind_steps({use}, *turn, u"use the printer").size(), 1u);
  // Exactly three means each of the watched ids was present once; otherwise the loop below could
  // pass without checking one of them.
  ASSERT_EQ(tags.size(), 3u);
  for (const auto& [id, list] : tags) {
    if (id == "fern") {
      EXPECT_EQ(list.dump(), "[]") << id;
    } else {
      EXPECT_EQ(list.dump(), R"(["usable"])") << id;
    }
  }
  // Binding must leave the turn's own snapshot as it was. If the tags leaked, later prompts and
  // plans built from this turn would see the decoys as usable.
  for (const Snapshot::EntityRef& ref : turn->snapshot->entities) {
    EXPECT_EQ(ref.entity["tags"].dump(), "[]") << ref.handle;
  }
  // A fresh turn is checked too, since a tag written into the shared world would show up here even
  // if the earlier snapshot looked unchanged.
  auto next = rt.make_turn(std::nullopt, u"", 2100);
  for (const Snapshot::EntityRef& ref : next->snapshot->entities) {
    EXPECT_EQ(ref.entity["tags"].dump(), "[]") << ref.handle;
  }
}

TEST_F(OfficeTest, RobotWaitsAreBoundToTheRobotsMeant) {
  OfficeRuntime& rt = on_call(1, 1000, {{"officers", robots()}});
  auto turn = rt.make_turn(std::nullopt, u"", 2000);
  const ordered_json& office = (*turn->snapshot->world)["office"];
  std::vector<json> answer;
  // The hook reads "answer" by reference, so each case below just assigns new commands and leaves
  // the hook in place.
  rt.actions.bind = [&](const std::vector<Step>&, const Snapshot&, GameWorld&, std::u16string_view) { return answer; };
  const Step wait{u"wait_clear", u"-", json::object()};

  // The first command has no arguments at all, which is bound as a wait for the nearby robots. The
  // second carries a "robot" argument but is not a wait, so it must come back as it went in.
  answer = {{{"id", "dog_wait_for_clear"}, {"targetId", ""}}, {{"id", "dog_sneak"}, {"arguments", {{"robot", "x"}}}}};
  std::vector<json> commands = rt.bind_steps({wait}, *turn, u"wait");
  EXPECT_EQ(commands[0]["arguments"].dump(), json({{"robotIds", robot_ids_text("nearby", office)}}).dump());
  // Without this check, the comparison above would also hold if no robot had been found.
  EXPECT_FALSE(robot_ids_text("nearby", office).empty());
  EXPECT_EQ(commands[1]["arguments"].dump(), R"({"robot":"x"})");  // other commands untouched

  answer = {{{"id", "dog_wait_for_clear"}, {"arguments", {{"robot", "inspector"}}}}};
  commands = rt.bind_steps({wait}, *turn, u"wait");
  // The word is replaced, not supplemented: "robot" disappears and "robotIds" holds the id of the
  // matching officer.
  EXPECT_EQ(commands[0]["arguments"].dump(), R"({"robotIds":"robot-searcher"})");

  // A name that fits no officer is not passed on or widened to the nearby robots; the order fails
  // with a question the player can answer.
  answer = {{{"id", "dog_wait_for_clear"}, {"arguments", {{"robot", "robot-9"}}}}};
  try {
    rt.bind_steps({wait}, *turn, u"wait");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Which robot\u2014the pair or the desk inspector?");
  }

  // Malformed commands raise the JSON library's type error.
  for (const json& bad : {json(5), json{{"id", "dog_wait_for_clear"}, {"arguments", 3}},
                          json{{"id", "dog_wait_for_clear"}, {"arguments", {{"robot", 2}}}}}) {
    // The three shapes are a command that is no object, arguments that are no object, and a robot
    // that is no string.
    answer = {bad};
    EXPECT_THROW(rt.bind_steps({wait}, *turn, u"wait"), nlohmann::json::type_error) << bad.dump();
  }
}

TEST_F(OfficeTest, ABindHookAnsweringANumberFailsTheOrderLikeAnyBinding) {
  OfficeRuntime& rt = on_call();
  rt.actions.bind = [](const std::vector<Step>&, const Snapshot&, GameWorld&, std::u16string_view) {
    return std::vector<json>{json(42)};
  };
  GameRuntime::Utterance typed;
  typed.source = "text";
  // This goes through the full message path, where the exception from binding is caught: no action
  // is sent, the player gets a fixed sentence, and the model is not asked.
  rt.human_message("go to 3c", typed, 2000);
  EXPECT_TRUE(of_type("companion_actions").empty());
  const auto done = of_type("assistant_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("text"), "That target is no longer available.");
  EXPECT_TRUE(conversation->chats.empty());
}

TEST_F(OfficeTest, CommandNotes) {
  OfficeRuntime& rt = on_call();
  auto turn = rt.make_turn(std::nullopt, u"", 2000);
  // The first speech task of a new runtime takes theme 0, which lets the whole note be compared
  // word for word.
  const std::string theme0 = speech_task_themes()[0];
  const std::string tail = ". Invent the wording; 8\u201320 words total. ACT:N:- then SAY:.\n";
  const std::string lead = "\nCURRENT TURN \u2014 ACTION ALREADY DISPATCHED: ";

  const json go = {{"id", "dog_go_to"}, {"targetId", "cell-3C"}, {"arguments", {{"run", false}}}};
  // The target is written as the cubicle's code, "3C", although the command carries the id
  // "cell-3C".
  EXPECT_EQ(note_text(rt, {go}, *turn),
            lead + R"({"cellAtInstruction":"3B","plan":[{"action":"dog_go_to","arguments":{"run":false},"target":"3C"}]})" +
                catalog_text(38) + "\nSPEECH TASK: Move to \"3C\" now. Not arrived yet." + catalog_text(40) + theme0 +
                tail);

  struct Row {
    const char* name;
    std::vector<json> commands;
    ordered_json plan;
    std::string contains;  // empty: no note at all
  };
  // A plan's own reply suppresses the note only if it is not empty and the reason is not
  // "conditional guidance". A target missing from the snapshot is quoted by its raw id, and a
  // missing target becomes a bare null.
  const std::vector<Row> rows = {
      {"no commands", {}, nullptr, ""},
      {"own reply, office status", {go}, {{"reply", "Holding."}, {"reason", "office status"}}, ""},
      {"own reply, conditional guidance", {go}, {{"reply", "Holding."}, {"reason", "conditional guidance"}},
       "SPEECH TASK: Move to \"3C\" now."},
      {"empty reply", {go}, {{"reply", ""}, {"reason", "office status"}}, "SPEECH TASK: Move to \"3C\" now."},
      {"target not in the snapshot", {{{"id", "dog_go_to"}, {"targetId", "ghost"}}}, nullptr,
       "\nSPEECH TASK: Move to \"ghost\" now. Not arrived yet."},
      {"no target at all", {{{"id", "dog_go_to"}}}, nullptr, "\nSPEECH TASK: Move to null now. Not arrived yet."},
      {"then hide", {go, {{"id", "dog_sneak"}}}, nullptr, "Move to \"3C\" now, then hide there. Not arrived yet."},
      {"hide here", {{{"id", "dog_sneak"}}}, nullptr,
       "\nSPEECH TASK: Hide here at 3B now; already at this cubicle. No travel is requested."},
      {"stop", {{{"id", "dog_stop"}}}, nullptr,
       std::string(catalog_text(38)) + catalog_text(39) + "\nSPEECH TASK: Stop moving now. No travel is requested."},
  };
  for (const Row& row : rows) {
    rt.theme_counter = 0;
    const std::string note = note_text(rt, row.commands, *turn, row.plan);
    if (row.contains.empty()) {
      EXPECT_TRUE(note.empty()) << row.name;
      // A suppressed note must not use up a theme; otherwise the next spoken line would skip one.
      EXPECT_EQ(rt.theme_counter, 0) << row.name;
    } else {
      EXPECT_NE(note.find(row.contains), std::string::npos) << row.name << "\n" << note;
      EXPECT_EQ(rt.theme_counter, 1) << row.name;
    }
  }

  // No speech task for other orders; no office object gives a null cell.
  rt.theme_counter = 0;
  const json wait = {{"id", "dog_wait_for_clear"}, {"arguments", {{"robotIds", "robot-searcher"}}}};
  EXPECT_EQ(note_text(rt, {wait}, *turn),
            lead + R"({"cellAtInstruction":"3B","plan":[{"action":"dog_wait_for_clear","arguments":{"robotIds":"robot-searcher"},"target":null}]})" +
                catalog_text(38));
  EXPECT_EQ(rt.theme_counter, 0);
  // Snapshot and world are shared and read-only, so each level is copied before "office" is
  // erased. The original turn stays valid.
  GameRuntime::Turn bare = *turn;
  auto frozen = std::make_shared<Snapshot>(*turn->snapshot);
  ordered_json world = *frozen->world;
  world.erase("office");
  frozen->world = std::make_shared<const ordered_json>(std::move(world));
  bare.snapshot = frozen;
  EXPECT_NE(note_text(rt, {wait}, bare).find(R"({"cellAtInstruction":null,)"), std::string::npos);
}

TEST_F(OfficeTest, NineSpeechTasksWalkTheThemesAndStartAgain) {
  OfficeRuntime& rt = on_call();
  auto turn = rt.make_turn(std::nullopt, u"", 2000);
  const json stop = {{"id", "dog_stop"}};
  // Eight themes and nine notes: i = 8 gives 8 % 8 = 0, so the last note repeats the first theme.
  for (std::size_t i = 0; i < 9; ++i) {
    const std::string note = note_text(rt, {stop}, *turn);
    const std::string want = std::string(catalog_text(40)) + speech_task_themes()[i % 8] + ". Invent";
    EXPECT_NE(note.find(want), std::string::npos) << i;
  }
  // The counter keeps rising and is not wrapped itself; only the choice of theme is.
  EXPECT_EQ(rt.theme_counter, 9);
}

TEST_F(OfficeTest, AnOrderGoesOutAndTheModelIsToldItIsOnItsWay) {
  // No bind hook is replaced here, so the order runs from text through planning and the runtime's
  // own binding to the message and the prompt.
  OfficeRuntime& rt = on_call();
  GameRuntime::Utterance typed;
  typed.source = "text";
  rt.human_message("go to 3c and hide", typed, 2000);
  const auto actions = of_type("companion_actions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].at("actions").at(0).at("id"), "dog_go_to");
  EXPECT_EQ(actions[0].at("actions").at(0).at("targetId"), "cell-3C");
  ASSERT_EQ(conversation->chats.size(), 1u);
  // The order is already sent when the model is asked, so its context must say so and add that the
  // companion has not arrived; otherwise the reply could claim the move is done.
  const std::string& context = conversation->chats[0].context;
  EXPECT_NE(context.find("ACTION ALREADY DISPATCHED"), std::string::npos);
  EXPECT_NE(context.find("Move to \"3C\" now, then hide there. Not arrived yet."), std::string::npos);
  EXPECT_NE(conversation->chats[0].turn.find("OFFICE"), std::string::npos);
}

}  // namespace
}  // namespace quorin::game::testing
