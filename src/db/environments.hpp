#pragma once
// The table `environments`: dev environments of the projects, each with a
// local port and a domain prefix of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/row.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::db {

struct Environment {
  std::string id;
  std::string project_id;
  std::string name;
  std::optional<std::string> worktree_path;
  std::optional<std::string> worktree_branch;
  std::optional<std::string> docker_container_id;
  std::string domain_prefix;
  std::optional<std::int32_t> assigned_port;
  std::optional<std::string> env_vars;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

constexpr auto describe(records::tag<Environment>) {
  using R = Environment;
  return records::record<R>(
      "Environment", records::field("id", &R::id), records::field("project_id", &R::project_id),
      records::field("name", &R::name), records::field("worktree_path", &R::worktree_path),
      records::field("worktree_branch", &R::worktree_branch),
      records::field("docker_container_id", &R::docker_container_id),
      records::field("domain_prefix", &R::domain_prefix), records::field("assigned_port", &R::assigned_port),
      records::field("env_vars", &R::env_vars), records::field("status", &R::status),
      records::field("created_at", &R::created_at), records::field("updated_at", &R::updated_at));
}

struct CreateEnvironment {
  std::string project_id;
  std::string name;
  std::optional<std::string> worktree_path;
  std::optional<std::string> worktree_branch;
  std::optional<std::string> docker_container_id;
  std::optional<std::string> env_vars;
};

// The fields an update may change; a field not given keeps its stored value.
struct UpdateEnvironment {
  std::optional<std::string> name;
  std::optional<std::string> worktree_path;
  std::optional<std::string> worktree_branch;
  std::optional<std::string> docker_container_id;
  std::optional<std::string> env_vars;
  std::optional<std::string> status;
};

// The ports given to new environments.
inline constexpr std::int32_t kFirstEnvironmentPort = 10000;
inline constexpr std::int32_t kLastEnvironmentPort = 19999;

Environment environment_from_row(Row& row);

// The environment, or not_found "Environment not found: <id>".
Result<Environment> fetch_environment(const Pool& pool, std::string_view id);
// The environments of one project, or of all projects, by name.
Result<std::vector<Environment>> fetch_environments(const Pool& pool, std::optional<std::string_view> project_id = {});
// Stores a new environment with a random domain prefix and the lowest free
// port of 10000 to 19999, chosen and stored under one hold of the write lock
// so that two creations never take the same port; internal "No available
// ports in range" when none is free.
Result<Environment> insert_environment_row(const DbHandle& db, const CreateEnvironment& environment);

// Writes the given fields and `updated_at` in one statement, so that fields
// not given keep the values they hold at the moment of the write; the row as
// stored afterwards, or not_found "Environment not found: <id>" (nothing written).
Result<Environment> update_environment_row(const DbHandle& db, std::string_view id, const UpdateEnvironment& update);
// Deletes the row; not_found "Environment not found: <id>" when none had the id.
Result<void> delete_environment_row(const DbHandle& db, std::string_view id);

}  // namespace quaverlin::db
