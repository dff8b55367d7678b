/*
 * Turns calls on the conversation, game and voice recorders into lines of one CallLog, which a
 * test reads back by prefix or substring, or waits on from another thread. Ticks and set_asleep
 * add no line. State that a call stores is set before its line is added, while hooks and the
 * scripted throw come after it, so a test woken by a line may run before the hook has finished.
 * The recorders hold the log by reference, so it must outlive them.
 */
#include "tests/support/recording_hosts.h"

#include <stdexcept>

namespace quorin::testing {

namespace {

std::string join(std::string_view head, std::string_view tail) {
  std::string line(head);
  line += ' ';
  line += tail;
  return line;
}

}  // namespace

void CallLog::add(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Waiters may want different prefixes, so all are woken; the mutex is already free for them to
  // take.
  changed_.notify_all();
}

std::vector<std::string> CallLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CallLog::matching(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    // The match is on characters, not words: "game.open 1" also finds "game.open 12". An empty
    // prefix finds every line.
    if (std::string_view(line).substr(0, prefix.size()) == prefix) out.push_back(line);
  }
  return out;
}

std::size_t CallLog::count(std::string_view prefix) const { return matching(prefix).size(); }

bool CallLog::wait_for(std::string_view prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The lines are checked before any sleep, so one logged earlier satisfies the wait at once;
  // clear() first to wait for a repeat. The loop is written out because matching() would lock the
  // held mutex again.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (std::string_view(line).substr(0, prefix.size()) == prefix) return true;
    }
    return false;
  });
}

bool CallLog::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void CallLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

double ManualClock::operator()() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Dividing nanoseconds as a double keeps fractions: 2,500,000 ns gives 2.5, and 1002.5 after
  // advance(1000).
  return static_cast<double>(ns.count()) / 1'000'000.0 + offset_.load();
}

void RecordingConversation::connect(Sink text, Sink binary, QueuedBytes queued, double) {
  text_sink = std::move(text);
  binary_sink = std::move(binary);
  queued_bytes = std::move(queued);
  log_.add("conversation.connect");
}

void RecordingConversation::disconnect(double) {
  text_sink = nullptr;
  binary_sink = nullptr;
  queued_bytes = nullptr;
  log_.add("conversation.disconnect");
}

void RecordingConversation::voice_event(std::string_view text, double) {
  log_.add(join("conversation.voice_event", text));
}

bool RecordingConversation::receive(std::string_view text, double) {
  log_.add(join("conversation.receive", text));
  // Every text starts with the empty string, so an empty throw_on has to be ruled out or every
  // call would throw.
  if (!throw_on.empty() && text.substr(0, throw_on.size()) == throw_on) {
    throw std::runtime_error("conversation refused");
  }
  return consume;
}

void RecordingConversation::tick(double now) {
  if (on_tick) on_tick(*this, now);
}

HttpReply RecordingConversation::http(std::string_view method, std::string_view path,
                                      std::string_view content_type, double, std::string_view body) {
  // Only the body's size is logged, as in "conversation.http POST /x [text/plain] 5".
  log_.add("conversation.http " + std::string(method) + " " + std::string(path) + " [" +
           std::string(content_type) + "] " + std::to_string(body.size()));
  return reply;
}

void RecordingGameHost::attach(GameLink* game_link) {
  // The hooks below dereference this pointer, so attach must come before any call that runs one.
  link = game_link;
  log_.add("game.attach");
}

void RecordingGameHost::open(std::uint64_t peer, double) { log_.add("game.open " + std::to_string(peer)); }

void RecordingGameHost::receive(std::uint64_t peer, std::string_view text, double) {
  // Long texts are cut but keep their full size: 100 bytes log as the first 64, then "(100)".
  log_.add("game.receive " + std::to_string(peer) + " " + std::string(text.substr(0, 64)) + " (" +
           std::to_string(text.size()) + ")");
  if (on_receive) on_receive(*link, peer, text);
}

void RecordingGameHost::close(std::uint64_t peer, double) { log_.add("game.close " + std::to_string(peer)); }

void RecordingGameHost::heard(std::uint64_t peer, double) { log_.add("game.heard " + std::to_string(peer)); }

void RecordingGameHost::voice_event(std::string_view text, double) { log_.add(join("game.voice_event", text)); }

void RecordingGameHost::app_event(std::string_view text, double) {
  log_.add(join("game.app_event", text));
  if (on_app_event) on_app_event(*link, text);
}

void RecordingGameHost::app_opened(double) { log_.add("game.app_opened"); }

void RecordingGameHost::app_closed(double) { log_.add("game.app_closed"); }

void RecordingGameHost::tick(double now) {
  if (on_tick) on_tick(*link, now);
}

HttpReply RecordingGameHost::http(std::string_view method, std::string_view path, std::string_view query, double,
                                  std::string_view origin) {
  log_.add("game.http " + std::string(method) + " " + std::string(path) + " ?" + std::string(query) + " " +
           std::string(origin));
  return reply;
}

// The line shows a test when the session's owner let go of it.
RecordingVoice::~RecordingVoice() { log_.add("voice.closed"); }

void RecordingVoice::hello(std::string_view capabilities, double) {
  log_.add(join("voice.hello", capabilities));
}

void RecordingVoice::audio(std::string_view packet, double) {
  log_.add("voice.audio " + std::to_string(packet.size()));
}

void RecordingVoice::command(std::string_view text, double) { log_.add(join("voice.command", text)); }

void RecordingVoice::set_asleep(bool) {}

void RecordingVoice::tick(double) {}

void RecordingVoice::observe_outgoing(std::string_view type, bool stop) {
  log_.add(join("voice.observe", type) + (stop ? " stop" : " keep"));
}

PageVoiceFactory recording_voices(CallLog& log) {
  return [&log](std::string id, std::function<void(std::string_view)> sink) -> std::unique_ptr<PageVoice> {
    // Logged before id is moved into the session, which would leave it unspecified.
    log.add("voice.created " + id);
    return std::make_unique<RecordingVoice>(log, std::move(id), std::move(sink));
  };
}

}  // namespace quorin::testing
