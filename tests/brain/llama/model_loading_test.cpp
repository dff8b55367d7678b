#include "brain/llama/model_loading.h"

#include "tests/brain/gemma/tokenizer_fixture.h"
#include "tests/brain/llama/backend_rig.h"
#include "tests/brain/llama/llama_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorin::llama {
namespace {

using namespace testing;

// The message of what `call` throws, empty when it returns.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(ModelFolder, ScanTable) {
  struct Row {
    const char* name;
    std::vector<std::string> files;  // empty files; "tokenizer.json" among them unless said
    std::string path;                // inside the folder; empty: the folder itself
    std::string target;              // file name; empty: the scan fails
    std::string projector;
    std::string error;               // the text before the model path
    std::string fault;               // after the path and ": "
    std::string projector_fault = "";  // without a projector; "<folder>" stands for the folder
  };
  const std::string two = "Gemma model directory needs exactly one target GGUF (neither mmproj-* nor mtp-*): ";
  const std::string absent = "Gemma model directory not found: ";
  const std::string none = "there is none in <folder>";
  const Row rows[] = {
      {"target, drafter and two projectors", {"gemma.gguf", "mtp-gemma.gguf", "mmproj-b.gguf", "mmproj-a.gguf"},
       "", "gemma.gguf", "mmproj-a.gguf", "", ""},
      {"a projector name that prefixes another is smaller", {"m.gguf", "mmproj-ab.gguf", "mmproj-a.gguf"}, "",
       "m.gguf", "mmproj-a.gguf", "", ""},
      {"file named directly, projector beside it, other targets ignored",
       {"x.gguf", "y.gguf", "mmproj-x.gguf"}, "x.gguf", "x.gguf", "mmproj-x.gguf", "", ""},
      {"no projector is no error", {"only.gguf"}, "", "only.gguf", "", "", "", none},
      // An mmproj-*.gguf that is no regular file is no projector, and is named as the reason.
      {"the projector a folder", {"only.gguf", "mmproj-a.gguf/"}, "", "only.gguf", "", "", "",
       "<folder>/mmproj-a.gguf: it is a folder"},
      {"the projector a FIFO", {"only.gguf", "mmproj-a.gguf|"}, "", "only.gguf", "", "", "",
       "<folder>/mmproj-a.gguf: it is not a regular file"},
      {"a regular projector beside a folder one", {"only.gguf", "mmproj-a.gguf/", "mmproj-b.gguf"}, "",
       "only.gguf", "mmproj-b.gguf", "", ""},
      {"two targets", {"a.gguf", "b.gguf"}, "", "", "", two, "it holds 2: a.gguf, b.gguf"},
      {"five targets", {"e.gguf", "d.gguf", "c.gguf", "b.gguf", "a.gguf"}, "", "", "", two,
       "it holds 5: a.gguf, b.gguf, c.gguf, d.gguf, ..."},
      {"only projector and drafter", {"mmproj-a.gguf", "mtp-a.gguf"}, "", "", "", two, "it holds no target GGUF"},
      {"upper-case extension is no GGUF", {"MODEL.GGUF"}, "", "", "", two, "it holds no target GGUF"},
      {"upper-case file named directly", {"MODEL.GGUF"}, "MODEL.GGUF", "", "", absent,
       "its name does not end in .gguf"},
      {"missing path", {}, "absent", "", "", absent, "there is no such file"},
      {"a FIFO named as the weights", {"w.gguf|"}, "w.gguf", "", "", absent, "it is not a regular file"},
      // A folder by a weights file's name is a model folder, here one without weights.
      {"a folder named as the weights", {"w.gguf/"}, "w.gguf", "", "", two, "it is a folder and holds no target GGUF"},
      {"a folder named as the weights, holding them", {"w.gguf/", "w.gguf/inner.gguf", "w.gguf/tokenizer.json"}, "w.gguf", "w.gguf/inner.gguf",
       "", "", "", none},
  };
  ScopedEnv no_tokenizer("QUORIN_GEMMA_TOKENIZER", std::nullopt);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    folder.touch("tokenizer.json");
    for (const std::string& file : row.files) {
      const std::filesystem::path at = folder.path() / file.substr(0, file.find_first_of("/|"));
      if (file.back() == '/') {
        std::filesystem::create_directory(at);
      } else if (file.back() == '|') {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else {
        folder.touch(file);
      }
    }
    std::filesystem::create_directory(folder.path() / "sub.gguf");  // a folder is no candidate
    const std::string path = row.path.empty() ? folder.path().string() : (folder.path() / row.path).string();
    if (row.target.empty()) {
      try {
        resolve_model_files(path);
        ADD_FAILURE() << "resolved";
      } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), row.error + path + ": " + row.fault);
      }
      continue;
    }
    const ModelFiles files = resolve_model_files(path);
    const std::filesystem::path model_folder = (folder.path() / row.target).parent_path();
    EXPECT_FALSE(files.fake);
    EXPECT_EQ(files.target, (folder.path() / row.target).string());
    EXPECT_EQ(files.projector, row.projector.empty() ? "" : (folder.path() / row.projector).string());
    std::string projector_fault = row.projector_fault;
    if (const auto at = projector_fault.find("<folder>"); at != std::string::npos) {
      projector_fault.replace(at, 8, model_folder.string());
    }
    EXPECT_EQ(files.projector_fault, projector_fault);
    EXPECT_EQ(files.tokenizer, (model_folder / "tokenizer.json").string());
  }
}

// The tokenizer beside the weights is taken when it is a regular file, else the one the
// environment names; without either the start says what stands beside the weights.
TEST(ModelFolder, TokenizerBesideTheWeightsOrNamedByTheEnvironment) {
  const std::string missing = "Gemma tokenizer.json not found beside the GGUF; set QUORIN_GEMMA_TOKENIZER: ";
  struct Row {
    const char* name;
    char holder;  // ' ' nothing, 'f' a file, 'd' a folder, 'p' a FIFO
    std::string fault;  // without the variable; empty: the file beside the weights is taken
  };
  const Row rows[] = {
      {"nothing beside the weights", ' ', "there is no such file"},
      {"a file", 'f', ""},
      {"a folder", 'd', "it is a folder"},
      {"a FIFO", 'p', "it is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    folder.touch("m.gguf");
    const std::filesystem::path beside = folder.path() / "tokenizer.json";
    if (row.holder == 'f') folder.touch("tokenizer.json");
    if (row.holder == 'd') std::filesystem::create_directory(beside);
    if (row.holder == 'p') ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
    {
      ScopedEnv unset("QUORIN_GEMMA_TOKENIZER", std::nullopt);
      if (row.fault.empty()) {
        EXPECT_EQ(resolve_model_files(folder.path().string()).tokenizer, beside.string());
      } else {
        EXPECT_EQ(error_of([&] { resolve_model_files(folder.path().string()); }),
                  missing + beside.string() + ": " + row.fault);
      }
    }
    ScopedEnv named("QUORIN_GEMMA_TOKENIZER", "/elsewhere/tok.json");
    EXPECT_EQ(resolve_model_files(folder.path().string()).tokenizer,
              row.fault.empty() ? beside.string() : std::string("/elsewhere/tok.json"));
  }
  const ModelFiles fake = resolve_model_files("fake:/some/where");
  EXPECT_TRUE(fake.fake);
  EXPECT_EQ(fake.tokenizer, "/some/where/tokenizer.json");
  EXPECT_TRUE(fake.target.empty());
}

TEST(ModelLoadingEnvironment, FirstTokenBoost) {
  struct Row {
    std::optional<std::string> value;
    double boost;  // NaN: refused
  };
  const double refused = std::nan("");
  for (const Row& row : {Row{std::nullopt, 0.15}, Row{"", 0.15}, Row{"0.3", 0.3}, Row{"  0.3", 0.3},
                         Row{"-1", -1.0}, Row{"0.3x", refused}, Row{"x", refused}, Row{"0.3 ", refused}}) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    ScopedEnv env("QUORIN_FIRST_TOKEN_BOOST", row.value);
    if (std::isnan(row.boost)) {
      EXPECT_THROW(first_token_boost(), std::invalid_argument);
    } else {
      EXPECT_DOUBLE_EQ(first_token_boost(), row.boost);
    }
  }
}

TEST(ModelLoadingEnvironment, MultiTokenPrediction) {
  struct Row {
    std::optional<std::string> value;
    std::string drafter;
    bool enabled;
  };
  for (const Row& row : {Row{std::nullopt, "d", true}, Row{"0", "d", false}, Row{"00", "d", true},
                         Row{"false", "d", true}, Row{std::nullopt, "", false}}) {
    ScopedEnv env("QUORIN_BRAIN_MTP", row.value);
    EXPECT_EQ(mtp_enabled(row.drafter), row.enabled) << row.value.value_or("(unset)") << " " << row.drafter;
  }
}

TEST(ModelLoadingEnvironment, BadBoostFailsAfterTheTokenizerLoaded) {
  ScopedEnv env("QUORIN_FIRST_TOKEN_BOOST", "0.3x");
  SideTask side(fixture("tokenizer.json"), backend_rows(), {}, backend_tones());
  try {
    side.wait();
    FAIL() << "loaded";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "QUORIN_FIRST_TOKEN_BOOST must be a number");
  }
  // A missing tokenizer fails first, with the tokenizer's own text.
  SideTask missing("/nowhere/tokenizer.json", backend_rows(), {}, backend_tones());
  EXPECT_THROW(missing.wait(), std::exception);
}

// A damaged tokenizer.json stops the start with its path and what in it is
// wrong, never with the JSON library's or a table lookup's own words.
TEST(ModelLoadingTokenizer, DamagedFileIsNamed) {
  using nlohmann::json;
  struct Row {
    const char* name;
    std::function<void(json&)> edit;
    std::string error;  // after the path and ": "; with `layout`, after the layout text
    bool layout = true;
  };
  const Row rows[] = {
      {"root is an array", [](json& d) { d = json::array({1}); }, "its root is not an object"},
      {"no model", [](json& d) { d.erase("model"); }, "it has no \"model\""},
      {"model is text", [](json& d) { d["model"] = "bpe"; }, "\"model\" is not an object"},
      {"model without merges", [](json& d) { d["model"].erase("merges"); }, "\"model\" has no \"merges\""},
      {"vocabulary is an array", [](json& d) { d["model"]["vocab"] = json::array(); },
       "\"model.vocab\" is not an object"},
      // "<" is the first text in the vocabulary's order.
      {"vocabulary id is text", [](json& d) { d["model"]["vocab"]["<"] = "7"; },
       "vocabulary entry 0 has an id that is not a number"},
      {"byte token renamed",
       [](json& d) {
         json& vocab = d["model"]["vocab"];
         vocab["<0x41x>"] = vocab["<0x41>"];
         vocab.erase("<0x41>");
       },
       "the vocabulary has no byte token <0x41>"},
      {"added tokens in an object", [](json& d) { d["added_tokens"] = json::object({{"a", 1}}); },
       "\"added_tokens\" is not an array"},
      {"added token without id", [](json& d) { d["added_tokens"][1].erase("id"); }, "added token 1 has no \"id\""},
      {"merge as one text", [](json& d) { d["model"]["merges"][0] = "h e"; }, "merge 0 is not a pair of texts"},
      {"merge of unknown texts", [](json& d) { d["model"]["merges"].push_back(json::array({"q", "z"})); },
       "merge 9 names a text the vocabulary lacks"},
      {"merge twice", [](json& d) { d["model"]["merges"].push_back(json::array({"h", "e"})); }, "Duplicate merge",
       false},
      {"vocabulary id repeated", [](json& d) { d["model"]["vocab"]["a"] = d["model"]["vocab"]["b"]; },
       "Invalid vocabulary", false},
  };
  TempFolder folder;
  const std::string path = (folder.path() / "tokenizer.json").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json document = quorin::testing::tokenizer_json();
    row.edit(document);
    quorin::testing::write_json(path, document);
    const std::string expected =
        row.layout ? "Gemma tokenizer has the wrong layout: " + path + ": " + row.error : row.error + ": " + path;
    try {
      load_side(path, backend_rows(), {}, backend_tones());
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
  // A file that is not JSON at all was named by the tokenizer already.
  { std::ofstream(path, std::ios::binary) << "{\"model\": "; }
  try {
    load_side(path, backend_rows(), {}, backend_tones());
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "Gemma tokenizer is not valid JSON: " + path);
  }
  // The untouched fixture loads.
  quorin::testing::write_json(path, quorin::testing::tokenizer_json());
  EXPECT_NO_THROW(load_side(path, backend_rows(), {}, backend_tones()));
  // A folder or a FIFO where QUORIN_GEMMA_TOKENIZER points, named; the FIFO is not waited on.
  const std::filesystem::path in_folder = folder.path() / "folder.json";
  const std::filesystem::path fifo = folder.path() / "fifo.json";
  std::filesystem::create_directory(in_folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [named, fault] : {std::pair{in_folder, "it is a folder"}, std::pair{fifo, "it is not a regular file"}}) {
    EXPECT_EQ(error_of([&] { load_side(named.string(), backend_rows(), {}, backend_tones()); }),
              "Cannot open Gemma tokenizer: " + named.string() + ": " + fault);
  }
}

// Id lists the policy refuses name the spec.json they came from and what in them
// is wrong, after the policy's own texts; a bad boost is not blamed on them.
TEST(ModelLoadingTokenSpec, ListFaultsNameTheirFile) {
  TempFolder folder;
  const std::string tokenizer = (folder.path() / "tokenizer.json").string();
  quorin::testing::write_json(tokenizer, quorin::testing::tokenizer_json());
  const std::string spec = "/models/gemma-e4b-gguf/spec.json";
  struct Row {
    const char* name;
    std::function<void(std::vector<std::int32_t>&, std::vector<std::int32_t>&, std::vector<std::int32_t>&)> edit;
    std::string error;
  };
  const Row rows[] = {
      {"63 rows", [](auto& r, auto&, auto&) { r.resize(63); },
       "Invalid Gemma policy metadata: " + spec + ": \"rows\" holds 63 ids, not 64 to 262144"},
      {"more bans than rows", [](auto& r, auto& b, auto&) { b.assign(r.size() + 1, r[0]); },
       "Invalid Gemma policy metadata: " + spec + ": \"bans\" holds more ids than \"rows\""},
      {"row beyond the vocabulary", [](auto& r, auto&, auto&) { r[2] = 262144; },
       "Invalid/duplicate Gemma row: " + spec + ": \"rows\" entry 2 is 262144, outside the vocabulary (0 to 262143)"},
      {"tone twice", [](auto&, auto&, auto& t) { t.push_back(t[0]); },
       "Invalid/duplicate Gemma policy token: " + spec + ": \"tones\" entry 1 repeats " +
           std::to_string(backend_tones()[0])},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::int32_t> lists[3] = {backend_rows(), {}, backend_tones()};
    row.edit(lists[0], lists[1], lists[2]);
    EXPECT_EQ(error_of([&] { load_side(tokenizer, lists[0], lists[1], lists[2], spec); }), row.error);
  }
  ScopedEnv boost("QUORIN_FIRST_TOKEN_BOOST", "inf");
  std::vector<std::int32_t> few = backend_rows();
  few.resize(63);
  EXPECT_EQ(error_of([&] { load_side(tokenizer, few, {}, backend_tones(), spec); }),
            "Invalid Gemma first-token boost");
}

std::string file_bytes(const std::filesystem::path& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The offset just past `text` as a GGUF string (its 8-byte length, then its bytes).
std::size_t after_gguf_string(const std::string& bytes, const std::string& text) {
  std::string key(8, '\0');
  const std::uint64_t size = text.size();
  std::memcpy(key.data(), &size, sizeof size);
  key += text;
  const std::size_t at = bytes.find(key);
  if (at == std::string::npos) throw std::runtime_error("no " + text + " in the GGUF");
  return at + key.size();
}

// The model's architecture renamed to one llama.cpp does not know, of the same length.
std::string unknown_architecture(std::string bytes) {
  // The key is followed by its value's type (4 bytes) and the value as a GGUF string.
  const std::size_t value = after_gguf_string(bytes, "general.architecture") + 4 + 8;
  bytes.replace(value, 5, "jelly");
  return bytes;
}

// The token embedding's two dimensions swapped: the same bytes, the wrong shape.
std::string swapped_embedding(std::string bytes) {
  const std::size_t dims = after_gguf_string(bytes, "token_embd.weight") + 4;  // past the dimension count
  std::uint64_t width = 0, rows = 0;
  std::memcpy(&width, bytes.data() + dims, 8);
  std::memcpy(&rows, bytes.data() + dims + 8, 8);
  std::memcpy(bytes.data() + dims, &rows, 8);
  std::memcpy(bytes.data() + dims + 8, &width, 8);
  return bytes;
}

std::string first_half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// A GGUF that llama.cpp or mtmd refuses stops the start, or the first picture, with
// its path and the library's own reason, so that a cut download, a tensor of the
// wrong shape and an unknown architecture each say what they are.
TEST(ModelLoadingWeights, RefusedFilesSayWhy) {
  const std::filesystem::path starter =
      std::filesystem::path(QUORIN_STARTER) / "models-e4b-gguf" / "gemma-e4b-gguf" / "gemma-e4b.gguf";
  ASSERT_TRUE(std::filesystem::is_regular_file(starter)) << "no starter at " << QUORIN_STARTER
                                                         << ": run scripts/install-starter";
  struct Row {
    const char* name;
    std::function<std::string()> bytes;  // of the damaged file
    bool projector;                      // the projector is damaged, not the model
    std::string reason;                  // what follows the path: llama.cpp's or mtmd's words, or ours
  };
  const Row rows[] = {
      {"the starter's model cut in half", [&] { return first_half(file_bytes(starter)); }, false,
       "tensor 'token_embd.weight' data is not within the file bounds, model is corrupted or incomplete"},
      {"the embedding's shape swapped", [] { return swapped_embedding(file_bytes(fixture("tiny.gguf"))); }, false,
       "tensor 'token_embd.weight' has wrong shape"},
      {"an unknown architecture", [] { return unknown_architecture(file_bytes(fixture("tiny.gguf"))); }, false,
       "unknown model architecture: 'jelly'"},
      {"the first bytes of a model", [] { return file_bytes(fixture("tiny.gguf")).substr(0, 200); }, false,
       "exceeds remaining file size"},
      {"the projector cut in half", [] { return first_half(file_bytes(fixture("mmproj-tiny.gguf"))); }, true,
       "load_tensors: failed to seek for tensor"},
      {"a model for a projector", [] { return file_bytes(fixture("tiny.gguf")); }, true,
       "it is a \"llama\" model, not a vision projector"},
  };
  std::set<std::string> messages;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const std::filesystem::path damaged = folder.path() / (row.projector ? "mmproj-tiny.gguf" : "model.gguf");
    std::ofstream(damaged, std::ios::binary) << row.bytes();
    Runtime::Config config = gguf_config(folder);
    if (!row.projector) std::filesystem::remove(folder.path() / "tiny.gguf");
    Runtime runtime(std::move(config));
    const std::string error = error_of([&] { row.projector ? (void)runtime.vision() : (void)runtime.session(); });
    const std::string failure = row.projector ? "Gemma vision projector failed to load: " : "Gemma GGUF failed to load: ";
    EXPECT_EQ(error.rfind(failure + damaged.string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    messages.insert(error.substr(error.find(damaged.string())));
  }
  EXPECT_EQ(messages.size(), std::size(rows));
}

// The libraries' log is the whole process's: loads refused on two threads at once
// each give their own reason, never the other's.
TEST(ModelLoadingWeights, RefusalsOnTwoThreadsKeepTheirOwnReasons) {
  TempFolder folder;
  const std::string tiny = file_bytes(fixture("tiny.gguf"));
  const std::filesystem::path shape = folder.path() / "shape.gguf";
  const std::filesystem::path architecture = folder.path() / "architecture.gguf";
  std::ofstream(shape, std::ios::binary) << swapped_embedding(tiny);
  std::ofstream(architecture, std::ios::binary) << unknown_architecture(tiny);
  const auto refuse = [](const std::filesystem::path& path, std::vector<std::string>& errors) {
    for (int round = 0; round < 8; ++round) {
      LlamaContext::Settings settings = tiny_settings(64);
      settings.model_path = path.string();
      errors.push_back(error_of([&] { LlamaContext context(std::move(settings)); }));
    }
  };
  std::vector<std::string> shape_errors, architecture_errors;
  std::thread other([&] { refuse(architecture, architecture_errors); });
  refuse(shape, shape_errors);
  other.join();
  for (const std::string& error : shape_errors) {
    EXPECT_EQ(error.rfind("Gemma GGUF failed to load: " + shape.string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("has wrong shape"), std::string::npos) << error;
  }
  for (const std::string& error : architecture_errors) {
    EXPECT_EQ(error.rfind("Gemma GGUF failed to load: " + architecture.string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("unknown model architecture"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace quorin::llama
