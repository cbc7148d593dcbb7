/*
 * Keeps one atomic counter per watched group of rows, which commits raise and readers compare with
 * the value they saw before.
 */
#include "db/rows_version.hpp"

#include <atomic>
#include <string_view>

namespace quaverlin::db {

namespace {

std::atomic<std::uint64_t> projects_version{0};
std::atomic<std::uint64_t> session_state_version{0};

}  // namespace

std::uint64_t rows_version(WatchedRows rows) {
  // The acquire load pairs with the increments below: a reader that sees the new count also sees
  // the memory writes made before it.
  return (rows == WatchedRows::projects ? projects_version : session_state_version).load(std::memory_order_acquire);
}

unsigned watched_rows_of(const char* table) {
  if (table == nullptr) return 0;
  const std::string_view name(table);
  // A prefix match, so projects_x counts but project_commands does not.
  if (name.starts_with("projects")) return static_cast<unsigned>(WatchedRows::projects);
  if (name.starts_with("session_transactional_state")) return static_cast<unsigned>(WatchedRows::session_state);
  return 0;
}

void note_rows_committed(unsigned mask) {
  if ((mask & static_cast<unsigned>(WatchedRows::projects)) != 0) projects_version.fetch_add(1, std::memory_order_acq_rel);
  if ((mask & static_cast<unsigned>(WatchedRows::session_state)) != 0) {
    session_state_version.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace quaverlin::db
