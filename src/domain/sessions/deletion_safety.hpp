#pragma once
// What deleting a session would put at risk, as the front end asks before it
// deletes one. Checking changes nothing anywhere.

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::domain::sessions {

struct DeletionSafetyCheck {
  bool has_uncommitted_changes = false;  // uncommitted_file_count above zero
  std::uint64_t uncommitted_file_count = 0;
  bool is_merged = false;  // the branch is merged into the base
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;  // the base the merge test used
  bool has_remote_branch = false;
  bool has_open_pr = false;
  std::optional<std::int64_t> pr_number;
  bool other_devices_attached = false;
  bool is_protected_branch = false;  // the project's development or production branch
  friend bool operator==(const DeletionSafetyCheck&, const DeletionSafetyCheck&) = default;
};

constexpr auto describe(records::tag<DeletionSafetyCheck>) {
  using R = DeletionSafetyCheck;
  return records::record<R>(
      "DeletionSafetyCheck", records::field("has_uncommitted_changes", &R::has_uncommitted_changes),
      records::field("uncommitted_file_count", &R::uncommitted_file_count), records::field("is_merged", &R::is_merged),
      records::field("branch_name", &R::branch_name), records::field("base_branch", &R::base_branch),
      records::field("has_remote_branch", &R::has_remote_branch), records::field("has_open_pr", &R::has_open_pr),
      records::field("pr_number", &R::pr_number),
      records::field("other_devices_attached", &R::other_devices_attached),
      records::field("is_protected_branch", &R::is_protected_branch));
}

// Compact JSON text with all ten keys; absent values are null.
std::string write_deletion_safety_check(const DeletionSafetyCheck& check);

}  // namespace quaverlin::domain::sessions
