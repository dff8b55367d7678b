/*
 * Turns one utterance into a JSON classification by running an ordered chain of tests in which the
 * first match wins. classify_utterance starts from defaults, caps and normalises the text, and
 * handles spoken controls, social talk, retractions and planner deferrals before it tries
 * movement_commands and, when that reports no match, object_commands. The order matters because
 * many tests are loose substring searches, and an earlier step keeps its wording from a later one.
 * Fields that a step does not write keep their defaults. Rules are looked up by number in the
 * shared lexicon.
 */
#include "game/intent/fast_classification.h"

#include "game/intent/classifier_predicates.h"
#include "game/intent/deferral_detectors.h"
#include "game/intent/pronouns.h"
#include "game/intent/social_detectors.h"
#include "game/intent/target_phrases.h"
#include "game/intent/utterance_lexicon.h"
#include "game/intent/word_layer.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <initializer_list>

namespace quorin::game {

namespace {

using Views = std::initializer_list<std::u16string_view>;
using Text = std::optional<std::u16string>;

std::string u8(std::u16string_view text) { return utf16_to_utf8(text); }

bool matches(int rule, std::u16string_view text) { return lexicon_rule(rule).test(text); }

bool contains_any(std::u16string_view text, Views phrases) {
  for (std::u16string_view p : phrases)
    if (contains_phrase(text, p)) return true;
  return false;
}

bool equals_any(std::u16string_view text, Views texts) {
  for (std::u16string_view t : texts)
    if (text == t) return true;
  return false;
}

// Limits the text to kClassifiedTextLimit UTF-16 units and returns a view into the caller's text.
// A surrogate pair that would straddle the cut is dropped whole: with its first half at limit - 1
// and its second at limit, the result is one unit shorter than the limit, so the cut leaves no
// lone half behind.
std::u16string_view capped(std::u16string_view text) {
  if (text.size() <= kClassifiedTextLimit) return text;
  std::size_t cut = kClassifiedTextLimit;
  const char16_t last = text[cut - 1];
  const char16_t next = text[cut];
  if (last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) --cut;
  return text.substr(0, cut);
}

Json hint(std::optional<std::u16string_view> text, std::u16string_view kind, std::u16string_view strategy) {
  return target_hint_object(text ? Text(std::u16string(*text)) : std::nullopt, kind, strategy);
}
Json no_hint() { return hint(std::nullopt, u"none", u"none"); }
Json forward_hint() { return hint(std::nullopt, u"deictic", u"lookTarget_or_forward_direction"); }
Json hostile_hint() { return hint(u"hostile", u"role", u"nearbyActors"); }

// Sets the common keys up front, so an early return still yields a complete object; text without
// words gets exactly this. rawText keeps the whole input, while classification reads the capped
// part.
Json defaults(std::u16string_view raw) {
  Json c = Json::object();
  c["source"] = "fast";
  c["rawText"] = u8(raw);
  c["kind"] = "unknown";
  c["intent"] = "unknown";
  c["action"] = nullptr;
  c["mode"] = nullptr;
  c["targetHint"] = no_hint();
  c["confidence"] = 0;
  c["shouldRespond"] = false;
  c["reason"] = "";
  return c;
}

// The conditional-plan and attack-legality deferrals rewrite the defaults.
void planner_deferral(Json& c, std::u16string_view reason) {
  // The action, mode and target hint need no reset: the steps ahead of both callers return as soon
  // as they write a result, so those fields still hold their defaults.
  c["kind"] = "unknown";
  c["intent"] = "unknown";
  c["confidence"] = 0;
  c["shouldRespond"] = false;
  c["reason"] = u8(reason);
}

// The contrast and refused-handover deferrals rewrite "kind" and "action" only.
void answered_deferral(Json& c, std::u16string_view reason) {
  c["kind"] = "unknown";
  c["action"] = nullptr;
  c["confidence"] = 0.35;
  c["shouldRespond"] = true;
  c["reason"] = u8(reason);
}

// Either find is enough for the higher value: with 0.84 and 0.78, an object without a pronoun
// gives 0.84 and neither gives 0.78.
double found_confidence(const Text& object, const Text& pronoun, double found, double otherwise) {
  return object || pronoun ? found : otherwise;
}

template <std::size_t N>
Markers markers(const std::u16string_view (&list)[N]) {
  return Markers(list, N);
}

constexpr std::u16string_view kGet[] = {u"go get", u"get"};
constexpr std::u16string_view kChase[] = {u"chase down", u"chase"};
constexpr std::u16string_view kAttack[] = {u"hunt down", u"take down", u"go after", u"attack", u"fight",
                                           u"kill",      u"hunt",      u"slay",     u"sic"};
constexpr std::u16string_view kBite[] = {u"bite", u"have a bite", u"take a bite", u"snack on"};
constexpr std::u16string_view kEatObject[] = {u"can you eat", u"do you want to eat", u"do you wanna eat",
                                              u"wanna eat", u"eat", u"come have a snack", u"come and have a snack",
                                              u"have a snack", u"have some"};
constexpr std::u16string_view kEatPronoun[] = {u"can you eat", u"eat", u"come have a snack", u"come and have a snack",
                                               u"have a snack", u"have some"};
constexpr std::u16string_view kEatSimple[] = {u"eat", u"bite", u"snack on"};
constexpr std::u16string_view kLoot[] = {u"rifle through", u"dump the contents of", u"dump", u"empty", u"ransack",
                                         u"loot"};
constexpr std::u16string_view kFetch[] = {u"fetch", u"retrieve", u"bring me", u"bring"};
constexpr std::u16string_view kPickObject[] = {u"can you pick this up", u"can you pick that up", u"can you pick up",
                                               u"pick this up", u"pick that up", u"pick up", u"pick",
                                               u"can you grab", u"grab", u"can you take", u"take"};
// The bare "pick" serves "pick it up", where the pronoun stands between the verb and "up" and does
// not follow "pick up".
constexpr std::u16string_view kPickPronoun[] = {u"pick", u"pick up", u"grab", u"take"};
constexpr std::u16string_view kReadReport[] = {u"read", u"summarize", u"sniff", u"smell", u"scent", u"track", u"trail"};
constexpr std::u16string_view kReadObject[] = {u"read", u"summarize"};
constexpr std::u16string_view kReadPronoun[] = {u"read", u"summarize", u"what does", u"tell me what"};
constexpr std::u16string_view kSniff[] = {u"sniff", u"smell", u"scent", u"track", u"trail"};
constexpr std::u16string_view kLeadTo[] = {u"take me to", u"take us to", u"lead me to", u"lead us to",
                                           u"lead the way to", u"show me the way to"};
constexpr std::u16string_view kGoTo[] = {u"go over to", u"go to",  u"head to", u"move to", u"walk to",
                                         u"run to",     u"get into", u"get in", u"go into", u"go in"};
// This list and kGiveHand also select the request rules that held_item_request_rule compiles and
// keeps. build_classifier_rules prepares both, so a further verb list used in that way belongs
// there as well.
constexpr std::u16string_view kDropPut[] = {u"drop", u"put"};
constexpr std::u16string_view kGiveHand[] = {u"give", u"hand"};
constexpr std::u16string_view kGiveMe[] = {u"give me", u"hand me"};
constexpr std::u16string_view kDrop[] = {u"drop"};

// Steps 31 to 46: movement, stance and signal commands. True when one fired.
bool movement_commands(Json& c, std::u16string_view t, const WordList& w) {
  if (contains_any(t, {u"watch him", u"watch them", u"keep an eye"})) {
    set_command_result(c, u"warn", u"dog_warn_enemy", true, u"watch target command matched", 0.8);
    c["targetHint"] = forward_hint();
    return true;
  }
  // Sets a mode and leaves the action null. Here "quiet" counts only as the entire text, and
  // wording in the lexicon's quiet_request_phrases has already gone to the speech budget step.
  if (has_any_word(w, {u"sneak", u"sneaky", u"stealth"}) || matches(229, t) || t == u"quiet" ||
      contains_any(t, {u"quiet down", u"lay low", u"stay low", u"keep low", u"get low", u"do not let them see"})) {
    set_command_result(c, u"set_mode", std::nullopt, true, u"stealth language matched", 0.76);
    c["mode"] = "sneak";
    return true;
  }
  if (contains_any(t, {u"wag your tail", u"tail wag"})) {
    set_command_result(c, u"body_emote", u"dog_emote", false, u"tail-wag emote command matched", 0.82);
    c["actionArguments"] = {{"emote", "happy"}, {"durationMs", 1800}, {"lookAtPlayer", true}};
    return true;
  }
  if (contains_any(t, {u"tilt your head", u"head tilt"})) {
    set_command_result(c, u"body_emote", u"dog_emote", false, u"head-tilt emote command matched", 0.82);
    c["actionArguments"] = {{"emote", "curious"}, {"durationMs", 1600}, {"lookAtPlayer", true}};
    return true;
  }
  // Shared by the follow, teleport and sit tests below; the comparison with "sit", for one, needs
  // the command to be the whole text once a leading form of address is gone.
  const std::u16string stripped = strip_address_prefix(t);
  if (!matches(230, t) && (is_follow_request(t) || matches(231, stripped) || matches(232, t))) {
    set_command_result(c, u"follow", std::nullopt, false, u"follow command matched", 0.92);
    return true;
  }
  // Runs before the wait and plain sit steps, so an order that joins the two gets its own intent
  // and action instead of half of it.
  if (contains_any(t, {u"sit and wait", u"sit and stay", u"stay sitting", u"sit there", u"sit here",
                       u"settle and wait"})) {
    set_command_result(c, u"sit_wait", u"dog_sit_wait", false, u"sit-and-wait command matched", 0.9);
    return true;
  }
  if (is_wait_or_stop_command(t, w)) {
    set_command_result(c, u"wait", std::nullopt, false, u"wait/stop command matched", 0.9);
    return true;
  }
  if (has_any_word(w, {u"teleport", u"warp"}) ||
      contains_any(t, {u"teleport to me", u"teleports to me", u"warp to me", u"snap to me", u"catch up now",
                       u"catch up to me"}) ||
      matches(233, stripped)) {
    set_command_result(c, u"teleport_to_player", u"dog_teleport_to_player", false,
                       u"teleport catch-up command matched", 0.9);
    return true;
  }
  if (t == u"retreat" || contains_any(t, {u"fall back", u"pull back", u"back off", u"come back"})) {
    set_command_result(c, u"come_here", std::nullopt, false, u"fallback command matched", 0.9);
    return true;
  }
  // Stands ahead of the come and go-to steps, whose loose phrases could claim an order that moves
  // first and then eats.
  if (!is_negated_eat(t)) {
    const Text destination = eat_destination_object(t);
    if (matches(234, t) || destination) {
      Text object, pronoun;
      std::optional<Json> clause;
      // A destination object is used as it is; the marker searches run only when there is none, so
      // a clause target can exist only then.
      if (destination) {
        object = destination;
      } else {
        object = object_after_marker(t, markers(kEatSimple));
        pronoun = pronoun_after_marker(t, markers(kEatSimple));
        clause = clause_target_after_marker(t, markers(kEatSimple));
      }
      // A clause target does not count here: when only a clause is found the confidence is 0.8,
      // yet its hint replaces the object and pronoun hint below.
      set_command_result(c, u"eat", u"dog_eat", false, u"compound movement eat command matched",
                         found_confidence(object, pronoun, 0.86, 0.8));
      c["targetHint"] = clause ? *clause : target_hint_with_fallback(t, object, pronoun);
      return true;
    }
  }
  // Alone, "come" must be the entire text, since a substring search would also find it in
  // "welcome".
  if (contains_any(t, {u"come here", u"come to me"}) || t == u"come" ||
      contains_any(t, {u"come over here", u"get over here", u"get back here"})) {
    set_command_result(c, u"come_here", std::nullopt, false, u"come command matched", 0.9);
    return true;
  }
  if (stripped == u"sit" || contains_any(t, {u"sit down", u"settle down", u"take a seat", u"have a seat"}) ||
      matches(235, t)) {
    set_command_result(c, u"sit", u"dog_sit", false, u"sit command matched", 0.88);
    return true;
  }
  if (is_guard_command(t)) {
    set_command_result(c, u"guard", u"dog_guard", true, u"guard command matched", 0.84);
    // Only the pointing words matter for the hint: "guard this door" gets the forward hint and
    // "guard the door" the empty one. The named object is not extracted.
    c["targetHint"] = contains_any(t, {u"this", u"that"}) ? forward_hint() : no_hint();
    return true;
  }
  if (has_any_word(w, {u"bark", u"growl"}) || contains_any(t, {u"make noise", u"call out"})) {
    set_command_result(c, u"bark", u"dog_bark", true, u"bark command matched", 0.84);
    c["targetHint"] = forward_hint();
    return true;
  }
  if ((contains_any(t, {u"lead the way", u"take me there", u"take me to", u"take us there", u"take us to",
                        u"lead me to", u"lead us to", u"lead me there", u"lead us there", u"show me where",
                        u"show us where", u"show me the way to"}) ||
       t == u"lead") &&
      !matches(236, t)) {
    const Text object = object_after_marker(t, markers(kLeadTo));
    const Text pronoun = pronoun_after_marker(t, markers(kLeadTo));
    // A found target decides the intent and outranks pointing words in the reason. With an object
    // the result is lead_to_target at 0.84; with only "there", as in "take me there", it is lead
    // at 0.84; with neither, lead at 0.78.
    const bool targeted = object || pronoun;
    const bool deictic = contains_phrase(t, u"there") || matches(237, t);
    set_command_result(c, targeted ? u"lead_to_target" : u"lead", u"dog_lead_player", true,
                       targeted  ? u"targeted lead command matched"
                       : deictic ? u"deictic lead command matched"
                                 : u"lead command matched",
                       targeted || deictic ? 0.84 : 0.78);
    const Json given = deictic ? forward_hint() : hint(std::nullopt, u"location", u"selectedQuest");
    c["targetHint"] = make_target_hint(t, object, pronoun, given);
    return true;
  }
  // Has to run before object_commands, whose first step takes text starting with "get ": "get in
  // the cart" is a movement here and would be an engage command there. Being substrings, "get in"
  // and "go in" also cover "get into" and "go into".
  if (t == u"go" || contains_any(t, {u"go there", u"go over there", u"go over here", u"head over there",
                                     u"head over here"}) ||
      matches(238, t) ||
      contains_any(t, {u"go to", u"head to", u"move to", u"walk to", u"run to", u"get in", u"go in"})) {
    const Text object = object_after_marker(t, markers(kGoTo));
    const Text pronoun = pronoun_after_marker(t, markers(kGoTo));
    set_command_result(c, u"go_to", u"dog_go_to", true,
                       object || pronoun ? u"targeted movement command matched" : u"pointed movement command matched",
                       0.84);
    c["targetHint"] = make_target_hint(t, object, pronoun);
    return true;
  }
  return false;
}

// Steps 47 to 67: pursuit, attack and object commands; the last step always fires.
void object_commands(Json& c, std::u16string_view t, const WordList& w, const std::optional<EmotionalBid>& bid) {
  // The start of the text is compared with "get " including its space, and " get the " is padded
  // on both sides, so neither of these two matches "forget the".
  if (contains_phrase(t, u"go get") || (t.size() > 3 && t.substr(0, 4) == u"get ") ||
      contains_any(t, {u" get the ", u"get em", u"get them", u"go get em"}) || matches(239, t)) {
    const Text object = object_after_marker(t, markers(kGet));
    const Text pronoun = pronoun_after_marker(t, markers(kGet));
    const std::u16string stripped = strip_address_prefix(t);
    // Only text that opens with "go get " and whose object fits rule 240 becomes an attack with an
    // action; other wording stays an engage command with a null action. A missing object is tested
    // as empty text.
    const bool prey = stripped.size() > 6 && stripped.substr(0, 7) == u"go get " && matches(240, object.value_or(u""));
    const bool found = object || pronoun;
    set_command_result(c, prey ? u"attack" : u"engage",
                       prey ? std::optional<std::u16string_view>(u"dog_attack") : std::nullopt, false,
                       found ? u"named engage command matched" : u"deictic engage command matched",
                       found ? 0.82 : 0.78);
    c["targetHint"] = make_target_hint(t, object, pronoun, hint(u"em", u"deictic", u"lookTarget_or_forward_direction"));
    return;
  }
  // Rules 241 and 243 hold back both the chase and the attack step, while rule 242 holds back the
  // chase step only. Vetoed text is not finished: it goes on to the later steps and may end as
  // chat.
  const bool neg_attack = matches(241, t);
  const bool tail = matches(242, t);
  const bool kill_praise = matches(243, t);
  if (!neg_attack && !tail && !kill_praise && has_word(w, u"chase")) {
    const Text object = object_after_marker(t, markers(kChase));
    const Text pronoun = pronoun_after_marker(t, markers(kChase));
    set_command_result(c, u"engage", std::nullopt, false, u"chase pursuit command matched",
                       found_confidence(object, pronoun, 0.82, 0.78));
    c["targetHint"] = make_target_hint(t, object, pronoun, forward_hint());
    return;
  }
  const TakeDownTarget phrase = take_down_target(t);
  // Whole words are needed here, because a substring search for "kill" would hit "skill".
  // take_down_target adds the take-down wording, and "go after" is two words and so is searched as
  // a phrase.
  const bool attack_words =
      has_any_word(w, {u"attack", u"fight", u"kill", u"hunt", u"slay", u"sic"}) || phrase.matched ||
      contains_phrase(t, u"go after");
  if (attack_words && !neg_attack && !kill_praise) {
    const bool here = strip_address_prefix(t) == u"attack here";
    Text object, pronoun;
    if (phrase.matched) {
      object = phrase.object;
      pronoun = phrase.pronoun ? phrase.pronoun : pronoun_after_marker(t, markers(kAttack));
    } else {
      object = object_after_first_marker(t, markers(kAttack)).text;
      pronoun = pronoun_after_marker(t, markers(kAttack));
    }
    const std::optional<Json> deictic = deictic_target_hint(t);
    // A bid without a command does not get this far: classify_utterance returns for it, at the
    // latest in the urgent-help step. A bid here therefore comes with a command, and the attack is
    // answered aloud.
    const bool with_command = bid && bid->hasCommand;
    set_command_result(c, u"attack", std::nullopt, with_command, u"attack command matched",
                       found_confidence(object, pronoun, 0.84, 0.78));
    // The first available source decides the target. "attack here" uses the hostile role, a
    // pointing phrase beats a pronoun, and a pronoun beats a named object. Take-down wording with
    // no target falls back to the forward hint, while other attack wording with nothing found gets
    // the empty hint and 0.78.
    if (here) {
      c["targetHint"] = hostile_hint();
    } else if (deictic) {
      c["targetHint"] = *deictic;
    } else if (pronoun) {
      c["targetHint"] = pronoun_target_hint(*pronoun);
    } else if (object) {
      c["targetHint"] = hint(std::u16string_view(*object), u"role", u"nearbyActors");
    } else if (phrase.matched) {
      c["targetHint"] = forward_hint();
    } else {
      c["targetHint"] = no_hint();
    }
    if (bid) {
      c["emotionalBid"] = {{"matched", true}, {"topic", u8(bid->emotion)}, {"type", u8(bid->cue)},
                           {"explicitCommand", bid->hasCommand}};
    }
    if (with_command) {
      const std::u16string_view line = bid->emotion == u"shame" ? u"I heard you. Teeth first; shame later."
                                       : bid->emotion == u"fear" ? u"I heard the fear. Stay behind me."
                                                                 : u"I heard you. Teeth first.";
      Json speech = make_speech_candidate(line, u"emotional_attack_command", true);
      speech["clipBank"] = nullptr;
      c["speechCandidate"] = std::move(speech);
    }
    return;
  }
  if (has_word(w, u"bite") || contains_any(t, {u"have a bite", u"take a bite", u"snack on"})) {
    const Text object = object_after_marker(t, markers(kBite));
    const Text pronoun = pronoun_after_marker(t, markers(kBite));
    const bool found = object || pronoun;
    set_command_result(c, u"bite", std::nullopt, false,
                       found ? u"targeted bite command matched" : u"pointed bite command matched", found ? 0.84 : 0.78);
    c["targetHint"] = make_target_hint(t, object, pronoun);
    return;
  }
  // Negated eating skips this step, as it skipped the compound one in movement_commands, and is
  // left to the steps below.
  if (!is_negated_eat(t) &&
      (contains_any(t, {u"can you eat", u"do you want to eat", u"do you wanna eat", u"wanna eat", u"eat that",
                        u"eat the", u"eat this", u"come have a snack", u"come and have a snack", u"have a snack"}) ||
       matches(244, t))) {
    const Text object = object_after_marker(t, markers(kEatObject));
    const Text pronoun = pronoun_after_marker(t, markers(kEatPronoun));
    const std::optional<Json> clause = clause_target_after_marker(t, markers(kEatObject));
    set_command_result(c, u"eat", u"dog_eat", false, u"eat command matched",
                       found_confidence(object, pronoun, 0.84, 0.78));
    c["targetHint"] = clause ? *clause : target_hint_with_fallback(t, object, pronoun);
    return;
  }
  if (match_loot_command(t).isLoot) {
    // The markers search a copy with the matches of rule 245 removed, while make_target_hint still
    // gets the full text.
    const std::u16string t2 = replace_all(t, lexicon_rule(245), u"");
    const Text object = object_after_marker(t2, markers(kLoot));
    const Text pronoun = pronoun_after_marker(t2, markers(kLoot));
    set_command_result(c, u"loot", u"dog_loot", false, u"loot command matched",
                       found_confidence(object, pronoun, 0.84, 0.82));
    c["targetHint"] = make_target_hint(t, object, pronoun);
    return;
  }
  if (has_any_word(w, {u"fetch", u"retrieve"}) || contains_any(t, {u"bring it", u"bring me"}) || matches(246, t)) {
    // Mention of something held raises the confidence to 0.84, as a found object does. For the
    // hint a pointing phrase comes first, then the held item, then object and pronoun, so without
    // a pointing phrase "fetch what i am holding" yields the held item.
    const bool held = has_any_word(w, {u"holding", u"hold", u"held", u"hand", u"hands"}) ||
                      contains_phrase(t, u"what i am holding");
    const std::optional<Json> deictic = deictic_target_hint(t);
    const Text object = object_after_marker(t, markers(kFetch));
    const Text pronoun = pronoun_after_marker(t, markers(kFetch));
    set_command_result(c, u"fetch", std::nullopt, false, u"fetch command matched",
                       object || pronoun || held ? 0.84 : 0.82);
    if (deictic) {
      c["targetHint"] = *deictic;
    } else if (held) {
      c["targetHint"] = hint(u"held item", u"deictic", u"heldItem");
    } else {
      c["targetHint"] = make_target_hint(t, object, pronoun);
    }
    return;
  }
  if (contains_any(t, {u"pick up", u"pick this up", u"pick that up", u"pick the", u"grab that", u"grab the",
                       u"can you grab", u"take that", u"take the", u"can you take", u"pick it up", u"grab it",
                       u"take it"})) {
    // Take-down wording the attack step did not claim gets no fast classification.
    if (is_take_down_command(t)) return;
    Text object = object_after_marker(t, markers(kPickObject));
    // An object that rule 253 matches is discarded before the confidence is chosen, so without a
    // pronoun the result is 0.82 and not 0.84.
    if (object && matches(253, *object)) object.reset();
    const Text pronoun = pronoun_after_marker(t, markers(kPickPronoun));
    set_command_result(c, u"pick_up", u"dog_pick_up", false, u"pick-up command matched",
                       found_confidence(object, pronoun, 0.84, 0.82));
    c["targetHint"] = make_target_hint(t, object, pronoun);
    return;
  }
  // Runs before the drop and give steps so that a refusal is not carried out as a handover. The
  // planner decides, and a reply is still asked for.
  if (matches(247, t)) {
    answered_deferral(c, u"negated inventory transfer - defer to planner");
    return;
  }
  // These two gates serve the drop and give steps below: the verb must open the text after any
  // openers, or the text must fit the request rule of its verb list. A passing mention of "drop"
  // or "give" is not enough by itself.
  const bool drop_asked = is_bare_command(t, markers(kDropPut)) || is_held_item_request(t, markers(kDropPut));
  const bool give_asked = is_bare_command(t, markers(kGiveHand)) || is_held_item_request(t, markers(kGiveHand));
  if (drop_asked && contains_any(t, {u"drop it", u"drop that", u"put it down"})) {
    set_command_result(c, u"drop_object", u"dog_drop_object", false, u"drop command matched", 0.84);
    c["targetHint"] = no_hint();
    return;
  }
  if (drop_asked && matches(248, t) && (mentions_companion_inventory(t) || mentions_item_word(t))) {
    const Text held = held_item_phrase(t);
    set_command_result(c, u"drop_object", u"dog_drop_object", false, u"drop carried item command matched", 0.82);
    if (held) c["actionArguments"] = {{"targetName", u8(*held)}};
    c["targetHint"] = no_hint();
    return;
  }
  // Not tied to give_asked, and placed between the drop and give steps: an idiom has to become
  // chat before the give tests see it, but it does not block the drop tests above.
  if (matches(249, t)) {
    set_classification(c, u"chat", u"chat", true, u"give idiom - not an inventory command", 0.5);
    return;
  }
  if (give_asked && (matches(250, t) || matches(251, t))) {
    set_command_result(c, u"give_item", u"dog_give_item", false, u"give held item command matched", 0.84);
    c["targetHint"] = no_hint();
    return;
  }
  if (give_asked && matches(252, t) && mentions_companion_inventory(t)) {
    const Text held = held_item_phrase(t);
    const bool unnamed = held && names_held_thing(*held);
    const Text words = held && !unnamed ? give_object_words(*held) : std::nullopt;
    // Three things can settle it: a phrase that only stands for the held thing, words for a
    // concrete object, or an item word. If none does, as can happen with a figure of speech, the
    // text goes on to the next step.
    if (unnamed || (words && !is_abstract_give_object(*words)) || mentions_item_word(t)) {
      set_command_result(c, u"give_item", u"dog_give_item", false, u"give carried item command matched", 0.82);
      if (words) c["actionArguments"] = give_item_args(t, *held, *words);
      c["targetHint"] = no_hint();
      return;
    }
  }
  // Needs no mention of the companion's inventory, only an object after "give me" or "hand me". An
  // object that merely stands for the held thing is given without arguments at 0.82; concrete
  // words go into actionArguments at 0.84; a figure of speech falls through.
  if (give_asked && matches(36, t)) {
    const Text object = object_before_followup(t, markers(kGiveMe));
    if (object && names_held_thing(*object)) {
      set_command_result(c, u"give_item", u"dog_give_item", false, u"give carried item command matched", 0.82);
      c["targetHint"] = no_hint();
      return;
    }
    const Text words = object ? give_object_words(*object) : std::nullopt;
    if (object && words && !is_abstract_give_object(*words)) {
      set_command_result(c, u"give_item", u"dog_give_item", false, u"give named inventory item command matched", 0.84);
      c["actionArguments"] = give_item_args(t, *object, *words);
      c["targetHint"] = no_hint();
      return;
    }
  }
  // Last chance for a drop with a named object. "put" satisfies drop_asked but not this step,
  // since the whole word "drop" has to be present.
  if (drop_asked && has_word(w, u"drop")) {
    const Text object = object_before_followup(t, markers(kDrop));
    if (object) {
      set_command_result(c, u"drop_object", u"dog_drop_object", false, u"drop command matched", 0.84);
      if (!names_held_thing(*object)) c["actionArguments"] = {{"targetName", u8(*object)}};
      c["targetHint"] = no_hint();
      return;
    }
  }
  if (const std::optional<UseCommand> use = parse_use_command(t)) {
    const Text object = use->object ? extract_object_phrase(*use->object).text : std::nullopt;
    const std::u16string_view verb[] = {use->verb};
    // The parsed verb is the only marker, and it is sought in the parsed command rather than in
    // the full text. The local array holds it for the length of the call.
    const Text pronoun = pronoun_after_marker(use->command, Markers(verb));
    set_command_result(c, u"use", u"dog_use", false, u"direct use command matched", 0.84);
    c["targetHint"] = make_target_hint(t, object, pronoun);
    return;
  }
  // Shares intent and action with the sniff step below and is told apart by its reason. A report
  // target, when found, replaces the object and pronoun hint but does not affect the confidence.
  if (is_read_request(t, w)) {
    const std::optional<Json> report = report_target_hint(t, markers(kReadReport));
    const Text object = object_after_marker(t, markers(kReadObject));
    const Text pronoun = pronoun_after_marker(t, markers(kReadPronoun));
    set_command_result(c, u"inspect", u"dog_sniff", true, u"read command matched",
                       found_confidence(object, pronoun, 0.84, 0.83));
    c["targetHint"] = report ? *report : make_target_hint(t, object, pronoun);
    return;
  }
  if (has_any_word(w, {u"sniff", u"smell", u"scent", u"track", u"trail"}) ||
      contains_any(t, {u"sniff that out", u"smell that out"})) {
    const std::optional<Json> report = report_target_hint(t, markers(kSniff));
    const Text object = object_after_marker(t, markers(kSniff));
    const Text pronoun = pronoun_after_marker(t, markers(kSniff));
    set_command_result(c, u"inspect", u"dog_sniff", true, u"sniff command matched",
                       found_confidence(object, pronoun, 0.84, 0.83));
    c["targetHint"] = report ? *report : make_target_hint(t, object, pronoun);
    return;
  }
  if (contains_phrase(t, u"look at this")) {
    set_command_result(c, u"comment", std::nullopt, true, u"comment command matched", 0.74);
    c["targetHint"] = hint(std::nullopt, u"deictic", u"lookTarget");
    return;
  }
  // Reached when no step above returned, including for text that a gate or veto turned away.
  // set_classification leaves the action at its default null.
  set_classification(c, u"chat", u"chat", true, u"no fast command matched", 0.4);
}

}  // namespace

// A plain substring test without word boundaries: "go to" is also found in "go tomorrow". Where
// whole words matter, the steps use has_word or has_any_word instead. An empty phrase is found in
// any text.
bool contains_phrase(std::u16string_view text, std::u16string_view phrase) {
  return text.find(phrase) != std::u16string_view::npos;
}

// Overwrites six fields and writes an explicit null for a missing action. The mode, target hint
// and extra keys are not touched, so callers add them themselves.
void set_command_result(Json& c, std::u16string_view intent, std::optional<std::u16string_view> action,
                        bool should_respond, std::u16string_view reason, double confidence) {
  c["kind"] = "command";
  c["intent"] = u8(intent);
  c["action"] = action ? Json(u8(*action)) : Json(nullptr);
  c["confidence"] = confidence;
  c["shouldRespond"] = should_respond;
  c["reason"] = u8(reason);
}

// Unlike set_command_result this leaves the action alone, so a caller that wants one, as praise
// and scolding do, sets it itself.
void set_classification(Json& c, std::u16string_view kind, std::u16string_view intent, bool should_respond,
                        std::u16string_view reason, double confidence) {
  c["kind"] = u8(kind);
  c["intent"] = u8(intent);
  c["confidence"] = confidence;
  c["shouldRespond"] = should_respond;
  c["reason"] = u8(reason);
}

Json make_speech_candidate(std::u16string_view text, std::u16string_view reason, bool body_promise) {
  Json s = Json::object();
  s["mode"] = "text";
  s["text"] = u8(text);
  s["reason"] = u8(reason);
  s["bodyPromise"] = body_promise;
  return s;
}

// Prepares the rules ahead of the first utterance. The two request rules would otherwise be
// compiled when classify_utterance first needs them; calling this early moves both the cost and a
// possible failure to the caller of this function.
void build_classifier_rules() {
  init_utterance_lexicon();
  (void)held_item_request_rule(markers(kDropPut));
  (void)held_item_request_rule(markers(kGiveHand));
}

Json classify_utterance(std::u16string_view raw) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  Json c = defaults(raw);
  const std::u16string_view input = capped(raw);
  const NormalizedWords normalized = normalize_words(input);
  // A view into normalized, which therefore has to live until the return. In the same way input
  // refers to the caller's raw text.
  const std::u16string_view t = normalized.text;
  const WordList& w = normalized.words;
  if (w.empty()) return c;

  if (lexicon.no_touch_phrases.count(normalized.text)) {
    set_command_result(c, u"autonomous_item_hold", std::nullopt, true, u"temporary autonomous item hold requested", 1.0);
    c["autonomousItemHoldControl"] = {{"durationSource", "bond"}};
    c["speechCandidate"] = make_speech_candidate(u"All right. I won't touch anything.", u"autonomous_item_hold", false);
    return c;
  }
  {
    // Drops "please" from both ends, so "please be quiet please" is looked up as "be quiet". The
    // second loop stops at first, so text made only of "please" leaves an empty range and the
    // index never runs below zero.
    std::size_t first = 0, end = w.size();
    while (first < end && w[first] == u"please") ++first;
    while (end > first && w[end - 1] == u"please") --end;
    const std::u16string p = join_words(w, first, end);
    if (lexicon.quiet_request_phrases.count(p)) {
      set_command_result(c, u"speech_budget", std::nullopt, true, u"temporary quiet speech budget requested", 1.0);
      c["speechBudgetControl"] = {{"mode", "temporary"}, {"calmLimit", 1}, {"combatLimit", 3}, {"durationMs", 300000}};
      c["speechCandidate"] =
          make_speech_candidate(u"Fine. I'll keep it down for a while.", u"speech_budget_quiet", false);
      return c;
    }
    if (lexicon.talk_more_phrases.count(p)) {
      set_command_result(c, u"speech_budget", std::nullopt, true, u"baseline speech budget requested", 1.0);
      c["speechBudgetControl"] = {{"mode", "baseline"}};
      c["speechCandidate"] = make_speech_candidate(u"All right. I'll speak more freely.", u"speech_budget_baseline", false);
      return c;
    }
  }
  if (matches(215, t)) {
    set_command_result(c, u"spawn_companion", u"dog_spawn", false, u"Quorin invocation phrase matched", 1.0);
    return c;
  }
  if (matches(216, t)) {
    set_command_result(c, u"despawn_companion", u"dog_despawn", false, u"Quorin banishment phrase matched", 1.0);
    return c;
  }
  if (matches(193, t) || matches(194, t)) {
    set_classification(c, u"backchannel", u"backchannel", false, u"bare backchannel matched", 0.92);
    return c;
  }
  // A statement of the player's own intention is caught before the movement and object steps, so
  // the verb in it is not taken as an order.
  if (is_volitional_statement(t, input)) {
    set_classification(c, u"statement", u"chat", true, u"first-person volitional action statement", 0.9);
    c["action"] = nullptr;
    return c;
  }
  if (!matches(141, t) && matches(217, t) && matches(218, t)) {
    set_classification(c, u"chat", u"chat", true, u"first-person action announcement", 0.5);
    return c;
  }
  const std::optional<EmotionalBid> bid = detect_emotional_bid(input);
  // The bid is read from the text before normalisation. One with a command stays in bid for the
  // attack step, and an urgent call for help passes on towards the protect step; the rest end here
  // as chat.
  if (bid && !bid->hasCommand && !is_urgent_help_request(t)) {
    set_classification(c, u"chat", u"emotional_bid", true, u"vulnerable emotional bid matched", 0.83);
    c["action"] = nullptr;
    c["mode"] = nullptr;
    c["domain"] = "relationship";
    c["topic"] = u8(bid->emotion);
    return c;
  }
  // Comes before the contrast test, so a correction of who carries what is recorded as a claim and
  // not deferred to the planner.
  if (const auto claim = parse_inventory_claim(t)) {
    set_classification(c, claim->correction ? u"correction" : u"statement", u"companion_inventory_claim", true,
                       u"companion inventory possession statement matched", 0.86);
    c["topic"] = u8(claim->object);
    c["inventoryClaim"] = {{"explicitInventory", claim->explicitInventory}, {"correction", claim->correction}};
    return c;
  }
  if (is_contrast_retraction(t)) {
    answered_deferral(c, u"contrast/retraction \u2014 defer to planner");
    return c;
  }
  if (is_verb_idiom(t)) {
    set_classification(c, u"chat", u"chat", true, u"verb idiom \u2014 not a command", 0.4);
    return c;
  }
  // Has to precede the urgent-help test, which could otherwise turn a refusal of protection into a
  // protect command.
  if (matches(219, t)) {
    set_classification(c, u"chat", u"chat", true, u"negated protection request", 0.74);
    return c;
  }
  if (is_urgent_help_request(t)) {
    set_command_result(c, u"protect", std::nullopt, true, u"emergency protection request", 0.9);
    c["targetHint"] = hostile_hint();
    return c;
  }
  const bool trigger = has_observable_trigger(t);
  const bool conditional = has_conditional_plan_language(t);
  // Compares whole texts, so a greeting followed by an order is not swallowed. It returns before
  // the two deferral flags above are used.
  if (equals_any(t, {u"hi", u"hey", u"hello", u"hey quorin", u"hello quorin", u"hey there"})) {
    set_classification(c, u"chat", u"greeting", true, u"greeting language matched", 0.86);
    return c;
  }
  // An observable trigger adds a flag to the result; a conditional plan alone leaves that key out.
  if (trigger || conditional) {
    planner_deferral(c, u"conditional plan language requires planner");
    if (trigger) c["requiresObservableTriggerPlan"] = true;
    return c;
  }
  if (matches(220, t) && matches(221, t)) {
    planner_deferral(c, u"attack legality uncertainty requires planner");
    return c;
  }
  if (is_wellbeing_question(t)) {
    set_classification(c, u"chat", u"ask_how_are_you", true, u"wellbeing question matched", 0.84);
    return c;
  }
  if (is_identity_question(t)) {
    set_classification(c, u"question", u"identity_query", true, u"identity question matched", 0.86);
    return c;
  }
  // Keeps "give me a story" from reaching the give steps further down.
  if (contains_any(t, {u"tell me a story", u"tell me a tale", u"tell a story", u"tell a tale", u"give me a story",
                       u"tell me a legend"})) {
    set_classification(c, u"chat", u"request_story", true, u"story request matched", 0.88);
    c["domain"] = "story";
    c["topic"] = "story";
    return c;
  }
  if (contains_any(t, {u"tell me a joke", u"make a joke", u"say something funny"})) {
    set_classification(c, u"chat", u"request_joke", true, u"joke request matched", 0.82);
    c["domain"] = "banter";
    c["topic"] = "joke";
    return c;
  }
  if (is_praise_language(t)) {
    set_classification(c, u"chat", u"praise", true, u"praise language matched", 0.9);
    c["action"] = "dog_praise";
    return c;
  }
  if (is_scold_language(t) || contains_any(t, {u"do not do that", u"dont do that", u"don t do that"}) ||
      matches(224, t) || matches(225, t) || matches(226, t) || t == u"no quorin") {
    set_classification(c, u"chat", u"scold", true, u"scold language matched", 0.78);
    c["action"] = "dog_scold";
    return c;
  }
  if (is_delivery_query(t)) {
    set_classification(c, u"question", u"companion_delivery_query", true, u"recent companion delivery question matched",
                       0.88);
    return c;
  }
  const std::u16string topic = inventory_query_topic(t);
  if (!topic.empty()) {
    set_classification(c, u"question", u"companion_inventory_query", true, u"companion inventory question matched", 0.84);
    c["topic"] = u8(topic);
    return c;
  }
  if (is_player_smell_question(t)) {
    set_classification(c, u"question", u"player_smell_question", true, u"first-person smell question", 0.82);
    return c;
  }
  // The last gate before the command steps, whose loose phrases could obey a verb inside a
  // question. A follow request put as a question is exempt from the act test, though not from
  // rules 227 and 228.
  if ((is_act_question(t, input) && !is_follow_request(t)) || matches(227, t) || matches(228, t)) {
    set_classification(c, u"chat", u"chat", true, u"question about an act, not a command", 0.5);
    return c;
  }
  // The steps write to c directly: true means that c is complete, and false means that it still
  // holds the defaults for object_commands.
  if (movement_commands(c, t, w)) return c;
  object_commands(c, t, w, bid);
  return c;
}

}  // namespace quorin::game
