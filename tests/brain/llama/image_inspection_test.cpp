/*
 * Checks how a picture becomes a short summary and a description: RGB pixels are encoded into soft
 * tokens, those take the place of placeholder ids in the prompt, the model writes a reply, and the
 * reply is parsed as JSON. Encoding, prompt building and parsing are first tried alone, then
 * joined through a session's image inspection. The joined tests use either a scripted fake model,
 * whose replies can be steered token by token, or small GGUF models with real projectors.
 * Inspection reports refusal, a busy session and cancellation in its result, and the tests that
 * look at the model afterwards expect its position to be back at 0.
 */
#include "brain/llama/image_inspection.h"

#include "brain/llama/llama_runtime.h"
#include "brain/llama/llama_session.h"
#include "tests/brain/llama/backend_rig.h"
#include "tests/brain/llama/llama_fixtures.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace quorin::llama {
namespace {

using namespace testing;

// Builds a repeatable RGB pattern and compresses it at quality 95 without chroma subsampling.
// Pixel bytes step by 37 and wrap at 251, so byte 7 is 259 % 251 = 8. A failed compression yields
// an empty vector, which inspection would then refuse as it does the "no bytes" row further down.
std::vector<std::uint8_t> jpeg(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 37) % 251);
  tjhandle handle = tjInitCompress();
  // A null buffer with size 0 leaves the allocation to TurboJPEG, so the result has to be released
  // with tjFree, after its bytes have been copied out.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::vector<std::uint8_t> bytes;
  if (status == 0) bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

// A 40 x 30 picture looked at by the runtime's session through its projector.
Session::Inspection look(Runtime& runtime) {
  // Inspection gets a raw pointer and a length, so the bytes are kept in a named local that lives
  // until the call has returned.
  const std::vector<std::uint8_t> bytes = jpeg(40, 30);
  return runtime.session().inspect_image(runtime.vision(), nullptr, 0, 0, 0, bytes.data(), bytes.size());
}

// Owns a runtime around the fake model and keeps plain pointers to its model and session for the
// tests to steer. Both pointers are usable only while the runtime lives.
struct FakeInspection {
  FakeInspection() {
    Runtime::Config config = fake_config();
    // The setup callback is the only way to reach the fake model, which the runtime builds itself.
    // It captures this, so the fixture must stay at the address where it was constructed.
    config.fake_setup = [this](FakeTextModel& made) { model = &made; };
    runtime = std::make_unique<Runtime>(std::move(config));
    session = &runtime->session();
  }
  Session::Inspection inspect(const std::vector<std::uint8_t>& bytes) {
    return session->inspect_image(runtime->vision(), nullptr, 0, 0, 0, bytes.data(), bytes.size());
  }
  FakeTextModel* model = nullptr;
  std::unique_ptr<Runtime> runtime;
  Session* session = nullptr;
};

TEST(Vision, RgbGeometryTable) {
  Vision stub;
  struct Row {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::size_t bytes;
    bool accepted;
  };
  // Accepted input has exactly width x height x 3 bytes: 3 x 2 x 3 = 18. The 5000 x 5000 row
  // states a matching 75000000 bytes, so it is refused for its dimensions and not for a wrong
  // length.
  const Row rows[] = {
      {"3 x 2 as 18 bytes", 3, 2, 18, true},
      {"3 x 2 as 17 bytes", 3, 2, 17, false},
      {"0 x 5", 0, 5, 0, false},
      {"5000 x 5000", 5000, 5000, 75000000, false},
      {"negative width", -3, 2, 18, false},
  };
  // Each row passes this same 18-byte buffer whatever length it claims, so refusal must come
  // before any pixel is read; otherwise the 5000 x 5000 row would run past the end.
  const std::vector<std::uint8_t> pixels(18, 9);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.accepted) {
      const EncodedImage image = stub.encode(pixels.data(), row.bytes, row.width, row.height);
      EXPECT_EQ(image.tokens, 16);
      EXPECT_EQ(image.width, 3840);
      EXPECT_EQ(image.embeddings.size(), 16u * 3840u);
      EXPECT_TRUE(std::all_of(image.embeddings.begin(), image.embeddings.end(), [](float v) { return v == 0.0f; }));
    } else {
      try {
        stub.encode(pixels.data(), row.bytes, row.width, row.height);
        // ADD_FAILURE records the miss and lets the loop go on, so one bad row does not hide the
        // results of the later ones.
        ADD_FAILURE() << "encoded";
      } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid RGB image dimensions");
      }
    }
  }
}

TEST(Vision, RealProjectorEncodesOneSoftTokenPerPatch) {
  LlamaContext context(tiny_settings(512));
  Vision vision(context, fixture("mmproj-tiny.gguf"));
  EXPECT_FALSE(vision.stub());
  // Soft tokens are fed to the text model in place of token embeddings, so the two widths have to
  // agree.
  EXPECT_EQ(vision.width(), context.embedding_width());
  std::vector<std::uint8_t> pixels(40 * 30 * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 200);
  const EncodedImage first = vision.encode(pixels.data(), pixels.size(), 40, 30);
  // The projector resizes to 28 x 28 and cuts 14 x 14 patches.
  EXPECT_EQ(first.tokens, 4);
  EXPECT_EQ(first.width, 64);
  // 28 / 14 gives 2 patches a side, so 2 x 2 = 4 tokens of 64 floats, 256 in all. The assertion
  // stops the test here if the size is wrong, before the values are examined.
  ASSERT_EQ(first.embeddings.size(), 4u * 64u);
  EXPECT_TRUE(std::all_of(first.embeddings.begin(), first.embeddings.end(), [](float v) { return std::isfinite(v); }));
  // The same pixels must give exactly equal floats, so an encode may not depend on the one before
  // it. The all-white picture that follows must differ, which rules out a projector that ignores
  // its input.
  EXPECT_EQ(vision.encode(pixels.data(), pixels.size(), 40, 30).embeddings, first.embeddings);
  std::fill(pixels.begin(), pixels.end(), 255);
  EXPECT_NE(vision.encode(pixels.data(), pixels.size(), 40, 30).embeddings, first.embeddings);

  try {
    Vision broken(context, fixture("tokenizer.json"));
    FAIL() << "opened";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Gemma vision projector failed to load: " + fixture("tokenizer.json") +
                                             ": gguf_init_from_reader: invalid magic characters: '{\"ve', expected 'GGUF'");
  }
}

// A projector that does not load says why after its path, once: the libraries repeat the
// path in their own line, which left too little room for the reason where the error is cut.
TEST(Vision, AProjectorThatDoesNotLoadSaysWhyAfterItsPathOnce) {
  namespace fs = std::filesystem;
  LlamaContext context(tiny_settings(512));
  TempFolder folder;
  struct Row {
    const char* name;
    // Each path is made by a function so that its file or folder is created only when its row
    // runs.
    std::function<fs::path()> make;
    std::string reason;
  };
  const Row rows[] = {
      {"cut in half",
       [&] {
         const fs::path path = folder.path() / "mmproj-half.gguf";
         fs::copy_file(fixture("mmproj-tiny.gguf"), path);
         // Half the file still holds readable metadata but lacks tensor data, so loading gets as
         // far as seeking a tensor and the reason names that tensor.
         fs::resize_file(path, fs::file_size(path) / 2);
         return path;
       },
       "load_tensors: failed to seek for tensor v.pre_ln.weight"},
      {"a text model", [] { return fs::path(fixture("tiny.gguf")); },
       "it is a \"llama\" model, not a vision projector"},
      {"missing", [&] { return folder.path() / "mmproj-missing.gguf"; }, "No such file or directory"},
      {"a folder", [&] {
         fs::create_directory(folder.path() / "mmproj-folder.gguf");
         return folder.path() / "mmproj-folder.gguf";
       },
       "it is a folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The path is made outside the try block because std::filesystem errors derive from
    // std::runtime_error. Inside it, a failed setup step would be caught and compared as if the
    // projector had reported it.
    const std::string path = row.make().string();
    try {
      Vision broken(context, path);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& error) {
      // Comparing the whole message, not a part of it, is what proves that the path appears once.
      EXPECT_EQ(std::string(error.what()), "Gemma vision projector failed to load: " + path + ": " + row.reason);
    }
  }
}

TEST(InspectionReply, ParseTable) {
  struct Row {
    const char* name;
    std::string reply;
    std::string summary;  // empty: refused with `error`
    std::string description;
    // The word "parse" is a marker: it asks only that the message contain that word, since the
    // rest comes from the JSON parser. Other values must match in full.
    std::string error;
  };
  const std::string none = "Image inspection did not produce a description";
  const std::string empty = "Image inspection returned an empty description";
  // The refusals fall at different stages. "} {" has both braces but no opening one before a
  // closing one, so no object is found; "{[1]}" has them in order and fails in the JSON parser;
  // three spaces are a valid string that is empty once cleaned.
  const Row rows[] = {
      {"words around one object", "Sure! {\"summary\":\"a cat\",\"description\":\"A grey cat.\"} Done.", "a cat",
       "A grey cat.", ""},
      {"separator runs fold to one space", "{\"summary\":\"  a \\n\\n red   ball \",\"description\":\" A ball. \"}",
       "a red ball", "", ""},
      {"summary is a number", "{\"summary\":3,\"description\":\"x\"}", "", "", none},
      {"description missing", "{\"summary\":\"x\"}", "", "", none},
      {"no braces", "a cat on a mat", "", "", none},
      {"brace order reversed", "} {", "", "", none},
      {"an array is no object", "{[1]}", "", "", "parse"},
      {"empty summary after cleaning", "{\"summary\":\"   \",\"description\":\"x\"}", "", "", empty},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.summary.empty()) {
      const InspectionTexts texts = parse_inspection_reply(row.reply);
      EXPECT_EQ(texts.summary, row.summary);
      // An empty expected description means its text is not compared, only required to be
      // non-empty, as in the row about separator runs.
      if (!row.description.empty()) EXPECT_EQ(texts.description, row.description);
      EXPECT_FALSE(texts.description.empty());
      continue;
    }
    try {
      parse_inspection_reply(row.reply);
      ADD_FAILURE() << "parsed";
    } catch (const std::exception& error) {
      if (row.error == "parse") {
        EXPECT_NE(std::string(error.what()).find("parse"), std::string::npos) << error.what();
      } else {
        EXPECT_EQ(error.what(), row.error);
      }
    }
  }
  // The summary keeps at most 120 code points, the description 4000.
  const std::string longest = "{\"summary\":\"" + std::string(300, 'w') + "\",\"description\":\"" +
                              std::string(5000, 'd') + "\"}";
  // Both texts are plain ASCII, so bytes and code points agree: 300 letters are cut to 120, and
  // 5000 to 4000.
  const InspectionTexts cut = parse_inspection_reply(longest);
  EXPECT_EQ(cut.summary.size(), 120u);
  EXPECT_EQ(cut.description.size(), 4000u);
}

TEST(ImageInspection, StubPromptHoldsSixteenPlaceholdersAndTheReplyIsRead) {
  FakeInspection rig;
  const std::vector<std::uint32_t> script = plain_ids("{\"summary\":\"a jar\",\"description\":\"A glass jar.\"}");
  std::size_t placeholders = 0;
  std::size_t first_forward = 0;
  // The failure hook is used here to steer, not to fail: before each model step it biases the
  // logits so that the next scripted id wins. The script is captured by value, the counters by
  // reference so the test can read them afterwards.
  rig.model->set_failure_hook([&, script](std::string_view operation) {
    if (operation != "forward" && operation != "prefill_image") return;
    const std::vector<std::uint32_t>& fed = rig.model->tokens();
    // The placeholders are counted at the first forward step only, before later steps add reply
    // tokens. The counter sits after the && and so advances on forward steps alone.
    if (operation == "forward" && first_forward++ == 0) {
      placeholders = static_cast<std::size_t>(std::count(fed.begin(), fed.end(), kImagePlaceholder));
    }
    const std::ptrdiff_t generated = generated_tokens(fed);
    // A negative count means no reply has begun, so script[0] is chosen; a count of 0 chooses
    // script[1], and so on. Past the end of the script the bias goes to id 106.
    const std::size_t next = generated < 0 ? 0 : static_cast<std::size_t>(generated) + 1;
    std::vector<float> bias(262144, 0.0f);
    bias[next < script.size() ? script[next] : 106] = 1e6f;
    rig.model->set_logit_bias(std::move(bias));
  });
  const Session::Inspection seen = rig.inspect(jpeg(24, 16));
  EXPECT_EQ(seen.error, "");
  EXPECT_FALSE(seen.busy);
  EXPECT_FALSE(seen.cancelled);
  EXPECT_EQ(seen.summary, "a jar");
  EXPECT_EQ(seen.description, "A glass jar.");
  EXPECT_EQ(placeholders, 16u);
  EXPECT_EQ(rig.session->model().position(), 0);
}

TEST(ImageInspection, RefusalsTable) {
  FakeInspection rig;
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // The limit is 8 x 1024 x 1024 = 8388608 bytes, so 8388609 is the smallest size refused for
  // being too large. Empty input gets the same message. A row with no error text accepts any
  // non-empty error.
  const Row rows[] = {
      {"no bytes", {}, "Image must be at most 8 MB"},
      {"one byte above 8 MB", std::vector<std::uint8_t>(8388609, 1), "Image must be at most 8 MB"},
      {"not a picture", std::vector<std::uint8_t>(64, 7), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One rig serves all the rows and the scripted run after them, so a refused picture must leave
    // the session fit for the next call.
    const Session::Inspection seen = rig.inspect(row.bytes);
    EXPECT_FALSE(seen.busy);
    EXPECT_FALSE(seen.cancelled);
    EXPECT_TRUE(seen.summary.empty());
    if (row.error.empty()) {
      EXPECT_FALSE(seen.error.empty());
    } else {
      EXPECT_EQ(seen.error, row.error);
    }
  }
  // A model that ends its turn at once gives an empty text.
  follow_script(*rig.model, {});
  EXPECT_EQ(rig.inspect(jpeg(8, 8)).error, "Image inspection did not produce a description");
}

TEST(ImageInspection, BusySessionAndCancelledInspection) {
  FakeInspection rig;
  // The first promise tells the test that the other thread holds the session mutex; the second
  // keeps it held until inspection has returned. Without the first, inspection could take the
  // mutex before the holder does.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(rig.session->mutex());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // Inspection must return at once when the mutex is taken. If it waited, the test would hang,
  // since the holder is released only after this call.
  const Session::Inspection busy = rig.inspect(jpeg(8, 8));
  release.set_value();
  holder.join();
  EXPECT_TRUE(busy.busy);
  EXPECT_TRUE(busy.error.empty());

  // The image cancel raises the upkeep counter while the reply is generated.
  rig.model->set_failure_hook([&](std::string_view operation) {
    // Raising the counter at two generated tokens puts the cancel in the middle of the reply,
    // after the prompt has been processed, so there is state to clear away.
    if (operation == "forward" && generated_tokens(rig.model->tokens()) == 2) rig.session->raise_upkeep_interrupts();
  });
  const Session::Inspection cancelled = rig.inspect(jpeg(8, 8));
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_TRUE(cancelled.summary.empty());
  EXPECT_TRUE(cancelled.error.empty());
  EXPECT_EQ(rig.session->model().position(), 0);
}

// On the narrow model and its projector: the same path, its steps far cheaper.
TEST(ImageInspection, RealProjectorFeedsItsSoftTokensThroughTheGgufModel) {
  // Declared before the runtime so that it is destroyed after it, keeping the folder in place for
  // as long as the runtime may use it.
  TempFolder folder;
  Runtime runtime(gguf_config(folder, "mmproj-narrow.gguf", "narrow.gguf"));
  // Shows that a real projector was loaded; with the stub, the checks below would say nothing
  // about the GGUF path.
  EXPECT_FALSE(runtime.vision().stub());
  const Session::Inspection seen = look(runtime);
  EXPECT_FALSE(seen.busy);
  EXPECT_FALSE(seen.cancelled);
  // Random weights write no JSON: the whole path ran up to reading the reply.
  EXPECT_EQ(seen.error, "Image inspection did not produce a description");
  EXPECT_EQ(runtime.session().model().position(), 0);
}

// The image prompt in each family of markers: one run of placeholder ids, one per soft
// token, between that family's two image markers; in the newer family the very ids of
// the prompt's text tokenized whole.
TEST(ImageInspection, ThePromptHoldsOnePlaceholderPerSoftTokenBetweenTheModelsImageMarkers) {
  struct Row {
    const char* name;
    const char* tokenizer;
    TurnForm form;
    std::string open;
    std::string close;
  };
  const Row rows[] = {
      {"turn", "tokenizer.json", TurnForm::kTurn, "<bos><|turn>user\n<|image>", "<image|>Study the picture"},
      {"start of turn: no <|image|> in its vocabulary", "start-of-turn/tokenizer.json", TurnForm::kStartOfTurn,
       "<bos><start_of_turn>user\n<start_of_image>", "<end_of_image>Study the picture"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const GemmaTokenizer own(fixture(row.tokenizer));
    const std::vector<std::uint32_t> ids = image_prompt_ids(own, row.form, 7);
    const auto first = std::find(ids.begin(), ids.end(), kImagePlaceholder);
    // The later checks cut the prompt at this position, so a prompt without placeholders ends the
    // test here.
    ASSERT_NE(first, ids.end());
    // The run stretches from the first placeholder to the first other id. A length of 7 and no
    // placeholder after it together prove a single unbroken run.
    const auto end = std::find_if(first, ids.end(), [](std::uint32_t id) { return id != kImagePlaceholder; });
    EXPECT_EQ(end - first, 7);
    EXPECT_EQ(std::count(end, ids.end(), kImagePlaceholder), 0);
    EXPECT_EQ(own.decode(std::vector<std::uint32_t>(ids.begin(), first), false), row.open);
    const std::string after = own.decode(std::vector<std::uint32_t>(end, ids.end()), false);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The text after the picture goes on past the expected words and must end by opening the
    // model's turn.
    EXPECT_EQ(after.rfind(row.close, 0), 0u) << after;
    EXPECT_TRUE(after.ends_with(row.form == TurnForm::kTurn ? "<turn|>\n<|turn>model\n"
                                                            : "<end_of_turn>\n<start_of_turn>model\n"))
        << after;
    // Only this family has a single id for the placeholder text. In the other vocabulary it splits
    // into plain pieces, so tokenizing the whole text could not give the same ids.
    if (row.form == TurnForm::kTurn) {
      const std::vector<std::int32_t> whole = own.encode(Session::format_turn("<bos>", image_user_text(7), false));
      EXPECT_EQ(ids, std::vector<std::uint32_t>(whole.begin(), whole.end()));
    }
  }
}

// A model of the older family, whose vocabulary reads "<|image|>" as plain pieces, takes
// the projector's soft tokens and answers: the picture got as far as the model's reply.
TEST(ImageInspection, AModelOfTheOlderMarkerFamilyAnswersAPicture) {
  TempFolder scratch;
  Runtime::Config config = gguf_config(scratch, "mmproj-tiny.gguf");
  // A second folder links the older family's model and tokenizer under the plain names, beside the
  // projector. The configuration made for the first folder is then pointed at it.
  TempFolder folder;
  folder.link("start-of-turn/model.gguf", "model.gguf");
  folder.link("start-of-turn/tokenizer.json", "tokenizer.json");
  folder.link("mmproj-tiny.gguf", "mmproj-tiny.gguf");
  config.model_dir = folder.path().string();
  Runtime runtime(std::move(config));
  // Without this check the test could pass on a model of the newer family, since the expected
  // reply error would be the same.
  ASSERT_EQ(runtime.session().cache().form(), TurnForm::kStartOfTurn);
  const Session::Inspection seen = look(runtime);
  EXPECT_FALSE(seen.busy);
  EXPECT_FALSE(seen.cancelled);
  // Random weights write no JSON.
  EXPECT_EQ(seen.error, "Image inspection did not produce a description");
  EXPECT_EQ(runtime.session().model().position(), 0);
}

// A projector that gives more soft tokens than the image prompt has room for beside its
// text gets words that say both counts; one beyond what any projector may give keeps
// its own refusal.
TEST(ImageInspection, SoftTokensThatDoNotFitThePromptAreCounted) {
  // Tokenizing the prompt with zero placeholders gives the cost of its text alone; what remains of
  // 512 is the room for soft tokens.
  const std::size_t text =
      tokenizer().encode(Session::format_turn("<bos>", image_user_text(0), false)).size();
  ASSERT_LT(text, 512u - 4u);  // the 4 soft tokens of the narrow projector fit
  // 484 soft tokens overflow only if the text takes more than 28. With 40 tokens of text, for
  // example, the room would be 472.
  ASSERT_GT(text + 484, 512u);
  struct Row {
    const char* name;
    const char* projector;
    std::string error;
  };
  // 22 x 22 = 484 is a count a projector may give but the prompt cannot hold, so the error names
  // both numbers. 32 x 32 = 1024 is refused for the count itself, whatever the prompt's length.
  const Row rows[] = {
      {"22 x 22 soft tokens", "mmproj-grid-22.gguf",
       "The vision projector gave 484 image tokens, but the image prompt holds only " + std::to_string(512 - text) +
           " beside its " + std::to_string(text) + " tokens of text"},
      {"32 x 32 soft tokens", "mmproj-grid-32.gguf", "Image soft-token count out of range (1024)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    // The projector is chosen when the runtime is built, so each row needs a runtime of its own.
    Runtime runtime(gguf_config(folder, row.projector, "narrow.gguf"));
    const Session::Inspection seen = look(runtime);
    EXPECT_FALSE(seen.busy);
    EXPECT_FALSE(seen.cancelled);
    EXPECT_EQ(seen.error, row.error);
    // The message has to stay within 180 bytes, so that both counts are still there at its end.
    EXPECT_LE(seen.error.size(), 180u);
    EXPECT_EQ(runtime.session().model().position(), 0);
  }
}

}  // namespace
}  // namespace quorin::llama
