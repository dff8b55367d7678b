// Recording stand-ins for the hosts behind the loopback server: the conversation, the
// game host and the jar page's voice session. Every call is written to a shared, locked
// log as one line ("game.receive 3 hello"); scripted hooks run on the calling (transport)
// thread, where the server's sinks and game link may be used.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/conversation_host.h"
#include "server/game_host_interface.h"
#include "server/page_voice.h"

namespace quorin::testing {

// A locked list of lines shared by the recorders (and usable as a log sink).
class CallLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  // Lines that start with prefix.
  std::vector<std::string> matching(std::string_view prefix) const;
  std::size_t count(std::string_view prefix) const;
  // Waits until some line starts with prefix; false after the timeout.
  bool wait_for(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool contains(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A steady clock in milliseconds that a test can move forward.
class ManualClock {
 public:
  double operator()() const;
  void advance(double ms) { offset_ += ms; }

 private:
  std::atomic<double> offset_{0};
};

class RecordingConversation : public ConversationHost {
 public:
  explicit RecordingConversation(CallLog& log) : log_(log) {}

  void connect(Sink text, Sink binary, QueuedBytes queued, double now) override;
  void disconnect(double now) override;
  void voice_event(std::string_view text, double now) override;
  bool receive(std::string_view text, double now) override;
  void tick(double now) override;
  bool asleep() override { return asleep_flag; }
  HttpReply http(std::string_view method, std::string_view path, std::string_view content_type, double now,
                 std::string_view body) override;

  // Answers of the recorder; set them before the server runs.
  bool consume = true;
  bool asleep_flag = false;
  HttpReply reply{200, "application/json", "{}", {}, {}};
  // Throws std::runtime_error("conversation refused") for texts that start with this.
  std::string throw_on;
  // Runs inside every tick (on the transport thread), with the sinks of the last connect.
  std::function<void(RecordingConversation&, double)> on_tick;

  Sink text_sink;
  Sink binary_sink;
  QueuedBytes queued_bytes;

 private:
  CallLog& log_;
};

class RecordingGameHost : public GameHostInterface {
 public:
  explicit RecordingGameHost(CallLog& log) : log_(log) {}

  void attach(GameLink* link) override;
  void open(std::uint64_t peer, double now) override;
  void receive(std::uint64_t peer, std::string_view text, double now) override;
  void close(std::uint64_t peer, double now) override;
  void heard(std::uint64_t peer, double now) override;
  bool active() override { return active_flag; }
  bool wants_voice() override { return wants_voice_flag; }
  void voice_event(std::string_view text, double now) override;
  void app_event(std::string_view text, double now) override;
  void app_opened(double now) override;
  void app_closed(double now) override;
  void tick(double now) override;
  HttpReply http(std::string_view method, std::string_view path, std::string_view query, double now,
                 std::string_view origin) override;

  std::atomic<bool> active_flag{false};
  std::atomic<bool> wants_voice_flag{false};
  HttpReply reply{200, "application/json", R"({"game":"none"})", {}, {}};
  // Hooks on the transport thread.
  std::function<void(GameLink&, double)> on_tick;
  std::function<void(GameLink&, std::uint64_t, std::string_view)> on_receive;
  std::function<void(GameLink&, std::string_view)> on_app_event;

  GameLink* link = nullptr;

 private:
  CallLog& log_;
};

class RecordingVoice : public PageVoice {
 public:
  RecordingVoice(CallLog& log, std::string id, std::function<void(std::string_view)> sink)
      : log_(log), id_(std::move(id)), sink_(std::move(sink)) {}
  ~RecordingVoice() override;

  void hello(std::string_view capabilities, double now) override;
  void audio(std::string_view packet, double now) override;
  void command(std::string_view text, double now) override;
  void set_asleep(bool asleep) override;
  void tick(double now) override;
  void observe_outgoing(std::string_view type, bool stop) override;

  const std::string& id() const { return id_; }
  void emit(std::string_view text) { sink_(text); }

 private:
  CallLog& log_;
  std::string id_;
  std::function<void(std::string_view)> sink_;
};

// A factory of recording voice sessions that logs ticks only when asked to (a tick
// runs on every loop pass).
PageVoiceFactory recording_voices(CallLog& log);

}  // namespace quorin::testing
