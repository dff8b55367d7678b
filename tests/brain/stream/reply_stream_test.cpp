// The reply stream's admission, hand-off ring, closing sequence and final
// items, driven the way a back end and the application drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "brain/api/reply_stream.h"
#include "brain/api/stream_texts.h"
#include "tests/brain/stream/stream_driver.h"

namespace quorin {
namespace {

using test::find_kind;
using test::kinds;
using test::request;
using test::run_reply;

using Kinds = std::vector<std::int32_t>;

// Takes reply streams through whole requests and compares the items they give back by kind, id and
// content. begin_request() opens a request and closes one still open, push_piece() and end_mark()
// hand over the model's output, and poll() turns it into items; run_reply() plays a complete reply
// in one call. Pieces count only for the active id. A new stream numbers requests from 1, so the
// literal ids follow the number of accepted begin_request() calls. A finished reply stays active
// until complete(), a new request or clear_handoff() closes it.
ReplyStream make_stream() { return ReplyStream(SpeechChunkOptions{}); }

TEST(ReplyStreamConstruction, RefusesZeroLimits) {
  // Each set has one zero beside two positive limits, so every limit has to be checked for itself.
  for (SpeechChunkOptions options : {SpeechChunkOptions{0, 9, 4}, SpeechChunkOptions{170, 0, 4}, SpeechChunkOptions{170, 9, 0}}) {
    try {
      // The constructor itself must throw; the next line is reached only if it did not.
      ReplyStream stream(options);
      FAIL() << "accepted a zero limit";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "speech chunk limits must be positive");
    }
  }
}

TEST(ReplyStreamAdmission, FirstRequestGetsIdOne) {
  ReplyStream stream = make_stream();
  const auto items = stream.begin_request(request());
  ASSERT_EQ(kinds(items), (Kinds{kItemStarted}));
  // Ids start at 1, which leaves 0 to mean that no request is active.
  EXPECT_EQ(items[0].request_id, 1u);
  EXPECT_EQ(stream.active_request(), 1u);
}

struct CommandRow {
  const char* name;
  std::u16string text;
  bool takes_commands;
  std::uint32_t mode;
  std::optional<std::u16string> caller_command;
  // Whether begin_request() itself returns a stop item, before any reply exists.
  bool stop_item;
  std::u16string plan_action;  // the plan's action at the end of the reply
};
void PrintTo(const CommandRow& row, std::ostream* os) { *os << row.name; }

class ReplyStreamCommands : public testing::TestWithParam<CommandRow> {};

TEST_P(ReplyStreamCommands, EffectiveCommandDecidesThePlan) {
  const CommandRow& row = GetParam();
  ReplyStream stream = make_stream();
  ResponseRequest req = request(row.text);
  req.takes_commands = row.takes_commands;
  req.mode = row.mode;
  if (row.caller_command) req.command = ReplyCommand{*row.caller_command, std::nullopt};
  const auto opened = stream.begin_request(req);
  if (row.stop_item) {
    // The stop comes ahead of the started item, so it takes effect without waiting for the model.
    EXPECT_EQ(kinds(opened), (Kinds{kItemStop, kItemStarted}));
  } else {
    EXPECT_EQ(kinds(opened), (Kinds{kItemStarted}));
  }
  // The reply asks for M:t2 in every row, so any other action in the plan must come from a
  // command.
  const auto items = run_reply(stream, 1, "Okay, here I go.\nACT:M:t2");
  const ResponseItem* plan = find_kind(items, kItemPlan);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->plan->action, row.plan_action);
  // Only a plan taken from the action lines counts as from the reply; a command clears the flag.
  EXPECT_EQ(plan->plan->from_reply, row.plan_action == u"M");
}

// Stop words win even with commands off and in mode 4. Otherwise words beat the caller's command:
// "come here" gives T although the caller sent A. With commands off, or in mode 3 for "come here",
// the reply's M stands. A caller's C decides the plan but adds no stop item.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyStreamCommands,
    testing::Values(
        CommandRow{"StopWordsStopWhateverTakesCommandsSays", u"Quorin, stop!", false, 0, std::nullopt, true, u"C"},
        CommandRow{"StopWordsInModeFour", u"stop", true, 4, std::nullopt, true, u"C"},
        CommandRow{"ComeHereWithCommands", u"come here", true, 0, std::nullopt, false, u"T"},
        CommandRow{"ComeHereWithoutCommands", u"come here", false, 0, std::nullopt, false, u"M"},
        CommandRow{"ComeHereInModeThree", u"come here", true, 3, std::nullopt, false, u"M"},
        CommandRow{"TurnAroundWithCommands", u"turn around", true, 2, std::nullopt, false, u"A"},
        CommandRow{"CallerCommandWhenWordsHaveNone", u"hello", true, 0, u"A", false, u"A"},
        CommandRow{"WordsWinOverTheCallerCommand", u"come here", true, 0, u"A", false, u"T"},
        CommandRow{"CallerCommandIgnoredWithoutTextCommands", u"hello", false, 0, u"A", false, u"M"},
        CommandRow{"CallerStopIsNoStopItem", u"hello", true, 0, u"C", false, u"C"}),
    [](const testing::TestParamInfo<CommandRow>& info) { return std::string(info.param.name); });

// Sizes are in UTF-16 units. A command size of zero means no command at all, and the argument size
// is then not used.
struct LimitRow {
  const char* name;
  std::size_t text_units;
  std::size_t source_units;
  std::size_t command_units;
  std::size_t argument_units;
  const char* error;  // nullptr: accepted
};
void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }

class ReplyStreamLimits : public testing::TestWithParam<LimitRow> {};

TEST_P(ReplyStreamLimits, RefusedBeforeAnythingChanges) {
  const LimitRow& row = GetParam();
  ReplyStream stream = make_stream();
  // Opened first so that a refusal can be seen to leave it alone: id 1 must stay active and still
  // accept pieces.
  stream.begin_request(request(u"first"));
  ResponseRequest req;
  req.text.assign(row.text_units, u'a');
  req.source_id.assign(row.source_units, u's');
  if (row.command_units) {
    req.command = ReplyCommand{std::u16string(row.command_units, u'C'), std::nullopt};
    if (row.argument_units) req.command->argument = std::u16string(row.argument_units, u'x');
  }
  if (!row.error) {
    EXPECT_NO_THROW(stream.begin_request(req));
    // The accepted request is the second one on this stream, so it takes over with id 2.
    EXPECT_EQ(stream.active_request(), 2u);
    return;
  }
  try {
    stream.begin_request(req);
    FAIL() << "accepted";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), row.error);
  }
  // The limits have to be checked before the old request is closed or an id is used up, or a
  // refused call would end a running reply.
  EXPECT_EQ(stream.active_request(), 1u);
  EXPECT_TRUE(stream.push_piece(1, "still open"));
}

// Text of 65,536 units, a source id of 256 and a command name of 16 pass; one unit more is
// refused. An argument of 65,537 units is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyStreamLimits,
    testing::Values(LimitRow{"TextAtLimit", 65536, 0, 0, 0, nullptr},
                    LimitRow{"TextOverLimit", 65537, 0, 0, 0, "Response request limit exceeded"},
                    LimitRow{"SourceAtLimit", 4, 256, 0, 0, nullptr},
                    LimitRow{"SourceOverLimit", 4, 257, 0, 0, "Response request limit exceeded"},
                    LimitRow{"CommandNameAtLimit", 4, 0, 16, 0, nullptr},
                    LimitRow{"CommandNameOverLimit", 4, 0, 17, 0, "Response command limit exceeded"},
                    LimitRow{"ArgumentOverLimit", 4, 0, 1, 65537, "Response command limit exceeded"}),
    [](const testing::TestParamInfo<LimitRow>& info) { return std::string(info.param.name); });

TEST(ReplyStreamAdmission, SameSourceIdSupersedesTheEarlierRequest) {
  ReplyStream stream = make_stream();
  stream.begin_request(request(u"one", u"native:game_return:1"));
  const auto items = stream.begin_request(request(u"two", u"native:game_return:1"));
  // Request 1 was still open, so it is closed first and then named as superseded; all five items
  // carry its id.
  ASSERT_EQ(kinds(items), (Kinds{kItemCleared, kItemUnfinished, kItemClosing, kItemClosed, kItemSuperseded, kItemStarted}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(items[i].request_id, 1u);
  EXPECT_EQ(items[5].request_id, 2u);
  // The entry now names request 2.
  const auto third = stream.begin_request(request(u"three", u"native:game_return:1"));
  // The answer is 2 and not 1, because the table keeps the latest request for a source id.
  EXPECT_EQ(find_kind(third, kItemSuperseded)->request_id, 2u);
}

TEST(ReplyStreamAdmission, AllSevenOpeningItemsInOrder) {
  ReplyStream stream = make_stream();
  stream.begin_request(request(u"one", u"native:turn:1"));
  const auto items = stream.begin_request(request(u"Quorin, stop!", u"native:turn:1"));
  // The open request gives the first four items, the stop words the fifth, the repeated source id
  // the sixth, and the started item comes last.
  ASSERT_EQ(kinds(items), (Kinds{kItemCleared, kItemUnfinished, kItemClosing, kItemClosed, kItemStop, kItemSuperseded,
                                 kItemStarted}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(items[i].request_id, 1u) << "closing markers carry the old id";
  EXPECT_EQ(items[4].request_id, 2u);
  EXPECT_EQ(items[5].request_id, 1u) << "superseded names the earlier request";
  EXPECT_EQ(items[6].request_id, 2u);
}

TEST(ReplyStreamAdmission, SourceTableRemembersTheLast128Ids) {
  // With 127 other ids the table holds 128 entries and "kept" is still among them; the 128th other
  // id takes its place.
  for (const std::size_t others : {127u, 128u}) {
    ReplyStream stream = make_stream();
    stream.begin_request(request(u"x", u"kept"));
    // Each id is different, so each uses up an entry of its own.
    for (std::size_t i = 0; i < others; ++i) stream.begin_request(request(u"x", u"other:" + utf8_to_utf16(std::to_string(i))));
    const auto items = stream.begin_request(request(u"x", u"kept"));
    if (others == 127) {
      ASSERT_NE(find_kind(items, kItemSuperseded), nullptr);
      EXPECT_EQ(find_kind(items, kItemSuperseded)->request_id, 1u);
    } else {
      EXPECT_EQ(find_kind(items, kItemSuperseded), nullptr) << "the oldest entry should have been overwritten";
    }
  }
}

TEST(ReplyStreamAdmission, EmptySourceIdNeverSupersedes) {
  ReplyStream stream = make_stream();
  stream.begin_request(request(u"a"));
  // Were an empty id stored like any other, each request without a source would seem to replace
  // the one before it.
  EXPECT_EQ(find_kind(stream.begin_request(request(u"b")), kItemSuperseded), nullptr);
}

TEST(ReplyStreamClosing, BeginWhileOpenClosesTheOldRequest) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  ASSERT_TRUE(stream.push_piece(1, "Hello there."));
  const auto items = stream.begin_request(request());
  // The old request never had its end mark, so the closing items include the unfinished one.
  EXPECT_EQ(kinds(items), (Kinds{kItemCleared, kItemUnfinished, kItemClosing, kItemClosed, kItemStarted}));
  EXPECT_FALSE(stream.push_piece(1, "late piece")) << "the old chat's pieces are refused";
  EXPECT_TRUE(stream.push_piece(2, "new piece"));
  // The dropped piece of request 1 never reaches request 2.
  const auto polled = stream.poll({});
  const ResponseItem* delta = find_kind(polled, kItemDelta);
  // The new piece may be too short to be released yet, so a missing delta is no failure.
  if (delta) EXPECT_EQ(delta->whole_text.find(u"Hello"), std::u16string::npos);
}

TEST(ReplyStreamClosing, BeginAfterAFinishedReplyHasNoUnfinishedMarker) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  run_reply(stream, 1, "Hello there.");
  // The finished reply was never completed, so it still has to be cleared and closed; only the
  // unfinished item is left out.
  EXPECT_EQ(kinds(stream.begin_request(request())), (Kinds{kItemCleared, kItemClosing, kItemClosed, kItemStarted}));
}

TEST(ReplyStreamClosing, CompleteOnlyForTheFinishedRequest) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  // A call that comes too early, names another id or is made a second time returns nothing; only
  // the call after the final step ends the request.
  EXPECT_TRUE(stream.complete(1).empty()) << "before the final step";
  run_reply(stream, 1, "Hello there.");
  EXPECT_TRUE(stream.complete(2).empty()) << "wrong id";
  EXPECT_EQ(stream.active_request(), 1u);
  const auto done = stream.complete(1);
  ASSERT_EQ(kinds(done), (Kinds{kItemCompleted}));
  EXPECT_EQ(done[0].request_id, 1u);
  // Completion frees the active id at once, so a later clear_handoff() finds no request and gives
  // no closing items.
  EXPECT_EQ(stream.active_request(), 0u);
  EXPECT_TRUE(stream.complete(1).empty());
  EXPECT_TRUE(stream.clear_handoff().empty()) << "nothing left to close";
}

struct EndRow {
  const char* name;
  bool rejected;
  bool cancelled;
};
void PrintTo(const EndRow& row, std::ostream* os) { *os << row.name; }

class ReplyStreamEndMark : public testing::TestWithParam<EndRow> {};

TEST_P(ReplyStreamEndMark, RejectedOrCancelledRepliesAreCleared) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  // Queued words give the poll something it could speak, so the clearing has real work to do.
  ASSERT_TRUE(stream.push_piece(1, "Some words that will never be said."));
  ASSERT_TRUE(stream.end_mark(1, GetParam().rejected, GetParam().cancelled));
  EXPECT_FALSE(stream.end_mark(1, false, false)) << "the end is taken once";
  const auto items = stream.poll({});
  const Kinds all = kinds(items);
  ASSERT_GE(all.size(), 4u);
  // Items for the queued words may come before the closing ones, so only the last four kinds are
  // compared. The size check above keeps end() - 4 in range.
  const Kinds tail(all.end() - 4, all.end());
  EXPECT_EQ(tail, (Kinds{kItemCleared, kItemUnfinished, kItemClosing, kItemClosed}));
  EXPECT_EQ(find_kind(items, kItemDone), nullptr);
  // The closing already freed the id, so no complete() call is needed, unlike after a finished
  // reply.
  EXPECT_EQ(stream.active_request(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplyStreamEndMark,
                         testing::Values(EndRow{"Rejected", true, false}, EndRow{"Cancelled", false, true},
                                         EndRow{"RejectedAndCancelled", true, true}),
                         [](const testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

TEST(ReplyStreamRing, StaleIdIsRefusedWithoutOverflow) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  stream.begin_request(request());
  EXPECT_FALSE(stream.push_piece(1, "old"));
  // Id 0 means no request and is refused like any stale id.
  EXPECT_FALSE(stream.push_piece(0, "none"));
  EXPECT_TRUE(stream.push_piece(2, "new"));
  // A wrong id is only turned away. Had the refusal counted as an overflow, this poll would throw.
  EXPECT_NO_THROW(stream.poll({}));
}

TEST(ReplyStreamRing, SixtyFifthPieceOverflows) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  // The ring holds 64 pieces. These fill it with one byte each, so the count is reached long
  // before any byte limit.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(stream.push_piece(1, "a")) << i;
  EXPECT_TRUE(stream.push_piece(1, "")) << "an empty piece queues nothing";
  EXPECT_FALSE(stream.push_piece(1, "a"));
  EXPECT_FALSE(stream.push_piece(1, "a")) << "overflow refuses everything after it";
  // The end mark is refused too, so a reply that lost a piece cannot end as if it were whole.
  EXPECT_FALSE(stream.end_mark(1, false, false));
  try {
    // The pushing side only sees false; the overflow becomes an exception on the side that polls.
    stream.poll({});
    FAIL() << "no overflow reported";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "Response handoff overflow");
  }
  // The back end clears the stream; the next request starts with an empty ring.
  EXPECT_EQ(kinds(stream.clear_handoff()), (Kinds{kItemCleared, kItemUnfinished, kItemClosing, kItemClosed}));
  stream.begin_request(request());
  // The overflow state is gone as well, and the id is 2 because the cleared request keeps its
  // number.
  EXPECT_TRUE(stream.push_piece(2, "a"));
}

TEST(ReplyStreamRing, ByteBudgets) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  const std::string whole(kHandoffPieceLimit, 'a');
  // Four pieces of 65,536 bytes make 262,144. Only four of the 64 places are in use, so the next
  // refusal comes from the bytes and not the count.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream.push_piece(1, whole)) << "piece " << i << " of exactly 65,536 bytes";
  EXPECT_FALSE(stream.push_piece(1, "a")) << "262,144 bytes queued is the limit";
  EXPECT_THROW(stream.poll({}), std::length_error);

  ReplyStream single = make_stream();
  single.begin_request(request());
  // One byte over the limit for a single piece is refused even with an empty ring, and it counts
  // as an overflow too.
  EXPECT_FALSE(single.push_piece(1, std::string(kHandoffPieceLimit + 1, 'a')));
  EXPECT_THROW(single.poll({}), std::length_error);
}

TEST(ReplyStreamRing, FinishWithPiecesQueuedIsALifecycleError) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  ASSERT_TRUE(stream.push_piece(1, "Hello."));
  try {
    // The queued piece has not been polled, so finishing now would lose its text.
    stream.finish(1, false, {});
    FAIL();
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Response handoff not drained");
  }
  // The id is compared before the ring is looked at: the piece is still queued, yet id 7 returns
  // nothing and does not throw.
  EXPECT_TRUE(stream.finish(7, false, {}).empty()) << "another id does nothing";
}

TEST(ReplyStreamRing, EndMarkWaitsUntilTheRingIsDrained) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  // Exactly 64 bytes. Sent one at a time they fill the ring, and the end mark must still be
  // accepted, so it cannot need a place of its own.
  const std::string reply = "One two three four five six seven eight nine ten. Eleven twelve.";
  for (char byte : reply) ASSERT_TRUE(stream.push_piece(1, std::string(1, byte)));
  ASSERT_TRUE(stream.end_mark(1, false, false));
  const auto items = stream.poll({});
  ASSERT_FALSE(items.empty());
  // One poll handles all the pieces and then the end, so the done item comes after the whole text.
  EXPECT_EQ(items.back().kind, kItemDone);
  EXPECT_EQ(test::utf8(items.back().text), reply);
}

struct Utf8Row {
  const char* name;
  std::vector<std::string> pieces;
  const char* error;  // nullptr: the text arrives whole
  std::string text;
};
void PrintTo(const Utf8Row& row, std::ostream* os) { *os << row.name; }

class ReplyStreamUtf8 : public testing::TestWithParam<Utf8Row> {};

TEST_P(ReplyStreamUtf8, PiecesAreDecodedStrictly) {
  const Utf8Row& row = GetParam();
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  try {
    const auto items = run_reply(stream, 1, row.pieces);
    // Fails a row that expected an error but got through to here.
    ASSERT_EQ(row.error, nullptr) << "accepted";
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().kind, kItemDone);
    EXPECT_EQ(test::utf8(items.back().text), row.text);
  } catch (const std::invalid_argument& error) {
    // A null error here means that text meant to be accepted was refused.
    ASSERT_NE(row.error, nullptr) << error.what();
    EXPECT_STREQ(error.what(), row.error);
  }
}

// F0 9F at the end of one piece and 90 B6 at the start of the next form one character, so
// unfinished bytes must be kept between pieces. Two kinds of error are told apart: a stray 80 or a
// lead C0 is a bad byte, while E0 80 AF, ED A0 80 and F4 90 80 80 are well shaped but decode to
// 2F, D800 and 110000, which are overlong, a surrogate and beyond the last code point 10FFFF.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyStreamUtf8,
    testing::Values(
        Utf8Row{"EmojiSplitAcrossPieces", {"Hi \xF0\x9F", "\x90\xB6 there."}, nullptr, "Hi \xF0\x9F\x90\xB6 there."},
        Utf8Row{"EmojiOneBytePerPiece", {"Hi ", "\xF0", "\x9F", "\x90", "\xB6", "."}, nullptr, "Hi \xF0\x9F\x90\xB6."},
        Utf8Row{"CjkSplitAfterLead", {"\xE4", "\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"}, nullptr, "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},
        Utf8Row{"ReplyEndsInsideACharacter", {"Hi there \xF0\x9F\x90"}, "Incomplete response UTF-8", ""},
        Utf8Row{"StrayContinuationByte", {"Hi \x80 there."}, "Invalid response UTF-8", ""},
        Utf8Row{"ForbiddenLeadByte", {"Hi \xC0\x80."}, "Invalid response UTF-8", ""},
        Utf8Row{"BadContinuationAcrossPieces", {"Hi \xE4\xBD", "A."}, "Invalid response UTF-8", ""},
        Utf8Row{"OverlongThreeBytes", {"\xE0\x80\xAF"}, "Invalid response scalar", ""},
        Utf8Row{"Surrogate", {"\xED\xA0\x80"}, "Invalid response scalar", ""},
        Utf8Row{"AboveUnicode", {"\xF4\x90\x80\x80"}, "Invalid response scalar", ""}),
    [](const testing::TestParamInfo<Utf8Row>& info) { return std::string(info.param.name); });

TEST(ReplyStreamFinal, SilentRequestKeepsOnlyThePlanItems) {
  ReplyStream stream = make_stream();
  ResponseRequest req = request();
  req.silent = true;
  stream.begin_request(req);
  const auto items = run_reply(stream, 1, "Hello there, friend. I will sit down for you.\nACT:S");
  // No chunk or delta comes, but the action items do. The wants item is there although the reply
  // has no want line.
  EXPECT_EQ(kinds(items), (Kinds{kItemWants, kItemPlan, kItemAct, kItemDone}));
  EXPECT_TRUE(items.back().text.empty());
  EXPECT_EQ(items[1].plan->action, u"S");
}

TEST(ReplyStreamFinal, ModeFiveForcesNoAction) {
  // The flag and the mode are two ways to the same result, so both go through the same checks.
  for (const bool by_flag : {false, true}) {
    ReplyStream stream = make_stream();
    ResponseRequest req = request();
    if (by_flag) {
      req.no_action = true;
    } else {
      req.mode = kSilentActionMode;
    }
    stream.begin_request(req);
    // The reply asks for a move and a valid want, so both have to be suppressed.
    const auto items = run_reply(stream, 1, "Off I go.\nACT:M:t2\nWANT:E:t2:hungry");
    const ResponseItem* wants = find_kind(items, kItemWants);
    ASSERT_NE(wants, nullptr);
    // The wants item is still sent, only empty, so a reader can rely on it coming with the plan.
    EXPECT_TRUE(wants->wants.empty());
    EXPECT_EQ(find_kind(items, kItemPlan)->plan->action, u"N");
    EXPECT_FALSE(find_kind(items, kItemPlan)->plan->from_reply);
    EXPECT_EQ(find_kind(items, kItemDone)->plan->action, u"N");
  }
}

TEST(ReplyStreamFinal, MalformedSectionGivesPlanErrorAndNoPlan) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  // Four action lines are one more than a section may have, so the whole section is refused.
  const auto items = run_reply(stream, 1, "Let me think.\nACT:M:t2\nACT:S\nACT:B\nACT:W");
  const ResponseItem* error = find_kind(items, kItemPlanError);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, interruption_suffix(true));
  EXPECT_EQ(find_kind(items, kItemPlan), nullptr);
  EXPECT_EQ(find_kind(items, kItemAct), nullptr);
  // The error does not end the reply: the done item still comes, without a plan.
  EXPECT_EQ(items.back().kind, kItemDone);
  EXPECT_FALSE(items.back().plan);
}

TEST(ReplyStreamFinal, ReplyWithoutSectionHasNoPlanItems) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  const auto items = run_reply(stream, 1, "Just words, nothing to do.");
  // Kinds are checked one by one, because the number of chunks and deltas depends on how the text
  // is split.
  for (const auto kind : kinds(items)) EXPECT_TRUE(kind == kItemChunk || kind == kItemDelta || kind == kItemDone) << kind;
  EXPECT_EQ(items.back().kind, kItemDone);
}

TEST(ReplyStreamFinal, WantThePlanPerformsIsLeftOut) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  // The want names the same action and target as the plan's step, M and t2, so it is left out.
  const auto items = run_reply(stream, 1, "Going over there.\nACT:M:t2\nWANT:M:t2:curious about the bowl");
  ASSERT_NE(find_kind(items, kItemWants), nullptr);
  EXPECT_TRUE(find_kind(items, kItemWants)->wants.empty());

  ReplyStream other = make_stream();
  other.begin_request(request());
  // Here the want shares the target but not the action, so it is kept.
  const auto kept = run_reply(other, 1, "Going over there.\nACT:M:t2\nWANT:E:t2:hungry");
  ASSERT_EQ(find_kind(kept, kItemWants)->wants.size(), 1u);
  EXPECT_EQ(find_kind(kept, kItemWants)->wants[0].code, u"E");
}

TEST(ReplyStreamFinal, StopPlanGivesStopInsteadOfWants) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  // C is only the second step, yet it takes over the whole plan, and the stop item comes where
  // wants would have been.
  const auto items = run_reply(stream, 1, "Fine, I stop.\nACT:M:t2\nACT:C");
  EXPECT_NE(find_kind(items, kItemStop), nullptr);
  EXPECT_EQ(find_kind(items, kItemWants), nullptr);
  EXPECT_EQ(find_kind(items, kItemPlan)->plan->action, u"C");
}

TEST(ReplyStreamFinal, EveryChunkCarriesTheFirstChunksTone) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  const auto items = run_reply(stream, 1,
                               std::vector<std::string>{"\xE2\x91\xA1 Leave me alone, I am busy right now with my bone. ",
                                "Go away. Really, go away now. I mean it this time, human."});
  std::uint64_t next = 0;
  for (const auto& item : items) {
    if (item.kind != kItemChunk) continue;
    // Chunks are numbered from zero with no gap, in the order they are returned.
    EXPECT_EQ(item.index, next++);
    EXPECT_EQ(item.tone, 2u);
  }
  // Without a second chunk the loop would say nothing about a tone being carried over.
  EXPECT_GE(next, 2u);
}

TEST(ReplyStreamFinal, FirstChunkCutMidSentenceGetsAComma) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  const auto items =
      run_reply(stream, 1, std::vector<std::string>{"I have been thinking about the little castle in the corner of my jar for quite a while and "});
  const ResponseItem* first = find_kind(items, kItemChunk);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text.back(), u',');
  for (const auto& item : items) {
    if (item.kind == kItemChunk && item.index > 0) EXPECT_NE(item.text.back(), u',');
  }
}

TEST(ReplyStreamFinal, FinalItemsComeInOrder) {
  ReplyStream stream = make_stream();
  ResponseRequest req = request(u"go to the bowl");
  stream.begin_request(req);
  const auto items = run_reply(stream, 1, "Sure, I will walk over to the bowl now and have a sniff.\nACT:M:t2\nWANT:E:t2:hungry");
  const auto list = kinds(items);
  // A kind that is missing gives the list's size, which is beyond every real position, so a
  // missing wants, plan or act item fails its comparison.
  const auto at = [&](std::int32_t kind) { return std::find(list.begin(), list.end(), kind) - list.begin(); };
  EXPECT_LT(at(kItemWants), at(kItemPlan));
  EXPECT_LT(at(kItemPlan), at(kItemAct));
  EXPECT_LT(at(kItemAct), at(kItemDone));
  // Also catches a missing done item, which the comparison above would let through.
  EXPECT_EQ(list.back(), kItemDone);
  const ResponseItem* plan = find_kind(items, kItemPlan);
  EXPECT_TRUE(plan->had_words);
  EXPECT_TRUE(plan->plan->from_reply);
  ASSERT_TRUE(plan->plan->act_lines);
  const ResponseItem* act = find_kind(items, kItemAct);
  // The act item repeats the action and target only; the raw lines and the from_reply mark stay
  // with the plan item.
  EXPECT_FALSE(act->plan->act_lines);
  EXPECT_FALSE(act->plan->from_reply);
  EXPECT_EQ(act->plan->action, u"M");
  EXPECT_EQ(act->plan->target, std::u16string(u"t2"));
  // The final text is the spoken part, without the action section.
  EXPECT_EQ(test::utf8(items.back().text), "Sure, I will walk over to the bowl now and have a sniff.");
}

TEST(ReplyStreamFinal, RawReplyLimitFailsTheRequest) {
  ReplyStream stream = make_stream();
  stream.begin_request(request());
  const std::string piece(60000, 'a');
  ASSERT_TRUE(stream.push_piece(1, piece));
  // Emptying the ring here leaves the count of the whole reply as the only limit the next piece
  // can meet.
  stream.poll({});
  // 60,000 and 6,000 make 66,000. Each piece is under the limit for one piece and is accepted; the
  // poll adds them up and throws.
  ASSERT_TRUE(stream.push_piece(1, std::string(6000, 'b')));
  try {
    stream.poll({});
    FAIL();
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "Reply input limit exceeded");
  }
  // A failed request emits nothing more and cannot be completed.
  ASSERT_TRUE(stream.end_mark(1, false, false));
  EXPECT_TRUE(stream.poll({}).empty());
  EXPECT_TRUE(stream.complete(1).empty());
  // The failed request stays open and counts as unfinished until the stream is cleared.
  EXPECT_EQ(kinds(stream.clear_handoff()), (Kinds{kItemCleared, kItemUnfinished, kItemClosing, kItemClosed}));
}

}  // namespace
}  // namespace quorin
