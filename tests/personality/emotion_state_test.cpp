/*
 * Follows an appraisal from noted experiences to a request and then to its reply or timeout. The
 * early tests call EmotionState directly, with Due as a short way to a state that has a request in
 * flight. The flow tests put Owner between the state and a ScriptedBrain and step a simulated
 * clock, so times are exact and nothing waits. The last test sends damaged replies down the same
 * path. Throughout, a request belongs to the notes taken before it, and a later note makes its
 * answer stale.
 */
#include "personality/emotion_state.h"

#include "personality/appraisal_reply.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace quorin {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string utf8(std::u16string_view text) { return utf16_to_utf8(text); }
std::u16string u16(std::string_view text) { return utf8_to_utf16(text); }

// Sixty seconds between requests, eight seconds of quiet after the last note, and the prefix of
// request ids such as native:emotion:1.
EmotionState conversation_state() { return EmotionState(60000, 8000, u"native"); }

std::string keys_of(const EmotionState& state) {
  std::string out;
  for (const ExperienceLine& line : state.lines) out += (out.empty() ? "" : ",") + utf8(line.key);
  return out;
}

// Keeps a missing list ("none") apart from an empty one (an empty string), and keeps entry order,
// so expected strings also fix the order of the deltas.
std::string deltas_text(const std::optional<EmotionList>& deltas) {
  if (!deltas) return "none";
  std::string out;
  for (const EmotionEntry& entry : *deltas) {
    // Rounded to nine places so that 0.9 - 0.82 reads as 0.08.
    out += (out.empty() ? "" : " ") + utf8(entry.name) + "=" + utf8(number_to_utf16(std::round(entry.value * 1e9) / 1e9));
  }
  return out;
}

// A state holding the given lines, settled and due for a request at `now`.
struct Due {
  EmotionState state = conversation_state();
  AppraisalRequest request;

  // Notes fall at 1000 and settle at 9000, so the request at 100000 is due. It still needs one
  // non-empty text and known levels; without them value() throws and the test fails during setup.
  // More than four texts would push out the earliest.
  explicit Due(std::initializer_list<const char16_t*> texts, const EmotionList& current = normalize_emotions({})) {
    int n = 0;
    for (const char16_t* text : texts) state.note_experience(u"k" + number_to_utf16(++n), text, 1000);
    request = state.appraisal_request(false, current, u"", 100000).value();
  }
};

TEST(EmotionState, NotingKeepsFourLinesByKey) {
  EmotionState state = conversation_state();
  EXPECT_FALSE(state.note_experience(u"a", u"", 10));
  EXPECT_EQ(state.note_count, 0u);
  for (const char16_t* key : {u"a", u"b", u"c", u"d"}) EXPECT_TRUE(state.note_experience(key, u"text", 10));
  // Set by hand to show that new text clears it: a request made earlier no longer describes the
  // lines.
  state.in_flight = true;
  EXPECT_TRUE(state.note_experience(u"b", u"new text", 20));
  EXPECT_FALSE(state.in_flight);
  // A rewritten line keeps its place. The count of 5 is four adds plus one rewrite; the refused
  // empty text adds nothing.
  EXPECT_EQ(keys_of(state), "a,b,c,d");
  EXPECT_EQ(state.lines[1].text, u"new text");
  EXPECT_EQ(state.note_count, 5u);
  EXPECT_DOUBLE_EQ(state.last_note_at, 20);

  // A repeat must neither cancel the pending request nor restart the settle wait, or an event
  // reported over and over would hold requests back for as long as it lasted.
  state.in_flight = true;
  EXPECT_FALSE(state.note_experience(u"b", u"new text", 30));  // same text: no note
  EXPECT_TRUE(state.in_flight);
  EXPECT_EQ(state.note_count, 5u);
  EXPECT_DOUBLE_EQ(state.last_note_at, 20);

  EXPECT_TRUE(state.note_experience(u"e", u"fifth", 40));
  EXPECT_EQ(keys_of(state), "b,c,d,e");

  EXPECT_TRUE(state.note_experience(u"f", std::u16string(300, u'x'), 50));
  EXPECT_EQ(state.lines.back().text.size(), 220u);
  // Once stored, a NaN time would make every later ordering comparison with last_note_at false.
  EXPECT_FALSE(state.note_experience(u"g", u"late", kNaN));
  EXPECT_DOUBLE_EQ(state.last_note_at, 50);
}

// A request is due at the later of last_request_at + 60000 and the note's time + 8000, both limits
// included. The first case gives max(60000, 18000) = 60000, the third max(-40000, 58000) = 58000.
TEST(EmotionState, RequestWaitsForSettleAndInterval) {
  const EmotionList current = normalize_emotions({});
  struct Case {
    const char* name;
    double last_request_at;
    double note_at;
    double too_early;
    double due;
  };
  const Case cases[] = {
      {"interval after the previous request", 0, 10000, 59999, 60000},
      {"settle after a note, never requested", -1e300, 10000, 17999, 18000},
      {"settle dominates a long-ago request", -100000, 50000, 57999.5, 58000},
  };
  for (const Case& c : cases) {
    EmotionState state = conversation_state();
    state.last_request_at = c.last_request_at;
    state.note_experience(u"k", u"touch.stroked: a gentle stroke", c.note_at);
    // An early attempt must change nothing. If it set in_flight or moved last_request_at, the
    // attempt at the due time would be refused.
    EXPECT_FALSE(state.appraisal_request(false, current, u"", c.too_early)) << c.name;
    EXPECT_FALSE(state.in_flight) << c.name;
    EXPECT_TRUE(state.appraisal_request(false, current, u"", c.due)) << c.name;
    EXPECT_TRUE(state.in_flight) << c.name;
    EXPECT_DOUBLE_EQ(state.last_request_at, c.due) << c.name;
  }
}

// At 1e9 both waits are long over, so each refusal comes from its own condition and not from the
// clock.
TEST(EmotionState, NoRequestWithoutReason) {
  const EmotionList current = normalize_emotions({});
  EmotionState empty = conversation_state();
  EXPECT_FALSE(empty.appraisal_request(false, current, u"", 1e9));

  EmotionState state = conversation_state();
  state.note_experience(u"k", u"ball.kicked: it rolled", 0);
  EXPECT_FALSE(state.appraisal_request(true, current, u"", 1e9));  // busy
  EXPECT_FALSE(state.appraisal_request(false, {}, u"", 1e9));     // no levels known
  EXPECT_FALSE(state.appraisal_request(false, current, u"", kNaN));
  EXPECT_EQ(state.request_count, 0u);
  ASSERT_TRUE(state.appraisal_request(false, current, u"", 1e9));
  EXPECT_FALSE(state.appraisal_request(false, current, u"", 2e9));  // one in flight
}

TEST(EmotionState, RequestText) {
  EmotionState state = conversation_state();
  state.note_experience(u"event:1", u"touch.stroked: a gentle stroke", 1000);
  state.note_experience(u"turn:7", u"Human: good \"dog\"\n\u0001", 2000);
  // 0.125 rounds up to 0.13, 0.124 down to 0.12 and 0.005 up to 0.01. NaN becomes null because
  // JSON has no such number.
  const EmotionList current{{u"fear", 0.125}, {u"irritation", 0.124}, {u"pride", kNaN}, {u"curiosity", 0.72},
                            {u"playfulness", 1},  {u"sadness", 0},        {u"affection", 0.005}, {u"awe", 0.994},
                            {u"trust", 0.08}};
  // The text ends in a high surrogate without its partner. The complete pair before it goes out as
  // UTF-8, but the lone unit has no valid UTF-8 form and is written as an escape.
  const auto request = state.appraisal_request(false, current, u"mood=proud\n\U0001F600\xD800", 20000);
  ASSERT_TRUE(request);
  EXPECT_EQ(utf8(request->id), "native:emotion:1");
  EXPECT_EQ(request->generation, 2u);
  EXPECT_EQ(request->keys, (std::vector<std::u16string>{u"event:1", u"turn:7"}));
  EXPECT_TRUE(request->care_event);
  EXPECT_FALSE(request->slap_event);
  EXPECT_TRUE(request->social_only);
  EXPECT_EQ(utf8(request->text),
            "{\"current\":{\"fear\":0.13,\"irritation\":0.12,\"pride\":null,\"curiosity\":0.72,\"playfulness\":1,"
            "\"sadness\":0,\"affection\":0.01,\"awe\":0.99,\"trust\":0.08},"
            "\"world\":\"mood=proud\\n\xF0\x9F\x98\x80\\ud800\","
            "\"experiences\":[\"touch.stroked: a gentle stroke\",\"Human: good \\\"dog\\\"\\n\\u0001\"]}");

  // The timeout consumes the lines, so a second request needs a new note as well as the interval,
  // which ends at 20000 + 60000 = 80000. The number in the id goes on counting.
  EXPECT_EQ(state.appraisal_timeout(*request).outcome, u"timeout");
  state.note_experience(u"x", u"action.completed: fetch", 30000);
  const auto second = state.appraisal_request(false, current, u"", 90000);
  ASSERT_TRUE(second);
  EXPECT_EQ(utf8(second->id), "native:emotion:2");
}

// One matching line sets care_event or slap_event, while social_only needs every line to match.
// Adding "action.completed: fetch" to a stroke therefore clears social_only and leaves care set.
TEST(EmotionState, LineFlags) {
  struct Case {
    const char* name;
    std::vector<const char16_t*> texts;
    bool care;
    bool slap;
    bool social_only;
  };
  const Case cases[] = {
      {"stroke and human words", {u"touch.stroked: a gentle stroke", u"Human: good dog"}, true, false, true},
      {"an action result is not social", {u"touch.stroked: a gentle stroke", u"action.completed: fetch"}, true, false,
       false},
      {"slap", {u"touch.slapped: a hard slap"}, false, true, true},
      {"other touch is social, not care", {u"touch.poked: a poke"}, false, false, true},
      {"care needs the colon and space", {u"touch.stroked:gently"}, false, false, false},
      {"rules are case sensitive", {u"Touch.stroked: a stroke", u"human: hi"}, false, false, false},
      {"rules match from the start", {u"note touch.slapped: x"}, false, false, false},
      {"human returned is care", {u"human.returned: back again"}, true, false, true},
  };
  for (const Case& c : cases) {
    EmotionState state = conversation_state();
    int n = 0;
    // Each line gets its own key; under a shared key the second text would replace the first and
    // the flags would judge one line.
    for (const char16_t* text : c.texts) state.note_experience(u"k" + number_to_utf16(++n), text, 0);
    const auto request = state.appraisal_request(false, normalize_emotions({}), u"", 1e6);
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->care_event, c.care) << c.name;
    EXPECT_EQ(request->slap_event, c.slap) << c.name;
    EXPECT_EQ(request->social_only, c.social_only) << c.name;
  }
}

// A delta is the target minus the present level, cut to 0.25 either way. In the second case pride
// 0.1 - 0.75 = -0.65 becomes -0.25, awe 0.5 - 0.12 = 0.38 becomes 0.25 and sadness stays 0.2. Fear
// is only 0.02 away, so it is the fourth and is dropped.
TEST(EmotionState, TargetsBecomeAtMostThreeBoundedDeltas) {
  struct Case {
    const char* name;
    const char* reply;
    const char* deltas;
  };
  // Names match despite case and outer spaces, so "Joy " reaches playfulness. The target 1.2 is
  // ignored, not clamped to 1. In the cut-off reply only the finished fear entry counts, 0.5 -
  // 0.28 = 0.22. A target equal to the level still counts as applied, with a delta of 0.
  const Case cases[] = {
      {"aliases, unknown names and range", R"({"emotions":{"fear":0.9,"Joy ":0.6,"pain":0.8,"awe":1.2}})",
       "fear=0.25 playfulness=0.25"},
      {"only the three farthest of four", R"({"fear":0.3,"pride":0.1,"awe":0.5,"sadness":0.2})",
       "pride=-0.25 awe=0.25 sadness=0.2"},
      {"an alias and its feeling: the larger target",
       R"({"emotions":{"anger":0.4,"irritation":0.9}})", "irritation=0.25"},
      {"small change kept whole", R"({"curiosity":0.8})", "curiosity=0.08"},
      {"target equal to the level", R"({"pride":0.75})", "pride=0"},
      {"cut off inside emotions", "{\"emotions\":{\"fear\":0.5,\"sad\":0.1", "fear=0.22"},
  };
  for (const Case& c : cases) {
    Due due({u"touch.stroked: a gentle stroke"});
    const AppraisalResult result =
        due.state.apply_appraisal(due.request, false, u16(c.reply), normalize_emotions({}), 42, 1234.5, false);
    EXPECT_EQ(utf8(result.outcome), "applied") << c.name;
    EXPECT_EQ(deltas_text(result.deltas), c.deltas) << c.name;
    EXPECT_EQ(result.tokens, 42u) << c.name;
    EXPECT_DOUBLE_EQ(result.total_ms, 1234.5) << c.name;
    EXPECT_TRUE(due.state.lines.empty()) << c.name;
    EXPECT_FALSE(due.state.in_flight) << c.name;
  }
}

// Trust moves at most 0.025 per reply and needs grounds in the noted lines. A rise needs a care
// line; a fall needs a slap line, or harm in the reply while every line is social. So 0.5 is cut
// to 0.025, 0.01 passes whole, and a zero change needs no grounds.
TEST(EmotionState, TrustNeedsAReason) {
  struct Case {
    const char* name;
    std::vector<const char16_t*> lines;
    const char* reply;
    const char* outcome;
    const char* deltas;
  };
  // The action.failed line defeats the harm claim by making social_only false, though the human's
  // words are still there. A reply whose only change is dropped was still readable, so it ends as
  // unchanged and not as failed.
  const Case cases[] = {
      {"care lets trust rise", {u"touch.stroked: a gentle stroke"}, R"({"trustDelta":0.5})", "applied",
       "trust=0.025"},
      {"rise without care dropped", {u"touch.poked: a poke"}, R"({"trustDelta":0.5})", "unchanged", "none"},
      {"slap lets trust fall", {u"touch.slapped: a slap"}, R"({"trustDelta":-0.5})", "applied", "trust=-0.025"},
      {"harm in a social moment lets trust fall", {u"Human: bad dog", u"touch.poked: a poke"},
       R"({"trustDelta":-0.5,"harm":true})", "applied", "trust=-0.025"},
      {"harm outside a social moment dropped", {u"Human: bad dog", u"action.failed: fetch"},
       R"({"trustDelta":-0.5,"harm":true})", "unchanged", "none"},
      {"fall without slap or harm dropped", {u"Human: bad dog"}, R"({"trustDelta":-0.5,"harm":false})", "unchanged",
       "none"},
      {"zero change kept", {u"action.failed: fetch"}, R"({"trustDelta":0})", "applied", "trust=0"},
      {"trust after the feelings", {u"touch.stroked: x"}, R"({"fear":0.3,"trustDelta":0.01})", "applied",
       "fear=0.02 trust=0.01"},
      {"care does not excuse a fall", {u"touch.stroked: x"}, R"({"trustDelta":-0.01})", "unchanged", "none"},
  };
  for (const Case& c : cases) {
    EmotionState state = conversation_state();
    int n = 0;
    for (const char16_t* line : c.lines) state.note_experience(u"k" + number_to_utf16(++n), line, 0);
    const auto request = state.appraisal_request(false, normalize_emotions({}), u"", 1e6);
    ASSERT_TRUE(request) << c.name;
    const AppraisalResult result =
        state.apply_appraisal(*request, false, u16(c.reply), normalize_emotions({}), 1, 1, false);
    EXPECT_EQ(utf8(result.outcome), c.outcome) << c.name;
    EXPECT_EQ(deltas_text(result.deltas), c.deltas) << c.name;
  }
}

// Separates outcomes that use up the lines from those that leave them for a later request. A
// failed task, a busy owner or a newer note keeps them; an unreadable or unusable reply consumes
// them, so it cannot cause the same lines to be sent again. In each case in_flight must end false,
// or it would block the next request.
TEST(EmotionState, OutcomesWithoutChanges) {
  struct Case {
    const char* name;
    bool failed;
    bool busy;
    bool note_after_request;
    const char* reply;
    const char* outcome;
    bool lines_kept;
  };
  // A flat object that is cut off is rejected although its fear entry is complete, unlike the
  // nested emotions form, which is used up to the cut.
  const Case cases[] = {
      {"failed task skipped", true, false, false, R"({"fear":0.9})", "skipped", true},
      {"busy owner: empty", false, true, false, R"({"fear":0.9})", "", true},
      {"stale generation: empty", false, false, true, R"({"fear":0.9})", "", true},
      {"prose before the brace fails", false, false, false, "Sure! {\"fear\":0.9}", "failed", false},
      {"flat reply cut off fails", false, false, false, R"({"fear":0.9,"awe":0.2)", "failed", false},
      {"nothing usable is unchanged", false, false, false, R"({"hope":0.9,"fear":2})", "unchanged", false},
  };
  for (const Case& c : cases) {
    Due due({u"touch.stroked: a gentle stroke", u"Human: good dog"});
    if (c.note_after_request) due.state.note_experience(u"late", u"ball.kicked: again", 100500);
    const AppraisalResult result =
        due.state.apply_appraisal(due.request, c.failed, u16(c.reply), normalize_emotions({}), 7, 8, c.busy);
    EXPECT_EQ(utf8(result.outcome), c.outcome) << c.name;
    EXPECT_FALSE(result.deltas) << c.name;
    EXPECT_FALSE(due.state.in_flight) << c.name;
    // Two lines were noted, three with the late one, so two or more means none were consumed.
    EXPECT_EQ(due.state.lines.size() >= 2, c.lines_kept) << c.name;
    if (utf8(result.outcome) != "unchanged") EXPECT_EQ(result.tokens, 0u) << c.name;
  }
}

// A timeout gives up the lines it was about. If a newer note has come in, that note must not be
// lost with them, so both lines stay and the outcome is empty.
TEST(EmotionState, TimeoutConsumesLinesUnlessStale) {
  Due due({u"touch.stroked: a gentle stroke"});
  EXPECT_EQ(utf8(due.state.appraisal_timeout(due.request).outcome), "timeout");
  EXPECT_TRUE(due.state.lines.empty());
  EXPECT_FALSE(due.state.in_flight);

  Due stale({u"touch.stroked: a gentle stroke"});
  stale.state.note_experience(u"late", u"Human: hello", 100100);
  // The late note has already cleared the flag; setting it again shows that a stale timeout clears
  // it too.
  stale.state.in_flight = true;
  EXPECT_EQ(utf8(stale.state.appraisal_timeout(stale.request).outcome), "");
  EXPECT_EQ(keys_of(stale.state), "k1,late");
  EXPECT_FALSE(stale.state.in_flight);
}

// The brain as the conversation sees it: review tasks queued by key, each
// answered by the next scripted reply after its delay.
class ScriptedBrain {
 public:
  struct Answer {
    std::string reply;
    double delay_ms = 1000;
    bool failed = false;
    bool refuse = false;
  };
  struct Task {
    std::u16string key;
    std::string text;
    Answer answer;
    double due_at;
  };

  void script(Answer answer) { answers_.push_back(std::move(answer)); }

  // Returns a ticket from 1 upward, or 0 for a scripted refusal, which uses up its answer but is
  // not added to sent. Only one task is held, so a second review would replace the first; Owner
  // avoids this by waiting until pending is empty.
  std::uint64_t review(std::u16string_view key, std::string text, double now) {
    Answer answer = answers_.empty() ? Answer{} : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    if (answer.refuse) return 0;
    sent.push_back(text);
    running_ = Task{std::u16string(key), std::move(text), answer, now + answer.delay_ms};
    return ++tickets_;
  }

  std::optional<Task> poll_task(double now) {
    if (!running_ || now < running_->due_at) return std::nullopt;
    // Moving from an optional leaves it engaged, so without the reset the next poll would hand out
    // the emptied task again.
    auto done = std::move(running_);
    running_.reset();
    return done;
  }

  void cancel_review(std::u16string_view key) {
    if (running_ && running_->key == key) running_.reset();
  }

  std::vector<std::string> sent;

 private:
  std::deque<Answer> answers_;
  std::optional<Task> running_;
  std::uint64_t tickets_ = 0;
};

// The owner's side of an appraisal, in the order the conversation runs it.
struct Owner {
  EmotionState state = conversation_state();
  ScriptedBrain brain;
  EmotionList levels = normalize_emotions({});
  std::optional<AppraisalRequest> pending;
  double started_at = 0;
  bool busy = false;
  std::vector<std::string> reports;

  // Each pass starts a request, finishes one from its reply, gives one up after 4500, or does
  // nothing. A new request can therefore start no earlier than the pass after the last one ended.
  void review_step(double now) {
    if (!pending) {
      auto request = state.appraisal_request(busy, levels, u"mood=calm", now);
      if (!request) return;
      const std::uint64_t ticket = brain.review(request->id, utf16_to_utf8(request->text), now);
      if (ticket == 0) {
        // appraisal_request has already set the flag, and no reply will come to clear it. The
        // lines and the new last_request_at stay, so the retry carries the same lines but waits a
        // full interval.
        state.in_flight = false;
        reports.push_back("refused");
        return;
      }
      pending = std::move(request);
      started_at = now;
      reports.push_back(utf8(pending->id) + " started");
      return;
    }
    // Polling comes before the time limit, so a reply that is ready on the very pass where the
    // limit falls is still used.
    if (auto task = brain.poll_task(now)) {
      const AppraisalResult result = state.apply_appraisal(*pending, task->answer.failed, u16(task->answer.reply),
                                                           levels, 17, now - started_at, busy);
      if (result.deltas) {
        levels = normalize_emotions(levels);
        apply_emotion_deltas(levels, *result.deltas);
      }
      if (!result.outcome.empty()) reports.push_back(utf8(pending->id) + " " + utf8(result.outcome));
      pending.reset();
    } else if (now - started_at >= 4500) {
      // Without the cancel, the abandoned answer could later be taken for the reply to the next
      // request.
      brain.cancel_review(pending->id);
      const AppraisalResult result = state.appraisal_timeout(*pending);
      reports.push_back(utf8(pending->id) + (result.outcome.empty() ? " stale" : " " + utf8(result.outcome)));
      pending.reset();
    }
  }

  // The review step runs on every pass of the loop; 250 ms passes here.
  void run_until(double& clock, double end) {
    // The clock is a reference and stops one step past the end, so the next call repeats no pass:
    // after a run to 18750 it stands at 19000.
    for (; clock <= end; clock += 250) review_step(clock);
  }

  double level(std::u16string_view name) const { return find_emotion(levels, name)->value; }
};

// Takes one owner through four requests: applied, timed out, stale, and applied again. Lines,
// levels and request times carry over, so each expected value depends on the steps before it.
TEST(EmotionAppraisalFlow, SimulatedClock) {
  Owner owner;
  double clock = 0;
  owner.brain.script({R"({"emotions":{"fear":0.9,"Joy ":0.6,"pain":0.8,"awe":1.2},"trustDelta":0.5})", 1200});
  owner.brain.script({"{\"emotions\":{\"fear\":0.1", 99999});  // never answers in time
  owner.brain.script({"```json\n{\"trustDelta\":-0.3,\"harm\":true}\n```", 500});

  owner.state.note_experience(u"event:1", u"touch.stroked: a gentle stroke", 10000);
  owner.state.note_experience(u"turn:1", u"Human: good dog", 11000);
  owner.run_until(clock, 18750);
  EXPECT_TRUE(owner.reports.empty());  // still settling: 11000 + 8000
  owner.run_until(clock, 19000);
  ASSERT_EQ(owner.reports.size(), 1u);
  EXPECT_EQ(owner.reports[0], "native:emotion:1 started");
  EXPECT_EQ(owner.brain.sent[0],
            "{\"current\":{\"fear\":0.28,\"irritation\":0.34,\"pride\":0.75,\"curiosity\":0.72,\"playfulness\":0.12,"
            "\"sadness\":0,\"affection\":0.04,\"awe\":0.12,\"trust\":0.08},\"world\":\"mood=calm\","
            "\"experiences\":[\"touch.stroked: a gentle stroke\",\"Human: good dog\"]}");

  owner.run_until(clock, 20500);
  ASSERT_EQ(owner.reports.size(), 2u);
  EXPECT_EQ(owner.reports[1], "native:emotion:1 applied");
  // Fear goes 0.28 + 0.25, playfulness 0.12 + 0.25 and trust 0.08 + 0.025. The awe target of 1.2
  // is out of range and moves nothing.
  EXPECT_NEAR(owner.level(u"fear"), 0.53, 1e-12);
  EXPECT_NEAR(owner.level(u"playfulness"), 0.37, 1e-12);
  EXPECT_NEAR(owner.level(u"trust"), 0.105, 1e-12);  // the stroke gave trust a reason
  EXPECT_DOUBLE_EQ(owner.level(u"awe"), 0.12);
  EXPECT_TRUE(owner.state.lines.empty());

  // The next request waits for the interval after the first one (19000 + 60000).
  owner.state.note_experience(u"turn:2", u"Human: bad dog", 30000);
  owner.run_until(clock, 78750);
  EXPECT_EQ(owner.reports.size(), 2u);
  owner.run_until(clock, 79000);
  ASSERT_EQ(owner.reports.size(), 3u);
  EXPECT_EQ(owner.reports[2], "native:emotion:2 started");
  owner.run_until(clock, 83500);
  ASSERT_EQ(owner.reports.size(), 4u);
  EXPECT_EQ(owner.reports[3], "native:emotion:2 timeout");
  EXPECT_TRUE(owner.state.lines.empty());
  EXPECT_NEAR(owner.level(u"fear"), 0.53, 1e-12);

  // A reply that arrives after a newer line is stale: nothing applied, nothing consumed.
  owner.state.note_experience(u"turn:3", u"Human: bad dog", 130000);
  // Settling ends at 138000, but the interval after the request at 79000 ends at 139000, and the
  // later one decides.
  owner.run_until(clock, 139000);
  ASSERT_EQ(owner.reports.size(), 5u);
  EXPECT_EQ(owner.reports[4], "native:emotion:3 started");
  // The slap comes before the answer due at 139500. Without it the harm claim would stand, since
  // "Human: bad dog" is a social line, and trust would fall to 0.08; the unchanged 0.105 shows
  // that staleness stopped it.
  owner.state.note_experience(u"event:2", u"touch.slapped: a slap", 139250);
  owner.run_until(clock, 140000);
  EXPECT_EQ(owner.reports.size(), 5u);  // stale: an empty outcome is not reported
  EXPECT_FALSE(owner.pending);
  EXPECT_EQ(keys_of(owner.state), "turn:3,event:2");
  EXPECT_NEAR(owner.level(u"trust"), 0.105, 1e-12);

  // The next request carries old and new lines together; the slap lets trust fall.
  owner.brain.script({R"({"trustDelta":-0.3})", 500});
  // A stale request still counts for the interval, so the next starts at 139000 + 60000 = 199000
  // and is answered at 199500.
  owner.run_until(clock, 200000);
  ASSERT_EQ(owner.reports.size(), 7u);
  EXPECT_EQ(owner.reports[5], "native:emotion:4 started");
  EXPECT_NE(owner.brain.sent.back().find("\"experiences\":[\"Human: bad dog\",\"touch.slapped: a slap\"]"),
            std::string::npos);
  EXPECT_EQ(owner.reports[6], "native:emotion:4 applied");
  EXPECT_NEAR(owner.level(u"trust"), 0.08, 1e-12);
}

// The refused attempt at 8000 counts for both the interval and the numbering, so the retry starts
// at 68000 with number 2. Its line was not consumed, which is why no new note is needed.
TEST(EmotionAppraisalFlow, RefusedRequestIsRetriedAfterTheInterval) {
  Owner owner;
  double clock = 0;
  owner.brain.script({"", 0, false, true});
  owner.brain.script({R"({"curiosity":1})", 100});
  owner.state.note_experience(u"event:1", u"ball.kicked: it rolled", 0);
  owner.run_until(clock, 8000);
  ASSERT_EQ(owner.reports, std::vector<std::string>{"refused"});
  EXPECT_FALSE(owner.state.in_flight);
  owner.run_until(clock, 68500);
  ASSERT_EQ(owner.reports.size(), 3u);
  EXPECT_EQ(owner.reports[1], "native:emotion:2 started");
  EXPECT_EQ(owner.reports[2], "native:emotion:2 applied");
  EXPECT_NEAR(owner.level(u"curiosity"), 0.97, 1e-12);
}

// Replies are bent in the ways a model and a cut-off stream bend them.
std::string mangle(std::string text, std::mt19937_64& random) {
  // The pieces include numbers that overflow or underflow a double, an unfinished UTF-8 sequence
  // and a byte that UTF-8 does not allow. The NUL needs the counted constructor, because a plain
  // literal would end there and insert nothing.
  static const std::vector<std::string> pieces{
      "{", "}", "[", "]", "\"", "\\", ":", ",", "\n", " ", "```", "```json", "-", ".", "e", "E+", "1e999", "NaN",
      "-Infinity", "null", "true", "false", "0.", "00", "9999999999999999999999", "\"emotions\"", "\"emotion\"",
      "\"trustDelta\"", "\"harm\"", "\xF0\x9F\x98", "\xC3\xA9", "\xFF", std::string(1, '\0'), "\t", "/*", "joy",
      "-0", "1e-400", "0.5", "2", "-1"};
  const int edits = std::uniform_int_distribution<int>(1, 6)(random);
  for (int i = 0; i < edits; ++i) {
    // The position may equal the length, which lets pieces go on the end; erasing and overwriting
    // skip it, as no character is there.
    const std::size_t at = text.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, text.size())(random);
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
      case 0:
        text.resize(at);
        break;
      case 1:
        text.insert(at, pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)]);
        break;
      case 2:
        if (at < text.size()) text.erase(at, std::uniform_int_distribution<std::size_t>(1, 8)(random));
        break;
      case 3:
        if (at < text.size()) text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
        break;
      default:
        // Repeats all text before the position, so one edit can double it, and six could grow the
        // 4000-character base to 256000.
        text.insert(at, text.substr(0, at));
        break;
    }
  }
  return text;
}

// Checks what must hold for any reply at all. Taking the round modulo 5, 2 and 3 pairs each base
// with both first lines and both sets of levels within 30 rounds.
TEST(EmotionAppraisalFlow, AnyReplyGivesAnOutcomeWithinRange) {
  const std::vector<std::string> bases{
      R"({"emotions":{"fear":0.9,"joy":0.6,"awe":0.2,"sadness":0.1},"trustDelta":0.02,"harm":false})",
      "```json\n{\"emotion\":{\"anger\":0.7,\"love\":0.3},\"trustDelta\":-0.4,\"harm\":true}\n```",
      "{\"fear\":0.3,\"pride\":1,\"curiosity\":0.95,\"trustDelta\":0}\nThat is how I feel.",
      "{\"emotions\":{\"terror\":0.99,\"wonder\":0.01,\"grief\":0.5,\"delight\":0.5}}",
      std::string(2000, '[') + std::string(2000, ']'),
  };
  const EmotionList hostile_levels{{u"fear", kNaN},   {u"irritation", 7}, {u"pride", -3},
                                   {u"curiosity", 1}, {u"trust", -kNaN}, {u"awe", std::numeric_limits<double>::infinity()}};
  // A fixed seed makes a failing round come back on the next run with the same standard library;
  // the distributions may differ between libraries.
  std::mt19937_64 random(20261215);
  int applied = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string reply = mangle(bases[round % bases.size()], random);
    EmotionState state = conversation_state();
    state.note_experience(u"a", round % 2 ? u"touch.stroked: a stroke" : u"touch.slapped: a slap", 0);
    state.note_experience(u"b", u"Human: hello", 0);
    const EmotionList current = round % 3 == 0 ? hostile_levels : normalize_emotions({});
    // The damaged reply doubles as the world text, so the request writer meets it too.
    const auto request = state.appraisal_request(false, current, u16(reply), 1e6);
    ASSERT_TRUE(request);
    AppraisalResult result;
    ASSERT_NO_THROW(result = state.apply_appraisal(*request, false, u16(reply), current, 3, 4, false)) << reply;
    const std::string outcome = utf8(result.outcome);
    // No task failure, busy owner or later note occurs here, which rules out "skipped" and the
    // empty outcome.
    ASSERT_TRUE(outcome == "applied" || outcome == "unchanged" || outcome == "failed") << reply;
    EXPECT_TRUE(state.lines.empty());
    EXPECT_FALSE(state.in_flight);
    ASSERT_EQ(result.deltas.has_value(), outcome == "applied") << reply;
    if (outcome == "failed") EXPECT_FALSE(read_appraisal_reply(u16(reply)).reason.empty()) << reply;
    if (!result.deltas) continue;
    ++applied;
    ASSERT_LE(result.deltas->size(), 4u);
    std::size_t feelings = 0;
    for (const EmotionEntry& delta : *result.deltas) {
      // Compared without tolerance, so a cut delta must not exceed its limit even by a rounding
      // error.
      const double limit = delta.name == u"trust" ? 0.025 : 0.25;
      feelings += delta.name == u"trust" ? 0 : 1;
      ASSERT_TRUE(std::isfinite(delta.value)) << reply;
      ASSERT_LE(std::fabs(delta.value), limit) << reply;
      ASSERT_TRUE(delta.name == u"trust" || canonical_emotion_name(delta.name) == delta.name) << reply;
    }
    ASSERT_LE(feelings, 3u);
    EmotionList levels = normalize_emotions(current);
    // The hostile levels start outside 0 to 1 and lack some names, so they are normalised first;
    // the update must then keep all nine in range.
    apply_emotion_deltas(levels, *result.deltas);
    ASSERT_EQ(levels.size(), 9u);
    for (const EmotionEntry& level : levels) ASSERT_TRUE(level.value >= 0 && level.value <= 1) << reply;
  }
  EXPECT_GT(applied, 400);  // the mangling leaves many replies still usable
}

}  // namespace
}  // namespace quorin
