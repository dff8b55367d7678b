#include "conversation/host/conversation.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>

#include "conversation/host/session_values.h"
#include "memory/memory_files.h"
#include "platform/state_file.h"
#include "text/json_values.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kSummoningFile = "summoning.json";
constexpr const char* kPersonalityFile = "personality.json";
constexpr const char* kLifeFile = "life.json";
constexpr const char* kImagesFile = "images.json";
constexpr std::uint64_t kDefaultSummoningLimit = 5;
constexpr std::size_t kPictureHeadBytes = 16;  // enough to tell the accepted picture types apart
constexpr std::string_view kRemovalExtension = ".removed";  // a picture's file set aside for its removal
constexpr std::string_view kTextTurnPrefix = "native:text:";

double thread_local_uniform() {
  static thread_local std::mt19937_64 engine = seeded_engine();
  return uniform_draw(engine, 0, 1);
}

double steady_now_ms() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(now).count();
}

void fill_services(ConversationServices& s) {
  if (!s.wall_clock) s.wall_clock = wall_clock_ms;
  if (!s.steady_clock) s.steady_clock = steady_now_ms;
  if (!s.make_id) s.make_id = new_summoning_id;
  if (!s.local_time) s.local_time = [] { return local_time_line(); };
  if (!s.memory_random) s.memory_random = thread_local_uniform;
  if (!s.log) s.log = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  if (!s.pause) s.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
}

std::mt19937_64 draw_engine(const std::optional<std::uint64_t>& seed, std::uint64_t salt) {
  return seed ? std::mt19937_64(*seed ^ salt) : seeded_engine();
}

// "limit" of summoning.json: an unsigned count; floats truncated, negative values 0.
std::uint64_t summoning_limit_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>() < 0 ? 0 : value.get<std::uint64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return value.get<std::uint64_t>();  // the library's type error for any other type
}

// The stamp of a typed turn id "native:text:<stamp>-<serial>", or 0 for any other id.
std::uint64_t text_turn_stamp_of(std::u16string_view id) {
  const std::string text = utf16_to_utf8(id);
  if (!text.starts_with(kTextTurnPrefix)) return 0;
  const char* first = text.data() + kTextTurnPrefix.size();
  const char* last = text.data() + text.size();
  std::uint64_t stamp = 0;
  const auto [end, failed] = std::from_chars(first, last, stamp);
  return failed == std::errc() && end != last && *end == '-' ? stamp : 0;
}

// This run's stamp: the start time in whole ms, past every stamp a remembered record carries,
// so a clock set back (or standing still in a test) cannot bring an earlier id back.
std::uint64_t first_text_turn_stamp(const MemoryStore& memory, double wall_ms) {
  std::uint64_t stamp = std::isfinite(wall_ms) && wall_ms > 0 && wall_ms < 1e18 ? static_cast<std::uint64_t>(wall_ms) : 0;
  for (const MemoryRecord& record : memory.records) {
    const std::uint64_t stored = text_turn_stamp_of(record.sourceId);
    if (stored >= stamp && stored < std::numeric_limits<std::uint64_t>::max()) stamp = stored + 1;
  }
  return stamp;
}

}  // namespace

MemoryStore::Options memory_options(const ConversationConfig&, const std::string& summoning_id,
                                    std::function<double()> random, std::function<double()> clock) {
  MemoryStore::Options options;
  options.limit = Conversation::kMemoryRecordLimit;
  options.backstory = true;
  options.random = std::move(random);
  options.clock = std::move(clock);
  options.summoningId = utf8_to_utf16_strict(summoning_id);
  return options;
}

Conversation::Conversation(Config config_in, Services services_in)
    : services(std::move(services_in)),
      config(std::move(config_in)),
      emotion_state(config.review_spacing_ms, config.review_quiet_ms, u"native"),
      engine_a(draw_engine(services.seed, 0x41)),
      engine_b(draw_engine(services.seed, 0x42)) {
  fill_services(services);

  pocket::Policy::Settings policy;
  policy.clip_names = config.voice_files;
  policy.default_clip = config.default_voice;
  policy.profile_name = config.voice_profile;
  policy.steering = config.allow_steering;
  pocket::Worker::Options worker;
  worker.models_folder = config.speech_models;
  worker.voices_folder = config.speech_voices;
  worker.soura = config.load_steering;
  worker.scripted_root = config.scripted_root;
  worker.queue_capacity = config.audio_queue_capacity;
  worker.engine_factory = services.speech_engine;
  speech = std::make_unique<pocket::ResponseSpeech>(std::move(policy), std::move(worker));
  stop_point();

  remove_stale_temporaries();
  {
    MemoryStore::Options options =
        memory_options(config, services.make_id(), services.memory_random, services.wall_clock);
    LoadedMemory loaded = load_memory_store(std::move(options),
                                            config.data_dir.empty() ? std::filesystem::path() : data_folder(),
                                            services.log);
    memory = std::move(loaded.store);
    if (!loaded.records_writable) kept_files.insert(kMemoryFileName);
    if (!loaded.state_writable) kept_files.insert(kMemoryStateFileName);
  }
  text_turn_stamp = first_text_turn_stamp(*memory, services.wall_clock());
  load_state(kSummoningFile, [this](std::string_view text) { load_summoning(text); });

  persist = std::make_unique<PersistQueue>(services.persist_log);
  typing_prefill = config.typing_prefill;
  if (config.system_text.empty()) config.system_text = config.brain.prompt;

  load_state(kPersonalityFile, [this](std::string_view text) { load_personality(text); });
  personality.review_interval_ms = config.personality_review_ms;

  load_state(kLifeFile, [this](std::string_view text) {
    life = life::LifeState::load_file(services.wall_clock, services.make_id, text);
  });

  PictureStore::Callbacks callbacks;
  callbacks.clock = services.wall_clock;
  if (!config.data_dir.empty()) {
    try {
      create_private_folders(data_folder() / "images");
    } catch (const std::exception&) {
      // A missing folder shows up when a blob is saved.
    }
    callbacks.save = [this](std::int64_t seq, std::string_view bytes) {
      const std::filesystem::path path = picture_path(seq);
      std::error_code failure;
      try {
        if (write_file_durably(path, bytes, &failure)) return;
      } catch (const std::filesystem::filesystem_error& error) {
        failure = error.code();
      }
      log_line("Native save: could not write " + path.string() + " (" + failure.message() +
               "); the picture is not stored\n");
      throw std::runtime_error(picture_failure_text("The picture could not be saved", failure));
    };
    // A blob is set aside at once and goes only once an images.json without its row is on disk
    // (save_images); the set-aside name tells the next start that the removal is this program's.
    callbacks.remove = [this](std::int64_t seq) {
      if (const std::error_code failure = set_aside_picture(seq)) set_aside_failure = failure;
    };
  }
  load_pictures(std::move(callbacks));
  stop_point();

  // The brain starts from the text installed below, so its first prefill of the system turn is
  // the one kept rather than one replaced at once.
  brain::Config brain = config.brain;
  brain.prompt = context_text();
  response = std::make_unique<brain::Response>(std::move(brain), SpeechChunkOptions{170, 9, 4});
  stop_point();

  persist_memory();
  warm();
  stop_point();
  install_context();
  inspection_due = 0;
}

Conversation::~Conversation() {
  text_sink = {};
  binary_sink = {};
  queued_bytes = {};
  pending_message.reset();
  try {
    if (active_reply) abort_reply("shutdown", false, false, 0, now_ms);
    // The saves below write only what the conversation holds, and nothing the brain or the
    // speech worker still has in hand (the reply just aborted, a prefill, a context install,
    // a review, the speech of a reply whose text is done) is read again: it is given up
    // where it stands, and ends while the files are written rather than after, when the
    // workers are joined.
    if (response) response->abandon();
    if (speech) speech->abandon();
    if (life_dirty) save_life();
    if (personality_dirty) save_personality(true);
    if (persist) persist->wait_idle();
  } catch (...) {
    // Teardown goes on; the writer still writes what was queued.
  }
}

void Conversation::log_line(std::string_view line) const { services.log(line); }

void Conversation::stop_point() {
  if (!services.stopping || !services.stopping()) return;
  // Whatever the brain still loads or prefills for us would only hold up the unwinding,
  // which closes and joins its worker.
  if (response) response->abandon();
  throw ConversationStopped();
}
void Conversation::pause() const { services.pause(); }
double Conversation::steady_ms() const { return services.steady_clock(); }

void Conversation::raise_clock(double now) {
  if (now > now_ms) now_ms = now;
}

double Conversation::wall_time_of(double now) const {
  const double behind = std::isfinite(now) && now < now_ms ? now_ms - now : 0;
  return services.wall_clock() - behind;
}

std::filesystem::path Conversation::data_folder() const { return std::filesystem::path(config.data_dir); }

template <typename Load>
void Conversation::load_state(const char* name, Load&& load) {
  if (config.data_dir.empty()) {
    load(std::string_view());
    return;
  }
  if (!platform::load_state_file(data_folder() / name, services.log, load)) kept_files.insert(name);
}

void Conversation::remove_stale_temporaries() const {
  if (config.data_dir.empty()) return;
  // A write cut short leaves its temporary file; the file it was for is still whole.
  std::vector<std::filesystem::path> stale;
  for (const char* name : {kMemoryFileName, kMemoryStateFileName, kSummoningFile, kPersonalityFile, kLifeFile,
                           kImagesFile}) {
    stale.push_back(data_folder() / (std::string(name) + ".tmp"));
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(data_folder() / "images", error)) {
    if (entry.path().extension() == ".tmp") stale.push_back(entry.path());
  }
  for (const std::filesystem::path& path : stale) {
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) ::unlink(path.c_str());
  }
}

namespace {

constexpr std::size_t kNamedFiles = 20;  // file names a start-up line lists before it counts the rest

// "N files of <folder>...: a, b, c": what a start did with the files of the images folder.
std::string files_line(std::string_view before, const std::vector<std::string>& names, std::string_view after,
                       const std::filesystem::path& folder) {
  std::string line = "Native preview: " + std::string(before) + std::to_string(names.size()) +
                     (names.size() == 1 ? " file of " : " files of ") + folder.string() + std::string(after) + ": ";
  for (std::size_t i = 0; i < names.size() && i < kNamedFiles; ++i) line += (i > 0 ? ", " : "") + names[i];
  if (names.size() > kNamedFiles) line += " and " + std::to_string(names.size() - kNamedFiles) + " more";
  return line + "\n";
}

// The picture number of a file name "<N><extension>", N from 1; nothing for any other name.
std::optional<std::int64_t> numbered_file(const std::string& name, std::string_view extension) {
  if (name.size() <= extension.size() || !name.ends_with(extension)) return std::nullopt;
  std::int64_t seq = 0;
  const char* last = name.data() + name.size() - extension.size();
  const auto [end, failed] = std::from_chars(name.data(), last, seq);
  if (failed != std::errc() || end != last || seq < 1) return std::nullopt;
  return seq;
}

bool regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

}  // namespace

void Conversation::load_pictures(PictureStore::Callbacks callbacks) {
  // Every picture file there is, whether or not the index lists it, and every one set aside.
  std::vector<PictureStore::FoundBlob> blobs;
  std::vector<std::int64_t> set_aside;
  const std::filesystem::path folder = data_folder() / "images";
  if (!config.data_dir.empty()) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (const auto seq = numbered_file(name, ".bin")) {
        blobs.push_back({*seq, "", 0, 0});
      } else if (const auto removed = numbered_file(name, kRemovalExtension)) {
        set_aside.push_back(*removed);
      }
    }
    // The start's lines name the files in the order of their numbers.
    std::sort(blobs.begin(), blobs.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    std::sort(set_aside.begin(), set_aside.end());
  }
  bool index_lost = false;
  load_state(kImagesFile, [&](std::string_view text) {
    index_lost = text.empty();
    pictures = PictureStore::load_file(callbacks, text);
  });
  const auto number_past_all = [&] {
    pictures.number_past(blobs);
    for (const std::int64_t seq : set_aside) pictures.number_past({{seq, "", 0, 0}});
  };
  // An index kept as found says nothing this run may act on, so its folder stays as it is.
  if (kept_files.contains(kImagesFile) || (blobs.empty() && set_aside.empty())) {
    number_past_all();
    return;
  }
  // Only a removal this program recorded, by the rename to the removal name, deletes a file: once
  // the index without the row is written the rename is done with. A set-aside file whose row the
  // index still lists, with nothing at its own name, is a removal the index never took: kept.
  std::vector<std::string> deleted;
  std::vector<std::string> put_back;
  for (const std::int64_t seq : set_aside) {
    const std::filesystem::path aside = picture_removal_path(seq);
    if (!regular_file(aside)) continue;
    std::error_code error;
    if (pictures.find(picture_id(seq)) != nullptr &&
        !std::filesystem::exists(std::filesystem::symlink_status(picture_path(seq), error))) {
      if (::rename(aside.c_str(), picture_path(seq).c_str()) == 0) {
        put_back.push_back(picture_path(seq).filename().string());
        blobs.push_back({seq, "", 0, 0});
      }
    } else if (::unlink(aside.c_str()) == 0) {
      deleted.push_back(aside.filename().string());
    }
  }
  // Any other file that the index does not list is a picture whose row is missing: an upload
  // whose row never reached the disk, a row that a damaged index or an older version lost. It
  // is listed again; a file that holds no picture is left as it is, its number still taken.
  std::vector<PictureStore::FoundBlob> unlisted;
  std::vector<std::string> listed_again;
  std::vector<std::string> left;
  for (PictureStore::FoundBlob& blob : blobs) {
    if (pictures.find(picture_id(blob.seq)) != nullptr) continue;
    const std::filesystem::path path = picture_path(blob.seq);
    try {
      std::error_code error;
      blob.mime = picture_mime_of(platform::read_regular_file(path, kPictureHeadBytes));
      blob.bytes = std::filesystem::file_size(path, error);
      if (error) blob.mime.clear();
      blob.created = services.wall_clock();
    } catch (const platform::UnreadableStateFile&) {
      blob.mime.clear();
    }
    (blob.mime.empty() ? left : listed_again).push_back(path.filename().string());
    if (!blob.mime.empty()) unlisted.push_back(blob);
  }
  if (!deleted.empty()) {
    log_line(files_line("deleted ", deleted, " that this program had set aside for their removal", folder));
  }
  if (!put_back.empty()) {
    log_line(files_line("kept ", put_back, " whose removal images.json never recorded", folder));
  }
  pictures.adopt(unlisted);
  if (!listed_again.empty()) {
    log_line(index_lost ? files_line("the picture index was rebuilt from ", listed_again, "", folder)
                        : files_line("listed again, to be inspected, ", listed_again,
                                     " that images.json does not list", folder));
  }
  if (!left.empty()) log_line(files_line("left untouched ", left, " without a picture of an accepted type", folder));
  if (!unlisted.empty()) save_images();
  number_past_all();
}

void Conversation::load_summoning(std::string_view text) {
  summoning_turns.reset();
  summoning_limit = kDefaultSummoningLimit;
  if (text.empty()) return;
  const Json root = parse_state_json(text);
  if (!root.is_object()) throw std::invalid_argument("summoning.json is not a JSON object");
  if (const auto turns = root.find("turns"); turns != root.end() && turns->is_array()) {
    std::vector<std::u16string> list;
    for (const Json& turn : *turns) {
      if (turn.is_string()) list.push_back(utf8_to_utf16(turn.get_ref<const std::string&>()));
    }
    summoning_turns = std::move(list);
  }
  if (const auto limit = root.find("limit"); limit != root.end()) summoning_limit = summoning_limit_of(*limit);
}

void Conversation::load_personality(std::string_view text) {
  // The personality's own reader: an evidence list or record of another type is damage,
  // which the state file reader keeps aside rather than letting the next save empty it.
  personality.load_file(text);
}

void Conversation::warm() {
  const pocket::Policy::Options neutral;
  ResponseItem begin;
  begin.kind = kItemStarted;
  begin.request_id = 1;
  ResponseItem segment;
  segment.kind = kItemChunk;
  segment.request_id = 1;
  segment.index = 0;
  segment.text = u"Ready.";
  if (speech->on_reply_event(begin, neutral) != pocket::ResponseSpeech::kAccepted ||
      speech->on_reply_event(segment, neutral) != pocket::ResponseSpeech::kAccepted) {
    throw std::runtime_error("TTS warm-up not admitted");
  }
  std::exception_ptr failure;
  for (std::size_t pass = 0; pass < kWarmPasses && speech->in_flight(); ++pass) {
    stop_point();
    speech->drain_events([&](const pocket::ResponseSpeech::Event& event) {
      if (event.kind == pocket::ResponseSpeech::Event::kSegmentFailed && event.error) failure = event.error;
    });
    if (speech->in_flight()) pause();
  }
  if (failure) std::rethrow_exception(failure);
  if (speech->in_flight()) throw std::runtime_error("TTS warm-up did not finish");
  ResponseItem end;
  end.kind = kItemClosed;
  end.request_id = 1;
  (void)speech->on_reply_event(end, neutral);
  speech->drain_events([](const pocket::ResponseSpeech::Event&) {});
}

std::string Conversation::context_text() {
  memory->set_personality(personality.block_text);
  return config.system_text + "\n\n" + utf16_to_utf8(memory->system_tail());
}

void Conversation::install_context() {
  const std::string text = context_text();
  ++context_epoch;
  const double t0 = steady_ms();
  context_task = response->compact(config.compaction_keep, text);
  std::string error;
  for (std::size_t pass = 0; context_task != 0; ++pass) {
    if (pass >= kInstallPolls) throw std::runtime_error("context install did not finish");
    stop_point();
    std::optional<brain::TaskResult> task = response->poll_task();
    if (!task) {
      pause();
      continue;
    }
    if (task->ticket == context_task) {
      context_task = 0;
      error = task->error;
    }
  }
  if (!error.empty()) throw std::runtime_error("context install: " + error);
  context_install_ms = steady_ms() - t0;
  context_size = 0;
  compaction_needed = false;
}

// --- persistence ---

void Conversation::queue_file(const char* name, std::string text, std::vector<std::string> remove_after) {
  if (kept_files.contains(name)) return;
  persist->queue((data_folder() / name).string(), std::move(text), std::move(remove_after));
}

void Conversation::persist_memory() {
  if (config.data_dir.empty()) return;
  queue_file(kMemoryFileName, memory->to_memory_file());
  queue_file(kMemoryStateFileName, memory->to_state_file());
}

void Conversation::save_life() {
  if (config.data_dir.empty()) return;
  life_dirty = false;
  queue_file(kLifeFile, life.to_json_text());
}

void Conversation::save_personality(bool write_now) {
  if (config.data_dir.empty()) return;
  if (!write_now) {
    personality_dirty = true;
    return;
  }
  personality_dirty = false;
  queue_file(kPersonalityFile, personality_json());
}

void Conversation::save_summoning() {
  if (config.data_dir.empty()) return;
  queue_file(kSummoningFile, summoning_json());
}

std::vector<std::string> Conversation::blob_removal_paths() const {
  std::vector<std::string> removals;
  for (const std::int64_t seq : blob_removals) removals.push_back(picture_removal_path(seq).string());
  return removals;
}

void Conversation::save_images() {
  if (config.data_dir.empty()) return;
  // The renames that record removals are on disk before any index without the rows is.
  if (!blob_removals.empty()) platform::sync_folder(data_folder() / "images");
  std::vector<std::string> removals = blob_removal_paths();
  blob_removals.clear();
  queue_file(kImagesFile, pictures.serialize(), std::move(removals));
}

std::error_code Conversation::save_images_now() {
  if (config.data_dir.empty() || kept_files.contains(kImagesFile)) return {};
  if (!blob_removals.empty()) platform::sync_folder(data_folder() / "images");
  if (const std::error_code failure =
          persist->write_through((data_folder() / kImagesFile).string(), pictures.serialize(), blob_removal_paths())) {
    return failure;
  }
  // Kept until now so that a failed write's removals go with the next text.
  blob_removals.clear();
  return {};
}

std::error_code Conversation::set_aside_picture(std::int64_t seq) {
  if (config.data_dir.empty() || kept_files.contains(kImagesFile)) return {};
  if (::rename(picture_path(seq).c_str(), picture_removal_path(seq).c_str()) != 0) {
    if (errno == ENOENT) return {};
    const std::error_code failure(errno, std::generic_category());
    log_line("Native save: could not set aside " + picture_path(seq).string() + " for its removal (" +
             failure.message() + "); the picture file stays\n");
    return failure;
  }
  blob_removals.push_back(seq);
  return {};
}

void Conversation::put_back_picture(std::int64_t seq) {
  const auto noted = std::find(blob_removals.begin(), blob_removals.end(), seq);
  if (noted == blob_removals.end()) return;
  blob_removals.erase(noted);
  // A file that stays under its removal name while its row is listed is put back by the next start.
  ::rename(picture_removal_path(seq).c_str(), picture_path(seq).c_str());
}

std::string Conversation::summoning_json() const {
  Json root = Json::object();
  root["limit"] = summoning_limit;
  if (summoning_turns) {
    Json turns = Json::array();
    for (const std::u16string& turn : *summoning_turns) turns.push_back(utf16_to_utf8(turn));
    root["turns"] = std::move(turns);
  } else {
    root["turns"] = nullptr;
  }
  return root.dump();
}

std::string Conversation::personality_json() const {
  OrderedJson root = OrderedJson::object();
  root["state"] = personality.state.is_null() ? OrderedJson(nullptr) : personality.state;
  OrderedJson evidence = OrderedJson::array();
  for (const ExperienceRecord& record : personality.evidence) {
    OrderedJson item = OrderedJson::object();
    item["id"] = utf16_to_utf8(record.id);
    item["at"] = static_cast<double>(record.at);
    item["kind"] = utf16_to_utf8(record.kind);
    item["text"] = utf16_to_utf8(record.text);
    evidence.push_back(std::move(item));
  }
  root["evidence"] = std::move(evidence);
  return root.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::filesystem::path Conversation::picture_path(std::int64_t seq) const {
  return data_folder() / "images" / (std::to_string(seq) + ".bin");
}

std::filesystem::path Conversation::picture_removal_path(std::int64_t seq) const {
  return data_folder() / "images" / (std::to_string(seq) + std::string(kRemovalExtension));
}

}  // namespace quorin
