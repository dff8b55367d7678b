// Every example reply in the companion's base prompt goes through the brain
// library's own reply stream, as a model's reply would: its tone, action lines
// and want line must come out as the prompt promises.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "conversation/host/conversation_config.h"
#include "tests/support/scripted_brain.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

struct Example {
  std::string text;
  std::uint32_t tone = 0;  // 1..6 from the leading circled digit
  std::string first_code;  // of the first ACT line, "" without one
  std::string first_target;
  bool want = false;
};

// Reads the examples straight from the prompt text, apart from the reply stream, so the test has
// an independent reading to compare against. An example runs from its marker to the next blank
// line, or to the end of the prompt, so a blank line inside an example would cut it short.
std::vector<Example> prompt_examples() {
  const std::string prompt = builtin_base_prompt();
  const std::string marker = "Example reply:\n";
  std::vector<Example> out;
  for (std::size_t at = prompt.find(marker); at != std::string::npos; at = prompt.find(marker, at)) {
    at += marker.size();
    const std::size_t end = prompt.find("\n\n", at);
    Example example;
    example.text = prompt.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::u16string text = utf8_to_utf16(example.text);
    // U+2460 minus 0x245F gives 1 and U+2465 gives 6. Any other first character leaves the tone at
    // 0, which the test rejects.
    if (!text.empty() && text[0] >= u'\u2460' && text[0] <= u'\u2465') example.tone = text[0] - 0x245F;
    for (std::size_t line = 0; line < example.text.size();) {
      std::size_t next = example.text.find('\n', line);
      if (next == std::string::npos) next = example.text.size();
      const std::string row = example.text.substr(line, next - line);
      const std::size_t act = row.find("ACT:");
      // "ACT:" may stand anywhere in the row, while "WANT:" below must open it. Once a code is
      // stored, later ACT lines are ignored.
      if (act != std::string::npos && example.first_code.empty()) {
        const std::string rest = row.substr(act + 4);
        const std::size_t colon = rest.find(':');
        // Splits at the first colon: "ACT:a:b" gives code "a" and target "b", while "ACT:a" gives
        // code "a" and an empty target.
        example.first_code = rest.substr(0, colon);
        example.first_target = colon == std::string::npos ? "" : rest.substr(colon + 1);
      }
      if (row.rfind("WANT:", 0) == 0) example.want = true;
      line = next + 1;
    }
    out.push_back(std::move(example));
  }
  return out;
}

class BasePromptExamples : public testing::Test {
 protected:
  void SetUp() override { brain::set_mlx_backend_factory(test::scripted_mlx_factory(control)); }
  // An empty factory replaces the scripted one, so it does not stay set after this test.
  void TearDown() override { brain::set_mlx_backend_factory({}); }
  std::shared_ptr<test::ScriptedControl> control = std::make_shared<test::ScriptedControl>();
};

TEST_F(BasePromptExamples, ReadByTheReplyStream) {
  const std::vector<Example> examples = prompt_examples();
  // Without this floor, a changed marker would yield no examples and the loop would pass without
  // checking anything.
  ASSERT_GE(examples.size(), 6u);
  brain::Response response(brain::Config{}, SpeechChunkOptions{170, 9, 4});
  for (const Example& example : examples) {
    SCOPED_TRACE(example.text);
    ASSERT_NE(example.tone, 0u);
    // The model's pieces arrive cut anywhere; cut each example in two.
    const std::size_t cut = example.text.size() / 2;
    // The cut counts bytes, so it may fall inside a multi-byte UTF-8 character. The reply is
    // queued before start so that it is ready for this turn.
    control->replies.push_back(test::ScriptedReply{{example.text.substr(0, cut), example.text.substr(cut)}});
    ResponseRequest request;
    request.text = u"hello";
    request.source_id = u"native:text:1";
    brain::Chat chat;
    chat.turn = "hello";
    brain::Started started = response.start(std::move(request), std::move(chat));
    ASSERT_NE(started.ticket, 0u) << started.error;
    std::vector<ResponseItem> items = started.items;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      brain::Progress progress = response.poll({});
      for (ResponseItem& item : progress.items) items.push_back(std::move(item));
      // Tested only after the items are moved out, so those of the final poll are kept. On a
      // timeout the checks below judge whatever has arrived.
      if (progress.result || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (ResponseItem& item : response.complete(started.request_id)) items.push_back(std::move(item));

    bool planned = false;
    bool wanted = false;
    for (const ResponseItem& item : items) {
      EXPECT_NE(item.kind, kItemPlanError) << utf16_to_utf8(item.text);
      if (item.kind == kItemChunk) EXPECT_EQ(item.tone, example.tone);
      if ((item.kind == kItemPlan || item.kind == kItemAct) && item.plan) {
        planned = true;
        EXPECT_EQ(utf16_to_utf8(item.plan->action), example.first_code);
        const std::string target = item.plan->target ? utf16_to_utf8(*item.plan->target) : "";
        // A target of "-" in the prompt is not compared; only the code is.
        if (example.first_target != "-") EXPECT_EQ(target, example.first_target);
      }
      if (item.kind == kItemWants && !item.wants.empty()) wanted = true;
    }
    // Checks both directions: an example without an ACT line must produce no plan.
    EXPECT_EQ(planned, !example.first_code.empty());
    EXPECT_EQ(wanted, example.want);
  }
}

}  // namespace
}  // namespace quorin
