// What the sandbox costs. A start: a sandboxed one (the launcher outside,
// its proxy connection and socket filter, bubblewrap's namespaces, the
// relay inside) next to bubblewrap alone with the same namespaces and no
// filter, and next to starting the command directly. The filter itself: a
// system call it inspects (socket) and one it lets by (getppid), each timed
// in a child under the filter and in a child without it.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"
#include "platform/process.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/sandbox_proxy.hpp"
#include "sandbox/socket_filter.hpp"
#include "support/io_thread.hpp"

namespace {

using namespace quaverlin;

// Calls timed between two clock readings, so the cost of reading the clock is spread thin. A run
// of 0.02 s comes out as 100 ns per call.
constexpr int kCallsPerRun = 200000;

// A program that cannot be started and one that exits with failure both end the benchmark with an
// error, so a failed start is never reported as a quick one.
void run_or_fail(benchmark::State& state, const platform::ProcessSpec& spec) {
  auto out = platform::run_process(spec);
  if (!out || !out->success()) state.SkipWithError(out ? out->stderr_text.c_str() : "cannot start");
}

void BM_DirectStart(benchmark::State& state) {
  for (auto _ : state) run_or_fail(state, {.program = "/bin/true"});
}

void BM_BwrapStartWithoutFilter(benchmark::State& state) {
  for (auto _ : state) {
    // bubblewrap applies its mounts in the order given: the read-only root comes first, and /dev,
    // /proc, /tmp and /run are then laid over it.
    run_or_fail(state, {.program = "bwrap",
                        .args = {"--die-with-parent", "--new-session", "--unshare-all", "--ro-bind", "/", "/", "--dev",
                                 "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", "/run", "--", "/bin/true"}});
  }
}

// As the application starts a sandboxed agent: the proxy already running,
// each start the launcher outside, bubblewrap and the relay inside.
void BM_SandboxedStart(benchmark::State& state) {
  // A writable array, because mkdtemp replaces the X's in place. The folder serves both as the
  // worktree and as the home of the proxy's socket.
  char folder[] = "/tmp/quaverlin-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  {
    // This scope ends before the folder is removed, so the proxy and its I/O thread are gone by
    // then. The thread is declared first and so outlives the proxy.
    quaverlin::testing::IoThread io;
    sandbox::SandboxProxy proxy(std::filesystem::path(folder) / "proxy.sock");
    auto port = proxy.ensure(io.io());
    if (!port) {
      state.SkipWithError(port.error().display().c_str());
    } else {
      // The port comes from the running proxy and the token from registering a session with it, so
      // both steps precede building the spec. The spec is built once, outside the timed loop.
      sandbox::SandboxLaunch launch;
      launch.worktree = folder;
      launch.proxy_socket = proxy.unix_socket();
      launch.proxy_port = *port;
      launch.token = proxy.register_session("bench", {});
      launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
      launch.command = {"/bin/true"};
      const auto spec = sandbox::bwrap_spec(launch);
      for (auto _ : state) run_or_fail(state, spec);
    }
    proxy.stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Seconds per call of `call`, measured in a child that first loads the
// filter program when `filtered`.
template <class Call>
double seconds_per_call(bool filtered, Call call) {
  // Read in full before the fork, so the child only has to install it.
  std::vector<char> program;
  if (filtered) {
    auto fd = sandbox::socket_filter_program({});
    if (!fd) return -1;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd->get(), buffer, sizeof(buffer))) > 0;) program.insert(program.end(), buffer, buffer + n);
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  // A seccomp filter cannot be taken off again, so it goes into a child; loaded here, it would
  // slow every later benchmark in this process.
  const pid_t child = ::fork();
  if (child == 0) {
    if (filtered) {
      // The length counts instructions, not bytes: at 8 bytes each, a program of 800 bytes gives
      // 100.
      sock_fprog fprog{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                       reinterpret_cast<sock_filter*>(program.data())};
      // Without no_new_privs the kernel refuses a filter from an unprivileged process, so it is
      // set first.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        ::_exit(1);
      }
    }
    // The clock starts after the filter is loaded, which keeps the loading out of the figure.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerRun; ++i) call();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)!::write(pipe_fds[1], &seconds, sizeof(seconds));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  double seconds = -1;
  // With the parent's write end closed, a child that exits before writing gives end of file here
  // instead of a read that blocks forever.
  if (::read(pipe_fds[0], &seconds, sizeof(seconds)) != sizeof(seconds)) seconds = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The failure value stays negative after the division, which is what timed_calls tests for.
  return seconds / kCallsPerRun;
}

template <class Call>
void timed_calls(benchmark::State& state, bool filtered, Call call) {
  for (auto _ : state) {
    const double seconds = seconds_per_call(filtered, call);
    if (seconds < 0) {
      state.SkipWithError("the filter could not be loaded");
      return;
    }
    // The time reported is that of one call, not of the whole run.
    state.SetIterationTime(seconds);
  }
}

// Where a socket is created, its close is part of the timed call, with and without the filter.
void inet_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) ::close(fd);
}
void parent_id() { benchmark::DoNotOptimize(::getppid()); }

void BM_SocketUnderFilter(benchmark::State& state) { timed_calls(state, true, inet_socket); }
void BM_SocketWithoutFilter(benchmark::State& state) { timed_calls(state, false, inet_socket); }
void BM_GetppidUnderFilter(benchmark::State& state) { timed_calls(state, true, parent_id); }
void BM_GetppidWithoutFilter(benchmark::State& state) { timed_calls(state, false, parent_id); }

// Real time, because the work happens in child processes, whose CPU time this process's own would
// miss.
BENCHMARK(BM_DirectStart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BwrapStartWithoutFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SandboxedStart)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each iteration forks one child, so five make a million calls.
BENCHMARK(BM_SocketUnderFilter)->Unit(benchmark::kNanosecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SocketWithoutFilter)->Unit(benchmark::kNanosecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_GetppidUnderFilter)->Unit(benchmark::kNanosecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_GetppidWithoutFilter)->Unit(benchmark::kNanosecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_SandboxedStart", "BM_DirectStart", "sandboxed start / direct start")
      .ratio("BM_SandboxedStart", "BM_BwrapStartWithoutFilter", "sandboxed start / bubblewrap alone")
      .ratio("BM_SocketUnderFilter", "BM_SocketWithoutFilter", "socket() under the filter / without")
      .ratio("BM_GetppidUnderFilter", "BM_GetppidWithoutFilter", "getppid() under the filter / without");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
