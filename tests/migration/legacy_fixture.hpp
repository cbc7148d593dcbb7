#pragma once
// A legacy installation built for the migration tool's tests: the data
// folder with `quaverlin.db` (the application's schema holding legacy
// sessions, checkpoints and their side rows), checkpoint folders with
// manifests and workspace deltas, and the home folder with the project's
// bare repository, whose `origin` is a second bare repository on disk.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/handle.hpp"
#include "support/git_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::migration::testing {

struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
};

struct CheckpointSpec {
  std::string id;
  std::optional<std::string> parent;
  std::string kind = "manual";
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string created_at = "2024-05-01T10:00:00+00:00";
  // Operations of its workspace delta as JSON text ("[...]"); none: the
  // manifest names no delta.
  std::optional<std::string> operations;
  std::optional<std::string> base_oid;  // defaults to the fixture's base commit
  std::string head_oid;                 // the commit the legacy worktree stood at, if any
  std::optional<std::string> display_name;
  std::optional<std::string> hydration_status = "ready";
  std::optional<std::string> convex_node_id = "node";
  // Further manifest members, as JSON text (",\"key\":...").
  std::string manifest_members;
};

struct SessionSpec {
  std::string id;
  std::optional<std::string> project_id = "p1";
  std::optional<std::string> title;
  std::string agent_type = "claude-code";
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch = "main";
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> current_checkpoint_id;
  std::optional<std::string> last_published_checkpoint_id;
  std::optional<std::string> deleted_at;
};

class LegacyFixture {
 public:
  // `origin_credentials`: what origin's server demands, when anything.
  explicit LegacyFixture(std::optional<quaverlin::testing::BasicCredentials> origin_credentials = std::nullopt);

  void add_session(const SessionSpec& spec);
  void add_checkpoint(const std::string& session_id, const CheckpointSpec& spec);

  // The tool run in this process, its output captured.
  ToolRun run(const std::vector<std::string>& args);

  // Every ref of the bare repository: name to id ("git for-each-ref").
  std::map<std::string, std::string> refs() const;
  std::string git(const std::vector<std::string>& args) const;
  // "sqlite3 .dump" of the database, through the sqlite3 program.
  std::string dump() const;
  // Ids and bytes of every file under `folder`, for before/after comparisons.
  static std::string tree_digest(const std::filesystem::path& folder);

  std::filesystem::path data;
  std::filesystem::path home;
  std::filesystem::path bare;
  std::filesystem::path upstream;  // origin's repository, served over HTTP on the loopback
  std::string origin_url;
  std::string base_oid;
  db::DbHandle db;

 private:
  quaverlin::testing::TempDir root_;
  quaverlin::testing::ScopedEnv env_;

 public:
  std::unique_ptr<quaverlin::testing::GitHttpServer> server;
};

// Base64 of `bytes`, for delta contents.
std::string base64(std::string_view bytes);

// A workspace delta's operation that adds `path` with `text`, as JSON text.
std::string add_op(const std::string& path, const std::string& text);

// The lines of `text` in byte order: database dumps compared without the
// order of their rows.
std::vector<std::string> sorted_lines(const std::string& text);

// The tool's state file as it stands.
std::string state_text(const LegacyFixture& f);

}  // namespace quaverlin::migration::testing
