// The companion's core as one aggregate: the voice models, the speech recognizer, the
// end-of-turn model, the conversation, the loopback server and the thread that runs its
// loop. load_runtime assembles it; destroying it is the orderly shutdown of the core.
// It lives in the application because it owns the conversation, which stands above the
// server and the voice input.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/stop_request.h"
#include "asr/qwen_transcriber.h"
#include "conversation/host/conversation.h"
#include "server/game_host_interface.h"
#include "server/preview_transport.h"
#include "voice/detect/silero_model.h"
#include "voice/detect/smart_turn.h"
#include "voice/sound/yamnet.h"

namespace quorin::app {

struct Runtime {
  std::shared_ptr<const SileroModel> vad;
  std::unique_ptr<QwenTranscriber> transcriber;
  std::unique_ptr<SmartTurnModel> smart_turn;
  std::unique_ptr<Conversation> conversation;
  // The game-session host over the conversation; empty in the three-path start.
  std::unique_ptr<GameHostInterface> game_host;
  std::unique_ptr<PreviewTransport> transport;
  std::atomic<bool> stop{false};
  std::thread thread;

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins the loop, then destroys the server (and with it every voice session)
  // before the hosts and the engines those sessions call into.
  ~Runtime();
};

// Where start-up finds the bundle's resources ("a0.dat", "a1.dat", "a2.dat", "game/")
// and the folder the conversation keeps its state in.
struct RuntimePlaces {
  std::filesystem::path resources;
  std::filesystem::path support;
};

// The places of the running program: its bundle and $XDG_DATA_HOME/QuorinNativePreview.
RuntimePlaces program_places();

// Assembles the core from the argument list (the program, then three or eight paths)
// and starts the transport thread. Throws the failing step's exception, or StartUpStopped
// when `stop` is asked for (looked at before each step and through the wait on a token file
// that is a pipe; a model that is loading finishes first); nothing of a partial start is
// left running.
std::unique_ptr<Runtime> load_runtime(const std::vector<std::string>& args);
std::unique_ptr<Runtime> load_runtime(const std::vector<std::string>& args, const RuntimePlaces& places);
std::unique_ptr<Runtime> load_runtime(const std::vector<std::string>& args, const RuntimePlaces& places,
                                      const TranscriberMaker& make_transcriber, const StopRequest* stop = nullptr);

// The recognizer at the production widths, with the start-up's audio and token budgets.
std::unique_ptr<QwenTranscriber> production_transcriber(const std::string& folder);
// The same budgets at any widths.
std::unique_ptr<QwenTranscriber> transcriber_with_dims(const std::string& folder, const QwenModelDims& dims);

// The steps of load_runtime that tests also assemble a core from.

// The voice-activity model from "a0.dat", into runtime.vad.
void load_vad(Runtime& runtime, const std::filesystem::path& resources);
// The sound-event engine from "a1.dat" and its class map "a2.dat": the factory of one
// worker for each voice session, all sharing the one engine.
PageSoundWorkers load_sound_events(const std::filesystem::path& resources);
// The recognizer and end-of-turn functions, which call into the runtime's engines.
PageTranscribe transcribe_function(Runtime& runtime);
PageScoreTurn score_turn_function(Runtime& runtime);
// The loopback server over the runtime's engines and hosts, and the thread of its loop.
void start_transport(Runtime& runtime, const std::filesystem::path& web_root, PageSoundWorkers make_yamnet,
                     PreviewTransport::Options options = PreviewTransport::Options::from_environment());

}  // namespace quorin::app
