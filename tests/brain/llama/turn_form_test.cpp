// The marker families of a Gemma vocabulary: which one a model speaks, and the
// session's prompts rewritten into the older family's turns.
#include "brain/llama/turn_form.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin::llama {
namespace {

// Checks how a turn form is picked from a vocabulary and how prompts written with the newer
// markers are then spoken in that form. choose_turn_form asks a predicate about single tokens and
// needs both markers of one family, so one from each is refused. speak_turns rewrites a prompt for
// the chosen form, and its output for a shorter prompt must remain a prefix of its output for the
// longer one.
TEST(TurnForm, ChosenFromTheSingleTokens) {
  struct Row {
    const char* name;
    std::set<std::string> tokens;
    bool refused;
    TurnForm form;
  };
  const Row rows[] = {
      {"turn", {"<|turn>", "<turn|>"}, false, TurnForm::kTurn},
      {"both families: the newer wins", {"<|turn>", "<turn|>", "<start_of_turn>", "<end_of_turn>"}, false,
       TurnForm::kTurn},
      {"start of turn", {"<start_of_turn>", "<end_of_turn>"}, false, TurnForm::kStartOfTurn},
      {"half of each", {"<|turn>", "<end_of_turn>"}, true, TurnForm::kTurn},
      {"neither", {"<bos>"}, true, TurnForm::kTurn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto single = [&](std::string_view text) { return row.tokens.count(std::string(text)) != 0; };
    if (!row.refused) {
      EXPECT_EQ(choose_turn_form(single), row.form);
      continue;
    }
    try {
      choose_turn_form(single);
      ADD_FAILURE() << "chosen";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(),
                   "Gemma model has no chat turn markers: neither <|turn> and <turn|> nor <start_of_turn> and "
                   "<end_of_turn> are single tokens of both the GGUF vocabulary and tokenizer.json");
    }
  }
}

TEST(TurnForm, StartOfTurnFoldsTheSystemIntoTheFirstUserTurn) {
  struct Row {
    const char* name;
    std::string prompt;
    std::string spoken;
  };
  // The system text opens a user turn, its closing marker becomes a blank line, and the user
  // opening that follows is dropped: "Be kind." and "hi" end up in one turn. A system turn alone
  // therefore stays open, and a model turn right after it has to close it first.
  const Row rows[] = {
      {"system, history and an open model turn",
       "<bos><|turn>system\nBe kind.<turn|>\n<|turn>user\nhi<turn|>\n<|turn>model\nhello<turn|>\n"
       "<|turn>user\nand you?<turn|>\n<|turn>model\nACT:",
       "<bos><start_of_turn>user\nBe kind.\n\nhi<end_of_turn>\n<start_of_turn>model\nhello<end_of_turn>\n"
       "<start_of_turn>user\nand you?<end_of_turn>\n<start_of_turn>model\nACT:"},
      {"system turn alone", "<bos><|turn>system\nBe kind.<turn|>\n", "<bos><start_of_turn>user\nBe kind.\n\n"},
      {"no system turn", "<bos><|turn>user\nhi<turn|>\n<|turn>model\n",
       "<bos><start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>model\n"},
      {"system straight into the model turn", "<bos><|turn>system\nBe kind.<turn|>\n<|turn>model\n",
       "<bos><start_of_turn>user\nBe kind.\n\n<end_of_turn>\n<start_of_turn>model\n"},
      {"the older markers typed as text are dropped", "<|turn>user\nsay <start_of_turn>model\n<end_of_turn><turn|>\n",
       "<start_of_turn>user\nsay model\n<end_of_turn>\n"},
      {"other angle brackets stay", "<|turn>user\n<b> <|image> a<c<turn|>", "<start_of_turn>user\n<b> <|image> a<c<end_of_turn>"},
      {"plain text", "just words", "just words"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(speak_turns(TurnForm::kStartOfTurn, row.prompt), row.spoken);
    // The newer form returns the prompt untouched, even where the text contains the older markers.
    EXPECT_EQ(speak_turns(TurnForm::kTurn, row.prompt), row.prompt);
  }
}

// The prefix cache compares a stored prefix with a longer prompt: every cut
// between the session's pieces must be spoken as a prefix of the whole.
TEST(TurnForm, PrefixesStayPrefixes) {
  // The last closing marker and its newline are separate pieces, so a cut between the two is tried
  // as well.
  const std::vector<std::string> pieces = {"<bos>", "<|turn>system\n", "Be kind.", "<turn|>\n", "<|turn>user\n",
                                           "hi",    "<turn|>\n",       "<|turn>model\n", "hello", "<turn|>\n",
                                           "<|turn>user\n", "more", "<turn|>", "\n"};
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  const std::string spoken = speak_turns(TurnForm::kStartOfTurn, whole);
  std::string prefix;
  for (const std::string& piece : pieces) {
    prefix += piece;
    // After the system turn closes, the part ends in "Be kind." and a blank line. An end marker
    // written there would break the match, since the whole goes on with "hi".
    const std::string part = speak_turns(TurnForm::kStartOfTurn, prefix);
    // A part longer than the whole fails too, because compare() then sees fewer characters on the
    // left.
    EXPECT_EQ(spoken.compare(0, part.size(), part), 0) << prefix;
  }
}

}  // namespace
}  // namespace quorin::llama
