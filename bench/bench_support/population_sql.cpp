/*
 * Builds one SQL script as text and leaves running it to the caller. The script is a single
 * transaction that inserts the agent, then the projects, then the sessions, so the rows a session
 * names by id come before it.
 */
#include "bench_support/population_sql.hpp"

#include <fmt/format.h>

namespace quaverlin::bench {

std::string population_sql(int projects, int sessions, const std::filesystem::path& repos,
                           const SessionColumns& columns) {
  // Each counter starts at 0 and stops below its count: with 3 projects, session 4 goes to
  // project-00001 (4 % 3). The columns' texts are pasted in as they are, so a literal value brings
  // its own quotes.
  return fmt::format(R"sql(
BEGIN;
INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at)
  VALUES ('agent', 'Claude', 'claude', 'claude', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0})
INSERT INTO projects (id, name, path, created_at, updated_at)
  SELECT printf('project-%05d', i), printf('Project %05d', i), printf('{2}/project-%05d.git', i),
         '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {1})
INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, title, branch_name, base_branch, status,
                         created_at, updated_at, domain_active)
  SELECT printf('session-%06d', i), printf('project-%05d', i % {0}), 'agent', 'claude', printf('Session %d', i),
         {3}, 'main', {4}, {5}, '2026-01-01T00:00:00+00:00', {6} FROM n;
COMMIT;
)sql",
                     projects, sessions, repos.string(), columns.branch_name, columns.status, columns.created_at,
                     columns.domain_active);
}

}  // namespace quaverlin::bench
