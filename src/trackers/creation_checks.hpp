#pragma once
// What a forge's answer to a new or edited issue shows of the labels,
// assignees and milestone asked for. GitHub and GitLab drop those the account
// may not set and still answer that the issue was made or changed; the check
// tells the caller which parts were left out, so that the change is not
// reported as done in full.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::trackers {

class CreationCheck {
 public:
  // `what` is left out when a name asked for is not among those set, in any
  // letter case (the forges' label and user names are case-insensitive).
  void names(std::string_view what, const std::vector<std::string>& asked, const std::vector<std::string>& set);
  // `what` is left out unless the names set are those asked for, no more and
  // no fewer, in any letter case: for a set that the change replaces whole.
  void same_names(std::string_view what, const std::vector<std::string>& asked, const std::vector<std::string>& set);
  // `what` is left out when a name asked to go is still among those set.
  void absent_names(std::string_view what, const std::vector<std::string>& removed,
                    const std::vector<std::string>& set);
  // `what` is left out when a number was asked for and another one, or none, is set.
  void number(std::string_view what, std::optional<std::int64_t> asked, std::optional<std::int64_t> set);
  // `what` is left out when it was asked to be cleared and is still set.
  void cleared(std::string_view what, bool asked, bool set);

  // Whether every part asked for was set.
  [[nodiscard]] bool whole() const { return missing_.empty(); }
  // Nothing when every part was set; else the error of an issue created in
  // part (`created_in_part`), naming the parts left out, with `reason` as its cause.
  [[nodiscard]] std::optional<AppError> left_out(std::string_view issue_id, std::string_view reason) const;
  // The same for an edit (`updated_in_part`).
  [[nodiscard]] std::optional<AppError> left_out_of_update(std::string_view issue_id, std::string_view reason) const;

 private:
  [[nodiscard]] std::string parts() const;

  std::vector<std::string> missing_;
};

}  // namespace quaverlin::trackers
