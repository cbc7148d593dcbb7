// Processes found by the tag in their environment: exactly the tag or a tag
// below it ("<tag>:<n>"), never a longer tag that merely begins alike, never
// an untagged process.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_group.hpp"
#include "platform/process_tag.hpp"
#include "platform/session_signal.hpp"
#include "process_test_support.hpp"

namespace quaverlin::platform {
namespace {

using namespace std::chrono_literals;

ChildProcess sleeper(std::optional<std::string> tag) {
  ProcessSpec spec{.program = "sleep", .args = {"100"}};
  // A long variable first: the tag is found past the reader's first buffer.
  spec.env["QUAVERLIN_TEST_PADDING"] = std::string(10000, 'p');
  if (tag) spec.env[kProcessTagVariable] = *tag;
  auto child = ChildProcess::spawn(spec, {.in = Stdio::null(), .out = Stdio::null(), .err = Stdio::null()});
  if (!child) throw std::runtime_error(child.error().display());
  return std::move(*child);
}

bool ended_within(ChildProcess& child, std::chrono::milliseconds limit) {
  auto status = child.wait_for(limit);
  return status && *status;
}

TEST(ProcessTag, SignalsOnlyTheProcessesCarryingTheTag) {
  const std::string app = application_process_tag();
  EXPECT_EQ(app.size(), 16U);
  const std::string first = next_process_tag();
  EXPECT_TRUE(first.starts_with(app + ":"));
  EXPECT_NE(next_process_tag(), first);

  auto one = sleeper(app + ":1");
  auto ten = sleeper(app + ":10");
  auto other_application = sleeper(app + "0:1");
  auto untagged = sleeper(std::nullopt);
  // Give the children the moment to exec with their environment.
  std::this_thread::sleep_for(100ms);

  EXPECT_EQ(signal_tagged_processes((app + ":1").c_str(), SIGKILL), 1);
  EXPECT_TRUE(ended_within(one, 2s));
  EXPECT_FALSE(ended_within(ten, 100ms));

  EXPECT_EQ(signal_tagged_processes(app.c_str(), SIGKILL), 1);
  EXPECT_TRUE(ended_within(ten, 2s));
  EXPECT_FALSE(ended_within(other_application, 100ms));
  EXPECT_FALSE(ended_within(untagged, 100ms));
  EXPECT_EQ(signal_tagged_processes("", SIGKILL), 0);

  for (auto* child : {&other_application, &untagged}) {
    child->signal(SIGKILL);
    EXPECT_TRUE(ended_within(*child, 2s));
  }
}

constexpr const char* kMainThreadHelperVariable = "QUAVERLIN_TEST_MAIN_THREAD_ENDS";

// Disabled in ordinary runs; run as its own process by the tests below: its
// main thread ends (as pthread_exit ends it, without unwinding the test
// runner's frames) while another thread runs on until the process is killed.
TEST(DISABLED_MainThreadEndsHelper, EndTheMainThreadOnly) {
  if (std::getenv(kMainThreadHelperVariable) == nullptr) GTEST_SKIP() << "helper process only";
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  ::syscall(SYS_exit, 0);
}

// This test program, resolved (/proc/self/exe would name the child once it
// runs), and the arguments that run only the helper above.
std::vector<std::string> main_thread_helper_command() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot resolve this test program");
  return {std::string(self, static_cast<std::size_t>(length)), "--gtest_also_run_disabled_tests",
          "--gtest_filter=DISABLED_MainThreadEndsHelper.*"};
}

// Waits until `pid` shows a zombie main thread with another thread left.
bool main_thread_ended_early(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    ProcStat stat;
    if (!read_proc_stat_of(pid, stat)) return false;
    if (stat.ended() && stat.threads > 1) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The whole-machine look runs when few descriptors are left (the children
// lists could not be read): it finds and signals a tagged process with two
// to spare (the /proc folder and one file at a time), and one whose main
// thread ended with three (its task folder too).
TEST(ProcessTag, TheWholeMachineLookFindsTaggedProcessesWithFewDescriptorsLeft) {
  struct Case {
    const char* name;
    bool main_thread_ended;
    int spare;
  };
  for (const Case& c : {Case{"a plain process", false, 2}, Case{"its main thread ended", true, 3}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = next_process_tag();
    std::optional<ChildProcess> child;
    if (c.main_thread_ended) {
      const auto command = main_thread_helper_command();
      ProcessSpec spec{.program = command[0], .args = {command.begin() + 1, command.end()}};
      spec.env[kProcessTagVariable] = tag;
      spec.env[kMainThreadHelperVariable] = "1";
      auto helper = ChildProcess::spawn(spec, {.in = Stdio::null(), .out = Stdio::null(), .err = Stdio::null()});
      ASSERT_TRUE(helper.has_value()) << helper.error().display();
      child.emplace(std::move(*helper));
      ASSERT_TRUE(main_thread_ended_early(child->pid()));
    } else {
      child.emplace(sleeper(tag));
      // Signalled through its tag alone, it is signalled once it carries it.
      const std::string environ_path = "/proc/" + std::to_string(child->pid()) + "/environ";
      for (int look = 0; look < 500; ++look) {
        std::ifstream environ(environ_path);
        const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        if (text.find(tag) != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
      }
    }
    int signalled = 0;
    {
      test::NoFreeDescriptors few(c.spare);
      ASSERT_TRUE(few.full());
      signalled = signal_tagged_processes(tag.c_str(), SIGKILL);
    }
    EXPECT_EQ(signalled, 1);
    EXPECT_TRUE(ended_within(*child, 5s));
    child->signal(SIGKILL);
  }
}

// A tagged process whose main thread ended while its other threads run shows
// no environment through its own folder, and a zombie's state: it is still
// found by the tag, both by the whole-machine look (the exit watchdog's) and
// by a stop's walk below a command, and by the session it leads (the
// watchdog's kill of a registered session), and signalled.
TEST(ProcessTag, AProcessWhoseMainThreadEndedIsStillFoundAndSignalled) {
  const std::string tag = next_process_tag();
  const auto command = main_thread_helper_command();
  ProcessSpec spec{.program = command[0], .args = {command.begin() + 1, command.end()}};
  spec.env[kProcessTagVariable] = tag;
  spec.env[kMainThreadHelperVariable] = "1";
  // Starts the helper through a shell running `script`, which tells its pid.
  auto start_behind_shell = [&](const char* script, std::optional<ChildProcess>& leader, pid_t& helper) {
    ProcessSpec leader_spec{.program = "sh", .args = {"-c", script, "sh"}};
    leader_spec.args.insert(leader_spec.args.end(), command.begin(), command.end());
    leader_spec.env = spec.env;
    auto started =
        ChildProcess::spawn(leader_spec, {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::null()});
    ASSERT_TRUE(started.has_value()) << started.error().display();
    leader.emplace(std::move(*started));
    char line[32] = {};
    ASSERT_GT(::read(leader->stdout_pipe().get(), line, sizeof line - 1), 0);
    helper = std::atoi(line);
    ASSERT_GT(helper, 1);
  };
  {
    SCOPED_TRACE("every process looked at");
    auto helper = ChildProcess::spawn(spec, {.in = Stdio::null(), .out = Stdio::null(), .err = Stdio::null()});
    ASSERT_TRUE(helper.has_value()) << helper.error().display();
    ASSERT_TRUE(main_thread_ended_early(helper->pid()));
    EXPECT_EQ(signal_tagged_processes(tag.c_str(), SIGKILL), 1);
    EXPECT_TRUE(ended_within(*helper, 5s));
    helper->signal(SIGKILL);
  }
  {
    SCOPED_TRACE("a stop's walk below the command's leader");
    test::AdoptingOrphans adopting;
    ASSERT_TRUE(adopting.ok());
    // The leader, a shell, starts the helper and tells its pid.
    std::optional<ChildProcess> leader;
    pid_t helper = 0;
    // It leaves the leader's group, which the stop signals itself.
    ASSERT_NO_FATAL_FAILURE(start_behind_shell("setsid \"$@\" & echo $!; wait", leader, helper));
    adopting.daemons = {helper};
    ASSERT_TRUE(main_thread_ended_early(helper));
    EXPECT_EQ(signal_tagged_descendants(tag.c_str(), leader->pid(), SIGKILL), 1);
    EXPECT_TRUE(test::wait_until_ended(helper));
    leader->signal(SIGKILL);
    EXPECT_TRUE(ended_within(*leader, 5s));
  }
  {
    SCOPED_TRACE("the session it leads");
    // A shell without job control keeps its background job in its own
    // group, so setsid makes the session in place (no fork): its id is the
    // helper's pid.
    std::optional<ChildProcess> leader;
    pid_t helper = 0;
    ASSERT_NO_FATAL_FAILURE(start_behind_shell("setsid \"$@\" & echo $!; wait", leader, helper));
    test::AdoptingOrphans adopting;
    ASSERT_TRUE(adopting.ok());
    adopting.daemons = {helper};
    ASSERT_TRUE(main_thread_ended_early(helper));
    ProcStat stat;
    ASSERT_TRUE(read_proc_stat_of(helper, stat));
    ASSERT_EQ(stat.session, helper);
    EXPECT_GE(signal_session(helper, SIGKILL), 1U);
    EXPECT_TRUE(test::wait_until_ended(helper));
    leader->signal(SIGKILL);
    EXPECT_TRUE(ended_within(*leader, 5s));
  }
}

// A stop signals the command's group itself: what looks for the processes
// that left the group signals only those while the group's leader is
// unreaped (a second SIGTERM reaches a handler twice), and every tagged one
// once the leader is reaped, when nothing tells that the group was signalled.
TEST(ProcessTag, TheWalksLeaveTheSignalledGroupToItsOwnSignal) {
  struct Case {
    const char* name;
    bool adopt;  // the children lists are walked; else every process is looked at
  };
  for (const Case& c : {Case{"below the leader", true}, Case{"every process", false}}) {
    SCOPED_TRACE(c.name);
    test::AdoptingOrphans adopting(c.adopt);
    ASSERT_TRUE(adopting.ok());
    const std::string tag = next_process_tag();
    // One child stays in the leader's group; the other leaves it (setsid in
    // place: a background job of a shell without job control leads no group)
    // and tells its pid once it has. That one waits on the leader's input,
    // which this test holds open: a process amid an exec shows no
    // environment for a moment, and would be missed by the walk.
    ProcessSpec spec{.program = "sh",
                     .args = {"-c", "exec 3<&0; sleep 100 & echo $!; setsid sh -c 'echo $$; read x <&3' & wait"}};
    spec.env[kProcessTagVariable] = tag;
    auto leader = ChildProcess::spawn(spec, {.in = Stdio::pipe(), .out = Stdio::pipe(), .err = Stdio::null()});
    ASSERT_TRUE(leader.has_value()) << leader.error().display();
    std::string lines;
    char buffer[64];
    while (std::count(lines.begin(), lines.end(), '\n') < 2) {
      const ssize_t got = ::read(leader->stdout_pipe().get(), buffer, sizeof buffer);
      ASSERT_GT(got, 0) << "the leader ended before telling both pids";
      lines.append(buffer, static_cast<std::size_t>(got));
    }
    const pid_t in_group = std::atoi(lines.c_str());
    const pid_t left = std::atoi(lines.c_str() + lines.find('\n') + 1);
    ASSERT_GT(in_group, 1);
    ASSERT_GT(left, 1);
    adopting.daemons = {in_group, left};

    EXPECT_EQ(signal_tagged_descendants(tag.c_str(), leader->pid(), SIGKILL), 1);
    EXPECT_TRUE(test::wait_until_ended(left));
    EXPECT_FALSE(test::wait_until_ended(in_group, 100ms)) << "a member of the group was signalled again";

    // The leader reaped, its group's member is signalled like any other.
    ASSERT_EQ(::kill(leader->pid(), SIGKILL), 0);
    ASSERT_TRUE(ended_within(*leader, 5s));
    EXPECT_EQ(signal_tagged_descendants(tag.c_str(), leader->pid(), SIGKILL), 1);
    EXPECT_TRUE(test::wait_until_ended(in_group));
  }
}

// Whether the ended child `pid` is still a zombie waiting for its reap.
bool still_a_zombie(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A stopped leader's listed children are claimed, and so reaped as this
// program's, only when they have ended by the claim and started before the
// list was read: a live one left the group on purpose and is left alone (one
// whose main thread alone has ended runs on), and one that started later
// took the pid of a listed child reaped meanwhile.
TEST(ProcessTag, ClaimingTheChildrenOfAStoppedLeaderTakesOnlyTheListedOnesThatEnded) {
  enum class AtClaim { ended, alive, main_thread_ended };
  struct Case {
    const char* name;
    AtClaim at_claim;
    std::int64_t listed_after_start;  // in clock ticks
    bool reaped;
  };
  // Made before any fork: the child only execs.
  const auto command = main_thread_helper_command();
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::string variable = std::string(kMainThreadHelperVariable) + "=1";
  char* envp[] = {variable.data(), nullptr};
  for (const Case& c : {Case{"ended, started before the list", AtClaim::ended, 0, true},
                        Case{"ended, started after the list", AtClaim::ended, -1, false},
                        Case{"alive at the claim", AtClaim::alive, 0, false},
                        Case{"its main thread alone ended", AtClaim::main_thread_ended, 0, false}}) {
    SCOPED_TRACE(c.name);
    test::AdoptingOrphans adopting;
    ASSERT_TRUE(adopting.ok());
    const pid_t child = ::fork();
    if (child == 0) {
      if (c.at_claim == AtClaim::main_thread_ended) ::execve(argv[0], argv.data(), envp);
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    adopting.daemons = {child};
    siginfo_t info{};
    auto end_it = [&] {
      ASSERT_EQ(::kill(child, SIGKILL), 0);
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    };
    if (c.at_claim == AtClaim::main_thread_ended) {
      ASSERT_TRUE(main_thread_ended_early(child));
    }
    ProcStat stat;
    ASSERT_TRUE(read_proc_stat_of(child, stat));
    if (c.at_claim == AtClaim::ended) end_it();
    claim_children(::getpid(), {child},
                   static_cast<std::uint64_t>(static_cast<std::int64_t>(stat.start_time) + c.listed_after_start));
    if (c.at_claim != AtClaim::ended) end_it();
    reap_ended_orphans();
    EXPECT_EQ(!still_a_zombie(child), c.reaped);
    ::waitpid(child, nullptr, 0);
  }
}

// The clock the claims compare start times with is the one of a stat file.
// Reads `fd` until a line holds `word` (true) or the writers are gone or
// `limit` passes (false).
bool read_until(int fd, std::string_view word, std::chrono::milliseconds limit) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[256];
  for (;;) {
    if (seen.find(word) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
}

// A look that asks processes to end leaves alone what a process it asked
// starts in answer: here the handler of a tagged shell runs its clean-up in
// a child, which carries the tag too. More processes than one read of the
// /proc folder lists stand between the two, with long environments: the
// look is still busy with them when the clean-up starts, and reads the
// folder again after, where the clean-up's pid (after theirs) stands.
TEST(ProcessTag, AskingToEndLeavesTheCleanUpAHandlerStartsToRun) {
  const std::string tag = next_process_tag();
  ProcessSpec spec{.program = "sh",
                   .args = {"-c", "trap 'sh -c \"sleep 0.2; echo cleaned\"; exit 0' TERM; sleep 100 >/dev/null & echo ready; wait"}};
  spec.env[kProcessTagVariable] = tag;
  auto asked = ChildProcess::spawn(spec, {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::null()});
  ASSERT_TRUE(asked.has_value()) << asked.error().display();
  ASSERT_TRUE(read_until(asked->stdout_pipe().get(), "ready", 5s));
  std::vector<ChildProcess> between;
  for (int i = 0; i < 320; ++i) {
    ProcessSpec other{.program = "sleep", .args = {"100"}};
    other.env["QUAVERLIN_TEST_PADDING"] = std::string(16 * 1024, 'p');
    auto child = ChildProcess::spawn(other, {.in = Stdio::null(), .out = Stdio::null(), .err = Stdio::null()});
    ASSERT_TRUE(child.has_value()) << child.error().display();
    between.push_back(std::move(*child));
  }
  EXPECT_GE(signal_tagged_processes_outside(tag.c_str(), 0, SIGTERM), 1);
  EXPECT_TRUE(read_until(asked->stdout_pipe().get(), "cleaned", 5s)) << "the clean-up was asked to end too";
  EXPECT_TRUE(ended_within(*asked, 5s));
  for (auto& child : between) child.signal(SIGKILL);
  for (auto& child : between) EXPECT_TRUE(child.wait().has_value());
}

TEST(ProcessTag, TheStartTimeClockReadsAsAStatFileDoes) {
  const std::uint64_t before = start_time_clock_now();
  auto child = sleeper(std::nullopt);
  ProcStat stat;
  ASSERT_TRUE(read_proc_stat_of(child.pid(), stat));
  const std::uint64_t after = start_time_clock_now();
  EXPECT_LE(before, stat.start_time);
  EXPECT_LE(stat.start_time, after);
  child.signal(SIGKILL);
  EXPECT_TRUE(child.wait().has_value());
}

}  // namespace
}  // namespace quaverlin::platform
