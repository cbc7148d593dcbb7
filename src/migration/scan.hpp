#pragma once
// The scan: every legacy session read from the database and classified into
// one migration shape and a set of flags, recorded in the migration state,
// counted and reported.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"
#include "migration/args.hpp"
#include "migration/console.hpp"
#include "migration/state.hpp"

namespace quaverlin::migration {

struct ShapeSummary {
  std::uint64_t total = 0;
  std::uint64_t live = 0;
  std::uint64_t deleted = 0;
};

struct ScanSummary {
  std::uint64_t total = 0;
  std::uint64_t live = 0;
  std::uint64_t deleted = 0;
  std::map<std::string, ShapeSummary> shapes;
  std::map<std::string, std::uint64_t> flags;
};

json::Value scan_summary_json(const ScanSummary& summary);

// The checkpoint facts the classification reads.
struct ScanCheckpoint {
  std::string kind;
  std::optional<std::string> hydration_status;
  std::optional<std::string> convex_node_id;
  std::optional<std::string> base_oid;
};

struct Classification {
  std::string shape;
  std::vector<std::string> flags;  // sorted
};

// The checkpoint flags and the shape rules, given the session-level flags
// already found.
Classification classify_session(std::vector<std::string> session_flags, bool has_pr, bool branch_present,
                                const std::vector<ScanCheckpoint>& checkpoints);

Result<ScanSummary> scan_sessions(const db::Pool& pool, MigrationState& state, const MigrateArgs& args,
                                  const std::filesystem::path& home, Console console);

using AttentionLists = std::map<std::string, std::vector<std::string>>;
using CloneUrls = std::map<std::string, std::optional<std::string>>;

void print_scan_report(std::ostream& out, const ScanSummary& summary, const AttentionLists& attention,
                       std::chrono::steady_clock::time_point started, const MigrationState* plan_state,
                       const CloneUrls& clone_urls, const std::filesystem::path& home);

void print_session_plan(std::ostream& out, const MigrationState& state, const CloneUrls& clone_urls,
                        const std::filesystem::path& home);

}  // namespace quaverlin::migration
