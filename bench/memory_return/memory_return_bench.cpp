// Resident memory before and after large work, with the program's allocator
// set-up and return of free memory against the allocator as it comes, each
// in a process of its own doing the same work: eight threads that build and
// drop a large list (160 MB of small records, 1% kept), then a checkpoint
// with a 100 MB tape. Printed: idle, after the work, after the return of
// free memory, and the ratio of the last to idle.
// Goal: within 1.5x of idle once the work is done.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory_return.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/substrate_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quaverlin;

double resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Eight threads build 20,000 records of ~1 KB each (a large session list),
// and keep one in a hundred.
std::vector<std::string> large_list() {
  std::vector<std::vector<std::string>> kept(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&kept, t] {
      std::vector<std::string> rows;
      for (int i = 0; i < 20'000; ++i) rows.push_back(std::string(200 + (i % 7) * 130, static_cast<char>('a' + t)));
      for (std::size_t i = 0; i < rows.size(); i += 100) kept[t].push_back(rows[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> out;
  for (auto& part : kept) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void checkpoint_with_tape(std::size_t tape_bytes) {
  substrate::testing::SubstrateProject project;
  const std::string id = "33333333-4444-5555-6666-777777777777";
  const std::string sid = project.create_session(id);
  const fs::path worktree = project.worktree(sid);
  const fs::path tape = project.temp / "tape.cast";
  {
    std::ofstream out(tape, std::ios::binary);
    out << "{\"version\": 2, \"width\": 120, \"height\": 40, \"timestamp\": 1700000000}\n";
    const std::string payload(96, 'Q');
    for (std::size_t i = 0, written = 0; written < tape_bytes; ++i) {
      const std::string line = "[" + std::to_string(i) + ".5, \"o\", \"" + payload + "\"]\n";
      out << line;
      written += line.size();
    }
  }
  substrate::testing::write_file(worktree / "work.txt", "work");
  substrate::checkpoint::CheckpointRequest request;
  request.worktree = worktree;
  request.session_id = id;
  request.title = "with a large tape";
  request.recording = tape;
  if (auto row = substrate::checkpoint::substrate_create_checkpoint(request); !row) {
    throw std::runtime_error(row.error().display());
  }
}

// One process's figures: idle, after the work, after returning free memory.
int child(bool configured) {
  if (configured) platform::configure_memory_return();
  // Idle as a program at rest: its libraries started by one small checkpoint.
  checkpoint_with_tape(10'000);
  if (configured) platform::return_free_memory();
  const double idle = resident_mib();
  auto kept = large_list();
  checkpoint_with_tape(100'000'000);
  const double after = resident_mib();
  if (configured) {
    platform::return_free_memory();
  }
  const double returned = resident_mib();
  std::printf("%.1f %.1f %.1f %zu\n", idle, after, returned, kept.size());
  return 0;
}

struct Figures {
  double idle = 0, after = 0, returned = 0;
};

Figures run_child(const char* mode) {
  const std::string command = std::string("/proc/") + std::to_string(::getpid()) + "/exe --child=" + mode;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot start " + command);
  Figures f;
  std::size_t kept = 0;
  if (std::fscanf(pipe.get(), "%lf %lf %lf %zu", &f.idle, &f.after, &f.returned, &kept) != 4) {
    throw std::runtime_error(std::string("no figures from the ") + mode + " run");
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--child=default") return child(false);
    if (arg == "--child=configured") return child(true);
  }
  const Figures plain = run_child("default");
  const Figures ours = run_child("configured");
  std::printf("resident MiB             idle   after work   after return\n");
  std::printf("allocator as it comes  %6.1f   %10.1f   %12.1f\n", plain.idle, plain.after, plain.returned);
  std::printf("program's set-up       %6.1f   %10.1f   %12.1f\n", ours.idle, ours.after, ours.returned);
  std::printf("resident after large work / idle, allocator as it comes: %.2fx\n", plain.returned / plain.idle);
  std::printf("resident after large work / idle, program's set-up: %.2fx (goal 1.5x)\n", ours.returned / ours.idle);
  return 0;
}
