// The office runtime's plan hooks: the emergency stop, office orders planned
// without the model, every plan checked against the office and bound to game
// commands, and the note that tells the model what is already on its way.
#include "game/office/office_runtime.h"
#include "game/runtime/runtime_rules.h"

#include <stdexcept>

#include "game/office/office_map.h"
#include "game/office/office_orders.h"
#include "game/office/office_plan_check.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin::game {

namespace {

// Missing and non-string members both read as empty, so command_note can compare ids without
// meeting a type error.
std::string text_member(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// command_note indexes this list with theme_counter modulo 8, so the order here is the order in
// which successive speech tasks get their themes, and a change in length must be matched there.
const std::array<const char*, 8>& speech_task_themes() {
  static const std::array<const char*, 8> themes = {"a dog accepting an absurd office assignment",
                                                    "indignity of office furniture",
                                                    "corporate hierarchy",
                                                    "quiet concentration; no joke this time",
                                                    "resentment about overtime",
                                                    "being unqualified for office work",
                                                    "escaping workplace responsibilities",
                                                    "relief at a clear instruction"};
  return themes;
}

// Unset optional members are left out rather than written as null. That keeps the three states of
// "clarification" apart: no key, a null, or an object holding the tail.
nlohmann::ordered_json office_plan_json(const OfficePlan& plan) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const OfficeStep& step : plan.steps) {
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    // Tests whether run was set, not its value: an explicit false is written out, and only an
    // unset one is omitted.
    if (step.run) args["run"] = *step.run;
    if (!step.robot.empty()) args["robot"] = step.robot;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = step.name;
    entry["target"] = step.target;
    entry["args"] = std::move(args);
    steps.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["steps"] = std::move(steps);
  if (plan.reply) out["reply"] = *plan.reply;
  if (plan.reason) out["reason"] = *plan.reason;
  if (plan.clarification == 2) {
    out["clarification"] = {{"tail", plan.tail}};
  } else if (plan.clarification == 1) {
    out["clarification"] = nullptr;
  }
  return out;
}

// Returns null when the text is no stop order, before anything is changed, so other text leaves
// the pending tail alone. The text is trimmed first, so spaces around the order do not affect the
// match.
GameRuntime::ordered_json OfficeRuntime::immediate_plan(std::u16string_view text, const Turn&) {
  if (!office_stop_rule().test(trim_utf16(text))) {
    return nullptr;
  }
  // A conditional order waiting for its robot is abandoned, not clarified.
  belief.pending_tail.reset();
  ordered_json step = ordered_json::object();
  step["name"] = "stop";
  step["target"] = "-";
  step["args"] = ordered_json::object();
  ordered_json plan = ordered_json::object();
  plan["steps"] = ordered_json::array({std::move(step)});
  plan["reason"] = "emergency stop";
  return plan;
}

// Runs on the office state of the turn together with the current belief. A JSON null stands for
// "no plan made here", as in immediate_plan.
GameRuntime::ordered_json OfficeRuntime::fast_plan(std::u16string_view text, const Turn& turn) {
  std::optional<OfficePlan> plan = office_fast_plan(text, turn_state(turn), belief);
  if (!plan) return nullptr;
  return office_plan_json(*plan);
}

// Converts the steps to UTF-8 office steps, has them checked, and binds only what the check
// returned, so a step it drops or rewrites never reaches the game in its old form. Wait commands
// then get their robot ids filled in. Throws when there is no action layer.
std::vector<GameRuntime::json> OfficeRuntime::bind_steps(const std::vector<Step>& steps, const Turn& turn,
                                                         std::u16string_view text) {
  std::vector<OfficeStep> planned;
  planned.reserve(steps.size());
  for (const Step& step : steps) {
    OfficeStep office_step;
    office_step.name = utf16_to_utf8(step.name);
    office_step.target = utf16_to_utf8(step.target);
    if (step.args.is_object()) {
      // Arguments of the wrong type are ignored, not rejected: {"run": "yes"} leaves run unset,
      // and a numeric robot leaves the name empty.
      if (auto run = step.args.find("run"); run != step.args.end() && run->is_boolean()) office_step.run = run->get<bool>();
      if (auto robot = step.args.find("robot"); robot != step.args.end() && robot->is_string()) {
        office_step.robot = robot->get<std::string>();
      }
    }
    planned.push_back(std::move(office_step));
  }
  const CheckedOfficePlan checked = validate_office_plan(planned, turn_state(turn), text);

  std::vector<Step> bound;
  bound.reserve(checked.steps.size());
  for (const OfficeStep& office_step : checked.steps) {
    Step step;
    step.name = utf8_to_utf16(office_step.name);
    step.target = utf8_to_utf16(office_step.target);
    // The arguments are rebuilt from nothing, so "run" and "robot" are the only ones that can get
    // through to binding. A new step argument has to be carried in both conversion loops.
    step.args = json::object();
    if (office_step.run) step.args["run"] = *office_step.run;
    if (!office_step.robot.empty()) step.args["robot"] = office_step.robot;
    bound.push_back(std::move(step));
  }
  // Comes after the check and does not look at the number of steps, so an empty plan raises it
  // too.
  if (!actions.bind) throw std::runtime_error("No action layer for this game.");

  // A decoy is bound against a copy whose decoys are marked usable; the turn keeps its own snapshot.
  const Snapshot* chosen = turn.snapshot.get();
  // Declared outside the branch because chosen may point at it until bind has returned.
  Snapshot marked;
  if (checked.uses_decoy) {
    marked = *turn.snapshot;
    const ordered_json& decoys = office_decoys();
    for (Snapshot::EntityRef& ref : marked.entities) {
      if (!ref.entity.is_object()) continue;
      auto id = ref.entity.find("id");
      if (id == ref.entity.end() || !id->is_string() || !decoys.contains(id->get<std::string>())) continue;
      auto tags = ref.entity.find("tags");
      // Existing tags are kept and extended. Where tags are missing or not an array, a new list is
      // put in place, so a decoy ends up usable either way.
      if (tags != ref.entity.end() && tags->is_array()) {
        tags->push_back("usable");
      } else {
        ref.entity["tags"] = ordered_json::array({"usable"});
      }
    }
    chosen = &marked;
  }
  std::vector<json> commands = actions.bind(bound, *chosen, world, text);

  const ordered_json* office = member_object(turn.snapshot->world.get(), "office");
  // Stands in for a missing office, so robot_ids_text gets an object in both cases.
  const ordered_json no_office = ordered_json::object();
  for (json& command : commands) {
    // A malformed command raises the JSON library's type error, an ordinary binding failure.
    if (command.value("id", std::string()) != "dog_wait_for_clear") continue;
    // Taken as a copy because the command's arguments are overwritten two statements further on.
    const json arguments = command.contains("arguments") ? command["arguments"] : json::object();
    const std::string robot = arguments.value("robot", std::string("nearby"));
    // Replaces the whole arguments object: {"robot": X} becomes {"robotIds": ids of X}, and
    // nothing else in it survives. A wait without a robot is looked up as "nearby".
    command["arguments"] = json{{"robotIds", robot_ids_text(robot, office ? *office : no_office)}};
  }
  return commands;
}

// Builds up to two parts: a JSON record of the commands already sent, and a speech task when the
// first command is a stop, a hide or a move. An empty result means the model needs no note.
std::u16string OfficeRuntime::command_note(const std::vector<json>& commands, const Turn& turn,
                                           const ordered_json& plan) {
  if (commands.empty()) return {};
  // A plan that carries its own non-empty reply needs no note, except for conditional guidance,
  // where the note is written despite the reply.
  if (plan.is_object()) {
    auto reply = plan.find("reply");
    if (reply != plan.end() && reply->is_string() && !reply->get<std::string>().empty() &&
        member_string(plan, "reason", "") != "conditional guidance") {
      return {};
    }
  }
  const ordered_json* office = turn.snapshot ? member_object(turn.snapshot->world.get(), "office") : nullptr;
  const std::string cell = office ? member_string(*office, "cell", "") : std::string();

  json entries = json::array();
  for (const json& command : commands) {
    // Stays null for a command without a target or with an empty id. An entity of the turn's
    // snapshot with that id supplies its label; an id found nowhere in the snapshot is shown as it
    // is.
    json target = nullptr;
    auto target_id = command.is_object() ? command.find("targetId") : command.end();
    if (command.is_object() && target_id != command.end() && target_id->is_string()) {
      const std::string id = target_id->get<std::string>();
      bool matched = false;
      if (turn.snapshot) {
        for (const Snapshot::EntityRef& ref : turn.snapshot->entities) {
          auto entity_id = ref.entity.is_object() ? ref.entity.find("id") : ref.entity.end();
          if (!ref.entity.is_object() || entity_id == ref.entity.end() || !entity_id->is_string() ||
              entity_id->get<std::string>() != id) {
            continue;
          }
          target = member_string(ref.entity, "label", "");
          matched = true;
          break;
        }
      }
      if (!matched && !id.empty()) target = id;
    }
    json arguments = json::object();
    if (command.is_object() && command.contains("arguments")) arguments = command["arguments"];
    entries.push_back({{"action", command.is_object() ? text_member(command, "id") : std::string()},
                       {"arguments", std::move(arguments)},
                       {"target", std::move(target)}});
  }
  // The entries are copied here, not moved, because the move task below still reads the target of
  // the first one. Without an office the cell is null, not an empty string.
  json note = {{"cellAtInstruction", office ? json(cell) : json(nullptr)}, {"plan", entries}};

  const std::string first_id = commands.front().is_object() ? text_member(commands.front(), "id") : std::string();
  // The replace handler turns invalid UTF-8 in a label into the replacement character; the default
  // handler would throw and lose the note.
  std::string dispatched = "\nCURRENT TURN \u2014 ACTION ALREADY DISPATCHED: " +
                           note.dump(-1, ' ', false, json::error_handler_t::replace) + catalog_text(38);
  if (first_id == "dog_stop") dispatched += catalog_text(39);

  std::string task;
  // The first command alone picks the task. A move followed by dog_sneak is one journey that ends
  // in hiding, while a leading dog_sneak means hiding at the current cell.
  if (first_id == "dog_stop") {
    task = "Stop moving now. No travel is requested.";
  } else if (first_id == "dog_sneak") {
    task = "Hide here at " + cell + " now; already at this cubicle. No travel is requested.";
  } else if (first_id == "dog_go_to") {
    bool hides = false;
    for (const json& command : commands) hides = hides || (command.is_object() && text_member(command, "id") == "dog_sneak");
    // The target is dumped as JSON, so a label appears in quotes: for Desk X with a later sneak
    // the task reads: Move to "Desk X" now, then hide there. Not arrived yet.
    task = "Move to " + entries.front()["target"].dump(-1, ' ', false, json::error_handler_t::replace) + " now" +
           (hides ? ", then hide there" : "") + ". Not arrived yet.";
  } else {
    // Other commands get the record without a speech task, and leave theme_counter where it was.
    return utf8_to_utf16(dispatched);
  }
  // The unsigned cast keeps the index within 0 to 7 even for a negative counter. A counter of 9
  // gives index 1, the office furniture theme.
  const char* theme = speech_task_themes()[static_cast<std::uint32_t>(theme_counter) % 8];
  ++theme_counter;
  const std::string speech = "\nSPEECH TASK: " + task + catalog_text(40) + theme +
                             ". Invent the wording; 8\u201320 words total. ACT:N:- then SAY:.\n";
  return utf8_to_utf16(dispatched + speech);
}

}  // namespace quorin::game
