// quaverlin_migrate: scan, migrate and undo the legacy session data.
#include <iostream>
#include <string>
#include <vector>

#include "migration/delta_reader.hpp"
#include "migration/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return quaverlin::migration::migrate_tool_main(args, {std::cout, std::cerr},
                                                 quaverlin::migration::workspace_delta_reader());
}
