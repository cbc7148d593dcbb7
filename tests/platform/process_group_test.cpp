#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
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

// Every descriptor this program may open is in use while it lives (as when
// a busy program runs out of them): nothing under /proc can be opened.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    if (low.rlim_cur > 512) low.rlim_cur = 512;
    ::setrlimit(RLIMIT_NOFILE, &low);
    // A descriptor of its own: the standard ones may be closed.
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (first < 0) return;
    held_.push_back(first);
    for (int fd; (fd = ::fcntl(first, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    full_ = errno == EMFILE;
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  ~NoFreeDescriptors() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool full() const { return full_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool full_ = false;
};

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

// A process a stop claimed is still reaped once it ends when a round of the
// orphan reaper could not look at it (no descriptor to spare): it is
// forgotten only once it is gone, not whenever it cannot be read.
TEST(ProcessGroup, AClaimedProcessIsReapedAfterARoundThatCouldNotReadIt) {
  test::AdoptingOrphans adopting;
  ASSERT_TRUE(adopting.ok());
  pid_t daemon = 0;
  ProcStat stat;
  ASSERT_NO_FATAL_FAILURE(start_claimed_daemon(adopting, daemon, stat));
  {
    NoFreeDescriptors none;
    ASSERT_TRUE(none.full());
    ProcStat unread;
    EXPECT_FALSE(read_proc_stat_of(daemon, unread));
    EXPECT_EQ(errno, EMFILE);
    EXPECT_FALSE(proc_stat_gone(errno));
    // The claim is kept by the forget decision, and by a round that cannot
    // even list the children.
    EXPECT_FALSE(claim_gone(daemon, stat.start_time));
    reap_ended_orphans();
  }
  EXPECT_FALSE(claim_gone(daemon, stat.start_time));
  // Another start time under the same pid is another process.
  EXPECT_TRUE(claim_gone(daemon, stat.start_time + 1));
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  reap_orphans_soon();
  EXPECT_EQ(test::zombies_left({daemon}), 0U);
  EXPECT_TRUE(claim_gone(daemon, stat.start_time));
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
  pid_t daemon = 0;
  ProcStat stat;
  ASSERT_NO_FATAL_FAILURE(start_claimed_daemon(adopting, daemon, stat));
  bool ended = false;
  {
    NoFreeDescriptors none;
    ASSERT_TRUE(none.full());
    terminate_all_children(std::chrono::milliseconds(100));
    // No reaper round can list the children meanwhile, so none reaps it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < end) {
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(daemon), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == daemon;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(ended);
  reap_orphans_soon();
  EXPECT_EQ(test::zombies_left({daemon}), 0U);
}

// At shutdown with no descriptor to spare, the orphans still have their
// grace: one that ignores SIGTERM is killed only once the grace has run out,
// and one that ends on SIGTERM ends by it, not by a SIGKILL sent at once.
TEST(ProcessGroup, AShutdownWithNoFreeDescriptorWaitsTheOrphansGrace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs descriptors the sanitizers' runtime takes for itself";
#endif
  struct Case {
    const char* name;
    bool ignores_term;
    std::chrono::milliseconds grace;
    std::size_t killed;
    int ended_by;
  };
  const Case cases[] = {
      {"ignores SIGTERM", true, 300ms, 1, SIGKILL},
      {"ends on SIGTERM", false, 20s, 0, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::AdoptingOrphans adopting;
    ASSERT_TRUE(adopting.ok());
    // A daemon that came to the program, claimed by a stop; it says when
    // its SIGTERM disposition is set.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      if (c.ignores_term) ::signal(SIGTERM, SIG_IGN);
      const char mark = 1;
      if (::write(ready[1], &mark, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ASSERT_GT(daemon, 0);
    adopting.daemons = {daemon};
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::close(ready[0]);
    ProcStat stat;
    ASSERT_TRUE(read_proc_stat_of(daemon, stat));
    claim_orphans({{daemon, stat.start_time}});

    TerminateReport report;
    std::chrono::steady_clock::duration took{};
    {
      NoFreeDescriptors none;
      ASSERT_TRUE(none.full());
      const auto start = std::chrono::steady_clock::now();
      report = terminate_all_children(c.grace);
      took = std::chrono::steady_clock::now() - start;
    }
    EXPECT_EQ(report.killed, c.killed);
    if (c.ignores_term) {
      EXPECT_GE(took, c.grace);
    }
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(daemon), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, c.ended_by);
    reap_orphans_soon();
    EXPECT_EQ(test::zombies_left({daemon}), 0U);
  }
}

}  // namespace
}  // namespace quaverlin::platform
