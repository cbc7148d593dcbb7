// A stand-in for the application's program file, for the restart test. It
// records its path as the program does at start, then has the file given as
// the second argument renamed over that path, as an update does, and:
//   replace-and-restart NEW  restarts itself; the copy started prints "old program <argument>"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/program_path.hpp"
#include "shell/restart_program.hpp"

int main(int argc, char** argv) {
  quaverlin::platform::record_program_path(argv[0]);
  if (argc == 2) {
    std::printf("old program %s\n", argv[1]);
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "replace-and-restart") != 0) return 2;
  std::error_code error;
  const auto running = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return 3;
  std::filesystem::rename(argv[2], running, error);
  if (error) return 4;
  char restarted[] = "restarted";
  // The link the first start was given is not given again.
  char link[] = "quaverlin://share?code=A&token=B";
  char* args[] = {argv[0], restarted, link, nullptr};
  quaverlin::shell::restart_program(args);
  return 5;
}
