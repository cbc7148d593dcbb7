#pragma once
// The plain side of the benchmarks of managed commands: a child started
// directly, its output read through a pipe into a file line by line, and its
// stop by SIGTERM and a wait. Header-only: the programs that use it link the
// platform and time libraries themselves.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_spec.hpp"
#include "time/clock.hpp"

namespace quaverlin::bench_support {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `spec` with its standard output through a pipe, read in large chunks
// and written line by line into `file`, bare or as a command's log file holds
// them (each read's instant and the stream before every line); the number of
// lines.
inline std::uint64_t capture_into_file(const platform::ProcessSpec& spec, const std::filesystem::path& file,
                                       bool stamped) {
  auto child = platform::ChildProcess::spawn(
      spec, {.in = platform::Stdio::null(), .out = platform::Stdio::pipe(), .err = platform::Stdio::null()});
  if (!child) std::abort();
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) std::abort();
  std::uint64_t lines = 0;
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    const std::string prefix = stamped ? "[" + time::now_rfc3339() + "] [stdout] " : std::string();
    std::size_t begin = 0;
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::fwrite(prefix.data(), 1, prefix.size(), out);
      std::fwrite(pending.data() + begin, 1, end - begin + 1, out);
      ++lines;
    }
    pending.erase(0, begin);
  }
  std::fclose(out);
  if (!child->wait()) std::abort();
  return lines;
}

// Until the process sleeps with its program loaded, as a command a user
// stops long after its start does.
inline void wait_until_sleeping(pid_t pid) {
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  for (;;) {
    platform::ProcStat stat;
    if (!platform::read_proc_stat_of(pid, stat)) std::abort();
    if (stat.state == 'S') {
      std::FILE* file = std::fopen(comm.c_str(), "r");
      if (file == nullptr) std::abort();
      char name[32] = {};
      const std::size_t got = std::fread(name, 1, sizeof name - 1, file);
      std::fclose(file);
      if (std::string_view(name, got) == "sleep\n") return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

struct StartAndStop {
  double start = 0;  // from the spawn until the command sleeps
  double stop = 0;   // its SIGTERM and wait
};

// Starts `spec` (a sleeping command) and times it until it sleeps, then its
// SIGTERM and wait.
inline StartAndStop start_and_stop_seconds(const platform::ProcessSpec& spec) {
  StartAndStop times;
  const auto spawned = Clock::now();
  auto child = platform::ChildProcess::spawn(
      spec, {.in = platform::Stdio::null(), .out = platform::Stdio::pipe(), .err = platform::Stdio::pipe()});
  if (!child) std::abort();
  wait_until_sleeping(child->pid());
  times.start = seconds_since(spawned);
  const auto start = Clock::now();
  child->signal(SIGTERM);
  if (!child->wait()) std::abort();
  times.stop = seconds_since(start);
  return times;
}

inline double kill_and_wait_seconds(const platform::ProcessSpec& spec) { return start_and_stop_seconds(spec).stop; }

}  // namespace quaverlin::bench_support
