// The real program over the starter, started with no argument and no display, as a new
// user runs it: the line it prints opens the jar page in a plain browser; typed messages get
// streamed replies from the real language model, the second from its prefix cache; a spoken
// sentence opens a turn that the real end-of-turn model closes, and the inert recognizer
// leaves it without words; SIGTERM ends it cleanly and a restart keeps what it stored, and
// closing the terminal it runs on ends it as cleanly, with the last exchange on disk, also
// when it is a job of a shell there that was stopped with Ctrl-Z; as a job whose terminal
// Ctrl-S holds from its start, or one in the background of a terminal that stops background
// writers, it starts, serves and ends on a stop all the same; and a stop just after a reply's
// end, as busy programs take its CPUs, ends it within two seconds with the exchange on disk.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "brain/api/reply_filter.h"
#include "tests/app/core_fixtures.h"
#include "tests/app/headless_chromium.h"
#include "tests/app/program_folder.h"
#include "tests/app/starter_program.h"
#include "tests/support/busy_programs.h"
#include "tests/support/interactive_shell.h"
#include "text/text_convert.h"

#include <png.h>

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using quorin::testing::Client;
using quorin::testing::eventually;
using quorin::testing::file_bytes;
using quorin::testing::kStarter;
using quorin::testing::PageSocket;
using quorin::testing::StarterPrefix;
using quorin::testing::typed;
using quorin::testing::Reply;
using quorin::testing::ask;

// The error messages the page was sent, with their kinds, one a line: what a reply that
// ended without its text was refused for.
std::string page_errors(const PageSocket& socket) {
  std::string out;
  for (const std::string& frame : socket.seen) {
    const auto message = nlohmann::json::parse(frame, nullptr, false);
    if (!message.is_object() || !typed(message, "assistant_error")) continue;
    out += "assistant_error";
    if (message.contains("kind")) out += " (" + message["kind"].dump() + ")";
    out += ": " + message.value("message", std::string("(no message)")) + "\n";
  }
  return out.empty() ? "no assistant_error\n" : out;
}

// No control token of either chat form, and our reply filter takes the text whole.
void expect_clean_reply(const Reply& reply, const std::string& what, const PageSocket& socket) {
  SCOPED_TRACE(what);
  EXPECT_FALSE(reply.done.empty()) << "aborted: " << reply.aborted << "\n" << page_errors(socket);
  EXPECT_FALSE(reply.streamed.empty()) << page_errors(socket);
  EXPECT_FALSE(reply.plan_error) << page_errors(socket);
  for (const char* marker : {"<start_of_turn>", "<end_of_turn>", "<|turn>", "<turn|>", "<eos>", "<bos>", "<pad>"}) {
    EXPECT_EQ(reply.done.find(marker), std::string::npos) << marker << " in " << reply.done;
    EXPECT_EQ(reply.streamed.find(marker), std::string::npos) << marker << " in " << reply.streamed;
  }
  ReplyFilterState filter;
  filter.raw = utf8_to_utf16(reply.done);
  FilterOutput speech;
  EXPECT_NO_THROW(speech = filter_stream(filter, true)) << reply.done;
  EXPECT_FALSE(speech.released.empty()) << reply.done;
}

// The real model samples each reply afresh, and now and then writes a malformed act
// line. The program's answer to that, a plan error beside the spoken text, is right,
// so such a reply is asked again; a clean one must come within three.
Reply ask_for_clean_reply(PageSocket& socket, const std::string& text) {
  Reply reply;
  for (int attempt = 0; attempt < 3; ++attempt) {
    reply = ask(socket, text);
    if (!reply.plan_error) break;
    std::printf("malformed act, asked again: %s\n", reply.done.c_str());
  }
  return reply;
}

// The jar page tells the program the world and a drink it played, and a typed message is
// answered; the socket closes after the reply.
void share_an_exchange(const StarterPrefix& prefix) {
  PageSocket socket(prefix);
  ASSERT_TRUE(socket.opened) << prefix.dump();
  ASSERT_TRUE(socket.send(R"({"type":"world","emotions":{"trust":0.4},"block":"mood=calm\n"})"));
  ASSERT_TRUE(socket.send(R"({"type":"routine_result","status":"completed","id":"r1","name":"drink"})"));
  expect_clean_reply(ask_for_clean_reply(socket, "My name is Robin and I brought you a ball."), "reply", socket);
}

// What that exchange changed, on disk: the reply's experience, and the drink's evidence.
void expect_the_exchange_on_disk(const StarterPrefix& prefix) {
  const std::string personality = file_bytes(prefix.data() / "personality.json");
  EXPECT_NE(personality.find("Human: My name is Robin"), std::string::npos) << personality;
  const std::string life = file_bytes(prefix.data() / "life.json");
  EXPECT_NE(life.find("\"result:routine:r1\""), std::string::npos) << life;
}

class StarterProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quorin::testing::starter_present()); }
};

// Headless, the program prints the one line that opens the jar page in the person's own
// browser, and that page, opened in headless Chromium, is let in and wakes.
TEST_F(StarterProgram, TheLineItPrintsOpensTheJarInABrowser) {
  StarterPrefix prefix;
  ASSERT_TRUE(prefix.start()) << prefix.dump();
  const std::string address = prefix.jar_address();
  ASSERT_EQ(address.rfind(prefix.origin() + "/", 0), 0u) << prefix.dump();
  ASSERT_NE(address.find("#token="), std::string::npos) << address;

  quorin::testing::Chromium browser(prefix.dir.path() / "chromium");
  ASSERT_TRUE(browser.attach());
  browser.call("Page.enable");
  browser.call("Page.navigate", {{"url", address}});
  std::string link;
  EXPECT_TRUE(eventually([&] { return (link = browser.evaluate("document.getElementById('link')?.textContent ?? ''")) == "awake"; },
                         std::chrono::seconds(30)))
      << link << "\n" << prefix.dump();
  EXPECT_EQ(prefix.terminate(std::chrono::seconds(30)), 0) << prefix.dump();
}

// Typed messages get streamed replies from the real model; the second message's prompt
// starts from the prefix the first left in the cache.
TEST_F(StarterProgram, TypedMessagesGetRealRepliesAndReuseThePrefixCache) {
  StarterPrefix prefix;
  ASSERT_TRUE(prefix.start()) << prefix.dump();
  PageSocket socket(prefix);
  ASSERT_TRUE(socket.opened) << prefix.dump() << socket.dump();
  EXPECT_NE(socket.seen.back().find(R"("brain":true)"), std::string::npos) << socket.seen.back();

  const Reply first = ask_for_clean_reply(socket, "Hello! What did you do today?");
  std::printf("first reply (first text %.0f ms, done %.0f ms): %s\n", first.first_text_ms, first.done_ms, first.done.c_str());
  expect_clean_reply(first, "first reply", socket);

  // The page reports typing; its prefill starts from the cached prefix.
  std::uint64_t reused = 0;
  socket.send(R"({"type":"human_typing","text":"Do you like the tree in your jar"})");
  EXPECT_TRUE(socket.read_until(
      [&](const nlohmann::json& m) {
        if (!typed(m, "brain_prefill") || m.value("skipped", false) || m.contains("error")) return false;
        reused = m.value("reused", std::uint64_t{0});
        return true;
      },
      std::chrono::seconds(30)))
      << socket.dump() << prefix.dump();
  std::printf("second message: %llu prompt tokens reused from the prefix cache\n", static_cast<unsigned long long>(reused));
  EXPECT_GT(reused, 0u);
  const Reply second = ask_for_clean_reply(socket, "Do you like the tree in your jar?");
  std::printf("second reply (first text %.0f ms, done %.0f ms): %s\n", second.first_text_ms, second.done_ms, second.done.c_str());
  expect_clean_reply(second, "second reply", socket);
  EXPECT_EQ(prefix.terminate(std::chrono::seconds(30)), 0) << prefix.dump();
}

// One 656-byte browser packet of 320 samples.
std::string packet(const float* samples) {
  std::string p(656, '\0');
  const std::uint32_t count = 320;
  std::memcpy(p.data() + 12, &count, 4);
  for (std::size_t i = 0; i < 320; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    std::memcpy(p.data() + 16 + 2 * i, &v, 2);
  }
  return p;
}

// The spoken sentence as microphone packets, in real time: the voice-activity model opens a
// turn, the end-of-turn model scores it at the pause and it closes; the inert recognizer
// heard no words, so no user message follows.
TEST_F(StarterProgram, ASpokenSentenceOpensATurnThatTheEndOfTurnModelCloses) {
  quorin::testing::TempDir scratch;
  std::vector<float> speech = quorin::testing::trimmed(quorin::testing::spoken(quorin::testing::kSentence, scratch.path()));
  ASSERT_GT(speech.size(), 16000u);
  StarterPrefix prefix;
  ASSERT_TRUE(prefix.start()) << prefix.dump();
  PageSocket socket(prefix);
  ASSERT_TRUE(socket.opened) << prefix.dump() << socket.dump();
  ASSERT_TRUE(socket.send(R"({"type":"start_audio"})"));
  ASSERT_TRUE(socket.read_until([](const nlohmann::json& m) { return typed(m, "audio_started"); }, std::chrono::seconds(10)));

  std::vector<float> audio(8000, 0.0f);  // half a second of quiet first
  audio.insert(audio.end(), speech.begin(), speech.end());
  audio.resize(audio.size() + 16000 * 3, 0.0f);
  bool opened = false, scored = false, closed = false, user_message = false;
  double score = -1;
  const auto watch = [&](const nlohmann::json& m) {
    if (typed(m, "turn_open")) opened = true;
    if (typed(m, "turn_score") && m["pComplete"].is_number()) scored = true, score = m["pComplete"].get<double>();
    if (typed(m, "turn_close") || typed(m, "turn_drop")) closed = true;
    if (typed(m, "user_message")) user_message = true;
    return false;
  };
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at + 320 <= audio.size(); at += 320) {
    ASSERT_TRUE(socket.page.send(quorin::testing::client_frame(2, packet(audio.data() + at))));
    std::this_thread::sleep_until(started + std::chrono::milliseconds(20 * (at / 320 + 1)));
    while (const auto frame = socket.page.read_frame(std::chrono::milliseconds(0))) {
      if (frame->opcode != 1) continue;
      socket.seen.push_back(frame->payload);
      const auto m = nlohmann::json::parse(frame->payload, nullptr, false);
      if (m.is_object()) watch(m);
    }
  }
  // The turn closes once the recognizer's final pass is in: seconds on a loaded machine.
  socket.read_until([&](const nlohmann::json& m) { return watch(m), closed; }, std::chrono::seconds(45));
  // Time for a user message to follow, if one were coming.
  socket.read_until(watch, std::chrono::seconds(2));
  std::printf("end-of-turn score at the pause: %.4f\n", score);
  EXPECT_TRUE(opened) << socket.dump();
  EXPECT_TRUE(scored) << socket.dump();
  EXPECT_GE(score, 0.5) << socket.dump();
  EXPECT_TRUE(closed) << socket.dump();
  EXPECT_FALSE(user_message) << socket.dump();
  EXPECT_EQ(prefix.terminate(std::chrono::seconds(30)), 0) << prefix.dump();
}

// SIGTERM ends the program at once with exit 0 and its state on disk; started again over the
// same folders, it keeps that state rather than beginning anew.
TEST_F(StarterProgram, SigtermEndsItCleanlyAndARestartKeepsItsState) {
  StarterPrefix prefix;
  ASSERT_TRUE(prefix.start()) << prefix.dump();
  {
    PageSocket socket(prefix);
    ASSERT_TRUE(socket.opened) << prefix.dump();
    expect_clean_reply(ask_for_clean_reply(socket, "My name is Robin and I brought you a ball."), "reply", socket);
  }
  double seconds = 0;
  EXPECT_EQ(prefix.terminate(std::chrono::seconds(30), &seconds), 0) << prefix.dump();
  std::printf("SIGTERM to exit: %.2f s\n", seconds);
  // Under a second when idle; on a machine loaded forty-fold the teardown took up to 7.5 s
  // while the brain finished work it had begun after the reply.
  EXPECT_LT(seconds, 15.0);
  for (const char* state : {"memories.json", "personality.json", "life.json"}) {
    EXPECT_TRUE(fs::exists(prefix.data() / state)) << state << "\n" << prefix.dump();
  }
  const auto stored = [&] {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(prefix.data())) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") all += file_bytes(entry.path()) + "\n";
    }
    return all;
  };
  const std::string before = stored();
  ASSERT_NE(before.find("Robin"), std::string::npos) << before.substr(0, 4000);

  ASSERT_TRUE(prefix.start()) << prefix.dump();
  EXPECT_EQ(prefix.terminate(std::chrono::seconds(30)), 0) << prefix.dump();
  EXPECT_NE(stored().find("Robin"), std::string::npos) << stored().substr(0, 4000);
}

// Started on a terminal as a person starts it, the program shows there the line that opens
// the jar. The jar page tells it the world and a drink it played, a typed message is
// answered, and the terminal is closed at once: the hang-up ends the program as SIGTERM does,
// with exit 0, the stop in its log, and what the exchange changed on disk.
TEST_F(StarterProgram, ClosingItsTerminalSavesTheExchangeAndEndsItCleanly) {
  StarterPrefix prefix;
  quorin::testing::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.opened());
  ASSERT_TRUE(prefix.start(&terminal)) << prefix.dump();
  EXPECT_NE(terminal.shown().find(quorin::testing::kOpenLine + prefix.jar_address() + "\n"), std::string::npos)
      << terminal.shown();
  ASSERT_NO_FATAL_FAILURE(share_an_exchange(prefix));
  terminal.hang_up();
  double seconds = 0;
  EXPECT_EQ(prefix.wait_exit(std::chrono::seconds(30), &seconds), 0) << prefix.dump();
  std::printf("hang-up to exit: %.2f s\n", seconds);
  const std::string log = prefix.started_log();
  const auto stopping = log.find("Native preview: stopping on SIGHUP\n");
  EXPECT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(log.find("Native preview: stopped\n", stopping), std::string::npos) << log;
  expect_the_exchange_on_disk(prefix);
}

// The number the terminal showed after `label` ("exit-" gives 0 for "exit-0"), -1 when it
// showed none: the typed command shows `label` followed by "$", not by a digit.
int shown_number(const std::string& shown, const std::string& label) {
  for (auto at = shown.find(label); at != std::string::npos; at = shown.find(label, at + 1)) {
    const char* first = shown.data() + at + label.size();
    int number = -1;
    if (std::from_chars(first, shown.data() + shown.size(), number).ec == std::errc()) return number;
  }
  return -1;
}

// What the page tells the program and the program keeps in memory until its stop, when it
// writes it: a drink the companion played. A world report follows, whose answer says that
// both were taken.
void tell_of_a_drink(const StarterPrefix& prefix) {
  PageSocket socket(prefix);
  ASSERT_TRUE(socket.opened) << prefix.dump();
  ASSERT_TRUE(socket.send(R"({"type":"routine_result","status":"completed","id":"r1","name":"drink"})"));
  ASSERT_TRUE(socket.send(R"({"type":"world","emotions":{"trust":0.4},"block":"mood=calm\n"})"));
  ASSERT_TRUE(socket.read_until([](const nlohmann::json& m) { return typed(m, "personality"); }, std::chrono::seconds(30)))
      << socket.dump();
}

void expect_the_drink_on_disk(const StarterPrefix& prefix) {
  const std::string life = file_bytes(prefix.data() / "life.json");
  EXPECT_NE(life.find("\"result:routine:r1\""), std::string::npos) << life;
}

// The program as a job of an interactive shell on a terminal of the test's, as a person runs
// it there.
struct ShellJob {
  StarterPrefix prefix;
  quorin::testing::InteractiveShell shell{prefix.environment({StarterPrefix::model_threads()})};
  const std::string program = "'" + prefix.program().string() + "'";
  pid_t job = -1;

  // Types `line` once the shell shows its prompt.
  ::testing::AssertionResult type_at_prompt(const std::string& line) {
    if (!shell.wait_shown("$ ", std::chrono::seconds(30))) return ::testing::AssertionFailure() << shell.terminal().shown();
    shell.type(line + "\n");
    return ::testing::AssertionSuccess();
  }
  // The program in the foreground, the shell saying how it ended.
  ::testing::AssertionResult start_in_the_foreground() {
    if (auto typed = type_at_prompt(program + "; echo \"exit-$?\""); !typed) return typed;
    if ((job = shell.foreground_job(std::chrono::seconds(30))) <= 0) return ::testing::AssertionFailure() << shell.terminal().shown();
    return ::testing::AssertionSuccess();
  }
  bool logged(const std::string& text, std::chrono::seconds limit) const {
    return eventually([&] { return prefix.started_log().find(text) != std::string::npos; }, limit);
  }
  // The shell's job is not the prefix's child: the log says when it serves.
  bool serving(std::chrono::seconds limit) const { return eventually([&] { return prefix.serving(); }, limit); }
  // The exit code the shell showed, once it showed one; -1 when none came within `limit`.
  int shown_exit(std::chrono::seconds limit) {
    int code = -1;
    eventually([&] { return (code = shown_number(shell.terminal().shown(), "exit-")) >= 0; }, limit);
    return code;
  }
  // The log of a run that the stop ended cleanly, its state written.
  void expect_a_clean_stop() const {
    const std::string log = prefix.started_log();
    EXPECT_NE(log.find("Native preview: stopped\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ends Quorin at once"), std::string::npos) << log;
  }
};

// A job stopped with Ctrl-Z right after a typed exchange, while its brain still records the
// turn, whose terminal is then closed, gets the shell's SIGHUP and SIGTERM together as it
// continues, which are one stop: it exits 0 with the exchange on disk. It lost that in about
// half of its runs while the two were taken for a first and a second stop, whichever of its
// threads took them first, so the case runs twice here (and twenty times, without the models,
// in the stop tests).
TEST_F(StarterProgram, AJobStoppedWithCtrlZKeepsItsExchangeWhenItsTerminalCloses) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    ShellJob job;
    ASSERT_TRUE(job.type_at_prompt(job.program));
    ASSERT_GT(job.job = job.shell.foreground_job(std::chrono::seconds(30)), 0) << job.shell.terminal().shown();
    ASSERT_TRUE(job.serving(std::chrono::seconds(180))) << job.prefix.dump();
    ASSERT_NO_FATAL_FAILURE(share_an_exchange(job.prefix));
    job.shell.type("\x1a");
    ASSERT_TRUE(job.shell.wait_stopped(job.job, std::chrono::seconds(30))) << job.shell.terminal().shown();
    job.shell.terminal().hang_up();
    double seconds = 0;
    const int status = job.shell.end_of(job.job, std::chrono::seconds(60), &seconds);
    std::printf("stop to exit %.2f s\n", seconds);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << job.prefix.started_log();
    job.expect_a_clean_stop();
    expect_the_exchange_on_disk(job.prefix);
  }
}

// Ctrl-S holds the terminal while the program starts, so that the terminal cannot take the
// line with the jar's address; a SIGTERM or a SIGHUP from elsewhere then ends it as promptly
// as ever, exit 0 with what it was told on disk, the terminal still held: no line to the
// terminal holds the start or the exit, the stop notice included. Ctrl-Q then lets the
// terminal show what the shell says of the job's end.
TEST_F(StarterProgram, AJobWhoseTerminalIsHeldWhileItStartsEndsOnAStopFromElsewhere) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    ShellJob job;
    ASSERT_TRUE(job.start_in_the_foreground());
    job.shell.type("\x13");
    ASSERT_TRUE(eventually([&] { return job.shell.terminal().output_held(); }, std::chrono::seconds(30)));
    // The log has the address before the terminal is told it.
    ASSERT_TRUE(job.logged(quorin::testing::kOpenLine, std::chrono::seconds(180))) << job.prefix.dump();
    if (job.serving(std::chrono::seconds(10))) ASSERT_NO_FATAL_FAILURE(tell_of_a_drink(job.prefix));
    const auto asked = std::chrono::steady_clock::now();
    ::kill(job.job, signal);
    const bool gone = job.shell.wait_gone(job.job, std::chrono::seconds(20));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::printf("stop to exit %.2f s\n", seconds);
    EXPECT_TRUE(gone) << job.prefix.started_log();
    EXPECT_TRUE(job.shell.terminal().output_held());
    job.shell.type("\x11");
    EXPECT_EQ(job.shown_exit(std::chrono::seconds(30)), 0) << job.shell.terminal().shown() << "\n" << job.prefix.started_log();
    job.expect_a_clean_stop();
    expect_the_drink_on_disk(job.prefix);
  }
}

// Started in the background of a terminal that stops background writers (`stty tostop`),
// the program shows its address there and serves, rather than being stopped at that line; a
// typed exchange is answered, and `kill %1` ends it with exit 0, the stop notice on the
// terminal and the exchange on disk.
TEST_F(StarterProgram, AJobInTheBackgroundOfATerminalThatStopsBackgroundWritersServesAndEndsOnKill) {
  ShellJob job;
  ASSERT_TRUE(job.type_at_prompt("stty tostop; " + job.program + " & echo \"job-$!\""));
  ASSERT_TRUE(eventually([&] { return (job.job = shown_number(job.shell.terminal().shown(), "job-")) > 0; },
                         std::chrono::seconds(30)))
      << job.shell.terminal().shown();
  job.shell.adopt(job.job);
  // The log has the address before the terminal is told it.
  ASSERT_TRUE(job.logged(quorin::testing::kOpenLine, std::chrono::seconds(180))) << job.prefix.dump();
  const bool serving = job.serving(std::chrono::seconds(10));
  EXPECT_FALSE(quorin::testing::InteractiveShell::wait_stopped(job.job, std::chrono::seconds(0)))
      << job.shell.terminal().shown();
  ASSERT_TRUE(serving) << job.prefix.dump() << "\n" << job.shell.terminal().shown();
  EXPECT_TRUE(job.shell.wait_shown(quorin::testing::kOpenLine + job.prefix.jar_address() + "\n", std::chrono::seconds(10)))
      << job.shell.terminal().shown();
  ASSERT_NO_FATAL_FAILURE(share_an_exchange(job.prefix));
  const std::size_t typed_at = job.shell.terminal().shown().size();
  job.shell.type("kill %1; wait %1; echo \"exit-$?\"\n");
  const auto asked = std::chrono::steady_clock::now();
  const bool gone = job.shell.wait_gone(job.job, std::chrono::seconds(20));
  std::printf("kill %%1 to exit %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_TRUE(gone) << job.shell.terminal().shown() << "\n" << job.prefix.started_log();
  EXPECT_EQ(job.shown_exit(std::chrono::seconds(30)), 0) << job.shell.terminal().shown();
  EXPECT_TRUE(job.shell.wait_shown("Quorin is stopping (interrupt or terminate it again to end it at once)\n",
                                   std::chrono::seconds(5), typed_at))
      << job.shell.terminal().shown();
  job.expect_a_clean_stop();
  expect_the_exchange_on_disk(job.prefix);
}

// A stop 50 ms after a reply's text has ended, as other programs take the CPUs, two on each:
// the brain is still recording the turn, the speech worker may still speak the reply, and
// the teardown frees the models beside the busy programs. The program ends within two
// seconds, exit 0, with the exchange on disk.
TEST_F(StarterProgram, AStopJustAfterAReplysEndEndsWithinTwoSecondsOnBusyCpus) {
  StarterPrefix prefix;
  ASSERT_TRUE(prefix.start()) << prefix.dump();
  PageSocket socket(prefix);
  ASSERT_TRUE(socket.opened) << prefix.dump();
  ASSERT_TRUE(socket.send(R"({"type":"world","emotions":{"trust":0.4},"block":"mood=calm\n"})"));
  ASSERT_TRUE(socket.send(R"({"type":"routine_result","status":"completed","id":"r1","name":"drink"})"));
  const Reply reply = ask(socket, "My name is Robin and I brought you a ball.");
  ASSERT_FALSE(reply.done.empty()) << "aborted: " << reply.aborted << "\n" << page_errors(socket);
  const quorin::testing::BusyPrograms busy(quorin::testing::usable_cpus_times(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double seconds = 0;
  EXPECT_EQ(prefix.terminate(std::chrono::seconds(30), &seconds), 0) << prefix.dump();
  std::printf("SIGTERM 50 ms after the reply's end to exit: %.2f s\n", seconds);
  EXPECT_LT(seconds, 2.0) << prefix.started_log();
  expect_the_exchange_on_disk(prefix);
}

// Stopped while it starts, at points picked by the lines it logs, the program ends by its own
// hand with exit 0 and the stop in its log, long before it would have served; the next start
// over the same folders serves.
TEST_F(StarterProgram, AStopWhileTheModelsLoadEndsTheStartCleanly) {
  struct Row {
    const char* name;
    int signal;
    const char* line;
  };
  const Row rows[] = {
      {"as the core starts", SIGINT, "Native preview: no windows: running the core and the loopback server only\n"},
      {"while the models load", SIGTERM, " CPUs, "},
  };
  StarterPrefix prefix;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    prefix.launch({"QUORIN_LLAMA_THREADS=2"});
    ASSERT_TRUE(eventually([&] { return prefix.started_log().find(row.line) != std::string::npos || !prefix.running(); },
                           std::chrono::seconds(60)))
        << prefix.dump();
    double seconds = 0;
    EXPECT_EQ(prefix.terminate(std::chrono::seconds(60), &seconds, row.signal), 0) << prefix.dump();
    std::printf("%s: stop to exit %.2f s\n", row.name, seconds);
    prefix.expect_stopped_before_serving();
  }
  prefix.expect_next_start_serves();
}

// An 8-bit RGB PNG of `width` x `height` pixels in a colour ramp.
std::string ramp_png(int width, int height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      row[3 * x] = static_cast<png_byte>(255 * x / std::max(width - 1, 1));
      row[3 * x + 1] = static_cast<png_byte>(255 * y / std::max(height - 1, 1));
      row[3 * x + 2] = 128;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Pictures uploaded as the page uploads them go the whole way of an inspection: the
// starter's projector, the image prompt in the model's own markers, the model's greedy
// answer and its reading. The inert projector sees nothing and the starter's small base
// model fills in nothing, but its answer is the prompt's JSON form, so each picture ends
// "ready" with a summary.
TEST_F(StarterProgram, UploadedPicturesGoTheWholeWayOfAnInspection) {
  StarterPrefix prefix;
  ASSERT_TRUE(prefix.start()) << prefix.dump();
  PageSocket socket(prefix);
  ASSERT_TRUE(socket.opened) << prefix.dump() << socket.dump();
  const std::string host = "127.0.0.1:" + std::to_string(prefix.port);
  std::vector<std::string> ids;
  for (const auto& [width, height] : {std::pair{320, 240}, std::pair{2, 2}}) {
    const std::string png = ramp_png(width, height);
    Client upload(prefix.port);
    ASSERT_TRUE(upload.send("POST /api/images HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + prefix.origin() +
                            "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(png.size()) +
                            "\r\nConnection: close\r\n\r\n" + png));
    const std::string answer = upload.response(std::chrono::seconds(10));
    ASSERT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
    ids.push_back(nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4)).at("id"));
  }
  // The page's view of each picture, from the last "images" frame that lists it.
  std::map<std::string, nlohmann::json> shown;
  const auto settled = [&] {
    for (const std::string& id : ids) {
      const auto it = shown.find(id);
      if (it == shown.end()) return false;
      const std::string status = it->second.value("status", "");
      if (status != "ready" && status != "failed") return false;
    }
    return true;
  };
  socket.read_until(
      [&](const nlohmann::json& m) {
        if (!typed(m, "images") || !m["images"].is_array()) return false;
        for (const auto& picture : m["images"]) {
          if (picture.is_object()) shown[picture.value("id", "")] = picture;
        }
        return settled();
      },
      std::chrono::seconds(120));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(shown.count(id)) << socket.dump() << prefix.dump();
    EXPECT_EQ(shown[id].value("status", ""), "ready") << shown[id].dump();
    EXPECT_EQ(shown[id].value("error", "(none)"), "") << shown[id].dump();
    EXPECT_NE(shown[id].value("summary", ""), "") << shown[id].dump();
  }
  EXPECT_EQ(prefix.terminate(std::chrono::seconds(30)), 0) << prefix.dump();
}

}  // namespace
}  // namespace quorin::app
