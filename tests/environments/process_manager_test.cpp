#include "environments/process_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <map>
#include <set>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/process_group.hpp"
#include "platform/process_test_support.hpp"
#include "support/descriptors_naming.hpp"
#include "support/held_log_message.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environments {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using platform::test::process_running;
using quaverlin::testing::descriptors_naming;

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !process_running(pid);
}

ManagedCommand shell(const std::string& session, const std::string& name, const std::string& script, const fs::path& dir) {
  return {session, name, {.program = "sh", .args = {"-c", script}, .cwd = dir}, dir / ".zorv" / "logs"};
}

// The first stdout line of the command that parses as a pid.
pid_t wait_for_pid(ProcessManager& manager, const std::string& session) {
  for (int i = 0; i < 250; ++i) {
    for (const auto& line : manager.get_logs(session)) {
      if (line.stream == "stdout" && !line.line.empty()) return static_cast<pid_t>(std::stol(line.line));
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

void wait_until_stopped(ProcessManager& manager, const std::string& session, const std::string& name) {
  for (int i = 0; i < 250 && manager.is_running(session, name); ++i) std::this_thread::sleep_for(20ms);
}

TEST(ProcessManager, CapturesLinesIntoFileBufferAndEvents) {
  quaverlin::testing::TempDir dir;
  std::mutex mutex;
  std::vector<LogLine> events;
  std::promise<std::string> exited;
  ProcessManager manager({.max_log_lines = 3,
                          .on_line = [&](const std::string&, const LogLine& l) {
                            std::lock_guard lock(mutex);
                            events.push_back(l);
                          },
                          .on_session_exited = [&](const std::string& s) { exited.set_value(s); }});
  manager.append_log("s1", {"t", "exit", "x", "earlier"});
  manager.clear_logs("s1");
  ASSERT_TRUE(manager.start(shell("s1", "Dev Server (web)", "printf 'a\\r\\nb\\n\\n'; echo oops >&2; printf tail; exit 3", dir.path())));
  auto done = exited.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), "s1");
  EXPECT_FALSE(manager.is_running("s1", "Dev Server (web)"));

  const std::string file = slurp(dir / ".zorv" / "logs" / "dev-server-web.log");
  EXPECT_NE(file.find("] [stdout] a\n"), std::string::npos) << file;
  EXPECT_NE(file.find("] [stdout] b\n"), std::string::npos);
  EXPECT_NE(file.find("] [stdout] \n"), std::string::npos);
  EXPECT_NE(file.find("] [stderr] oops\n"), std::string::npos);
  EXPECT_NE(file.find("] [stdout] tail\n"), std::string::npos);
  EXPECT_EQ(file.find("exited with code"), std::string::npos);

  // The buffer keeps the last three lines, the exit line last.
  auto logs = manager.get_logs("s1");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs.back().stream, "exit");
  EXPECT_EQ(logs.back().line, "Process 'Dev Server (web)' exited with code 3");
  EXPECT_EQ(logs.back().to_json().find("command_name")->as_string(), "Dev Server (web)");
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mutex);
      if (events.size() == 6) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(events.size(), 6u);
  EXPECT_TRUE(manager.get_logs("no-such-session").empty());
}

TEST(ProcessManager, LinesReachFileBufferAndEventsAsValidTextCutAtTheLimit) {
  struct Case {
    const char* what;
    const char* printed;  // printf's format, bytes as escapes
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"plain", "ab\\ncd\\n", {"ab", "cd"}},
      {"longer than the limit", "abcdefghij\\n", {"abcd", "efgh", "ij"}},
      {"not UTF-8", "a\\377b\\n", {"a\xEF\xBF\xBD" "b"}},
      {"UTF-8", "\\303\\251t\\n", {"\xC3\xA9t"}},
      // Cut before the character the limit falls in, not inside it.
      {"a character across the limit", "abc\\303\\251d\\n", {"abc", "\xC3\xA9" "d"}},
      // No character start to go back to: cut at the limit all the same.
      {"continuation bytes only", "\\200\\200\\200\\200\\200\\n",
       {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
      {"no line feed at the end", "x\\nlast", {"x", "last"}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quaverlin::testing::TempDir dir;
    std::mutex mutex;
    std::vector<std::string> events;
    std::promise<void> exited;
    ProcessManager manager({.max_line_bytes = 4,
                            .on_line = [&](const std::string&, const LogLine& l) {
                              std::lock_guard lock(mutex);
                              events.push_back(l.line);
                            },
                            .on_session_exited = [&](const std::string&) { exited.set_value(); }});
    const std::string session = "s" + std::to_string(++run);
    manager.clear_logs(session);
    ASSERT_TRUE(manager.start(shell(session, "web", std::string("printf '") + c.printed + "'", dir.path())));
    ASSERT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
    std::vector<std::string> buffered;
    for (const auto& line : manager.get_logs(session)) buffered.push_back(line.line);
    EXPECT_EQ(buffered, c.lines);
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mutex);
        if (events.size() >= c.lines.size()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(events, c.lines);
    }
    std::string expected_file;
    for (const auto& line : c.lines) expected_file += "] [stdout] " + line + "\n";
    std::string file;
    for (const auto& part : fs::directory_iterator(dir / ".zorv" / "logs")) {
      std::istringstream text(slurp(part.path()));
      // Each line without its time stamp ("[<instant>").
      for (std::string line; std::getline(text, line);) file += line.substr(line.find(']')) + "\n";
    }
    EXPECT_EQ(file, expected_file);
  }
}

TEST(ProcessManager, ASlowConsumerNeverStallsAChattyCommand) {
  quaverlin::testing::TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> exited;
  ProcessManager manager({.log_file_cap = 1 << 20,
                          .event_queue_limit = 100,
                          .on_line = [released](const std::string&, const LogLine&) { released.wait(); },
                          .on_session_exited = [&](const std::string&) { exited.set_value(); }});
  manager.clear_logs("s");
  // 300k lines, far more than the pipe and the event queue hold.
  ASSERT_TRUE(manager.start(shell("s", "chatty", "seq 1 300000", dir.path())));
  auto done = exited.get_future();
  const bool finished = done.wait_for(30s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(finished) << "the command was stalled by the event consumer";
  EXPECT_GT(manager.dropped_events(), 0u);
  EXPECT_EQ(manager.get_logs("s").back().line, "300000");
  // Rotated at the cap: the current file and one older one, each within it.
  const auto current = dir / ".zorv" / "logs" / "chatty.log";
  const auto older = dir / ".zorv" / "logs" / "chatty.log.1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(current), 1u << 20);
  EXPECT_LE(fs::file_size(older), 1u << 20);
  EXPECT_NE(slurp(current).find("] [stdout] 300000\n"), std::string::npos);
}

// Names that slug alike, or to nothing, would share one file: each start
// truncating it under the others, all writing over each other's lines.
TEST(ProcessManager, CommandsWhoseNamesSlugAlikeKeepFilesOfTheirOwn) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  const std::vector<std::string> names = {"Web", "web", "!!!", "???"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each runs on after its line, so that the next one starts beside it.
    const std::string& name = names[i];
    ASSERT_TRUE(manager.start(shell("s", name, "echo marker-" + std::to_string(i) + "; exec sleep 30", dir.path())));
    const auto logged = [&] {
      const auto lines = manager.get_logs("s");
      return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) { return l.command_name == name; });
    };
    for (int round = 0; round < 500 && !logged(); ++round) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(logged()) << name;
  }
  manager.stop_session("s");
  // Each file holds its own command's line, whole.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir / ".zorv" / "logs")) {
    files[entry.path().filename().string()] = slurp(entry.path());
  }
  const std::vector<std::string> expected = {"web.log", distinct_command_log_file_name("web"),
                                             command_log_file_name("!!!"), command_log_file_name("???")};
  EXPECT_EQ(files.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string text = files[expected[i]];
    EXPECT_TRUE(text.ends_with("] [stdout] marker-" + std::to_string(i) + "\n") && text.find('\n') == text.size() - 1)
        << expected[i] << ": " << text;
  }
  EXPECT_TRUE(expected[2].starts_with("command-")) << expected[2];
}

// The log folder below the command's root is opened as the command starts,
// none of its folders through a link (the worktree is the agents' to
// write): a link at ".zorv" or at "logs" fails the start, and nothing is
// created or emptied where it points. Folders that are missing are made.
TEST(ProcessManager, ALinkBelowTheLogRootFailsTheStartAndLeadsNothingOutside) {
  struct Case {
    const char* what;
    const char* linked;  // the folder below the worktree that is a link, if any
  };
  const Case cases[] = {{"link at .zorv", ".zorv"}, {"link at .zorv/logs", ".zorv/logs"}, {"no link", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quaverlin::testing::TempDir dir;
    const fs::path worktree = dir / "worktree";
    const fs::path outside = dir / "outside";
    fs::create_directories(worktree / ".zorv");
    fs::create_directories(outside / "logs");
    std::ofstream(outside / "logs" / "web.log") << "the user's own file\n";
    if (c.linked) {
      fs::remove(worktree / c.linked);
      fs::create_directory_symlink(std::string(c.linked) == ".zorv" ? outside : outside / "logs", worktree / c.linked);
    }
    ProcessManager manager;
    auto command = shell("s1", "web", "exit 0", worktree);
    command.log_root = worktree;
    const auto started = manager.start(std::move(command));
    EXPECT_EQ(slurp(outside / "logs" / "web.log"), "the user's own file\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "logs"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    if (!c.linked) {
      ASSERT_TRUE(started) << started.error().display();
      EXPECT_TRUE(fs::is_regular_file(worktree / ".zorv" / "logs" / "web.log"));
      continue;
    }
    ASSERT_FALSE(started) << "the log was opened through the link";
    EXPECT_EQ(started.error().text(),
              (worktree / c.linked).string() + " is a symbolic link: nothing is written through it");
    EXPECT_FALSE(manager.is_running("s1", "web"));
  }
}

TEST(ProcessManager, StopEndsTheWholeGroupAndMakesNoExitLine) {
  quaverlin::testing::TempDir dir;
  bool announced = false;
  ProcessManager manager({.on_session_exited = [&](const std::string&) { announced = true; }});
  manager.clear_logs("s");
  ASSERT_TRUE(manager.start(shell("s", "web", "sleep 100 & echo $!; wait", dir.path())));
  EXPECT_FALSE(manager.start(shell("s", "web", "true", dir.path())).has_value());
  const pid_t grandchild = wait_for_pid(manager, "s");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_running(grandchild));
  manager.stop("s", "web");
  EXPECT_FALSE(manager.is_running("s", "web"));
  EXPECT_TRUE(gone_within(grandchild, 2s));
  for (const auto& line : manager.get_logs("s")) EXPECT_NE(line.stream, "exit");
  EXPECT_FALSE(announced);
}

// The leader ends of the stop's SIGTERM while a process of its group ignores
// it and carries no tag (so only the group's SIGKILL at the leader's end
// reaches it): that process still ends with the leader, and the stop returns
// with the leader reaped, not a zombie. Several rounds, as the leader's end
// is seen by the stop and by the command's reader, whichever comes first; in
// a program that lets its orphans go and in one that adopts them (as the
// application does).
TEST(ProcessManager, WhatIgnoredTheStopInTheGroupEndsWithTheLeaderAndTheLeaderIsReaped) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  int run = 0;
  for (const bool adopts : {false, true}) {
    platform::test::AdoptingOrphans role(adopts);
    ASSERT_TRUE(role.ok());
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(adopts ? "adopting, " : "") + "round " + std::to_string(round));
      const std::string session = "s" + std::to_string(++run);
      manager.clear_logs(session);
      ASSERT_TRUE(manager.start(shell(session, "web",
                                      "env -u QUAVERLIN_PROCESS_TAG sh -c 'trap \"\" TERM; exec sleep 100' & echo $!; "
                                      "exec sleep 100",
                                      dir.path())));
      const pid_t member = wait_for_pid(manager, session);
      ASSERT_GT(member, 0);
      role.daemons.push_back(member);
      const pid_t leader = manager.process_group(session, "web");
      ASSERT_GT(leader, 0);
      // Both sleep, the member with SIGTERM ignored.
      for (int i = 0; i < 250 && (platform::test::command_of(member) != "sleep" ||
                                  platform::test::command_of(leader) != "sleep");
           ++i) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_EQ(platform::test::command_of(member), "sleep");
      manager.stop(session, "web");
      errno = 0;
      EXPECT_EQ(::kill(leader, 0), -1);
      EXPECT_EQ(errno, ESRCH) << "the leader is left unreaped";
      EXPECT_TRUE(gone_within(member, 2s));
    }
  }
}

TEST(ProcessManager, ALeaderThatExitsTakesItsGroupAlong) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  manager.clear_logs("s");
  ASSERT_TRUE(manager.start(shell("s", "web", "sleep 100 & echo $!; sleep 0.3; exit 0", dir.path())));
  const pid_t grandchild = wait_for_pid(manager, "s");
  ASSERT_GT(grandchild, 0);
  wait_until_stopped(manager, "s", "web");
  EXPECT_TRUE(gone_within(grandchild, 2s));
}

// A stop begun leaves the caller free while its commands end: they no longer
// count as running from the signal on, and the stop's end, whether waited for
// or reached as it goes, comes once the command is gone and its last words
// (printed as it ends) are in its log.
TEST(ProcessManager, ABegunStopEndsOnlyOnceItsCommandIsGoneAndItsLastLinesRead) {
  for (const bool waited : {true, false}) {
    SCOPED_TRACE(waited ? "waited for" : "let go");
    quaverlin::testing::TempDir dir;
    ProcessManager manager;
    manager.clear_logs("s");
    ASSERT_TRUE(manager.start(
        shell("s", "web", "trap 'sleep 0.3; echo bye; exit 0' TERM; echo up; while :; do sleep 0.05; done", dir.path())));
    for (int i = 0; i < 250 && manager.get_logs("s").empty(); ++i) std::this_thread::sleep_for(20ms);
    const pid_t leader = manager.process_group("s", "web");
    ASSERT_GT(leader, 0);
    {
      auto stopping = manager.begin_stop("s", {"web", "never-started"});
      EXPECT_FALSE(manager.is_running("s", "web"));
      if (waited) stopping.wait();
    }
    EXPECT_FALSE(process_running(leader));
    EXPECT_NE(slurp(dir.path() / ".zorv" / "logs" / "web.log").find("] [stdout] bye\n"), std::string::npos);
  }
}

// The end after a stopped command's exit is taken up by whichever of its
// reader and the stop waiting for it comes first, while the other may be in
// the middle of a read: a command that floods its output as it stops has
// every line in its file once and in order, and in its buffer the last.
TEST(ProcessManager, AStopTakingUpTheReadingLosesAndRepeatsNoLine) {
  constexpr int kLines = 5000;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    quaverlin::testing::TempDir dir;
    ProcessManager manager;
    manager.clear_logs("s");
    // Printed by the shell itself, one write a line, for many short reads,
    // once: the trap is taken away as it runs.
    ASSERT_TRUE(manager.start(shell("s", "web",
                                    "trap 'trap \"\" TERM; i=0; while [ $i -lt " + std::to_string(kLines) +
                                        " ]; do i=$((i+1)); echo $i; done; exit 0' TERM; echo up; "
                                        "while :; do sleep 0.05; done",
                                    dir.path())));
    for (int i = 0; i < 250 && manager.get_logs("s").empty(); ++i) std::this_thread::sleep_for(20ms);
    const pid_t leader = manager.process_group("s", "web");
    ASSERT_GT(leader, 0);
    manager.begin_stop("s", {"web"}).wait();
    EXPECT_FALSE(process_running(leader));
    std::istringstream log(slurp(dir.path() / ".zorv" / "logs" / "web.log"));
    int expected = 1;
    bool in_order = true;
    for (std::string line; std::getline(log, line);) {
      const auto at = line.find("] [stdout] ");
      if (at == std::string::npos || line.ends_with("] [stdout] up")) continue;
      in_order = in_order && line.substr(at + 11) == std::to_string(expected);
      ++expected;
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(expected - 1, kLines);
    // The last of standard output: the shell's word on its ended sleep
    // ("Terminated") comes through standard error, read in no set order
    // with it.
    const auto buffered = manager.get_logs("s");
    const auto last_out = std::find_if(buffered.rbegin(), buffered.rend(),
                                       [](const LogLine& line) { return line.stream == "stdout"; });
    ASSERT_NE(last_out, buffered.rend());
    EXPECT_EQ(last_out->line, std::to_string(kLines));
  }
}

// However a command is stopped, its group gets SIGTERM once: a handler that
// counts them and stays on until the grace runs out counts one.
TEST(ProcessManager, EveryStopSendsACommandSIGTERMOnce) {
  struct Case {
    const char* name;
    std::function<void(ProcessManager&)> stop;
  };
  constexpr auto grace = 300ms;
  const Case cases[] = {
      {"one command", [&](ProcessManager& m) { m.stop("a", "web", grace); }},
      {"a session", [&](ProcessManager& m) { m.stop_session("a", grace); }},
      {"every session", [&](ProcessManager& m) { m.stop_all(grace); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quaverlin::testing::TempDir dir;
    ProcessManager manager;
    for (const char* session : {"a", "b"}) {
      manager.clear_logs(session);
      // Python, whose handler runs for each signal received (a shell's trap
      // may run once for two that come close together).
      ASSERT_TRUE(manager.start(shell(
          session, "web",
          std::string("exec python3 -c 'import signal, sys, time\n"
                      "def counted(*_):\n"
                      "    with open(sys.argv[1], \"a\") as f: f.write(\"t\")\n"
                      "signal.signal(signal.SIGTERM, counted)\n"
                      "print(\"up\", flush=True)\n"
                      "while True: time.sleep(0.05)\n' ") +
              (dir.path() / (std::string(session) + "-terms")).string(),
          dir.path())));
    }
    for (const char* session : {"a", "b"}) {
      for (int i = 0; i < 250 && manager.get_logs(session).empty(); ++i) std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(manager.get_logs(session).empty()) << session << " never started";
    }
    c.stop(manager);
    EXPECT_EQ(slurp(dir.path() / "a-terms"), "t");
    if (std::string_view(c.name) == "every session") {
      EXPECT_EQ(slurp(dir.path() / "b-terms"), "t");
    }
    manager.stop_all(grace);
  }
}

// Once the exit has stopped every command, a late start (a session's init
// command still on its way) is refused before anything is made: no child,
// no log file, no buffer.
TEST(ProcessManager, NoCommandStartsOnceStopAllHasRun) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  manager.stop_all(100ms);
  auto refused = manager.start(shell("s", "init", "touch started; sleep 30", dir.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(), "The application is shutting down");
  EXPECT_FALSE(manager.is_running("s", "init"));
  EXPECT_TRUE(manager.running_commands("s").empty());
  EXPECT_FALSE(fs::exists(dir.path() / ".zorv" / "logs")) << "no log folder or file was made";
  EXPECT_TRUE(manager.get_logs("s").empty());
}

// A session's commands are stopped together: one that ignores SIGTERM does
// not hold back the SIGTERM of the next for its whole grace.
TEST(ProcessManager, StoppingASessionGivesAllItsCommandsOneGrace) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  manager.clear_logs("s");
  ASSERT_TRUE(manager.start(shell("s", "a-stubborn", "trap '' TERM; echo up; while :; do sleep 0.05; done", dir.path())));
  ASSERT_TRUE(manager.start(
      shell("s", "b-polite", "trap 'touch polite-stopped; exit 0' TERM; echo up; while :; do sleep 0.05; done", dir.path())));
  for (int i = 0; i < 250 && manager.get_logs("s").size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(manager.get_logs("s").size(), 2U);

  std::thread stopping([&] { manager.stop_session("s", 2500ms); });
  bool polite_stopped_early = false;
  for (int i = 0; i < 50 && !polite_stopped_early; ++i) {
    polite_stopped_early = fs::exists(dir.path() / "polite-stopped");
    std::this_thread::sleep_for(20ms);
  }
  stopping.join();
  EXPECT_TRUE(polite_stopped_early);
  EXPECT_TRUE(manager.running_commands("s").empty());
}

// A daemon leaves its command's process group (setsid, as servers that fork
// into the background do), and with a double fork its parent too: it still
// ends when its command is stopped, and when its command's leader ends by
// itself. So in a program that adopts its orphans (as the application does)
// and in one that lets them go to another.
TEST(ProcessManager, ADaemonThatLeftTheGroupEndsWithItsCommand) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  struct Shape {
    const char* what;
    const char* start;
  };
  const Shape shapes[] = {{"setsid", "setsid sleep 100 & echo $!; "},
                          {"double fork", "(setsid sleep 100 & echo $!); "}};
  int run = 0;
  for (const bool adopts : {false, true}) {
    platform::test::AdoptingOrphans role(adopts);
    ASSERT_TRUE(role.ok());
    for (const auto& shape : shapes) {
      for (const bool stop : {true, false}) {
        SCOPED_TRACE(std::string(adopts ? "adopting, " : "") + shape.what + (stop ? ", stopped" : ", leader exits"));
        const std::string session = "s" + std::to_string(++run);
        manager.clear_logs(session);
        const std::string leader_end = stop ? "exec sleep 100" : "sleep 0.3; exit 0";
        ASSERT_TRUE(manager.start(shell(session, "web", shape.start + leader_end, dir.path())));
        const pid_t daemon = wait_for_pid(manager, session);
        ASSERT_GT(daemon, 0);
        role.daemons.push_back(daemon);
        EXPECT_TRUE(process_running(daemon));
        if (stop) manager.stop(session, "web");
        else wait_until_stopped(manager, session, "web");
        EXPECT_TRUE(gone_within(daemon, 2s));
      }
    }
  }
}

// A stop asks a daemon that left the group to end as it asks the group, with
// SIGTERM, while the leader still runs: here the leader ends only once the
// daemon has taken the signal (or, without it, when the grace runs out).
TEST(ProcessManager, ADaemonThatLeftTheGroupIsAskedToEndWhileItsLeaderRuns) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  // Each side tells it is ready once its handler is set: a stop before the
  // leader's is set would end it at once, and the daemon with it.
  const std::string script =
      "setsid sh -c 'trap \"touch termed; exit 0\" TERM; touch daemon_ready; while :; do sleep 0.05; done' & echo $!; "
      "trap 'while [ ! -e termed ]; do sleep 0.05; done; exit 0' TERM; touch leader_ready; while :; do sleep 0.05; done";
  int run = 0;
  for (const bool adopts : {false, true}) {
    SCOPED_TRACE(adopts ? "adopting orphans" : "not adopting orphans");
    platform::test::AdoptingOrphans role(adopts);
    ASSERT_TRUE(role.ok());
    for (const char* file : {"daemon_ready", "leader_ready", "termed"}) fs::remove(dir.path() / file);
    const std::string session = "s" + std::to_string(++run);
    manager.clear_logs(session);
    ASSERT_TRUE(manager.start(shell(session, "web", script, dir.path())));
    const pid_t daemon = wait_for_pid(manager, session);
    ASSERT_GT(daemon, 0);
    role.daemons.push_back(daemon);
    auto ready = [&] { return fs::exists(dir.path() / "daemon_ready") && fs::exists(dir.path() / "leader_ready"); };
    for (int i = 0; i < 250 && !ready(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ready());
    manager.stop(session, "web", 1500ms);
    EXPECT_TRUE(fs::exists(dir.path() / "termed"));
    EXPECT_TRUE(gone_within(daemon, 2s));
  }
}

// Starts `script` as command "web" of `session` in a program that adopts its
// orphans: it writes the pids of the `count` daemons it starts to "pids",
// one a line, then touches "ready" and runs until it is stopped. The stop
// must end every daemon, and leave none of them a zombie of this program.
void expect_a_stop_ends_and_reaps_daemons(const std::string& session, const std::string& script, std::size_t count) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  platform::test::AdoptingOrphans adopting;
  ASSERT_TRUE(adopting.ok());
  manager.clear_logs(session);
  ASSERT_TRUE(manager.start(shell(session, "web", script, dir.path())));
  // Known before any check can end the test: what the command started so
  // far is killed on the way out whatever happens.
  auto read_pids = [&] {
    adopting.daemons.clear();
    std::ifstream list(dir.path() / "pids");
    for (pid_t pid = 0; list >> pid;) adopting.daemons.push_back(pid);
  };
  for (int i = 0; i < 1500 && !fs::exists(dir.path() / "ready"); ++i) std::this_thread::sleep_for(20ms);
  read_pids();
  ASSERT_TRUE(fs::exists(dir.path() / "ready"));
  const std::vector<pid_t>& daemons = adopting.daemons;
  ASSERT_EQ(daemons.size(), count);
  manager.stop(session, "web", 1500ms);
  std::size_t left = 0;
  for (const pid_t daemon : daemons) left += gone_within(daemon, 2s) ? 0 : 1;
  EXPECT_EQ(left, 0U);
  EXPECT_EQ(platform::test::zombies_left(daemons), 0U);
}

// More daemons than one page of the kernel's children lists holds (a read
// of such a list gives at most a page): every one still ends with the stop,
// asked while its leader runs and again once they have come to the program.
TEST(ProcessManager, DaemonsBeyondOnePageOfTheChildrenListAllEnd) {
  expect_a_stop_ends_and_reaps_daemons(
      "many",
      "i=0; while [ $i -lt 1200 ]; do setsid sleep 100 & echo $! >> pids; i=$((i+1)); done; touch ready; "
      "exec sleep 100",
      1200);
}

// Daemons that left their command's group come to this program when their
// parents end, and a stop kills them there: this program reaps them too, so
// that none stays a zombie (holding its pid) for as long as the program runs.
// Whether they end of the stop's first signal while their leader still runs
// or only of the last once they are this program's, and whether they come to
// it before the stop (a double fork) or with their leader's end.
TEST(ProcessManager, DaemonsAStopEndsAreReaped) {
  expect_a_stop_ends_and_reaps_daemons(
      "z",
      "i=0; while [ $i -lt 5 ]; do "
      "setsid sleep 100 & echo $! >> pids; "
      "setsid sh -c 'trap \"\" TERM; touch ignoring.$$; exec sleep 100' & echo $! >> pids; "
      "(setsid sleep 100 & echo $! >> pids); "
      "i=$((i+1)); done; "
      "while [ $(ls | grep -c ignoring) -lt 5 ]; do sleep 0.01; done; touch ready; exec sleep 100",
      15);
}

// A child that left the group without the tag (a cleared environment) and
// that its leader kills as the stop's signal reaches it: no look can read it,
// and its group names none of ours, yet it is reaped, not left a zombie of
// this program once its leader has ended.
TEST(ProcessManager, AnUntaggedChildItsLeaderKillsAtTheStopIsReaped) {
  expect_a_stop_ends_and_reaps_daemons(
      "untagged",
      "env -i setsid sleep 100 & echo $! >> pids; trap 'kill -KILL $!; exit 0' TERM; touch ready; "
      "while :; do sleep 0.05; done",
      1);
}

// The command's log file and the read ends of its output pipes, as this
// program's descriptors name them, read while its leader `group` runs.
std::set<std::string> records_of(const fs::path& log_file, pid_t group) {
  std::set<std::string> targets{fs::canonical(log_file).string()};
  for (const char* stream : {"1", "2"}) {
    std::error_code ec;
    const auto pipe = fs::read_symlink("/proc/" + std::to_string(group) + "/fd/" + stream, ec);
    if (!ec) targets.insert(pipe.string());
  }
  return targets;
}

bool closed_within(const std::set<std::string>& records, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (descriptors_naming(records) == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return descriptors_naming(records) == 0;
}

// A stop returns once the command has ended, without waiting for the
// command's reader thread (held here as it logs the end, as a busy machine
// may hold it); the reader closes the command's log file and pipes itself
// as it leaves, never before.
TEST(ProcessManager, AStopAnswersWithoutWaitingForItsReaderWhichClosesTheRecordsAsItLeaves) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  ASSERT_TRUE(manager.start(shell("busy", "web", "echo up; exec sleep 100", dir.path())));
  for (int i = 0; i < 250 && manager.get_logs("busy").empty(); ++i) std::this_thread::sleep_for(20ms);
  const pid_t group = manager.process_group("busy", "web");
  ASSERT_GT(group, 0);
  const auto records = records_of(dir.path() / ".zorv" / "logs" / "web.log", group);
  ASSERT_EQ(records.size(), 3U);
  ASSERT_EQ(descriptors_naming(records), 3U);  // the log and both read ends

  quaverlin::testing::HeldLogMessage reader("quaverlin_lib::process", "Process web for session busy exited");
  auto stopped = std::async(std::launch::async, [&] { manager.stop("busy", "web", 1500ms); });
  const quaverlin::testing::HeldLogMessage::Releasing release_on_the_way_out(reader);
  const bool answered = stopped.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the stop waited for its reader";
  EXPECT_NE(::kill(group, 0), 0);  // ended and reaped
  EXPECT_EQ(descriptors_naming(records), 3U);  // the reader may still use them
  reader.release();
  stopped.wait();
  EXPECT_TRUE(closed_within(records, 5s));
}

// The sessions using a command belong to its running instance: listed while
// it runs, gone with it, and none for the name started again.
TEST(ProcessManager, ACommandsUsersGoWithItsRunningInstance) {
  quaverlin::testing::TempDir dir;
  ProcessManager manager;
  using Used = std::vector<std::pair<std::string, std::string>>;
  EXPECT_FALSE(manager.add_user("a", "db", "b"));
  ASSERT_TRUE(manager.start(shell("a", "db", "exec sleep 100", dir.path())));
  EXPECT_TRUE(manager.add_user("a", "db", "a"));
  EXPECT_TRUE(manager.add_user("a", "db", "b"));
  EXPECT_EQ(manager.command_users("a", "db"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(manager.used_by("b"), (Used{{"a", "db"}}));
  EXPECT_EQ(manager.remove_user("a"), (Used{{"a", "db"}}));
  EXPECT_EQ(manager.remove_user("a"), Used{});
  EXPECT_EQ(manager.command_users("a", "db"), std::vector<std::string>{"b"});
  manager.stop("a", "db");
  EXPECT_EQ(manager.used_by("b"), Used{});
  ASSERT_TRUE(manager.start(shell("a", "db", "exec sleep 100", dir.path())));
  EXPECT_EQ(manager.command_users("a", "db"), std::vector<std::string>{});
  manager.stop("a", "db");
}

// Run as a separate application by the next test: starts a command whose
// group holds two processes, prints both pids and waits to be killed.
TEST(ProcessManagerHelper, RunAsApplication) {
  const char* dir = ::getenv("QUAVERLIN_PROCESS_MANAGER_HELPER");
  if (!dir) GTEST_SKIP() << "only run by NothingSurvivesASigkillOfTheApplication";
  ProcessManager manager;
  manager.clear_logs("s");
  ASSERT_TRUE(manager.start(ManagedCommand{"s", "web", {.program = "sh", .args = {"-c", "sleep 100 & echo $!; echo $$; wait"}}, dir}));
  for (int i = 0; i < 250; ++i) {
    auto logs = manager.get_logs("s");
    if (logs.size() >= 2) {
      std::printf("\nPIDS %s %s\n", logs[0].line.c_str(), logs[1].line.c_str());
      std::fflush(stdout);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (;;) ::pause();
}

TEST(ProcessManager, NothingSurvivesASigkillOfTheApplication) {
  quaverlin::testing::TempDir dir;
  auto app = platform::ChildProcess::spawn(
      {.program = "/proc/self/exe",
       .args = {"--gtest_filter=ProcessManagerHelper.RunAsApplication"},
       .env = {{"QUAVERLIN_PROCESS_MANAGER_HELPER", dir.path().string()}}},
      {.out = platform::Stdio::pipe(), .err = platform::Stdio::null()});
  ASSERT_TRUE(app.has_value());
  std::string text;
  char buffer[256];
  auto complete = [&] {
    auto at = text.find("PIDS ");
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  };
  while (!complete()) {
    ssize_t n = ::read(app->stdout_pipe().get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(complete()) << text;
  std::istringstream pids(text.substr(text.find("PIDS ") + 5));
  pid_t grandchild = 0;
  pid_t leader = 0;
  pids >> grandchild >> leader;
  ASSERT_GT(grandchild, 0) << text;
  ASSERT_GT(leader, 0);
  EXPECT_TRUE(process_running(grandchild));
  EXPECT_TRUE(process_running(leader));
  app->signal(SIGKILL);
  ASSERT_TRUE(app->wait().has_value());
  EXPECT_TRUE(gone_within(leader, 3s));
  EXPECT_TRUE(gone_within(grandchild, 3s));
}

}  // namespace
}  // namespace quaverlin::environments
