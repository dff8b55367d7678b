/*
 * Follows a Runtime through its life: limits refused at construction, the first call that needs a
 * session loading the model, a failed load leaving nothing loaded, and an unload that keeps the
 * conversation. Tests that need real weights point model_dir at a folder of GGUF fixtures, while
 * the others run on fake_config alone. The marker tests go further and decode the token ids stored
 * in the session's prefix cache, since a wrong marker family would not show in the stored text.
 */
#include "brain/llama/llama_runtime.h"

#include "brain/llama/turn_form.h"

#include "tests/brain/llama/backend_rig.h"
#include "tests/brain/llama/llama_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <stdexcept>

namespace quorin::llama {
namespace {

using namespace testing;

TEST(LlamaRuntimeConfig, LimitsAreCheckedAtConstruction) {
  // The changes are plain function pointers, which works because the lambdas capture nothing. Each
  // row starts from a fresh config, so changes do not add up.
  struct Row {
    const char* name;
    void (*change)(Runtime::Config&);
    const char* error;  // nullptr: accepted
  };
  const char* invalid = "Invalid Gemma runtime configuration";
  // Upper limits are tested on both sides, such as 262144 and 262145 context tokens. The largest
  // accepted budget is 2^64 - 2^31 - 1 bytes, and one more is refused.
  const Row rows[] = {
      {"as built", [](Runtime::Config&) {}, nullptr},
      {"fallback", [](Runtime::Config& c) { c.fallback = true; },
       "Gemma fallback decoder is not available on llama.cpp (Config.fallback must be false)"},
      {"no model", [](Runtime::Config& c) { c.model_dir.clear(); }, invalid},
      {"no rows", [](Runtime::Config& c) { c.rows.clear(); }, invalid},
      {"no eos", [](Runtime::Config& c) { c.eos.clear(); }, invalid},
      {"no context", [](Runtime::Config& c) { c.context_tokens = 0; }, invalid},
      {"largest context", [](Runtime::Config& c) { c.context_tokens = 262144; }, nullptr},
      {"context too large", [](Runtime::Config& c) { c.context_tokens = 262145; }, invalid},
      {"keep 0", [](Runtime::Config& c) { c.history_keep = 0; }, invalid},
      {"keep 1025", [](Runtime::Config& c) { c.history_keep = 1025; }, invalid},
      {"slack 1024", [](Runtime::Config& c) { c.history_slack = 1024; }, nullptr},
      {"slack 1025", [](Runtime::Config& c) { c.history_slack = 1025; }, invalid},
      {"no budget", [](Runtime::Config& c) { c.memory_budget = 0; }, invalid},
      {"largest budget", [](Runtime::Config& c) { c.memory_budget = 18446744071562067967ull; }, nullptr},
      {"budget too large", [](Runtime::Config& c) { c.memory_budget = 18446744071562067968ull; }, invalid},
      {"no bans, tones or drafter are fine", [](Runtime::Config& c) { c.bans.clear(); c.tones.clear(); }, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Runtime::Config config = fake_config();
    row.change(config);
    // An accepted config must still leave the runtime unloaded: construction checks the limits and
    // loads nothing, even for the largest context.
    if (!row.error) {
      Runtime runtime(std::move(config));
      EXPECT_FALSE(runtime.loaded());
      continue;
    }
    try {
      Runtime runtime(std::move(config));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), row.error);
    }
  }
}

TEST(LlamaRuntime, LoadsLazilyAndNeverForReviewQueries) {
  TempFolder folder;
  Runtime runtime(gguf_config(folder));
  EXPECT_FALSE(runtime.loaded());
  EXPECT_EQ(runtime.running_review(), "");
  runtime.cancel_review("key");
  // With nothing loaded, with_loaded returns false without calling the function; FAIL inside it
  // would report a call.
  EXPECT_FALSE(runtime.with_loaded([](Session&) { FAIL(); }));
  EXPECT_FALSE(runtime.loaded());
  EXPECT_EQ(runtime.active_game(), "");

  Session& session = runtime.session();
  EXPECT_TRUE(runtime.loaded());
  // A second call must return the same session, not load another one.
  EXPECT_EQ(&runtime.session(), &session);
  EXPECT_EQ(session.model().position(), 0);
  EXPECT_EQ(session.model().capacity(), 4096);
}

TEST(LlamaRuntime, UnloadKeepsTheConversationForTheNextLoad) {
  TempFolder folder;
  Runtime runtime(gguf_config(folder));
  GemmaContext context;
  context.text = "You are Quorin.";
  context.entries = {{"hello", "hello there"}, {"the jar", "is a jar"}};
  context.keep = 12;
  context.slack = 3;
  runtime.session().set_context(context);
  // Taken as a copy, so the comparison after the reload does not depend on the session that unload
  // ends.
  const std::string base_text = runtime.session().base_text();

  runtime.unload();
  EXPECT_FALSE(runtime.loaded());
  runtime.unload();  // nothing loaded: nothing happens

  Session& reloaded = runtime.session();
  EXPECT_TRUE(runtime.loaded());
  ASSERT_EQ(reloaded.history().size(), 2u);
  EXPECT_EQ(reloaded.history()[1].user, "the jar");
  EXPECT_EQ(reloaded.history()[1].model, "is a jar");
  EXPECT_EQ(reloaded.system_text(), "You are Quorin.");
  EXPECT_EQ(reloaded.keep(), 12);
  EXPECT_EQ(reloaded.slack(), 3);
  EXPECT_EQ(reloaded.base_text(), base_text);
  // The conversation comes back as text and settings only: the reloaded model holds no positions
  // until something is fed to it.
  EXPECT_EQ(reloaded.model().position(), 0);
}

TEST(LlamaRuntime, FailedLoadStaysUnloadedAndRetries) {
  TempFolder folder;
  folder.link("tokenizer.json", "tokenizer.json");
  // The weights are linked under another name, and the config gives only the folder, so the
  // runtime has to find the GGUF file itself.
  folder.link("short-vocab.gguf", "short.gguf");
  Runtime::Config config = fake_config();
  config.model_dir = folder.path().string();
  Runtime runtime(std::move(config));
  // The second attempt must run into the same vocabulary check again. A half-built session kept
  // from the first would be returned here as if it had loaded.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      runtime.session();
      FAIL() << "loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Gemma GGUF vocabulary is 262143 tokens, expected 262144");
    }
    EXPECT_FALSE(runtime.loaded());
  }
}

// Every stored prompt is fed in the marker family of the model's vocabulary:
// the ids read back with the model's own tokenizer give that family's turns.
TEST(LlamaRuntime, SpeaksTheChatMarkersOfTheModelsVocabulary) {
  struct Row {
    const char* name;
    const char* folder;  // nullptr: the tiny model's folder
    std::string spoken;
    // Turns expected in the base prompt. The first family gives the system text a turn of its own,
    // making three; the second puts it at the head of the user's turn, making two.
    long opened, closed;
  };
  const Row rows[] = {
      {"turn", nullptr,
       "<bos><|turn>system\nYou are Quorin.<turn|>\n<|turn>user\nhello<turn|>\n<|turn>model\nhello there<turn|>\n", 3,
       3},
      {"start of turn", "start-of-turn",
       "<bos><start_of_turn>user\nYou are Quorin.\n\nhello<end_of_turn>\n<start_of_turn>model\nhello "
       "there<end_of_turn>\n",
       2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    Runtime::Config config = gguf_config(folder);
    if (row.folder) config.model_dir = fixture(row.folder);
    // Built from the row's own folder, and before config is moved into the runtime, because
    // model_dir is read here.
    const GemmaTokenizer own((std::filesystem::path(config.model_dir) / "tokenizer.json").string());
    Runtime runtime(std::move(config));
    Session& session = runtime.session();
    GemmaContext context;
    context.text = "You are Quorin.";
    context.entries = {{"hello", "hello there"}};
    context.keep = 12;
    context.slack = 3;
    session.set_context(context);

    // The base entry is checked before the chat below adds to the cache, so these ids are the
    // system text and the one past exchange alone.
    const std::vector<std::uint32_t>& ids = session.cache().entry(session.base_key()).tokens;
    EXPECT_EQ(own.decode(std::span<const std::uint32_t>(ids), false), row.spoken);
    // Ids 105 and 106 are the opening and closing markers in both vocabularies, so the counts show
    // that each marker was stored as one token and not spelled out in pieces.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 105u), row.opened);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 106u), row.closed);

    // A real turn on top, a typing prefill after it, then every stored entry again.
    Session::Chat chat;
    chat.turn = "the jar";
    chat.max_tokens = 4;
    chat.fixed_seed = true;
    const Session::Reply reply = session.chat(chat, [](Session::Event, std::string_view, const Session::Reply&) {
      return true;
    });
    // Both counts must be above zero: the stored conversation is reused, and the new turn still
    // has to be computed.
    EXPECT_GT(reply.reused_tokens, 0u);
    EXPECT_GT(reply.computed_tokens, 0u);
    // And a typing prefill of the next turn, stored beside the conversation.
    const brain::Typing typed = session.typing("the jar is a jar", false, nullptr, 0, std::nullopt);
    EXPECT_FALSE(typed.failed) << typed.message;
    // Makes sure the loop below has more to check than the base prompt.
    EXPECT_GE(session.cache().size(), 3u);
    for (const std::string& key : session.cache().keys()) {
      SCOPED_TRACE(key);
      const PrefixCache::Entry& entry = session.cache().entry(key);
      const std::string read = own.decode(std::span<const std::uint32_t>(entry.tokens), false);
      // The entry's text is put into the cache's marker family and compared with what its ids
      // decode to, so text and tokens of an entry cannot drift apart unnoticed.
      EXPECT_EQ(read, speak_turns(session.cache().form(), entry.text));
      // Looks for the other family's closing marker. The search text does not match <end_of_turn>,
      // which has no bar.
      if (row.folder) EXPECT_EQ(read.find("turn|>"), std::string::npos) << read;
    }
  }
}

// A vocabulary without either family, or a tokenizer that names other markers
// than the weights, is refused when the model loads.
TEST(LlamaRuntime, RefusesAModelWithoutChatMarkers) {
  struct Row {
    const char* name;
    const char* weights;
    const char* tokenizer;
  };
  // In the last two rows each file has markers of its own and only the pair disagrees, so looking
  // at the weights or the tokenizer alone would let them through.
  const Row rows[] = {
      {"neither family", "no-markers/model.gguf", "no-markers/tokenizer.json"},
      {"weights and tokenizer differ", "tiny.gguf", "start-of-turn/tokenizer.json"},
      {"tokenizer and weights differ", "start-of-turn/model.gguf", "tokenizer.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    folder.link(row.weights, "model.gguf");
    folder.link(row.tokenizer, "tokenizer.json");
    Runtime::Config config = fake_config();
    config.model_dir = folder.path().string();
    Runtime runtime(std::move(config));
    try {
      runtime.session();
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(),
                   "Gemma model has no chat turn markers: neither <|turn> and <turn|> nor <start_of_turn> and "
                   "<end_of_turn> are single tokens of both the GGUF vocabulary and tokenizer.json");
    }
    EXPECT_FALSE(runtime.loaded());
  }
}

// Without a projector the first picture says where none was found, or what stands where one
// should be.
TEST(LlamaRuntime, VisionNeedsAProjectorBesideTheWeights) {
  struct Row {
    const char* name;
    char holder;        // at mmproj-tiny.gguf: ' ' nothing, 'd' a folder, 'p' a FIFO
    std::string fault;  // "<folder>" stands for the model folder
  };
  const Row rows[] = {
      {"none", ' ', "there is none in <folder>"},
      {"a folder in its place", 'd', "<folder>/mmproj-tiny.gguf: it is a folder"},
      {"a FIFO in its place", 'p', "<folder>/mmproj-tiny.gguf: it is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const std::filesystem::path projector = folder.path() / "mmproj-tiny.gguf";
    if (row.holder == 'd') std::filesystem::create_directory(projector);
    // Opening a FIFO for reading normally blocks until a writer appears, so the file's type has to
    // be found out before it is opened, or this row would hang.
    if (row.holder == 'p') ASSERT_EQ(::mkfifo(projector.c_str(), 0600), 0);
    Runtime runtime(gguf_config(folder));
    std::string fault = row.fault;
    // 8 is the length of "<folder>". Every row's fault must contain it, since replace throws when
    // find returns npos.
    fault.replace(fault.find("<folder>"), 8, folder.path().string());
    try {
      runtime.vision();
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), "Gemma vision projector (mmproj-*.gguf) not found beside the model: " + fault);
    }
    // A missing projector fails the picture alone: the text model was loaded on the way and stays
    // loaded.
    EXPECT_TRUE(runtime.loaded());
  }

  // The fake config needs no projector file: it gives a stub of fixed width, and later calls
  // return the same object.
  Runtime fake(fake_config());
  Vision& stub = fake.vision();
  EXPECT_TRUE(stub.stub());
  EXPECT_EQ(stub.width(), 3840);
  EXPECT_EQ(&fake.vision(), &stub);
}

TEST(LlamaRuntime, GameLeaseLoadsAndAnswers) {
  Runtime runtime(fake_config());
  // A heartbeat without a lease is refused with 409, yet it loads the model, unlike the review
  // queries and active_game.
  const LeaseAnswer lost = runtime.game_heartbeat("");
  EXPECT_EQ(lost.status, 409);
  EXPECT_EQ(lost.message, "game lease lost");
  EXPECT_TRUE(runtime.loaded());

  const LeaseAnswer taken = runtime.game_acquire("page-1", "You are the dog in the dungeon.", "quorin_web");
  EXPECT_EQ(taken.status, 200) << taken.message;
  EXPECT_EQ(runtime.active_game(), "page-1");
  EXPECT_EQ(runtime.game_heartbeat("page-1").status, 200);
  // Only the holder's id renews the lease. The refused page-2 does not disturb page-1, whose
  // release below still succeeds.
  EXPECT_EQ(runtime.game_heartbeat("page-2").status, 409);
  // The session's mode follows the lease: 1 while a game holds it, and back to 0 once it is
  // released.
  EXPECT_EQ(runtime.session().mode(), 1);
  const LeaseAnswer released = runtime.game_release("page-1");
  EXPECT_EQ(released.status, 200) << released.message;
  EXPECT_TRUE(released.ended);
  EXPECT_EQ(runtime.active_game(), "");
  EXPECT_EQ(runtime.session().mode(), 0);
}

}  // namespace
}  // namespace quorin::llama
