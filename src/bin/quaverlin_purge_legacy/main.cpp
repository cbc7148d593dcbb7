// quaverlin_purge_legacy [--dry-run]: removes the legacy checkpoints of
// kind "auto_update" and their checkpoint folders from the data folder
// (QUAVERLIN_DATA_DIR, else the application's own), then compacts the
// database. Every other argument is ignored.

#include <iostream>
#include <string>
#include <vector>

#include "purge_legacy/purge_run.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quaverlin::purge_legacy::run_purge(args, std::cout, std::cerr);
}
