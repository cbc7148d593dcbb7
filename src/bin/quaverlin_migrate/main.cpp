// quaverlin_migrate: scan, migrate and undo the legacy session data.
#include <iostream>
#include <string>
#include <vector>

#include "migration/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const quaverlin::migration::DeltaReader read_delta = [](std::string_view) {
    return quaverlin::Result<quaverlin::migration::ParsedDelta>(quaverlin::fail(
        quaverlin::AppError::internal("Failed to deserialize delta: workspace deltas are not readable yet")));
  };
  return quaverlin::migration::migrate_tool_main(args, {std::cout, std::cerr}, read_delta);
}
