#pragma once
// The SQL that fills a data folder's database with an agent, `projects`
// projects whose folders are repos/project-NNNNN.git and `sessions` sessions
// spread over them in turn, for the benchmarks of a populated start.

#include <filesystem>
#include <string>

namespace quaverlin::bench {

// SQL expressions over the session's number `i` for the columns that differ
// between benchmarks.
struct SessionColumns {
  std::string branch_name = "printf('quaverlin/session-%06d', i)";
  std::string status = "'ready'";
  std::string created_at = "'2026-01-01T00:00:00+00:00'";
  std::string domain_active = "0";
};

[[nodiscard]] std::string population_sql(int projects, int sessions, const std::filesystem::path& repos,
                                         const SessionColumns& columns = {});

}  // namespace quaverlin::bench
