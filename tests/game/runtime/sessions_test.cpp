// Recorded game sessions: frames from the game page, the voice session and the
// jar page (JSON lines) and scripted brain replies run through the runtime; the
// messages it sends keep the rules every game page relies on.
#include "tests/game/runtime/runtime_fixture.h"

#include <fstream>
#include <map>
#include <set>

namespace quorin::game::testing {
namespace {

class SessionTest : public RuntimeTest {
 protected:
  // Plays one recorded session; returns how many messages were sent before `disconnected`.
  std::size_t play(const std::string& name) {
    std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/tests/game/runtime/data/" + name);
    EXPECT_TRUE(in.good()) << name;
    CompanionRuntime& rt = make({}, 0);
    std::size_t done_segments = 0;
    std::size_t before_disconnect = 0;
    std::string text;
    while (std::getline(in, text)) {
      if (text.empty()) continue;
      const ordered_json frame = ordered_json::parse(text);
      const double at = frame.at("at").get<double>();
      const std::string op = frame.at("op");
      if (op == "world") {
        rt.world_state(frame.at("state"), at);
      } else if (op == "brain") {
        std::lock_guard<std::mutex> hold(control->mutex);
        control->replies.push_back({frame.at("pieces").get<std::vector<std::string>>()});
      } else if (op == "text") {
        GameRuntime::Utterance typed;
        typed.source = "text";
        rt.human_message(frame.at("text"), typed, at);
      } else if (op == "sound") {
        rt.heard_sounds(frame.at("scores"), at);
      } else if (op == "event") {
        rt.game_event(frame.at("event"), at);
      } else if (op == "chat") {
        // As the host does: every finished chat goes to the runtime, a cancelled one
        // included, and a refused reply chat is tried again by the tick.
        for (int round = 0; round < 6 && rt.active && (rt.active->chat_ticket != 0 || !rt.retry_request_id.empty());
             ++round) {
          std::optional<brain::Result> result = next_chat(rt.active->chat_ticket != 0 ? 3000 : 200);
          rt.tick(at);
          if (result) rt.chat_result(*result, at);
          rt.tick(at);
        }
      } else if (op == "tick") {
        rt.tick(at);
      } else if (op == "speech") {
        for (; done_segments < conversation->segments.size(); ++done_segments) {
          const Segment& segment = conversation->segments[done_segments];
          rt.speech_done(segment.serial, segment.index, "", at);
        }
      } else if (op == "result") {
        const auto dispatched = of_type("action_dispatch");
        if (!dispatched.empty()) {
          ordered_json result = {{"dispatchId", dispatched.back().at("dispatchId")},
                                 {"actionId", dispatched.back().at("actionId")},
                                 {"targetId", dispatched.back().at("targetId")},
                                 {"terminal", true},
                                 {"succeeded", frame.at("succeeded")},
                                 {"status", "done"}};
          if (frame.contains("text")) result["text"] = frame.at("text");
          rt.action_result(result, at);
        }
      } else if (op == "disconnect") {
        rt.disconnected(at);
        before_disconnect = sent.size();
      }
    }
    return before_disconnect;
  }

  void expect_rules(const std::string& name, std::size_t before_disconnect) {
    // Nothing is sent once the connection is over.
    EXPECT_EQ(sent.size(), before_disconnect) << name;
    // Every announced reply ends exactly once.
    std::map<std::string, int> started;
    std::map<std::string, int> ended;
    for (const json& message : sent) {
      const std::string type = message.value("type", "");
      if (type == "assistant_start") ++started[message.at("requestId").get<std::string>()];
      if ((type == "assistant_complete" || type == "assistant_error" || type == "assistant_abort") &&
          message.contains("requestId")) {
        ++ended[message.at("requestId").get<std::string>()];
      }
    }
    EXPECT_FALSE(started.empty()) << name;
    for (const auto& [id, count] : started) {
      EXPECT_EQ(count, 1) << name << " " << id;
      EXPECT_EQ(ended[id], 1) << name << " " << id;
    }
    for (const auto& [id, count] : ended) EXPECT_EQ(started.count(id), 1u) << name << " " << id;
    // Every command sent to the game is followed by its dispatch report.
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].value("type", "") != "companion_actions") continue;
      ASSERT_LT(i + 1, sent.size()) << name;
      EXPECT_EQ(sent[i + 1].value("type", ""), "action_dispatch") << name;
      EXPECT_EQ(sent[i + 1].at("dispatchId"), sent[i].at("actions").at(0).at("dispatchId")) << name;
    }
  }
};

TEST_F(SessionTest, RecordedSessionsKeepThePagesRules) {
  for (const char* name : {"fetch_session.jsonl", "blows_session.jsonl", "reactions_session.jsonl"}) {
    sent.clear();
    const std::size_t before = play(name);
    expect_rules(name, before);
    runtime.reset();
    conversation = std::make_unique<TestConversation>();
  }
}

TEST_F(SessionTest, TheFetchSessionSpeaksDispatchesAndCorrects) {
  const std::size_t before = play("fetch_session.jsonl");
  expect_rules("fetch_session.jsonl", before);
  EXPECT_EQ(of_type("companion_actions").size(), 2u);
  EXPECT_GE(of_type("assistant_done").size(), 3u);
  // The failed fetch came back as a world-event reply.
  bool corrected = false;
  for (const brain::Chat& chat : conversation->chats) {
    corrected = corrected || chat.turn.find("The stick is stuck.") != std::string::npos;
  }
  EXPECT_TRUE(corrected);
}

}  // namespace
}  // namespace quorin::game::testing
