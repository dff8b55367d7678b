// The real program over fixture models, each time with one model file damaged or something
// else in its place: what it says names the file and what in it is wrong, in the log and
// where the user sees it, and a stop ends a start that waits on a file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/core_fixtures.h"
#include "tests/app/startup_prefix.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using quorin::testing::file_bytes;
using quorin::testing::kFixtures;
using quorin::testing::Outcome;
using quorin::testing::ProgramPrefix;

// The program's eight paths over the fixture models, the brain's files in `brain`.
std::vector<std::string> program_paths(const ProgramPrefix& prefix, const fs::path& brain) {
  std::vector<std::string> paths{prefix.web().string(), QUORIN_ASR_FIXTURE, kFixtures + "/voice/smart_turn.onnx"};
  const auto companion = quorin::testing::companion_paths(brain, kFixtures);
  paths.insert(paths.end(), companion.begin(), companion.end());
  return paths;
}

// An MLX model folder's config.json is first read by the start's configuration, before the
// brain: there too a damaged one ends the start with its path and its fault.
TEST(DamagedFilesProgram, AModelConfigurationEndsTheStartWithItsPathAndFault) {
  const fs::path source = kFixtures + "/gemma_tiny";
  const std::string original = file_bytes((source / "config.json").string());
  nlohmann::json config = nlohmann::json::parse(original);
  const auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json copy = config;
    edit(copy);
    return copy.dump();
  };
  const std::string trailing_comma = R"({"text_config": {"hidden_size": 128},})";
  // The configuration of a full model, as far as the brain's check reads it before any
  // weights, with one member then damaged.
  const auto full_shape = [&](const std::function<void(nlohmann::json&)>& damage) {
    return edited([&](nlohmann::json& c) {
      nlohmann::json& t = c["text_config"];
      t.update({{"attention_bias", false}, {"attention_k_eq_v", true}, {"enable_moe_block", false},
                {"global_head_dim", 512}, {"head_dim", 256}, {"hidden_activation", "gelu_pytorch_tanh"},
                {"hidden_size", 3840}, {"hidden_size_per_layer_input", 0}, {"intermediate_size", 15360},
                {"max_position_embeddings", 262144}, {"num_attention_heads", 16},
                {"num_global_key_value_heads", 1}, {"num_hidden_layers", 48}, {"num_key_value_heads", 8},
                {"rms_norm_eps", 1e-6}, {"sliding_window", 1024}});
      damage(t);
    });
  };
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string text;  // the start's error; <file> stands for the config.json path
    bool drafter = false;  // a full model's drafter folder is given
  };
  const auto write = [](std::string bytes) {
    return [bytes](const fs::path& path) { std::ofstream(path, std::ios::binary) << bytes; };
  };
  const Row rows[] = {
      {"cut in half", write(original.substr(0, original.size() / 2)),
       "Gemma metadata is not valid JSON: <file>: it ends before its JSON does"},
      {"empty", write(""), "Gemma metadata is not valid JSON: <file>: it is empty"},
      {"missing", [](const fs::path&) {}, "Gemma metadata cannot be read: <file>: there is no such file"},
      {"a folder in its place", [](const fs::path& path) { fs::create_directory(path); },
       "Gemma metadata cannot be read: <file>: it is a folder"},
      {"a trailing comma", write(trailing_comma),
       "Gemma metadata is not valid JSON: <file>: it breaks off at byte " + std::to_string(trailing_comma.size())},
      {"no text configuration", write(edited([](nlohmann::json& c) { c.erase("text_config"); })),
       "Gemma metadata has the wrong layout: <file>: it has no \"text_config\""},
      {"the text configuration a list", write(edited([](nlohmann::json& c) { c["text_config"] = {1, 2}; })),
       "Gemma metadata has the wrong layout: <file>: \"text_config\" is not an object"},
      {"no hidden size", write(edited([](nlohmann::json& c) { c["text_config"].erase("hidden_size"); })),
       "Gemma metadata has the wrong layout: <file>: \"text_config\" has no \"hidden_size\""},
      {"the hidden size a text", write(edited([](nlohmann::json& c) { c["text_config"]["hidden_size"] = "3840"; })),
       "Gemma metadata has the wrong layout: <file>: \"text_config.hidden_size\" is not a number"},
      // The brain's own check of a full model's configuration, with a drafter beside it.
      {"the hidden size negative", write(full_shape([](nlohmann::json& t) { t["hidden_size"] = -3840; })),
       "context install: Unsupported Gemma configuration: hidden_size: <file>: it is -3840, not 3840", true},
      {"the layer count a text", write(full_shape([](nlohmann::json& t) { t["num_hidden_layers"] = "48"; })),
       "context install: Unsupported Gemma configuration: num_hidden_layers: <file>: it is \"48\", not 48", true},
      {"the layer count negative", write(full_shape([](nlohmann::json& t) { t["num_hidden_layers"] = -48; })),
       "context install: Unsupported Gemma configuration: num_hidden_layers: <file>: it is -48, not 48", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
    prefix.put_resources();
    std::vector<std::string> paths = program_paths(prefix, prefix.dir.path() / "brain");
    const fs::path model = prefix.dir.path() / "model";
    fs::create_directories(model);
    for (const auto& entry : fs::directory_iterator(source)) {
      if (entry.path().filename() != "config.json") fs::create_symlink(entry.path(), model / entry.path().filename());
    }
    const fs::path damaged = model / "config.json";
    row.damage(damaged);
    paths[3] = model.string();
    if (row.drafter) {
      paths[4] = (prefix.dir.path() / "drafter").string();
      fs::create_directories(paths[4]);
    }
    const Outcome outcome = prefix.run(paths, std::chrono::seconds(120));
    std::string text = row.text;
    text.replace(text.find("<file>"), 6, damaged.string());
    EXPECT_EQ(outcome.code, 1) << outcome.log;
    EXPECT_NE(outcome.log.find("Native preview: " + text + "\n"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("Native preview: serving"), std::string::npos) << outcome.log;
  }
}

// A 4 x 4 PNG, as the jar page posts a picture.
std::string small_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x02, 0x00, 0x00, 0x00, 0x26, 0x93, 0x09, 0x29, 0x00, 0x00, 0x00,
      0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38, 0xa1, 0xa1, 0x01, 0x47, 0x0c, 0xc4, 0x71, 0x00, 0xd1,
      0x43, 0x11, 0x81, 0x48, 0xd2, 0xc1, 0xeb, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60,
      0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The picture of `id` in an "images" message the page was sent, once it is done with.
std::optional<nlohmann::json> settled_picture(const std::string& frame, const std::string& id) {
  const auto message = nlohmann::json::parse(frame, nullptr, false);
  if (!message.is_object() || message.value("type", "") != "images" || !message["images"].is_array()) return {};
  for (const auto& picture : message["images"]) {
    if (picture.is_object() && picture.value("id", "") == id && picture.value("status", "") == "failed") return picture;
  }
  return {};
}

// The error of a picture posted as the jar page posts it to the program started over `paths`,
// once the program has looked at it; the program is left running. Empty when no error came.
struct PictureFailure {
  std::string id;
  std::string error;
};

PictureFailure failed_picture(ProgramPrefix& prefix, const std::vector<std::string>& paths) {
  PictureFailure failure;
  prefix.start(paths);
  if (!prefix.wait_for_log("Native preview: serving ")) {
    ADD_FAILURE() << file_bytes(prefix.log().string());
    return failure;
  }
  const std::string url = file_bytes(prefix.voice_url_file().string());
  quorin::testing::Client page(prefix.port);
  std::vector<std::string> seen;
  if (!quorin::testing::open_page(page, prefix.port, url.substr(url.find("/ws/")), seen)) {
    ADD_FAILURE() << "the page socket did not open";
    return failure;
  }
  const std::string host = "127.0.0.1:" + std::to_string(prefix.port);
  const std::string png = small_png();
  quorin::testing::Client upload(prefix.port);
  upload.send("POST /api/images HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
              "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(png.size()) +
              "\r\nConnection: close\r\n\r\n" + png);
  std::string answer;
  upload.read_to_close(answer, std::chrono::seconds(10));
  if (answer.find(" 201 ") == std::string::npos) {
    ADD_FAILURE() << answer;
    return failure;
  }
  failure.id = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4)).at("id");

  // The model loads for a first reply; the picture is looked at once the jar is idle, the
  // reply heard to its end (the tiny model's random weights now and then give an unusable
  // reply, which has nothing to hear).
  page.send(quorin::testing::client_frame(1, R"({"type":"context","text":"A quiet room."})"));
  page.send(quorin::testing::client_frame(1, R"({"type":"text_message","text":"hello there"})"));
  std::optional<nlohmann::json> picture;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!picture && std::chrono::steady_clock::now() < until) {
    const auto frame = page.read_frame(std::chrono::milliseconds(200));
    if (!frame || frame->opcode != 1) continue;
    picture = settled_picture(frame->payload, failure.id);
    const auto message = nlohmann::json::parse(frame->payload, nullptr, false);
    if (message.is_object() && message.value("type", "") == "assistant_complete") {
      page.send(quorin::testing::client_frame(
          1, nlohmann::json{{"type", "playback_finished"}, {"requestId", message.value("requestId", "")}}.dump()));
    }
  }
  if (!picture) {
    ADD_FAILURE() << "the picture never failed: " << file_bytes(prefix.log().string());
    return failure;
  }
  failure.error = picture->value("error", "");
  return failure;
}

// A run of the program over the fixture models in `brain` with the projector beside the
// weights made by `make`: the error its picture got, and whether the log named the failure
// with `whole`, which says it for the projector's path. The program is stopped after.
struct ProjectorRun {
  std::string error;
  std::string whole;
  bool logged = false;
};

ProjectorRun run_with_projector(const fs::path& brain, const std::function<void(const fs::path&)>& make,
                                const std::function<std::string(const fs::path&)>& whole) {
  ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
  prefix.put_resources();
  const fs::path folder = prefix.dir.path() / brain;
  const std::vector<std::string> paths = program_paths(prefix, folder);
  const fs::path projector = folder / "mmproj-tiny.gguf";
  make(projector);
  const PictureFailure failure = failed_picture(prefix, paths);
  ProjectorRun run{failure.error, whole(projector)};
  run.logged = prefix.wait_for_log(
      "Native preview: picture " + failure.id + " could not be inspected: " + run.whole + "\n", std::chrono::seconds(10));
  if (!run.logged) ADD_FAILURE() << file_bytes(prefix.log().string());
  prefix.terminate();
  EXPECT_EQ(prefix.finish(std::chrono::seconds(20)).code, 0);
  return run;
}

// A vision projector that cannot load fails the picture with a reason the page still
// shows within the picture's 180 bytes, however long the model folder's path; the log
// holds the whole line, path and all.
TEST(DamagedFilesProgram, AProjectorThatCannotLoadLeavesItsReasonOnThePicture) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Row rows[] = {
      {"cut in half",
       [](const fs::path& path) {
         fs::copy_file(kFixtures + "/llama-gemma/mmproj-tiny.gguf", path);
         fs::resize_file(path, fs::file_size(path) / 2);
       },
       "load_tensors: failed to seek for tensor v.pre_ln.weight"},
      {"a language model in its place",
       [](const fs::path& path) { fs::copy_file(kFixtures + "/llama-gemma/tiny.gguf", path); },
       "it is a \"llama\" model, not a vision projector"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A model folder as deep as a user's may be: its path alone fills most of the 180 bytes.
    const ProjectorRun run =
        run_with_projector(fs::path("models-" + std::string(100, 'm')) / "brain", row.make, [&](const fs::path& at) {
          return "Gemma vision projector failed to load: " + at.string() + ": " + row.reason;
        });
    ASSERT_GT(run.whole.size(), 180u);
    EXPECT_LE(run.error.size(), 180u) << run.error;
    EXPECT_EQ(run.error.rfind("Gemma vision projector failed to load: ", 0), 0u) << run.error;
    EXPECT_TRUE(run.error.ends_with(row.reason)) << run.error;
  }
}

// A folder or a FIFO by a projector's name beside the weights is no projector: the picture
// says where one was looked for and what stands there.
TEST(DamagedFilesProgram, AProjectorThatIsNoFileIsNamedOnThePicture) {
  const std::pair<const char*, std::function<void(const fs::path&)>> rows[] = {
      {"it is a folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"it is not a regular file", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const auto& [reason, make] : rows) {
    SCOPED_TRACE(reason);
    const ProjectorRun run = run_with_projector("brain", make, [&](const fs::path& at) {
      return "Gemma vision projector (mmproj-*.gguf) not found beside the model: " + at.string() + ": " + reason;
    });
    ASSERT_LE(run.whole.size(), 180u);
    EXPECT_EQ(run.error, run.whole);
  }
}

// A models folder in the bundle, as an install lays it out, over the fixture models: each
// model file a link of its own, so that a case can put something else in one file's place,
// and beside it the bundle's jar pages and token file. The program started without
// arguments takes it.
fs::path bundle_models(const ProgramPrefix& prefix) {
  const fs::path bundle = prefix.bundle();
  fs::create_directories(bundle / "web" / "face");
  std::ofstream(bundle / "web" / "face" / "index.html") << "<!doctype html>";
  const fs::path models = bundle / "models-e4b-gguf";
  const auto links = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) fs::create_symlink(entry.path(), to / entry.path().filename());
  };
  links(QUORIN_ASR_FIXTURE, models / "asr");
  links(kFixtures + "/pocket_engine/models", models / "pocket" / "models");
  // The speech engine writes its voice caches beside the voices.
  fs::copy(kFixtures + "/pocket_engine/voices", models / "pocket" / "voices", fs::copy_options::recursive);
  fs::create_symlink(kFixtures + "/voice/smart_turn.onnx", models / "smart-turn.onnx");
  const fs::path gemma = models / "gemma-e4b-gguf";
  fs::create_directories(gemma);
  fs::create_symlink(kFixtures + "/llama-gemma/tiny.gguf", gemma / "gemma-e4b.gguf");
  fs::create_symlink(kFixtures + "/llama-gemma/mmproj-tiny.gguf", gemma / "mmproj-gemma-e4b.gguf");
  fs::create_symlink(kFixtures + "/llama-gemma/tokenizer.json", gemma / "tokenizer.json");
  const std::string spec = quorin::testing::fixture_token_spec(gemma / "tokenizer.json");
  std::ofstream(gemma / "spec.json") << spec;
  std::ofstream(bundle / "spec.json") << spec;
  return models;
}

// Whether the program holds `path` open, looked for until `limit`.
bool holds_open(pid_t pid, const fs::path& path, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  while (std::chrono::steady_clock::now() < until) {
    std::error_code error;
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
      std::error_code unread;
      if (fs::read_symlink(it->path(), unread) == path) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The start waits for a token file that is a pipe as long as its writer takes, and a stop
// ends that wait at once: whether no writer ever comes (a FIFO left in the models folder) or
// one comes and sends nothing. A pipe whose writer sends the lists is read as given.
TEST(DamagedFilesProgram, AStopEndsAStartThatWaitsOnItsTokenFile) {
  enum class Writer { none, silent, fills };
  struct Row {
    const char* name;
    Writer writer;
    int signal;
  };
  const Row rows[] = {
      {"a FIFO that no one writes", Writer::none, SIGTERM},
      {"a pipe whose writer sends nothing", Writer::silent, SIGINT},
      {"a pipe whose writer sends the lists", Writer::fills, SIGTERM},
  };
  ::signal(SIGPIPE, SIG_IGN);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
    prefix.put_resources();
    const fs::path spec = bundle_models(prefix) / "gemma-e4b-gguf" / "spec.json";
    const std::string lists = file_bytes(spec.string());
    fs::remove(spec);
    ASSERT_EQ(::mkfifo(spec.c_str(), 0600), 0);
    prefix.start({});
    int pipe = -1;
    if (row.writer == Writer::none) {
      // Nobody opens it for writing: the start is at the token file once it holds it.
      EXPECT_TRUE(holds_open(prefix.pid(), spec, std::chrono::seconds(20))) << file_bytes(prefix.log().string());
    } else {
      // It opens for writing once the start has it open to read.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (pipe < 0 && std::chrono::steady_clock::now() < until && prefix.running()) {
        pipe = ::open(spec.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_GE(pipe, 0) << file_bytes(prefix.log().string());
    }
    if (row.writer == Writer::fills) {
      quorin::testing::fill_pipe_and_close(pipe, lists);
      pipe = -1;
      EXPECT_TRUE(prefix.wait_for_log("Native preview: serving ")) << file_bytes(prefix.log().string());
    }
    const auto asked = std::chrono::steady_clock::now();
    ::kill(prefix.pid(), row.signal);
    const Outcome outcome = prefix.finish(std::chrono::seconds(15));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    if (pipe >= 0) ::close(pipe);
    EXPECT_EQ(outcome.code, 0) << outcome.log;
    EXPECT_LT(seconds, 5.0) << outcome.log;
    const bool served = row.writer == Writer::fills;
    EXPECT_EQ(outcome.log.find("Native preview: stopped during start-up\n") != std::string::npos, !served)
        << outcome.log;
    EXPECT_EQ(outcome.log.find("Native preview: serving ") != std::string::npos, served) << outcome.log;
    std::printf("%s: ended %.2f s after the signal\n", row.name, seconds);
  }
}

// A folder or a FIFO where the start wants a model file ends the start at once, never waited
// on, with the file's path and what stands there.
TEST(DamagedFilesProgram, AFileThatIsNoFileEndsTheStartWithItsPathAndReason) {
  enum class Holder { folder, fifo };
  struct Row {
    const char* name;
    std::string file;  // in the models folder
    Holder holder;
    std::string text;  // the start's error; <file> stands for the file's path
  };
  const Row rows[] = {
      {"the weights a folder", "gemma-e4b-gguf/gemma-e4b.gguf", Holder::folder,
       "context install: Gemma model directory needs exactly one target GGUF (neither mmproj-* nor mtp-*): <file>: "
       "it is a folder and holds no target GGUF"},
      {"the weights a FIFO", "gemma-e4b-gguf/gemma-e4b.gguf", Holder::fifo,
       "context install: Gemma model directory not found: <file>: it is not a regular file"},
      {"the tokenizer a folder", "gemma-e4b-gguf/tokenizer.json", Holder::folder,
       "context install: Gemma tokenizer.json not found beside the GGUF; set QUORIN_GEMMA_TOKENIZER: <file>: "
       "it is a folder"},
      {"the tokenizer a FIFO", "gemma-e4b-gguf/tokenizer.json", Holder::fifo,
       "context install: Gemma tokenizer.json not found beside the GGUF; set QUORIN_GEMMA_TOKENIZER: <file>: "
       "it is not a regular file"},
      {"the recognizer's vocabulary a FIFO", "asr/vocab.json", Holder::fifo,
       "missing tokenizer asset: <file>: it is not a regular file"},
      {"the recognizer's weights a FIFO", "asr/model.safetensors", Holder::fifo,
       "[load_safetensors] Failed to open file <file>: it is not a regular file"},
      {"a speech model a FIFO", "pocket/models/mimi_decoder_delta_convtr_int8.onnx", Holder::fifo,
       "Load model from <file> failed: it is not a regular file"},
      {"a voice a FIFO", "pocket/voices/quorin-d-neutral.wav", Holder::fifo,
       "Failed to load audio: <file>: it is not a regular file"},
      {"the scripted clips' list a FIFO", "pocket/voices/quorin/scripted.json", Holder::fifo,
       "Cannot read scripted speech asset: <file>: it is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramPrefix prefix(QUORIN_FIXTURE_PROGRAM);
    prefix.put_resources();
    const fs::path file = bundle_models(prefix) / row.file;
    fs::create_directories(file.parent_path());
    fs::remove(file);
    if (row.holder == Holder::folder) {
      fs::create_directory(file);
    } else {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    const Outcome outcome = prefix.run({}, std::chrono::seconds(30));
    std::string text = row.text;
    text.replace(text.find("<file>"), 6, file.string());
    EXPECT_EQ(outcome.code, 1) << outcome.log;
    EXPECT_NE(outcome.log.find("Native preview: " + text + "\n"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("Native preview: serving"), std::string::npos) << outcome.log;
  }
}

}  // namespace
}  // namespace quorin::app
