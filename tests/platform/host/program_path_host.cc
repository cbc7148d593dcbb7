// A stand-in for the application's program file, for the program path tests.
// It records its path as the program does at start, then has the file given
// as the second argument renamed over that path, as an update does:
//   replace-and-find NEW  prints the path found for the program now, then
//                         the one recorded at start

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/program_path.hpp"

int main(int argc, char** argv) {
  using namespace quaverlin::platform;
  record_program_path(argv[0]);
  if (argc != 3 || std::strcmp(argv[1], "replace-and-find") != 0) return 2;
  std::error_code error;
  const auto running = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return 3;
  std::filesystem::rename(argv[2], running, error);
  if (error) return 4;
  const auto found = find_program_path(argv[0]);
  const auto recorded = program_path();
  std::printf("%s\n%s\n", found ? found->c_str() : "(none)", recorded ? recorded->c_str() : "(none)");
  return 0;
}
