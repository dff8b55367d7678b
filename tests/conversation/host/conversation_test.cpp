#include "conversation/host/conversation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "conversation/host/session_values.h"
#include "tests/conversation/host/conversation_fixture.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using test::ConversationFixture;

std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class ConversationTest : public ConversationFixture {};

TEST_F(ConversationTest, WithoutADataFolderNothingIsReadOrWritten) {
  data.write("summoning.json", R"({"limit":3})");
  Conversation& c = build(false);
  EXPECT_EQ(c.summoning_limit, 5u);
  EXPECT_FALSE(c.summoning_turns);
  EXPECT_TRUE(c.personality.state.is_null());
  EXPECT_TRUE(c.pictures.callbacks.clock);
  EXPECT_FALSE(c.pictures.callbacks.save);
  EXPECT_FALSE(c.pictures.callbacks.remove);
  c.persist_memory();
  c.save_personality(true);
  {
    std::lock_guard<std::mutex> lock(c.persist->mutex);
    EXPECT_TRUE(c.persist->queued.empty());
  }
  EXPECT_EQ(c.context_epoch, 1u);
  EXPECT_EQ(c.context_task, 0u);
  // The speech engine said "Ready." once and the system context went in as one compaction.
  ASSERT_EQ(speech_control->requests.size(), 1u);
  EXPECT_EQ(speech_control->requests[0].text, "Ready.");
  ASSERT_EQ(brain_control->tasks.size(), 1u);
  EXPECT_EQ(brain_control->tasks[0].kind, 0);
  EXPECT_EQ(brain_control->tasks[0].count, 10);
  EXPECT_EQ(*brain_control->tasks[0].text, c.config.system_text + "\n\n" + utf16_to_utf8(c.memory->system_tail()));
}

TEST_F(ConversationTest, StartUpWritesBothMemoryFiles) {
  build();
  flush();
  EXPECT_EQ(Json::parse(data.read("memories.json"))["version"], 1);
  EXPECT_TRUE(Json::parse(data.read("memory-state.json")).is_object());
  EXPECT_TRUE(data.exists("images"));
}

TEST_F(ConversationTest, StateFilesAtStartUp) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::function<void(Conversation&)> check;
  };
  const Case cases[] = {
      {"summoning empty turns", "summoning.json", R"({"turns":[]})",
       [](Conversation& c) {
         ASSERT_TRUE(c.summoning_turns);
         EXPECT_TRUE(c.summoning_turns->empty());
         EXPECT_EQ(c.summoning_limit, 5u);
       }},
      {"summoning null turns", "summoning.json", R"({"turns":null,"limit":3})",
       [](Conversation& c) {
         EXPECT_FALSE(c.summoning_turns);
         EXPECT_EQ(c.summoning_limit, 3u);
       }},
      {"summoning float limit", "summoning.json", R"({"limit":2.9})",
       [](Conversation& c) { EXPECT_EQ(c.summoning_limit, 2u); }},
      {"summoning boolean limit", "summoning.json", R"({"limit":true})",
       [](Conversation& c) { EXPECT_EQ(c.summoning_limit, 1u); }},
      {"summoning turns with a number", "summoning.json", R"({"turns":["a",3,"b"]})",
       [](Conversation& c) { EXPECT_EQ(*c.summoning_turns, (std::vector<std::u16string>{u"a", u"b"})); }},
      {"summoning not json", "summoning.json", "{", [](Conversation& c) { EXPECT_EQ(c.summoning_limit, 5u); }},
      {"personality state array", "personality.json",
       R"({"state":[1],"evidence":[{"id":"e1","at":"soon","kind":"play","text":"ball"},7]})",
       [](Conversation& c) {
         EXPECT_TRUE(c.personality.state.is_null());
         ASSERT_EQ(c.personality.evidence.size(), 1u);
         EXPECT_EQ(c.personality.evidence[0].id, u"e1");
         EXPECT_EQ(c.personality.evidence[0].at, 0);
         EXPECT_EQ(c.personality.evidence[0].text, u"ball");
       }},
      {"personality nested too deeply", "personality.json",
       "{\"evidence\":[{\"id\":\"e\"}],\"state\":" + std::string(600, '[') + std::string(600, ']') + "}",
       [](Conversation& c) { EXPECT_TRUE(c.personality.evidence.empty()); }},
      {"personality with a state", "personality.json", R"({"state":{"schemaVersion":3},"evidence":[]})",
       [](Conversation& c) {
         EXPECT_FALSE(c.personality.state.is_null());
         EXPECT_EQ(c.personality.review_interval_ms, 1200000.0);
       }},
      {"images with an inspecting row", "images.json", R"({"nextSeq":1,"rows":[{"seq":3,"status":"inspecting"}]})",
       [](Conversation& c) {
         EXPECT_EQ(c.pictures.rows.at(0).status, "pending");
         EXPECT_EQ(c.pictures.next_seq, 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    data.write(c.file, c.text);
    c.check(build());
    conversation.reset();
    std::filesystem::remove(data.path() / c.file);
  }
}

TEST_F(ConversationTest, RefusedStartLeavesEveryFileAsItWas) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"memory file of version 2", "memories.json", R"({"version":2,"records":[]})",
       "Unsupported memory file; refusing to replace it."},
      {"memory file not json", "memories.json", "{", "[json.exception.parse_error"},
      {"memory state not json", "memory-state.json", "{", "[json.exception.parse_error"},
      {"summoning limit text", "summoning.json", R"({"limit":"3"})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {"images row not an object", "images.json", R"({"rows":[1]})", "[json.exception.type_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> files = {
        {"memories.json", R"({"version":1,"records":[]})"}, {"memory-state.json", "{}"},
        {"summoning.json", R"({"limit":4,"turns":null})"},  {"personality.json", R"({"state":null,"evidence":[]})"},
        {"life.json", "{}"},                                {"images.json", R"({"nextSeq":1,"rows":[]})"}};
    for (const auto& [name, text] : files) data.write(name, name == c.file ? c.text : text);
    const std::string error = error_of([&] { build(); });
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    for (const auto& [name, text] : files) EXPECT_EQ(data.read(name), name == c.file ? c.text : text) << name;
  }
}

TEST_F(ConversationTest, AFailedWarmUpStillWritesTheMemoryFiles) {
  speech_control->fail_text = "no voice today";
  EXPECT_EQ(error_of([&] { build(); }), "no voice today");
  EXPECT_EQ(Json::parse(data.read("memories.json"))["version"], 1);
  EXPECT_TRUE(data.exists("memory-state.json"));
}

TEST_F(ConversationTest, DestructionWritesDirtyStateBeforeItReturns) {
  Conversation& c = build();
  c.personality.create_initial(0.5);
  c.save_personality(false);
  c.life_dirty = true;
  c.summoning_turns = std::vector<std::u16string>{u"hi"};
  c.save_summoning();
  conversation.reset();
  EXPECT_EQ(Json::parse(data.read("personality.json"))["state"]["traits"]["playerAttachment"], 0.5);
  EXPECT_TRUE(Json::parse(data.read("life.json")).is_object());
  EXPECT_EQ(data.read("summoning.json"), R"({"limit":5,"turns":["hi"]})");
}

TEST_F(ConversationTest, ChangedStateIsSavedEveryFiveSeconds) {
  Conversation& c = build();
  c.set_state_text("mood=happy", false);
  c.personality.create_initial(0.5);
  c.life_dirty = true;
  c.tick(1000);  // the first pass only sets the upkeep clock
  c.tick(5999);
  flush();
  EXPECT_FALSE(data.exists("life.json"));
  c.tick(6000);
  flush();
  EXPECT_TRUE(data.exists("life.json"));
  EXPECT_FALSE(data.exists("personality.json"));
  // The active time counted on that pass is saved on the next.
  c.tick(10999);
  c.tick(11000);
  flush();
  EXPECT_EQ(Json::parse(data.read("personality.json"))["state"]["activeMs"], 5000);
}

TEST_F(ConversationTest, WrapperFiles) {
  Conversation& c = build();
  EXPECT_EQ(c.personality_json(), R"({"state":null,"evidence":[]})");
  EXPECT_EQ(c.summoning_json(), R"({"limit":5,"turns":null})");
  c.summoning_turns = std::vector<std::u16string>{};
  EXPECT_EQ(c.summoning_json(), R"({"limit":5,"turns":[]})");
  c.personality.evidence.push_back({u"e1", 12, u"play", u"caf\u00e9", 1});
  EXPECT_EQ(c.personality_json(), R"({"state":null,"evidence":[{"id":"e1","at":12.0,"kind":"play","text":"café"}]})");
}

TEST_F(ConversationTest, PictureBlobsGoOnlyOnceImagesJsonNoLongerListsThem) {
  Conversation& c = build();
  const std::string id = c.pictures.add("png-bytes", "image/png");
  c.save_images();
  flush();
  EXPECT_EQ(data.read("images/1.bin"), "png-bytes");
  c.pictures.remove(id);
  // The row is gone in memory, but the saved images.json still lists it: the blob stays.
  EXPECT_TRUE(data.exists("images/1.bin"));
  c.save_images();
  flush();
  EXPECT_FALSE(data.exists("images/1.bin"));
  EXPECT_TRUE(Json::parse(data.read("images.json"))["rows"].empty());
  EXPECT_EQ(c.pictures.add("again", "image/png"), "i1");
}

TEST_F(ConversationTest, DispatchTable) {
  build();
  connect();
  struct Case {
    const char* type;
    bool consumed;
  };
  const Case cases[] = {
      {"focus", true},          {"think", true},          {"world_event", true},       {"human_typing", true},
      {"text_message", true},   {"user_activity", true},  {"action_result", true},     {"idle_activity", true},
      {"playback_state", false}, {"routine_result", true}, {"playback_timing", true},   {"capture_settings", true},
      {"feedback_applied", true}, {"playback_finished", true}, {"game_return", true}, {"contemplation_ready", true},
      {"contemplation_cancel", true}, {"presence", true},  {"speak", true},             {"context", true},
      {"world", true},          {"memory_event", true},   {"mode", true},              {"begin_again", true},
      {"prefill", true},        {"cancel_assistant", true}, {"unknown", false},        {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(receive({{"type", c.type}}), c.consumed) << c.type;
  EXPECT_FALSE(conversation->receive("not json", 10));
  EXPECT_FALSE(conversation->receive("[1,2]", 10));
  EXPECT_FALSE(receive({{"kind", "focus"}}));
  EXPECT_FALSE(conversation->receive("{\"type\":\"text_message\",\"text\":\"\xff\xfe\"}", 10));
}

TEST_F(ConversationTest, EveryMessageCarriesItsTimeAndSortedKeys) {
  build();
  connect(5);
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, 20);
  receive({{"type", "world"}, {"emotions", {{"trust", 0.4}}}, {"block", "mood=calm\n"}}, 21);
  receive({{"type", "begin_again"}, {"requestId", "r1"}}, 22);
  const std::vector<std::string> texts = page.texts;
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"smallerModel":false,"type":"model_info"})");
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const Json message = Json::parse(texts[i]);
    EXPECT_TRUE(message.contains("at")) << texts[i];
    std::vector<std::string> keys;
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(texts[i]);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << texts[i];
  }
  EXPECT_EQ(page.types(), (std::vector<std::string>{"model_info", "personality", "images"}));
  EXPECT_EQ(page.messages()[1]["at"], 21);
  EXPECT_EQ(page.messages()[1]["traits"]["playerAttachment"], 0.4);
  EXPECT_THROW(conversation->connect({}, {}, {}, 30), std::invalid_argument);
}

TEST_F(ConversationTest, SendReplacesInvalidText) {
  build();
  connect();
  EXPECT_NO_THROW(conversation->send({{"type", "assistant_error"}, {"message", std::string("bad \xc3")}}, 3));
  EXPECT_EQ(page.messages().back()["message"], "bad \xef\xbf\xbd");
}

TEST_F(ConversationTest, HeardTurnsKeepTheLastEight) {
  Conversation& c = build();
  for (int i = 0; i < 9; ++i) {
    c.pending_heard = PendingHeard{"native:" + std::to_string(i), "human", u"words " + utf8_to_utf16(std::to_string(i)),
                                   i == 8 ? std::u16string(5000, u'x') : u"reply", false, false, false};
    receive({{"type", "playback_finished"}, {"requestId", i == 3 ? "other" : "native:" + std::to_string(i)}});
  }
  // The reply whose id did not match stays held and adds nothing.
  ASSERT_EQ(c.heard_turns.size(), 8u);
  EXPECT_EQ(c.heard_turns.front().words, u"words 5");
  EXPECT_EQ(c.heard_turns.back().role, u"dog");
  EXPECT_EQ(c.heard_turns.back().words, std::u16string(1200, u'x'));
  EXPECT_FALSE(c.pending_heard);
}

TEST_F(ConversationTest, SummoningStartsOnceAndBeginAgainReportsARefusedReset) {
  Conversation& c = build();
  connect();
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}});
  ASSERT_TRUE(c.summoning_turns);
  c.summoning_turns->push_back(u"first");
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}});
  EXPECT_EQ(c.summoning_turns->size(), 1u);
  // Fill the brain's task budget so that the reset is refused.
  // Unread results never go away, so once they reach the limit every task is refused.
  int next = 0;
  for (int round = 0; round < 4; ++round) {
    while (c.response->review("k" + std::to_string(next++), "x", brain::ReviewKind::other) != 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  receive({{"type", "begin_again"}});
  const Json last = page.messages().back();
  EXPECT_EQ(last["type"], "begin_again_error");
  EXPECT_TRUE(last["requestId"].is_null());
  EXPECT_EQ(last["message"], "brain reset was not accepted");
  EXPECT_FALSE(c.summoned);
  EXPECT_FALSE(c.summoning_turns);
}

TEST_F(ConversationTest, StateTextAndMemoryEvents) {
  Conversation& c = build();
  receive({{"type", "context"}, {"text", "mood=asleep \t\r\n\n"}, {"game", true}});
  EXPECT_EQ(c.state_text, u"mood=asleep\n");
  EXPECT_TRUE(c.in_game);
  EXPECT_TRUE(c.asleep());
  receive({{"type", "context"}, {"text", "   "}});
  EXPECT_EQ(c.state_text, u"");
  receive({{"type", "memory_event"}, {"key", "world:ball"}, {"text", "The human kicked the ball."}});
  flush();
  EXPECT_NE(data.read("memories.json").find("The human kicked the ball."), std::string::npos);
}

TEST_F(ConversationTest, EmotionExchange) {
  Conversation& c = build();
  EXPECT_EQ(c.emotions_json(), Json::object());
  c.state_text = u"activity=chewing\nmood=old words\n";
  c.set_emotions({{"fear", 2}, {"Trust", 0.9}, {"awe", "much"}}, 5);
  const Json values = c.emotions_json();
  EXPECT_EQ(values.dump(),
            R"({"affection":0.04,"awe":0.12,"curiosity":0.72,"fear":1.0,"irritation":0.34,"playfulness":0.12,"pride":0.75,"sadness":0.0,"trust":0.08})");
  EXPECT_EQ(c.state_text.substr(0, 22), u"activity=chewing\nmood=");
  EXPECT_EQ(c.state_text.find(u"old words"), std::u16string::npos);
  EXPECT_EQ(c.state_text.back(), u'\n');
  c.state_text = u"activity=sulking mood=x\n";
  c.set_emotions({{"fear", 0.1}}, 6);
  EXPECT_EQ(c.state_text, u"activity=sulking mood=x\n");
  c.set_emotions(Json::array(), 7);
  EXPECT_EQ(c.now_ms, 7);
  EXPECT_EQ(c.emotions->fear, 0.1);
}

TEST(Base64Pcm16, Rfc4648Vectors) {
  // Samples whose little-endian bytes spell the RFC's test strings.
  const auto samples = [](std::string_view bytes) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return out;
  };
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {{"", ""}, {"fo", "Zm8="}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    const std::vector<std::int16_t> s = samples(c.bytes);
    EXPECT_EQ(base64_pcm16(s.data(), s.size()), c.text) << c.bytes;
  }
  const std::int16_t negative[] = {-1, -32768};
  EXPECT_EQ(base64_pcm16(negative, 2), "//8AgA==");
}

TEST(SessionValues, IdsDrawsAndTime) {
  const std::string id = new_summoning_id();
  ASSERT_EQ(id.size(), 46u);
  EXPECT_EQ(id.rfind("summoning:", 0), 0u);
  EXPECT_EQ(id[24], '4');
  for (std::size_t i : {18u, 23u, 28u, 33u}) EXPECT_EQ(id[i], '-') << id;
  EXPECT_NE(id, new_summoning_id());
  // The largest draw stays below the upper bound.
  struct Largest {
    using result_type = std::uint64_t;
  };
  std::mt19937_64 engine(1);
  for (int i = 0; i < 1000; ++i) {
    const double u = uniform_draw(engine, 0, 1);
    ASSERT_TRUE(u >= 0 && u < 1);
  }
  EXPECT_LT(static_cast<double>(~0ull >> 11) * 0x1.0p-53, 1.0);
  const std::string line = local_time_line(0);
  EXPECT_EQ(line.rfind("[Local time: ", 0), 0u);
  EXPECT_EQ(line.substr(line.size() - 2), "]\n");
}

}  // namespace
}  // namespace quorin
