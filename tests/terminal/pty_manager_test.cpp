#include "terminal/pty_manager.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "events/event_capture.hpp"
#include "events/event_emitter.hpp"
#include "platform/child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "terminal/mixed_output.hpp"
#include "terminal/reader_faults.hpp"
#include "terminal/terminal_test_support.hpp"
#include "text/base64.hpp"
#include "platform/proc_stat.hpp"

namespace quaverlin::terminal {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;

struct ProcessIds {
  pid_t pid;
  pid_t group;
  pid_t session;
};

// Every live (not yet ended) process with its group and session ids. Ended
// ones may linger as zombies until whoever adopted them reaps them.
std::vector<ProcessIds> live_processes() {
  std::vector<ProcessIds> live;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    platform::ProcStat stat;
    if (platform::read_proc_stat_of(std::stoi(name), stat) && stat.state != 'Z') {
      live.push_back({stat.pid, stat.group, stat.session});
    }
  }
  return live;
}

// Live processes whose group or session id is `id`.
std::vector<pid_t> live_members(pid_t id) {
  std::vector<pid_t> members;
  for (const auto& process : live_processes()) {
    if (process.group == id || process.session == id) members.push_back(process.pid);
  }
  return members;
}

bool group_gone_soon(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!live_members(group).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using quaverlin::testing::read_file;

class PtyManagerTest : public ::testing::Test {
 protected:
  PtyManagerTest() { manager.set_app(&emitter); }
  ~PtyManagerTest() override { manager.shutdown_all(); }

  PtySpawnRequest shell(std::string id, std::vector<std::string> args) {
    PtySpawnRequest request;
    request.data_dir = temp.path();
    request.session_id = std::move(id);
    request.command = "sh";
    request.command_line.program = "/bin/sh";
    request.command_line.args = std::move(args);
    request.command_line.cwd = temp.path();
    request.command_line.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    request.agent_type = "shell";
    request.size = {100, 30};
    return request;
  }

  // Spawns `request` and gives the output stream it opened (null where the
  // spawn failed).
  std::shared_ptr<events::TerminalStream> spawned_stream(PtySpawnRequest request) {
    std::promise<std::shared_ptr<events::TerminalStream>> opened;
    auto listening = emitter.terminal_output().listen(
        [&opened](const std::shared_ptr<events::TerminalStream>& stream) { opened.set_value(stream); });
    auto stream_future = opened.get_future();
    if (!manager.spawn(std::move(request))) return nullptr;
    return stream_future.get();
  }

  // Whether the terminal's output shows `text` within a bounded wait.
  bool shows_soon(const std::string& id, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (manager.get_live_scrollback(id).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string output_of(EventLog& log, const std::string& id) {
    std::string out;
    for (const auto& e : log.named("pty:data:" + id)) out += testing::bytes_of_payload(e.payload);
    return out;
  }

  quaverlin::testing::TempDir temp;
  events::EventEmitter emitter;
  PtyManager manager;
};

TEST_F(PtyManagerTest, ShellOutputReachesEventsScrollbackAndTheCastRecording) {
  EventLog log(emitter);
  log.watch_recording("s1");
  auto spawned = manager.spawn(shell("s1", {"-c", "printf hi; sleep 5"}));
  ASSERT_TRUE(spawned) << spawned.error().text();
  ASSERT_TRUE(log.wait_until([&](auto&) { return output_of(log, "s1").find("hi") != std::string::npos; }));
  EXPECT_EQ(manager.get_live_scrollback("s1"), "hi");
  EXPECT_FALSE(manager.has_exited("s1"));
  EXPECT_NE(reported_agent_state(manager, "s1"), "exited");
  ASSERT_TRUE(manager.kill("s1"));
  EXPECT_FALSE(manager.contains("s1"));

  const std::string tape = read_file(temp.path() / "recordings" / "s1" / "live.cast");
  std::istringstream lines(tape);
  std::string header, chapter, output;
  std::getline(lines, header);
  std::getline(lines, chapter);
  std::getline(lines, output);
  EXPECT_TRUE(header.starts_with(R"({"version":2,"width":100,"height":30,"timestamp":)")) << header;
  EXPECT_TRUE(header.ends_with(R"("title":"Session s1","env":{"TERM":"xterm-256color"},"agent_type":"shell"})"))
      << header;
  EXPECT_TRUE(chapter.ends_with(R"(,"c","Chapter 1"])")) << chapter;
  EXPECT_TRUE(output.ends_with(R"(,"o",")" + text::encode_base64("hi") + "\"]")) << output;
  // Each recorded line was also sent to the front end.
  EXPECT_TRUE(log.wait_until([&](auto&) { return log.named("recording:event:s1").size() >= 1; }));
  EXPECT_NE(log.named("recording:event:s1")[0].payload.find(text::encode_base64("hi")), std::string::npos);
}

TEST_F(PtyManagerTest, InputResizeAndExitAreSeenByTheShell) {
  EventLog log(emitter);
  ASSERT_TRUE(manager.spawn(shell("s2", {"-c", "read line; stty size; printf 'got:%s\\n' \"$line\"; exit 3"})));
  ASSERT_TRUE(manager.resize("s2", 120, 40));
  ASSERT_TRUE(manager.write("s2", "hello\r", true));
  ASSERT_TRUE(log.wait_until([&](auto&) { return !log.named("pty:exit:s2").empty(); }));
  const std::string out = output_of(log, "s2");
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
  // An ended terminal stays registered, known to have ended, and its end is announced once.
  EXPECT_TRUE(manager.contains("s2"));
  EXPECT_TRUE(manager.has_exited("s2"));
  EXPECT_EQ(reported_agent_state(manager, "s2"), "exited");
  std::this_thread::sleep_for(600ms);
  log.wait_until([](auto&) { return false; }, 100ms);
  EXPECT_EQ(log.named("pty:exit:s2").size(), 1u);
  EXPECT_EQ(manager.turn_counters("s2")->command_seq, 1u);
  EXPECT_FALSE(manager.spawn(shell("s2", {"-c", "true"})));
}

// A program that does not read its input yet holds up no writer: what its
// terminal cannot take is kept and reaches it in order once it reads, and a
// write past what is kept is refused instead of waiting.
TEST_F(PtyManagerTest, InputAProgramIsNotReadingIsKeptWithoutHoldingTheWriter) {
  EventLog log(emitter);
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  const auto go = temp.path() / "go";
  const auto received = temp.path() / "received";
  ASSERT_TRUE(manager.spawn(shell(
      "slow", {"-c", "stty raw -echo; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; head -c " +
                         std::to_string(kSize) + " > '" + received.string() + "'; echo taken"})));
  std::string sent;
  for (std::size_t line = 0; sent.size() < kSize; ++line) sent += "line " + std::to_string(line) + " of the input\n";
  sent.resize(kSize);
  auto writes = std::async(std::launch::async, [&] {
    for (std::size_t at = 0; at < sent.size(); at += 64 * 1024) {
      if (auto wrote = manager.write("slow", std::string_view(sent).substr(at, 64 * 1024), false); !wrote) {
        return wrote.error().text();
      }
    }
    return std::string("written");
  });
  const bool returned = writes.wait_for(20s) == std::future_status::ready;
  auto refused = manager.write("slow", std::string(9 * 1024 * 1024, 'x'), false);
  { std::ofstream touch(go); }
  ASSERT_TRUE(returned) << "the writes waited for a program that does not read";
  EXPECT_EQ(writes.get(), "written");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("not reading its input"), std::string::npos) << refused.error().text();
  ASSERT_TRUE(log.wait_until([&](auto&) { return output_of(log, "slow").find("taken") != std::string::npos; }, 60s));
  EXPECT_TRUE(read_file(received) == sent) << "the input arrived changed or out of order";
}

// The end of a terminal says how its process ended, in the event and to
// whoever asks the manager afterwards.
TEST_F(PtyManagerTest, TheExitEventCarriesTheExitStatus) {
  struct Case {
    std::string script;
    std::string payload;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {{"printf bye; exit 3", R"({"exitCode":3,"signal":null})", 3, std::nullopt},
                                   {"kill -KILL $$", R"({"exitCode":null,"signal":9})", std::nullopt, 9}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "exit-" + std::to_string(n++);
    EventLog log(emitter);
    ASSERT_TRUE(manager.spawn(shell(id, {"-c", c.script})));
    ASSERT_TRUE(log.wait_until([&](auto&) { return !log.named("pty:exit:" + id).empty(); })) << c.script;
    EXPECT_EQ(log.named("pty:exit:" + id).front().payload, c.payload) << c.script;
    const auto status = manager.exit_status(id);
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
  }
  EXPECT_FALSE(manager.exit_status("unknown"));

  // A killed interactive shell ends on the hang-up of its terminal.
  EventLog log(emitter);
  ASSERT_TRUE(manager.spawn(shell("killed", {"-i"})));
  ASSERT_TRUE(manager.kill("killed"));
  ASSERT_TRUE(log.wait_until([&](auto&) { return !log.named("pty:exit:killed").empty(); }));
  EXPECT_EQ(log.named("pty:exit:killed").front().payload, R"({"exitCode":null,"signal":1})");
}

// Once the exit has stopped the terminals, a late start (a front end's
// spawn already queued) is refused and leaves nothing behind: no terminal,
// no output stream.
TEST_F(PtyManagerTest, NoTerminalStartsOnceShutdownHasRun) {
  manager.shutdown_all();
  std::atomic<int> opened{0};
  auto listening = emitter.terminal_output().listen(
      [&opened](const std::shared_ptr<events::TerminalStream>&) { ++opened; });
  auto refused = manager.spawn(shell("late", {"-c", "sleep 30"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(), "The application is shutting down");
  EXPECT_FALSE(manager.running_or_starting("late"));
  EXPECT_EQ(manager.size(), 0U);
  EXPECT_EQ(opened.load(), 0);
}

TEST_F(PtyManagerTest, KillEndsTheWholeProcessGroupAtOnce) {
  ASSERT_TRUE(manager.spawn(shell("s3", {"-c", "trap '' TERM; sleep 30 & sleep 30"})));
  const pid_t pid = *manager.child_pid("s3");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager.kill("s3"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(group_gone_soon(pid)) << "the terminal's group survived the kill";
}

TEST_F(PtyManagerTest, SpawnRefusals) {
  auto request = shell("bad", {"-c", "true"});
  for (const std::string& cwd : std::vector<std::string>{"   ", (temp.path() / "missing").string()}) {
    request.command_line.cwd = cwd;
    auto refused = manager.spawn(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_TRUE(refused.error().text().starts_with("PTY spawn refused: cwd is missing or not a directory (session=bad"))
        << refused.error().text();
  }
  request.command_line.cwd = temp.path();
  request.command_line.program = "/nonexistent/program";
  auto failed = manager.spawn(request);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to spawn command: ")) << failed.error().text();
  EXPECT_FALSE(manager.contains("bad"));
}

TEST_F(PtyManagerTest, OverlappingSpawnsOfOneIdLeaveOneKillableTerminal) {
  std::vector<std::thread> spawners;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    spawners.emplace_back([&] {
      if (manager.spawn(shell("same", {"-c", "sleep 30"}))) ++started;
    });
  }
  for (auto& t : spawners) t.join();
  EXPECT_EQ(started.load(), 1);
  const pid_t pid = *manager.child_pid("same");
  ASSERT_TRUE(manager.kill("same"));
  EXPECT_TRUE(group_gone_soon(pid));
}

// A session's end takes its terminals that are still starting too: one that
// registers after the sweep would run on in an ended session.
TEST_F(PtyManagerTest, TheEndOfASessionWaitsForItsTerminalsStillStarting) {
  auto request = shell("S::shell:1", {"-c", "sleep 1; echo started >&3; exec sleep 600"});
  request.command_line.start_report_fd = 3;
  auto spawning = std::async(std::launch::async, [&] { return manager.spawn(std::move(request)).has_value(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!manager.running_or_starting("S::shell:1") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  manager.kill_session_terminals("S");
  EXPECT_TRUE(spawning.get());
  EXPECT_FALSE(manager.contains("S::shell:1"));
}

// However a terminal ends (killed alone, with its session, at exit), its
// output goes to the keep_scrollback hook: nothing else keeps it once the
// terminal is forgotten.
TEST_F(PtyManagerTest, EveryEndOfATerminalHandsItsOutputOver) {
  struct Kept {
    std::mutex mutex;
    std::map<std::string, std::string> output;
  };
  auto kept = std::make_shared<Kept>();
  PtyManagerHooks hooks;
  hooks.keep_scrollback = [kept](std::string_view id, std::string output) {
    std::lock_guard lock(kept->mutex);
    kept->output[std::string(id)] += output;
  };
  manager.set_hooks(std::move(hooks));
  struct End {
    std::vector<std::string> ids;
    std::function<void()> end;
  };
  const std::vector<End> ends = {
      {{"killed"}, [&] { ASSERT_TRUE(manager.kill("killed")); }},
      {{"closed", "closed::shell:1"}, [&] { EXPECT_EQ(manager.kill_session_terminals("closed"), 2U); }},
      {{"at-exit"}, [&] { manager.shutdown_all(); }},
  };
  const std::string last = "last words\r\n";
  for (const auto& end : ends) {
    SCOPED_TRACE(end.ids[0]);
    for (const auto& id : end.ids) {
      ASSERT_TRUE(manager.spawn(shell(id, {"-c", "printf 'last words\\n'; sleep 30"})));
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (manager.get_live_scrollback(id) != last && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(manager.get_live_scrollback(id), last);
    }
    end.end();
    std::lock_guard lock(kept->mutex);
    for (const auto& id : end.ids) {
      EXPECT_FALSE(manager.contains(id));
      EXPECT_EQ(kept->output[id], last) << id;
    }
  }
}

// A session's end and the exit hang up every terminal before anything is
// killed, so that programs end by themselves: a shell's trap runs, and git
// removes its lock files (a kill would leave the worktree's index locked).
TEST_F(PtyManagerTest, TheEndOfASessionAndTheExitHangUpEveryTerminalFirst) {
  struct End {
    std::string session;
    std::function<void()> end;
  };
  const std::vector<End> ends = {
      {"closed", [&] { EXPECT_EQ(manager.kill_session_terminals("closed"), 3U); }},
      {"at-exit", [&] { manager.shutdown_all(); }},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.session);
    const auto folder = temp.path() / end.session;
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> marks;
    for (const std::string& id : {end.session, end.session + "::shell:1"}) {
      marks.push_back(folder / ("mark-" + std::to_string(marks.size())));
      const std::string trap = "trap 'echo hup > \"" + marks.back().string() + "\"; exit 0' HUP TERM";
      ASSERT_TRUE(manager.spawn(shell(id, {"-c", trap + "; printf ready; while :; do sleep 0.05; done"})));
      ASSERT_TRUE(shows_soon(id, "ready"));
    }
    // git waiting for its editor holds the index lock.
    auto git = shell(end.session + "::shell:git",
                     {"-c", "git init -q repo && cd repo && echo one > f && git add f && git commit -qm one && "
                            "echo two > f && exec git commit -a"});
    git.command_line.cwd = folder;
    git.command_line.env.insert({{"HOME", folder.string()},
                                 {"GIT_CONFIG_NOSYSTEM", "1"},
                                 {"GIT_EDITOR", "sleep 60; :"},
                                 {"GIT_AUTHOR_NAME", "a"},
                                 {"GIT_AUTHOR_EMAIL", "a@example.com"},
                                 {"GIT_COMMITTER_NAME", "a"},
                                 {"GIT_COMMITTER_EMAIL", "a@example.com"}});
    ASSERT_TRUE(manager.spawn(git));
    const auto lock = folder / "repo" / ".git" / "index.lock";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(lock) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(lock)) << manager.get_live_scrollback(git.session_id);

    end.end();
    EXPECT_EQ(manager.size(), 0U);
    // Each child has been reaped by now: what its trap writes is there.
    for (const auto& mark : marks) EXPECT_EQ(read_file(mark), "hup\n") << mark;
    EXPECT_FALSE(std::filesystem::exists(lock)) << "git was killed before it could remove its lock";
  }
}

// Only a session's own terminal is recorded: nothing captures or plays the
// tape of a shell beside it, which would grow run after run and keep what
// was typed there.
TEST_F(PtyManagerTest, OnlyASessionsOwnTerminalIsRecorded) {
  for (int run = 0; run < 2; ++run) {
    for (const std::string& id : std::vector<std::string>{"taped", "taped::shell:1", "taped::guest:g1"}) {
      ASSERT_TRUE(manager.spawn(shell(id, {"-c", "printf ready; read secret; sleep 30"})));
      ASSERT_TRUE(shows_soon(id, "ready"));
      ASSERT_TRUE(manager.write(id, "hunter2\r", true));
      EXPECT_EQ(manager.send_recording_keyframe(id, "screen"), id == "taped") << id;
      EXPECT_EQ(manager.capture_recording(id, 2s).has_value(), id == "taped") << id;
      ASSERT_TRUE(manager.kill(id));
    }
  }
  const auto recordings = temp.path() / "recordings";
  EXPECT_TRUE(std::filesystem::exists(recordings / "taped" / "live.cast"));
  std::vector<std::string> tapes;
  for (const auto& entry : std::filesystem::directory_iterator(recordings)) {
    tapes.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(tapes, std::vector<std::string>{"taped"});
}

// The session's counters are stored by its own terminal: one started beside
// it counts on from a copy, which would take the stored counts back. One
// started while no terminal of the session runs is the session's counter.
TEST_F(PtyManagerTest, OnlyATerminalNotBesideTheSessionsRunningOneStoresItsCounters) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> stored;
  PtyManagerHooks hooks;
  hooks.persist_continuity_snapshot = [&](std::string_view id, const TurnCounters& counters) {
    std::lock_guard lock(mutex);
    stored.emplace_back(std::string(id), counters.command_seq.value_or(0));
  };
  manager.set_hooks(std::move(hooks));
  const std::vector<std::string> beside{"counted::shell:1", "counted::guest:g1"};
  ASSERT_TRUE(manager.spawn(shell("counted", {"-c", "sleep 30"})));
  for (const auto& id : beside) ASSERT_TRUE(manager.spawn(shell(id, {"-c", "sleep 30"})));
  for (const std::string id : {"counted", "counted", "counted::shell:1", "counted::guest:g1", "counted"}) {
    ASSERT_TRUE(manager.write(id, "x\r", true));
  }
  EXPECT_EQ(manager.turn_counters("counted::shell:1")->command_seq, 1u);
  EXPECT_EQ(manager.kill_session_terminals("counted"), 3u);
  ASSERT_TRUE(manager.spawn(shell("counted::shell:2", {"-c", "sleep 30"})));
  ASSERT_TRUE(manager.write("counted::shell:2", "x\r", true));
  std::lock_guard lock(mutex);
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::uint64_t>>{
                        {"counted", 1}, {"counted", 2}, {"counted", 3}, {"counted::shell:2", 1}}));
}

TEST_F(PtyManagerTest, UnknownIdsAreQuietlyIgnored) {
  EXPECT_TRUE(manager.write("nobody", "x", true));
  EXPECT_TRUE(manager.resize("nobody", 10, 10));
  EXPECT_TRUE(manager.kill("nobody"));
  EXPECT_EQ(manager.get_live_scrollback("nobody"), "");
  EXPECT_FALSE(manager.get_agent_status("nobody"));
}

// A read can end inside a character (a long redraw of box-drawing
// characters read in pieces): the state tracker still reads the text on both
// sides of the cut, so a prompt after it is seen.
TEST_F(PtyManagerTest, APromptAfterACharacterCutBetweenTwoReadsIsSeen) {
  // "\342\224\200" is one box-drawing character, written in two halves.
  auto request = shell("0123456789abcdee",
                       {"-c", "stty raw -echo; printf '\\342\\224'; sleep 0.3; printf '\\200 continue? [Y/n] '; sleep 5"});
  ASSERT_TRUE(manager.spawn(request));
  AgentState state = AgentState::working;
  for (int i = 0; i < 500 && state != AgentState::permission; ++i) {
    std::this_thread::sleep_for(10ms);
    state = manager.get_agent_status("0123456789abcdee").value_or(AgentState::working);
  }
  EXPECT_EQ(state, AgentState::permission);
}

TEST_F(PtyManagerTest, BusyAgentsAreListedForTheExitConfirmation) {
  auto request = shell("0123456789abcdef", {"-c", "sleep 5"});
  request.agent_type = "codex";
  ASSERT_TRUE(manager.spawn(request));
  // A fresh agent counts as working until it falls quiet.
  EXPECT_EQ(manager.active_agent_lines(), std::vector<std::string>{"01234567 (working)"});
}

// An ended terminal refuses input and sizes before anything counts them:
// no command is counted, the dead agent does not show as working, the
// recording gets nothing, and the exit confirmation does not list it.
TEST_F(PtyManagerTest, AnEndedTerminalTakesNoInputOrSizeAndIsNotBusy) {
  const std::string id = "0123456789abcdeg";
  EventLog log(emitter);
  auto request = shell(id, {"-c", "printf 'continue? [Y/n] '; exit 0"});
  request.agent_type = "codex";
  ASSERT_TRUE(manager.spawn(request));
  ASSERT_TRUE(log.wait_until([&](auto&) { return !log.named("pty:exit:" + id).empty(); }));
  // The question was the program's last output: the agent waited for an answer.
  ASSERT_EQ(manager.get_agent_status(id), AgentState::permission);
  const auto before = *manager.turn_counters(id);
  for (const bool submitted : {false, true}) {
    auto refused = manager.write(id, "y\r", submitted);
    ASSERT_FALSE(refused) << submitted;
    EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_NE(refused.error().text().find("has ended"), std::string::npos) << refused.error().text();
  }
  auto resized = manager.resize(id, 90, 20);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().code(), error::ErrorCode::invalid_operation);
  const auto after = *manager.turn_counters(id);
  EXPECT_EQ(after.command_seq, before.command_seq);
  EXPECT_EQ(after.pending_turns, before.pending_turns);
  EXPECT_EQ(manager.get_agent_status(id), AgentState::permission);
  EXPECT_EQ(reported_agent_state(manager, id), "exited");
  EXPECT_TRUE(manager.active_agent_lines().empty());
  ASSERT_TRUE(manager.kill(id));
  // What was sent is on the bus already: this only reads it.
  log.wait_until([](auto&) { return false; }, 200ms);
  // Every state the terminal sent came before its end (the refusals send none).
  std::size_t exit_at = 0;
  for (std::size_t i = 0; i < log.all().size(); ++i) {
    if (log.all()[i].event == "pty:exit:" + id) exit_at = i;
  }
  for (std::size_t i = exit_at; i < log.all().size(); ++i) {
    EXPECT_NE(log.all()[i].event, "session:state_changed") << log.all()[i].payload;
  }
  const std::string tape = read_file(temp.path() / "recordings" / id / "live.cast");
  EXPECT_EQ(tape.find(R"(,"i",)"), std::string::npos) << tape;
  EXPECT_EQ(tape.find(R"(,"r",)"), std::string::npos) << tape;
}

TEST_F(PtyManagerTest, LiveScrollbackKeepsTheNewestTwoMebibytes) {
  ASSERT_TRUE(manager.spawn(shell("big", {"-c", "head -c 3145728 /dev/zero | tr '\\0' 'x'; printf END; sleep 60"})));
  // Generous: 3 MiB through a pty takes well over ten seconds under the
  // thread sanitizer on a busy machine; the loop ends as soon as END is in.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string scrollback;
  while (std::chrono::steady_clock::now() < deadline) {
    scrollback = manager.get_live_scrollback("big");
    if (scrollback.ends_with("END")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(scrollback.size(), 2u * 1024 * 1024);
  EXPECT_TRUE(scrollback.ends_with("xxxEND"));
}

// The output of a tape's "o" lines, in order.
std::string tape_output(const std::string& tape) {
  std::string out;
  std::istringstream lines(tape);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(R"(,"o",")");
    if (at == std::string::npos || !line.ends_with("\"]")) continue;
    const std::size_t from = at + 6;
    auto bytes = text::decode_base64(std::string_view(line).substr(from, line.size() - 2 - from));
    if (!bytes) return "undecodable line: " + line;
    out += *bytes;
  }
  return out;
}

// A web-remote connection's way of reading the output (it watches a
// descriptor of its own and reads what waits whenever it may) against the
// reader thread, which reads whatever the connection leaves: the two take
// turns thousands of times, and every byte reaches the stream and the
// recording once and in order, before the end.
TEST_F(PtyManagerTest, OutputReadInTurnsByAConnectionAndTheReaderThreadArrivesOnceAndInOrder) {
  using Read = events::TerminalOutputSource::Read;
  const auto stream = spawned_stream(shell("turns", {"-c", "stty raw -echo; " + testing::MixedOutput::script()}));
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(stream->source(), nullptr);
  // Attached once the program may already have written: the stream is
  // followed from where the reader joined it (the recording holds it all).
  auto reader = stream->attach({});
  std::optional<std::uint64_t> joined_at;
  const int descriptor = stream->source()->duplicate_output_descriptor();
  ASSERT_GE(descriptor, 0);

  std::string received;
  std::optional<std::string> exit_payload;
  std::map<Read, int> reads;
  // As the connection does: it reads first until it leaves a burst to the
  // reader thread, and takes the reading up again once it has it all.
  bool watching = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!exit_payload && std::chrono::steady_clock::now() < deadline) {
    if (!watching) stream->source()->watch(watching = true);
    pollfd ready{descriptor, POLLIN, 0};
    if (::poll(&ready, 1, 2) > 0) {
      const Read read = stream->source()->read_waiting();
      ++reads[read];
      if (read == Read::left) watching = false;
    }
    while (auto read = reader->take(1 << 20)) {
      if (!joined_at) joined_at = read->offset;
      EXPECT_EQ(read->offset, *joined_at + received.size()) << "a hole or a repeat in the stream";
      received += read->bytes;
      if (read->exit_payload) exit_payload = read->exit_payload;
    }
  }
  stream->source()->watch(false);
  ::close(descriptor);
  ASSERT_TRUE(exit_payload) << "no end within the time; " << received.size() << " bytes came";
  const std::string expected = testing::MixedOutput::expected();
  ASSERT_TRUE(joined_at);
  ASSERT_LE(*joined_at, expected.size());
  EXPECT_EQ(received.size(), expected.size() - *joined_at);
  EXPECT_TRUE(received == expected.substr(*joined_at)) << "the stream's bytes differ from the program's output";
  EXPECT_GT(reads[Read::took], 0) << "the connection never read";
  std::printf("connection reads: %d took, %d left to the reader thread, %d found nothing, %d at the end\n",
              reads[Read::took], reads[Read::left], reads[Read::nothing], reads[Read::ended]);

  ASSERT_TRUE(manager.kill("turns"));
  const std::string tape = read_file(temp.path() / "recordings" / "turns" / "live.cast");
  const std::string recorded = tape_output(tape);
  EXPECT_EQ(recorded.size(), expected.size());
  EXPECT_TRUE(recorded == expected) << "the recording's output differs from the program's";
}

// A connection that reads the output first, on a terminal that has nothing
// to say: its reader thread sleeps (no look now and then) until output
// comes; output the connection then leaves unread still reaches the stream.
TEST_F(PtyManagerTest, AnIdleTerminalReadByAConnectionLetsItsReaderSleepAndOutputItLeavesStillArrives) {
  using Read = events::TerminalOutputSource::Read;
  const auto stream = spawned_stream(shell("idle", {"-c", "stty raw -echo; printf ready; exec cat"}));
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(stream->source(), nullptr);
  auto reader = stream->attach({});
  const int descriptor = stream->source()->duplicate_output_descriptor();
  ASSERT_GE(descriptor, 0);
  stream->source()->watch(true);
  // The reader joins at the stream's end, and the terminal may have written
  // before: what came until then is taken from the stream's start, and the
  // reader's bytes from where that ends.
  std::string received;
  if (auto before = stream->since(0)) received = before->bytes;
  auto take = [&] {
    while (auto read = reader->take(1 << 20)) {
      if (read->offset + read->bytes.size() <= received.size()) continue;
      ASSERT_LE(read->offset, received.size()) << "a hole in the output";
      received += read->bytes.substr(received.size() - read->offset);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{descriptor, POLLIN, 0};
    if (::poll(&ready, 1, 10) > 0 && stream->source()->read_waiting() == Read::left) stream->source()->watch(true);
    take();
  }
  ASSERT_NE(received.find("ready"), std::string::npos) << received;

  // Some whole stretch without a wake of the reader thread, while nothing
  // comes (a reader that looks now and then never has one).
  bool slept = false;
  for (int attempt = 0; attempt < 50 && !slept; ++attempt) {
    const auto before = manager.reader_wakes("idle");
    ASSERT_TRUE(before);
    pollfd ready{descriptor, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 100), 0) << "output came from the idle terminal";
    slept = manager.reader_wakes("idle") == before;
  }
  EXPECT_TRUE(slept) << "the reader thread of an idle terminal kept waking";

  // The connection stops coming without leaving the reading: the reader
  // thread reads the echo a moment after it came.
  const auto before_echo = manager.reader_wakes("idle");
  ASSERT_TRUE(manager.write("idle", "ping", false));
  while (received.find("ping") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    take();
  }
  EXPECT_EQ(received, "readyping");
  EXPECT_GT(manager.reader_wakes("idle"), before_echo);
  stream->source()->watch(false);
  ::close(descriptor);
}

// Follows every terminal stream opened from its first byte to its end.
class StreamFollower {
 public:
  explicit StreamFollower(events::EventEmitter& emitter)
      : state_(std::make_shared<State>()),
        listening_(emitter.terminal_output().listen([state = state_](const std::shared_ptr<events::TerminalStream>& stream) {
          std::lock_guard lock(state->mutex);
          // The stream may wake a reader a moment after it let go of it.
          state->reader = stream->attach([weak = std::weak_ptr<State>(state)] {
            if (auto woken = weak.lock()) {
              std::lock_guard wake_lock(woken->mutex);
              woken->came.notify_all();
            }
          });
        })) {}

  // Takes what the stream gives until `done()` holds or `timeout` passes.
  template <class Done>
  bool wait_until(Done done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mutex);
    take_locked();
    while (!done()) {
      const bool timed_out = state_->came.wait_until(lock, deadline) == std::cv_status::timeout;
      take_locked();
      if (timed_out) return done();
    }
    return true;
  }

  std::string bytes;
  std::optional<std::string> exit_payload;

 private:
  void take_locked() {
    while (state_->reader) {
      auto read = state_->reader->take(1 << 20);
      if (!read) return;
      bytes += read->bytes;
      if (read->exit_payload) exit_payload = read->exit_payload;
    }
  }

  struct State {
    std::mutex mutex;
    std::condition_variable came;
    std::shared_ptr<events::TerminalReader> reader;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<events::TerminalOutputHub::Listening> listening_;
};

std::size_t warnings_naming(const events::testing::LogCapture& log, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : log.lines_at(spdlog::level::warn)) count += line.message.find(text) != std::string::npos;
  return count;
}

class PtyManagerFaultTest : public PtyManagerTest {
 protected:
  ~PtyManagerFaultTest() override { clear_reader_failures_for_testing(); }
};

// The reader thread meeting the failures of a machine out of memory or
// descriptors, in the steps of its wait and in its reads: the terminal's
// stream goes on while its program runs (its input, all of its output) and
// ends with it, and each terminal says so once in the log.
TEST_F(PtyManagerFaultTest, AReaderThatCannotWaitOrReadAsUsualKeepsTheStreamUntilItsProgramEnds) {
  struct Case {
    const char* name;
    ReaderStep step;
    int count;
  };
  const std::vector<Case> cases = {
      {"no epoll set ever", ReaderStep::epoll_create, -1},
      {"a descriptor not added", ReaderStep::epoll_add, 1},
      // The input the program has not taken yet makes the reader wait for room.
      {"the output's entry never changed", ReaderStep::epoll_modify, -1},
      {"the first epoll wait failing", ReaderStep::epoll_wait, 1},
      {"every epoll wait failing", ReaderStep::epoll_wait, -1},
      {"the first reads failing", ReaderStep::output_read, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "fault-" + std::to_string(n++);
    events::testing::LogCapture log;
    StreamFollower follower(emitter);
    fail_reader_step_for_testing(c.step, c.count, ENOMEM);
    auto spawned = manager.spawn(shell(
        id, {"-c", "stty raw -echo; printf ready; head -c 1048576 > /dev/null; printf ' taken'; exit 5"}));
    ASSERT_TRUE(spawned) << spawned.error().text();
    ASSERT_TRUE(follower.wait_until(
        [&] { return follower.exit_payload || follower.bytes.find("ready") != std::string::npos; }));
    ASSERT_FALSE(follower.exit_payload) << "the stream ended while its program ran; it had: " << follower.bytes;
    // The program takes none of the input till the reader has met its
    // failure (which it logs): a program that kept up with the reader's
    // writes would leave no backlog, and the reader no room to wait for.
    const pid_t group = *manager.child_pid(id);
    ASSERT_EQ(::kill(-group, SIGSTOP), 0);
    ASSERT_TRUE(manager.write(id, std::string(1 << 20, 'i'), false));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (warnings_naming(log, "terminal " + id + " ") == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(::kill(-group, SIGCONT), 0);
    ASSERT_TRUE(follower.wait_until([&] { return follower.exit_payload.has_value(); }, 60s)) << follower.bytes;
    EXPECT_EQ(follower.bytes, "ready taken");
    EXPECT_EQ(*follower.exit_payload, R"({"exitCode":5,"signal":null})");
    clear_reader_failures_for_testing();
    EXPECT_EQ(warnings_naming(log, "terminal " + id + " "), 1u);
    ASSERT_TRUE(manager.kill(id));
  }
}

// Output that cannot be read at all: the stream stays open while the
// program runs and ends once it has ended, with how it ended.
TEST_F(PtyManagerFaultTest, OutputThatCannotBeReadEndsOnlyWithItsProgram) {
  events::testing::LogCapture log;
  StreamFollower follower(emitter);
  fail_reader_step_for_testing(ReaderStep::output_read, -1, ENOMEM);
  ASSERT_TRUE(manager.spawn(shell("unread", {"-c", "printf unread; read line; exit 7"})));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (warnings_naming(log, "terminal unread failed") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(warnings_naming(log, "terminal unread failed"), 1u) << "no read of the output failed";
  follower.wait_until([] { return false; }, 0ms);
  ASSERT_FALSE(follower.exit_payload) << "the stream ended while its program ran";
  ASSERT_TRUE(manager.write("unread", "go\r", true));
  ASSERT_TRUE(follower.wait_until([&] { return follower.exit_payload.has_value(); }));
  EXPECT_EQ(*follower.exit_payload, R"({"exitCode":7,"signal":null})");
  EXPECT_EQ(follower.bytes, "");
  EXPECT_EQ(warnings_naming(log, "terminal unread failed"), 1u) << "each failed read was logged";
  EXPECT_EQ(warnings_naming(log, "terminal unread still fails after its program ended"), 1u);
}

// A failed read by a connection that reads the output first leaves the
// output to the reader thread rather than ending it for the connection.
TEST_F(PtyManagerFaultTest, AConnectionsFailedReadLeavesTheOutputToTheReaderThread) {
  using Read = events::TerminalOutputSource::Read;
  StreamFollower follower(emitter);
  const auto stream = spawned_stream(shell("conn", {"-c", "stty raw -echo; printf ready; exec cat"}));
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(stream->source(), nullptr);
  ASSERT_TRUE(follower.wait_until([&] { return follower.bytes == "ready"; })) << follower.bytes;
  const int descriptor = stream->source()->duplicate_output_descriptor();
  ASSERT_GE(descriptor, 0);
  stream->source()->watch(true);
  ASSERT_TRUE(manager.write("conn", "ping", false));
  pollfd ready{descriptor, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the echo never came";
  // The failure is this thread's, the connection's: the reader thread's
  // reads of the same output do not use it up.
  fail_reader_step_on_this_thread_for_testing(ReaderStep::output_read, 1, ENOMEM);
  // A read that finds the reader thread reading just then leaves without
  // reading; the one after it reads.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  Read read = stream->source()->read_waiting();
  while (read == Read::left && reader_failures_left_for_testing(ReaderStep::output_read, true) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    read = stream->source()->read_waiting();
  }
  ASSERT_EQ(reader_failures_left_for_testing(ReaderStep::output_read, true), 0) << "the connection never read";
  EXPECT_EQ(read, Read::left) << "the failed read did not leave the output to the reader thread";
  EXPECT_TRUE(follower.wait_until([&] { return follower.bytes == "readyping" || follower.exit_payload; }));
  EXPECT_EQ(follower.bytes, "readyping");
  EXPECT_FALSE(follower.exit_payload) << "the stream ended while its program ran";
  EXPECT_NE(stream->source()->read_waiting(), Read::ended);
  stream->source()->watch(false);
  ::close(descriptor);
}

// Output that cannot be read from a terminal whose program has closed its
// side and runs on: the terminal is hung up for good, which epoll and poll()
// report whatever they are asked. While each failed read waits for its
// retry, the reader sleeps rather than waking for the hang-up again and
// again.
TEST_F(PtyManagerFaultTest, AReaderWaitingToReadAHungUpTerminalAgainSleeps) {
  for (const bool with_epoll : {true, false}) {
    SCOPED_TRACE(with_epoll ? "with epoll" : "with poll()");
    const std::string id = with_epoll ? "hung-epoll" : "hung-poll";
    events::testing::LogCapture log;
    if (!with_epoll) fail_reader_step_for_testing(ReaderStep::epoll_create, -1, ENOMEM);
    fail_reader_step_for_testing(ReaderStep::output_read, -1, ENOMEM);
    ASSERT_TRUE(manager.spawn(shell(id, {"-c", "exec </dev/null >/dev/null 2>&1; sleep 600"})));
    const std::string failed = "terminal " + id + " failed";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (warnings_naming(log, failed) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(warnings_naming(log, failed), 1u) << "no read of the output failed";
    const std::uint64_t before = *manager.reader_wakes(id);
    const auto from = std::chrono::steady_clock::now();
    // Not a wait for anything: the time over which the wakes are counted.
    std::this_thread::sleep_for(500ms);
    const std::uint64_t woke = *manager.reader_wakes(id) - before;
    // The reads are tried again every 100 ms: one wake for each, and one
    // more for the hang-up that the first finds. Woken by the hang-up, the
    // reader would wake millions of times.
    const auto retries = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - from) / 100ms) + 1;
    EXPECT_LE(woke, 2 * retries + 2) << "over " << retries << " retries";
    EXPECT_FALSE(manager.has_exited(id));
    clear_reader_failures_for_testing();
    ASSERT_TRUE(manager.kill(id));
  }
}

// Once the program has ended, a read that fails for a moment loses nothing
// of what the terminal still holds: the output is read again until the
// reader's drain time has passed.
TEST_F(PtyManagerFaultTest, AReadFailingForAMomentAfterTheProgramEndedLosesNoOutput) {
  events::testing::LogCapture log;
  StreamFollower follower(emitter);
  // Every read fails while the program runs, and the first two after its
  // end is seen (each waiting for the retry); then they work again.
  fail_output_reads_past_the_end_for_testing(2, ENOMEM);
  ASSERT_TRUE(manager.spawn(shell("late", {"-c", "printf kept; exit 3"})));
  ASSERT_TRUE(follower.wait_until([&] { return follower.exit_payload.has_value(); })) << follower.bytes;
  EXPECT_EQ(follower.bytes, "kept");
  EXPECT_EQ(*follower.exit_payload, R"({"exitCode":3,"signal":null})");
  EXPECT_EQ(warnings_naming(log, "still fails after its program ended"), 0u);
  EXPECT_EQ(warnings_naming(log, "terminal late failed"), 1u) << "no read failed";
}

// The bytes of a "pty:data:" event as the web view gets it (base64 in "data").
std::string web_view_bytes(const std::string& payload) {
  const std::string key = R"("data":")";
  const auto from = payload.find(key);
  if (from == std::string::npos) return "no data in " + payload;
  const auto start = from + key.size();
  auto bytes = text::decode_base64(std::string_view(payload).substr(start, payload.find('"', start) - start));
  return bytes ? *bytes : "undecodable " + payload;
}

// The web view hears of a terminal's end after all of its program's output:
// a burst, output still unread when the program is seen to have ended (its
// reads fail until then), and output of a terminal that a job of the
// program holds open, whose output never ends.
TEST_F(PtyManagerFaultTest, TheWebViewHearsOfTheEndAfterTheLastOutput) {
  auto view = std::make_shared<events::testing::RecordingWebView>();
  emitter.attach_web_view(view);
  struct Case {
    const char* name;
    std::string script;
    std::string last;  // what the output ends with
    bool read_late;
    bool output_ends;
  };
  const std::vector<Case> cases = {
      {"a burst", "head -c 1048576 /dev/zero | tr '\\0' x; printf END; exit 3", "xxEND", false, true},
      {"read once the end was seen", "printf kept; exit 3", "kept", true, true},
      {"held open by a job", "(trap '' HUP; exec sleep 60) & printf held; exit 3", "held", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "order-" + std::to_string(n++);
    StreamFollower follower(emitter);
    EventLog log(emitter);
    if (c.read_late) fail_output_reads_past_the_end_for_testing(2, ENOMEM);
    ASSERT_TRUE(manager.spawn(shell(id, {"-c", c.script})));
    if (c.output_ends) {
      // The reader hands all of the output on before it ends the stream.
      ASSERT_TRUE(follower.wait_until([&] { return follower.exit_payload.has_value(); }, 60s)) << follower.bytes.size();
    } else {
      ASSERT_TRUE(log.wait_until([&](auto&) { return !log.named("pty:exit:" + id).empty(); }, 20s));
    }
    // Whatever was sent to the web view until now reaches it before this.
    const std::string mark = "test:mark:" + id;
    events::emit_event(emitter, mark);
    std::vector<events::WebRemoteEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::ranges::none_of(seen = view->delivered(), [&](const auto& e) { return e.event == mark; }) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::string output;
    bool ended = false;
    std::size_t after_end = 0;
    for (const auto& e : seen) {
      if (e.event == "pty:exit:" + id) ended = true;
      if (e.event != "pty:data:" + id) continue;
      if (ended) {
        ++after_end;
      } else {
        output += web_view_bytes(e.payload);
      }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(after_end, 0u) << "output came after the end";
    EXPECT_TRUE(output.ends_with(c.last)) << output.size() << " bytes before the end";
    clear_reader_failures_for_testing();
    ASSERT_TRUE(manager.kill(id));
  }
  emitter.detach_web_view();
}

struct Member {
  pid_t pid;
  pid_t group;
};

// Live members of session `session`, with their process groups.
std::vector<Member> session_members(pid_t session) {
  std::vector<Member> members;
  for (const auto& process : live_processes()) {
    if (process.session == session) members.push_back({process.pid, process.group});
  }
  return members;
}

// The application dies without any chance to clean up: nothing started in
// one of its terminals may outlive it. The cases: a plain shell with a
// background and a foreground child in its own group, and an interactive
// bash whose job control puts `sleep 1000 &` into a group of its own (only the
// session ties it to the terminal then).
class PtyManagerDeath : public ::testing::TestWithParam<std::string> {};

TEST_P(PtyManagerDeath, KillingTheApplicationKillsEveryTerminalChild) {
  const bool job_control = GetParam() == "job_control";
  platform::ProcessSpec spec;
  spec.program = TERMINAL_TEST_HOST;
  if (job_control) spec.args = {"job-control"};
  auto host = platform::ChildProcess::spawn(spec, platform::ChildStdio{platform::Stdio::null(), platform::Stdio::pipe(),
                                                                       platform::Stdio::inherit()});
  ASSERT_TRUE(host) << host.error().text();
  std::string line;
  char c;
  while (::read(host->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_FALSE(line.empty()) << "the host started no terminal";
  const pid_t shell = std::stoi(line);

  // The shell and two children; with job control, one of them in a group
  // other than the shell's.
  auto ready = [&] {
    const auto members = session_members(shell);
    if (!job_control) return members.size() >= 3;
    return std::ranges::any_of(members, [shell](const Member& m) { return m.group != shell; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ready()) << "the terminal's children did not start";

  ::kill(host->pid(), SIGKILL);
  (void)host->wait();
  const auto killed_at = std::chrono::steady_clock::now();
  while (!session_members(shell).empty() && std::chrono::steady_clock::now() - killed_at < 2s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(session_members(shell).empty()) << "terminal children survived the application";
}

INSTANTIATE_TEST_SUITE_P(Shells, PtyManagerDeath, ::testing::Values("plain", "job_control"),
                         [](const auto& info) { return info.param; });

// Closing a terminal ends the background jobs of its job-control shell too.
TEST_F(PtyManagerTest, KillEndsBackgroundJobsInGroupsOfTheirOwn) {
  auto request = shell("jobs", {"--norc", "--noprofile", "-i"});
  request.command = "bash";
  request.command_line.program = "/bin/bash";
  request.command_line.env["TERM"] = "dumb";
  ASSERT_TRUE(manager.spawn(request));
  const pid_t pid = *manager.child_pid("jobs");
  // Ignoring the hang-up leaves the job to the session-wide kill.
  ASSERT_TRUE(manager.write("jobs", "trap '' HUP; sleep 1000 &\n", true));
  auto job_started = [pid] {
    return std::ranges::any_of(session_members(pid), [pid](const Member& m) { return m.group != pid; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!job_started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(job_started());
  ASSERT_TRUE(manager.kill("jobs"));
  EXPECT_TRUE(session_members(pid).empty()) << "a background job survived its terminal";
}

}  // namespace
}  // namespace quaverlin::terminal
