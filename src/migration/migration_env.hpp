#pragma once
// What the tool's wiring hands every per-session migration: the data folder
// (stored paths are resolved below it), the reader of workspace deltas and
// the run's network threads.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace boost::asio {
class io_context;
}

namespace quaverlin::migration {

// A checkpoint's workspace delta, read: the paths its operations name, and
// the step that applies it under a folder holding the parent's version of
// those files.
struct ParsedDelta {
  std::vector<std::string> paths;
  std::function<Result<void>(const std::filesystem::path& root)> apply;
};

// Bytes that are not a workspace delta document fail.
using DeltaReader = std::function<Result<ParsedDelta>(std::string_view bytes)>;

struct MigrationEnv {
  std::filesystem::path data_dir;
  DeltaReader read_delta;
  std::ostream* log = nullptr;  // the diagnostics of the backend's use (standard error)
  boost::asio::io_context* io = nullptr;  // the run's network threads (the sync backend's client)
};

}  // namespace quaverlin::migration
