#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "logging/logger.hpp"
#include "platform/child_process.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"
#include "platform/process_children.hpp"
#include "platform/process_group.hpp"
#include "platform/unique_fd.hpp"
#include "process_test_support.hpp"

namespace quaverlin::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHelperVariable = "QUAVERLIN_TEST_CHILD_OWNER";

// Disabled in ordinary runs; run as its own process by ChildrenDieWithTheApplication: starts a child,
// reports its pid and ends abruptly, running no clean-up at all.
TEST(DISABLED_ChildOwnerHelper, StartChildAndVanish) {
  if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP() << "helper process only";
  auto child = ChildProcess::spawn(ProcessSpec{.program = "sleep", .args = {"30"}}, ChildStdio{.out = Stdio::null()});
  if (!child) ::_exit(2);
  std::printf("CHILD=%d\n", child->pid());
  std::fflush(stdout);
  ::_exit(0);
}

TEST(ProcessGroup, ChildrenDieWithTheApplication) {
  ProcessSpec helper{.program = "/proc/self/exe", .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_ChildOwnerHelper.*"}};
  // /proc/self/exe would name the child itself once it runs; resolve it here.
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  helper.program = std::string(self, static_cast<std::size_t>(length));
  helper.env[kHelperVariable] = "1";
  helper.timeout = 20s;
  const auto output = run_process(helper);
  ASSERT_TRUE(output.has_value()) << output.error().text();
  const auto marker = output->stdout_text.find("CHILD=");
  ASSERT_NE(marker, std::string::npos) << output->stdout_text << output->stderr_text;
  const pid_t orphan = std::stoi(output->stdout_text.substr(marker + 6));
  EXPECT_TRUE(test::wait_until_ended(orphan));
}

TEST(ProcessGroup, ShutdownTerminatesThenKillsEveryChild) {
  auto polite = ChildProcess::spawn(ProcessSpec{.program = "sleep", .args = {"30"}});
  auto stubborn = ChildProcess::spawn(
      ProcessSpec{.program = "sh", .args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}});
  ASSERT_TRUE(polite && stubborn);
  char ready[6];
  ASSERT_EQ(::read(stubborn->stdout_pipe().get(), ready, sizeof ready), 6);

  const auto started = std::chrono::steady_clock::now();
  const auto report = terminate_all_children(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_GE(report.signalled, 2u);
  EXPECT_GE(report.killed, 1u);
  EXPECT_EQ(polite->wait()->signal, SIGTERM);
  EXPECT_EQ(stubborn->wait()->signal, SIGKILL);
}

TEST(ProcessGroup, SubreaperAdoptsKillsAndReapsOrphans) {
  ASSERT_TRUE(make_child_subreaper().has_value());
  ASSERT_TRUE(make_child_subreaper().has_value());  // a second call does nothing

  // The shell exits at once, leaving its background sleep without a parent.
  const auto output = run_process(ProcessSpec{.program = "sh", .args = {"-c", "sleep 30 & echo $!"}});
  ASSERT_TRUE(output.has_value());
  const pid_t orphan = std::stoi(output->stdout_text);
  EXPECT_EQ(test::parent_of(orphan), ::getpid());

  const auto report = terminate_all_children(1s);
  EXPECT_GE(report.signalled, 1u);
  EXPECT_TRUE(test::wait_until_ended(orphan));
  // The reaper collects the ended orphan: it disappears entirely.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (test::parent_of(orphan) != -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(test::parent_of(orphan), -1);
}

TEST(ProcessGroup, ShutdownLeavesAloneWhatLeftForASessionOfItsOwn) {
  ASSERT_TRUE(make_child_subreaper().has_value());
  const auto output = run_process(ProcessSpec{.program = "sh", .args = {"-c", "setsid sleep 30 & echo $!"}});
  ASSERT_TRUE(output.has_value());
  const pid_t departed = std::stoi(output->stdout_text);
  ASSERT_EQ(test::parent_of(departed), ::getpid());
  // Once it runs sleep, setsid has moved it to a session of its own.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (test::command_of(departed) != "sleep" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }

  terminate_all_children(100ms);
  EXPECT_TRUE(test::process_running(departed));
  ::kill(departed, SIGKILL);
  EXPECT_TRUE(test::wait_until_ended(departed));
}

// Children that other code starts itself (a toolkit opening a browser, a test
// forking) keep their exit status for that code, however long it takes to ask.
TEST(ProcessGroup, TheOrphanReaperLeavesOtherCodesChildrenAlone) {
  ASSERT_TRUE(make_child_subreaper().has_value());
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(42);
  // Several passes of the reaper.
  std::this_thread::sleep_for(1600ms);
  int raw = 0;
  ASSERT_EQ(::waitpid(other, &raw, 0), other) << "the reaper took a status that was not its own";
  EXPECT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 42);
}

// A reaped child's pid is free at once, and a later child may be recorded
// under it before the thread that reaped the first drops its record: the
// later child stays recorded, so that shutdown still ends it and the orphan
// reaper never takes it for an orphan.
TEST(ProcessGroup, DroppingAReapedChildKeepsALaterChildGivenItsPid) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto first = start_registered_child([&] { return pid; }, false);
  ASSERT_TRUE(first);
  {
    std::lock_guard lock(first->mutex);
    first->reaped = true;
  }
  const auto later = start_registered_child([&] { return pid; }, false);
  ASSERT_TRUE(later);
  {
    std::lock_guard lock(first->mutex);
    forget_child(*first);
  }
  EXPECT_TRUE(is_started_child(pid));
  {
    std::lock_guard lock(later->mutex);
    later->reaped = true;
    forget_child(*later);
  }
  EXPECT_FALSE(is_started_child(pid));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

// Shutdown signalling races children ending and being reaped on other threads;
// each child is signalled under its own lock, so never after it was reaped.
TEST(ProcessGroup, ShutdownPassesRaceChildrenEndingAndBeingReaped) {
  std::atomic<bool> stop = false;
  std::vector<std::thread> starters;
  std::atomic<int> started = 0;
  for (int t = 0; t < 3; ++t) {
    starters.emplace_back([&] {
      while (!stop) {
        auto child = ChildProcess::spawn(ProcessSpec{.program = "true"}, ChildStdio{.out = Stdio::null(), .err = Stdio::null()});
        if (!child) continue;
        ++started;
        EXPECT_TRUE(child->wait().has_value());
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) terminate_all_children(1ms);
  stop = true;
  for (auto& starter : starters) starter.join();
  EXPECT_GT(started.load(), 0);
  EXPECT_EQ(live_child_count(), 0u);
}

// A signal arriving while a child is being started never runs the
// application's handler inside the child. Run in a process of its own, which
// leads its own group and floods it with a signal while it starts children in
// that group.
void record_foreign_handler_run(int);
int g_parent_pid = 0;
int g_report_fd = -1;
void record_foreign_handler_run(int) {
  if (::getpid() != g_parent_pid) {
    const char mark = 'x';
    [[maybe_unused]] const auto written = ::write(g_report_fd, &mark, 1);
  }
}

TEST(ProcessGroupDeathTest, TheApplicationsSignalHandlersNeverRunInAStartingChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setpgid(0, 0);
        int report[2];
        if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) ::_exit(2);
        g_parent_pid = ::getpid();
        g_report_fd = report[1];
        struct sigaction action {};
        action.sa_handler = record_foreign_handler_run;
        ::sigaction(SIGUSR1, &action, nullptr);
        std::atomic<bool> done = false;
        std::thread flood([&] {
          while (!done) ::kill(0, SIGUSR1);
        });
        for (int i = 0; i < 300; ++i) {
          auto child = ChildProcess::spawn(ProcessSpec{.program = "true", .own_process_group = false},
                                           ChildStdio{.out = Stdio::null(), .err = Stdio::null()});
          if (child) [[maybe_unused]] auto ended = child->wait();
        }
        done = true;
        flood.join();
        char mark = 0;
        ::_exit(::read(report[0], &mark, 1) == 1 ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child no platform code started, as a daemon that came to the program
// is, waiting until it is signalled and claimed as a stop claims what it
// signals; `adopting` ends it if the test does not.
void start_claimed_daemon(test::AdoptingOrphans& adopting, pid_t& daemon, ProcStat& stat) {
  daemon = ::fork();
  if (daemon == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(daemon, 0);
  adopting.daemons = {daemon};
  ASSERT_TRUE(read_proc_stat_of(daemon, stat));
  claim_orphans({{daemon, stat.start_time}});
}

// While it lives, this program's own children lists are read as they are
// when none of the descriptors kept for them could be opened: with no
// descriptor to spare, they cannot be read, whichever test ran before.
class KeptChildrenFilesIgnored {
 public:
  KeptChildrenFilesIgnored() { set_own_children_kept_files_ignored(true); }
  KeptChildrenFilesIgnored(const KeptChildrenFilesIgnored&) = delete;
  KeptChildrenFilesIgnored& operator=(const KeptChildrenFilesIgnored&) = delete;
  ~KeptChildrenFilesIgnored() { set_own_children_kept_files_ignored(false); }
};

// A process a stop claimed is still reaped once it ends when a round of the
// orphan reaper could not look at it (no descriptor to spare): it is
// forgotten only once it is gone, not whenever it cannot be read.
TEST(ProcessGroup, AClaimedProcessIsReapedAfterARoundThatCouldNotReadIt) {
  test::AdoptingOrphans adopting;
  ASSERT_TRUE(adopting.ok());
  pid_t daemon = 0;
  ProcStat stat;
  ASSERT_NO_FATAL_FAILURE(start_claimed_daemon(adopting, daemon, stat));
  // The kept descriptors are opened while there is room for them.
  std::vector<pid_t> children;
  ASSERT_TRUE(append_own_children(children));
  // The claim is kept by the forget decision, by a round that lists the
  // children (through those descriptors) but cannot read the daemon, and by
  // one that cannot even list them.
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "children listed" : "children not listed");
    {
      std::optional<KeptChildrenFilesIgnored> ignored;
      if (!listed) ignored.emplace();
      test::NoFreeDescriptors none;
      ASSERT_TRUE(none.full());
      children.clear();
      ASSERT_EQ(append_own_children(children), listed);
      ProcStat unread;
      EXPECT_FALSE(read_proc_stat_of(daemon, unread));
      EXPECT_EQ(errno, EMFILE);
      EXPECT_FALSE(proc_stat_gone(errno));
      EXPECT_FALSE(claim_gone(daemon, stat.start_time));
      reap_ended_orphans();
    }
    EXPECT_FALSE(claim_gone(daemon, stat.start_time));
  }
  // Another start time under the same pid is another process.
  EXPECT_TRUE(claim_gone(daemon, stat.start_time + 1));
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  reap_orphans_soon();
  EXPECT_EQ(test::zombies_left({daemon}), 0U);
  EXPECT_TRUE(claim_gone(daemon, stat.start_time));
}

// Reads the pipe end `fd` until every write end is closed, which a process
// holding the last one does by ending (whoever reaps it, and whenever): what
// was written before is appended to `said`. False when that takes longer
// than `patience`. Needs no descriptor to spare.
bool read_until_closed(int fd, std::string& said, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[64];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    said.append(chunk, static_cast<std::size_t>(got));
  }
}

// At shutdown, a daemon a stop claimed still ends when the children of the
// program cannot be listed (no descriptor to spare).
TEST(ProcessGroup, AClaimedProcessEndsAtShutdownWhenTheChildrenCannotBeListed) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory it reports on through a pipe of
  // its own, which a program with no free descriptor cannot open: it takes
  // the shut-down's first release of a shared object for a bad one.
  GTEST_SKIP() << "needs descriptors the sanitizers' runtime takes for itself";
#endif
  test::AdoptingOrphans adopting;
  ASSERT_TRUE(adopting.ok());
  // The daemon holds the write end: the pipe closes when it ends, which
  // tells of its end whether or not the orphan reaper reaped it already.
  int alive[2];
  ASSERT_EQ(::pipe2(alive, O_CLOEXEC), 0);
  const UniqueFd end_seen(alive[0]);
  UniqueFd held(alive[1]);
  pid_t daemon = 0;
  ProcStat stat;
  ASSERT_NO_FATAL_FAILURE(start_claimed_daemon(adopting, daemon, stat));
  held.reset();
  bool ended = false;
  std::string said;
  {
    KeptChildrenFilesIgnored ignored;
    test::NoFreeDescriptors none;
    ASSERT_TRUE(none.full());
    std::vector<pid_t> listed;
    ASSERT_FALSE(append_own_children(listed));
    terminate_all_children(std::chrono::milliseconds(100));
    ended = read_until_closed(end_seen.get(), said, 10s);
  }
  EXPECT_TRUE(ended);
  reap_orphans_soon();
  EXPECT_EQ(test::zombies_left({daemon}), 0U);
}

// The daemon of the test below: the write end of its pipe, on which it says
// it ended by SIGTERM.
int daemon_says = -1;

void say_terminated(int) {
  const char mark = 'T';
  [[maybe_unused]] const ssize_t wrote = ::write(daemon_says, &mark, 1);
  ::_exit(0);
}

// At shutdown with no descriptor to spare, the orphans still have their
// grace: one that ignores SIGTERM is killed only once the grace has run out,
// and one that ends on SIGTERM ends by it, not by a SIGKILL sent at once.
// Both when the children are listed through the descriptors kept for them
// and when they cannot be listed at all.
TEST(ProcessGroup, AShutdownWithNoFreeDescriptorWaitsTheOrphansGrace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs descriptors the sanitizers' runtime takes for itself";
#endif
  struct Case {
    const char* name;
    bool ignores_term;
    std::chrono::milliseconds grace;
    std::size_t killed;
  };
  const Case cases[] = {
      {"ignores SIGTERM", true, 300ms, 1},
      {"ends on SIGTERM", false, 20s, 0},
  };
  for (const bool listed : {true, false}) {
    for (const auto& c : cases) {
#if defined(__SANITIZE_THREAD__)
      // The daemon is forked from this threaded program without exec; under
      // the thread sanitizer its SIGTERM handler does not run there (the
      // sanitizer defers handlers to its runtime, which a fork from several
      // threads leaves unusable), so it would wait out the grace.
      if (!c.ignores_term) continue;
#endif
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(listed ? "children listed" : "children not listed");
      test::AdoptingOrphans adopting;
      ASSERT_TRUE(adopting.ok());
      // A daemon that came to the program, claimed by a stop. It says on its
      // pipe when its SIGTERM disposition is set, and that it ended by
      // SIGTERM; the pipe closes when it ends, however it does.
      int pipe_ends[2];
      ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
      const UniqueFd from_daemon(pipe_ends[0]);
      UniqueFd to_test(pipe_ends[1]);
      const pid_t daemon = ::fork();
      if (daemon == 0) {
        daemon_says = to_test.get();
        ::signal(SIGTERM, c.ignores_term ? SIG_IGN : say_terminated);
        const char mark = 'R';
        if (::write(daemon_says, &mark, 1) != 1) ::_exit(3);
        for (;;) ::pause();
      }
      to_test.reset();
      ASSERT_GT(daemon, 0);
      adopting.daemons = {daemon};
      char mark = 0;
      ASSERT_EQ(::read(from_daemon.get(), &mark, 1), 1);
      ASSERT_EQ(mark, 'R');
      ProcStat stat;
      ASSERT_TRUE(read_proc_stat_of(daemon, stat));
      claim_orphans({{daemon, stat.start_time}});

      // The kept descriptors are opened while there is room for them.
      std::vector<pid_t> children;
      if (listed) {
        ASSERT_TRUE(append_own_children(children));
      }
      TerminateReport report;
      std::chrono::steady_clock::duration took{};
      std::string said;
      bool ended = false;
      {
        std::optional<KeptChildrenFilesIgnored> ignored;
        if (!listed) ignored.emplace();
        test::NoFreeDescriptors none;
        ASSERT_TRUE(none.full());
        children.clear();
        ASSERT_EQ(append_own_children(children), listed);
        const auto start = std::chrono::steady_clock::now();
        report = terminate_all_children(c.grace);
        took = std::chrono::steady_clock::now() - start;
        ended = read_until_closed(from_daemon.get(), said, 10s);
      }
      EXPECT_EQ(report.killed, c.killed);
      if (c.ignores_term) {
        EXPECT_GE(took, c.grace);
      }
      EXPECT_TRUE(ended);
      // 'T' when SIGTERM ended it; nothing when SIGKILL did.
      EXPECT_EQ(said, c.ignores_term ? "" : "T");
      reap_orphans_soon();
      EXPECT_EQ(test::zombies_left({daemon}), 0U);
    }
  }
}

// How many times `text` holds `part`.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

constexpr std::string_view kLeftAloneLog = "not known to be its own";

// A child of this program, started as other code starts one (a toolkit
// opening a browser), that a claim seems to name: the claim was for an
// earlier process under the same pid. At a shut-down with no descriptor to
// spare its stat file cannot be read, so nothing tells it from the claimed
// one: it is left alone, and the log says so once. Both when the children
// are listed through the descriptors kept for them and when they cannot be
// listed at all.
TEST(ProcessGroup, AShutdownLeavesAloneAChildItCannotTellForItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs descriptors the sanitizers' runtime takes for itself";
#endif
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "children listed" : "children not listed");
    test::AdoptingOrphans adopting;
    ASSERT_TRUE(adopting.ok());
    const pid_t other = ::fork();
    if (other == 0) {
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(other, 0);
    adopting.daemons = {other};
    ProcStat stat;
    ASSERT_TRUE(read_proc_stat_of(other, stat));
    std::vector<pid_t> children;
    if (listed) {
      ASSERT_TRUE(append_own_children(children));
    }
    std::ostringstream log;
    TerminateReport report;
    {
      logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_st>(log), spdlog::level::warn);
      std::optional<KeptChildrenFilesIgnored> ignored;
      if (!listed) ignored.emplace();
      test::NoFreeDescriptors none;
      ASSERT_TRUE(none.full());
      children.clear();
      ASSERT_EQ(append_own_children(children), listed);
      claim_orphans({{other, stat.start_time + 1}});
      report = terminate_all_children(50ms);
    }
    EXPECT_TRUE(test::process_running(other)) << "signalled though not known to be ours";
    EXPECT_EQ(report.left_alone, 1U);
    EXPECT_EQ(occurrences(log.str(), kLeftAloneLog), 1U) << log.str();
  }
}

// A child that cannot be read at the start of a shut-down is looked at again
// during the grace: once descriptors are free again and its stat file shows
// the process a stop claimed, it is ended like the others.
TEST(ProcessGroup, AShutdownEndsAClaimedChildOnceItCanBeRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs descriptors the sanitizers' runtime takes for itself";
#endif
  test::AdoptingOrphans adopting;
  ASSERT_TRUE(adopting.ok());
  int alive[2];
  ASSERT_EQ(::pipe2(alive, O_CLOEXEC), 0);
  const UniqueFd end_seen(alive[0]);
  UniqueFd held(alive[1]);
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(daemon, 0);
  held.reset();
  adopting.daemons = {daemon};
  ProcStat stat;
  ASSERT_TRUE(read_proc_stat_of(daemon, stat));
  // A child of the platform's own, whose end on SIGTERM (its pipe closing)
  // says the shut-down has made its first look and sent its first signals.
  auto first = ChildProcess::spawn(ProcessSpec{.program = "sleep", .args = {"30"}}, ChildStdio{.err = Stdio::null()});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  std::vector<pid_t> children;
  ASSERT_TRUE(append_own_children(children));
  std::optional<test::NoFreeDescriptors> none;
  none.emplace();
  ASSERT_TRUE(none->full());
  // Claimed while it cannot be read: not known as ours yet.
  claim_orphans({{daemon, stat.start_time}});
  // Bounded, so that a shut-down that never ends `first` fails here with the
  // descriptors free again rather than hang.
  std::atomic<bool> first_ended{false};
  std::thread freer([&] {
    pollfd watch{first->stdout_pipe().get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char byte = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const int ready = ::poll(&watch, 1, 100);
      if (ready > 0 && ::read(watch.fd, &byte, 1) == 0) {
        first_ended = true;
        break;
      }
      if (ready < 0 && errno != EINTR) break;
    }
    none.reset();
  });
  std::ostringstream log;
  TerminateReport report;
  {
    logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_st>(log), spdlog::level::warn);
    report = terminate_all_children(20s);
  }
  freer.join();
  ASSERT_TRUE(first_ended) << "the shut-down never ended the platform's own child";
  std::string said;
  EXPECT_TRUE(read_until_closed(end_seen.get(), said, 10s)) << "the claimed child was never ended";
  EXPECT_EQ(report.left_alone, 0U);
  EXPECT_EQ(report.killed, 0U);
  EXPECT_GE(report.signalled, 2U);
  EXPECT_EQ(occurrences(log.str(), kLeftAloneLog), 0U) << log.str();
  EXPECT_EQ(first->wait()->signal, SIGTERM);
  reap_orphans_soon();
  EXPECT_EQ(test::zombies_left({daemon}), 0U);
}

constexpr const char* kHiddenChildVariable = "QUAVERLIN_TEST_HIDDEN_CHILD";

// Run as its own process by the next test. Every open fails with EPERM, as
// reading /proc does where it hides other users' processes: that will not
// clear up during the grace, so the shut-down neither signals the child it
// cannot tell for ours nor waits its whole grace for it.
TEST(DISABLED_HiddenChildHelper, ShutDownDoesNotWaitForAChildItCanNeverRead) {
  if (std::getenv(kHiddenChildVariable) == nullptr) GTEST_SKIP() << "helper process only";
  // Before any thread starts, so that the orphan reaper cannot read either.
  ASSERT_TRUE(test::refuse_system_call(SYS_openat, EPERM)) << std::strerror(errno);
  test::AdoptingOrphans adopting;
  ASSERT_TRUE(adopting.ok());
  const pid_t other = ::fork();
  if (other == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  // Claimed under a start time it does not have: known for ours only by
  // reading it.
  claim_orphans({{other, 1}});
  const TerminateReport report = terminate_all_children(10min);
  // The first deadly signal a process gets is the one it ends by: SIGUSR1
  // now, unless the shut-down signalled it.
  ::kill(other, SIGUSR1);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "signalled though not known to be ours";
  EXPECT_EQ(report.left_alone, 1U);
  EXPECT_EQ(report.signalled, 0U);
  EXPECT_EQ(report.killed, 0U);
}

TEST(ProcessGroup, AShutdownDoesNotWaitItsGraceForAChildItCanNeverRead) {
  if (!test::system_call_filters_written()) GTEST_SKIP() << "no system call filter for this machine";
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  // Its grace is ten minutes: this bound is reached only if it waits it out.
  auto run = run_process({.program = std::string(self, static_cast<std::size_t>(length)),
                          .args = {"--gtest_also_run_disabled_tests",
                                   "--gtest_filter=DISABLED_HiddenChildHelper.*"},
                          .env = {{kHiddenChildVariable, "1"}},
                          .timeout = 2min});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_FALSE(run->timed_out) << "the shut-down waited its grace for a child it could never read";
  EXPECT_TRUE(run->success()) << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("[       OK ] DISABLED_HiddenChildHelper"), std::string::npos) << run->stdout_text;
}

// A child that leads its group gets a signal once, through the group: a
// second SIGTERM would run its handler twice. Real-time signals queue one for
// each sent and are taken lowest first, so a marker of a higher number sent
// after them comes after every one of them.
TEST(ProcessGroup, ASignalReachesTheGroupsLeaderOnce) {
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  const UniqueFd read_end(told[0]);
  UniqueFd write_end(told[1]);
  const int counted = SIGRTMIN;
  const int marker = SIGRTMIN + 1;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, counted);
    sigaddset(&waited, marker);
    ::sigprocmask(SIG_BLOCK, &waited, nullptr);
    ::setpgid(0, 0);
    unsigned char count = 0;
    if (::write(told[1], &count, 1) != 1) ::_exit(1);  // ready
    for (;;) {
      siginfo_t info;
      const int got = ::sigwaitinfo(&waited, &info);
      if (got == marker) break;
      if (got == counted) ++count;
    }
    ::_exit(::write(told[1], &count, 1) == 1 ? 0 : 1);
  }
  write_end.reset();
  unsigned char said = 0;
  ASSERT_EQ(::read(read_end.get(), &said, 1), 1);
  signal_child(child, true, counted);
  ASSERT_EQ(::kill(child, marker), 0);
  ASSERT_EQ(::read(read_end.get(), &said, 1), 1);
  EXPECT_EQ(said, 1) << "signals that reached the leader";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quaverlin::platform
