/*
 * Turns a configuration record into a ready Engine::Impl: loaded sessions, state runners, tables
 * and the flow schedule. The factory fills the record, thread_counts shares out the CPUs,
 * choose_models picks model files by the names present in the models folder, and the constructor
 * puts these together. Order matters there: threads are counted before the session options that
 * use them, and a session is loaded before the runner built over it. A bad tokenizer, steering
 * table or bos table is thrown as an error that names its file, so a constructor that returns has
 * passed those checks.
 */
#include "tts/engine_impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "platform/cpu_count.h"
#include "platform/file_fault.h"
#include "tts/noise.h"
#include "tts/npy.h"
#include "tts/pocket_runtime.h"

namespace quorin::pocket {
namespace {

using platform::ort::SessionOptions;

// Something stands at the path: which model is taken is decided by names alone, and a FIFO or
// a folder so named is refused by the session's load, with its path, never opened to look.
bool file_exists(const std::string& path) {
  // The overload with an error code does not throw: a path that cannot be looked up counts as
  // absent, and the choice moves on to the next name.
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// Writes the bytes as they are, with no format string, so a percent sign in a path is printed and
// not interpreted.
void write_err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Does nothing without a profile folder. Otherwise the label goes into the file prefix, which
// keeps the models' profiles apart. It has to run before the session is created, because the
// runtime reads these options at creation.
void apply_profiling(const Engine::Options& options, const SessionOptions& session_options, const std::string& label) {
  if (options.profile_folder.empty()) return;
  make_directories(options.profile_folder);
  const std::string prefix = options.profile_folder + "/" + label;
  pocket_api().check(pocket_api()->EnableProfiling(session_options.get(), prefix.c_str()));
}

// Shared by every session except the encoder's, which the constructor sets up by hand because its
// memory settings differ.
SessionOptions make_session_options(const Engine::Options& options, std::int32_t intra, const std::string& label) {
  const auto& api = pocket_api();
  platform::ort::SessionConfig config;
  config.intra_op_threads = intra;
  // Speech is made while the brain decodes the reply: spinning waiters beside its
  // threads would take the CPUs they need.
  config.allow_spinning = platform::room_to_spin(static_cast<unsigned>(intra), platform::usable_cpus());
  config.inter_op_threads = 1;
  config.optimization = ORT_ENABLE_ALL;
  SessionOptions out = api.session_options(config);
  // Level 3 is ONNX Runtime's error level, so its information and warning messages are left out
  // for these sessions.
  api.check(api->SetSessionLogSeverityLevel(out.get(), 3));
  apply_profiling(options, out, label);
  return out;
}

// The numbers are ONNX tensor element types. One without a name here still prints usefully: a
// double, type 11, comes out as "type(11)".
std::string type_name(std::int32_t type) {
  switch (type) {
    case 1:
      return "float32";
    case 2:
      return "uint8";
    case 3:
      return "int8";
    case 6:
      return "int32";
    case 7:
      return "int64";
    case 9:
      return "bool";
    case 10:
      return "float16";
    default:
      return "type(" + std::to_string(type) + ")";
  }
}

// The processor's status names the file only when it cannot open it; for one it
// cannot parse it quotes a line of its own source.
void load_tokenizer(sentencepiece::SentencePieceProcessor& tokenizer, const std::string& path) {
  // A folder opens as a stream and fails on its first read in words without the path.
  if (std::string fault = platform::file_fault(path); !fault.empty()) {
    throw std::runtime_error("Failed to load tokenizer: " + path + ": " + fault);
  }
  // The status is tested instead of caught. If its text already holds the path it is passed on
  // unchanged; otherwise the path is put in front, so the error names the file in both cases.
  const auto status = tokenizer.Load(path);
  if (status.ok()) return;
  std::string what = status.ToString();
  if (what.find(path) != std::string::npos) throw std::runtime_error("Failed to load tokenizer: " + what);
  if (what.find("ParseFromArray") != std::string::npos) what = "it is not a sentencepiece model";
  throw std::runtime_error("Failed to load tokenizer: " + path + ": " + what);
}

// Dimensions as NumPy writes a shape: "(1, 3, 1024)".
std::string shape_text(const std::vector<std::int64_t>& dims) {
  std::string text = "(";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // The longest 64-bit value, the most negative one, takes 20 characters, so 24 bytes suffice
    // and the conversion cannot fail.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, dims[i]).ptr;
    text += i ? ", " : "";
    text.append(digits, end);
  }
  return text + ")";
}

// What keeps the steering table from use: absent, not 6 rows of 1024, or a value
// that is not finite; empty when it is fit.
std::string soura_fault(bool read, const TensorBuffer& table) {
  // The checks run from cheapest to dearest and stop at the first fault. Values are looked at only
  // once the shape is known to be (6, 1024).
  if (!read) return "there is no such file";
  for (const std::int64_t dim : table.dims) {
    if (dim < 0) return "its shape " + shape_text(table.dims) + " has a negative dimension";
  }
  if (table.dims != std::vector<std::int64_t>{6, 1024}) return "it is " + shape_text(table.dims) + ", not (6, 1024)";
  // The message gives the first bad value's position in the flat table, counted from 0.
  for (std::size_t i = 0; i < table.values.size(); ++i) {
    const float v = table.values[i];
    if (!std::isfinite(v)) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
      return "value " + std::string(digits, end) + (std::isnan(v) ? " is NaN" : " is infinite");
    }
  }
  return {};
}

// Puts the suffix before the extension: "m/flow_lm_main_int8.onnx" becomes
// "m/flow_lm_main_int8_soura.onnx". A path without that extension gets the suffix at its end.
std::string with_soura(const std::string& path) {
  const std::string ext = ".onnx";
  if (path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) {
    return path.substr(0, path.size() - ext.size()) + "_soura" + ext;
  }
  return path + "_soura";
}

}  // namespace

// Fields not set here keep the record's defaults, among them int8 precision, one flow step, a
// first decode of 1 frame and later ones of 15.
Engine::Options Engine::Options::factory(const Settings& settings) {
  Options o;
  o.temperature = 0.6f;
  o.ar_threads = 3;
  o.decoder_threads = 4;
  o.full_threads = 2;
  o.gate_min_windows = 10;
  o.commas_as_spaces = false;
  o.quick_start = true;
  o.trim_silence = true;
  o.models_folder = settings.models_folder;
  o.voices_folder = settings.voices_folder;
  // Derived from the folder because the record's default points into "models" and would not follow
  // a different models folder.
  o.tokenizer_path = settings.models_folder + "/tokenizer.model";
  o.soura = settings.soura;
  return o;
}

// Every count, asked or derived, stays within the CPUs: a session's threads outnumbering
// them wait for each other.
ThreadCounts thread_counts(const Engine::Options& o, unsigned cpus) {
  // An unknown count of 0 is treated like one CPU. The cap of 4096 keeps the cast in range, and a
  // result of at least 1 keeps the clamp's bounds in order.
  const std::int32_t h = cpus < 2 ? 1 : static_cast<std::int32_t>(std::min(cpus, 4096u));
  const auto within = [h](std::int32_t n) { return std::clamp(n, 1, h); };
  ThreadCounts t{};
  // Zero means derive the budget: half the CPUs above five, else 2. With 8 CPUs and no counts
  // asked for, the budget is 4, the decoder gets 2, the flow models the other 2, and full is 4.
  // With the factory's counts of 3, 4 and 2 the budget no longer affects the split, and on 2 CPUs
  // all three are cut to 2.
  t.budget = within(o.threads != 0 ? o.threads : (h > 5 ? h / 2 : 2));
  t.decoder = within(o.decoder_threads > 0 ? o.decoder_threads : (t.budget > 3 ? t.budget / 2 : 1));
  t.ar = within(o.ar_threads > 0 ? o.ar_threads : (t.budget - t.decoder > 1 ? t.budget - t.decoder : 1));
  t.full = within(o.full_threads > 0 ? o.full_threads : t.budget);
  return t;
}

// Tries names from the most specialised to the plain one and takes the first that exists. The
// plain name is not tested, so if that is missing too, loading the session is what fails.
ModelChoice choose_models(const Engine::Options& o) {
  // Only the exact word "int8" adds the suffix; any other precision selects the unsuffixed files.
  const std::string sfx = o.precision == "int8" ? "_int8" : "";
  const auto path = [&](const std::string& name) { return o.models_folder + "/" + name + sfx + ".onnx"; };
  ModelChoice c;
  std::string flow = "flow_lm_main";
  if (o.delta_models) {
    std::string taken;
    if (o.delta_attention) {
      // A fused model gives the finished latent from a single run and never walks the flow
      // schedule, so it is considered only when one flow step is asked for. An attention variant
      // without fusion still ranks above a fused one without attention.
      if (o.fused_flow && o.flow_steps == 1 && file_exists(path("flow_lm_main_delta_attn_flow"))) {
        taken = "flow_lm_main_delta_attn_flow";
      } else if (file_exists(path("flow_lm_main_delta_attn"))) {
        taken = "flow_lm_main_delta_attn";
      }
    }
    if (taken.empty() && o.fused_flow && o.flow_steps == 1 && file_exists(path("flow_lm_main_delta_flow"))) {
      taken = "flow_lm_main_delta_flow";
    }
    if (taken.empty() && file_exists(path("flow_lm_main_delta"))) taken = "flow_lm_main_delta";
    if (!taken.empty()) {
      flow = taken;
      c.flow_delta = true;
      // Read off the chosen name's last five characters: "flow_lm_main_delta_flow" is fused,
      // "flow_lm_main_delta_attn" is not. A new fused variant must keep that ending, since
      // next_latent relies on this flag for the model's inputs and outputs.
      c.flow_fused = taken.size() > 5 && taken.compare(taken.size() - 5, 5, "_flow") == 0;
    }
  }
  c.flow_main_path = path(flow);
  c.flow_main_label = flow + sfx;

  std::string decoder = "mimi_decoder";
  if (o.delta_models) {
    std::string taken;
    if (o.fused_convtranspose) {
      if (file_exists(path("mimi_decoder_delta_convtr"))) {
        taken = "mimi_decoder_delta_convtr";
      } else if (o.verbose) {
        write_err("  Fused ConvTranspose decoder not found, falling back: " + path("mimi_decoder_delta_convtr") + "\n");
      }
    }
    if (taken.empty() && o.delta_attention && file_exists(path("mimi_decoder_delta_attn"))) {
      taken = "mimi_decoder_delta_attn";
    }
    if (taken.empty() && file_exists(path("mimi_decoder_delta"))) taken = "mimi_decoder_delta";
    if (!taken.empty()) {
      decoder = taken;
      c.decoder_delta = true;
    }
  }
  c.decoder_path = path(decoder);
  c.decoder_label = decoder + sfx;
  return c;
}

void print_model_info(const Session& s) {
  std::string out = "\n  Model: " + s.label + "\n    Inputs (" + std::to_string(s.input_names.size()) + "):\n";
  for (std::size_t i = 0; i < s.input_names.size(); ++i) {
    out += "      [" + std::to_string(i) + "] " + s.input_names[i] + " : " + type_name(s.input_types[i]) + " [";
    for (std::size_t d = 0; d < s.input_shapes[i].size(); ++d) {
      if (d) out += ", ";
      // The runtime gives a dimension of no fixed size as a negative number, so a shape of 1, -1,
      // 32 prints as [1, ?, 32].
      out += s.input_shapes[i][d] < 0 ? "?" : std::to_string(s.input_shapes[i][d]);
    }
    out += "]\n";
  }
  out += "    Outputs (" + std::to_string(s.output_names.size()) + "):\n";
  for (std::size_t i = 0; i < s.output_names.size(); ++i) {
    out += "      [" + std::to_string(i) + "] " + s.output_names[i] + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Loads what the options ask for and may return early: encoder_only and decoder_only leave the
// other sessions and runners null and the flow schedule empty. If both are set, encoder_only wins.
Engine::Impl::Impl(const Options& o) : options(o) {
  // Counts below one would make the decoding loop take no latents forever.
  if (options.first_decode_frames < 1 || options.decode_frames < 1) {
    throw std::invalid_argument("Invalid Pocket decode frame counts");
  }
  seed_noise(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()));
  load_tokenizer(tokenizer, options.tokenizer_path);
  // Must come before the session options below, which take their thread counts from it.
  threads = thread_counts(options, platform::usable_cpus());
  const auto& api = pocket_api();

  SessionOptions text_options = make_session_options(options, threads.full, "text_conditioner");
  // The flow model and its head share one thread count without competing for it, because a frame
  // step runs them one after the other.
  SessionOptions flow_options = make_session_options(options, threads.ar, "flow_lm_main");
  // Custom operators have to be on the options before the session is created; a graph that uses an
  // operator the runtime does not know fails to load.
  register_pocket_ops(flow_options);
  SessionOptions head_options = make_session_options(options, threads.ar, "flow_lm_flow");
  platform::ort::SessionConfig encoder_config;
  encoder_config.intra_op_threads = threads.full;
  encoder_config.allow_spinning = platform::room_to_spin(static_cast<unsigned>(threads.full), platform::usable_cpus());
  encoder_config.optimization = ORT_ENABLE_ALL;
  SessionOptions encoder_options = api.session_options(encoder_config);
  api.check(api->SetSessionLogSeverityLevel(encoder_options.get(), 3));
  // With the arena off, the runtime does not keep the encoder's working memory for reuse after a
  // run. The memory pattern, which plans allocations ahead for repeated input shapes, is turned
  // off along with it.
  api.check(api->DisableMemPattern(encoder_options.get()));
  api.check(api->DisableCpuMemArena(encoder_options.get()));
  apply_profiling(options, encoder_options, "mimi_encoder");
  SessionOptions decoder_options = make_session_options(options, threads.decoder, "mimi_decoder");
  register_pocket_ops(decoder_options);

  // Printed before any model is loaded, so the runtime version and thread split are seen even when
  // a load below throws.
  if (options.verbose) {
    std::string info = "\n========== ONNX RUNTIME INFO ==========\n  ORT Version: ";
    info += OrtGetApiBase()->GetVersionString();
    info += "\n  Thread budget: " + std::to_string(threads.budget) + " (AR: " + std::to_string(threads.ar) +
            ", decoder: " + std::to_string(threads.decoder) + ", full: " + std::to_string(threads.full) + ")\n";
    char** providers = nullptr;
    int count = 0;
    api.check(api->GetAvailableProviders(&providers, &count));
    info += "  Execution Providers: ";
    for (int i = 0; i < count; ++i) info += (i ? ", " : "") + std::string(providers[i]);
    // The list belongs to the runtime and is released only after its names have been copied into
    // the text.
    api->ReleaseAvailableProviders(providers, count);
    info += "\n================================\n";
    std::fwrite(info.data(), 1, info.size(), stdout);
  }
  pocket_env();
  choice = choose_models(options);

  // A missing file is no error: the engine goes on without this table. A file that is there must
  // have the expected shape, and zero rows are allowed.
  const auto read_bos = [&] {
    const std::string path = options.models_folder + "/bos_before_voice.npy";
    if (!read_npy(path, bos)) return;
    // A negative row count would reach the voice embedding's join as a huge block.
    if (bos.dims.size() != 3 || bos.dims[0] != 1 || bos.dims[1] < 0 || bos.dims[2] != 1024) {
      throw std::runtime_error("Unexpected bos_before_voice.npy shape: " + path + ": it is " + shape_text(bos.dims) +
                               ", not (1, rows, 1024)");
    }
    if (options.verbose) write_err("  Loaded bos_before_voice.npy\n");
  };

  if (options.encoder_only) {
    encoder = std::make_unique<Session>(options.models_folder + "/mimi_encoder.onnx", encoder_options, "mimi_encoder");
    read_bos();
    return;
  }
  if (options.decoder_only) {
    decoder = std::make_unique<Session>(choice.decoder_path, decoder_options, choice.decoder_label);
    decoder_runner = std::make_unique<StateRunner>(*decoder, choice.decoder_delta, false);
    return;
  }
  if (!options.skip_encoder) {
    encoder = std::make_unique<Session>(options.models_folder + "/mimi_encoder.onnx", encoder_options, "mimi_encoder");
  }
  text_conditioner =
      std::make_unique<Session>(options.models_folder + "/text_conditioner.onnx", text_options, "text_conditioner");
  std::string flow_path = choice.flow_main_path;
  if (options.soura) {
    // The variant was picked by the unsteered file's name; the suffix is added afterwards, so the
    // steered model is the counterpart of that choice. The session's label keeps the unsteered
    // name.
    flow_path = with_soura(flow_path);
    const std::string path = options.models_folder + "/soura_vectors.npy";
    const bool read = read_npy(path, soura_vectors);
    if (std::string fault = soura_fault(read, soura_vectors); !fault.empty()) {
      throw std::runtime_error("Missing or invalid Soura vectors: " + path + ": " + fault);
    }
  }
  flow_main = std::make_unique<Session>(flow_path, flow_options, choice.flow_main_label);
  flow_fused = choice.flow_fused;
  const std::string sfx = options.precision == "int8" ? "_int8" : "";
  const std::string head_path = options.models_folder + "/flow_lm_flow" + sfx + ".onnx";
  // The head may be missing only beside a fused flow model. Without fusion it is always loaded, so
  // its absence shows up here and not at the first frame.
  if (!(flow_fused && !file_exists(head_path))) {
    flow_head = std::make_unique<Session>(head_path, head_options, "flow_lm_flow" + sfx);
  }
  decoder = std::make_unique<Session>(choice.decoder_path, decoder_options, choice.decoder_label);
  // The runners are declared after the sessions in the class, so they are destroyed before the
  // sessions they were built over.
  flow_runner = std::make_unique<StateRunner>(*flow_main, choice.flow_delta, false);
  if (options.soura) {
    const std::int64_t dims[3] = {1, 1, 1024};
    OrtValue* value = nullptr;
    // This tensor wraps the steering array without copying it, 1024 floats in 4096 bytes. Values
    // written into the array later are therefore what the model reads, and the array must stay
    // where it is; the class cannot be copied, and it declares the array before the runner, so the
    // array outlives it.
    api.check(api->CreateTensorWithDataAsOrtValue(flow_runner->memory_info(), steering.data(), steering.size() * 4,
                                                  dims, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
    flow_runner->set_steering(platform::ort::Value(value, api->ReleaseValue));
  }
  // A plain decoder's caches keep two banks: the step writes the other bank directly,
  // where one bank would need the runtime's output copied in after every run.
  decoder_runner = std::make_unique<StateRunner>(*decoder, choice.decoder_delta, false);
  read_bos();
  // Zero or a negative count runs as one step. Four steps give a flow_step of 0.25 and the pairs
  // (0, 0.25), (0.25, 0.5), (0.5, 0.75) and (0.75, 1), which next_latent walks in this order,
  // adding velocity times flow_step each time.
  const std::int32_t steps = std::max(options.flow_steps, 1);
  flow_step = 1.0f / static_cast<float>(steps);
  for (std::int32_t i = 0; i < steps; ++i) {
    const float s = static_cast<float>(i) / static_cast<float>(steps);
    flow_schedule.emplace_back(s, flow_step + s);
  }
  voices.max_load_factor(1.0f);
  if (options.verbose) {
    write_err("\n========== MODEL INFO ==========\n");
    print_model_info(*flow_main);
    print_model_info(*decoder);
    write_err("================================\n");
  }
}

}  // namespace quorin::pocket
