// The program's loopback HTTP/1.1 and WebSocket server on 127.0.0.1 and its main loop:
// it serves the jar and game pages, carries their messages and audio, and ticks the hosts.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/conversation_host.h"
#include "server/game_host_interface.h"
#include "server/page_voice.h"

namespace quorin {

class PreviewTransport {
 public:
  struct Options {
    // The value of QUORIN_NATIVE_PORT; empty when the variable is unset.
    std::optional<std::string> port_variable;
    // Steady-clock milliseconds; empty uses the steady clock.
    std::function<double()> clock;
    // Receives each diagnostic line with its newline; empty writes to standard error.
    std::function<void(std::string_view)> log;

    static Options from_environment();
  };

  // Listens before it returns and attaches itself to the game host. The conversation and
  // the game host may be null and are not owned. Each jar page socket gets a voice session
  // that make_session builds over copies of the voice engines given here.
  PreviewTransport(std::filesystem::path web_root, PageTranscribe transcribe, PageScoreTurn score_turn,
                   std::string turn_label, std::shared_ptr<const SileroModel> vad, PageSoundWorkers make_yamnet,
                   ConversationHost* conversation, GameHostInterface* game_host, PageVoiceMaker make_session,
                   Options options = Options::from_environment());
  // The same server with the page's voice sessions built by one factory.
  PreviewTransport(std::filesystem::path web_root, PageVoiceFactory make_voice,
                   ConversationHost* conversation, GameHostInterface* game_host,
                   Options options = Options::from_environment());
  ~PreviewTransport();
  PreviewTransport(const PreviewTransport&) = delete;
  PreviewTransport& operator=(const PreviewTransport&) = delete;

  // "http://127.0.0.1:" and the port, without a trailing slash.
  std::string origin() const;
  // The jar page's socket URL with its token.
  std::string voice_url() const;
  // The main loop; returns once stop is found set, throws when the loop cannot go on.
  void run(const std::atomic<bool>& stop);

  struct State;

 private:
  void listen(const std::filesystem::path& web_root, Options options);

  std::unique_ptr<State> state_;
};

// The listening port for a QUORIN_NATIVE_PORT value read as atoi reads it: 1 to 65,535
// is taken, anything else (and null) gives 8791.
int preview_port(const char* value);

// A request target in absolute form (a scheme, "://" and an authority): the scheme in lower
// case, the authority, and the path and query it stands for ("/" when it has none).
struct AbsoluteTarget {
  std::string scheme;
  std::string_view authority;
  std::string origin_form;
};
std::optional<AbsoluteTarget> absolute_form(std::string_view target);

// The Content-Type of a served file, by the exact extension of its name.
std::string content_type_for(const std::filesystem::path& path);

std::string base64_encode(std::string_view bytes);
// Index of the first character outside A-Z, a-z, 0-9, "+", "/", "=".
std::optional<std::size_t> base64_invalid_index(std::string_view text);
// "preview-" and 16 lower-case hexadecimal digits drawn from /dev/urandom.
std::string random_session_id();

}  // namespace quorin
