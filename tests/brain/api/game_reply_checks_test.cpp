// The brain library's game reply repairs and verdict, on the worked forms of
// the action grammar, and against the program's own reply parser run as a
// child process.
#include "brain/api/game_reply_checks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's own environment.
extern char** environ;

namespace quorin {
namespace {

// One input and its expected output, shared by the tests of functions that map text to text. The
// name is printed when a row fails.
struct TextRow {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(GameReplyChecks, RepairActSeparators) {
  // A run of blanks, tabs, underscores or colons on either side of the letter becomes one colon:
  // in "ACT__F_ player" both "__" and "_ " do. ACT has to be a whole word, and a target must
  // follow on the same line. Literals such as "\xC3\x87" "a" are split because a hex escape would
  // otherwise take the "a" as another digit.
  const std::vector<TextRow> rows = {
      {"blanks", "ACT F player", "ACT:F:player"},
      {"underscores_and_blank", "ACT__F_ player", "ACT:F:player"},
      {"canonical", "ACT:F:player", "ACT:F:player"},
      {"longer_word", "ACTIVE duty", "ACTIVE duty"},
      {"nothing_after_the_letter", "ACT F", "ACT F"},
      {"line_feed_after_the_letter", "ACT F\nmore", "ACT F\nmore"},
      {"run_ends_in_white_space", "ACT F \nx", "ACT F \nx"},
      {"tabs_after_speech", "Go. ACT\tS\t-", "Go. ACT:S:-"},
      {"doubled_colons", "ACT::G:: o3", "ACT:G:o3"},
      {"blank_after_second_colon", "ACT:F: player", "ACT:F:player"},
      {"inside_a_word", "REACT F x", "REACT F x"},
      {"digit_for_letter", "ACT 5 x", "ACT 5 x"},
      {"one_per_line", "ACT F player\nACT_G_o3", "ACT:F:player\nACT:G:o3"},
      {"other_text_kept", "\xC3\x87" "a ACT F player \xE2\x9C\x93", "\xC3\x87" "a ACT:F:player \xE2\x9C\x93"},
      {"empty", "", ""},
      {"bytes_that_are_not_utf8", "\xC3(ACT F x", "\xC3(ACT F x"},
  };
  for (const TextRow& row : rows) EXPECT_EQ(repair_act_separators(row.text), row.expected) << row.name;
}

TEST(GameReplyChecks, SplitByGameRule) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  };
  // White space before a line break goes with the break, as do blank lines, but blanks at the
  // start of the next line stay. A break at the start gives an empty first piece, one at the end
  // gives no extra piece, and empty text gives no pieces at all.
  const std::vector<Row> rows = {
      {"two_lines", "a\nb", {"a", "b"}},
      {"crlf_and_blank_lines", "a\r\n\r\nb\n", {"a", "b"}},
      {"blanks_around_line_breaks", "a  \n \t\nb", {"a", "b"}},
      {"leading_break", "\na", {"", "a"}},
      {"leading_blanks_kept", "a\n  b", {"a", "  b"}},
      {"one_line", "a", {"a"}},
      {"empty", "", {}},
  };
  for (const Row& row : rows) {
    // The pieces are views into row.text, so they are valid only as long as that string. They are
    // copied into strings for the comparison.
    const std::vector<std::string_view> pieces = split_by_game_rule(row.text);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), row.pieces) << row.name;
  }
}

// Each repair in index order, then the ";" split that comes before them.
TEST(GameReplyChecks, NormalizeGameReply) {
  // The number in a row's name is the repair it exercises. A semicolon splits only on a line that
  // holds an action, and only outside JSON strings and braces; blanks around it stay. The row for
  // repairs 3, 4, 8 and 9 shows them together: "1. " is dropped, the heading leaves a blank line,
  // the two actions are parted, and the trailing ":-" goes.
  const std::vector<TextRow> rows = {
      {"r0_semicolons", "ACT:F:player;ACT:G:o3", "ACT:F:player\nACT:G:o3"},
      {"r0_semicolon_in_a_json_string", "ACT:F:player ; ACT:c:-:{\"text\":\"a;b\"}",
       "ACT:F:player \n ACT:c:-:{\"text\":\"a;b\"}"},
      {"r0_semicolon_in_braces", "ACT:G:o3:{\"a\":{\"b\":\"x\";2}};ACT:F:-", "ACT:G:o3:{\"a\":{\"b\":\"x\";2}}\nACT:F:-"},
      {"r0_escaped_quote", "ACT:c:-:{\"t\":\"a \\\";\"};ACT:F:-", "ACT:c:-:{\"t\":\"a \\\";\"}\nACT:F:-"},
      {"r0_speech_line_kept", "Well; maybe.\nACT:F:player", "Well; maybe.\nACT:F:player"},
      {"r0_speech_on_the_action_line", "Okay; ACT:S:-", "Okay\n ACT:S:-"},
      {"r2_speech_and_none", "Hi ACT:N:-", "Hi\nACT:N:-"},
      {"r2_speech_and_unfinished_none", "Hi ACT:N", "Hi\nACT:N:-"},
      {"r2_before_another_action", "Hi ACT:N:- ACT:G:o3", "Hi\nACT:N:-\nACT:G:o3"},
      {"r3_bullets", "- ACT:F:player\n* ACT:G:o3", "ACT:F:player\nACT:G:o3"},
      {"r3_numbers", "1. ACT:S:-\n2) ACT:F:player", "ACT:S:-\nACT:F:player"},
      {"r4_heading", "Sure\nActions:\nACT:F:player", "Sure\n\nACT:F:player"},
      {"r4_heading_at_the_start_kept", "Actions:\nACT:F:player", "Actions:\nACT:F:player"},
      {"r5_bare_none", "Sure\nN:", "Sure\nACT:N:-"},
      {"r5_unfinished_none", "Sure\nACT:N", "Sure\nACT:N:-"},
      {"r5_none_alone", "N:", "\nACT:N:-"},
      {"r6_action_word", "ACTION: F:player", "ACT:F:player"},
      {"r6_acts", "ACTS:G:o3", "ACT:G:o3"},
      {"r7_missing_act", "Sure\nF:player\nG:o3:{\"a\":1}", "Sure\nACT:F:player\nACT:G:o3:{\"a\":1}"},
      {"r7_speech_with_a_colon_kept", "I:-) yes", "I:-) yes"},
      {"r8_run_together", "ACT:F:player ACT:G:o3 ACT:P:o4", "ACT:F:player\nACT:G:o3\nACT:P:o4"},
      {"r9_trailing_dash", "ACT:F:o3:-\nACT:G:player:-", "ACT:F:o3\nACT:G:player"},
      {"r10_punctuation", "ACT:F:player.\nACT:G:o3!", "ACT:F:player\nACT:G:o3"},
      {"r3_r4_r8_r9_in_order", "Sure\nActions:\n1. ACT:F:o3 ACT:G:player:-", "Sure\n\nACT:F:o3\nACT:G:player"},
      {"canonical", "\xE2\x91\xA0\nACT:F:player\nSAY: ok", "\xE2\x91\xA0\nACT:F:player\nSAY: ok"},
      {"loose_separators_are_not_repaired_here", "ACT F player", "ACT F player"},
  };
  for (const TextRow& row : rows) EXPECT_EQ(normalize_game_reply(row.text), row.expected) << row.name;
}

// Rules 4 and 10 replace their match with nothing; no repair may match empty,
// or the walk over the reply would never move on.
TEST(GameReplyChecks, EmptyReplacements) {
  // Capitals and blanks around the heading do not matter. Its text goes while both line breaks
  // stay, which leaves one blank line.
  EXPECT_EQ(normalize_game_reply("a\n  actions :  \nACT:S:-"), "a\n\nACT:S:-");
  // Only the punctuation is removed; the blanks after it remain.
  EXPECT_EQ(normalize_game_reply("ACT:S:-!!.  \n"), "ACT:S:-  \n");
  const std::vector<std::string> corpus = {
      "", " ", "\n", "\n\n", "ACT:", "ACT:N:-", "x ACT:N", "- ACT:F:player", "\nActions:\n", "N:", "ACTION:",
      "F:player", "ACT:F:player ACT:G:o3", "ACT:F:o3:-", "ACT:F:player.", "**x**", "a;b", "ACT:F:x;y",
  };
  // Only the rules listed here are held to this, so a new repair has to be added to the list to be
  // covered.
  for (const std::size_t rule : {0u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 15u, 19u}) {
    for (const std::string& text : corpus) {
      // The position runs up to and including the end of the text, where a pattern that can match
      // nothing would do so. That also gives the empty string one try.
      for (std::size_t at = 0; at <= text.size(); ++at) {
        const GameMatch m = match_game_rule(rule, text, at);
        // Group 0 is the whole match as a start and an end offset, so an end past the start means
        // that at least one byte was taken.
        if (m.matched) EXPECT_GT(m.groups[0].second, m.groups[0].first) << rule << " on \"" << text << "\" at " << at;
      }
    }
  }
}

TEST(GameReplyChecks, ParseSayReply) {
  struct Row {
    const char* name;
    std::string text;
    int mode;
    std::string expected;
  };
  // Actions, a second SAY and a stray line all come after the speech here. Mode 1 returns this
  // text unchanged, while mode 2 moves the action up and drops the second SAY and the stray line.
  const std::string later = "ACT:F:player\nSAY: Fine\nACT:G:o3\nSAY: more\nleft over";
  // Mode 0 returns the bytes as they came, even when they are not UTF-8. Mode 1 repairs the
  // spelling of actions. Mode 2 also removes emphasis marks and puts the actions before the
  // speech, but only for replies that start with an action: the plain layout row opens with "Sure"
  // and keeps its order.
  const std::vector<Row> rows = {
      {"mode0_byte_for_byte", "**ACT F player**;x\r\n", 0, "**ACT F player**;x\r\n"},
      {"mode0_not_utf8", "\xFF\xFE", 0, "\xFF\xFE"},
      {"mode1_say_layout", "ACT F player\nSAY: Fine, I'm coming.", 1, "ACT:F:player\nSAY: Fine, I'm coming."},
      {"mode2_say_layout", "ACT F player\nSAY: Fine, I'm coming.", 2, "ACT:F:player\nSAY: Fine, I'm coming."},
      {"mode1_plain_layout", "Sure\nACT F player;G:o3", 1, "Sure\nACT:F:player\nACT:G:o3"},
      {"mode1_keeps_lines_after_the_speech", later, 1, later},
      {"mode2_moves_actions_before_the_speech", later, 2, "ACT:F:player\nACT:G:o3\nSAY: Fine"},
      {"mode1_keeps_emphasis", "**ACT:F:player**\nSAY: **Go** now", 1, "ACT:F:player**\nSAY: **Go** now"},
      {"mode2_drops_emphasis", "**ACT:F:player**\nSAY: **Go** now", 2, "ACT:F:player\nSAY: Go now"},
      {"mode2_drops_a_second_say", "ACT:S:-\nSAY: Wait.\nSAY: again", 2, "ACT:S:-\nSAY: Wait."},
      {"mode2_tone_and_indented_action", "\xE2\x91\xA1" "ACT:S:-\nSAY: ok\n  ACT:G:o3:{\"a\":1}", 2,
       "\xE2\x91\xA1" "ACT:S:-\n  ACT:G:o3:{\"a\":1}\nSAY: ok"},
      {"mode2_plain_layout_untouched", "Sure\nACT:F:player\nSAY: x", 2, "Sure\nACT:F:player\nSAY: x"},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_say_reply(row.text, row.mode), row.expected) << row.name;
}

TEST(GameReplyChecks, CheckGameReply) {
  struct Row {
    const char* name;
    std::string text;
    bool bad;
  };
  std::string eight;
  std::string nine;
  for (int i = 0; i < 9; ++i) (i < 8 ? eight : nine) += "ACT:G:o" + std::to_string(i) + "\n";
  // The rows built from these sit on either side of the limit: o0 to o7 make eight actions, which
  // pass, and o9 is the ninth, which does not.
  nine = eight + "ACT:G:o9";
  // True means the reply is refused. ACT:N:- must be the only action, and neither N nor C takes a
  // target. Arguments must be one JSON object, read more loosely than the standard in that NaN,
  // Infinity and a lone surrogate escape pass, yet comments, trailing commas and leading zeros do
  // not. In the plain layout no speech may follow the actions, and in the SAY layout the speech
  // may hold no further action.
  const std::vector<Row> rows = {
      {"plain", "Sure.\nACT:F:player", false},
      {"say_layout", "ACT:F:player\nSAY: Fine, I'm coming.", false},
      {"tone_digit_line", "\xE2\x91\xA0\nACT:F:player\nSAY: ok", false},
      {"tone_digit_glued", "\xE2\x91\xA1" "ACT:F:player\nSAY: ok", false},
      {"tone_word_and_speech", "happy: On my way!\nACT:F:player", false},
      {"none_alone", "ACT:N:-", false},
      {"bare_none_line", "Okay.\nN:", false},
      {"eight_lines", eight, false},
      {"loose_spellings", "On it!\nACT F player\n- ACT_G_o3.\n", false},
      {"joined_by_semicolons", "Sure\nACT:F:player; ACT:G:o3:{\"t\":\"a;b\"}", false},
      {"blank_lines_between", "ACT:F:player\n\n  \nACT:G:o3", false},
      {"crlf_lines", "ACT:F:player\r\nACT:G:o3\r\n", false},
      {"args_nan_and_infinity", "ACT:G:o3:{\"a\": NaN, \"b\": -Infinity, \"c\": [Infinity]}", false},
      {"args_unicode_escape", "ACT:c:-:{\"s\":\"\\u00e9\\uD800\"}", false},
      {"args_out_of_range_number", "ACT:G:o3:{\"n\":1e400}", false},
      {"args_nested", "ACT:G:o3:{\"a\":[1,{\"b\":-2.5e-3}],\"c\":null,\"d\":true}", false},
      {"args_empty_object", "ACT:G:o3:{}", false},
      {"template_marker_stripped", "ACT:F:player<end_of_turn>", false},
      {"speech_and_action_on_one_line", "Go. ACT:S:-", false},
      {"speech_before_say_not_read", "ACT:S:-\nSAY: I see a player: ok", false},
      {"no_action", "Just talking.", true},
      {"empty", "", true},
      {"nine_lines", nine, true},
      {"none_with_another_line", "ACT:N:-\nACT:F:player", true},
      {"sniff_then_none", "ACT:I:o4\nACT:N:-", true},
      {"none_with_a_target", "ACT:N:o3", true},
      {"stop_with_a_target", "ACT:C:player", true},
      {"unknown_letter", "ACT:f:-", true},
      {"object_without_number", "ACT:F:o", true},
      {"trailing_colon", "ACT:F:player:", true},
      {"speech_after_the_actions", "Sure\nACT:F:player\nLet's go", true},
      {"action_in_say_speech", "ACT:F:player\nSAY: Fine ACT:G:o3", true},
      {"second_say_in_speech", "ACT:F:player\nSAY: ok\nSAY: again", true},
      {"none_token_in_speech", "ACT:F:player\nSAY: N: no", true},
      {"action_after_nbsp_in_speech", "ACT:F:player\nSAY: Fine\xC2\xA0" "ACT:G:o3", true},
      {"args_glued_token", "ACT:G:o3:{\"a\": xNaN}", true},
      {"args_glued_number", "ACT:G:o3:{\"n\":01}", true},
      {"args_not_an_object", "ACT:G:o3:[1]", true},
      {"args_bad_json", "ACT:G:o3:{bad}", true},
      {"args_trailing_comma", "ACT:G:o3:{\"a\":1,}", true},
      {"args_comment", "ACT:G:o3:{\"a\":1 /* c */}", true},
      {"args_two_objects", "ACT:G:o3:{\"a\":1}{\"b\":2}", true},
      {"args_open_string", "ACT:G:o3:{\"a\":\"x}", true},
  };
  // The verdict is on the repaired reply: loose spellings, bullets and semicolon joins pass
  // although the raw text is not in the grammar.
  for (const Row& row : rows) EXPECT_EQ(check_game_reply(row.text), row.bad) << row.name;
}

TEST(GameReplyChecks, TextThatIsNotUtf8) {
  // The first text has a lead byte with no continuation byte after it. The second encodes a
  // surrogate, which UTF-8 does not allow even though its bytes have the right form.
  for (const std::string text : {std::string("ACT:F:player\n\xC3("), std::string("\xED\xA0\x80 ACT:S:-")}) {
    try {
      // Such text gets no verdict but an exception, unlike repair_act_separators and mode 0 of
      // parse_say_reply, which hand it back unchanged.
      check_game_reply(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Game rule match failed");
    }
  }
}

// Replies built from the grammar's pieces, well and badly spelled.
std::vector<std::string> random_replies(unsigned seed, int count) {
  // The empty tone is listed twice to double its share, so two replies in seven on average get
  // none that way. The line break in the joins is doubled in the same manner.
  const std::vector<std::string> tones = {"", "", "happy: ", "\xE2\x91\xA0", "\xE2\x91\xA1 ", "quiet:\n", "  "};
  const std::vector<std::string> speech = {
      "On my way.", "Sure thing; let's go!", "Hmm", "I see a door", "Okay, okay.", "Fine, I'm coming.",
      "\xC3\x87" "a va \xE2\x80\xA6", "Right behind you", "",
  };
  // Correct actions stand beside loose spellings that the repairs can mend and forms that stay
  // wrong, such as an unknown letter, an object without a number or a stop with a target.
  const std::vector<std::string> actions = {
      "ACT:F:player", "ACT:G:o3", "ACT:P:o12:{\"count\":2}", "ACT:c:-:{\"text\":\"a;b\"}", "ACT:N:-", "ACT:C:-",
      "ACT:I:o4", "ACT:e:-:{\"name\":\"wag\",\"n\":[1,2.5e3,-0.5]}", "ACT:M:o7:{\"to\":{\"x\":1,\"y\":-2}}",
      "ACT:c:-:{\"s\":\"\\u00e9 \\\"q\\\"\"}", "ACT:f:-", "ACT:F:o", "ACT:G:o3:{bad}", "ACT F player", "ACT__S_ -",
      "F:player", "- ACT:G:o3", "1. ACT:S:-", "ACTION: T:-", "ACT:F:player:-", "ACT:G:o3.", "N:", "ACT:N",
      "ACT:A:o9", "ACT:b:-", "ACT:C:player",
  };
  const std::vector<std::string> joins = {"\n", "\n", ";", " ", "\n\n", " ; ", "\r\n"};
  // A fixed seed makes a run repeatable with the same build. The standard fixes the engine's
  // numbers but not how the distributions map them, so another standard library may give other
  // replies.
  std::mt19937 random(seed);
  // Each pick advances the one shared engine, so adding a list entry or a draw changes the replies
  // that follow. The result refers into the list, which has to outlive its use.
  const auto pick = [&](const std::vector<std::string>& list) -> const std::string& {
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
  };
  std::vector<std::string> replies;
  for (int n = 0; n < count; ++n) {
    std::string plan;
    const int lines = std::uniform_int_distribution<int>(1, 4)(random);
    // The first action gets no join before it, so the plan never starts with a separator.
    for (int i = 0; i < lines; ++i) plan += (i ? pick(joins) : std::string()) + pick(actions);
    std::string reply = pick(tones);
    // Four layouts, equally likely: speech then plan, the same with a heading between, plan then
    // SAY speech, and the plan alone.
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
      case 0:
        reply += pick(speech) + "\n" + plan;
        break;
      case 1:
        reply += pick(speech) + "\nActions:\n" + plan;
        break;
      case 2:
        reply += plan + "\nSAY: " + pick(speech);
        break;
      default:
        reply += plan;
    }
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0) reply += "\n";
    replies.push_back(std::move(reply));
  }
  return replies;
}

TEST(GameReplyChecks, NormalizingTwiceChangesNothing) {
  // The verdict is not asked here, so the property has to hold for bad replies as well as good
  // ones.
  for (const std::string& reply : random_replies(17, 4000)) {
    const std::string once = normalize_game_reply(reply);
    EXPECT_EQ(normalize_game_reply(once), once) << reply;
  }
}

// Runs the program's reply parser on each reply, one answer line per reply.
std::vector<std::string> plan_in_child(const std::vector<std::string>& replies, const char* kind) {
  // The process id keeps test processes running at the same time apart, and the kind keeps the two
  // batches of one process apart.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("game-reply-plan-" + std::to_string(::getpid()) + "-" + kind);
  std::filesystem::create_directories(folder);
  const std::filesystem::path input = folder / "replies";
  const std::filesystem::path output = folder / "answers";
  {
    // The inner block closes the stream, which flushes it, before the child opens the file.
    std::ofstream file(input, std::ios::binary);
    // Replies contain line breaks, so each one is ended by a zero byte. No reply may hold such a
    // byte itself.
    for (const std::string& reply : replies) file << reply << '\0';
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads the replies as its standard input and writes its answers to standard output.
  // With files at both ends neither process can block on a full pipe.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The casts only satisfy the C signature, since posix_spawn does not write to the arguments. The
  // list has to end with a null pointer.
  char* argv[] = {const_cast<char*>(QUORIN_GAME_REPLY_PLAN), const_cast<char*>(kind), nullptr};
  pid_t child = 0;
  // The result is an error number, not -1 with errno, and child is meaningful only when it is
  // zero. The path is used as given, without a search through PATH.
  const int spawned = posix_spawn(&child, QUORIN_GAME_REPLY_PLAN, &actions, nullptr, argv, environ);
  // Released before the result is looked at, so a failed start frees it too.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("could not start the reply parser");
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit code has a meaning only after a normal exit, so a child ended by a signal is caught
  // by the first half of the test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the reply parser failed");
  std::ifstream file(output);
  std::vector<std::string> answers;
  for (std::string line; std::getline(file, line);) answers.push_back(line);
  std::filesystem::remove_all(folder);
  return answers;
}

// What the brain hands back after a passed check, the program can plan.
TEST(GameReplyChecks, PassedRepliesPlanInTheProgram) {
  struct Batch {
    const char* kind;
    int mode;
  };
  // Each kind given to the child goes with the mode that shapes its replies: "game" takes mode 1
  // and "office" mode 2.
  for (const Batch batch : {Batch{"game", 1}, Batch{"office", 2}}) {
    std::vector<std::string> passed;
    std::vector<std::string> originals;
    for (const std::string& reply : random_replies(batch.mode == 1 ? 5 : 6, 4000)) {
      // True means refused, so only replies that passed the check go on.
      if (check_game_reply(reply)) continue;
      // The child gets the text as parse_say_reply hands it back, not the raw reply. The raw one
      // is kept at the same index for the failure message.
      passed.push_back(parse_say_reply(reply, batch.mode));
      originals.push_back(reply);
    }
    // Without a floor the test could pass on a handful of replies, or on none, if the check began
    // to refuse nearly everything.
    ASSERT_GT(passed.size(), 300u) << "the generator must give enough good replies";
    const std::vector<std::string> answers = plan_in_child(passed, batch.kind);
    // Stops here on a mismatch, as the loop reads answers by the index of passed and would run
    // past the end.
    ASSERT_EQ(answers.size(), passed.size());
    for (std::size_t i = 0; i < passed.size(); ++i) {
      EXPECT_EQ(answers[i], "ok") << batch.kind << " reply \"" << originals[i] << "\" handed back as \"" << passed[i]
                                  << "\"";
    }
  }
}

}  // namespace
}  // namespace quorin
