// The largest life state the limits allow: 4 live and 32 finished wants with
// full intention books, 256 evidence entries, 32 ritual dispositions, 32
// encounters (so 32 knowledge entries) and 64 nearby objects.
#pragma once

#include "life/life_state.h"

#include <memory>
#include <string>

namespace quorin::life::bench {

// Fixed time in milliseconds that the state's timestamps are offset from, so two runs build the
// same state. maximal_life sets the caller's clock to it first.
inline constexpr double kStart = 1'700'000'000'000.0;

// Only the id, its dispatch id and the salience depend on n: n = 0 to 3 gives salience 0.70 down
// to 0.67. Times are offsets from `at`, in milliseconds, so 86400000 is one day.
inline OrderedJson full_intention(const std::string& want_id, int n, double at) {
  const std::string id = "intention:" + want_id + ":" + std::to_string(n);
  // The inner double braces matter: {{"targetId", "t1"}} becomes a JSON object, while a single
  // pair of braces would make an array of two strings.
  OrderedJson desire = {{"id", want_id},          {"ruleId", want_id},       {"action", "F"},
                        {"targetId", "t1"},        {"salience", 0.7},         {"tier", "autonomous"},
                        {"allowAutonomousAction", true},
                        {"validation", {{"ok", true}, {"arguments", {{"targetId", "t1"}}}}},
                        {"committed", false},      {"commitmentBonus", 0.0},  {"effectiveScore", 50.7}};
  return {{"id", id},
          {"desireId", want_id},
          {"ruleId", want_id},
          {"action", "F"},
          {"targetId", "t1"},
          {"completionPolicy", "action_result"},
          {"tier", "autonomous"},
          {"state", "deferred"},
          {"salience", 0.7 - n * 0.01},
          {"effectiveScore", 50.7},
          {"committedAt", at},
          {"updatedAt", at},
          {"reactivationCount", 0.0},
          {"actionAttempts", 1.0},
          {"actionDispatchedAt", at},
          {"actionDispatchDeadlineAt", at + 120000},
          {"actionLastProgressAt", 0},
          {"lastDispatch",
           {{"seq", 1.0}, {"intentionId", id}, {"desireId", want_id}, {"attempt", 1.0}, {"actionId", "F"},
            {"dispatchId", id + ":attempt:1:seq:1"}, {"timeoutMs", 120000.0}, {"deadlineAt", at + 120000}}},
          {"lease", {{"interruptible", true}, {"preemptionCost", 0.0}}},
          {"desire", desire},
          {"deferredAt", at},
          {"expiresAt", at + 86400000},
          {"reactivateAfterAt", at + 60000},
          {"deferReason", "action_result_timeout"},
          {"reactivation", {{"kind", "target_visible"}}}};
}

inline std::u16string maximal_world_block() {
  std::u16string block = u"mood=calm\nactivity=resting\n";
  for (const char16_t* slot : {u"t0=bone", u"t1=ball", u"t2=bowl", u"t3=water", u"t4=castle", u"t5=tree", u"t6=circle"}) {
    block += slot;
    block += u'\n';
  }
  // 57 fillers after the 7 slots above make 64 objects.
  for (int i = 0; i < 57; ++i) {
    const std::string line = "i" + std::to_string(i) + "=small thing number " + std::to_string(i);
    // Widens byte by byte without decoding, which is right only while the line is plain ASCII.
    block += std::u16string(line.begin(), line.end()) + u'\n';
  }
  return block;
}

// Live wants are pending and ready (F t0, F t1, R t3, Y -) with books holding
// four deferred intentions each; finished wants carry settled books.
inline LifeState maximal_life(std::shared_ptr<double> clock) {
  *clock = kStart;
  // The lambda holds its own share of the clock, so a caller can later move the state's time by
  // writing to *clock.
  LifeState life([clock] { return *clock; }, {});
  life.set_nearby_objects(maximal_world_block());
  const char* live[][3] = {{"F", "t0", "quiet"}, {"F", "t1", "quiet"}, {"R", "t3", "quiet"}, {"Y", "-", "quiet"}};
  // Indexes 0 to 31 are the finished wants and 32 to 35 the live ones, which therefore get the
  // latest creation times: want 0 is 36 seconds before kStart, want 35 one second before.
  for (int i = 0; i < 36; ++i) {
    LifeRecord want;
    want.id = "summoning:" + std::to_string(100000 + i) + "-aaaa-4bbb-8ccc-dddddddddddd";
    const bool is_live = i >= 32;
    want.code = is_live ? live[i - 32][0] : "B";
    want.target = is_live ? live[i - 32][1] : "-";
    want.trigger = is_live ? live[i - 32][2] : "return";
    // Finished wants cycle through three outcomes: 11 completed, 11 cancelled and 10 abandoned.
    want.status = is_live ? "pending" : (i % 3 == 0 ? "completed" : i % 3 == 1 ? "cancelled" : "abandoned");
    want.source = "native:voice-turn-" + std::to_string(i);
    want.created = kStart - 1000.0 * (36 - i);
    want.expires = want.created + LifeState::kWantLifetimeMs;
    want.ready = 1;
    want.attempts = 1;
    want.reason = is_live ? "session interrupted" : "the human walked away before the action finished";
    OrderedJson deferred = OrderedJson::array();
    for (int k = 0; k < 4; ++k) deferred.push_back(full_intention(want.id, k, want.created));
    want.engine = {{"current", nullptr}, {"deferred", deferred}, {"dispatchSeq", 4.0}};
    // Wants, encounters and evidence draw from this one counter, so no two of these records share
    // a number.
    want.seq = life.next_seq++;
    life.wants.push_back(std::move(want));
  }
  for (int i = 0; i < 32; ++i) {
    // Five pairs serve 32 encounters, so they repeat: 0 and 5 are both touch on t0, told apart by
    // time, event id and sequence number.
    const char* senses[][2] = {{"t0", "touch"}, {"t1", "motion"}, {"t2", "sight"}, {"t3", "taste"}, {"t5", "smell"}};
    const auto& pick = senses[i % 5];
    life.encounters.push_back({pick[0], pick[1], kStart - 50000.0 + i, kStart - 40000.0 + i,
                               "event-" + std::to_string(i), life.next_seq++});
  }
  for (int i = 0; i < 256; ++i) {
    life.evidence.push_back({"result:reply-" + std::to_string(i), kStart - 300000.0 + i, life.next_seq++});
  }
  const char* cues[] = {"ball.kicked", "bowl.filled", "human.returned", "touch.stroked", "music.started"};
  for (int i = 0; i < 32; ++i) {
    OrderedJson triggers = OrderedJson::array();
    for (int k = 0; k < 16; ++k) triggers.push_back("trigger " + std::to_string(k));
    OrderedJson provenance = OrderedJson::array();
    // The step of 100 exceeds the 32 ids per disposition, so the ranges never overlap: 0 to 31,
    // then 100 to 131.
    for (int k = 0; k < 32; ++k) provenance.push_back("kick-" + std::to_string(i * 100 + k));
    const std::string cue = cues[i % 5];
    // Cue and target together repeat after 30 rounds: 30 gives ball.kicked with t0 again, as 0
    // did. The index at the end of the subject id below keeps all 32 distinct.
    const std::string target = "t" + std::to_string(i % 6);
    life.merge_disposition(
        {{"kind", "familiarity"},
         {"subject", {{"id", "ritual:" + cue + ":P:" + target + ":" + std::to_string(i)},
                      {"name", "pick up " + target + " when the human acts"},
                      {"type", "routine"}}},
         {"valence", 0.4},
         {"strength", 0.5 + i * 0.01},
         {"confidence", 0.8},
         {"triggers", triggers},
         {"learnedFrom", "completed a shared activity"},
         {"provenanceEventIds", provenance},
         {"lastReinforcedAt", kStart - 3600000.0},
         {"metadata",
          {{"ruleId", "shared-activity"}, {"eventType", "shared_activity"}, {"evidenceCount", 6.0},
           {"positiveEvidence", 6.0}, {"negativeEvidence", 0.0}, {"contradictionCount", 0.0},
           {"cue", cue}, {"code", "P"}, {"target", target}}}});
  }
  // The loops above push into the lists directly, so the knowledge is rebuilt once the encounters
  // are in place. Records added after this call would not be part of that rebuild.
  life.rebuild_knowledge();
  return life;
}

}  // namespace quorin::life::bench
