#pragma once
// One job of the background worker loop. A job runs on the blocking pool
// under a time limit; whatever it does (fail, throw, hang past its limit),
// the loop goes on with the next job and the next cycle. Adding a job is
// one entry in the list the loop is started with.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <optional>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::startup {

struct WorkerJob {
  std::string name;
  // Past this the loop stops waiting and goes on; the job keeps its thread
  // until it ends, and is not started again while it runs.
  std::chrono::milliseconds time_limit = std::chrono::minutes(5);
  // Should end soon after `stop` fires (shutdown).
  std::function<Result<void>(app::AppState&, std::stop_token)> run;
};

// The projects of one working folder: the repository pass visits each
// folder once per cycle, however many projects share it.
struct ProjectGroup {
  std::string folder;
  std::vector<std::string> project_ids;  // in the order the projects were read (by name)
};

// What the repository pass knows of one group while its jobs run: the
// repository opened once for all of them, and what the first project (by
// name) of the folder says. Dropped at the end of the group.
struct GroupContext {
  const ProjectGroup& group;
  git_repository* repo = nullptr;
  // The first project's row; absent while the database is not open or the
  // row cannot be read.
  std::optional<db::Project> first_project;
  // The project's connected account, for fetches and pushes; absent without one.
  std::optional<environment::GitCredentials> account;
  std::optional<std::string> origin_url;
  std::optional<std::string> clone_url;
};

// One job of the repository pass, run for each project group in turn.
struct GroupJob {
  std::string name;
  std::function<Result<void>(app::AppState&, const GroupContext&, std::stop_token)> run;
};

}  // namespace quaverlin::startup
