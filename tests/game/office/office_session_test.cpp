// Recorded office sessions: world states, phone events, typed and spoken
// utterances, action results and scripted brain replies played through the
// office runtime as the game host feeds them; the messages it sends are
// compared, in order, with what each session must produce.
#include "tests/game/office/office_runtime_fixture.h"

#include "text/builtin_texts.h"

#include <fstream>

namespace quorin::game::testing {
namespace {

// Replays a recording, one JSON frame per line, by turning each frame's op into the matching
// runtime call at the frame's own time. What the runtime sends gathers in `sent`, which story()
// boils down to short lines for comparison in order. Scripted brain replies are queued by their
// own frames, so a recording must place them ahead of the chat that uses them. A test that plays a
// second recording must first clear `sent` and renew the runtime and the conversation.
class OfficeSessionTest : public OfficeTest {
 protected:
  void play(const std::string& name, std::int32_t attempt) {
    std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/tests/game/office/data/" + name);
    // A failed ASSERT leaves only this function; the calling test carries on to its own checks.
    ASSERT_TRUE(in.good()) << name;
    OfficeRuntime& rt = office(attempt, 0);
    // Starts at zero on each play, so the conversation must be new; otherwise segments of an
    // earlier session would be reported to this runtime.
    std::size_t done_segments = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const ordered_json frame = ordered_json::parse(line);
      // A frame without an attempt applies to every play, and one with another attempt is skipped.
      // One recording can so serve both the first attempt and a later one.
      if (frame.contains("attempt") && frame["attempt"] != attempt) continue;
      const double at = frame.at("at").get<double>();
      const std::string op = frame.at("op");
      if (op == "world") {
        rt.world_state(frame.at("state"), at);
      } else if (op == "event") {
        rt.game_event(frame.at("event"), at);
      } else if (op == "brain") {
        // The reply queue is changed under the control's mutex, which is released at the end of
        // this branch.
        std::lock_guard<std::mutex> hold(control->mutex);
        control->replies.push_back({frame.at("pieces").get<std::vector<std::string>>()});
      } else if (op == "text" || op == "voice") {
        GameRuntime::Utterance utterance;
        // The op doubles as the source, which is why the story later shows "assistant_start text"
        // or "assistant_start voice".
        utterance.source = op;
        if (frame.contains("turnId")) utterance.turn_id = frame.at("turnId").get<std::string>();
        rt.human_message(frame.at("text"), utterance, at);
      } else if (op == "chat") {
        // One turn may ask the brain more than once, so this goes on until no chat ticket is open.
        // Six rounds is the limit, which keeps a turn that never settles from hanging the test.
        for (int round = 0; round < 6 && rt.active && rt.active->chat_ticket != 0; ++round) {
          std::optional<brain::Result> result = next_chat();
          rt.tick(at);
          if (result) rt.chat_result(*result, at);
          rt.tick(at);
        }
      } else if (op == "tick") {
        rt.tick(at);
      } else if (op == "speech") {
        // Finishes every segment added since the last speech frame, not just the newest.
        for (; done_segments < conversation->segments.size(); ++done_segments) {
          const Segment& segment = conversation->segments[done_segments];
          rt.speech_done(segment.serial, segment.index, "", at);
        }
      } else if (op == "result") {
        // The ids come from the latest dispatch because they are made during the replay; the
        // recording only says whether the action succeeded.
        const auto dispatched = of_type("action_dispatch");
        ASSERT_FALSE(dispatched.empty()) << name;
        rt.action_result({{"dispatchId", dispatched.back().at("dispatchId")},
                          {"actionId", dispatched.back().at("actionId")},
                          {"targetId", dispatched.back().at("targetId")},
                          {"terminal", true},
                          {"succeeded", frame.at("succeeded")}},
                         at);
      } else if (op == "disconnect") {
        rt.disconnected(at);
      }
    }
  }

  // The messages that tell the story, as "type reason-or-text".
  std::vector<std::string> story() const {
    std::vector<std::string> out;
    for (const json& message : sent) {
      // A missing field becomes an empty string but the separating space stays, hence expected
      // lines such as "assistant_start text " with a trailing space.
      const std::string type = message.value("type", "");
      if (type == "pipeline_reset" || type == "playback_stop" || type == "companion_actions_cancel") {
        out.push_back(type + " " + message.value("reason", ""));
      } else if (type == "assistant_start") {
        out.push_back(type + " " + message.value("source", "") + " " + message.value("reason", ""));
      } else if (type == "assistant_done") {
        out.push_back(type + " " + message.value("text", ""));
      } else if (type == "companion_actions") {
        // Only the first action of a batch is named; any others do not show in the story.
        out.push_back(type + " " + message.at("actions").at(0).value("id", ""));
      } else if (type == "office_awareness") {
        out.push_back(type);
      }
    }
    return out;
  }
};

TEST_F(OfficeSessionTest, FirstAttemptAnswersThePhoneWithAFixedLine) {
  struct Row {
    double random;
    std::size_t text;
  };
  // The random draw picks between two fixed lines: 0.4 gives text 91 and 0.6 gives text 92.
  for (const Row row : {Row{0.4, 91}, Row{0.6, 92}}) {
    SCOPED_TRACE(row.text);
    sent.clear();
    // The runtime goes before the conversation it works with is replaced. The draw must be set
    // before play, since the phone is answered during it.
    runtime.reset();
    conversation = std::make_unique<TestConversation>();
    draw = row.random;
    play("office_session.jsonl", 1);
    const std::vector<std::string> want = {
        "pipeline_reset phone answered",
        "assistant_start reaction office phone",
        std::string("assistant_done ") + catalog_text(row.text),
        "assistant_start text ",
        "assistant_done Danger? Only the cat lady in HR.",
        "assistant_start reaction office scanner",
        "assistant_done Amber scanner on my desk. Where next?",
        "office_awareness",
        "assistant_start voice ",
        "companion_actions dog_go_to",
        "assistant_done Going to three C and hiding there.",
        "companion_actions dog_sneak",
        "pipeline_reset telephone disconnected",
        "playback_stop telephone disconnected",
    };
    EXPECT_EQ(story(), want);
    EXPECT_EQ(of_type("pipeline_reset").size(), 2u);
    // The world-event prompt was never used on the first attempt.
    for (const brain::Chat& chat : conversation->chats) EXPECT_EQ(chat.turn.find(catalog_text(41)), std::string::npos);
  }
}

TEST_F(OfficeSessionTest, ALaterAttemptAsksTheModelToAnswer) {
  // The same recording as above, with the frames meant for attempt 2.
  play("office_session.jsonl", 2);
  const std::vector<std::string> story_got = story();
  // Guards the indexed reads below; the middle of the story is left unchecked.
  ASSERT_GE(story_got.size(), 3u);
  EXPECT_EQ(story_got[0], "pipeline_reset phone answered");
  // The source is "event" here, where the fixed line of the first attempt has "reaction".
  EXPECT_EQ(story_got[1], "assistant_start event office phone");
  EXPECT_EQ(story_got[2], "assistant_done Brindlemoor offices, the dog speaking.");
  ASSERT_FALSE(conversation->chats.empty());
  EXPECT_NE(conversation->chats[0].turn.find(catalog_text(41)), std::string::npos);
  EXPECT_EQ(conversation->chats[0].temperature, 0.9);
  EXPECT_EQ(story_got.back(), "playback_stop telephone disconnected");
}

TEST_F(OfficeSessionTest, TheMissionEndingBeforeTheAnswerAndTheReceiverPutDown) {
  play("office_ended_session.jsonl", 1);
  // Exact equality also shows that no reply was started before the mission ended.
  EXPECT_EQ(story(), (std::vector<std::string>{"pipeline_reset mission ended", "playback_stop mission ended"}));
  EXPECT_TRUE(conversation->chats.empty());

  // The second recording needs a clean start, or the first one's messages would show up in its
  // story.
  sent.clear();
  runtime.reset();
  conversation = std::make_unique<TestConversation>();
  draw = 0.4;
  play("office_hung_up_session.jsonl", 1);
  // With a draw of 0.4 the fixed line is text 91, and putting the receiver down then resets the
  // pipeline before playback is stopped.
  EXPECT_EQ(story(), (std::vector<std::string>{"pipeline_reset phone answered",
                                               "assistant_start reaction office phone",
                                               std::string("assistant_done ") + catalog_text(91),
                                               "pipeline_reset receiver replaced",
                                               "playback_stop receiver replaced"}));
}

}  // namespace
}  // namespace quorin::game::testing
