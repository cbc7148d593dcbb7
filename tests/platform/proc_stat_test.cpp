// A process's stat file as every reader sees it: the fields after a command
// name that may hold spaces and ')', the same whether read from a text, an
// open file read again, a /proc folder or a pid.

#include "platform/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::platform {
namespace {

using namespace std::chrono_literals;

// The fields after the command name up to the start time, as the kernel
// writes them (then more the parser leaves).
constexpr const char* kFields =
    " S 812 900 900 34816 900 4194560 1056 0 0 0 3 1 0 0 20 0 1 0 6190221 8695808 233 18446744073709551615";

TEST(ProcStat, ParsesTheFieldsAfterAnyCommandName) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"plain", std::string("4242 (sleep)") + kFields},
      {"spaces", std::string("4242 (my server)") + kFields},
      {"a look-alike of the fields", std::string("4242 (a) Z 1 2 3 ()") + kFields},
      {"parentheses only", std::string("4242 ())))") + kFields},
      {"nothing after the start time", std::string("4242 (x)") + " S 812 900 900 34816 900 4194560 1056 0 0 0 3 1 0 0 20 0 1 0 6190221"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcStat stat;
    ASSERT_TRUE(parse_proc_stat(c.text, stat));
    EXPECT_EQ(stat.pid, 4242);
    EXPECT_EQ(stat.state, 'S');
    EXPECT_EQ(stat.parent, 812);
    EXPECT_EQ(stat.group, 900);
    EXPECT_EQ(stat.session, 900);
    EXPECT_EQ(stat.flags, 4194560U);
    EXPECT_FALSE(stat.exiting());
    EXPECT_FALSE(stat.ended());
    EXPECT_EQ(stat.start_time, 6190221U);
  }
}

TEST(ProcStat, RejectsWhatIsNotAWholeStatFile) {
  const std::string cases[] = {
      "",
      "4242 sleep S 812 900 900",
      "(sleep) S 812 900 900 34816 900 4194560 1056 0 0 0 3 1 0 0 20 0 1 0 6190221",
      "4242 (sleep)",
      "4242 (sleep) ",
      "4242 (sleep)S 812 900 900 34816 900 4194560 1056 0 0 0 3 1 0 0 20 0 1 0 6190221",
      "4242 (sleep) S 812 900 900 34816 900 4194560 1056 0 0 0 3 1 0 0 20 0 1 0",  // cut before the start time
      "4242 (sleep) S 812 x 900 34816 900 4194560 1056 0 0 0 3 1 0 0 20 0 1 0 6190221",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    ProcStat stat;
    stat.state = '?';
    EXPECT_FALSE(parse_proc_stat(text, stat));
    EXPECT_EQ(stat.state, '?');  // left as it was
  }
}

TEST(ProcStat, AZombieAndAnExitingProcessAreTold) {
  ProcStat stat;
  ASSERT_TRUE(parse_proc_stat("7 (x) Z 1 7 7 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 1 0 55", stat));
  EXPECT_TRUE(stat.ended());
  EXPECT_TRUE(stat.exiting());
  EXPECT_TRUE(stat.process_ended());
  EXPECT_EQ(stat.threads, 1);
  EXPECT_EQ(stat.start_time, 55U);
}

// A zombie main thread ends its process only once no other thread is left
// (one that called pthread_exit while the others run on does not).
TEST(ProcStat, AZombieMainThreadWithThreadsLeftIsNoEndedProcess) {
  struct Case {
    const char* text;
    std::int64_t threads;
    bool thread_ended;
    bool process_ended;
  };
  const Case cases[] = {
      {"7 (x) Z 1 7 7 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 3 0 55", 3, true, false},
      {"7 (x) Z 1 7 7 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 1 0 55", 1, true, true},
      {"7 (x) X 1 7 7 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 0 0 55", 0, true, true},
      {"7 (x) S 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 4 0 55", 4, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ProcStat stat;
    ASSERT_TRUE(parse_proc_stat(c.text, stat));
    EXPECT_EQ(stat.threads, c.threads);
    EXPECT_EQ(stat.ended(), c.thread_ended);
    EXPECT_EQ(stat.process_ended(), c.process_ended);
  }
}

// A real process that names itself like the fields that follow, read the
// four ways: each finds its true state and parent, and the same start time.
TEST(ProcStat, EveryReaderOfARealProcessAgrees) {
  auto child = ChildProcess::spawn(
      {.program = "sh", .args = {"-c", "printf 'a) Z 1 (' > /proc/$$/comm; echo named; exec sleep 100"}},
      {.in = Stdio::null(), .out = Stdio::pipe(), .err = Stdio::null()});
  ASSERT_TRUE(child.has_value());
  char line[16] = {};
  ASSERT_GT(::read(child->stdout_pipe().get(), line, sizeof line - 1), 0);
  const pid_t pid = child->pid();
  const std::string folder = "/proc/" + std::to_string(pid);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd file(::open((folder + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(dir && file);

  ProcStat by_pid;
  ProcStat by_dir;
  ProcStat by_file;
  ASSERT_TRUE(read_proc_stat_of(pid, by_pid));
  ASSERT_TRUE(read_proc_stat(dir.get(), by_dir));
  ASSERT_TRUE(read_proc_stat_file(file.get(), by_file));
  for (const ProcStat* stat : {&by_pid, &by_dir, &by_file}) {
    EXPECT_EQ(stat->pid, pid);
    EXPECT_NE(stat->state, 'Z');
    EXPECT_EQ(stat->parent, ::getpid());
    EXPECT_EQ(stat->group, pid);  // it leads a group of its own
    EXPECT_EQ(stat->start_time, by_pid.start_time);
  }
  ProcStat self;
  ASSERT_TRUE(read_proc_stat_of(::getpid(), self));
  EXPECT_LE(self.start_time, by_pid.start_time);

  // The file opened once is read again from its start: it tells of the end.
  child->signal(SIGKILL);
  ProcStat ended;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(read_proc_stat_file(file.get(), ended));
    if (ended.ended()) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(ended.ended());
  ASSERT_TRUE(child->wait().has_value());
  // Reaped: nothing is read through any of the handles, nor by the pid.
  EXPECT_FALSE(read_proc_stat_file(file.get(), ended));
  EXPECT_FALSE(read_proc_stat(dir.get(), ended));
  EXPECT_FALSE(read_proc_stat_of(-1, ended));
  EXPECT_FALSE(read_proc_stat_of(0, ended));
}

}  // namespace
}  // namespace quaverlin::platform
