// The chat-template text of the brain library's sessions.
#include "brain/api/prompt_turn.h"
#include "text/chat_template.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorin {
namespace {

const std::string kTone = "\xE2\x91\xA0";  // the circled digit one

TEST(PromptTurn, BuildersConcatenatePiecesExactly) {
  const ChatTemplatePieces& p = chat_template_pieces();
  EXPECT_EQ(open_turn("S", "hi", false), "S" + p[0] + "hi" + p[1] + p[3]);
  EXPECT_EQ(open_turn("S", "hi", true), "S" + p[0] + "hi" + p[1] + p[3] + "ACT:");
  // The lines above take their expected text from the pieces table; this one spells it out, so a
  // changed piece shows here.
  EXPECT_EQ(open_turn("", "hi", false), "<|turn>user\nhi<turn|>\n<|turn>model\n<|channel>thought\n<channel|>");
  EXPECT_EQ(close_turn("S", "reply"), "Sreply<turn|>\n");
  // A finished exchange opens the model's turn without the empty thought channel that open_turn
  // adds.
  EXPECT_EQ(append_exchange("S", {"hi", "hello"}), "S<|turn>user\nhi<turn|>\n<|turn>model\nhello<turn|>\n");
  // The builders clean nothing.
  EXPECT_EQ(close_turn("", "<bos>"), "<bos><turn|>\n");
}

// heard is the fraction of the speech that was played, from 0 to 1, or NaN when there is no usable
// figure.
struct InterruptCase {
  const char* name;
  std::string reply;
  double heard;
  std::string expected;
};

TEST(PromptTurn, MarkInterrupted) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string six = kTone + "one two three four five six\nACT:S:-";
  // At 0.7 and above the speech stays whole; at 0.5 and below it is cut back to a word boundary.
  // The six words are 27 code points without the tone, so 0.3 is about 8 and keeps "one two". When
  // no space precedes the cut, all speech goes, tone included. Action lines survive each cut.
  const std::vector<InterruptCase> cases = {
      {"heard_most_keeps_all_but_the_ellipsis", kTone + "Hello there ...", 0.7, kTone + "Hello there"},
      {"nan_counts_as_heard", "Hello there", nan, "Hello there"},
      {"third_of_the_speech", six, 0.3, kTone + "one two ... (interrupted)\nACT:S:-"},
      {"half_of_the_speech", six, 0.5, kTone + "one two three ... (interrupted)\nACT:S:-"},
      {"little_heard_keeps_actions", six, 0.1, "ACT:S:-"},
      {"little_heard_no_actions", "one two three four", 0.1, ""},
      {"no_space_before_the_cut", "onetwothreefour five\nACT:S:-", 0.3, "ACT:S:-"},
      {"only_an_ellipsis", "...", 0.9, ""},
      {"only_an_ellipsis_cut", "...", 0.3, ""},
      {"markers_cleaned", "Hi<turn|> there", 0.9, "Hi there"},
      {"multibyte_code_points_counted", "\xC3\xA9t\xC3\xA9 chaud et beau", 0.5, "\xC3\xA9t\xC3\xA9 ... (interrupted)"},
      {"actions_keep_their_order", "a b c d e f\nACT:M:t2\nACT:E:t2", 0.5, "a b c ... (interrupted)\nACT:M:t2\nACT:E:t2"},
      {"empty_lines_dropped_at_group_start", "\n\nACT:S:-", 0.1, "ACT:S:-"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_interrupted(c.reply, c.heard), c.expected) << c.name;
}

TEST(PromptTurn, TruncateReply) {
  const ChatTemplatePieces& p = chat_template_pieces();
  struct Case {
    const char* name;
    std::string turn, reply, note;
    bool cancelled;
    std::string turn_kept, reply_kept;
  };
  // Cleaning comes before the test for an empty reply: "<bos>" becomes empty, so a cancelled one
  // turns into "..." without a leading space, and "<eos>" gets no note. The turn is reduced to
  // what follows the HUMAN line; without that marker it comes back as it was, "<bos>" included.
  const std::vector<Case> cases = {
      {"cancelled_empty_reply", "hi", "<bos>", "", true, "hi", "..."},
      {"cancelled_reply", "hi", "Hello", "", true, "hi", "Hello ..."},
      {"cut_at_the_human_turn", "hi", "Sure.\nHuman: and you?", "", false, "hi", "Sure."},
      {"label_scrubbed", "hi", "Quorin: Hi!\nACT:S:-", "", false, "hi", "Hi!\nACT:S:-"},
      {"turn_after_marker_cleaned", "CONTEXT\nHUMAN\nhi<bos>", "Hello", "", false, "hi", "Hello"},
      {"turn_without_marker_unchanged", "hi<bos>", "Hello", "", false, "hi<bos>", "Hello"},
      {"note_appended", "CONTEXT\nHUMAN\nhi", "Hello", "saw a ball", false, "hi" + p[5] + "saw a ball", "Hello"},
      {"no_note_for_an_empty_reply", "CONTEXT\nHUMAN\nhi", "<eos>", "saw a ball", false, "hi", ""},
  };
  for (const auto& c : cases) {
    // Both halves are checked because the note is added to the turn, yet whether it is added
    // depends on the reply.
    const ChatExchange e = truncate_reply(c.turn, c.reply, c.note, c.cancelled);
    EXPECT_EQ(e.turn, c.turn_kept) << c.name;
    EXPECT_EQ(e.reply, c.reply_kept) << c.name;
  }
}

}  // namespace
}  // namespace quorin
